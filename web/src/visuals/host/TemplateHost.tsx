// Draws a visual of a registered template with the template's shell: reads its bindings,
// resolves its trace projections, loads the shell's chunk and keeps the shell's failures from
// taking the page down. Every problem is shown in the pane and reported through the page's
// diagnostics as the visual host. For templates that ask for it, what was drawn is reported as
// the visual's rendered observation.
import { Component, lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';

import { bridgeGroups as bridge } from '../../bridge/groups';
import { errorText } from '../../bridge/errors';
import type { JsonValue, TemplateMeta, VisualRecord } from '../../generated/commands';
import { pageDiagnostics, type PageDiagnostic } from '../../page/pageDiagnostics';
import type { RunReplayState } from '../../optimizers/runReplay';
import type { LiveReplay } from '../useLiveReplay';
import { readBindings, unresolvedSlots } from './bindings';
import { observation, ObservationReporter, shownBindingsDigest, type ObservedState } from './observation';
import { ProjectionCache, ProjectionError, projectionDigests } from './projection';
import { shellImporter, type ShellProps, type ShellReport } from './shells';

const projections = new ProjectionCache((digest, kind) => bridge.inventory.resolveTraceProjection(digest, kind));

/** A shell chunk that did not load; reported as such, not again as a failed drawing. */
class ShellLoadError extends Error {}

type Report = Omit<PageDiagnostic, 'component' | 'visualId' | 'visualRevision'>;

class ShellBoundary extends Component<{ onError: (error: unknown) => void; children: ReactNode }, { error: unknown }> {
  state = { error: null as unknown };
  static getDerivedStateFromError(error: unknown) {
    return { error };
  }
  componentDidCatch(error: unknown) {
    this.props.onError(error);
  }
  render() {
    if (this.state.error !== null) {
      return (
        <p className="failure" role="alert" data-testid="visual-host-error">
          This visual could not be drawn: {errorText(this.state.error)}
        </p>
      );
    }
    return this.props.children;
  }
}

const EMPTY_STATE: ObservedState = { transportState: null, rolloutCount: 0, renderedFrameCount: 0, semanticEventCount: 0, terminal: false, error: null };

export function TemplateHost({ visual, template, live, optimizer = null }: { visual: VisualRecord; template: TemplateMeta | null; live: LiveReplay; optimizer?: RunReplayState | null }) {
  const revision = Number(visual.currentRevision);
  const report = useCallback(
    (r: Report) => pageDiagnostics().report({ ...r, component: 'visual-host', visualId: visual.id, visualRevision: revision }),
    [visual.id, revision],
  );
  const [projectionProblem, setProjectionProblem] = useState<string | null>(null);
  const [resolved, setResolved] = useState<Record<string, JsonValue> | null>(null);

  // A visual is read again on every event and focus; only a real change of its bindings or of
  // its template's needs draws it anew.
  const bindingsKey = JSON.stringify(visual.bindings ?? null);
  const read = useMemo(() => readBindings(JSON.parse(bindingsKey)), [bindingsKey]);
  const templateSlotsKey = JSON.stringify(template?.slots ?? null);
  const contractKey = JSON.stringify(template?.observationContract ?? null);
  const slots = useMemo(() => (read.state === 'invalid' ? [] : read.slots), [read]);
  const importer = shellImporter(visual.templateId);

  // Bindings and template first: what cannot be drawn is said before any shell runs.
  const blocked = useMemo((): Report | null => {
    if (read.state === 'invalid') return { severity: 'error', event: 'visual.bindings.invalid', code: 'visual_bindings_invalid', message: read.message };
    if (!importer) return { severity: 'error', event: 'visual.template.unavailable', code: 'visual_template_unavailable', message: `Template ${visual.templateId} is unavailable` };
    const missing = unresolvedSlots({ slots: JSON.parse(templateSlotsKey) }, slots);
    if (missing.length) return { severity: 'error', event: 'visual.binding.unresolved', code: 'visual_binding_unresolved', message: `Template ${visual.templateId} needs bindings for ${missing.join(', ')}` };
    return null;
  }, [read, importer, templateSlotsKey, slots, visual.templateId]);
  useEffect(() => {
    if (read.state === 'upgraded') {
      report({ severity: 'warn', event: 'visual.bindings.upgraded', code: 'visual_bindings_upgraded', message: `Bindings upgraded from ${read.shape}`, details: { slots: read.slots.map((s) => s.slot) } });
    }
    if (blocked) report(blocked);
  }, [read, blocked, report]);

  // Trace projections, resolved once per digest for the page's life.
  const digestsKey = JSON.stringify(slots.filter((s) => s.kind === 'trace_v5'));
  useEffect(() => {
    let live = true;
    setResolved(null);
    setProjectionProblem(null);
    if (blocked) return;
    (async () => {
      try {
        const digests = projectionDigests(JSON.parse(digestsKey));
        const payloads = await Promise.all(digests.map((d) => projections.get(d)));
        if (live) setResolved(Object.fromEntries(digests.map((d, i) => [d, payloads[i]])));
      } catch (error) {
        if (!live) return;
        const message = errorText(error);
        setProjectionProblem(message);
        report({ severity: 'error', event: 'visual.projection.failed', code: error instanceof ProjectionError ? error.code : 'visual_binding_unresolved', message, traceId: visual.traceId ?? null });
      }
    })();
    return () => {
      live = false;
    };
  }, [digestsKey, blocked, report, visual.traceId]);

  const Shell = useMemo(() => {
    if (!importer) return null;
    return lazy(async () => {
      try {
        const module = await importer();
        const shell = module.Shell ?? module.default;
        if (!shell) throw new Error(`Template ${visual.templateId} has no shell`);
        return { default: shell };
      } catch (error) {
        report({ severity: 'error', event: 'visual.shell.load_failed', code: 'visual_shell_load_failed', message: errorText(error) });
        throw new ShellLoadError(errorText(error));
      }
    });
  }, [importer, visual.templateId, report]);

  // Rendered observations, for templates with an observation contract.
  const observed = useRef<ObservedState>(EMPTY_STATE);
  const reporter = useRef<ObservationReporter | null>(null);
  useEffect(() => {
    observed.current = EMPTY_STATE;
    if (contractKey === 'null') return;
    let live = true;
    let digest: string | null = null;
    const sender = new ObservationReporter((state) => {
      if (digest !== null) void bridge.visuals.reportObservation(observation(visual.id, revision, digest, state, new Date())).catch(() => undefined);
    });
    bridge.visuals.revisions(visual.id).then(
      (revisions) => {
        if (!live) return;
        digest = shownBindingsDigest(revisions, revision);
        reporter.current = sender;
        if (observed.current.renderedFrameCount > 0) sender.update(observed.current);
      },
      () => undefined,
    );
    return () => {
      live = false;
      sender.stop();
      reporter.current = null;
    };
  }, [contractKey, visual.id, revision]);

  const observe = useCallback((state: Partial<ObservedState>) => {
    const next = { ...observed.current, ...state };
    next.renderedFrameCount = observed.current.renderedFrameCount + 1;
    observed.current = next;
    reporter.current?.update(next);
  }, []);

  // The live stream's own state, until the shell says otherwise.
  useEffect(() => {
    if (live.state === 'none') return;
    observe({ semanticEventCount: Math.max(observed.current.semanticEventCount, live.events), terminal: live.state === 'terminal', error: live.error });
  }, [live.state, live.events, live.error, observe]);

  const shellReport = useCallback(
    (r: ShellReport) => report({ severity: r.severity ?? 'error', event: r.event ?? 'visual.render.failed', code: r.code ?? 'visual_render_failed', message: r.message, details: r.details ?? null }),
    [report],
  );
  const renderFailed = useCallback(
    (error: unknown) => {
      observe({ error: errorText(error) });
      if (!(error instanceof ShellLoadError)) report({ severity: 'error', event: 'visual.render.failed', code: 'visual_render_failed', message: errorText(error) });
    },
    [observe, report],
  );

  const problem = blocked?.message ?? projectionProblem;
  if (problem) {
    return (
      <>
        <p className="failure" role="alert" data-testid="visual-host-error">
          {problem}
        </p>
        <pre className="visual-bindings">{JSON.stringify(visual.bindings, null, 2)}</pre>
      </>
    );
  }
  if (!Shell || resolved === null) return <p className="muted">Loading visual…</p>;
  const props: ShellProps = { visual, title: visual.title, slots, projections: resolved, live, optimizer, report: shellReport, observe };
  return (
    <ShellBoundary key={`${visual.id}@${revision}`} onError={renderFailed}>
      <Suspense fallback={<p className="muted">Loading visual…</p>}>
        <div className="visual-shell" data-testid="visual-shell" data-template={visual.templateId}>
          <Shell {...props} />
        </div>
      </Suspense>
    </ShellBoundary>
  );
}
