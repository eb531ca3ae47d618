import { configure } from '@testing-library/react';

// Element look-ups wait up to 15 s instead of 1 s: on a machine busy with the native build a
// view's first render (a lazily loaded view is transformed on first use) can take several
// seconds, and a late element is not a fault.
configure({ asyncUtilTimeout: 15_000 });
