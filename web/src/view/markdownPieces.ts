// marked's HTML with its long lists and tables marked item by item, so that the page can sanitize
// and draw them in pieces of bounded size: a list of 3,000 items sanitized at once would hold the
// page's thread as long as its length. The marks are characters of the Unicode private use area;
// the page takes them out again. marked's HTML may hold those characters itself (the text holds
// them, or character references that marked turns into them): where marked wrote them, in text
// and attribute values, they are written as character references instead, which read the same;
// HTML of the text's own (raw HTML, where that would not hold) holding them is drawn unmarked.
//
// Top-level blocks are parted by BREAK, so that a group of many short blocks is sanitized a few
// at a time too. A marked container reads OPEN, its depth (the elements its head leaves open, the innermost of
// which holds the items), its head, BODY, its items separated by NEXT, CLOSE, its tail and END.
// Unmarked, it is exactly marked's HTML of the container.
import { Parser, type MarkedOptions, type Token, type Tokens } from 'marked';

import { holdsHtml } from './markdownStream';

const OPEN = '\uE000';
const BODY = '\uE001';
const NEXT = '\uE002';
const CLOSE = '\uE003';
const END = '\uE004';
const BREAK = '\uE005';
const MARKS = /[\uE000-\uE005]/;
const EVERY_MARK = /[\uE000-\uE005]/g;
const ALL_MARKS = /\uE000\d|[\uE001-\uE005]/g;

/** A list or table longer than this is marked item by item. */
const MARKED_LENGTH = 4096;

/** Thrown by renderMarked when raw HTML holds characters that the marks use: the text is then to be drawn unmarked. */
export class MarksInHtml extends Error {}

/** marked's HTML with the characters that the marks use written as character references. */
function referenced(html: string): string {
  return MARKS.test(html) ? html.replace(EVERY_MARK, (mark) => `&#x${mark.charCodeAt(0).toString(16).toUpperCase()};`) : html;
}

/** marked's HTML of `tokens`, its long lists and tables marked item by item. */
export function renderMarked(tokens: Token[], options: MarkedOptions): string {
  const parser = new Parser(options);
  const html = tokens.map((token) => {
    const whole = parser.parse([token]);
    if (MARKS.test(whole) && holdsHtml([token])) throw new MarksInHtml();
    return markedContainer(parser, token, whole) ?? referenced(whole);
  });
  return html.join(BREAK) + BREAK;
}

/** `whole`, marked's HTML of `token`, marked item by item when the token is a long list or table. */
function markedContainer(parser: Parser, token: Token, whole: string): string | null {
  if (token.raw.length <= MARKED_LENGTH) return null;
  let items: string[];
  let tail: string;
  let depth: number;
  if (token.type === 'list') {
    const list = token as Tokens.List;
    items = list.items.map((item) => parser.renderer.listitem(item));
    tail = `</${list.ordered ? 'ol' : 'ul'}>\n`;
    depth = 1;
  } else if (token.type === 'table') {
    const table = token as Tokens.Table;
    items = table.rows.map((row) => parser.renderer.tablerow({ text: row.map((cell) => parser.renderer.tablecell(cell)).join('') }));
    tail = '</tbody></table>\n';
    depth = 2;
  } else return null;
  if (items.length < 2) return null;
  const body = items.join('');
  const head = whole.slice(0, whole.length - body.length - tail.length);
  // Marked only when the pieces add up to marked's own HTML of the container.
  if (head + body + tail !== whole || head.length === 0) return null;
  return `${OPEN}${depth}${referenced(head)}${BODY}${items.map(referenced).join(NEXT)}${CLOSE}${referenced(tail)}${END}`;
}

/** The HTML without its marks. */
export function unmarked(html: string): string {
  return MARKS.test(html) ? html.replace(ALL_MARKS, '') : html;
}

/** A piece of marked HTML: plain HTML, or a container whose items may be drawn a few at a time. */
export type HtmlUnit = { html: string } | { head: string; items: string[]; tail: string; depth: number };

/** Characters of plain HTML put in one unit, as far as whole blocks allow. */
const UNIT_LENGTH = 8192;

/** Marked HTML cut into its containers and stretches of whole blocks of about UNIT_LENGTH characters. */
export function htmlUnits(html: string): HtmlUnit[] {
  const units: HtmlUnit[] = [];
  const plain = (stretch: string) => {
    let unit = '';
    for (const block of stretch.split(BREAK)) {
      if (unit && unit.length + block.length > UNIT_LENGTH) {
        units.push({ html: unit });
        unit = '';
      }
      unit += block;
    }
    if (unit) units.push({ html: unit });
  };
  let at = 0;
  for (;;) {
    const open = html.indexOf(OPEN, at);
    if (open === -1) break;
    if (open > at) plain(html.slice(at, open));
    const body = html.indexOf(BODY, open);
    const close = body === -1 ? -1 : html.indexOf(CLOSE, body);
    const end = close === -1 ? -1 : html.indexOf(END, close);
    if (end === -1) break;
    units.push({
      depth: Number(html[open + 1]),
      head: html.slice(open + 2, body),
      items: html.slice(body + 1, close).split(NEXT),
      tail: html.slice(close + 1, end),
    });
    at = end + 1;
  }
  if (at < html.length) plain(html.slice(at));
  return units;
}
