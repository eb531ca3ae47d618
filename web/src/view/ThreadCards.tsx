// The threads of a conversation, one card each: the conversation's own agent thread and those of
// the sub-agents it started. Opening a card reads the thread with its turns from the agent.
import { useState } from 'react';

import { bridgeGroups as bridge } from '../bridge/groups';
import { threadTurns, type ThreadTurn } from '../page/threads';
import { ErrorLine, useGuard } from './common';

function ThreadCard({ sessionId, threadId }: { sessionId: string; threadId: string }) {
  const [turns, setTurns] = useState<ThreadTurn[] | null>(null);
  const [error, guard] = useGuard();
  const load = async () => {
    const answer = await guard(bridge.codex.readThread(sessionId, threadId, true));
    if (answer !== undefined) setTurns(threadTurns(answer));
  };
  return (
    <details className="thread-card" data-testid="thread-card" data-thread-id={threadId} onToggle={(e) => e.currentTarget.open && turns === null && void load()}>
      <summary>
        <code>{threadId}</code>
        {turns && <span className="muted"> · {turns.length} turns</span>}
      </summary>
      <ErrorLine error={error} />
      {turns?.length === 0 && <p className="muted small">No turns yet.</p>}
      {turns && turns.length > 0 && (
        <ol className="thread-turns">
          {turns.map((t) => (
            <li key={t.id} data-testid="thread-turn" data-status={t.status}>
              <span className="muted small">
                {t.status} · {t.items} items
              </span>
              {t.text && <p className="small">{t.text}</p>}
            </li>
          ))}
        </ol>
      )}
      {turns && (
        <button className="link" onClick={() => void load()}>
          Read again
        </button>
      )}
    </details>
  );
}

export function ThreadCards({ sessionId, threads }: { sessionId: string; threads: string[] }) {
  if (threads.length === 0) return null;
  return (
    <section className="thread-cards" data-testid="thread-cards">
      <h4>Threads</h4>
      {threads.map((id) => (
        <ThreadCard key={id} sessionId={sessionId} threadId={id} />
      ))}
    </section>
  );
}
