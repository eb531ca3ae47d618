// Agent messages are Markdown. They are rendered to HTML and sanitized before they reach the
// document: a message is outside input and may carry markup of its own. A message that streams
// in is rendered block by block (markdownStream.ts), read by a worker off the page's thread
// (markdownLexer.ts); the page sanitizes and draws what the worker makes in pieces of bounded
// size, spread over frames and short slices (frameWork.ts), so that a long answer never holds the
// thread. Without a worker (the tests' document, or a worker that failed) the stream runs on the
// page's thread, in short slices.
import { memo, useLayoutEffect, useRef } from 'react';

import { atOnce, cancelWork, inNextFrame, type FrameJob } from './frameWork';
import { htmlUnits, unmarked, type HtmlUnit } from './markdownPieces';
import { joinGrowth, MarkdownStream, prepareMarkdown, renderMarkdown, sanitize, type MarkdownSink } from './markdownStream';
import { lexerWorker, openLexer, type LexerChange, type LexerClient } from './markdownWorker';

export { renderMarkdown } from './markdownStream';

const VOID = new Set(['AREA', 'BASE', 'BR', 'COL', 'EMBED', 'HR', 'IMG', 'INPUT', 'LINK', 'META', 'SOURCE', 'TRACK', 'WBR']);

/** The most text that an open code block's last text node takes before the code grows by another. */
const GROWN_NODE = 4096;
/**
 * About the most text that an open code block's last piece of lines takes: the lines after it go
 * into a new piece, an element of their own (CODE_LINES_CLASS), so that the engine lays out only
 * the newest piece as the block grows rather than the whole block. The block is drawn anew from
 * its HTML once it closes, or once the message ends.
 */
const CODE_LINES = 4096;
const CODE_LINES_CLASS = 'code-lines';

function isLines(node: Node | null): node is HTMLElement {
  return node?.nodeType === Node.ELEMENT_NODE && (node as Element).classList.contains(CODE_LINES_CLASS);
}

/** Takes up to `drop` characters off the end of an open code block's code; how many are left to take. */
function dropCode(code: Node, drop: number): number {
  for (let node = code.lastChild; drop > 0 && node; ) {
    const before: ChildNode | null = node.previousSibling;
    if (isLines(node)) {
      drop = dropCode(node, drop);
      if (!node.firstChild) node.remove();
    } else if (node.nodeType === Node.TEXT_NODE) {
      const last = node as Text;
      const gone = Math.min(drop, last.length);
      if (gone === last.length) last.remove();
      else last.deleteData(last.length - gone, gone);
      drop -= gone;
    }
    node = before;
  }
  return drop;
}

/** The characters of the text nodes right below `holder`. */
function heldText(holder: Node): number {
  let size = 0;
  for (let node = holder.firstChild; node; node = node.nextSibling) if (node.nodeType === Node.TEXT_NODE) size += (node as Text).length;
  return size;
}

/** Adds `text` after the text right below `holder`, in text nodes of a few KB (a change at its end never copies all its text). */
function appendText(holder: Node, text: string): void {
  const last = holder.lastChild;
  if (last?.nodeType === Node.TEXT_NODE && (last as Text).length + text.length <= GROWN_NODE) (last as Text).appendData(text);
  else holder.appendChild(holder.ownerDocument!.createTextNode(text));
}

/**
 * Adds `text` at the end of an open code block's code: to its last piece of lines until that
 * holds CODE_LINES characters, then, from the next line on, to a new piece. A piece ends where a
 * line ends, so that the pieces, each laid out as a block, show the lines as one text would.
 */
function growCode(code: Element, text: string): void {
  let holder: Node = isLines(code.lastChild) ? code.lastChild : code;
  let size = heldText(holder);
  while (text) {
    let take = text.length;
    if (size + text.length > CODE_LINES) {
      const endsLine = (holder.lastChild?.textContent ?? '').endsWith('\n');
      const line = text.indexOf('\n', Math.max(0, CODE_LINES - size - 1));
      take = size >= CODE_LINES && endsLine ? 0 : line === -1 ? text.length : line + 1;
    }
    if (take > 0) appendText(holder, text.slice(0, take));
    size += take;
    text = text.slice(take);
    if (text) {
      const lines = code.ownerDocument.createElement('span');
      lines.className = CODE_LINES_CLASS;
      code.appendChild(lines);
      holder = lines;
      size = 0;
    }
  }
}

