// An agent message rendered as Markdown while it streams in, with work that grows with the
// text's length rather than with its length times the number of pieces it arrived in.
//
// The text only grows at its end, so it is cut into blocks: a block that no text still to come
// can change is parsed and sanitized once and kept; only the open end is parsed again. A cut
// falls between two of the lexer's top-level tokens, never after a paragraph or a link
// definition (either may take the next lines as its own, so a lexer starting at the cut would
// read them otherwise), and only where a later token has begun with a whole line (so that the
// lexer has seen where the block before the cut ends). Link definitions reach backwards: a kept
// block that names a label defined further on is drawn again once that definition is kept. Raw
// HTML may leave elements open from one block into the next, so a message holding any is
// sanitized once more as a whole when it is complete. What is shown at the end is what
// renderMarkdown makes of the whole text.
//
// Each character that arrives buys CREDIT characters of parsing: the open end is parsed again
// only once its length is paid for, and the text that arrived meanwhile is shown unparsed at the
// end of the last block drawn. Text is parsed in windows of what the lexer reads in a few tens of
// milliseconds (a complete message too, reopened or just finished). In the window the stream runs
// in a worker (markdownLexer.ts), the page only sanitizing and drawing what it makes; without a
// worker (the tests) it runs on the page's thread, where the windows keep each step short.
import DOMPurify from 'dompurify';
import { Lexer, Parser, marked, type Links, type MarkedOptions, type Token } from 'marked';

const OPTIONS = { async: false, gfm: true, breaks: false } as const;
/** Characters of parsing that one arriving character pays for. */
const CREDIT = 6;
/** How long one step of parsing should take; the text parsed in a step follows the lexer's speed. */
const STEP_MS = 30;
const SMALLEST_WINDOW = 256;
const LARGEST_WINDOW = 16384;
/** Kept blocks are shown once they hold this much text (sanitizing more at once would take long). */
const FLUSH = 4096;
/** Tokens that may take the lines after them as their own. */
const REACHING = new Set(['paragraph', 'text', 'def']);

export function sanitize(html: string): string {
  return DOMPurify.sanitize(html, { USE_PROFILES: { html: true }, FORBID_TAGS: ['style', 'form', 'input'] });
}

/** The whole text rendered at once: the rendering that the stream's final HTML equals. */
export function renderMarkdown(source: string): string {
  return sanitize(marked.parse(source, OPTIONS) as string);
}

let charactersParsed = 0;
/** How many characters all renderings handed to the Markdown lexer (for tests and measurements). */
export function markdownCharactersParsed(): number {
  return charactersParsed;
}

/** Characters the lexer reads in a millisecond, as last measured (the engine and the machine's load set it). */
let lexSpeed = 50;

/** The text to parse in one step: what the lexer reads in STEP_MS. */
function stepWindow(): number {
  return Math.min(LARGEST_WINDOW, Math.max(SMALLEST_WINDOW, Math.round(lexSpeed * STEP_MS)));
}

/**
 * Sanitizes a little HTML and lexes a little of each kind of Markdown once, so that the first
 * answer does not wait while the engine prepares them (the lexer's many patterns take a tenth of
 * a second in the window).
 */
export function prepareMarkdown(): void {
  sanitize('<p><a href="https://example.com">a</a> <img src="b.png" alt="c"></p>');
  prepareLexer();
}

/** Lexes a little of each kind of Markdown once (see prepareMarkdown). */
export function prepareLexer(): void {
  lex('# a\n\n*b* **c** `d` [e](f) <g>\n\n- h\n\n1. i\n\n> j\n\n```\nk\n```\n\n| l |\n| - |\n| m |\n', Object.create(null) as Links);
}

interface Lexed {
  tokens: Token[];
  links: Links;
  options: MarkedOptions;
}

/**
 * Lexes `text` as marked.parse does, knowing the link definitions `links` (earlier ones win).
 * With `closed`, the definitions in `text` itself are read but not used.
 */
function lex(text: string, links: Links, closed = false): Lexed {
  charactersParsed += text.length;
  const options: MarkedOptions = { ...marked.defaults, ...OPTIONS };
  const lexer = new Lexer(options);
  Object.assign(lexer.tokens.links, links);
  if (closed) lexer.tokens.links = new Proxy(lexer.tokens.links, { set: () => true });
  const started = performance.now();
  const tokens = lexer.lex(text);
  const took = performance.now() - started;
  if (text.length >= SMALLEST_WINDOW && took > 0) lexSpeed = 0.7 * lexSpeed + 0.3 * (text.length / took);
  return { tokens: [...tokens], links: lexer.tokens.links, options };
}

