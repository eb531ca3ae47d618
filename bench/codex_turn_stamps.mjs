#!/usr/bin/env node
// Stands between the application and the coding agent for the turn benchmark: starts the agent
// named by ORVEX_STAMP_AGENT with this program's arguments, passes both standard streams through
// unchanged, and appends one JSON line to ORVEX_STAMP_LOG when a "turn/start" request reaches the
// agent ({"what": "turn_start", "at_ms"}) and when the agent writes a streamed answer piece
// ({"what": "delta", "at_ms"}), so the benchmark can tell the agent's time from the
// application's. Wall-clock milliseconds, as the benchmark stamps.
import { spawn } from 'node:child_process';
import { appendFileSync } from 'node:fs';

const log = process.env.ORVEX_STAMP_LOG;
const agent = spawn(process.env.ORVEX_STAMP_AGENT, process.argv.slice(2), { stdio: ['pipe', 'pipe', 'inherit'] });
const now = () => performance.timeOrigin + performance.now();
const stamp = (what, at) => appendFileSync(log, JSON.stringify({ what, at_ms: at }) + '\n');

process.stdin.on('data', (chunk) => {
  const at = now();
  agent.stdin.write(chunk);
  if (chunk.includes('"method":"turn/start"')) stamp('turn_start', at);
});
process.stdin.on('end', () => agent.stdin.end());
agent.stdout.on('data', (chunk) => {
  const at = now();
  process.stdout.write(chunk);
  if (chunk.includes('"method":"item/agentMessage/delta"')) stamp('delta', at);
});
agent.on('exit', (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => agent.kill(signal));
