// The page's command contract as tests check it: the exported command description for commands
// the application registers, and the agreed command table of the contract tests for commands
// still to come. A recorded call is checked for its command and the keys of its arguments.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

import { describedArguments, type DescribedArguments } from '../generated/commands';
import type { RecordedCall } from './fakeIpc';

interface Argument {
  key: string;
  mayBeLeftOut: boolean;
  record?: string; // the described record the value must be
}

/** The agreed table: name|mode|arguments ("key type; ...", "?" marks an optional type)|... */
export function agreedTable(): Map<string, Argument[]> {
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

/** The problems of every recorded call of a view, checked against the description and the table. */
export function viewCallProblems(calls: RecordedCall[]): string[] {
  const agreed = agreedTable();
  return calls.filter((c) => !c.command.startsWith('plugin:')).flatMap((c) => callProblems(c, describedArguments, agreed, new Set()));
}