/** The labels that the definitions among `tokens` (at any depth) define. */
function definedLabels(tokens: Token[], into = new Set<string>()): Set<string> {
  for (const token of tokens) {
    if (token.type === 'def') into.add(token.tag);
    if ('tokens' in token && Array.isArray(token.tokens)) definedLabels(token.tokens, into);
    if (token.type === 'list') definedLabels(token.items, into);
  }
  return into;
}

/** Whether `tokens` hold raw HTML at any depth. */
export function holdsHtml(tokens: Token[]): boolean {
  for (const token of tokens) {
    if (token.type === 'html') return true;
    if ('tokens' in token && Array.isArray(token.tokens) && holdsHtml(token.tokens)) return true;
    if (token.type === 'list' && holdsHtml(token.items)) return true;
    if (token.type === 'table' && [token.header, ...token.rows].some((row: Array<{ tokens: Token[] }>) => row.some((cell) => holdsHtml(cell.tokens)))) return true;
  }
  return false;
}

interface Piece {
  text: string;
  tokens: Token[];
}

/**
 * Cuts lexed `text` where a lexer starting afresh reads what follows the same way. With `whole`
 * the text is complete and all of it is kept; otherwise it may still grow, and the pieces that
 * no continuation can change are kept and the rest is open.
 */
export function cutBlocks(text: string, tokens: Token[], whole: boolean): { kept: Piece[]; open: Piece } {
  const starts: number[] = [];
  let at = 0;
  for (const token of tokens) {
    starts.push(at);
    at += token.raw.length;
  }
  // The lexer's tokens cover the text exactly; were they ever not to, nothing is cut.
  if (at !== text.length || tokens.map((t) => t.raw).join('') !== text) {
    return whole ? { kept: [{ text, tokens }], open: { text: '', tokens: [] } } : { kept: [], open: { text, tokens } };
  }
  // A cut needs a later token that has begun with a whole line.
  let limit = tokens.length;
  if (!whole) {
    limit = -1;
    for (let i = tokens.length - 1; i > 0; i -= 1) {
      if (tokens[i].type !== 'space' && text.indexOf('\n', starts[i]) !== -1) {
        limit = i;
        break;
      }
    }
  }
  const cuts: number[] = [];
  for (let i = 1; i < limit; i += 1) {
    if (tokens[i].type !== 'space' && !REACHING.has(tokens[i - 1].type)) cuts.push(i);
  }
  if (whole) cuts.push(tokens.length);
  const kept: Piece[] = [];
  let from = 0;
  for (const cut of cuts) {
    if (cut === from) continue;
    kept.push({ text: text.slice(starts[from], cut < tokens.length ? starts[cut] : text.length), tokens: tokens.slice(from, cut) });
    from = cut;
  }
  return { kept, open: { text: from < tokens.length ? text.slice(starts[from]) : '', tokens: tokens.slice(from) } };
}

/** Where a rendering is shown. */
export interface MarkdownSink {
  /** Drops everything shown. */
  reset(): void;
  /** A group of finished blocks, after those shown. */
  append(html: string): void;
  /** Group `index` drawn again (a link definition that one of its blocks uses arrived later). */
  replace(index: number, html: string): void;
  /** The open end after the finished blocks, and the text after it not parsed yet. */
  tail(html: string, pending: string): void;
  /** Everything at once, in place of the blocks and the open end. */
  whole(html: string): void;
}

interface Block {
  /** Where the block begins in the text. */
  start: number;
  text: string;
  /** marked's HTML, before sanitizing. */
  html: string;
  /** The text reduced for the look-up of link labels (made when first needed). */
  folded?: string;
}

/**
 * A label or a text reduced so that any text naming a label holds the label's reduction. marked
 * matches a reference to a definition by their labels with white space collapsed and case folded
 * (lower, upper, then lower case again: the Kelvin sign names "k", "ẞ" names "ss"); here the case
 * is folded in the same way, a final sigma counted as any other, and then all but letters and
 * digits dropped, which also covers the white space. It may find a label that a text does not
 * name (that only costs a block drawn again), never miss one it does.
 */
export function foldLabel(text: string): string {
  return text.toLowerCase().toUpperCase().toLowerCase().replace(/ς/g, 'σ').replace(/[^\p{L}\p{N}]+/gu, '');
}

