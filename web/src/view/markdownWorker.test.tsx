import { act, cleanup, render, waitFor } from '@testing-library/react';
import DOMPurify from 'dompurify';
import { afterAll, afterEach, describe, expect, it, vi } from 'vitest';

import { Lexer, marked } from 'marked';

import { finishWork } from './frameWork';
import { DomSink, Markdown, Preparation, type Made } from './Markdown';
import { htmlUnits, renderMarked } from './markdownPieces';
import { evenDeltas, OPEN_CODE, randomDeltas, randomSource, sampleMarkdown, shownHtml } from './markdownSamples';
import { renderMarkdown, sanitize } from './markdownStream';
import { ThreadWorker } from '../test/threadWorker';

vi.stubGlobal('Worker', ThreadWorker);
afterAll(() => vi.unstubAllGlobals());
afterEach(cleanup);

/** What a person sees of `html` drawn in an element. */
function drawn(html: string): string {
  const div = document.createElement('div');
  div.innerHTML = html;
  return div.innerHTML;
}

const items = (n: number, item: (i: number) => string) => Array.from({ length: n }, (_, i) => item(i)).join('\n');
const longList = `Before the list.\n\n${items(600, (i) => `- item ${i} with **bold**, \`code\` and [a link](https://example.com/${i})`)}\n\nAfter the list.\n`;
const longTable = `| file | lines | note |\n| --- | ---: | :-: |\n${items(500, (i) => `| a${i}.ts | ${i * 7} | some _note_ \`x\` |`)}\n\nAfter the table.\n`;

/** Streams `text` into a Markdown element in `pieces`, then completes it; the element once all the work is done. */
async function streamed(text: string, pieces: string[], expected: string): Promise<HTMLElement> {
  const { container, rerender } = render(<Markdown source="" streaming />);
  let so = '';
  for (const piece of pieces) {
    so += piece;
    rerender(<Markdown source={so} streaming />);
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
  }
  rerender(<Markdown source={text} />);
  const root = container.querySelector<HTMLElement>('.markdown')!;
  await waitFor(
    () => {
      act(() => finishWork());
      expect(shownHtml(root)).toBe(expected);
    },
    { interval: 5 },
  );
  return root;
}

describe('Markdown read by the worker', () => {
  it.each([
    ['a long list', longList],
    ['a long ordered list starting at 7, loose', `${items(300, (i) => `${i + 7}. step ${i} of the _plan_\n`)}\nEnd.\n`],
    ['a long table', longTable],
    ['a long task list', items(400, (i) => `- [${i % 2 ? 'x' : ' '}] task number ${i} to do`)],
    ['a long list holding raw HTML', items(300, (i) => `- item ${i} <b>bold <i>open</b> and <img src=x onerror="alert(${i})">`)],
    ['a long list holding the characters of the marks', items(300, (i) => `- item ${i} \uE000\uE001${i % 9}\uE002 text`)],
    // marked turns character references into the characters they name, in text and in attributes.
    ['character references of the marks in an image\'s alt text before a long list', `![x&#xE000;1 y](a.png)\n\n${longList}`],
    ['character references of the marks in text and in a long list', `Some &#xE005; and &#57347; text.\n\n${items(300, (i) => `- item ${i} [&#xE002;](u) &#xE001;${i % 9} text`)}`],
    ['raw HTML holding the characters of the marks after a long list', `${longList}\n<span title="\uE000">\uE005 x &#xE003;</span>\n`],
    ['random Markdown', Array.from({ length: 4 }, (_, seed) => sampleMarkdown(randomSource(seed + 11), 14)).join('\n\n')],
  ])('draws %s streamed in pieces, and reopened whole, as the whole text renders, sanitized a bounded piece at a time', async (_name, text) => {
    const expected = drawn(renderMarkdown(text));
    const sanitized: number[] = [];
    const sanitize = DOMPurify.sanitize.bind(DOMPurify);
    const spy = vi.spyOn(DOMPurify, 'sanitize').mockImplementation(((html: string, options: object) => {
      sanitized.push(html.length);
      return sanitize(html, options);
    }) as typeof DOMPurify.sanitize);
    try {
      const root = await streamed(text, evenDeltas(text, 1024), expected);
      expect(root.dataset.lexer).toBe('worker');
      cleanup();
      // A conversation reopened: the complete text at once.
      await streamed(text, [], expected);
      // Raw HTML may reach from one block into the next: such a message is sanitized whole at its end.
      if (!/<[a-z]/.test(text)) expect(Math.max(...sanitized)).toBeLessThan(20_000);
    } finally {
      spy.mockRestore();
    }
  });


  it.each(OPEN_CODE)('grows an open code block (%s) in the element first drawn, drawn after each piece as the whole text renders', async (_name, opening, code, closing, after) => {
    const { container, rerender } = render(<Markdown source="" streaming />);
    const root = container.querySelector<HTMLElement>('.markdown')!;
    let text = opening;
    const shown = async (done = false) => {
      rerender(<Markdown source={text} streaming={!done} />);
      await waitFor(
        () => {
          act(() => finishWork());
          expect(shownHtml(root)).toBe(drawn(renderMarkdown(text)));
        },
        { interval: 5 },
      );
    };
    await shown();
    const element = root.querySelector('pre code');
    for (const piece of randomDeltas(randomSource(code.length), code + closing, 17)) {
      text += piece;
      await shown();
      expect(root.querySelector('pre code'), JSON.stringify(text)).toBe(element);
    }
    text += after;
    await shown(true);
    expect(root.dataset.lexer).toBe('worker');
  });

  it('grows a long open code block streamed in small pieces by what arrived, keeping its first nodes', async () => {
    const code = items(600, (i) => (i % 7 === 3 ? '' : `  step(${i}, '<i>${i}</i>'); // *not emphasis*`));
    const text = `## Code\n\n\`\`\`ts\n${code}\n\`\`\`\n\nAfter the code.\n`;
    const open = text.slice(0, text.indexOf('\n```\n\n'));
    const { container, rerender } = render(<Markdown source="" streaming />);
    const root = container.querySelector<HTMLElement>('.markdown')!;
    let first: Node | null = null;
    let so = '';
    for (const piece of evenDeltas(open, 16)) {
      so += piece;
      rerender(<Markdown source={so} streaming />);
      await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
      first ??= root.querySelector('pre code')?.firstChild ?? null;
    }
    await waitFor(
      () => {
        act(() => finishWork());
        expect(shownHtml(root)).toBe(drawn(renderMarkdown(open)));
      },
      { interval: 5 },
    );
    expect(first).not.toBeNull();
    expect(root.querySelector('pre code')!.firstChild).toBe(first);
    // Stopped there, it ends as the whole text renders; streamed on, it closes and does so too.
    rerender(<Markdown source={open} />);
    await waitFor(
      () => {
        act(() => finishWork());
        expect(shownHtml(root)).toBe(drawn(renderMarkdown(open)));
      },
      { interval: 5 },
    );
    cleanup();
    await streamed(text, [text.slice(0, open.length), text.slice(open.length)], drawn(renderMarkdown(text)));
  });

  it.each([
    ['list', longList],
    ['table', longTable],
  ])('draws an open %s again keeping the items that did not change, as its newer text renders', (_name, whole) => {
    const root = document.createElement('div');
    const sink = new DomSink(root);
    const options = { ...marked.defaults, gfm: true, breaks: false, async: false };
    let made: Made | null = null;
    let first: Element | null = null;
    // The open end as it grows, cut inside an item, and finally whole.
    for (const end of [12_000, 12_500, 30_017, 30_018, whole.length]) {
      const text = whole.slice(0, end);
      const preparation: Preparation = new Preparation(document, htmlUnits(renderMarked(new Lexer(options).lex(text), options)), sanitize, made);
      while (!preparation.step());
      sink.reshapeTail(preparation.keptNodes, () => preparation.putLive(), preparation.nodes, '');
      preparation.late.forEach(([container, nodes]) => container.append(...nodes));
      made = preparation.made;
      expect(shownHtml(root), `at ${end}`).toBe(drawn(renderMarkdown(text)));
      first ??= root.querySelector('li, tbody tr');
      expect(root.querySelector('li, tbody tr'), `at ${end}`).toBe(first);
    }
  });
});
