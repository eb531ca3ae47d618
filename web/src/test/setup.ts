import { configure } from '@testing-library/react';

// Element look-ups wait up to 5 s instead of 1 s: on a machine busy with the native build a
// view's first render can take longer than a second, and a late element is not a fault.
configure({ asyncUtilTimeout: 5000 });