/** One message's Markdown, kept current with its text through `update` and `work`. */
export class MarkdownStream {
  private seen = '';
  /** The text with its line ends as the lexer reads them. */
  private text = '';
  private endsInCR = false;
  private done = false;
  /** The kept blocks that are shown, in the groups in which they were sanitized and shown. */
  private groups: Block[][] = [];
  /** Kept blocks not shown yet: they are shown together (see `work`). */
  private unshown: Block[] = [];
  private keptEnd = 0;
  private links: Links = Object.create(null) as Links;
  private credit = 0;
  /** The text parsed in the next step, doubled while steps keep no block. */
  private window: number;
  private tailHtml = '';
  /** How far the open end shown was parsed. */
  private tailEnd = 0;
  private shownTail = '';
  private shownPending = '';
  private rawHtml = false;
  private wholeShown = false;
  /** The last text read, and how many definitions were known then (they are only ever added). */
  private lastLexed: { text: string; definitions: number; lexed: Lexed } | null = null;
  private finished = true;

  private clean: (html: string) => string;
  private render: (tokens: Token[], options: MarkedOptions) => string;
  private fixedWindow: number | undefined;
  private creditPerCharacter: number;

  /**
   * `clean` sanitizes what is shown (tests of the cutting alone may show marked's HTML as it
   * is); `render` makes marked's HTML of tokens (by default marked's Parser); `window` fixes the
   * text parsed in a step, which otherwise follows the lexer's speed; `credit` the characters of
   * parsing that one arriving character pays for (CREDIT unless given).
   */
  constructor(
    private sink: MarkdownSink,
    options: { clean?: (html: string) => string; render?: (tokens: Token[], options: MarkedOptions) => string; window?: number; credit?: number } = {},
  ) {
    this.clean = options.clean ?? sanitize;
    this.render = options.render ?? ((tokens, parserOptions) => Parser.parse(tokens, parserOptions));
    this.fixedWindow = options.window;
    this.creditPerCharacter = options.credit ?? CREDIT;
    this.window = this.stepWindow();
  }

  /** Takes the message's newest text; true when there is work to do for it. */
  update(source: string, done: boolean): boolean {
    if (source === this.seen && done === this.done) return !this.finished;
    if (!source.startsWith(this.seen) || (this.done && !done) || (this.wholeShown && source !== this.seen)) this.restart();
    const added = source.slice(this.seen.length);
    let chunk = added;
    if (this.endsInCR && chunk.startsWith('\n')) chunk = chunk.slice(1);
    if (added) this.endsInCR = added.endsWith('\r');
    this.text += chunk.replace(/\r\n?/g, '\n');
    this.seen = source;
    this.credit += this.creditPerCharacter * added.length;
    this.done = done;
    this.finished = false;
    return true;
  }

  /**
   * Works until `stop` says so; true while work is left that needs no more text. Blocks kept
   * meanwhile are shown once there are many, or when the work is done (or `flush` is called).
   */
  work(stop: () => boolean): boolean {
    let more = false;
    try {
      for (;;) {
        if (this.finished) return false;
        if (this.keptEnd === this.text.length) {
          this.flush();
          this.showTail('', this.keptEnd);
          if (this.done) this.finish();
          else this.finished = true;
          return false;
        }
        if (!this.done && this.tailEnd === this.text.length) {
          // The open end shown is that of the text so far.
          this.finished = true;
          return false;
        }
        const end = this.windowEnd();
        if (!this.done) {
          // The open end is parsed again once the text that arrived has paid for it.
          if (end - this.keptEnd > this.credit) {
            this.showTail(this.tailHtml, this.tailEnd);
            return false;
          }
          this.credit -= end - this.keptEnd;
        }
        this.step(end);
        if (stop()) {
          more = true;
          return true;
        }
      }
    } finally {
      if (!more) this.flush();
    }
  }

  private restart(): void {
    Object.assign(this, {
      seen: '',
      text: '',
      endsInCR: false,
      done: false,
      groups: [],
      unshown: [],
      keptEnd: 0,
      links: Object.create(null) as Links,
      credit: 0,
      window: this.stepWindow(),
      tailHtml: '',
      tailEnd: 0,
      shownTail: '',
      shownPending: '',
      rawHtml: false,
      wholeShown: false,
      lastLexed: null,
    });
    this.sink.reset();
  }

  private stepWindow(): number {
    return this.fixedWindow ?? stepWindow();
  }

  /** The end of the text parsed in the next step: a window of whole lines, or all of it. */
  private windowEnd(): number {
    if (this.text.length - this.keptEnd <= this.window) return this.text.length;
    const line = this.text.indexOf('\n', this.keptEnd + this.window);
    return line === -1 ? this.text.length : line + 1;
  }

