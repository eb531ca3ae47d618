// Prompts written while a turn runs. Enter either queues them (sent one by one when the turn
// ends) or steers the running turn; a queued prompt can be promoted to a steer later.
import type { ConversationStatus } from './conversation';
import type { QueuedPrompt } from './preferences';

const SETTLED: ConversationStatus[] = ['ready', 'interrupted', 'completed', 'failed'];

/** True when a conversation that ran has just stopped: its first queued prompt goes out now. */
export function drainsQueue(before: ConversationStatus, after: ConversationStatus): boolean {
  return before === 'running' && SETTLED.includes(after);
}

export function enqueue(queue: QueuedPrompt[], conversationId: string, text: string, id: string, images: string[] = []): QueuedPrompt[] {
  return [...queue, { id, conversationId, text, ...(images.length > 0 ? { images } : {}) }];
}

export function firstQueued(queue: QueuedPrompt[], conversationId: string): QueuedPrompt | undefined {
  return queue.find((p) => p.conversationId === conversationId);
}

export function withoutQueued(queue: QueuedPrompt[], id: string): QueuedPrompt[] {
  return queue.filter((p) => p.id !== id);
}

export type EnterOutcome = 'send' | 'enqueue' | 'steer';

/** What Enter does with a prompt: sent when no turn runs, else queued or steered as configured. */
export function enterOutcome(status: ConversationStatus, action: 'steer' | 'enqueue'): EnterOutcome {
  return status === 'running' || status === 'waiting' ? action : 'send';
}
