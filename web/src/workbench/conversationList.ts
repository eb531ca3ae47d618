// The conversations the sidebar lists: the agent's and the hosted research agent's sessions as the
// application lists them, plus those made here that the agent does not list yet.
import { sessionMode } from '../vantel/vantelModel';

export interface ConversationEntry {
  id: string;
  title: string;
  status: string;
  kind: 'codex' | 'vantel';
  /** The listed record (an agent conversation's model, provider, approval policy and sandbox); empty for one made here. */
  record: Record<string, unknown>;
  /** The view a hosted research-agent session opens in. */
  mode?: 'sync' | 'async';
}

/** The entries of a session list; closed sessions and records without an id are left out. */
export function entriesOf(list: unknown, kind: 'codex' | 'vantel'): ConversationEntry[] {
  if (!Array.isArray(list)) return [];
  return list
    .filter((raw): raw is Record<string, unknown> => typeof raw === 'object' && raw !== null)
    .filter((s) => s.status !== 'closed')
    .map((s) => ({
      id: String(s.sessionId ?? s.id ?? s.session_id ?? ''),
      title: String(s.title ?? s.name ?? (kind === 'vantel' ? 'Vantel session' : 'Conversation')),
      status: String(s.status ?? ''),
      kind,
      record: s,
      mode: sessionMode(s.target),
    }))
    .filter((s) => s.id.length > 0);
}

/** A new listing: conversations made here that are not listed yet (nothing sent so far) stay, first. */
export function withListed(shown: ConversationEntry[], listed: ConversationEntry[]): ConversationEntry[] {
  return [...shown.filter((c) => Object.keys(c.record).length === 0 && !listed.some((l) => l.id === c.id)), ...listed];
}

/** A conversation made here, before the agent lists it. */
export function madeHere(id: string, title: string): ConversationEntry {
  return { id, title, status: 'idle', kind: 'codex', record: {} };
}
