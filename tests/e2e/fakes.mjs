// Fakes of the hosted services and files the window suites need, in one place: the web origin's
// device sign-in service, the hosted fine-tuning service, the hosted exploration service, the
// optimizer runtime and a ZIP writer for trace bundles.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { crc32 } from 'node:zlib';

const here = path.dirname(fileURLToPath(import.meta.url));
const optimizerTests = path.join(here, '..', 'optimizers');
/** The stand-in optimizer runtime's package folder (tests/optimizers/fake_runtime). */
export const FAKE_OPTIMIZER_RUNTIME = path.join(optimizerTests, 'fake_runtime');
/** The version of the optimizer runtime that the plugin's official channel installs. */
export const OPTIMIZER_RUNTIME_VERSION = '0.2.14';

/**
 * The optimizer runtime as the window suites give it to orvex-desktop, under `scratch`: our
 * stand-in runtime built into a wheel that the fake uv installs, a signed-in proposer home, a
 * Banking77 cookbook folder and a dummy OPENAI_API_KEY. The runtime's `gepa run` waits until the
 * file `runGate` exists (runtime_gate/sitecustomize.py), so a test sees a run live on any machine.
 * Returns {env, runGate}: env is the test's own environment without the variables that would
 * point the application at another runtime, plus those of this one.
 */
export function fakeOptimizerRuntime(scratch) {
  const wheels = path.join(scratch, 'wheels');
  const codexHome = path.join(scratch, 'proposer-home');
  const cookbook = path.join(scratch, 'cookbooks', 'banking77_container');
  const runGate = path.join(scratch, 'run-gate');
  for (const folder of [codexHome, cookbook]) mkdirSync(folder, { recursive: true });
  execFileSync('python3', [path.join(FAKE_OPTIMIZER_RUNTIME, 'build_wheel.py'), wheels, OPTIMIZER_RUNTIME_VERSION]);
  writeFileSync(path.join(codexHome, 'auth.json'), '{"fake": true}');
  writeFileSync(path.join(cookbook, 'orvex_service_app.py'), '#\n');
  writeFileSync(path.join(cookbook, 'gepa.toml'), '[run]\n[container]\n[dataset]\n[taskset]\n[gepa]\n[cache]\n[proposer]\n');
  const env = { ...process.env };
  for (const name of ['ORVEX_OPTIMIZER_FIXTURE_INSTALL', 'ORVEX_OPTIMIZER_DEV_MODE', 'ORVEX_OPTIMIZER_PROJECT_ROOT', 'ORVEX_OPTIMIZER_API_KEY']) {
    delete env[name];
  }
  Object.assign(env, {
    OPENAI_API_KEY: 'sk-e2e-dummy-0123456789',
    ORVEX_OPTIMIZER_HOME: path.join(scratch, 'optimizer-home'),
    ORVEX_OPTIMIZER_UV_PATH: path.join(optimizerTests, 'fake_uv', 'uv'),
    ORVEX_OPTIMIZER_LIVE_INSTALL: '1',
    FAKE_UV_WHEELHOUSE: wheels,
    FAKE_UV_LOG: path.join(scratch, 'uv.log'),
    ORVEX_OPTIMIZER_CODEX_HOME: codexHome,
    ORVEX_BANKING77_GEPA_COOKBOOK_ROOT: cookbook,
    PYTHONPATH: [path.join(here, 'runtime_gate'), process.env.PYTHONPATH].filter(Boolean).join(path.delimiter),
    ORVEX_E2E_RUN_GATE: runGate,
  });
  return { env, runGate };
}

/**
 * The web origin's device sign-in on 127.0.0.1: a pairing start that issues `code`, then one poll
 * still pending and one that hands over `key`; the verification page it links records that it
 * was opened. `routes(request, reply)` may answer further routes first (it returns true when it
 * did). Resolves to {server, origin, signIn: {starts, polls, opened}}.
 */
