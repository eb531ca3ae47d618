// Idle memory of orvex-desktop with a conversation open: the window is started for automation,
// the page's stored layout is pointed at a conversation, the page reloads into it, and after an
// idle spell the proportional set size (PSS) of the application and every process below it is
// summed. A measurement, not a test: it asserts nothing.
//
// usage (from the checkout, with a display or under xvfb-run and dbus-run-session):
//   node bench/conversation_memory.mjs [build-dir] [idle-seconds]
// ORVEX_DESKTOP_HARDWARE_ACCELERATION=always measures the web view with GPU compositing.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build'));
const idle = Number(process.argv[3] ?? 8);
const require = createRequire(path.join(root, 'web', 'package.json'));
const { Builder, By, until } = require('selenium-webdriver');

const dataRoot = mkdtempSync(path.join(tmpdir(), 'orvex-conversation-bench-'));
// A window under automation composites with the GPU unless told otherwise; measure what users get.
const env = { ORVEX_DESKTOP_HARDWARE_ACCELERATION: 'never', ...process.env, ORVEX_DESKTOP_DATA_ROOT: dataRoot };

const port = await new Promise((resolve) => {
  const server = createServer().listen(0, '127.0.0.1', () => {
    const { port: p } = server.address();
    server.close(() => resolve(p));
  });
});
const driverProcess = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: 'ignore' });
await new Promise((resolve) => setTimeout(resolve, 500));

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

let driver;
try {
  driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: 'orvex-desktop', 'webkitgtk:browserOptions': { binary: path.join(build, 'bin', 'orvex-desktop'), args: ['--automation'] } })
    .build();
  await driver.wait(until.elementLocated(By.css('[data-testid="landing"]')), 15_000);
  await driver.executeScript(
    `localStorage.setItem('orvex.preferences.v1', JSON.stringify({schemaVersion: 5, layout: {last: {selectedConversationId: 'bench-conversation'}}})); location.reload();`,
  );
  await driver.wait(until.elementLocated(By.css('[data-testid="chat"]')), 15_000);
  await new Promise((resolve) => setTimeout(resolve, idle * 1000));
  // The application is the child of the driver; WebKit's processes are below it.
  const app = descendants(driverProcess.pid).find((pid) => {
    try {
      return readFileSync(`/proc/${pid}/comm`, 'utf8').trim().startsWith('orvex-desktop');
    } catch {
      return false;
    }
  });
  if (!app) throw new Error('orvex-desktop is not running under the driver');
  const pids = [app, ...descendants(app)];
  const pss = pids.reduce((sum, pid) => sum + kib(pid, 'smaps_rollup', 'Pss'), 0);
  const rss = pids.reduce((sum, pid) => sum + kib(pid, 'status', 'VmRSS'), 0);
  const policy = env.ORVEX_DESKTOP_HARDWARE_ACCELERATION;
  console.log(`conversation open, idle ${idle}s, hardware acceleration ${policy}: PSS ${Math.round(pss / 1024)} MiB, RSS ${Math.round(rss / 1024)} MiB over ${pids.length} processes`);
  console.log('target: at most 230 MiB PSS');
} finally {
  if (driver) await driver.quit().catch(() => undefined);
  driverProcess.kill();
  rmSync(dataRoot, { recursive: true, force: true });
}
