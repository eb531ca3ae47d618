import { describe, expect, it } from 'vitest';

import { errorText, isUnknownCommand } from './errors';

describe('rejections', () => {
  it('read as text', () => {
    expect(errorText('Command x not found')).toBe('Command x not found');
    expect(errorText({ code: 'io', message: 'Screenshot is unavailable', detail: 'ENOENT' })).toBe('Screenshot is unavailable');
    expect(errorText(new Error('bridge down'))).toBe('bridge down');
    expect(errorText({ other: 1 })).toBe('{"other":1}');
  });

  it('tell an unknown command apart', () => {
    const cases: Array<[unknown, boolean]> = [
      ['Command core_diagnostics not found', true],
      ['command  foo_bar was not found', true],
      ['Unknown command: foo', true],
      ['Command plugin:window|set_title not allowed by ACL', false],
      [{ code: 'internal', message: 'Command x not found', detail: '' }, true],
      ['commands not found', false],
      ['not found', false],
    ];
    for (const [error, expected] of cases) expect(isUnknownCommand(error), JSON.stringify(error)).toBe(expected);
  });
});