  private step(end: number): void {
    const whole = this.done && end === this.text.length;
    const text = this.text.slice(this.keptEnd, end);
    // The same text read again with the same definitions (the message completed after its open
    // end was read to its last character) reads as before.
    const definitions = Object.keys(this.links).length;
    const lexed = this.lastLexed?.text === text && this.lastLexed.definitions === definitions ? this.lastLexed.lexed : lex(text, this.links);
    this.lastLexed = { text, definitions, lexed };
    let { kept, open } = cutBlocks(text, lexed.tokens, whole);
    // A definition in the open end may still change or go, and the kept pieces were lexed
    // knowing it: the pieces from the first that names it stay open.
    const fresh = Object.keys(lexed.links).filter((label) => !(label in this.links));
    const keptLabels = definedLabels(kept.flatMap((p) => p.tokens));
    const unsure = fresh.filter((label) => !keptLabels.has(label)).map(foldLabel);
    const naming = unsure.length > 0 ? kept.findIndex((p) => p.text.includes('[') && unsure.some((label) => foldLabel(p.text).includes(label))) : -1;
    if (naming >= 0) {
      const reopened = kept.slice(naming);
      kept = kept.slice(0, naming);
      open = { text: reopened.map((p) => p.text).join('') + open.text, tokens: [...reopened.flatMap((p) => p.tokens), ...open.tokens] };
    }
    const defined = definedLabels(kept.flatMap((p) => p.tokens));
    const added = fresh.filter((label) => defined.has(label));
    for (const label of added) this.links[label] = lexed.links[label];
    this.keep(kept, lexed.options);
    if (added.length > 0) this.redrawNaming(added);
    this.window = kept.length > 0 ? this.stepWindow() : this.window * 2;
    if (end === this.text.length && !whole) this.showTail(this.clean(this.render(open.tokens, lexed.options)), end);
    else if (kept.length > 0) this.showTail('', this.keptEnd);
  }

  /** Keeps the pieces of one step. */
  private keep(pieces: Piece[], options: MarkedOptions): void {
    for (const piece of pieces) {
      this.unshown.push({ start: this.keptEnd, text: piece.text, html: this.render(piece.tokens, options) });
      this.keptEnd += piece.text.length;
      if (piece.text.includes('<') && holdsHtml(piece.tokens)) this.rawHtml = true;
    }
    if (this.keptEnd - (this.unshown[0]?.start ?? this.keptEnd) >= FLUSH) this.flush();
  }

  /** Shows the kept blocks not shown yet, sanitized together. */
  flush(): void {
    if (this.unshown.length === 0) return;
    const group = this.unshown;
    this.unshown = [];
    this.groups.push(group);
    this.sink.append(this.clean(group.map((b) => b.html).join('')));
  }

  /** Draws again the kept blocks that may name one of `labels` (whose definitions were just kept). */
  private redrawNaming(labels: string[]): void {
    const wanted = labels.map(foldLabel);
    const redrawn = (blocks: Block[]) => {
      let changed = false;
      for (const block of blocks) {
        if (!block.text.includes('[')) continue;
        block.folded ??= foldLabel(block.text);
        if (!wanted.some((label) => block.folded!.includes(label))) continue;
        const html = this.relex(block);
        changed ||= html !== block.html;
        block.html = html;
      }
      return changed;
    };
    this.groups.forEach((group, index) => {
      if (redrawn(group)) this.sink.replace(index, this.clean(group.map((b) => b.html).join('')));
    });
    redrawn(this.unshown);
  }

  /**
   * marked's HTML of a kept block, lexed again with the definitions kept so far. How a block
   * ends may depend on the lines after it, so the lexer reads on to the second line after it
   * that holds more than white space; what it reads there defines nothing.
   */
  private relex(block: Block): string {
    let end = block.start + block.text.length;
    for (let lines = 0; lines < 2 && end < this.text.length; ) {
      const line = this.text.indexOf('\n', end);
      const next = line === -1 ? this.text.length : line + 1;
      if (this.text.slice(end, next).trim() !== '') lines += 1;
      end = next;
    }
    const lexed = lex(this.text.slice(block.start, end), this.links, true);
    const tokens: Token[] = [];
    for (let at = 0; at < block.text.length && tokens.length < lexed.tokens.length; ) {
      const token = lexed.tokens[tokens.length];
      tokens.push(token);
      at += token.raw.length;
    }
    return this.render(tokens, lexed.options);
  }

  private showTail(html: string, end: number): void {
    this.tailHtml = html;
    this.tailEnd = end;
    const rest = this.text.length - end;
    const pending = !this.done && rest > 0 ? this.text.slice(end) : '';
    if (html === this.shownTail && pending === this.shownPending) return;
    this.shownTail = html;
    this.shownPending = pending;
    this.sink.tail(html, pending);
  }

  private finish(): void {
    this.flush();
    if (this.rawHtml) {
      this.sink.whole(this.clean(this.groups.flat().map((b) => b.html).join('')));
      this.wholeShown = true;
    }
    this.finished = true;
  }
}
