// What replaying a long optimizer run into its visual costs: a run of 10,000 events read in pages
// of 500 and drawn by the run shell, from mount to the first render that shows every event
// (the bench's time per iteration), and how many timeline rows that render puts in the
// document (printed once; the windowed list keeps it bounded). A measurement, not a test.
//   cd web && npx vitest bench --run bench/optimizer_replay.bench.tsx
import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { bench, describe, expect } from 'vitest';

import { FakeIpc } from '../src/test/fakeIpc';
import { EVENTS, Replayed, replayedThrough } from './optimizerRun';

let printed = false;

async function replayIntoShell() {
  new FakeIpc(() => 1).install();
  render(<Replayed />);
  await waitFor(() => expect(replayedThrough()).toBe(EVENTS), { timeout: 60_000, interval: 5 });
  if (!printed) {
    printed = true;
    const rows = screen.getByTestId('optimizer-run-timeline').querySelectorAll('.windowed-row').length;
    console.log(`optimizer replay: ${EVENTS} events, ${rows} timeline rows in the document`);
  }
  cleanup();
}

describe('a 10,000-event optimizer run', () => {
  bench('replayed into its shell: mount to the first render with every event', replayIntoShell, { iterations: 10, warmupIterations: 1 });
});
