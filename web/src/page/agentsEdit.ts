// The workspace AGENTS.md as the Settings view edits it. The agent and other programs write the
// same file, and every context change reloads the snapshot, so a reload never replaces what the
// user typed: an untouched box takes the file's text; a changed one keeps the user's text, and
// when the file changed too its text is shown beside the box until the user saves or takes it.

export interface AgentsEdit {
  /** What the box shows. */
  text: string;
  /** The file's text the box was filled from or last seen as: a Save is made from it. */
  base: string;
  /** The file's text when it changed under a box the user had changed. */
  stored: string | null;
}

export function agentsEditOf(text: string): AgentsEdit {
  return { text, base: text, stored: null };
}

/** The edit after a snapshot whose AGENTS.md holds `stored`. */
export function withStoredAgents(edit: AgentsEdit, stored: string): AgentsEdit {
  if (edit.text === edit.base || edit.text === stored) return agentsEditOf(stored);
  if (stored === edit.base) return edit;
  // Shown beside the box: a Save now is made knowing this text, so it is the base.
  return { text: edit.text, base: stored, stored };
}
