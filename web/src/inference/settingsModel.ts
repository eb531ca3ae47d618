// The local inference daemon's settings as the Inference card edits them: each plain field of
// the snapshot is one input, and a change sends a patch with that one field, typed like the
// value it replaces.
import type { JsonValue } from '../generated/commands';

export interface SettingField {
  key: string;
  value: string | number | boolean | null;
}

export function settingFields(body: JsonValue): SettingField[] {
  if (typeof body !== 'object' || body === null || Array.isArray(body)) return [];
  const source = typeof body.settings === 'object' && body.settings !== null && !Array.isArray(body.settings) ? body.settings : body;
  return Object.entries(source)
    .filter((entry): entry is [string, string | number | boolean | null] => entry[1] === null || typeof entry[1] !== 'object')
    .map(([key, value]) => ({ key, value }))
    .sort((a, b) => a.key.localeCompare(b.key));
}

/** The patch for one edited field, or an error text when the input does not fit the field. */
export function fieldPatch(field: SettingField, input: string): { patch: Record<string, JsonValue> } | { error: string } {
  const text = input.trim();
  if (typeof field.value === 'number') {
    const n = Number(text);
    if (text === '' || !Number.isFinite(n)) return { error: `${field.key} takes a number` };
    return { patch: { [field.key]: n } };
  }
  if (typeof field.value === 'boolean') {
    if (text !== 'true' && text !== 'false') return { error: `${field.key} takes true or false` };
    return { patch: { [field.key]: text === 'true' } };
  }
  if (field.value === null && text === '') return { patch: { [field.key]: null } };
  return { patch: { [field.key]: input } };
}
