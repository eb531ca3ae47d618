// Idle memory of orvex-desktop with a conversation open. A first start, driven by WebDriver,
// points the page's stored layout at a conversation and checks that the page opens it; then the
// application is started on its own on the same data root (so it opens the conversation at
// start-up), and after an idle spell the proportional set size (PSS) and resident set size (RSS)
// of the application and every process below it are summed. The driver is gone by then: it maps
// the same WebKit libraries, and its share of them would lower the PSS read. Other WebKit programs
// running on the machine lower it as well; the "own" figure (bench/resident_pages.mjs, needs root)
// does not depend on them.
// A measurement, not a test: it asserts nothing.
//
// usage (from the checkout, with a display or under xvfb-run and dbus-run-session):
//   node bench/conversation_memory.mjs [build-dir] [idle-seconds] [runs]
// ORVEX_DESKTOP_HARDWARE_ACCELERATION=always measures the web view with GPU compositing.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { distinctResidentKiB } from './resident_pages.mjs';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build'));
const idle = Number(process.argv[3] ?? 8);
const runs = Number(process.argv[4] ?? 3);
const program = path.join(build, 'bin', 'orvex-desktop');
const require = createRequire(path.join(root, 'web', 'package.json'));
const { Builder, By, until } = require('selenium-webdriver');

const dataRoot = mkdtempSync(path.join(tmpdir(), 'orvex-conversation-bench-'));
// A window under automation composites with the GPU unless told otherwise; measure what users get.
const policy = process.env.ORVEX_DESKTOP_HARDWARE_ACCELERATION ?? 'never';
const env = { ...process.env, ORVEX_DESKTOP_HARDWARE_ACCELERATION: policy, ORVEX_DESKTOP_DATA_ROOT: dataRoot };
const conversation = 'bench-conversation';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function descendants(pid) {
  const out = [];
  let listed = '';
  try {
    listed = execFileSync('ps', ['-o', 'pid=', '--ppid', String(pid)], { encoding: 'utf8' });
  } catch {
    return out; // ps answers 1 when the process has no children
  }
  for (const line of listed.split('\n')) {
    const child = Number(line.trim());
    if (child) out.push(child, ...descendants(child));
  }
  return out;
}

function kib(pid, file, field) {
  try {
    const match = readFileSync(`/proc/${pid}/${file}`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'));
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
}

// Whether some file below `dir` holds `text` (in UTF-8 or UTF-16, as SQLite may store it).
function stored(dir, text) {
  const wanted = [Buffer.from(text, 'utf8'), Buffer.from(text, 'utf16le')];
  for (const name of readdirSync(dir)) {
    const file = path.join(dir, name);
    const info = statSync(file);
    if (info.isDirectory() ? stored(file, text) : wanted.some((w) => readFileSync(file).includes(w))) return true;
  }
  return false;
}

async function seed() {
  const port = await new Promise((resolve) => {
    const server = createServer().listen(0, '127.0.0.1', () => {
      const { port: p } = server.address();
      server.close(() => resolve(p));
    });
  });
  const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: 'ignore' });
  await sleep(500);
  let driver;
  try {
    driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({ browserName: 'orvex-desktop', 'webkitgtk:browserOptions': { binary: program, args: ['--automation'] } })
      .build();
    await driver.wait(until.elementLocated(By.css('[data-testid="landing"]')), 15_000);
    await driver.executeScript(
      `localStorage.setItem('orvex.preferences.v1', JSON.stringify({schemaVersion: 5, layout: {last: {selectedConversationId: '${conversation}'}}}));`,
    );
    await driver.navigate().refresh();
    await driver.wait(until.elementLocated(By.css('[data-testid="chat"]')), 15_000);
  } finally {
    if (driver) await driver.quit().catch(() => undefined);
    driverProcess.kill();
  }
  await sleep(1000);
  if (!stored(path.join(dataRoot, 'webview'), conversation)) throw new Error('the page did not keep its layout');
}

async function measure() {
  const child = spawn(program, [], { env: { ...env, ORVEX_DESKTOP_STARTUP_TIMING: '1' }, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => (log += chunk));
  const exited = new Promise((resolve) => child.on('exit', resolve));
  for (let i = 0; i < 300 && !/page loaded/.test(log) && child.exitCode === null; i += 1) await sleep(100);
  if (!/page loaded/.test(log)) {
    child.kill();
    throw new Error(`the page did not load; the program said:\n${log}`);
  }
  await sleep(idle * 1000);
  const pids = [child.pid, ...descendants(child.pid)];
  const pss = pids.reduce((sum, pid) => sum + kib(pid, 'smaps_rollup', 'Pss'), 0);
  const rss = pids.reduce((sum, pid) => sum + kib(pid, 'status', 'VmRSS'), 0);
  const own = distinctResidentKiB(pids);
  child.kill('SIGTERM');
  await exited;
  // The next start begins once the WebKit processes of this one are gone too.
  for (let i = 0; i < 100 && pids.some((pid) => kib(pid, 'status', 'VmRSS') > 0); i += 1) await sleep(100);
  return {
    pss: Math.round(pss / 1024),
    rss: Math.round(rss / 1024),
    own: own === null ? null : Math.round(own / 1024),
    processes: pids.length,
  };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
try {
  await seed();
  const figures = [];
  for (let run = 1; run <= runs; run += 1) {
    const figure = await measure();
    figures.push(figure);
    console.log(`run ${run}: PSS ${figure.pss} MiB, RSS ${figure.rss} MiB, own ${figure.own ?? 'unknown'} MiB over ${figure.processes} processes`);
  }
  console.log(
    `conversation open, idle ${idle}s, hardware acceleration ${policy}: median PSS ${median(figures.map((f) => f.pss))} MiB, RSS ${median(figures.map((f) => f.rss))} MiB`,
  );
  if (figures.every((f) => f.own !== null)) {
    console.log(`median ${median(figures.map((f) => f.own))} MiB of distinct pages resident (their PSS were they alone on the machine)`);
  }
  console.log('target: at most 230 MiB PSS');
} finally {
  rmSync(dataRoot, { recursive: true, force: true });
}
