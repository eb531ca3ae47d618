// The Data view: registered containers (probed every 15 s while shown), imported traces, recent
// usage and the counts. Opening a trace opens its inspector visual. The name and address of the
// container being registered are kept in the window's drafts until it is registered.
import { useState } from 'react';

import { chosenPaths, open } from '../bridge/dialog';
import { bridgeGroups as bridge } from '../bridge/groups';
import type { TraceRecord } from '../generated/commands';
import { textSlot, useDraft } from '../page/drafts';
import { ErrorLine } from '../view/common';
import { WindowedList } from '../view/WindowedList';
import { visualQuery } from '../visuals/requests';
import { liveVisualRequest } from './liveVisual';
import { INSPECTOR_TEMPLATE, openTraceInspector } from './traceVisual';
import { useInventory } from './useInventory';

const NEW_NAME = textSlot('data:new-container:name', "A new container's name typed in Data");
const NEW_URL = textSlot('data:new-container:base-url', "A new container's base URL typed in Data");

export function DataView({ onOpenVisual }: { onOpenVisual: (visualId: string) => void }) {
  const { containers, traces, visuals, usage, counts, archived, error, guard, load, probeNow } = useInventory();
  const [showArchived, setShowArchived] = useState(false);
  const [name, setName] = useDraft(NEW_NAME);
  const [baseUrl, setBaseUrl] = useDraft(NEW_URL);

  const register = async () => {
    const sent = { name, baseUrl };
    const record = await guard(bridge.inventory.registerContainer({ name: name || null, baseUrl, location: 'local' }));
    if (!record) return;
    const live = liveVisualRequest(record);
    if (live) {
      const visual = await guard(bridge.visuals.create(live));
      if (visual) await guard(bridge.visuals.show(visual.id));
    }
    // Registered: the fields empty, unless the user typed on meanwhile.
    setName((typed) => (typed === sent.name ? '' : typed));
    setBaseUrl((typed) => (typed === sent.baseUrl ? '' : typed));
    await load();
  };

  const importBundle = async () => {
    const [path] = chosenPaths(await open({ multiple: false, title: 'Import a trace bundle' }));
    if (!path) return;
    if (await guard(bridge.inventory.ingestTraceBundle({ sourcePath: path }))) await load();
  };

  const openTrace = async (trace: TraceRecord) => {
    const visualId = await guard(
      openTraceInspector(
        {
          listInspectors: () => bridge.visuals.list(visualQuery({ templateId: INSPECTOR_TEMPLATE, limit: 500 })),
          create: (request) => bridge.visuals.create(request),
          get: (id) => bridge.visuals.get(id),
          show: (id) => bridge.visuals.show(id),
        },
        trace,
      ),
    );
    if (visualId) onOpenVisual(visualId);
  };

  const shownContainers = containers.filter((c) => showArchived || !archived.has(c.id));

  return (
    <div className="data-view" data-testid="data-view">
      <ErrorLine error={error} />
      {counts && (
        <p className="counts" data-testid="data-counts">
          {String(counts.containers)} containers · {String(counts.traces)} traces · {String(counts.usage)} usage records · {visuals.length >= 500 ? '500+' : visuals.length} visuals
        </p>
      )}
      <section className="panel">
        <h2>Containers</h2>
        <label>
          <input type="checkbox" checked={showArchived} onChange={(e) => setShowArchived(e.target.checked)} /> Show archived ({archived.size})
        </label>
        <WindowedList
          items={shownContainers}
          height={Math.min(200, 28 * Math.max(1, shownContainers.length))}
          render={(c) => (
            <span className={archived.has(c.id) ? 'muted' : ''} data-testid="container-row">
              {c.name} · {c.status} · {c.baseUrl ?? 'no address'}
              {archived.has(c.id) ? ' · archived' : ''}
              {c.baseUrl && (
                <button className="link" onClick={() => void probeNow(c)}>
                  Probe
                </button>
              )}
            </span>
          )}
        />
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void register();
          }}
        >
          <input placeholder="Name" value={name} onChange={(e) => setName(e.target.value)} data-testid="container-name" />
          <input placeholder="http://127.0.0.1:8000" value={baseUrl} onChange={(e) => setBaseUrl(e.target.value)} required data-testid="container-url" />
          <button type="submit" data-testid="container-register">
            Register container
          </button>
        </form>
      </section>
      <section className="panel">
        <h2>Traces</h2>
        <button onClick={() => void importBundle()} data-testid="import-trace-bundle">
          Import trace bundle…
        </button>
        <WindowedList
          testId="trace-list"
          items={traces}
          render={(t) => (
            <button className="row-button" onClick={() => void openTrace(t)} data-testid="trace-row" title={t.digest}>
              {t.title} · {t.source}
              {t.reward !== null ? ` · reward ${t.reward}` : ''}
            </button>
          )}
        />
      </section>
      <section className="panel">
        <h2>Usage</h2>
        <WindowedList
          items={usage}
          height={Math.min(280, 28 * Math.max(1, usage.length))}
          render={(u) => (
            <span>
              {u.createdAt} · {u.provider}/{u.model} · {String(u.totalTokens)} tokens{u.costUsd !== null ? ` · $${u.costUsd.toFixed(4)}` : ''}
            </span>
          )}
        />
      </section>
    </div>
  );
}
