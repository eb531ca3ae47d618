import { describe, expect, it } from 'vitest';

import { TerminalFeed, terminalShortcut } from './terminalFeed';

const data = (sequence: number, text: string, terminalId = 't1') => ({ terminalId, sequence, kind: 'output', dataBase64: btoa(text) });
const decoder = new TextDecoder();

describe('terminal output', () => {
  it('writes each sequence once, in order, whether from the snapshot or live', () => {
    const written: string[] = [];
    const feed = new TerminalFeed('t1', (chunk) => written.push(typeof chunk === 'string' ? chunk : decoder.decode(chunk)));
    feed.apply([data(2, 'b')]); // live, before the snapshot answers
    feed.apply([data(3, 'c'), data(1, 'a'), data(2, 'b'), data(9, 'other', 't2')]);
    feed.apply([data(3, 'c')]);
    expect(written).toEqual(['b', 'a', 'c']);
  });

  it.each([
    [{ kind: 'exit', exitCode: 3 }, '[process exited 3]', 'exited'],
    [{ kind: 'exit', exitCode: null }, '[process exited]', 'exited'],
    [{ kind: 'error', message: 'read failed' }, '[terminal error: read failed]', 'failed'],
  ])('closes with %o', (event, line, state) => {
    const written: string[] = [];
    const feed = new TerminalFeed('t1', (chunk) => written.push(String(chunk)));
    feed.apply([{ terminalId: 't1', sequence: 1, ...event }]);
    expect(written.join('').trim()).toBe(line);
    expect(feed.state).toBe(state);
  });

  it.each([
    [{ key: 'j', ctrlKey: true }, 'toggle'],
    [{ key: 'j', metaKey: true }, 'toggle'],
    [{ key: 'T', ctrlKey: true, shiftKey: true }, 'new'],
    [{ key: 't', ctrlKey: true }, null],
    [{ key: 'j' }, null],
    [{ key: 'j', ctrlKey: true, altKey: true }, null],
  ])('reads the shortcut %o as %s', (keys, action) => {
    expect(terminalShortcut({ ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...keys })).toBe(action);
  });
});
