// The Visuals view: the list with its search, every seal, and the pane of the open visual with
// its picture (diagrams and system scenes, shown as an image), notes, seals and sharing. The list
// and the open visual reload on "visual." events coalesced (one load in flight, a few a second,
// each answer used), so a visual that changes many times a second is still shown as it stands.
// The note being written (per visual) and the shared URL typed are kept in the window's drafts,
// so leaving the view or the visual and coming back finds them again.
import { useEffect, useRef, useState, type CSSProperties } from 'react';

import { bridgeGroups as bridge } from '../bridge/groups';
import type { TemplateMeta, VisualAnnotation, VisualRecord, VisualSeal, VisualUpload } from '../generated/commands';
import { textSlot, useDraft } from '../page/drafts';
import { counted, statusWords, words } from '../optimizers/present';
import { boundRunId } from '../optimizers/runReplay';
import { WindowedList } from '../view/WindowedList';
import { ErrorLine, useGuard } from '../view/common';
import { useRuntimeEvents } from '../view/pageEvents';
import { useCoalescedReload } from '../view/useCoalescedReload';
import { visualCreateRequest, visualQuery } from './requests';
import { TemplateHost } from './host/TemplateHost';
import { useLiveReplay, type LiveReplay } from './useLiveReplay';
import { optimizerLive, useOptimizerReplay } from './useOptimizerReplay';
import { isRenderedVisual, newVisualChoice, notePoint, renderFailure, renditionDataUrl, renditionTheme, visualEventAction } from './visualsModel';

/** A live visual's replay in words. */
const LIVE_WORDS: Record<LiveReplay['state'], string> = { none: '', live: 'Live', subscribed: 'Following the run', terminal: 'Ended', failed: 'Stopped' };

const SHARED_URL = textSlot('visuals:shared-url', 'A shared visual URL typed in Visuals');
const noteSlot = (visualId: string) => textSlot(`visual:${visualId}:note`, 'A note being written on a visual');

/** The registry answers a listing without a limit with this many visuals; more come page by page. */
export const VISUALS_PAGE = 200;