export async function startSignInService({ code = 'code-e2e', key = 'orvex-e2e-key', routes = () => false } = {}) {
  const signIn = { polls: 0, starts: 0, opened: null };
  const server = createServer((request, response) => {
    const reply = (status, body) => {
      response.writeHead(status, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify(body));
    };
    if (routes(request, reply)) return;
    if (request.method === 'POST' && request.url === '/api/auth/device/init') {
      signIn.starts += 1;
      return reply(200, { device_code: code, verification_uri: '/device?user_code=ABCD-EFGH', expires_in: 600 });
    }
    if (request.method === 'POST' && request.url === '/api/auth/device/token') {
      signIn.polls += 1;
      return signIn.polls === 1 ? reply(428, { error: 'authorization_pending' }) : reply(200, { orvex_api_key: key });
    }
    if (request.method === 'GET' && request.url.startsWith('/device')) {
      signIn.opened = request.url;
      return reply(200, {});
    }
    reply(404, {});
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, origin: `http://127.0.0.1:${server.address().port}`, signIn };
}

/**
 * A hosted service on 127.0.0.1 that answers only requests with the bearer `token` (401
 * "unauthorized" otherwise): `handle` gets each request with its url, path parts and whole body,
 * and `reply(status, body, type)`, which writes an object as JSON and a string as it is. While
 * `down()` says so, every request's connection is closed without an answer, as a service that
 * has stopped answering. Resolves to the listening server.
 */
async function startHostedService(token, handle, down = () => false) {
  const server = createServer((request, response) => {
    if (down()) return request.socket.destroy();
    const reply = (status, body, type = 'application/json') => {
      response.writeHead(status, { 'Content-Type': type });
      response.end(typeof body === 'string' ? body : JSON.stringify(body));
    };
    if (request.headers.authorization !== `Bearer ${token}`) return reply(401, { error: 'unauthorized' });
    const url = new URL(request.url, 'http://127.0.0.1');
    const parts = url.pathname.split('/').filter(Boolean);
    let body = '';
    request.on('data', (chunk) => (body += chunk));
    request.on('end', () => handle({ request, url, parts, body, reply }));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

/**
 * The hosted fine-tuning service on 127.0.0.1, speaking its four requests under /v1/runs with the
 * bearer `token`: a submission {"algorithm", "config_toml", "idempotency_key"} (the key becomes
 * the run's id), pages of the run's `events` after "after_sequence" (at most "limit") as
 * {"run_id", "events"}, the run's status, `statuses` in order with the last repeating, and a
 * cancel. Setting `refuseNext` to n makes the next n submissions answer 422 with `refusal` (a
 * refusal for good: a passing fault such as a 500 is only tried again).
 * Resolves to {server, origin, submissions, refuseNext, refusal}.
 */
export async function startFineTuningService({ token, statuses, events }) {
  const submissions = [];
  const service = { refuseNext: 0, refusal: 'trainer pool exhausted' };
  const runs = new Map();
  const server = await startHostedService(token, ({ request, url, parts, body, reply }) => {
    if (request.method === 'POST' && url.pathname === '/v1/runs') {
      const submitted = JSON.parse(body);
      submissions.push(submitted);
      if (service.refuseNext > 0) {
        service.refuseNext -= 1;
        return reply(422, { error: service.refusal });
      }
      runs.set(submitted.idempotency_key, { asked: 0 });
      return reply(200, { run_id: submitted.idempotency_key, status: 'queued' });
    }
    const run = parts[0] === 'v1' && parts[1] === 'runs' ? runs.get(decodeURIComponent(parts[2] ?? '')) : undefined;
    if (!run) return reply(404, { error: 'run_not_found' });
    if (request.method === 'GET' && parts.length === 3) {
      return reply(200, statuses[Math.min(run.asked++, statuses.length - 1)]);
    }
    if (request.method === 'GET' && parts[3] === 'optimizer-events') {
      const after = Number(url.searchParams.get('after_sequence') ?? 0);
      const limit = Number(url.searchParams.get('limit') ?? 500);
      return reply(200, { run_id: parts[2], events: events.filter((e) => e.sequence_number > after).slice(0, limit) });
    }
    if (request.method === 'POST' && parts[3] === 'cancel') return reply(200, { status: 'cancelling' });
    reply(404, { error: 'route_not_found' });
  });
  return Object.assign(service, { server, origin: `http://127.0.0.1:${server.address().port}`, submissions });
}

/**
 * The hosted exploration service (hosted VASK runs) on 127.0.0.1, speaking its five requests:
 * POST /v1/runs {"algorithm", "idempotency_key", "config_json"}, GET /v1/runs/{id}/goex-events
 * ?after_seq=&limit= (NDJSON), GET /v1/runs/{id}, GET /v1/runs/{id}/state/batch and POST
 * /v1/runs/{id}/cancel. A submitted run (named by its idempotency key) takes the next of
 * `outcomes` (its final status reply, such as {status: 'failed', error: '...'}) and goes on in
 * time as the service would: rollout n is written `step` ms after rollout n - 1 (the first one
 * `step` ms after the submission); `step` ms after the last of `rollouts` (or of the outcome's own
 * `rollouts`), the service's finish event is written and its status turns final in the same
 * instant. Its state batch is the board as far as it has got. `down(ms)` makes the service answer
 * nothing for that long from now (its runs go on meanwhile). Returns {server, origin, runs, down}:
 * runs maps a run id to {events(), outcome}.
 */
export async function startExplorationService({ token, outcomes, rollouts = 6, step = 250 }) {
  const runs = new Map();
  let next = 0;
  let downUntil = 0;
  const length = (run) => run.outcome.rollouts ?? rollouts;
  const written = (run) => Math.min(Math.floor((Date.now() - run.submitted) / step), length(run) + 1);
  const events = (run) =>
    Array.from({ length: written(run) }, (_, i) => ({
      schema_version: 'optimizer_event.v1',
      sequence_number: i + 1,
      type: i < length(run) ? 'goex.rollout.finished' : 'goex.run_finished',
      delta: i < length(run) ? { rollout: i + 1 } : {},
    }));
  const server = await startHostedService(token, ({ request, url, parts, body, reply }) => {
    if (request.method === 'POST' && url.pathname === '/v1/runs') {
      const submitted = JSON.parse(body);
      if (!runs.has(submitted.idempotency_key)) {
        const run = { submitted: Date.now(), outcome: outcomes[Math.min(next++, outcomes.length - 1)] };
        run.events = () => events(run);
        runs.set(submitted.idempotency_key, run);
      }
      return reply(200, { run_id: submitted.idempotency_key, status: 'queued' });
    }
    const run = parts[0] === 'v1' && parts[1] === 'runs' ? runs.get(decodeURIComponent(parts[2] ?? '')) : undefined;
    if (!run) return reply(404, { error: 'run_not_found' });
    if (request.method === 'GET' && parts.length === 3) {
      const { rollouts: _, ...outcome } = run.outcome;
      return reply(200, written(run) > length(run) ? outcome : { status: 'running' });
    }
    if (request.method === 'GET' && parts[3] === 'goex-events') {
      const after = Number(url.searchParams.get('after_seq') ?? 0);
      const limit = Number(url.searchParams.get('limit') ?? 5000);
      const page = events(run).filter((e) => e.sequence_number > after).slice(0, limit);
      return reply(200, page.map((e) => `${JSON.stringify(e)}\n`).join(''), 'application/x-ndjson');
    }
    if (request.method === 'GET' && parts[3] === 'state' && parts[4] === 'batch') {
      return reply(200, { slices: { board: { rollouts: Math.min(written(run), length(run)) } } });
    }
    if (request.method === 'POST' && parts[3] === 'cancel') return reply(200, {});
    reply(404, { error: 'route_not_found' });
  }, () => Date.now() < downUntil);
  const down = (ms) => (downUntil = Date.now() + ms);
  return { server, origin: `http://127.0.0.1:${server.address().port}`, runs, down };
}

/** A ZIP archive of stored (uncompressed) entries: {name: text}. */
export function zip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of Object.entries(entries)) {
    const data = Buffer.from(text);
    const nameBytes = Buffer.from(name);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += 30 + nameBytes.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(Object.keys(entries).length, 8);
  end.writeUInt16LE(Object.keys(entries).length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}
