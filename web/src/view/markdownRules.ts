// The Markdown lexer's block patterns, made to be tried at the start of the text only. Each is
// anchored there (a leading "^", no "m" flag), but the window's engine still tries such a pattern
// at every position of the text when it fails at the first, so that each try costs the length of
// the text still to read, and reading a long list (a pattern tried for every item) or a long
// message (several for every block) takes time that grows with the square of its length. A
// sticky copy of the pattern, tried from position 0, matches exactly what the anchored one does.

type Rules = Record<string, unknown>;

/** A copy of `pattern` that is tried at position 0 only, or the pattern itself if it may match elsewhere. */
export function atStart(pattern: RegExp): RegExp {
  if (!pattern.source.startsWith('^') || /[gmy]/.test(pattern.flags)) return pattern;
  const sticky = new RegExp(pattern.source, `${pattern.flags}y`);
  // Every use of a pattern (test, match, replace, search) reads it through its exec.
  sticky.exec = function (this: RegExp, text: string) {
    this.lastIndex = 0;
    return RegExp.prototype.exec.call(this, text);
  };
  return sticky;
}

/** Replaces the anchored patterns of each set in `sets` (marked's Lexer.rules.block) with atStart copies. */
export function anchorBlockRules(sets: Record<string, Rules>): void {
  for (const rules of Object.values(sets)) {
    for (const [name, pattern] of Object.entries(rules)) {
      if (pattern instanceof RegExp) rules[name] = atStart(pattern);
    }
  }
}
