// Agent messages are Markdown. They are rendered to HTML and sanitized before they reach the
// document: a message is outside input and may carry markup of its own. A message that streams
// in is rendered block by block (markdownStream.ts), its work spread over frames and short
// slices (frameWork.ts), so that a long answer never holds the thread.
import { memo, useLayoutEffect, useRef } from 'react';

import { atOnce, cancelWork, inNextFrame, type FrameJob } from './frameWork';
import { MarkdownStream, prepareMarkdown, type MarkdownSink } from './markdownStream';

export { renderMarkdown } from './markdownStream';

const VOID = new Set(['AREA', 'BASE', 'BR', 'COL', 'EMBED', 'HR', 'IMG', 'INPUT', 'LINK', 'META', 'SOURCE', 'TRACK', 'WBR']);

/** The last of `nodes` that is an element or text other than white space. */
function lastContent(nodes: ChildNode[]): ChildNode | undefined {
  for (let i = nodes.length - 1; i >= 0; i -= 1) {
    if (nodes[i].nodeType === Node.ELEMENT_NODE || (nodes[i].nodeType === Node.TEXT_NODE && (nodes[i].textContent ?? '').trim() !== '')) return nodes[i];
  }
  return undefined;
}

/** Shows a rendering in an element: the finished blocks' nodes, then the open end's. */
export class DomSink implements MarkdownSink {
  private blocks: ChildNode[][] = [];
  private tailNodes: ChildNode[] = [];
  private pendingNode: Text | null = null;

  constructor(private root: HTMLElement) {
    root.textContent = '';
  }

  reset(): void {
    this.root.textContent = '';
    this.blocks = [];
    this.tailNodes = [];
    this.pendingNode = null;
  }

  append(html: string): void {
    this.blocks.push(this.insert(html, this.tailNodes[0] ?? this.pendingNode));
  }

  replace(index: number, html: string): void {
    let next: ChildNode | null = null;
    for (let i = index + 1; i < this.blocks.length && !next; i += 1) next = this.blocks[i][0] ?? null;
    this.blocks[index].forEach((node) => node.remove());
    this.blocks[index] = this.insert(html, next ?? this.tailNodes[0] ?? this.pendingNode);
  }

  tail(html: string, pending: string): void {
    this.tailNodes.forEach((node) => node.remove());
    this.pendingNode?.remove();
    this.pendingNode = null;
    this.tailNodes = this.insert(html, null);
    if (!pending) return;
    // The text not parsed yet goes on where the open end stops (in its paragraph, its code
    // block, its last list item), as it reads until the next parse draws it properly.
    this.pendingNode = this.root.ownerDocument.createTextNode(pending);
    let at: Node = this.root;
    let last = lastContent(this.tailNodes);
    while (last && last.nodeType === Node.ELEMENT_NODE && !VOID.has((last as Element).tagName)) {
      at = last;
      last = lastContent([...last.childNodes]);
    }
    at.appendChild(this.pendingNode);
  }

  whole(html: string): void {
    this.root.innerHTML = html;
    this.blocks = [];
    this.tailNodes = [];
    this.pendingNode = null;
  }

  /** Parses `html` as the element's own content would be and puts its nodes before `before`. */
  private insert(html: string, before: ChildNode | null): ChildNode[] {
    if (!html) return [];
    const holder = this.root.ownerDocument.createElement('div');
    holder.innerHTML = html;
    const nodes = [...holder.childNodes];
    const fragment = this.root.ownerDocument.createDocumentFragment();
    fragment.append(...nodes);
    this.root.insertBefore(fragment, before);
    return nodes;
  }
}

/**
 * Holds a rendering's changes until `release`: a long message parsed in many short slices is
 * drawn a few times a second rather than after every slice (each drawing costs the engine a
 * layout and a paint).
 */
class HeldSink implements MarkdownSink {
  private changes: Array<(sink: MarkdownSink) => void> = [];
  private openEnd: [string, string] | null = null;

  constructor(private sink: MarkdownSink) {}

  reset(): void {
    this.changes = [(sink) => sink.reset()];
    this.openEnd = null;
  }

  append(html: string): void {
    this.changes.push((sink) => sink.append(html));
  }

  replace(index: number, html: string): void {
    this.changes.push((sink) => sink.replace(index, html));
  }

  tail(html: string, pending: string): void {
    // Only the newest open end is drawn; finished blocks go before it whatever the order.
    this.openEnd = [html, pending];
  }

  whole(html: string): void {
    this.changes = [(sink) => sink.whole(html)];
    this.openEnd = null;
  }

  release(): void {
    for (const change of this.changes) change(this.sink);
    if (this.openEnd) this.sink.tail(...this.openEnd);
    this.changes = [];
    this.openEnd = null;
  }
}

/** How often a message whose parsing goes on is drawn. */
const DRAW_MS = 200;

class MarkdownView implements FrameJob {
  private stream: MarkdownStream;
  private held: HeldSink;
  private drawn = false;
  private drawnAt = -Infinity;
  private drawDue = false;

  constructor(root: HTMLElement) {
    this.held = new HeldSink(new DomSink(root));
    this.stream = new MarkdownStream(this.held);
  }

  show(source: string, done: boolean): void {
    if (!this.stream.update(source, done)) return;
    // A complete message is drawn at once when there is time for it (a transcript opened is
    // painted with its messages); streamed text waits for the next frame, together with whatever
    // else arrives before it.
    if (done && !this.drawn) atOnce(this);
    else inNextFrame(this);
    this.drawn = true;
  }

  run(stop: () => boolean): boolean {
    // A drawing that falls due while the parsing goes on is made in a task of its own, so that
    // the layout and paint that follow it do not add to a slice of parsing.
    if (this.drawDue) {
      this.draw();
      return true;
    }
    const more = this.stream.work(stop);
    if (!more || this.drawnAt === -Infinity) this.draw();
    else if (performance.now() - this.drawnAt >= DRAW_MS) this.drawDue = true;
    return more;
  }

  private draw(): void {
    this.stream.flush();
    this.held.release();
    this.drawnAt = performance.now();
    this.drawDue = false;
  }
}

// The lexer is made ready while the page is idle after it opens.
if (typeof window !== 'undefined') setTimeout(prepareMarkdown, 1000);

export const Markdown = memo(function Markdown({ source, streaming = false }: { source: string; streaming?: boolean }) {
  const root = useRef<HTMLDivElement>(null);
  const view = useRef<MarkdownView | null>(null);
  useLayoutEffect(() => {
    const shown = new MarkdownView(root.current!);
    view.current = shown;
    return () => cancelWork(shown);
  }, []);
  useLayoutEffect(() => view.current!.show(source, !streaming), [source, streaming]);
  return <div className="markdown" ref={root} />;
});
