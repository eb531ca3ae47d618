// Markdown of every kind an agent writes, for the tests and benchmarks of the streamed
// rendering: the constructs that reach over blank lines (fences, lists, block quotes, indented
// code, HTML blocks and comments), those that reach backwards (link definitions), setext
// headings, tables, and text outside the Basic Multilingual Plane.

/** A small deterministic random source (mulberry32). */
export function randomSource(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const INLINE = [
  'plain words and more words',
  'some **bold** and _emphasis_ and `code`',
  'a [link](https://example.com/a "title") and <https://example.com/auto>',
  'a reference [to one][r1] and a shortcut [r2] and [Label Three][]',
  '~~struck~~ text with a trailing backslash\\',
  'emoji 😀 and 𝔘𝔫𝔦𝔠𝔬𝔡𝔢 beside 中文 text',
  'an unclosed <b>bold tag and a <kbd>key</kbd>',
  'hard break at the end  ',
  'escaped \\*stars\\* and \\[brackets\\]',
  'a list marker 1) inside text, and * stars * apart',
];

function inline(random: () => number): string {
  return INLINE[Math.floor(random() * INLINE.length)];
}

const BLOCKS: Array<(random: () => number) => string> = [
  (r) => `${inline(r)}\n${inline(r)}`,
  (r) => `# Heading ${inline(r)}`,
  (r) => `Setext ${inline(r)}\n======`,
  () => 'Second level\n---',
  () => '```ts\nconst a = 1;\n\nfunction f() {\n  return a;\n}\n```',
  () => '````md\n```\nnested fence\n```\n\n````',
  () => '~~~\ntilde fence\n\n\nwith blank lines\n~~~',
  () => '    indented code\n\n    after a blank line\n',
  (r) => `- one ${inline(r)}\n- two\n  - nested\n  - nested two\n- three`,
  (r) => `- loose one\n\n- loose two\n\n  continued ${inline(r)}\n\n- loose three`,
  () => '3. third\n4. fourth\n\n   ```\n   code in an item\n\n   more\n   ```\n5. fifth',
  (r) => `> quoted ${inline(r)}\nlazy continuation\n>\n> - list in quote\n> - second`,
  () => '| Name | Size |\n| :--- | ---: |\n| a.txt | 3 |\n| b.txt | 40 |',
  () => '---',
  () => '***',
  () => '<div class="box">\n<p>inside</p>\n\n*markdown* after a blank\n</div>',
  () => '<details>\n<summary>More</summary>\n\nhidden **text**\n\n</details>',
  () => '<!-- a comment\n\nover a blank line -->',
  () => '<pre>\nraw pre\n\nover blank lines\n</pre>',
  () => '[r1]: https://example.com/one\n[r2]: <https://example.com/two> "Two"',
  () => '[label three]: https://example.com/three',
  () => '<script>alert(1)</script><img src=x onerror="alert(2)">',
  () => '[x](javascript:alert(3))',
  (r) => `Paragraph then a list\n- right after it\n- ${inline(r)}`,
  (r) => `Paragraph then a fence\n\`\`\`\ncode\n\`\`\`\n${inline(r)}`,
  () => 'Term\n: not a definition list, a paragraph',
  () => '1. ordered\n1. same number\n\n\n2. after two blank lines',
];

/** A Markdown text of `count` random blocks. */
export function sampleMarkdown(random: () => number, count: number): string {
  const parts: string[] = [];
  for (let i = 0; i < count; i += 1) {
    parts.push(BLOCKS[Math.floor(random() * BLOCKS.length)](random));
    const gap = random();
    parts.push(gap < 0.7 ? '\n\n' : gap < 0.9 ? '\n' : '\n\n\n');
  }
  return parts.join('');
}

/** `text` cut into pieces of 1 to `longest` UTF-16 units, cut anywhere (inside a pair too). */
export function randomDeltas(random: () => number, text: string, longest: number): string[] {
  const deltas: string[] = [];
  for (let at = 0; at < text.length; ) {
    const size = 1 + Math.floor(random() * longest);
    deltas.push(text.slice(at, at + size));
    at += size;
  }
  return deltas;
}

/** `text` cut into pieces of exactly `size` UTF-16 units. */
export function evenDeltas(text: string, size: number): string[] {
  const deltas: string[] = [];
  for (let at = 0; at < text.length; at += size) deltas.push(text.slice(at, at + size));
  return deltas;
}

const NOISE = ['- ', '* ', '+ ', '1. ', '2) ', '> ', '```', '~~~', '    ', '\t', '# ', '## ', '| a | b |', '|---|:-:|', '[x]: /u "t"', '[x]', '[y][x]', '<div>', '</div>', '<pre>', '</pre>', '<!--', '-->', '<?php', '?>', '===', '---', '***', 'word ', 'text', '**', '_', '`', '  ', '\\', '&amp;', '<b>', '😀', ':'];

/** Text of `lines` lines made of pieces of Markdown syntax in random order. */
export function noiseMarkdown(random: () => number, lines: number): string {
  const out: string[] = [];
  for (let i = 0; i < lines; i += 1) {
    const parts = Math.floor(random() * 4);
    let line = '';
    for (let j = 0; j < parts; j += 1) line += NOISE[Math.floor(random() * NOISE.length)];
    out.push(line);
  }
  return out.join('\n');
}

/**
 * Open code blocks as they stream in: the opening line, the code, the closing line (without its
 * line end) and what follows it. Their code holds what marked draws in its own ways: lines that
 * begin a closing line or close another run, indentation taken off (tabs within it too), blank
 * lines at the end, "\r\n" line ends and characters that are markup outside code.
 */
export const OPEN_CODE: Array<[string, string, string, string, string]> = [
  ['backticks with an info string after a paragraph', 'Intro *here*.\n\n```ts\n', "const a = '<b>' & \"x\";\n\n\nif (a) {\n  f(`*b*`);\n}\n``\n`` x\n~~~\n\n\n", '```', '\n\nAfter the code.\n'],
  ['four backticks around lines of three', '````md\n', '# not a heading\n```\n```js\n ```\n````x\n', '`````  ', '\n- a list after\n'],
  ['tildes indented by two', '  ~~~ sh\n', ' one\n  two\n   three\n\tfour\n \tfive\n  \tsix\n    seven\n\n', '  ~~~', '\nnext paragraph\n'],
  ['backticks indented by three', '   ```\n', 'a\n b\n  c\n   d\n    e\n\t\tf\n', '   ```', '\n'],
  ['"\\r\\n" line ends', '```\r\n', 'a\r\n\r\nb \\r\r\n\r\n', '```', '\r\nend\r\n'],
  ['a block closed at once', 'Text.\n\n~~~\n', '', '~~~', '\n\nMore text.\n'],
];

/**
 * The HTML a drawing shows: an open code block's pieces of lines (elements of the class
 * "code-lines", Markdown.tsx) read as the one text they show. Each piece but the last must end
 * where a line ends, and so must the text before the first, for the pieces, each a block, to show
 * the lines as the one text would.
 */
export function shownHtml(root: Element): string {
  const copy = root.cloneNode(true) as Element;
  for (const code of copy.querySelectorAll('pre > code')) {
    const pieces = [...code.children].filter((c) => c.classList.contains('code-lines'));
    pieces.forEach((piece, i) => {
      const before = i === 0 ? [...code.childNodes].slice(0, [...code.childNodes].indexOf(piece)).map((n) => n.textContent).join('') : pieces[i - 1].textContent!;
      if (before !== '' && !before.endsWith('\n')) throw new Error(`a piece of lines begins within a line: ${JSON.stringify(before.slice(-40))}`);
      piece.replaceWith(...piece.childNodes);
    });
  }
  copy.normalize();
  return copy.innerHTML;
}
