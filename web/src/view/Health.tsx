// The first view: who this instance is, the health of its storage (the legacy import in words:
// a data root with nothing to import is not "incomplete"), and the journal events: those already
// journaled when the page opened (read back once it listens) and the ones that arrive.
import { useEffect, useState } from 'react';

import { errorText, isUnknownCommand } from '../bridge/errors';
import { migrationWords } from '../health/healthSnapshot';
import { mergeEvents, originOf, readJournalTail, sequenceOf, unwrapRuntimeEvent, type RuntimeEvent } from '../runtime/events';
import { useLoad, type Load } from './common';
import type { CoreDiagnostics, InstanceDiagnostics, LegacyCandidate, ViewServices } from './services';

function Failure({ error }: { error: unknown }) {
  return (
    <div className="failure" role="alert">
      <span data-testid="failure-text">{errorText(error)}</span>
      {isUnknownCommand(error) && (
        <span className="hint"> This page is newer than the application: restart Orvex after updating it.</span>
      )}
    </div>
  );
}

const DIAGNOSTIC_ROWS: Array<[keyof CoreDiagnostics, string]> = [
  ['schemaVersion', 'Schema version'],
  ['journalHead', 'Journal head'],
  ['integrityOk', 'Integrity'],
  ['migrationComplete', 'Legacy migration'],
  ['sessionCount', 'Sessions'],
  ['runCount', 'Runs'],
  ['visualCount', 'Visuals'],
  ['databasePath', 'Database'],
  ['contentStorePath', 'Content store'],
];

function show(value: unknown): string {
  if (typeof value === 'boolean') return value ? 'yes' : 'no';
  return String(value);
}

function DiagnosticsPanel({ load, legacy }: { load: Load<CoreDiagnostics>; legacy: LegacyCandidate[] | null }) {
  return (
    <section className="panel" aria-labelledby="diagnostics-title">
      <h2 id="diagnostics-title">Core diagnostics</h2>
      {load.state === 'loading' && <p className="muted">Loading…</p>}
      {load.state === 'failed' && <Failure error={load.error} />}
      {load.state === 'ready' && (
        <dl className="facts" data-testid="core-diagnostics">
          {DIAGNOSTIC_ROWS.map(([key, label]) => (
            <div key={key}>
              <dt>{label}</dt>
              <dd data-testid={`diagnostics-${key}`}>{key === 'migrationComplete' ? migrationWords(load.value.migrationComplete, legacy) : show(load.value[key])}</dd>
            </div>
          ))}
        </dl>
      )}
    </section>
  );
}

function EventLog({ events, failures }: { events: RuntimeEvent[]; failures: unknown[] }) {
  return (
    <section className="panel" aria-labelledby="events-title">
      <h2 id="events-title">Runtime events</h2>
      {failures.map((error, index) => (
        <Failure key={index} error={error} />
      ))}
      {events.length === 0 ? (
        <p className="muted" data-testid="events-empty">
          No events yet.
        </p>
      ) : (
        <ol className="events" data-testid="events">
          {events.map(({ origin, event }, index) => (
            <li key={`${sequenceOf(event) ?? 'x'}-${index}`} data-kind={event.kind}>
              <span className="sequence">#{sequenceOf(event) ?? '?'}</span>
              <span className="kind">{event.kind}</span>
              <span className="source">{event.source}</span>
              {origin && <span className="origin">{origin}</span>}
              <time>{event.createdAt}</time>
            </li>
          ))}
        </ol>
      )}
    </section>
  );
}

export function Health({ services }: { services: ViewServices }) {
  const [instance] = useLoad<InstanceDiagnostics>(services.instance, [services.instance]);
  const [diagnostics] = useLoad<CoreDiagnostics>(services.diagnostics, [services.diagnostics]);
  const [legacy] = useLoad<LegacyCandidate[]>(services.legacyCandidates, [services.legacyCandidates]);
  const [events, setEvents] = useState<RuntimeEvent[]>([]);
  const [listening, setListening] = useState<Load<true>>({ state: 'loading' });
  const [journal, setJournal] = useState<Load<true>>({ state: 'loading' });

  useEffect(() => {
    let stop: (() => Promise<void>) | null = null;
    let live = true;
    services
      .onRuntimeEvent((payload) => {
        const entry = unwrapRuntimeEvent(payload);
        if (entry && live) setEvents((list) => mergeEvents(list, [entry]));
      })
      .then(
        (unlisten) => {
          if (live) {
            stop = unlisten;
            setListening({ state: 'ready', value: true });
          } else {
            void unlisten();
          }
        },
        (error: unknown) => live && setListening({ state: 'failed', error }),
      );
    return () => {
      live = false;
      if (stop) void stop();
    };
  }, [services]);

  // Events published before the page listened (the start-up's "runtime.ready" among them) reach
  // it only through the journal: once listening has begun, read the journal's newest events,
  // starting below the head that the diagnostics report.
  const settled = listening.state !== 'loading' && diagnostics.state !== 'loading';
  const head = diagnostics.state === 'ready' ? diagnostics.value.journalHead : null;
  useEffect(() => {
    if (!settled) return;
    let live = true;
    readJournalTail(services.eventsAfter, head).then(
      (stored) => {
        if (!live) return;
        setEvents((list) => mergeEvents(list, stored.map((event) => ({ origin: originOf(event), event }))));
        setJournal({ state: 'ready', value: true });
      },
      (error: unknown) => live && setJournal({ state: 'failed', error }),
    );
    return () => {
      live = false;
    };
  }, [settled, head, services]);

  const eventFailures = [listening, journal].flatMap((load) => (load.state === 'failed' ? [load.error] : []));

  const displayName = instance.state === 'ready' ? instance.value.displayName : 'Orvex';
  useEffect(() => {
    document.title = displayName;
  }, [displayName]);

  return (
    <div className="health">
      <header className="titlebar" data-orvex-drag-region>
        <h1 data-testid="instance-name">{displayName}</h1>
        {instance.state === 'ready' && (
          <span className="instance-detail" data-testid="instance-detail">
            {instance.value.name ? `instance ${instance.value.name}` : 'canonical instance'} · {instance.value.appVersion}
          </span>
        )}
      </header>
      {instance.state === 'failed' && (
        <section className="panel" aria-label="Instance">
          <Failure error={instance.error} />
        </section>
      )}
      <DiagnosticsPanel load={diagnostics} legacy={legacy.state === 'ready' ? legacy.value : null} />
      <EventLog events={events} failures={eventFailures} />
    </div>
  );
}
