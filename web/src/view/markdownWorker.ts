// The page's side of the Markdown worker (markdownLexer.ts): one worker for the page, made
// when first needed, and the messages that each streamed message exchanges with it. Where no
// worker can be made (the tests' document) or the worker fails, `lexerWorker` answers null and
// the page reads the Markdown on its own thread.

/** The page's text of a message: all of it (`start`) or what arrived since the last request. */
export type LexerRequest = { id: number; text: string; done: boolean; start: boolean; drop?: false } | { id: number; drop: true };

/** A change to the message's drawing, as MarkdownSink names them (the HTML not sanitized yet). */
export type LexerChange = ['reset'] | ['append', string] | ['replace', number, string] | ['tail', string, string] | ['grow', number, string] | ['whole', string];

export interface LexerClient {
  /** The message's changes, in order; `marked` when their HTML is marked (markdownPieces.ts). */
  changes(changes: LexerChange[], marked: boolean): void;
  /** The worker failed: the message is read on the page's thread from now on. */
  failed(): void;
}

let worker: Worker | null | undefined;
const clients = new Map<number, LexerClient>();
let lastId = 0;

function failed(): void {
  worker?.terminate();
  worker = null;
  const all = [...clients.values()];
  clients.clear();
  all.forEach((client) => client.failed());
}

/** The page's Markdown worker, or null where there is none. */
export function lexerWorker(): Worker | null {
  if (worker !== undefined) return worker;
  worker = null;
  if (typeof Worker !== 'function') return null;
  try {
    worker = new Worker(new URL('./markdownLexer.worker.ts', import.meta.url), { type: 'module' });
  } catch {
    return null;
  }
  worker.addEventListener('message', (event: MessageEvent<{ id: number; changes: LexerChange[]; marked: boolean }>) =>
    clients.get(event.data.id)?.changes(event.data.changes, event.data.marked),
  );
  worker.addEventListener('error', failed);
  worker.addEventListener('messageerror', failed);
  return worker;
}

/** A message read by the worker: its requests go out through `send`; `close` ends it. */
export function openLexer(client: LexerClient): { send: (request: Omit<Extract<LexerRequest, { drop?: false }>, 'id'>) => void; close: () => void } | null {
  const shared = lexerWorker();
  if (!shared) return null;
  lastId += 1;
  const id = lastId;
  clients.set(id, client);
  return {
    send: (request) => worker?.postMessage({ id, ...request }),
    close: () => {
      clients.delete(id);
      worker?.postMessage({ id, drop: true });
    },
  };
}
