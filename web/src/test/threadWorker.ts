// The Markdown worker (markdownLexer.ts) run on the test's thread, its messages passed in tasks of
// their own as a worker's are: a test stubs the global Worker with it to take the page's worker path.
import { serveLexer, type LexerScope } from '../view/markdownLexer';

export class ThreadWorker {
  private listeners = new Map<string, Array<(event: { data: unknown }) => void>>();
  private scope: LexerScope = {
    postMessage: (message) => setTimeout(() => this.listeners.get('message')?.forEach((listener) => listener({ data: message }))),
    onmessage: null,
  };
  constructor() {
    serveLexer(this.scope);
  }
  postMessage(message: unknown) {
    setTimeout(() => this.scope.onmessage?.({ data: message } as MessageEvent));
  }
  addEventListener(type: string, listener: (event: { data: unknown }) => void) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  terminate() {}
}
