// The trace catalog: the traces a stored trace query matched, one row each. It draws the rows its
// "result" slot carries inline; a query snapshot kept by the application has no command that
// reads it to the page, so such a slot is named and left undrawn.
import { useEffect } from 'react';

import type { JsonValue } from '../../generated/commands';
import type { ShellProps } from './shells';

export interface CatalogRow {
  title: string;
  digest: string | null;
  reward: number | null;
}

function record(value: JsonValue | undefined): Record<string, JsonValue> | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? value : null;
}

/** The rows of inline result data: a list of traces, or an object with "traces", "rows" or "items". */
export function catalogRows(data: JsonValue | undefined): CatalogRow[] {
  const list = Array.isArray(data) ? data : (['traces', 'rows', 'items'].map((k) => record(data)?.[k]).find(Array.isArray) as JsonValue[] | undefined) ?? [];
  return list.map(record).filter((r): r is Record<string, JsonValue> => r !== null).map((r, i) => ({
    title: typeof r.title === 'string' ? r.title : typeof r.id === 'string' ? r.id : `Trace ${i + 1}`,
    digest: typeof r.digest === 'string' ? r.digest : typeof r.traceDigest === 'string' ? r.traceDigest : null,
    reward: typeof r.reward === 'number' ? r.reward : null,
  }));
}

export function Shell({ title, slots, observe }: ShellProps) {
  const result = slots.find((s) => s.slot === 'result');
  const inline = result && result.kind !== 'query_snapshot';
  const rows = inline ? catalogRows(result.data) : [];
  useEffect(() => observe({ transportState: 'sealed', rolloutCount: rows.length, terminal: true }), [rows.length, observe]);
  return (
    <div className="trace-catalog" data-testid="trace-catalog">
      <h4>{title}</h4>
      {!inline && (
        <p className="muted" data-testid="trace-catalog-snapshot">
          The query snapshot {String(result?.source ?? '')} is kept by the application; this window cannot read it yet.
        </p>
      )}
      {inline && rows.length === 0 && <p className="muted">The query matched no traces.</p>}
      {rows.length > 0 && (
        <table>
          <thead>
            <tr>
              <th>Trace</th>
              <th>Digest</th>
              <th>Reward</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((r, i) => (
              <tr key={`${r.digest ?? ''}-${i}`} data-testid="trace-catalog-row">
                <td>{r.title}</td>
                <td>
                  <code>{r.digest ?? '—'}</code>
                </td>
                <td>{r.reward ?? '—'}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}
