import { describe, expect, it } from 'vitest';
import { fieldPatch, settingFields } from './settingsModel';

describe('inference settings card', () => {
  it('lists the plain fields of the snapshot, nested under "settings" or not', () => {
    const fields = settingFields({ settings: { ctx: 4096, flash: true, name: 'x', nested: { a: 1 }, list: [1] } });
    expect(fields.map((f) => f.key)).toEqual(['ctx', 'flash', 'name']);
    expect(settingFields({ threads: 8 })).toEqual([{ key: 'threads', value: 8 }]);
    expect(settingFields(null)).toEqual([]);
  });

  it.each([
    [{ key: 'ctx', value: 4096 }, ' 8192 ', { patch: { ctx: 8192 } }],
    [{ key: 'ctx', value: 4096 }, 'lots', { error: 'ctx takes a number' }],
    [{ key: 'ctx', value: 4096 }, '', { error: 'ctx takes a number' }],
    [{ key: 'flash', value: true }, 'false', { patch: { flash: false } }],
    [{ key: 'flash', value: true }, 'no', { error: 'flash takes true or false' }],
    [{ key: 'name', value: 'a' }, 'b c', { patch: { name: 'b c' } }],
    [{ key: 'dir', value: null }, '', { patch: { dir: null } }],
  ])('%j edited to %j', (field, input, expected) => {
    expect(fieldPatch(field, input)).toEqual(expected);
  });
});
