// The diagnostics panel: what the application recorded about failures, filtered by time, scope,
// severity and code, optionally narrowed to the open conversation or visual.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';

import { errorText } from '../bridge/errors';
import { DEFAULT_FILTERS, explainRequest, LatestOnly, queryRequest, SCOPES, SINCE_OPTIONS, type PanelFilters, type Scope, type Since } from '../page/diagnosticsQuery';
import { direct } from '../page/direct';
import { ErrorLine, useToast } from './common';

type Row = Record<string, unknown>;

function rowsOf(answer: unknown): Row[] {
  if (Array.isArray(answer)) return answer as Row[];
  const obj = (answer ?? {}) as Record<string, unknown>;
  for (const key of ['events', 'items', 'results']) if (Array.isArray(obj[key])) return obj[key] as Row[];
  return [];
}

const text = (value: unknown) => (typeof value === 'string' ? value : value === undefined || value === null ? '' : JSON.stringify(value));

export function DiagnosticsPanel({ sessionId, visualId }: { sessionId: string | null; visualId: string | null }) {
  const toast = useToast();
  const [filters, setFilters] = useState<PanelFilters>(DEFAULT_FILTERS);
  const [status, setStatus] = useState<unknown>(null);
  const [rows, setRows] = useState<Row[] | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const [explanation, setExplanation] = useState<string | null>(null);
  const latest = useRef(new LatestOnly());
  const request = useMemo(() => queryRequest(filters, { sessionId, visualId }), [filters, sessionId, visualId]);

  const load = useCallback(() => {
    void latest.current.run(
      () => Promise.all([direct.diagnosticsStatus(), direct.diagnosticsQuery(request as never)]),
      ([s, q]) => {
        setStatus(s);
        setRows(rowsOf(q));
        setFailure(null);
      },
      setFailure,
    );
  }, [request]);
  useEffect(load, [load]);

  const set = (change: Partial<PanelFilters>) => setFilters((f) => ({ ...f, ...change }));
  const explain = async (row: Row) => {
    const req = explainRequest(row, filters.since);
    if (!req) return;
    try {
      setExplanation(text(await direct.diagnosticsExplain(req as never)));
    } catch (error) {
      toast(errorText(error), 'error');
    }
  };
  const bundle = async () => {
    try {
      const answer = (await direct.diagnosticsBundle(request as never)) as Record<string, unknown>;
      const path = text(answer?.path);
      await navigator.clipboard?.writeText(path).catch(() => undefined);
      toast(`Bundle written to ${path}`);
    } catch (error) {
      toast(errorText(error), 'error');
    }
  };
  const clear = async () => {
    try {
      await direct.diagnosticsClearIndex();
      load();
    } catch (error) {
      toast(errorText(error), 'error');
    }
  };
  const statusObj = (status ?? {}) as Record<string, unknown>;

  return (
    <section className="diagnostics-panel" data-testid="diagnostics-panel">
      <div className="filters">
        <select value={filters.since} onChange={(e) => set({ since: e.target.value as Since })} aria-label="Since">
          {SINCE_OPTIONS.map((s) => (
            <option key={s}>{s}</option>
          ))}
        </select>
        <select value={filters.scope ?? ''} onChange={(e) => set({ scope: (e.target.value || null) as Scope | null })} aria-label="Scope">
          <option value="">All scopes</option>
          {SCOPES.map((s) => (
            <option key={s}>{s}</option>
          ))}
        </select>
        <label>
          <input type="checkbox" checked={filters.errorsOnly} onChange={(e) => set({ errorsOnly: e.target.checked })} /> Errors
        </label>
        <label>
          <input type="checkbox" checked={filters.thisTask} onChange={(e) => set({ thisTask: e.target.checked })} disabled={!sessionId && !visualId} /> This task
        </label>
        {filters.code && (
          <button onClick={() => set({ code: null })} title="Show every code">
            {filters.code} ×
          </button>
        )}
        <span className="spacer" />
        <button onClick={() => void bundle()}>Copy bundle</button>
        <button onClick={() => void clear()}>Clear index</button>
      </div>
      {status !== null && <p className="muted">{Object.entries(statusObj).filter(([, v]) => typeof v !== 'object').map(([k, v]) => `${k}: ${String(v)}`).join(' · ')}</p>}
      {failure !== null && <ErrorLine error={failure} />}
      {rows !== null && rows.length === 0 && <p className="muted">Nothing recorded.</p>}
      {rows !== null && rows.length > 0 && (
        <ul className="diagnostic-rows">
          {rows.map((row, index) => (
            <li key={text(row.event_id ?? row.id ?? index)} className={`severity-${text(row.severity)}`}>
              <button className="link" onClick={() => set({ code: text(row.code) || null })}>
                {text(row.code)}
              </button>
              <span>{text(row.message)}</span>
              <span className="muted">{text(row.component)} · {text(row.created_at ?? row.ts ?? row.time)}</span>
              {explainRequest(row, filters.since) && <button onClick={() => void explain(row)}>Explain</button>}
            </li>
          ))}
        </ul>
      )}
      {explanation && <pre className="explanation">{explanation}</pre>}
    </section>
  );
}