/** The last of `nodes` that is an element or text other than white space. */
function lastContent(nodes: ChildNode[]): ChildNode | undefined {
  for (let i = nodes.length - 1; i >= 0; i -= 1) {
    if (nodes[i].nodeType === Node.ELEMENT_NODE || (nodes[i].nodeType === Node.TEXT_NODE && (nodes[i].textContent ?? '').trim() !== '')) return nodes[i];
  }
  return undefined;
}

/** HTML to show, or the nodes made of it. */
type Content = string | ChildNode[];

/** Shows a rendering in an element: the finished blocks' nodes, then the open end's. */
export class DomSink implements MarkdownSink {
  private blocks: ChildNode[][] = [];
  private tailNodes: ChildNode[] = [];
  private pendingNode: Text | null = null;

  constructor(private root: HTMLElement) {
    root.textContent = '';
  }

  /** Something is drawn: the sign that the message loads goes (MessageView.show). */
  private drawn(): void {
    if (this.root.dataset.loading !== undefined) delete this.root.dataset.loading;
  }

  reset(): void {
    this.root.textContent = '';
    this.blocks = [];
    this.tailNodes = [];
    this.pendingNode = null;
  }

  append(html: Content): void {
    this.blocks.push(this.insert(html, this.tailNodes[0] ?? this.pendingNode));
    this.drawn();
  }

  /**
   * Finished blocks made of the open end's first `keep` nodes, which `change` alters in place,
   * followed by `nodes`; the rest of the open end goes (a newer one follows).
   */
  appendFromTail(keep: number, change: () => void, nodes: ChildNode[]): void {
    this.reshapeTail(keep, change, nodes, '');
    this.blocks.push(this.tailNodes);
    this.tailNodes = [];
    this.drawn();
  }

  replace(index: number, html: Content): void {
    let next: ChildNode | null = null;
    for (let i = index + 1; i < this.blocks.length && !next; i += 1) next = this.blocks[i][0] ?? null;
    this.blocks[index].forEach((node) => node.remove());
    this.blocks[index] = this.insert(html, next ?? this.tailNodes[0] ?? this.pendingNode);
    this.drawn();
  }

  tail(html: Content, pending: string): void {
    this.tailNodes.forEach((node) => node.remove());
    this.pendingNode?.remove();
    this.pendingNode = null;
    this.tailNodes = this.insert(html, null);
    this.pending(pending);
    this.drawn();
  }

  /**
   * The open end drawn again keeping its first `keep` nodes, which `change` alters in place,
   * followed by `nodes`.
   */
  reshapeTail(keep: number, change: () => void, nodes: ChildNode[], pending: string): void {
    this.pending('');
    const kept = this.tailNodes.slice(0, keep);
    this.tailNodes.slice(keep).forEach((node) => node.remove());
    change();
    this.tailNodes = [...kept, ...this.insert(nodes, null)];
    this.pending(pending);
    this.drawn();
  }

