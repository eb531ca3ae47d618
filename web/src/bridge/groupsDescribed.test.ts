// Every bridge group method run once and each command call it makes checked against the
// command's arguments: the command exists, every key sent is one of its arguments, and no
// argument that cannot be left out is missing. A command the application registers is checked
// against the exported command description (and so are the fields of a record the method builds
// itself), and its method must call the generated binding; a command still to come is checked
// against the agreed command table of the contract tests.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

import { afterEach, describe, expect, it } from 'vitest';

import { describedArguments, type DescribedArguments } from '../generated/commands';
import { agreedTable, callProblems } from '../test/commandContract';
import { FakeIpc } from '../test/fakeIpc';
import { bridgeGroups } from './groups';

afterEach(() => {
  delete window.__orvexIpc;
});

describe('bridge groups against the command description', () => {
  const agreed = agreedTable();

  it('send only described keys and every argument that cannot be left out', async () => {
    // Distinct stand-ins for every parameter; a destructured parameter yields a text per member.
    const given = Array.from(
      { length: 6 },
      (_, i) =>
        new Proxy(
          {},
          {
            get: (_target, member) =>
              member === Symbol.toPrimitive || member === 'toString' ? () => `arg${i}` : `arg${i}.${String(member)}`,
          },
        ),
    );
    const problems: string[] = [];
    let methods = 0;
    for (const [groupName, group] of Object.entries(bridgeGroups)) {
      for (const [methodName, method] of Object.entries(group as Record<string, (...args: unknown[]) => unknown>)) {
        const ipc = new FakeIpc((command) =>
          command === 'plugin:dialog|open' ? ['/shots/a.png'] : { text: '' },
        ).install();
        await method(...given);
        methods += 1;
        const commands = ipc.calls.filter((c) => !c.command.startsWith('plugin:'));
        if (ipc.calls.length === 0) problems.push(`${groupName}.${methodName}: made no call`);
        for (const call of commands) {
          const found = callProblems(call, describedArguments, agreed, new Set(given));
          problems.push(...found.map((p) => `${groupName}.${methodName}: ${p}`));
        }
      }
    }
    expect(problems).toEqual([]);
    expect(methods).toBeGreaterThan(150);
  });

  it('call a registered command through its generated binding', () => {
    const source = readFileSync(resolve(process.cwd(), 'src/bridge/groups.ts'), 'utf8');
    const byName = [...source.matchAll(/call(?:<[^>]*>)?\('([a-z0-9_]+)'/g)].map((m) => m[1]);
    expect(byName.filter((name) => name in describedArguments.commands)).toEqual([]);
  });

  it('report a renamed key, a missing argument, a missing record field and an unknown command', () => {
    const described: DescribedArguments = {
      commands: {
        core_events_after: [
          { key: 'afterSequence', type: { kind: 'opaque' } },
          { key: 'limit', type: { kind: 'optional', of: { kind: 'opaque' } } },
        ],
        orvex_config_update: [{ key: 'request', type: { kind: 'named', name: 'Update' } }],
      },
      records: {
        Update: [
          { key: 'profile', optional: false, type: { kind: 'text' } },
          { key: 'apiKey', optional: true, type: { kind: 'optional', of: { kind: 'text' } } },
        ],
      },
    };
    const check = (command: string, args: unknown, given: unknown[] = []) =>
      callProblems({ command, args }, described, agreed, new Set(given));
    expect(check('core_events_after', { afterSequence: 1, limit: undefined })).toEqual([]);
    expect(check('core_events_after', { after_sequence: 1 })).toEqual([
      'core_events_after: unknown key after_sequence',
      'core_events_after: missing afterSequence',
    ]);
    expect(check('orvex_config_update', { request: { apiKey: 'k' } })).toEqual([
      'orvex_config_update.request: missing profile',
    ]);
    const passedThrough = {};
    expect(check('orvex_config_update', { request: passedThrough }, [passedThrough])).toEqual([]);
    // Not registered yet: the agreed table holds.
    expect(check('terminal_resize', { terminalId: 't', cols: 80 })).toEqual(['terminal_resize: missing rows']);
    expect(check('terminal_resizes', {})).toEqual(['terminal_resizes: no such command']);
  });
});
