// A list that draws only the rows in view (see windowing.ts), for the long lists of traces,
// visuals, reports, sessions and a run's events. A scroll redraws only when the rows in view
// change, and a row that stays in view is not drawn again (given a `render` that keeps its
// identity), so a scroll step costs the rows it brings in, not the list's length.
import { memo, useState, type ReactNode } from 'react';

import { rowWindow, type RowWindow } from './windowing';

const ROW_HEIGHT = 28;

type Render<T> = (item: T, index: number) => ReactNode;

const Row = memo(function Row({ item, index, render }: { item: unknown; index: number; render: Render<unknown> }) {
  return (
    <div className="windowed-row" style={{ height: ROW_HEIGHT }}>
      {render(item, index)}
    </div>
  );
});

function sameWindow(a: RowWindow, b: RowWindow): boolean {
  return a.first === b.first && a.last === b.last && a.padTop === b.padTop && a.padBottom === b.padBottom;
}

export function WindowedList<T>({
  items,
  render,
  height = 360,
  testId,
}: {
  items: T[];
  render: Render<T>;
  height?: number;
  testId?: string;
}) {
  const [scrollTop, setScrollTop] = useState(0);
  const w = rowWindow(items.length, ROW_HEIGHT, scrollTop, height);
  const onScroll = (top: number) => {
    // Only a scroll that changes the rows in view draws again.
    if (!sameWindow(rowWindow(items.length, ROW_HEIGHT, top, height), w)) setScrollTop(top);
  };
  const rows: ReactNode[] = [];
  for (let index = w.first; index < w.last; index += 1) {
    rows.push(<Row key={index} item={items[index]} index={index} render={render as Render<unknown>} />);
  }
  return (
    <div className="windowed-list" data-testid={testId} style={{ height, overflowY: 'auto' }} onScroll={(e) => onScroll(e.currentTarget.scrollTop)}>
      <div style={{ height: w.padTop }} />
      {rows}
      <div style={{ height: w.padBottom }} />
    </div>
  );
}
