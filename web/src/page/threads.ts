// The agent threads of a conversation (its own and those of the sub-agents it started), as its
// recorded events name them, and the turns of a thread as the agent's thread read answers them.

/** Keys under which an event names a thread, directly or inside "payload", "params" and "item"; a "thread" object names its own id. */
const THREAD_KEYS = new Set(['threadId', 'thread_id', 'agentThreadId', 'agent_thread_id', 'receiverThreadIds', 'receiver_thread_ids']);
const CONTAINER_KEYS = new Set(['payload', 'params', 'item']);

function collect(value: unknown, into: string[]): void {
  if (Array.isArray(value)) {
    for (const v of value) collect(v, into);
    return;
  }
  if (typeof value !== 'object' || value === null) return;
  for (const [key, v] of Object.entries(value as Record<string, unknown>)) {
    if (THREAD_KEYS.has(key)) {
      for (const id of Array.isArray(v) ? v : [v]) if (typeof id === 'string' && id && !into.includes(id)) into.push(id);
    } else if (key === 'thread' && typeof (v as { id?: unknown } | null)?.id === 'string') {
      const id = (v as { id: string }).id;
      if (!into.includes(id)) into.push(id);
    } else if (CONTAINER_KEYS.has(key)) {
      collect(v, into);
    }
  }
}

/** Every thread the events name, in the order first named. */
export function threadsOf(events: Array<{ payload?: unknown }>): string[] {
  const ids: string[] = [];
  for (const event of events) collect(event.payload, ids);
  return ids;
}

export interface ThreadTurn {
  id: string;
  status: string;
  items: number;
  /** The turn's last agent message, else its first user message. */
  text: string | null;
}

function record(value: unknown): Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

function itemText(item: Record<string, unknown>): string | null {
  if (typeof item.text === 'string') return item.text;
  if (Array.isArray(item.content)) {
    const texts = item.content.map(record).filter((c) => typeof c.text === 'string').map((c) => c.text as string);
    return texts.length ? texts.join('\n') : null;
  }
  return null;
}

/** The turns of a thread read answer ({thread: {turns}}, or {turns}); anything else has none. */
export function threadTurns(answer: unknown): ThreadTurn[] {
  const top = record(answer);
  const turns = Array.isArray(record(top.thread).turns) ? (record(top.thread).turns as unknown[]) : Array.isArray(top.turns) ? top.turns : [];
  return turns.map(record).map((turn, index) => {
    const items = Array.isArray(turn.items) ? turn.items.map(record) : [];
    const reply = items.filter((i) => i.type === 'agentMessage').map(itemText).filter((t): t is string => t !== null).at(-1);
    const prompt = items.filter((i) => i.type === 'userMessage').map(itemText).find((t) => t !== null);
    return { id: typeof turn.id === 'string' ? turn.id : `turn-${index + 1}`, status: typeof turn.status === 'string' ? turn.status : 'unknown', items: items.length, text: reply ?? prompt ?? null };
  });
}
