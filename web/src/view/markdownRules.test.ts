import { Lexer } from 'marked';
import { describe, expect, it } from 'vitest';

import { atStart } from './markdownRules';
import { noiseMarkdown, randomSource, sampleMarkdown } from './markdownSamples';

describe("the lexer's block patterns tried at the start only", () => {
  it('match what the anchored patterns match, on any text and after any earlier match', () => {
    const texts: string[] = ['', '\n', '---\n\n\nnext', '   ***\n', '| a |\n| - |\n| 1 |\n', '> q\nlazy\n\nafter', 'Title\n===\n', '<div>\nx\n</div>\n'];
    for (let seed = 1; seed <= 60; seed += 1) {
      const random = randomSource(seed);
      const text = seed % 2 ? sampleMarkdown(random, 10) : noiseMarkdown(random, 200);
      // The text from the start of each of its lines, as the lexer reads it block after block.
      for (let at = 0; at !== -1 && at < text.length; at = text.indexOf('\n', at + 1)) texts.push(text.slice(at === 0 ? 0 : at + 1));
    }
    let tried = 0;
    for (const [set, rules] of Object.entries(Lexer.rules.block)) {
      for (const [name, pattern] of Object.entries(rules as Record<string, unknown>)) {
        if (!(pattern instanceof RegExp)) continue;
        const copy = atStart(pattern);
        for (const text of texts) {
          // test first: a sticky pattern's own position must not carry over to the next use.
          expect(copy.test(text), `${set}.${name} on ${JSON.stringify(text.slice(0, 40))}`).toBe(pattern.test(text));
          const [ours, theirs] = [copy.exec(text), pattern.exec(text)];
          expect(ours && [...ours], `${set}.${name} on ${JSON.stringify(text.slice(0, 40))}`).toEqual(theirs && [...theirs]);
          expect(ours?.index).toBe(theirs?.index);
          tried += 1;
        }
      }
    }
    expect(tried).toBeGreaterThan(10_000);
  });
});
