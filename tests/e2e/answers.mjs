// Long agent answers for the window suites and benchmarks: Markdown of the kinds an agent
// writes (sections, prose with inline marks, lists, fenced code with blank lines, tables, block
// quotes), made to a given length, and the check run in the page that tells when the newest
// answer is shown whole.

const PROSE = [
  'The change keeps **every** caller working and moves the `parse` step out of the hot loop.',
  'See [the notes](https://example.com/notes) for the reasoning, and _why_ the cache stays warm.',
  'Numbers first: 12 files, 340 lines, and one function that was doing three jobs at once.',
  'A short sentence. Then a longer one that wraps across the line, as prose in an answer does.',
];

function section(n) {
  const prose = (k) => PROSE[(n + k) % PROSE.length];
  return [
    `## Section ${n}`,
    `${prose(0)} ${prose(1)}\n${prose(2)}`,
    `- item one of ${n}\n- item two with \`code\`\n  - nested item\n- item three`,
    `\`\`\`ts\nexport function step${n}(input: string): string {\n  const parts = input.split(',');\n\n  return parts.map((p) => p.trim()).join(', ');\n}\n\`\`\``,
    `| file | lines |\n| --- | ---: |\n| a${n}.ts | ${n * 7} |\n| b${n}.ts | ${n * 3} |`,
    `> A quoted remark about section ${n},\n> over two lines.`,
    `1. first step\n2. second step\n\n3. third step, after a blank line`,
    prose(3),
  ].join('\n\n');
}

/**
 * An answer of at least `length` characters, all in the Basic Multilingual Plane: {text,
 * sections, last}, where `last` is the text of its closing paragraph.
 */
export function longAnswer(length, name) {
  const parts = [];
  let size = 0;
  let n = 0;
  while (size < length) {
    n += 1;
    const part = section(n);
    parts.push(part);
    size += part.length + 2;
  }
  const last = `End of the ${name} answer.`;
  return { text: `${parts.join('\n\n')}\n\n${last}\n`, sections: n, last };
}

/** Line `i` of a long code block: indented code with blank lines and characters that are markup outside code. */
function codeLine(i) {
  switch (i % 8) {
    case 0:
      return `export function step${i}(input: string): string {`;
    case 1:
      return `  const parts = input.split(',').map((p) => p.trim()); // *not* emphasis`;
    case 2:
      return `  if (parts.length < ${i}) return '<b>${i}</b> & more';`;
    case 3:
      return '';
    case 4:
      return `  return parts.join(', ') + \`#${i} [link](x)\`;`;
    case 5:
      return '}';
    default:
      return '';
  }
}

/**
 * An answer whose one long block is a bullet list (`shape` "list"), a table ("table") or a fenced
 * code block ("code") of at least `length` characters, under one heading and followed by its
 * closing paragraph: {text, sections: 1, last}.
 */
export function longBlockAnswer(shape, length, name) {
  const lines = shape === 'table' ? ['| file | lines | note |', '| --- | ---: | --- |'] : shape === 'code' ? ['```ts'] : [];
  let size = 0;
  for (let i = 1; size < length; i += 1) {
    const line =
      shape === 'list'
        ? `- finding ${i}: the \`step${i}\` call is **slow** here`
        : shape === 'code'
          ? codeLine(i)
          : `| src/part${i}.ts | ${i * 7} | a **note** with \`code\` |`;
    lines.push(line);
    size += line.length + 1;
  }
  if (shape === 'code') lines.push('```');
  const last = `End of the ${name} answer.`;
  return { text: `## The ${shape}\n\n${lines.join('\n')}\n\n${last}\n`, sections: 1, last };
}

/** `text` cut into pieces of `size` characters. */
export function pieces(text, size) {
  const out = [];
  for (let at = 0; at < text.length; at += size) out.push(text.slice(at, at + size));
  return out;
}

/**
 * Page script that installs `window.__probe`: a 50 ms heartbeat that keeps its longest gap
 * (`worst`), and a watch on the document that notes the time (`shownAt`, epoch milliseconds, to
 * the frame) when an agent message first shows the answer named by `probe.expect({sections, last})` whole,
 * drawn as Markdown: all its section headings and its closing paragraph.
 */
export const INSTALL_PROBE = `
  if (!window.__probe) {
    const probe = { beat: Date.now(), worst: 0, worstAt: null, since: Date.now(), wanted: null, shownAt: null };
    setInterval(() => {
      const now = Date.now();
      if (now - probe.beat > probe.worst) {
        probe.worst = now - probe.beat;
        probe.worstAt = probe.beat - probe.since;
      }
      probe.beat = now;
    }, 50);
    const check = () => {
      if (!probe.wanted || probe.shownAt !== null) return;
      const answers = [...document.querySelectorAll('[data-testid="agent-message"] .markdown')];
      const whole = (answer) => answer.querySelectorAll('h2').length === probe.wanted.sections &&
        [...answer.querySelectorAll('p')].some((p) => p.textContent === probe.wanted.last);
      if (answers.some(whole)) probe.shownAt = Date.now();
    };
    // Checked once a frame at most, so that the watch adds little work of its own.
    let asked = false;
    new MutationObserver(() => {
      if (asked) return;
      asked = true;
      requestAnimationFrame(() => {
        asked = false;
        check();
      });
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
    probe.expect = (wanted) => {
      probe.wanted = wanted;
      probe.shownAt = null;
      probe.worst = 0;
      probe.worstAt = null;
      probe.beat = probe.since = Date.now();
      check();
    };
    window.__probe = probe;
  }`;
