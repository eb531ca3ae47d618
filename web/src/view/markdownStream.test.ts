import { Lexer, marked } from 'marked';
import { describe, expect, it } from 'vitest';

import { DomSink } from './Markdown';
import { evenDeltas, noiseMarkdown, OPEN_CODE, randomDeltas, randomSource, sampleMarkdown, shownHtml } from './markdownSamples';
import { foldLabel, MarkdownStream, markdownCharactersParsed, renderMarkdown, type MarkdownSink } from './markdownStream';

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
const escaped = (text: string) => text.replace(/[&<>"']/g, (c) => ESCAPES[c]);
const unescaped = (html: string) => html.replace(/&(amp|lt|gt|quot|#39);/g, (entity) => Object.keys(ESCAPES).find((c) => ESCAPES[c] === entity)!);

/** Keeps what a rendering shows as text. */
class TextSink implements MarkdownSink {
  groups: string[] = [];
  open = '';
  pending = '';
  all: string | null = null;
  reset() {
    this.groups = [];
    this.open = '';
    this.pending = '';
    this.all = null;
  }
  append(html: string) {
    this.groups.push(html);
  }
  replace(index: number, html: string) {
    this.groups[index] = html;
  }
  tail(html: string, pending: string) {
    this.open = html;
    this.pending = pending;
  }
  grow(drop: number, text: string) {
    // The code of the open end's last block, which is an open code block, as marked escapes it.
    const at = this.open.lastIndexOf('<pre><code');
    const start = this.open.indexOf('>', at + 5) + 1;
    const end = this.open.lastIndexOf('</code></pre>');
    expect(at !== -1 && end > at && this.pending === '', `an open code block to grow at the end of ${JSON.stringify(this.open)}`).toBe(true);
    const code = unescaped(this.open.slice(start, end));
    this.open = this.open.slice(0, start) + escaped(code.slice(0, code.length - drop) + text) + this.open.slice(end);
  }
  whole(html: string) {
    this.all = html;
  }
  html() {
    return this.all ?? this.groups.join('') + this.open;
  }
}

/**
 * Streams `deltas`, working after each as much as the text paid for, then completes the message
 * and works to the end.
 */
function stream(view: MarkdownStream, deltas: string[]): void {
  let text = '';
  for (const delta of deltas) {
    text += delta;
    view.update(text, false);
    view.work(() => false);
  }
  view.update(text, true);
  view.work(() => false);
}

/** What a person sees of `html` drawn in the message's element. */
function drawn(html: string): string {
  const div = document.createElement('div');
  div.innerHTML = html;
  return div.innerHTML;
}

function streamedInElement(deltas: string[]): string {
  const root = document.createElement('div');
  stream(new MarkdownStream(new DomSink(root), { window: 256 }), deltas);
  return shownHtml(root);
}

const split = (text: string, ...at: number[]) => [0, ...at].map((from, i) => text.slice(from, at[i] ?? text.length));
const fence = `Intro.\n\n\`\`\`js\n${Array.from({ length: 40 }, (_, i) => (i % 5 === 4 ? '' : `line(${i});`)).join('\n')}\n\`\`\`\n\nAfter the fence.\n`;

describe('an open code block streamed in', () => {
  it.each(OPEN_CODE)('%s grows by what arrives, drawn after each piece as the whole text renders', (_name, opening, code, closing, after) => {
    for (const longest of [1, 4, 19]) {
      const random = randomSource(longest * 31 + code.length);
      const root = document.createElement('div');
      const view = new MarkdownStream(new DomSink(root), { window: 256 });
      let text = opening;
      const add = (piece: string, done = false) => {
        text += piece;
        view.update(text, done);
        view.work(() => false);
      };
      add('');
      const element = root.querySelector('pre code');
      expect(element, 'the block drawn once its opening line is whole').not.toBeNull();
      for (const piece of randomDeltas(random, code + closing, longest)) {
        add(piece);
        expect(shownHtml(root), JSON.stringify(text)).toBe(drawn(renderMarkdown(text)));
        // The code grows in the element drawn first.
        expect(root.querySelector('pre code'), JSON.stringify(text)).toBe(element);
      }
      for (const piece of randomDeltas(random, after, longest)) add(piece);
      add('', true);
      expect(shownHtml(root)).toBe(drawn(renderMarkdown(text)));
    }
  });

  it('draws a long block that closes as the whole text renders, read again in windows shorter than it', () => {
    const code = Array.from({ length: 300 }, (_, i) => `line ${i} <of> the code`).join('\n');
    const root = document.createElement('div');
    const view = new MarkdownStream(new DomSink(root), { window: 256 });
    let text = '';
    for (const piece of ['Intro.\n\n```\n', ...evenDeltas(code, 16), '\n```', '\n', '\nAfter']) {
      text += piece;
      view.update(text, false);
      view.work(() => false);
      if (!text.endsWith('After')) expect(shownHtml(root), JSON.stringify(text.slice(-40))).toBe(drawn(renderMarkdown(text)));
    }
  });

  it('draws a block that never closes (a stopped answer) as the whole text renders', () => {
    for (const [, opening, code] of OPEN_CODE) {
      expect(streamedInElement([opening, ...randomDeltas(randomSource(code.length), code, 3)]), opening + code).toBe(drawn(renderMarkdown(opening + code)));
    }
  });

  it('grows a long block by what arrives without parsing it again until it closes', () => {
    const line = (i: number) => (i % 9 === 4 ? '' : `${i % 3 === 0 ? '\t' : '  '}call(${i}, "<${i}>"); // *${i}*`);
    const code = Array.from({ length: 4000 }, (_, i) => line(i)).join('\n');
    const root = document.createElement('div');
    const view = new MarkdownStream(new DomSink(root));
    let text = '## Code\n\n```js\n';
    view.update(text, false);
    view.work(() => false);
    const element = root.querySelector('pre code')!;
    let first: Node | null = null;
    /** The first piece of lines once a second follows it, and its text then. */
    let settled: [Element, string] | null = null;
    const before = markdownCharactersParsed();
    for (const [i, piece] of evenDeltas(code, 16).entries()) {
      text += piece;
      view.update(text, false);
      view.work(() => false);
      first ??= element.firstChild;
      const [one, two] = element.querySelectorAll('.code-lines');
      if (two) settled ??= [one, one.textContent!];
      if (i % 500 === 0) expect(shownHtml(root)).toBe(drawn(renderMarkdown(text)));
    }
    expect(markdownCharactersParsed() - before).toBe(0);
    expect(element.firstChild).toBe(first);
    expect(element.textContent).toBe(`${code}\n`);
    // The code grew by pieces of lines of a few KB, each left as it was once another followed it.
    const pieces = [...element.querySelectorAll('.code-lines')].map((p) => p.textContent!.length);
    expect(pieces.length).toBeGreaterThan(20);
    expect(Math.max(...pieces)).toBeLessThan(4096 + 64);
    expect(root.contains(settled![0]) && settled![0].textContent).toBe(settled![1]);
    text += '\n```\n\nDone.\n';
    view.update(text, true);
    view.work(() => false);
    expect(shownHtml(root)).toBe(drawn(renderMarkdown(text)));
    // Read once it closes, in windows that double until they hold the block.
    expect(markdownCharactersParsed() - before).toBeLessThan(4 * text.length);
  });
});

describe('a streamed Markdown message', () => {
  it('cuts any text, arriving in any pieces or whole, into blocks that render as the whole text does', () => {
    // marked's own HTML, unsanitized: the blocks and the open end must add up to it exactly.
    const texts: string[] = [];
    for (let seed = 1; seed <= 150; seed += 1) {
      const random = randomSource(seed);
      texts.push(sampleMarkdown(random, 3 + Math.floor(random() * 14)));
      // Syntax in random order, some of it long enough to be read in several windows.
      texts.push(noiseMarkdown(random, 5 + Math.floor(random() * (seed % 5 === 0 ? 500 : 40))));
    }
    texts.forEach((text, n) => {
      const random = randomSource(n);
      const expected = marked.parse(text, { async: false, gfm: true, breaks: false }) as string;
      for (const longest of [0, 1, 7, 60, 400]) {
        const sink = new TextSink();
        const view = new MarkdownStream(sink, { clean: (html) => html, window: 256 });
        // 0: the whole text at once, complete (a conversation reopened).
        const deltas = longest === 0 ? null : randomDeltas(random, text, longest);
        if (deltas) stream(view, deltas);
        else {
          view.update(text, true);
          view.work(() => false);
        }
        expect(sink.html(), `text ${n}, deltas ${JSON.stringify(deltas)}`).toBe(expected);
      }
    });
  });

  it.each([
    ['a fence opened in one piece and closed many pieces later', fence, split(fence, 12, 40, 90, 150, 230, 300)],
    ['a fence in 3-character pieces', fence, randomDeltas(() => 0.3, fence, 3)],
    ['fence markers cut inside', '``` py\nx = 1\n\n\n```\n\n~~~\ny\n~~~\ntext', ['``', '` py\nx = 1\n\n\n``', '`\n\n~', '~~\ny\n~~', '~\ntext']],
    ['a pair of UTF-16 units cut apart', '# 😀 title\n\nan 𝔘 here\n\n- 😀', ['# \ud83d', '\ude00 title\n\nan \ud835', '\udd18 here\n\n- \ud83d', '\ude00']],
    ['line ends of "\\r\\n" cut between "\\r" and "\\n"', 'one\r\ntwo\r\n\r\n- a\r\n- b\r\n\r\nend', ['one\r', '\ntwo\r', '\n\r', '\n- a\r', '\n- b\r\n\r', '\nend']],
    ['a reference used long before its definition', '[shown][ref] and [ref]\n\n' + 'filler paragraph.\n\n'.repeat(30) + '[ref]: https://example.com/ref "Ref"\n', null],
    // Each label names its definition only as marked reduces labels (Unicode case folding, white space collapsed).
    ...[
      ['the Kelvin sign', '\u212A', 'k'],
      ['a final sigma', 'ΑΣ', 'ας'],
      ['the capital sharp s', '\u1E9E', 'SS'],
      ['a combining iota', 'a\u0345', 'aι'],
      ['white space', ' Two\tWords ', 'two words'],
    ].map(([name, used, defined]): [string, string, null] => [
      `a reference that names a later definition through ${name}`,
      `[${used}] used\n\n${'filler paragraph.\n\n'.repeat(30)}[${defined}]: /late\n`,
      null,
    ]),
    ['a definition that stops being one', '[a]: /url more words\n\n[a] used', ['[a]: /u', 'rl', ' more words\n\n[a] used']],
    ['a setext underline arriving later', 'Title\n\npara\n===\n', ['Title\n', '\n', 'para\n', '===\n']],
    ['a loose list whose items come apart', '- one\n\n- two\n\n  continued\n- three\n\nafter', ['- one\n\n', '- two\n\n', '  continued\n- three\n\n', 'after']],
    ['table rows arriving one by one', '| a | b |\n| - | - |\n| 1 | 2 |\n| 3 | 4 |\n\nafter', ['| a | b |\n', '| - | - |\n', '| 1 | 2 |\n', '| 3 | 4 |\n\n', 'after']],
    ['raw HTML left open over blank lines', '<div>\n\n*inside*\n\n</div>\n\n<b>bold\n\nnext <i>open\n\nlast', null],
    ['markup that the sanitizer drops', '<script>alert(1)</script>\n\n<img src=x onerror="alert(2)">\n\n[x](javascript:alert(3)) [ok](https://example.com)', null],
  ])('%s ends as the whole text renders in the element', (_name, text, deltas) => {
    const pieces = deltas ?? randomDeltas(randomSource(text.length), text, 5);
    expect(pieces.join('')).toBe(text);
    expect(streamedInElement(pieces)).toBe(drawn(renderMarkdown(text)));
  });

  it('ends as the whole text renders in the element for random texts and pieces', () => {
    for (let seed = 1; seed <= 6; seed += 1) {
      const random = randomSource(seed * 7919);
      const text = sampleMarkdown(random, 12);
      expect(streamedInElement(randomDeltas(random, text, 30)), `seed ${seed}`).toBe(drawn(renderMarkdown(text)));
    }
  });

  it('shows the text that arrived since the open end was last parsed where that end stops, as text', () => {
    const root = document.createElement('div');
    const view = new MarkdownStream(new DomSink(root));
    let text = `First paragraph.\n\n${'- ls -la\n'.repeat(400)}- last item `;
    view.update(text, false);
    view.work(() => false);
    // One character at a time pays for a few parses of the open end, and then for none.
    for (let i = 0; i < 20; i += 1) {
      text += 'x';
      view.update(text, false);
      view.work(() => false);
    }
    text += '<b>not markup</b>';
    view.update(text, false);
    view.work(() => false);
    const item = root.querySelector('li:last-child')!;
    expect(item.lastChild?.nodeType).toBe(Node.TEXT_NODE);
    expect(item.textContent!.endsWith('xxxxx<b>not markup</b>')).toBe(true);
    expect(root.querySelector('b')).toBeNull();
    view.update(text, true);
    view.work(() => false);
    expect(shownHtml(root)).toBe(drawn(renderMarkdown(text)));
  });

  it('shows all the text that arrived after a long open list while the list waits to be read again', () => {
    const sink = new TextSink();
    const view = new MarkdownStream(sink);
    const list = Array.from({ length: 5000 }, (_, i) => `- item ${i} with a few words`).join('\n');
    let text = '';
    for (const delta of evenDeltas(list, 2048)) {
      text += delta;
      view.update(text, false);
      view.work(() => false);
    }
    for (let i = 0; i < 12; i += 1) {
      text += `\n- late item ${i} ${'x'.repeat(2000)}`;
      view.update(text, false);
      view.work(() => false);
      expect(sink.open + sink.pending, `after late item ${i}`).toContain(`late item ${i} `);
    }
  });

  it('reduces labels so that a text naming a label as marked matches them holds the label\'s reduction', () => {
    // Every character whose case changes, as it is and in lower and upper case, alone and inside
    // a word; marked's own reduction of each (the label of its definition) against the reduction
    // of a text that names it in any of the forms that marked reduces alike.
    const forms: string[][] = [];
    for (let code = 0; code <= 0x10ffff; code += 1) {
      if (code >= 0xd800 && code <= 0xdfff) continue;
      const c = String.fromCodePoint(code);
      const lower = c.toLowerCase();
      const upper = c.toUpperCase();
      if (lower === c && upper === c) continue;
      for (const [before, after] of [['', ''], ['a', 'b']]) forms.push([c, lower, upper].map((v) => `${before}${v}${after}`));
    }
    const defined = new Lexer({ gfm: true }).lex(forms.flat().map((label, i) => `[${label}]: /${i}`).join('\n'));
    const tags = defined.flatMap((token) => (token.type === 'def' ? [token.tag] : []));
    expect(tags.length).toBe(forms.length * 3);
    const missed: string[] = [];
    forms.forEach((group, g) => {
      group.forEach((used, u) => {
        group.forEach((_, d) => {
          const tag = tags[g * 3 + d];
          if (tags[g * 3 + u] === tag && !foldLabel(`see [${used}] here`).includes(foldLabel(tag))) missed.push(`${JSON.stringify(used)} names ${JSON.stringify(tag)}`);
        });
      });
    });
    expect(missed).toEqual([]);
  });

  it('starts again when the text is not a continuation of the one shown', () => {
    const sink = new TextSink();
    const view = new MarkdownStream(sink);
    stream(view, ['# One\n\n', 'first text\n']);
    stream(view, ['Other text\n']);
    expect(sink.html()).toBe(renderMarkdown('Other text\n'));
  });
});