  /** The text after the open end not parsed yet, the open end staying as it is. */
  pending(pending: string): void {
    if (this.pendingNode && pending) {
      const shown = this.pendingNode.data;
      // Text that only grew is added to, not set again whole.
      if (pending.length > shown.length && pending.startsWith(shown)) this.pendingNode.appendData(pending.slice(shown.length));
      else if (shown !== pending) this.pendingNode.data = pending;
      return;
    }
    this.pendingNode?.remove();
    this.pendingNode = null;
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

  grow(drop: number, text: string): void {
    this.pending('');
    let code: ChildNode | undefined = lastContent(this.tailNodes);
    if (code?.nodeName === 'PRE') code = lastContent([...code.childNodes]);
    if (code?.nodeName !== 'CODE' || code.parentNode?.nodeName !== 'PRE') return;
    dropCode(code, drop);
    growCode(code as Element, text);
    this.drawn();
  }

  whole(html: Content): void {
    if (typeof html === 'string') this.root.innerHTML = html;
    else this.root.replaceChildren(...html);
    this.blocks = [];
    this.tailNodes = [];
    this.pendingNode = null;
    this.drawn();
  }

  /** Parses `html` as the element's own content would be and puts its nodes before `before`. */
  private insert(html: Content, before: ChildNode | null): ChildNode[] {
    if (html.length === 0) return [];
    let nodes: ChildNode[];
    if (typeof html === 'string') {
      const holder = this.root.ownerDocument.createElement('div');
      holder.innerHTML = html;
      nodes = [...holder.childNodes];
    } else nodes = html;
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
  /** How the open end's code block grew since the open end held (or the one shown). */
  private growth: [number, string] | null = null;

  constructor(private sink: MarkdownSink) {}

  reset(): void {
    this.changes = [(sink) => sink.reset()];
    this.openEnd = null;
    this.growth = null;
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
    this.growth = null;
  }

  grow(drop: number, text: string): void {
    this.growth = joinGrowth(this.growth, drop, text);
  }

  whole(html: string): void {
    this.changes = [(sink) => sink.whole(html)];
    this.openEnd = null;
    this.growth = null;
  }

  release(): void {
    for (const change of this.changes) change(this.sink);
    if (this.openEnd) this.sink.tail(...this.openEnd);
    if (this.growth) this.sink.grow(...this.growth);
    this.changes = [];
    this.openEnd = null;
    this.growth = null;
  }
}

/** How often a message whose parsing goes on, or that streams in, is drawn at most. */
const DRAW_MS = 200;
/** A streaming message's drawings take at most one part in this many of the time. */
const DRAW_SHARE = 5;

/**
 * When a streaming message is drawn next: DRAW_MS after its last drawing, or later when that
 * drawing took long. The engine lays out a block whose text grows (a long open code block) whole
 * each time, in time growing with its length, so that drawing it as often as a short one would
 * take the page's thread more and more as it grows.
 */
class DrawPace {
  private at = -Infinity;
  private every = DRAW_MS;
  private timer: ReturnType<typeof setTimeout> | null = null;

  get started(): boolean {
    return this.at !== -Infinity;
  }

  /** Whether the next drawing is due. */
  due(): boolean {
    return this.at + this.every <= performance.now();
  }

  /** Whether a drawing now would come too soon; `job` then runs again once it is due. */
  postpone(job: FrameJob): boolean {
    const wait = this.at + this.every - performance.now();
    if (wait <= 0) return false;
    this.timer ??= setTimeout(() => {
      this.timer = null;
      inNextFrame(job);
    }, wait);
    return true;
  }

  stop(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  /** Draws with `draw` and lays out `root` at once, so that the layout the drawing costs is counted. */
  draw(root: HTMLElement, draw: () => void): void {
    const started = performance.now();
    draw();
    void root.offsetHeight;
    this.at = performance.now();
    this.every = Math.max(DRAW_MS, (DRAW_SHARE - 1) * (this.at - started));
  }
}

class MarkdownView implements FrameJob {
  private stream: MarkdownStream;
  private held: HeldSink;
  private drawn = false;
  private done = false;
  private pace = new DrawPace();
  private drawDue = false;

  constructor(private root: HTMLElement) {
    this.held = new HeldSink(new DomSink(root));
    this.stream = new MarkdownStream(this.held);
  }

  show(source: string, done: boolean): void {
    this.done = done;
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
    if (more) {
      if (!this.pace.started) this.draw();
      else if (this.pace.due()) this.drawDue = true;
      return true;
    }
    if (!this.done && this.pace.postpone(this)) return false;
    this.draw();
    return false;
  }

  dispose(): void {
    cancelWork(this);
    this.pace.stop();
  }

  private draw(): void {
    this.pace.draw(this.root, () => {
      this.stream.flush();
      this.held.release();
    });
    this.drawDue = false;
  }
}

/** Characters of HTML sanitized in one piece. */
const PIECE = 8192;

/** The innermost of the `depth` last elements below `holder`: where a container's items go. */
function innermost(holder: Element, depth: number): Element | null {
  let at: Element | null = holder;
  for (let i = 0; i < depth && at; i += 1) at = at.lastElementChild;
  return at;
}

const HOLDERS: Record<number, RegExp> = { 1: /^(UL|OL)$/, 2: /^TBODY$/ };

/** The items [previous chunk's end, end) of a container, and their nodes in it. */
interface Chunk {
  end: number;
  nodes: ChildNode[];
}

/** What a preparation made: the nodes of each unit, and the chunks of each container. */
export interface Made {
  units: HtmlUnit[];
  unitNodes: ChildNode[][];
  containers: Map<number, { element: Element; headNodes: number; chunks: Chunk[] }>;
}

/**
 * The sanitized nodes of marked HTML (with its marks, markdownPieces.ts), made a piece of at most
 * PIECE characters at a time: a long list or table a few items at a time, each piece sanitized
 * within its container's head and tail and its items moved into the container made by the first.
 *
 * Made after `from` (the open end shown before), it keeps the units that did not change and, of
 * the container after them, the pieces whose items did not change: an open list that grows has
 * only its last items made again, and the engine lays out only those.
 */
export class Preparation {
  /** The nodes of the units made anew. */
  readonly nodes: ChildNode[] = [];
  readonly made: Made;
  /** How many of the nodes shown before stay, at the start. */
  readonly keptNodes: number = 0;
  private unit = 0;
  private item = 0;
  private container: Element | null = null;
  /** The nodes that a container's head puts among its items. */
  private headNodes = 0;
  /** A container shown before that goes on: its nodes to take out, and those to add. */
  private live: { dropped: ChildNode[] } | null = null;
  /**
   * The pieces of containers after their first, to be put in them once the change is in the
   * document, a piece a frame: the engine then lays out a long list or table a piece at a time.
   */
  readonly late: Array<[Element, ChildNode[]]> = [];

  constructor(
    private document: Document,
    private units: HtmlUnit[],
    private clean: (html: string) => string = sanitize,
    from: Made | null = null,
  ) {
    this.made = { units, unitNodes: [], containers: new Map() };
    if (!from) return;
    let kept = 0;
    for (let i = 0; i < units.length && i < from.units.length; i += 1) {
      const now = units[i];
      const before = from.units[i];
      if ('html' in now || 'html' in before) {
        if (!('html' in now && 'html' in before && now.html === before.html)) break;
        this.made.unitNodes.push(from.unitNodes[i]);
        kept += from.unitNodes[i].length;
        continue;
      }
      const shown = from.containers.get(i);
      if (!shown || now.depth !== before.depth || now.head !== before.head || now.tail !== before.tail) break;
      let chunks = 0;
      for (let start = 0; chunks < shown.chunks.length; chunks += 1) {
        const end = shown.chunks[chunks].end;
        if (end > now.items.length) break;
        let same = true;
        for (let j = start; j < end && same; j += 1) same = now.items[j] === before.items[j];
        if (!same) break;
        start = end;
      }
      if (chunks === 0) break;
      this.made.unitNodes.push(from.unitNodes[i]);
      this.made.containers.set(i, { element: shown.element, headNodes: shown.headNodes, chunks: shown.chunks.slice(0, chunks) });
      kept += from.unitNodes[i].length;
      this.live = { dropped: shown.chunks.slice(chunks).flatMap((chunk) => chunk.nodes) };
      this.unit = i;
      this.item = shown.chunks[chunks - 1].end;
      this.container = shown.element;
      this.headNodes = shown.headNodes;
      if (this.item >= now.items.length) this.nextUnit();
      break;
    }
    if (!this.live) this.unit = this.made.unitNodes.length;
    this.keptNodes = kept;
  }

  /** Takes the pieces that changed out of a container shown before (its new pieces come late). */
  putLive(): void {
    if (!this.live) return;
    this.live.dropped.forEach((node) => node.remove());
    this.live = null;
  }

  /** Makes the next piece; true once all is made. */
  step(): boolean {
    const unit = this.units[this.unit];
    if (!unit) return true;
    if ('html' in unit) {
      const nodes = [...this.parse(unit.html).childNodes];
      this.nodes.push(...nodes);
      this.made.unitNodes.push(nodes);
      this.unit += 1;
      return this.unit >= this.units.length;
    }
    let end = this.item;
    let size = 0;
    do {
      size += unit.items[end].length;
      end += 1;
    } while (end < unit.items.length && size + unit.items[end].length <= PIECE);
    const holder = this.parse(unit.head + unit.items.slice(this.item, end).join('') + unit.tail);
    const inner = innermost(holder, unit.depth);
    if (this.item === 0) {
      const empty = innermost(this.parse(unit.head + unit.tail), unit.depth);
      if (!inner || !empty || !HOLDERS[unit.depth]?.test(inner.tagName) || inner.tagName !== empty.tagName) {
        // Not the container expected: drawn whole.
        this.units[this.unit] = { html: unit.head + unit.items.join('') + unit.tail };
        return false;
      }
      this.container = inner;
      this.headNodes = empty.childNodes.length;
      const nodes = [...holder.childNodes];
      this.nodes.push(...nodes);
      this.made.unitNodes.push(nodes);
      this.made.containers.set(this.unit, { element: inner, headNodes: this.headNodes, chunks: [{ end, nodes: [...inner.childNodes].slice(this.headNodes) }] });
    } else {
      const nodes = inner ? [...inner.childNodes].slice(this.headNodes) : [];
      this.late.push([this.container!, nodes]);
      this.made.containers.get(this.unit)!.chunks.push({ end, nodes });
    }
    this.item = end;
    if (end >= unit.items.length) this.nextUnit();
    return this.unit >= this.units.length;
  }

  private nextUnit(): void {
    this.unit += 1;
    this.item = 0;
    this.container = null;
  }

  private parse(html: string): HTMLElement {
    const holder = this.document.createElement('div');
    holder.innerHTML = this.clean(html);
    return holder;
  }
}

/** A change that is drawn from HTML (a code block's growth is not). */
type DrawnChange = Exclude<LexerChange, ['grow', number, string]>;

/** A complete message this short is drawn at once (a transcript opened is painted with it). */
const AT_ONCE_LENGTH = 8192;

/**
 * A message read by the worker: its text goes to the worker as it arrives, and the worker's
 * changes are sanitized and drawn a piece at a time. Finished blocks are drawn in order; of the
 * open end only the newest is drawn, and while its HTML stays the same only the text after it
 * changes. A change is put in the document once all of it is made.
 */
class MessageView implements FrameJob, LexerClient {
  private sink: DomSink;
  private lexer: ReturnType<typeof openLexer>;
  private onThread: MarkdownView | null = null;
  private source = '';
  private done = false;
  /** The text sent to the worker, null before any. */
  private sent: string | null = null;
  private sentDone = false;
  /** The text drawn at once on the page's thread, and the text to draw so next. */
  private drawnAtOnce: string | null = null;
  private wholeDue: string | null = null;
  /** Changes other than open ends and their growth, in order. */
  private queue: Array<[DrawnChange, boolean]> = [];
  private newestTail: [string, string, boolean] | null = null;
  /** How the open end's code block grew after the newest open end (or the one shown). */
  private growth: [number, string] | null = null;
  private making: { change: DrawnChange; preparation: Preparation } | null = null;
  /** The HTML of the open end shown, null once it grew (no newer one then draws as it). */
  private shownTail: string | null = '';
  /** What the newest open end made holds, for the next open end to keep what did not change. */
  private tailMade: Made | null = null;
  /** Changes made, put in the document a few times a second while more keep coming. */
  private held: Array<() => void> = [];
  private pace = new DrawPace();
  /** Late pieces of the containers put in the document (Preparation.late). */
  private drip: Array<[Element, ChildNode[]]> = [];

  constructor(private root: HTMLElement) {
    this.sink = new DomSink(root);
    this.lexer = openLexer(this);
    if (!this.lexer) this.onThread = new MarkdownView(root);
  }

  show(source: string, done: boolean): void {
    this.source = source;
    this.done = done;
    // A complete message not drawn yet shows that it loads until it is (a long one opened is read
    // and drawn in pieces).
    if (done && source && !this.root.hasChildNodes()) this.root.dataset.loading = 'true';
    if (this.onThread) return this.onThread.show(source, done);
    if (this.sent === null && done && source.length <= AT_ONCE_LENGTH) {
      // Drawn on the page's thread within the burst that a transcript opened shares (atOnce),
      // the rest in the passes after it.
      if (this.drawnAtOnce !== source) {
        this.wholeDue = source;
        atOnce(this);
      }
      return;
    }
    this.wholeDue = null;
    const start = this.sent === null || this.drawnAtOnce !== null || (this.sentDone && !done) || !source.startsWith(this.sent);
    if (!start && source === this.sent && done === this.sentDone) return;
    this.lexer!.send({ text: start ? source : source.slice(this.sent!.length), done, start });
    this.sent = source;
    this.sentDone = done;
    this.drawnAtOnce = null;
  }

  changes(changes: LexerChange[], marked: boolean): void {
    this.root.dataset.lexer = 'worker';
    for (const change of changes) {
      if (change[0] === 'reset' || change[0] === 'whole') {
        this.queue = [[change, marked]];
        this.newestTail = null;
        this.growth = null;
        this.making = null;
      } else if (change[0] === 'tail') {
        this.newestTail = [change[1], change[2], marked];
        this.growth = null;
      } else if (change[0] === 'grow') this.growth = joinGrowth(this.growth, change[1], change[2]);
      else this.queue.push([change, marked]);
    }
    inNextFrame(this);
  }

  failed(): void {
    this.lexer = null;
    this.dispose();
    this.onThread = new MarkdownView(this.root);
    this.onThread.show(this.source, this.done);
  }

  dispose(): void {
    cancelWork(this);
    this.pace.stop();
    this.held = [];
    this.drip = [];
    this.wholeDue = null;
    this.lexer?.close();
    this.onThread?.dispose();
    this.queue = [];
    this.newestTail = null;
    this.growth = null;
    this.making = null;
  }

  run(stop: () => boolean): boolean {
    if (this.wholeDue !== null) {
      this.sink.whole(renderMarkdown(this.wholeDue));
      this.drawnAtOnce = this.wholeDue;
      this.wholeDue = null;
      return false;
    }
    if (this.drip.length > 0) {
      // A piece a frame; the changes after it wait.
      const [container, nodes] = this.drip.shift()!;
      container.append(...nodes);
      inNextFrame(this);
      return false;
    }
    for (;;) {
      if (!this.making) {
        const next = this.queue.shift() ?? this.takeTail();
        if (!next) {
          this.putGrowth();
          this.draw();
          return false;
        }
        const [change, marked] = next;
        if (change[0] === 'reset') {
          this.held.push(() => {
            this.sink.reset();
            this.drip = [];
          });
          this.shownTail = '';
          this.tailMade = null;
          continue;
        }
        if (change[0] === 'tail' && change[1] === this.shownTail) {
          const pending = change[2];
          this.held.push(() => this.sink.pending(pending));
          continue;
        }
        const html = change[0] === 'replace' ? change[2] : change[1];
        const units = !marked ? [{ html }] : change[0] === 'whole' ? [{ html: unmarked(html) }] : htmlUnits(html);
        // An open end drawn again, or finished, keeps what did not change of the one shown.
        const from = change[0] === 'tail' || change[0] === 'append' ? this.tailMade : null;
        this.making = { change, preparation: new Preparation(this.root.ownerDocument, units, sanitize, from) };
      }
      if (this.making.preparation.step()) this.put();
      if (stop()) {
        const more = this.making !== null || this.queue.length > 0 || this.newestTail !== null;
        if (!more) {
          this.putGrowth();
          this.draw();
        }
        return more;
      }
    }
  }

  /**
   * Puts the changes made in the document: the first at once, then as DrawPace allows while the
   * message streams in (each drawing costs the engine a layout and a paint), the last at once.
   */
  private draw(): void {
    if (this.held.length === 0) return;
    if (!this.sentDone && this.pace.postpone(this)) return;
    const held = this.held;
    this.held = [];
    this.pace.draw(this.root, () => held.forEach((change) => change()));
    if (this.drip.length > 0) inNextFrame(this);
  }

  /** Grows the open end's code block shown, once the open end it grew after is made. */
  private putGrowth(): void {
    if (!this.growth) return;
    const [drop, text] = this.growth;
    this.growth = null;
    this.held.push(() => this.sink.grow(drop, text));
    this.shownTail = null;
    // The block's nodes no longer hold its HTML made: a newer open end keeps only what came before it.
    const made = this.tailMade;
    if (made) this.tailMade = { ...made, units: made.units.slice(0, -1), unitNodes: made.unitNodes.slice(0, -1) };
  }

  private takeTail(): [DrawnChange, boolean] | undefined {
    const tail = this.newestTail;
    this.newestTail = null;
    return tail ? [['tail', tail[0], tail[1]], tail[2]] : undefined;
  }

  /** Puts the change made in the document. */
  private put(): void {
    const { change, preparation } = this.making!;
    this.making = null;
    const nodes = preparation.nodes;
    // The late pieces still to come of an open end that this change takes the place of go with
    // it, but for those of the containers that the change keeps.
    const replacing = change[0] === 'tail' || change[0] === 'whole' || (change[0] === 'append' && preparation.keptNodes > 0);
    this.held.push(() => {
      if (replacing) {
        const kept = new Set([...preparation.made.containers.values()].flatMap((container) => container.chunks.map((chunk) => chunk.nodes)));
        this.drip = this.drip.filter(([, pieces]) => kept.has(pieces));
      }
      this.drip.push(...preparation.late);
    });
    switch (change[0]) {
      case 'append':
        if (preparation.keptNodes > 0) {
          this.held.push(() => this.sink.appendFromTail(preparation.keptNodes, () => preparation.putLive(), nodes));
          // The open end shown is gone into the blocks: the next one is drawn anew.
          this.tailMade = null;
          this.shownTail = '';
        } else this.held.push(() => this.sink.append(nodes));
        break;
      case 'replace': {
        const index = change[1];
        this.held.push(() => this.sink.replace(index, nodes));
        break;
      }
      case 'whole':
        this.held.push(() => this.sink.whole(nodes));
        this.shownTail = '';
        this.tailMade = null;
        break;
      case 'tail': {
        let pending = change[2];
        // A newer open end with the same HTML only adds text after it.
        if (this.newestTail && this.newestTail[0] === change[1]) {
          pending = this.newestTail[1];
          this.newestTail = null;
        }
        this.held.push(() => this.sink.reshapeTail(preparation.keptNodes, () => preparation.putLive(), nodes, pending));
        this.shownTail = change[1];
        this.tailMade = preparation.made;
        break;
      }
    }
  }
}

// The lexer and the worker are made ready while the page is idle after it opens.
if (typeof window !== 'undefined') {
  setTimeout(() => {
    prepareMarkdown();
    lexerWorker();
  }, 1000);
}

export const Markdown = memo(function Markdown({ source, streaming = false }: { source: string; streaming?: boolean }) {
  const root = useRef<HTMLDivElement>(null);
  const view = useRef<MessageView | null>(null);
  useLayoutEffect(() => {
    const shown = new MessageView(root.current!);
    view.current = shown;
    return () => shown.dispose();
  }, []);
  useLayoutEffect(() => view.current!.show(source, !streaming), [source, streaming]);
  return <div className="markdown" ref={root} />;
});
