#!/usr/bin/env node
// Generates the page's command bindings (a TypeScript module) from the command description that
// orvex-contract-export writes. One async function per command, in description order, named by
// the camelCase form of the command name; its parameters are the command's arguments in order,
// sent as one object keyed by their camelCase keys. A command that can fail resolves to
// {status: "ok", data} or {status: "error", error}; a failure of the bridge itself (a thrown
// Error) is passed on unchanged. A command that cannot fail resolves to its result directly.
// Last comes `describedArguments`, the commands' arguments and the records' fields as data.
//
// Usage: node tools/gen-bindings.mjs <description.json> <output.ts> [--invoke-from <module>]
//   --invoke-from  the module that exports
//                    invoke<T>(command: string, args?: Record<string, unknown>): Promise<T>
//                  (default "./invoke")

import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { dirname } from "node:path";

const RESERVED = new Set(
  ("break case catch class const continue debugger default delete do else enum export extends " +
    "false finally for function if import in instanceof new null return super switch this throw " +
    "true try typeof var void while with yield let static implements interface package private " +
    "protected public await arguments eval").split(" "),
);

function fail(message) {
  process.stderr.write(`gen-bindings: ${message}\n`);
  process.exit(1);
}

function parseArgs(argv) {
  const positional = [];
  let invokeFrom = "./invoke";
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--invoke-from") {
      if (i + 1 >= argv.length) fail("--invoke-from needs a module");
      invokeFrom = argv[++i];
    } else if (argv[i].startsWith("--")) {
      fail(`unknown option ${argv[i]}`);
    } else {
      positional.push(argv[i]);
    }
  }
  if (positional.length !== 2) fail("usage: gen-bindings.mjs <description.json> <output.ts> [--invoke-from <module>]");
  return { input: positional[0], output: positional[1], invokeFrom };
}

function camelCase(name) {
  return name.replace(/^_+/, "").replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());
}

function identifier(name) {
  return RESERVED.has(name) ? `${name}_` : name;
}

