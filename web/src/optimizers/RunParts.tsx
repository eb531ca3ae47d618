// Parts of a run that the run visual and the Optimizers view both show: a slice as a table, a
// list of facts or a small chart, a series chart, and why a run failed.
import { useMemo } from 'react';

import { localTime, words } from './present';
import { drawSeries, type Series, type SliceView } from './slices';

const CHART_WIDTH = 240;
const CHART_HEIGHT = 64;

/** A small chart of a series with its range; every point is kept, only the drawing is thinned. */
export function SeriesChart({ series, title, testId }: { series: Series; title: string; testId?: string }) {
  const drawing = useMemo(() => drawSeries(series, CHART_WIDTH, CHART_HEIGHT), [series]);
  if (!drawing) return <p className="muted">No points yet</p>;
  const n = (v: number) => (Number.isInteger(v) ? v.toLocaleString('en-US') : v.toFixed(3));
  return (
    <figure className="series-chart" data-testid={testId}>
      <svg width={CHART_WIDTH} height={CHART_HEIGHT} viewBox={`-4 -4 ${CHART_WIDTH + 8} ${CHART_HEIGHT + 8}`} role="img" aria-label={title}>
        {series.ys.length === 1 ? (
          <circle cx={CHART_WIDTH / 2} cy={CHART_HEIGHT / 2} r={3} fill="currentColor" />
        ) : (
          <polyline fill="none" stroke="currentColor" strokeWidth={1.5} points={drawing.points} />
        )}
      </svg>
      <figcaption className="muted small">
        {words(series.yLabel)} {n(drawing.minY)}
        {drawing.maxY !== drawing.minY ? ` to ${n(drawing.maxY)}` : ''} · {series.xLabel} {n(drawing.minX)}
        {drawing.maxX !== drawing.minX ? ` to ${n(drawing.maxX)}` : ''}
      </figcaption>
    </figure>
  );
}

const SHOWN_ROWS = 100;

export function SliceBlock({ view }: { view: SliceView }) {
  return (
    <div className="optimizer-slice" data-testid={`slice-${view.sliceId}`}>
      <h4>{view.title}</h4>
      {view.kind === 'curve' ? (
        <>
          {view.series.ys.length > 0 && <SeriesChart series={view.series} title={view.title} />}
          <p className="muted">{view.label}</p>
        </>
      ) : view.kind === 'facts' ? (
        view.facts.length ? (
          <dl className="facts">
            {view.facts.map(([label, value]) => (
              <div key={label} className="fact">
                <dt>{label}</dt>
                <dd>{value}</dd>
              </div>
            ))}
          </dl>
        ) : (
          <p className="muted">Nothing yet</p>
        )
      ) : view.table.rows.length ? (
        <div className="slice-table">
          <table>
            <thead>
              <tr>
                {view.table.columns.map((c) => (
                  <th key={c}>{c}</th>
                ))}
              </tr>
            </thead>
            <tbody>
              {view.table.rows.slice(0, SHOWN_ROWS).map((row, i) => (
                <tr key={i}>
                  {row.map((cell, j) => (
                    <td key={j}>{cell}</td>
                  ))}
                </tr>
              ))}
            </tbody>
          </table>
          {view.table.rows.length > SHOWN_ROWS && <p className="muted small">and {(view.table.rows.length - SHOWN_ROWS).toLocaleString('en-US')} more</p>}
        </div>
      ) : (
        <p className="muted">Nothing yet</p>
      )}
    </div>
  );
}

/** Why the run failed: its stored error and, when it says more, its newest diagnostic. */
const ENDINGS: Record<string, string> = { cancelled: 'Why it was stopped:', interrupted: 'Why it was interrupted:' };

export function RunFailureNote({ failure, status, testId }: { failure: { reason: string; diagnostic: string | null }; status: string; testId: string }) {
  return (
    <div className="failure run-failure" role="alert" data-testid={testId}>
      <p>
        <strong>{ENDINGS[status] ?? (status === 'failed' ? 'Why it failed:' : 'What went wrong:')}</strong> <span data-testid={`${testId}-reason`}>{failure.reason}</span>
      </p>
      {failure.diagnostic && (
        <details open>
          <summary>Diagnostic</summary>
          <pre className="output">{failure.diagnostic}</pre>
        </details>
      )}
    </div>
  );
}

/** When a run started and, once it has, when it ended, as facts of a list. */
export function RunTimes({ run }: { run: { createdAt: string; startedAt?: string | null; finishedAt?: string | null } }) {
  return (
    <>
      <dt>Started</dt>
      <dd>{localTime(run.startedAt || run.createdAt)}</dd>
      {run.finishedAt && (
        <>
          <dt>Ended</dt>
          <dd>{localTime(run.finishedAt)}</dd>
        </>
      )}
    </>
  );
}
