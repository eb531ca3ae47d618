// The advanced connection (the four fields of config.toml's connection) as the Settings view
// edits it. Other writers change config.toml too, so each read meets the user's edit field by
// field, as the AGENTS.md editor meets the file: a field the user did not change follows what is
// stored; a changed one keeps the user's text, and when the stored value changed too it is shown
// beside the field until the user saves (a Save then is made knowing it) or takes it.

export const CONNECTION_KEYS = ['profile', 'backendUrl', 'envFile', 'apiKeyEnv'] as const;
export type ConnectionKey = (typeof CONNECTION_KEYS)[number];
export type Connection = Record<ConnectionKey, string>;

export interface ConnectionEdit {
  /** What the fields show. */
  draft: Connection;
  /** The stored values the fields were filled from or last seen as: a field differs from it when changed. */
  base: Connection;
  /** The stored value of each field that changed while the user had changed it too. */
  stored: Partial<Connection>;
}

export function connectionEditOf(connection: Connection): ConnectionEdit {
  return { draft: { ...connection }, base: { ...connection }, stored: {} };
}

/** Whether any field holds a value the user changed and has not saved. */
export function connectionChanged(edit: ConnectionEdit | null): boolean {
  return edit !== null && CONNECTION_KEYS.some((key) => edit.draft[key] !== edit.base[key]);
}

/** The edit after a read that found `stored`; null once no field differs from it. */
export function withStoredConnection(edit: ConnectionEdit | null, stored: Connection): ConnectionEdit | null {
  if (!edit) return null;
  const next: ConnectionEdit = { draft: { ...edit.draft }, base: { ...edit.base }, stored: { ...edit.stored } };
  for (const key of CONNECTION_KEYS) {
    if (edit.draft[key] === edit.base[key] || edit.draft[key] === stored[key]) {
      next.draft[key] = stored[key];
      next.base[key] = stored[key];
      delete next.stored[key];
    } else if (stored[key] !== edit.base[key]) {
      next.base[key] = stored[key];
      next.stored[key] = stored[key];
    }
  }
  return connectionChanged(next) ? next : null;
}

/** The fields whose stored value, shown beside them, is new in `after` (not shown in `before`). */
export function newlyStored(before: ConnectionEdit | null, after: ConnectionEdit | null): ConnectionKey[] {
  return CONNECTION_KEYS.filter((key) => after?.stored[key] !== undefined && after.stored[key] !== before?.stored[key]);
}

/** The edit once `saved` was stored from it: what was typed after the Save stays changed. */
export function savedConnection(edit: ConnectionEdit | null, saved: Connection): ConnectionEdit | null {
  if (!edit) return null;
  const next: ConnectionEdit = { draft: edit.draft, base: { ...saved }, stored: {} };
  return connectionChanged(next) ? next : null;
}
