import { configure } from '@testing-library/react';

// Element look-ups wait up to 60 s instead of 1 s: on a machine busy with other work a view's
// first render (a lazily loaded view is transformed on first use) can take many seconds, and a
// late element is not a fault. Only a look-up that fails waits this long.
configure({ asyncUtilTimeout: 60_000 });
