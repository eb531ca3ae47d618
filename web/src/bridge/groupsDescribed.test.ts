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
import { FakeIpc, type RecordedCall } from '../test/fakeIpc';
import { bridgeGroups } from './groups';

interface Argument {
  key: string;
  mayBeLeftOut: boolean;
  record?: string; // the described record the value must be
}

/** The agreed table: name|mode|arguments ("key type; ...", "?" marks an optional type)|... */
function agreedTable(): Map<string, Argument[]> {
  // Tests run from web/, the page's folder in the checkout.
  const path = resolve(process.cwd(), '../tests/contract/command_table.txt');
  const table = new Map<string, Argument[]>();
  for (const line of readFileSync(path, 'utf8').split('\n')) {
    if (!/^[a-z]/.test(line)) continue;
    const [name, , args] = line.split('|');
    const list = args
      .split(';')
      .map((part) => part.trim())
      .filter((part) => part.length > 0)
      .map((part) => {
        const [key, type] = part.split(' ');
        return { key, mayBeLeftOut: type.endsWith('?') };
      });
    table.set(name, list);
  }
  return table;
}

function describedCommands(described: DescribedArguments): Map<string, Argument[]> {
  const out = new Map<string, Argument[]>();
  for (const [name, args] of Object.entries(described.commands)) {
    out.set(
      name,
      args.map((a) => ({
        key: a.key,
        mayBeLeftOut: a.type.kind === 'optional',
        record: a.type.kind === 'named' && a.type.name && described.records[a.type.name] ? a.type.name : undefined,
      })),
    );
  }
  return out;
}

/** What is wrong with `value` as an argument object of `args` (nothing when it fits). */
function keyProblems(where: string, value: unknown, args: Argument[]): string[] {
  if (value === undefined) value = {};
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return [`${where}: not an object`];
  const sent = Object.entries(value as Record<string, unknown>).filter(([, v]) => v !== undefined);
  const known = new Set(args.map((a) => a.key));
  const problems = sent.filter(([key]) => !known.has(key)).map(([key]) => `${where}: unknown key ${key}`);
  for (const a of args) {
    if (!a.mayBeLeftOut && !sent.some(([key]) => key === a.key)) problems.push(`${where}: missing ${a.key}`);
  }
  return problems;
}

/** The problems of one recorded call; `given` are the values the test passed in. */
export function callProblems(
  call: RecordedCall,
  described: DescribedArguments,
  agreed: Map<string, Argument[]>,
  given: Set<unknown>,
): string[] {
  const registered = describedCommands(described).get(call.command);
  const args = registered ?? agreed.get(call.command);
  if (!args) return [`${call.command}: no such command`];
  const problems = keyProblems(call.command, call.args, args);
  if (!registered || problems.length) return problems;
  // A record the method builds itself is checked field by field; one the caller passes is the
  // caller's to build.
  for (const a of args) {
    const value = (call.args as Record<string, unknown> | undefined)?.[a.key];
    if (!a.record || value === undefined || value === null || given.has(value)) continue;
    const fields = described.records[a.record].map((f) => ({
      key: f.key,
      mayBeLeftOut: f.optional || f.type.kind === 'optional',
    }));
    problems.push(...keyProblems(`${call.command}.${a.key}`, value, fields));
  }
  return problems;
}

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
    expect(byName.length).toBeGreaterThan(0);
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
