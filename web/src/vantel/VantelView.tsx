// The hosted research agent's sessions: "Vantel · Live" and "Vantel · Background". The open
// session shows its journaled events and follows the new ones. The sessions are listed again on
// the events that change a session's standing, coalesced (one load in flight, a few a second,
// each answer used), so a run's stream of events does not read the list once per event. The
// message being written is kept in the window's drafts under the session it is written to.
import { useEffect, useState } from 'react';

import { bridgeGroups as bridge } from '../bridge/groups';
import type { AppEvent, VantelSessionWire } from '../generated/commands';
import { textSlot, useDraft } from '../page/drafts';
import { WindowedList } from '../view/WindowedList';
import { ErrorLine, useGuard } from '../view/common';
import { useRuntimeEvents } from '../view/pageEvents';
import { useCoalescedReload } from '../view/useCoalescedReload';
import { mergeSessionEvents, relistsSessions, sessionMode, viewTitle } from './vantelModel';

const messageSlot = (sessionId: string | null) => textSlot(`vantel:${sessionId ?? ''}:message`, 'A message being written to Vantel');

export function VantelView({ mode, sessionId, onOpen }: { mode: 'sync' | 'async'; sessionId: string | null; onOpen: (id: string) => void }) {
  const [sessions, setSessions] = useState<VantelSessionWire[]>([]);
  const [events, setEvents] = useState<AppEvent[]>([]);
  const [body, setBody] = useDraft(messageSlot(sessionId));
  const [error, guard] = useGuard();

  const relist = useCoalescedReload(async (wanted) => {
    const listed = await guard(bridge.vantel.listSessions());
    if (listed && wanted()) setSessions(listed.filter((s) => sessionMode(s.target) === mode));
  }, [mode]).request;

  useEffect(() => {
    setEvents([]);
    if (!sessionId) return;
    // Events that arrived live while the journal was read stay; each event is shown once.
    void guard(bridge.vantel.eventsAfter(sessionId, 0, 500)).then((loaded) => loaded && setEvents((live) => mergeSessionEvents(loaded, live)));
  }, [guard, sessionId]);

  useRuntimeEvents((event) => {
    if (event.source !== 'vantel') return;
    if (sessionId && event.sessionId === sessionId) {
      setEvents((all) => mergeSessionEvents(all, [event]));
    }
    if (relistsSessions(event)) void relist();
  });

  const send = async () => {
    const sent = body;
    if (!sessionId || !sent.trim()) return;
    // Sent: the box empties, unless the user typed on meanwhile.
    if ((await guard(bridge.vantel.send({ sessionId, body: sent }))) !== undefined) setBody((typed) => (typed === sent ? '' : typed));
    await relist();
  };

  const stop = async () => {
    if (!sessionId) return;
    await guard(bridge.vantel.control({ sessionId, kind: 'cancel', payload: {} }));
    await relist();
  };

  const open = sessions.find((s) => s.id === sessionId) ?? null;
  return (
    <div className="vantel-view" data-testid={`vantel-${mode}`}>
      <h2>{viewTitle(mode)}</h2>
      <ErrorLine error={error} />
      <div className="visuals-columns">
        <WindowedList
          items={sessions}
          render={(s) => (
            <button className={`row-button${s.id === sessionId ? ' active' : ''}`} onClick={() => onOpen(s.id)}>
              {s.title} · {s.status}
            </button>
          )}
        />
        {open && (
          <section className="panel">
            <p className="muted">
              {open.status}
              {open.activeRunId ? ` · run ${open.activeRunId}` : ''}
            </p>
            <WindowedList
              items={events}
              render={(e) => (
                <span>
                  {e.kind} {typeof e.payload === 'object' && e.payload !== null && 'text' in e.payload ? String((e.payload as { text: unknown }).text) : ''}
                </span>
              )}
            />
            <form
              onSubmit={(e) => {
                e.preventDefault();
                void send();
              }}
            >
              <input placeholder="Message" value={body} onChange={(e) => setBody(e.target.value)} />
              <button type="submit">Send</button>
              <button type="button" onClick={() => void stop()}>
                Stop
              </button>
            </form>
          </section>
        )}
      </div>
    </div>
  );
}
