// A list that draws only the rows in view (see windowing.ts), for the long lists of traces,
// visuals, reports and sessions.
import { useState, type ReactNode } from 'react';

import { rowWindow } from './windowing';

const ROW_HEIGHT = 28;

export function WindowedList<T>({
  items,
  render,
  height = 360,
  testId,
}: {
  items: T[];
  render: (item: T, index: number) => ReactNode;
  height?: number;
  testId?: string;
}) {
  const [scrollTop, setScrollTop] = useState(0);
  const w = rowWindow(items.length, ROW_HEIGHT, scrollTop, height);
  return (
    <div className="windowed-list" data-testid={testId} style={{ height, overflowY: 'auto' }} onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}>
      <div style={{ height: w.padTop }} />
      {items.slice(w.first, w.last).map((item, i) => (
        <div key={w.first + i} className="windowed-row" style={{ height: ROW_HEIGHT }}>
          {render(item, w.first + i)}
        </div>
      ))}
      <div style={{ height: w.padBottom }} />
    </div>
  );
}
