import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { renderMarkdown } from '../view/Markdown';
import { FakeIpc } from '../test/fakeIpc';
import { installLinkClicks } from './links';

describe('link clicks', () => {
  let ipc: FakeIpc;
  let notices: string[];
  let stop: () => void;
  let conversation: string | null;

  beforeEach(() => {
    ipc = new FakeIpc((command, args) => {
      if (command === 'workspace_open_file' && (args as { target: string }).target === '/') {
        throw { code: 'internal', message: '/ lies outside the folders this conversation may read' };
      }
      return null;
    });
    window.__orvexIpc = ipc;
    notices = [];
    conversation = 'c1';
    stop = installLinkClicks(document, { conversation: () => conversation, notice: (text) => notices.push(text) });
  });
  afterEach(() => {
    stop();
    document.body.innerHTML = '';
    delete window.__orvexIpc;
  });

  /** Clicks the link named `name` in the rendered answer; whether the engine may follow it. */
  const click = (name: string) => {
    const link = [...document.querySelectorAll('a')].find((a) => a.textContent === name)!;
    return link.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0 }));
  };
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

  it('never lets a link of an answer navigate, and opens each kind where it belongs', async () => {
    const answer = document.createElement('div');
    answer.className = 'markdown';
    answer.innerHTML = renderMarkdown(
      ['[rel](src/main.cpp)', '[abs](/home/u/x.cpp)', '[uri](file:///home/u/x.cpp)', '[root](/)', '[query](?x=1)', '[frag](#top)',
        '[web](https://example.com/a)', '[mail](mailto:a@example.com)', '[script](javascript:alert(1))'].join(' '),
    );
    document.body.append(answer);
    const cases: Array<[string, { command: string; args: unknown } | null, RegExp | null]> = [
      ['rel', { command: 'workspace_open_file', args: { sessionId: 'c1', target: 'src/main.cpp' } }, null],
      ['abs', { command: 'workspace_open_file', args: { sessionId: 'c1', target: '/home/u/x.cpp' } }, null],
      ['uri', { command: 'workspace_open_file', args: { sessionId: 'c1', target: 'file:///home/u/x.cpp' } }, null],
      ['root', { command: 'workspace_open_file', args: { sessionId: 'c1', target: '/' } }, /outside the folders/],
      ['query', null, /points into the page/],
      ['frag', null, /points into the page/],
      ['web', { command: 'plugin:opener|open_url', args: { url: 'https://example.com/a' } }, null],
      ['mail', { command: 'plugin:opener|open_url', args: { url: 'mailto:a@example.com' } }, null],
      ['script', null, /no address/],
    ];
    for (const [name, call, notice] of cases) {
      ipc.calls = [];
      notices = [];
      expect(click(name), name).toBe(false);
      await settle();
      expect(ipc.calls, name).toEqual(call ? [call] : []);
      if (notice) expect(notices.join(' '), name).toMatch(notice);
      else expect(notices, name).toEqual([]);
    }
  });

  it('takes links of the page itself too, and says that file links need a conversation', async () => {
    conversation = null;
    document.body.innerHTML = '<a href="https://example.com/sign-in" target="_blank">sign in</a><a href="notes.md">notes</a><a>plain</a>';
    expect(click('sign in')).toBe(false);
    expect(click('notes')).toBe(false);
    expect(click('plain')).toBe(true);
    await settle();
    expect(ipc.calls).toEqual([{ command: 'plugin:opener|open_url', args: { url: 'https://example.com/sign-in' } }]);
    expect(notices).toEqual(['File links open from a conversation: open the conversation first.']);
  });
});
