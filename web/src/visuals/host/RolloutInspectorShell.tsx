// The rollout inspector of a trace visual: the trace's resolved projection drawn by the same
// inspector that sealed visuals carry, so a trace reads the same in the window and sealed.
import { useEffect, useRef } from 'react';

import '../../../../src/artifacts/viewer/rollout_inspector.js';
import '../../../../src/artifacts/viewer/inspector.css';
import type { JsonValue } from '../../generated/commands';
import type { ShellProps } from './shells';

interface Inspector {
  mount(root: HTMLElement, options: { traces: Array<{ label: string; projection: JsonValue }>; emptyMessage?: string }): void;
}

function inspector(): Inspector {
  return (window as unknown as { OrvexRolloutInspector: Inspector }).OrvexRolloutInspector;
}

function itemCount(projection: JsonValue): number {
  const items = typeof projection === 'object' && projection !== null && !Array.isArray(projection) ? projection.items : null;
  return Array.isArray(items) ? items.length : 0;
}

export function Shell({ title, slots, projections, observe }: ShellProps) {
  const root = useRef<HTMLDivElement>(null);
  const traces = slots
    .filter((s) => s.kind === 'trace_v5' && typeof s.source === 'string' && s.source in projections)
    .map((s) => ({ label: title, projection: projections[s.source as string] }));
  const key = JSON.stringify(traces);
  useEffect(() => {
    if (!root.current) return;
    const shown = JSON.parse(key) as typeof traces;
    inspector().mount(root.current, { traces: shown, emptyMessage: 'This trace has no rollout-inspector projection.' });
    observe({
      transportState: 'sealed',
      rolloutCount: shown.length,
      semanticEventCount: shown.reduce((n, t) => n + itemCount(t.projection), 0),
      terminal: true,
    });
  }, [key, observe]);
  return <div ref={root} className="rollout-inspector" />;
}
