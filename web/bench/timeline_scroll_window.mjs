// One scroll step of a long run's event list in the real window: the script and layout it costs.
// A finished 10,000-event GEPA run is imported from a local events file and its visual opened;
// then, once per frame, the list is scrolled by 200 px, the page's scroll handler runs,
// React puts the rows that came into view in the list, and the layout is forced. Each step's time
// runs from the scroll to the end of that layout (script and layout); a frame is 16 ms. The machine's load is printed beside the
// figures, since a busy machine slows every step (the page's clock counts whole milliseconds). A
// measurement, not a test: it asserts nothing.
//
// usage (from the checkout, under xvfb-run -a and dbus-run-session):
//   node web/bench/timeline_scroll_window.mjs [build-dir] [steps]
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { loadavg, tmpdir } from 'node:os';
import path from 'node:path';

import { callFromPage, startDriver } from '../../tests/e2e/driver.mjs';

const web = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const build = path.resolve(process.argv[2] ?? path.join(web, '..', 'build'));
const steps = Number(process.argv[3] ?? 60);
const EVENTS = 10_000;
const require = createRequire(path.join(web, 'package.json'));
const { Builder, By, until } = require('selenium-webdriver');

const scratch = mkdtempSync(path.join(tmpdir(), 'orvex-timeline-bench-'));
const feed = path.join(scratch, 'events.jsonl');
const lines = [];
for (let n = 1; n <= EVENTS; n += 1) {
  const frontier = n % 200 === 0;
  lines.push(
    JSON.stringify({
      schema_version: 'optimizer_event.v1',
      sequence_number: n,
      type: n === EVENTS ? 'gepa.run.finished' : frontier ? 'frontier.updated' : n % 2 ? 'candidate.evaluated' : 'candidate.registered',
      occurred_at: new Date(Date.UTC(2026, 0, 1, 0, 0, n)).toISOString(),
      algorithm_id: 'gepa',
      run_id: 'gepa_timeline_bench',
      delta: frontier ? { generation: n / 200, best_train_reward: 0.5 + (n / EVENTS) * 0.4 } : { candidate_id: `c${n % 50}`, score: (n % 100) / 100 },
    }),
  );
}
writeFileSync(feed, `${lines.join('\n')}\n`);

const loads = () => loadavg().map((l) => l.toFixed(2)).join(' ');
const service = await startDriver({ ...process.env, ORVEX_DESKTOP_DATA_ROOT: path.join(scratch, 'data') });
const driver = await new Builder()
  .usingServer(service.url)
  .withCapabilities({ browserName: 'orvex-desktop', 'webkitgtk:browserOptions': { binary: path.join(build, 'bin', 'orvex-desktop'), args: ['--automation'] } })
  .build();
try {
  await driver.wait(until.elementLocated(By.css('[data-testid="landing"]')), 30_000);
  const imported = await callFromPage(driver, 'optimizers_import_local', { request: { path: feed, sessionRef: null, openVisual: true } });
  if (!imported.ok) throw new Error(`the import failed: ${JSON.stringify(imported.value)}`);
  // The imported run's visual, opened in the Visuals view, replays every event.
  await (await driver.findElement(By.css('[data-testid="nav-Visuals"]'))).click();
  await (await driver.wait(until.elementLocated(By.css('[data-testid="visual-row"]')), 30_000)).click();
  await driver.wait(
    async () => (await driver.executeScript('const c = document.querySelector(\'[data-testid="optimizer-run-cursor"]\'); return c && c.dataset.state === "terminal";')) === true,
    300_000,
    'the run visual never replayed the run',
  );
  const before = loads();
  const times = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const count = arguments[0];
     const list = document.querySelector('[data-testid="optimizer-run-timeline"]');
     const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
     const task = () => new Promise((resolve) => { const c = new MessageChannel(); c.port1.onmessage = () => resolve(); c.port2.postMessage(0); });
     (async () => {
       const out = [];
       for (let i = 0; i < count; i += 1) {
         // A step starts once the last frame is drawn, and ends with the layout after React
         // has put the new rows in the list.
         await frame();
         await task();
         const drawn = new Promise((resolve) => {
           const watch = new MutationObserver(() => { watch.disconnect(); resolve(); });
           watch.observe(list, { childList: true, subtree: true });
         });
         const start = performance.now();
         list.scrollTop += 200;
         list.dispatchEvent(new Event('scroll'));
         await drawn;
         list.getBoundingClientRect();
         void document.body.offsetHeight;
         out.push(performance.now() - start);
       }
       done(out);
     })();`,
    steps,
  );
  const sorted = [...times].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))].toFixed(2);
  const mean = (times.reduce((a, b) => a + b, 0) / times.length).toFixed(2);
  console.log(`timeline scroll in the window, ${EVENTS} events, ${steps} steps of 200 px: mean ${mean} ms, median ${at(0.5)} ms, p90 ${at(0.9)} ms, max ${at(1)} ms`);
  console.log(`load average ${before} before the steps, ${loads()} after`);
} finally {
  await driver.quit().catch(() => undefined);
  service.child.kill();
  rmSync(scratch, { recursive: true, force: true });
}
