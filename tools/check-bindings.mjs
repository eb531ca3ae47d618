#!/usr/bin/env node
// Checks that a generated bindings module lists exactly the given commands, in the given order:
// one function per command, named by the camelCase form of its name, calling that command.
//
// Usage: node tools/check-bindings.mjs <bindings.ts> <names.txt>
//   names.txt: one command name per line, in description order (orvex-contract-export --names).

import { readFileSync } from "node:fs";

function camelCase(name) {
  return name.replace(/^_+/, "").replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());
}

const [bindingsPath, namesPath] = process.argv.slice(2);
if (!bindingsPath || !namesPath) {
  process.stderr.write("usage: check-bindings.mjs <bindings.ts> <names.txt>\n");
  process.exit(2);
}
const expected = readFileSync(namesPath, "utf8").split("\n").filter((line) => line.length > 0);
const source = readFileSync(bindingsPath, "utf8");

// Each generated function: its name, and the command it invokes.
const found = [];
const fnPattern = /^export async function (\w+)\(/gm;
let match;
while ((match = fnPattern.exec(source)) !== null) {
  const rest = source.slice(match.index);
  const end = rest.indexOf("\n}\n");
  const body = end < 0 ? rest : rest.slice(0, end);
  const call = /invoke<.*?>\("([a-z0-9_]+)"/.exec(body);
  found.push({ fn: match[1], command: call ? call[1] : null });
}

const problems = [];
if (found.length !== expected.length) {
  problems.push(`${found.length} functions for ${expected.length} registered commands`);
}
for (let i = 0; i < Math.max(found.length, expected.length); i++) {
  const want = expected[i];
  const got = found[i];
  if (!got) {
    problems.push(`#${i}: no function for ${want}`);
  } else if (!want) {
    problems.push(`#${i}: function ${got.fn} calls ${got.command}, which is not registered here`);
  } else if (got.command !== want || got.fn !== camelCase(want)) {
    problems.push(`#${i}: expected ${camelCase(want)} calling ${want}, found ${got.fn} calling ${got.command}`);
  }
}
if (problems.length) {
  process.stderr.write(`bindings do not match the registered commands:\n  ${problems.join("\n  ")}\n`);
  process.exit(1);
}
process.stdout.write(`bindings list the ${expected.length} registered commands in description order\n`);
