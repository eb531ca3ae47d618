// What one scroll step of a long run's timeline costs: the run shell shows a replayed run of
// 10,000 events, and each iteration scrolls its event list by 200 px (a wheel step) and lets the
// page draw the rows that came into view. The time per iteration is the script work of a step;
// a frame is 16 ms. The machine's load is printed beside it, since a busy machine slows every
// step. A measurement, not a test.
//   cd web && npx vitest bench --run bench/timeline_scroll.bench.tsx
import { act, cleanup, fireEvent, render, waitFor } from '@testing-library/react';
import { loadavg } from 'node:os';
import { afterAll, bench, describe, expect } from 'vitest';

import { FakeIpc } from '../src/test/fakeIpc';
import { EVENTS, Replayed, replayedThrough } from './optimizerRun';

const STEP = 200;
const loads = () => loadavg().map((l) => l.toFixed(2)).join(' ');

// The run is replayed into its shell once; every iteration scrolls the same list on.
new FakeIpc(() => 1).install();
const view = render(<Replayed />);
await waitFor(() => expect(replayedThrough()).toBe(EVENTS), { timeout: 120_000, interval: 5 });
const list = view.getByTestId('optimizer-run-timeline');
const bottom = EVENTS * 28 - 280;
let top = 0;
console.log(`timeline scroll: load average ${loads()} before the steps`);

describe(`the timeline of a ${EVENTS.toLocaleString('en-US')}-event run`, () => {
  afterAll(() => cleanup());

  bench(
    `one ${STEP} px scroll step, drawn`,
    () => {
      top = top + STEP > bottom ? 0 : top + STEP;
      act(() => {
        list.scrollTop = top;
        fireEvent.scroll(list);
      });
    },
    { iterations: 2000, warmupIterations: 50 },
  );
});
