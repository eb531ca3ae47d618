// How the long lists of the data and visuals views cost: mounting a windowed list of 10,000
// traces or 1,000 visuals and scrolling it, against drawing every row. A measurement, not a test.
//   cd web && npx vitest bench --run bench/lists.bench.tsx
import { act, fireEvent, render } from '@testing-library/react';
import { bench, describe } from 'vitest';

import { WindowedList } from '../src/view/WindowedList';

const traces = Array.from({ length: 10_000 }, (_, i) => ({ id: `tr_${i}`, title: `Trace ${i}`, source: 'bundle' }));
const visuals = Array.from({ length: 1_000 }, (_, i) => ({ id: `vis_${i}`, title: `Visual ${i}`, templateId: 'diagram.mermaid.v1' }));

function mountAndScroll<T extends { id: string; title: string }>(items: T[]) {
  const view = render(<WindowedList items={items} render={(item) => <button>{item.title}</button>} testId="list" />);
  const list = view.getByTestId('list');
  for (const top of [1_000, 50_000, 200_000, 0]) {
    act(() => {
      list.scrollTop = top;
      fireEvent.scroll(list);
    });
  }
  view.unmount();
}

function mountEveryRow<T extends { id: string; title: string }>(items: T[]) {
  const view = render(
    <div>
      {items.map((item) => (
        <div key={item.id}>
          <button>{item.title}</button>
        </div>
      ))}
    </div>,
  );
  view.unmount();
}

describe('10,000 traces', () => {
  bench('windowed: mount and four scrolls', () => mountAndScroll(traces), { iterations: 20 });
  bench('every row drawn: mount', () => mountEveryRow(traces), { iterations: 5 });
});

describe('1,000 visuals', () => {
  bench('windowed: mount and four scrolls', () => mountAndScroll(visuals), { iterations: 20 });
  bench('every row drawn: mount', () => mountEveryRow(visuals), { iterations: 5 });
});