export function VisualsView({ openVisualId, onOpenVisual, sessionId = null, listWidth }: {
  openVisualId: string | null;
  onOpenVisual: (visualId: string | null) => void;
  sessionId?: string | null;
  /** The list column's width in pixels, as the layout preferences keep it. */
  listWidth?: number;
}) {
  const [search, setSearch] = useState('');
  const [visuals, setVisuals] = useState<VisualRecord[]>([]);
  const [hasMore, setHasMore] = useState(false);
  const [seals, setSeals] = useState<VisualSeal[]>([]);
  const [sealShown, setSealShown] = useState<{ seal: VisualSeal; upload: VisualUpload | null } | null>(null);
  const [sharedUrl, setSharedUrl] = useDraft(SHARED_URL);
  const [paneVersion, setPaneVersion] = useState(0);
  const [error, guard] = useGuard();

  // How many visuals of which search are shown: a reload for an event keeps every page already
  // shown, and a new search starts again from the first page.
  const shown = useRef({ search: '', count: 0 });

  const reloads = useCoalescedReload(async (wanted) => {
    const count = shown.current.search === search ? shown.current.count : 0;
    const limit = count > VISUALS_PAGE ? count : null;
    const loaded = await guard(Promise.all([bridge.visuals.list(visualQuery({ search: search || null, limit })), bridge.visuals.listSeals(null)]));
    if (loaded && wanted()) {
      setVisuals(loaded[0]);
      shown.current = { search, count: loaded[0].length };
      setHasMore(loaded[0].length >= (limit ?? VISUALS_PAGE));
      setSeals(loaded[1]);
    }
  }, [search]);
  const reload = reloads.request;

  const loadMore = async () => {
    const page = await guard(bridge.visuals.list(visualQuery({ search: search || null, limit: VISUALS_PAGE, offset: visuals.length })));
    if (!page) return;
    const known = new Set(visuals.map((v) => v.id));
    const added = page.filter((v) => !known.has(v.id));
    setVisuals([...visuals, ...added]);
    shown.current = { search, count: visuals.length + added.length };
    setHasMore(page.length >= VISUALS_PAGE);
    // A reload begun before this page came asked for fewer visuals: its answer would drop the page.
    reloads.supersede();
  };

  useRuntimeEvents((event) => {
    const action = visualEventAction(event, openVisualId);
    if (action.kind === 'none') return;
    void reload();
    if (action.kind === 'open') onOpenVisual(action.visualId);
    if (action.kind === 'reread') setPaneVersion((v) => v + 1);
  });

  useEffect(() => {
    const onFocus = () => setPaneVersion((v) => v + 1);
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, []);

  const createVisual = async () => {
    const templates = await guard(bridge.visuals.listTemplates(null));
    if (!templates) return;
    const choice = newVisualChoice(templates.map((t) => t.id));
    const created = await guard(bridge.visuals.create(visualCreateRequest({ ...choice, title: 'New visual', bindings: {}, sessionId })));
    if (created) onOpenVisual(created.id);
  };

  const openSeal = async (digest: string) => {
    const loaded = await guard(Promise.all([bridge.visuals.getSeal(digest), bridge.visuals.uploadStatus(digest).catch(() => null)]));
    if (loaded) setSealShown({ seal: loaded[0].seal, upload: loaded[1] });
  };

  return (
    <div className="visuals-view" data-testid="visuals-view">
      <ErrorLine error={error} />
      <div
        className={listWidth ? 'visuals-columns sized' : 'visuals-columns'}
        style={listWidth ? ({ '--visuals-list-width': `${listWidth}px` } as CSSProperties) : undefined}
        data-testid="visuals-columns"
      >
        <section className="panel">
          <input placeholder="Search visuals" value={search} onChange={(e) => setSearch(e.target.value)} />
          <button onClick={() => void createVisual()} data-testid="visual-new">
            New visual
          </button>
          <WindowedList
            testId="visual-list"
            items={visuals}
            render={(v) => (
              <button className={`row-button${v.id === openVisualId ? ' active' : ''}`} onClick={() => onOpenVisual(v.id)} data-testid="visual-row">
                {v.title} · {statusWords(v.status)}
              </button>
            )}
          />
          {hasMore && (
            <button onClick={() => void loadMore()} data-testid="visuals-more">
              More visuals
            </button>
          )}
          <h3>Seals</h3>
          <WindowedList
            items={seals}
            height={Math.min(200, 28 * Math.max(1, seals.length))}
            render={(s) => (
              <button className="row-button" onClick={() => void openSeal(s.receiptDigest)}>
                {s.visualId} r{String(s.visualRevision)} · {s.receiptDigest.slice(0, 19)}
              </button>
            )}
          />
          <form
            onSubmit={async (e) => {
              e.preventDefault();
              const url = sharedUrl;
              const bundle = await guard(bridge.visuals.openShared(url));
              if (bundle) {
                setSharedUrl((typed) => (typed === url ? '' : typed));
                setSealShown({ seal: bundle.seal, upload: null });
              }
            }}
          >
            <input placeholder="Shared visual URL" value={sharedUrl} onChange={(e) => setSharedUrl(e.target.value)} />
            <button type="submit">Open shared</button>
          </form>
          {sealShown && (
            <dl className="facts" data-testid="seal-detail">
              <dt>Receipt</dt>
              <dd>{sealShown.seal.receiptDigest}</dd>
              <dt>Upload</dt>
              <dd>{sealShown.upload ? `${sealShown.upload.state}${sealShown.upload.committedUrl ? ` · ${sealShown.upload.committedUrl}` : ''}` : 'not shared'}</dd>
            </dl>
          )}
        </section>
        {openVisualId && <VisualPane key={openVisualId} visualId={openVisualId} version={paneVersion} onSealed={reload} />}
      </div>
    </div>
  );
}

function VisualPane({ visualId, version, onSealed }: { visualId: string; version: number; onSealed: () => Promise<void> }) {
  const [visual, setVisual] = useState<VisualRecord | null>(null);
  const [picture, setPicture] = useState<string | null>(null);
  const [template, setTemplate] = useState<TemplateMeta | null | undefined>(undefined);
  const [annotations, setAnnotations] = useState<VisualAnnotation[]>([]);
  const [seals, setSeals] = useState<VisualSeal[]>([]);
  const [note, setNote] = useDraft(noteSlot(visualId));
  const [copied, setCopied] = useState<string | null>(null);
  const [error, guard] = useGuard();
  const streams = useLiveReplay(visualId, visual?.bindings);
  // An optimizer run visual follows its run instead of declared streams.
  const optimizer = useOptimizerReplay(visual);
  const replay = visual && boundRunId(visual.bindings) ? optimizerLive(optimizer) : streams;

  const loads = useCoalescedReload(async (wanted) => {
    const loaded = await guard(Promise.all([bridge.visuals.get(visualId), bridge.visuals.annotations(visualId), bridge.visuals.listSeals(visualId)]));
    if (!loaded || !wanted()) return;
    const [v, a, s] = loaded;
    setVisual(v);
    setAnnotations(a);
    setSeals(s);
    if (isRenderedVisual(v)) {
      const source = await bridge.visuals.content(visualId).catch(() => null);
      const rendition = bridge.visuals.rendition(visualId, 'svg', renditionTheme(source), 'pane');
      // A failed drawing says why below; that it left no picture to show is no news beside it.
      const asset = renderFailure(v) ? await rendition.catch(() => null) : await guard(rendition);
      if (wanted()) setPicture(asset ? renditionDataUrl(asset) : null);
    } else {
      setPicture(null);
      // The template says which slots it needs and whether it asks for rendered observations.
      const template = (await bridge.visuals.getTemplate(v.templateId).catch(() => null)) ?? null;
      if (wanted()) setTemplate(template);
    }
  }, [visualId]);
  const load = loads.request;
  // A newer version (an event naming the visual, the window's focus) reads it again.
  const versionRead = useRef(version);
  useEffect(() => {
    if (versionRead.current === version) return;
    versionRead.current = version;
    void load();
  }, [load, version]);

  const revision = visual ? Number(visual.currentRevision) : 0;
  const failure = visual ? renderFailure(visual) : null;

  // Where on the picture the next note points, in the picture's own 0..1 coordinates.
  const [point, setPoint] = useState({ x: 0.5, y: 0.5 });
  const addNote = async ({ x, y } = point) => {
    const body = note;
    if (!body.trim()) return;
    const created = await guard(
      bridge.visuals.createAnnotation(visualId, {
        visualRevision: revision,
        sourceDigest: null,
        selector: { type: 'chart_mark', markId: 'visual-pane', x, y },
        kind: 'note',
        body,
        metadata: { coordinateSpace: 'normalized', createdFrom: 'visual-pane' },
        authorId: null,
        supersedesId: null,
      }),
    );
    if (created) {
      // What was typed after the note went stays.
      setNote((typed) => (typed === body ? '' : typed));
      await load();
    }
  };

  const seal = async () => {
    const sealed = await guard(bridge.visuals.seal(visualId, revision));
    if (!sealed) return;
    await guard(bridge.visuals.getSeal(sealed.receiptDigest));
    await load();
    await onSealed();
  };

  const share = async (digest: string) => {
    const upload = await guard(bridge.visuals.shareSeal(digest));
    if (upload?.committedUrl) {
      await navigator.clipboard?.writeText(upload.committedUrl).catch(() => undefined);
      setCopied(upload.committedUrl);
    }
  };

  return (
    <section className="panel visual-pane" data-testid="visual-pane">
      <ErrorLine error={error} />
      {visual && (
        <>
          <h2 data-testid="visual-title">{visual.title}</h2>
          <p className="muted" data-testid="visual-facts" data-template-id={visual.templateId}>
            {template?.title ?? words(visual.templateId)} · revision {String(visual.currentRevision)} · {statusWords(visual.status)}
          </p>
          {replay.state !== 'none' && (
            <p className={replay.state === 'failed' ? 'failure' : 'muted'} data-testid="visual-live-state" data-state={replay.state}>
              {LIVE_WORDS[replay.state]} · {counted(replay.events, 'event')}
              {replay.error ? ` · ${replay.error}` : ''}
            </p>
          )}
          {replay.missingTransport.length > 0 && <p className="muted">No transport declared for {replay.missingTransport.join(', ')}</p>}
          {picture && (
            <img
              className="visual-picture"
              src={picture}
              alt={visual.title}
              data-testid="visual-picture"
              title="Click to place the next note"
              onClick={(e) => {
                const box = e.currentTarget.getBoundingClientRect();
                if (box.width > 0 && box.height > 0) setPoint(notePoint(e.clientX - box.left, e.clientY - box.top, box.width, box.height));
              }}
            />
          )}
          {failure && (
            <div className="render-failure" data-testid="visual-render-failure">
              <p className="failure" role="alert" data-testid="visual-render-error">
                {failure.message}
              </p>
              {failure.advice && (
                <p className="muted" data-testid="visual-render-advice">
                  {failure.advice}
                </p>
              )}
            </div>
          )}
          {isRenderedVisual(visual) && (
            <button onClick={async () => (await guard(bridge.visuals.render(visualId))) && (await load())}>Render again</button>
          )}
          {!isRenderedVisual(visual) && template !== undefined && <TemplateHost visual={visual} template={template} live={replay} optimizer={optimizer} />}
          <div className="actions">
            <button onClick={() => void seal()} data-testid="visual-seal">
              Seal
            </button>
          </div>
          <h3>Seals</h3>
          <ul>
            {seals.map((s) => (
              <li key={s.receiptDigest}>
                r{String(s.visualRevision)} · {s.receiptDigest.slice(0, 19)} <button onClick={() => void share(s.receiptDigest)}>Share</button>
              </li>
            ))}
          </ul>
          {copied && <p className="muted">Copied {copied}</p>}
          <h3>Notes</h3>
          <ul data-testid="visual-notes">
            {annotations.map((a) => (
              <li key={a.id}>{a.body}</li>
            ))}
          </ul>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              void addNote();
            }}
          >
            <input
              placeholder={picture ? `Add a note at ${point.x.toFixed(2)}, ${point.y.toFixed(2)}` : 'Add a note'}
              value={note}
              onChange={(e) => setNote(e.target.value)}
              data-testid="visual-note-input"
            />
            <button type="submit" data-testid="visual-note-add">
              Add note
            </button>
          </form>
        </>
      )}
    </section>
  );
}
