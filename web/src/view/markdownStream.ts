// An agent message rendered as Markdown while it streams in, with work that grows with the
// text's length rather than with its length times the number of pieces it arrived in.
//
// The text only grows at its end, so it is cut into blocks: a block that no text still to come
// can change is parsed and sanitized once and kept; only the open end is parsed again. A cut
// falls between two of the lexer's top-level tokens, never after a paragraph or a link
// definition (either may take the next lines as its own, so a lexer starting at the cut would
// read them otherwise), and only where a later token has begun with a whole line (so that the
// lexer has seen where the block before the cut ends), or right after a fenced code block that
// its closing line ended. Link definitions reach backwards: a kept block that names a label
// defined further on is drawn again once that definition is kept. Raw HTML may leave elements
// open from one block into the next, so a message holding any is sanitized once more as a whole
// when it is complete. What is shown at the end is what renderMarkdown makes of the whole text.
//
// Each character that arrives buys CREDIT characters of parsing again: the open end is parsed
// again only once what it held when last parsed is paid for, and the text that arrived meanwhile
// is shown unparsed at the end of the last block drawn. An open code block at the end is not
// parsed again while it stays open: what arrives goes into its code as marked draws it
// (`growFence`), so that a long block grows by what arrived rather than being drawn again. Text
// is parsed in windows of what the lexer reads in a few tens of milliseconds (a complete message
// too, reopened or just finished). In the window the stream runs in a worker (markdownLexer.ts),
// the page only sanitizing and drawing what it makes; without a worker (the tests) it runs on
// the page's thread, where the windows keep each step short.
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

/**
 * The addresses a link or image may keep: the sanitizer's own list (web, mail and a few more
 * schemes, and relative addresses) with file: added, since answers cite files so. A click on a
 * link never navigates the window: the page opens it or says why not (page/links.ts).
 */
const KEPT_ADDRESSES = /^(?:(?:(?:f|ht)tps?|file|mailto|tel|callto|sms|cid|xmpp|matrix):|[^a-z]|[a-z+.-]+(?:[^a-z+.\-:]|$))/i;

