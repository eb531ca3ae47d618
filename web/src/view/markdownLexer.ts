// What the page's Markdown worker (markdownLexer.worker.ts) does: it reads the streamed Markdown
// off the page's thread, one MarkdownStream per message, fed with the text as it arrives, whose
// drawing (marked's HTML, not sanitized: the sanitizer needs the page's document) goes back to
// the page as lists of changes (an open code block's growth as the text it takes). The page
// sanitizes and draws them (Markdown.tsx); long lists and tables come marked item by item
// (markdownPieces.ts) so that it can do so in bounded pieces. Consecutive growths are sent as one.
import { MarksInHtml, renderMarked } from './markdownPieces';
import { joinGrowth, MarkdownStream, prepareLexer, type MarkdownSink } from './markdownStream';
import type { LexerChange, LexerRequest } from './markdownWorker';

/** How long the worker reads before it looks at the messages that arrived meanwhile. */
const SLICE_MS = 30;
/**
 * Characters of parsing again that one arriving character pays for: the open end is read again
 * once as much text arrived as it held when last read, which keeps the worker in step with a
 * fast stream of a long list (the text since shown as text at its end).
 */
const CREDIT = 1;
/** The worker reads all the text it has in one step: nothing waits on a step but the page's next change. */
const WINDOW = 1 << 30;

interface Message {
  stream: MarkdownStream;
  text: string;
  done: boolean;
  changes: LexerChange[];
  marked: boolean;
}

/** The worker's side of its channel to the page. */
export interface LexerScope {
  postMessage(message: { id: number; changes: LexerChange[]; marked: boolean }): void;
  onmessage: ((event: MessageEvent<LexerRequest>) => void) | null;
}

/** Answers the page's requests that arrive through `scope`. */
export function serveLexer(scope: LexerScope): void {
  const messages = new Map<number, Message>();
  const due = new Set<number>();
  let scheduled = false;

  function opened(id: number, marked: boolean): Message {
    const changes: LexerChange[] = [];
    const sink: MarkdownSink = {
      reset: () => changes.push(['reset']),
      append: (html) => changes.push(['append', html]),
      replace: (index, html) => changes.push(['replace', index, html]),
      tail: (html, pending) => changes.push(['tail', html, pending]),
      grow: (drop, text) => {
        const last = changes[changes.length - 1];
        if (last?.[0] === 'grow') changes[changes.length - 1] = ['grow', ...joinGrowth([last[1], last[2]], drop, text)];
        else changes.push(['grow', drop, text]);
      },
      whole: (html) => changes.push(['whole', html]),
    };
    const render = marked ? renderMarked : undefined;
    const message: Message = { stream: new MarkdownStream(sink, { clean: (html) => html, render, credit: CREDIT, window: WINDOW }), text: '', done: false, changes, marked };
    messages.set(id, message);
    changes.push(['reset']);
    return message;
  }

  function receive(request: LexerRequest): void {
    if (request.drop) {
      messages.delete(request.id);
      due.delete(request.id);
      return;
    }
    let message = messages.get(request.id);
    if (!message || request.start) message = opened(request.id, true);
    message.text += request.text;
    message.done = request.done;
    message.stream.extend(request.text, request.done);
    due.add(request.id);
    schedule();
  }

  function schedule(): void {
    if (scheduled) return;
    scheduled = true;
    setTimeout(run, 0);
  }

  function run(): void {
    scheduled = false;
    const end = performance.now() + SLICE_MS;
    const stop = () => performance.now() >= end;
    for (const id of [...due]) {
      let message = messages.get(id);
      if (!message) continue;
      let more: boolean;
      try {
        more = message.stream.work(stop);
        message.stream.flush();
      } catch (error) {
        if (!(error instanceof MarksInHtml)) throw error;
        // marked's HTML holds the marks' own characters: the message is drawn unmarked, from its
        // start, and what the marked drawing made and did not send yet is dropped.
        const { text, done } = message;
        message = opened(id, false);
        message.text = text;
        message.done = done;
        message.stream.update(text, done);
        more = true;
      }
      if (!more) due.delete(id);
      if (message.changes.length > 0) {
        scope.postMessage({ id, changes: message.changes.splice(0), marked: message.marked });
      }
      if (stop()) break;
    }
    if (due.size > 0) schedule();
  }

  scope.onmessage = (event) => receive(event.data);
  // The lexer's patterns are made ready before the first answer needs them.
  prepareLexer();
}