function docComment(docs, indent = "") {
  if (!docs) return "";
  const lines = docs.split("\n").map((line) => line.replace(/\*\//g, "*\\/"));
  return `${indent}/**\n${lines.map((l) => `${indent} *${l}`).join("\n")}\n${indent} */\n`;
}

// The TypeScript form of a type description.
function tsType(type, names) {
  switch (type.kind) {
    case "text":
      return "string";
    case "boolean":
      return "boolean";
    case "integer":
    case "number":
      return "number";
    case "unit":
      return "null";
    case "opaque":
      return "JsonValue";
    case "optional":
      return `${tsType(type.of, names)} | null`;
    case "list": {
      const inner = tsType(type.of, names);
      return inner.includes(" ") ? `(${inner})[]` : `${inner}[]`;
    }
    case "map":
      return `{ [key: string]: ${tsType(type.of, names)} }`;
    case "named":
      if (!names.has(type.name)) fail(`type ${type.name} is referred to but not in the catalog`);
      return type.name;
    default:
      fail(`unknown type kind ${JSON.stringify(type.kind)}`);
  }
}

function fieldsType(fields, names, extra = []) {
  const members = [...extra];
  for (const f of fields) {
    const key = /^[A-Za-z_$][A-Za-z0-9_$]*$/.test(f.key) ? f.key : JSON.stringify(f.key);
    members.push(`${docComment(f.docs, "  ")}  ${key}${f.optional ? "?" : ""}: ${tsType(f.type, names)};`);
  }
  return members.length ? `{\n${members.join("\n")}\n}` : "Record<string, never>";
}

function namedType(type, names) {
  let body;
  if (type.kind === "struct") {
    body = fieldsType(type.fields, names);
  } else if (type.kind === "enum") {
    const variants = type.variants.map((v) => {
      if (type.tag) return fieldsType(v.fields ?? [], names, [`  ${JSON.stringify(type.tag)}: ${JSON.stringify(v.word)};`]);
      if (v.fields) return `{ ${JSON.stringify(v.word)}: ${fieldsType(v.fields, names)} }`;
      return JSON.stringify(v.word);
    });
    body = variants.length ? variants.join(" | ") : "never";
  } else {
    fail(`type ${type.name} has unknown kind ${JSON.stringify(type.kind)}`);
  }
  return `${docComment(type.docs)}export type ${type.name} = ${body};\n`;
}

function commandFunction(command, names) {
  const fn = camelCase(command.name);
  const params = command.arguments.map((a) => ({
    key: a.key,
    local: identifier(a.key),
    type: tsType(a.type, names),
  }));
  const signature = params.map((p) => `${p.local}: ${p.type}`).join(", ");
  const object = params.map((p) => (p.local === p.key ? p.key : `${p.key}: ${p.local}`)).join(", ");
  const ok = tsType(command.result.ok, names);
  const call = `invoke<${ok}>(${JSON.stringify(command.name)}${params.length ? `, { ${object} }` : ""})`;
  let text = docComment(command.docs);
  if (command.result.error) {
    const error = tsType(command.result.error, names);
    text +=
      `export async function ${fn}(${signature}): Promise<Result<${ok}, ${error}>> {\n` +
      `  try {\n` +
      `    return { status: "ok", data: await ${call} };\n` +
      `  } catch (e) {\n` +
      `    if (e instanceof Error) throw e;\n` +
      `    return { status: "error", error: e as ${error} };\n` +
      `  }\n` +
      `}\n`;
  } else {
    text += `export async function ${fn}(${signature}): Promise<${ok}> {\n  return await ${call};\n}\n`;
  }
  return text;
}

// The arguments of every command and the fields of every record, as data, so that callers
// written by hand (the page's bridge groups) can be checked against the description.
function describedArguments(commands, named) {
  const shape = (type) => ({
    kind: type.kind,
    ...(type.name !== undefined && { name: type.name }),
    ...(type.of !== undefined && { of: shape(type.of) }),
  });
  const entries = (pairs) =>
    pairs.map(([key, value]) => `    ${JSON.stringify(key)}: ${JSON.stringify(value)},\n`).join("");
  const argumentsOf = commands.map((c) => [c.name, c.arguments.map((a) => ({ key: a.key, type: shape(a.type) }))]);
  const fieldsOf = named
    .filter((t) => t.kind === "struct")
    .map((t) => [t.name, t.fields.map((f) => ({ key: f.key, optional: f.optional, type: shape(f.type) }))]);
  return (
    "export type DescribedType = { kind: string; name?: string; of?: DescribedType };\n" +
    "export type DescribedArguments = {\n" +
    "  commands: { [command: string]: { key: string; type: DescribedType }[] };\n" +
    "  records: { [record: string]: { key: string; optional: boolean; type: DescribedType }[] };\n" +
    "};\n" +
    "/** Each command's arguments and each record's fields, as the description gives them. */\n" +
    "export const describedArguments: DescribedArguments = {\n" +
    `  commands: {\n${entries(argumentsOf)}  },\n` +
    `  records: {\n${entries(fieldsOf)}  },\n` +
    "};\n"
  );
}

function generate(description, invokeFrom = "./invoke") {
  if (!description || !Array.isArray(description.commands) || typeof description.types !== "object") {
    fail("the description must hold a commands list and a types catalog");
  }
  const named = Object.values(description.types).filter((t) => t.kind !== "generic");
  const names = new Set(named.map((t) => t.name));
  const seen = new Set();
  for (const c of description.commands) {
    if (!/^[a-z][a-z0-9_]*$/.test(c.name)) fail(`bad command name ${JSON.stringify(c.name)}`);
    const fn = camelCase(c.name);
    if (seen.has(fn)) fail(`two commands give the function name ${fn}`);
    seen.add(fn);
  }

  const parts = [
    "// Generated from the command description by tools/gen-bindings.mjs. Do not edit.\n",
    "/* eslint-disable */\n",
    `import { invoke } from ${JSON.stringify(invokeFrom)};\n`,
    "\nexport type JsonValue = null | boolean | number | string | JsonValue[] | { [key: string]: JsonValue };\n",
    'export type Result<T, E> = { status: "ok"; data: T } | { status: "error"; error: E };\n',
  ];
  for (const type of [...named].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))) {
    parts.push("\n" + namedType(type, names));
  }
  for (const command of description.commands) parts.push("\n" + commandFunction(command, names));
  parts.push("\n" + describedArguments(description.commands, named));
  return parts.join("");
}

function main() {
  const { input, output, invokeFrom } = parseArgs(process.argv.slice(2));
  let description;
  try {
    description = JSON.parse(readFileSync(input, "utf8"));
  } catch (e) {
    fail(`read ${input}: ${e.message}`);
  }
  const text = generate(description, invokeFrom);
  // Unchanged bindings keep their file and time, so the page that is built from them is not
  // built again.
  if (existsSync(output) && readFileSync(output, "utf8") === text) return;
  mkdirSync(dirname(output), { recursive: true });
  const temporary = `${output}.${process.pid}.tmp`;
  writeFileSync(temporary, text);
  renameSync(temporary, output);
}

main();