export function sanitize(html: string): string {
  return DOMPurify.sanitize(html, { USE_PROFILES: { html: true }, FORBID_TAGS: ['style', 'form', 'input'], ALLOWED_URI_REGEXP: KEPT_ADDRESSES });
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
  for (let i = 1; i < tokens.length; i += 1) {
    // A fenced code block that its closing line ended (a token follows it, so that line is whole)
    // takes nothing after it: a cut may follow it at once.
    if ((i < limit && tokens[i].type !== 'space' && !REACHING.has(tokens[i - 1].type)) || closedFence(tokens[i - 1])) cuts.push(i);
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
  /**
   * The open end shown ends in an open code block, whose code loses its last `drop` characters
   * and takes `text` after them (the open end shown stays otherwise as it is).
   */
  grow(drop: number, text: string): void;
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

/**
 * An open fenced code block at the end of the text, as it is drawn. marked draws an open block's
 * code as the lines after its opening line, but for one line end at the very end of the text,
 * each with as much of the opening line's indentation taken off as it has and followed by a line
 * end; but for a last line that closes the block (a line of the opening run, which closes it at
 * the end of the text too), and no code at all while nothing follows the opening line.
 */
interface OpenFence {
  /** The run of backticks or tildes that opened it (a line of the same run, and more, closes it). */
  marker: string;
  /** The opening line's indentation (0 to 3 spaces). */
  indent: number;
  /** Where its code begins in the text, after the opening line. */
  code: number;
  /** Where the last line drawn begins and ends. */
  line: number;
  end: number;
  /**
   * The last line as drawn with its line end, while that may still change as the line grows (its
   * indentation taken off depends on its first three characters; it may come to close the
   * block); null once it only grows.
   */
  last: string | null;
  /** The text from `from` on: what the next growth reads (the last line drawn, while it may change, and what arrived). */
  rest: string;
  from: number;
}

/**
 * How text[from, to), a line or the start of one, stands to closing a fenced block opened with
 * `marker` (a line of at most three spaces, the same run and more of its character, and spaces
 * or tabs): it closes it, it may once it grows, or it never will.
 */
function closing(text: string, from: number, to: number, marker: string): 'closes' | 'may' | 'never' {
  let at = from;
  while (at < to && at - from < 3 && text[at] === ' ') at += 1;
  let run = 0;
  while (at < to && run < marker.length && text[at] === marker[0]) {
    at += 1;
    run += 1;
  }
  if (run < marker.length) return at === to ? 'may' : 'never';
  while (at < to && text[at] === marker[0]) at += 1;
  while (at < to && (text[at] === ' ' || text[at] === '\t')) at += 1;
  return at === to ? 'closes' : 'never';
}

/** The run that opened `token` when it is a fenced code block, and its indentation. */
function fenceOf(token: Token): { marker: string; indent: number } | null {
  if (token.type !== 'code') return null;
  const opening = /^( {0,3})(`{3,}|~{3,})/.exec(token.raw);
  if (!opening) return null;
  // marked takes indentation off the code only after an opening line indented by spaces before three backticks or tildes.
  return { marker: opening[2], indent: /^( {1,3})(?:`{3}|~{3})/.test(token.raw) ? opening[1].length : 0 };
}

/** Whether `token` is a fenced code block that its closing line ends. */
function closedFence(token: Token): boolean {
  const fence = fenceOf(token);
  const line = token.raw.lastIndexOf('\n') + 1;
  return fence !== null && line > 0 && closing(token.raw, line, token.raw.length, fence.marker) === 'closes';
}

/** A line of a fenced block's code as marked draws it: with up to `indent` of its leading spaces taken off. */
function codeLine(line: string, indent: number): string {
  if (indent === 0) return line;
  const lead = /^[ \t]{1,3}/.exec(line)?.[0];
  if (!lead) return line;
  const tab = lead.indexOf('\t');
  // A tab within the indentation counts as the spaces up to the next multiple of four.
  if (tab !== -1 && tab < indent) return ' '.repeat(4 - indent) + line.slice(tab + 1);
  return line.slice(Math.min(lead.length, indent));
}

/** How text[from, to), the last line of `fence`'s code, is drawn: with its line end, or not at all when it closes the block. */
function lastLine(fence: OpenFence, text: string, from: number, to: number): string {
  return closing(text, from, to, fence.marker) === 'closes' ? '' : `${codeLine(text.slice(from, to), fence.indent)}\n`;
}

/** Whether the drawing of text[from, to), the last line of `fence`'s code, may still change as it grows. */
function mayChange(fence: OpenFence, text: string, from: number, to: number): boolean {
  return (fence.indent > 0 && to - from < 3) || closing(text, from, to, fence.marker) !== 'never';
}

/** The open fenced code block that `token`, the open end's last token, ending the text, opens, if it is one. */
function openFence(token: Token, text: string): OpenFence | null {
  const opened = fenceOf(token);
  const lineEnd = token.raw.indexOf('\n');
  if (!opened || lineEnd === -1) return null;
  const code = text.length - token.raw.length + lineEnd + 1;
  const fence: OpenFence = { ...opened, code, line: code, end: code, last: '', rest: '', from: code };
  if (text.length === code) return fence;
  // A line that closes the block before the text's last line end has ended it for good.
  const end = text.endsWith('\n') ? text.length - 1 : text.length;
  const line = Math.max(code, text.lastIndexOf('\n', end - 1) + 1);
  if (end < text.length && closing(text, line, end, fence.marker) === 'closes') return null;
  Object.assign(fence, { line, end, last: mayChange(fence, text, line, end) ? lastLine(fence, text, line, end) : null });
  fence.from = fence.last === null ? end : line;
  fence.rest = text.slice(fence.from);
  return fence;
}

/** Joins a grown code block's change (`first`: drop, text) and the one after it into one. */
export function joinGrowth(first: [number, string] | null, drop: number, text: string): [number, string] {
  if (!first) return [drop, text];
  const [dropped, added] = first;
  return drop <= added.length ? [dropped, added.slice(0, added.length - drop) + text] : [dropped + drop - added.length, text];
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
  /** The open code block at the end, grown by what arrives, or null. */
  private fence: OpenFence | null = null;
  /** Whether the open end shown grew since it was last drawn (the next one is drawn whatever it is). */
  private grown = false;
  /** Whether the open end is to be parsed again whatever the credit (the open code block closed). */
  private force = false;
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
    this.take(source.slice(this.seen.length), done);
    this.seen = source;
    return true;
  }

  /**
   * Takes text that arrived after all the text taken so far, as `update` does with the two
   * together, without comparing the text taken before (which costs its length for every piece).
   */
  extend(added: string, done: boolean): boolean {
    if ((this.done && !done) || (this.wholeShown && added)) return this.update(this.seen + added, done);
    if (!added && done === this.done) return !this.finished;
    this.take(added, done);
    this.seen += added;
    return true;
  }

  private take(added: string, done: boolean): void {
    let chunk = added;
    if (this.endsInCR && chunk.startsWith('\n')) chunk = chunk.slice(1);
    if (added) this.endsInCR = added.endsWith('\r');
    chunk = chunk.replace(/\r\n?/g, '\n');
    // The whole text is only read again once the open code block closes; the block reads its end.
    this.text += chunk;
    if (this.fence) this.fence.rest += chunk;
    this.credit += this.creditPerCharacter * added.length;
    this.done = done;
    this.finished = false;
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
        if (this.fence) {
          if (!this.done && this.growFence()) {
            this.finished = true;
            return false;
          }
          this.fence = null;
        }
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
        if (!this.done && !this.force) {
          // The open end is parsed again once the text that arrived has paid for parsing again
          // what was parsed of it before (text parsed for the first time costs nothing more).
          const again = Math.max(0, Math.min(end, this.tailEnd) - this.keptEnd);
          if (again > this.credit) {
            this.showTail(this.tailHtml, this.tailEnd);
            return false;
          }
          this.credit -= again;
        }
        this.step(end);
        // Read to the end once forced: an open end cut short would be drawn as it was.
        if (end === this.text.length) this.force = false;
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
      fence: null,
      grown: false,
      force: false,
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
    if (end === this.text.length && !whole) {
      this.showTail(this.clean(this.render(open.tokens, lexed.options)), end);
      const last = open.tokens[open.tokens.length - 1];
      this.fence = last ? openFence(last, this.text) : null;
    } else if (kept.length > 0) this.showTail('', this.keptEnd);
  }

  /**
   * Draws the text that arrived into the open code block at the end, as marked draws it; false
   * (and the open end to be parsed again) when that text closes the block for good. It reads
   * only the end of the text (`rest`), so that a growth costs what arrived.
   */
  private growFence(): boolean {
    const fence = this.fence!;
    const text = fence.rest;
    // Positions are those of the whole text; text holds it from `base` on.
    const base = fence.from;
    const length = base + text.length;
    const find = (from: number) => {
      const at = text.indexOf('\n', from - base);
      return at === -1 ? -1 : at + base;
    };
    const piece = (from: number, to: number) => text.slice(from - base, to - base);
    if (length === fence.code) return true;
    // The code ends before a line end that ends the text.
    const end = text.endsWith('\n') ? length - 1 : length;
    // A whole line that closes the block ends it: the last line drawn, unless it never can, or one after it.
    for (let from = fence.last === null ? find(fence.end) + 1 : fence.line; from > 0 && from <= end; ) {
      const line = find(from);
      if (line === -1) break;
      if (closing(text, from - base, line - base, fence.marker) === 'closes') {
        this.force = true;
        return false;
      }
      from = line + 1;
    }
    const next = find(fence.end);
    const firstEnd = next === -1 || next >= end ? end : next;
    const lines = firstEnd < end ? piece(firstEnd + 1, end).split('\n') : [];
    const line = lines.length > 0 ? end - lines[lines.length - 1].length : fence.line;
    // What follows the first line: the whole lines after it and the new last line.
    const after = lines.length > 0 ? `\n${lines.slice(0, -1).map((l) => `${codeLine(l, fence.indent)}\n`).join('')}${lastLine(fence, text, line - base, end - base)}` : '';
    let drop: number;
    let add: string;
    if (fence.last === null) {
      // The last line drawn only grows: its drawing stays, and the line end drawn after it goes
      // unless the first new character is a line end.
      const grown = piece(fence.end, firstEnd) + (lines.length > 0 ? after : '\n');
      drop = grown.startsWith('\n') ? 0 : 1;
      add = grown.slice(1 - drop);
    } else {
      const first = lines.length > 0 ? `${codeLine(piece(fence.line, firstEnd), fence.indent)}${after}` : lastLine(fence, text, fence.line - base, end - base);
      let same = 0;
      while (same < fence.last.length && fence.last[same] === first[same]) same += 1;
      drop = fence.last.length - same;
      add = first.slice(same);
    }
    fence.line = line;
    fence.end = end;
    fence.last = mayChange(fence, text, line - base, end - base) ? lastLine(fence, text, line - base, end - base) : null;
    // What the next growth reads.
    fence.from = fence.last === null ? end : line;
    fence.rest = text.slice(fence.from - base);
    if (drop > 0 || add) {
      this.sink.grow(drop, add);
      this.grown = true;
    }
    this.tailEnd = length;
    return true;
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
    if (!this.grown && html === this.shownTail && pending === this.shownPending) return;
    this.grown = false;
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
