// A fast evaluation in the real window with its run open in the Optimizers view. Our stand-in
// evaluation module (tests/optimizers/fake_runtime, "stream") writes a finished trial line at a
// steady pace and notes when it wrote each one; the page's run detail is watched in the page.
//   complete  the runtime writes `rate` lines a second for `seconds` s, then ends: the greatest
//             lag between a line and its storage (from the journal's updates of the run), and
//             between a line and the detail's count showing it, each with when it came; how long
//             after the runtime's last line its ending was stored and shown.
//   cancel    the runtime writes `rate` lines a second without end; `seconds` / 3 s in, Cancel is
//             clicked in the detail: how long until the detail shows "Cancelled", how long the
//             runtime wrote on after the click and when its process was gone.
// A measurement, not a test: it asserts nothing.
//
// usage (from the checkout, pinned to two cores, under xvfb-run and dbus-run-session):
//   taskset -c 0,1 xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
//     node bench/optimizer_eval_pace_window.mjs [build-dir] [rate] [seconds] [scenarios] [program]
// `scenarios` is "complete,cancel" by default; `program` the orvex-desktop to measure (default:
// the build's), e.g. a copy built from an older commit. WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 paints
// as the window suites do.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build'));
const rate = Number(process.argv[3] ?? 1000);
const seconds = Number(process.argv[4] ?? 60);
const scenarios = (process.argv[5] ?? 'complete,cancel').split(',');
const binary = path.resolve(process.argv[6] || path.join(build, 'bin', 'orvex-desktop'));
process.env.ORVEX_E2E_WEB ??= path.join(root, 'web');
process.env.WEBKIT_SKIA_ENABLE_CPU_RENDERING ??= '1';
const { callFromPage, clickWhenReady, startDriver } = await import('../tests/e2e/driver.mjs');
const { alive, EVAL_RECIPE, evalRuntime, greatestLag, readRunWatch, storedTimes, waitUntil, watchRunDetail } = await import('../tests/e2e/eval_runs.mjs');
const require = createRequire(path.join(root, 'web', 'package.json'));
const { Builder, By, until } = require('selenium-webdriver');

const CANDIDATE_SET = 'policy_set_pace_bench';
const LIMIT = 15 * 60_000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until_ = (condition, what, ms = LIMIT) => waitUntil(condition, ms, what);
const s = (ms) => `${(ms / 1000).toFixed(2)} s`;

const scratch = mkdtempSync(path.join(os.tmpdir(), 'orvex-eval-pace-bench-'));
const data = path.join(scratch, 'data');
mkdirSync(data, { recursive: true });
writeFileSync(path.join(data, 'config.toml'), '[desktop.permissions]\napproval_policy = "never"\n');
const runtime = evalRuntime(data, scratch, CANDIDATE_SET);
const env = { ...process.env, ORVEX_DESKTOP_DATA_ROOT: data };
delete env.ORVEX_DESKTOP_CONFIG;

const service = await startDriver(env);
const driver = await new Builder()
  .usingServer(service.url)
  .withCapabilities({ browserName: 'orvex-desktop', 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
  .build();
const call = async (command, args) => {
  const answer = await callFromPage(driver, command, args);
  if (!answer.ok) throw new Error(`${command}: ${JSON.stringify(answer.value)}`);
  return answer.value;
};
const clickOn = (css) => clickWhenReady(driver, css, LIMIT);

/** Starts a streaming evaluation and opens it in the view; returns its id once it is shown. */
const openStreamingRun = async (plan) => {
  runtime.scenario({ worker: 'stream', interval_ms: 1000 / rate, ...plan });
  const id = (await call('optimizers_recipe_start', { request: { recipeId: EVAL_RECIPE, candidateSetId: CANDIDATE_SET, openVisual: false } })).id;
  await clickOn(`[data-testid="optimizer-run-row"][data-run-id="${id}"]`);
  await driver.wait(until.elementLocated(By.css('[data-testid="optimizer-run-detail"]')), LIMIT);
  await watchRunDetail(driver);
  return id;
};

try {
  await driver.wait(until.elementLocated(By.css('[data-testid="landing"]')), 60_000);
  await clickOn('[data-testid="nav-Optimizers"]');
  await driver.wait(until.elementLocated(By.css('[data-testid="optimizer-runs"]')), LIMIT);
  console.log(`${binary}: ${rate} lines a second, ${seconds} s, cpus ${os.availableParallelism()}`);

  if (scenarios.includes('complete')) {
    const id = await openStreamingRun({ stream_trials: rate * seconds });
    await driver.wait(until.elementLocated(By.css('[data-testid="optimizer-detail-status"][data-status="completed"]')), LIMIT + seconds * 4000);
    const watch = await readRunWatch(driver);
    const written = runtime.written(id);
    const { lines, updates } = storedTimes(data, id);
    const sequenceOf = (seq) => lines.get(seq);
    const stored = greatestLag(written, updates, sequenceOf);
    const shown = greatestLag(written, watch.shown.filter((m) => m.events !== null).map((m) => ({ at: m.at, cursor: m.events })), sequenceOf);
    const last = written.at(-1).written_at * 1000;
    const endingStored = updates.find((u) => u.status === 'completed')?.at;
    const endingShown = watch.shown.find((m) => m.status === 'completed')?.at;
    console.log(`complete: ${written.length} lines in ${s(last - written[0].written_at * 1000)}; ${lines.size} stored`);
    console.log(`  stored at most ${s(stored.lag)} behind (line ${stored.seq}, ${stored.at.toFixed(1)} s in); ${stored.missing} never stored`);
    console.log(`  shown at most ${s(shown.lag)} behind (line ${shown.seq}, ${shown.at.toFixed(1)} s in)`);
    console.log(`  ending stored ${endingStored ? s(endingStored - last) : 'never'} and shown ${endingShown ? s(endingShown - last) : 'never'} after the runtime's last line`);
    console.log(`  journal updates of the run: ${updates.length}; changes of the detail: ${watch.shown.length}`);
  }

  if (scenarios.includes('cancel')) {
    const id = await openStreamingRun({});
    const pid = await until_(() => {
      try {
        return Number(readFileSync(path.join(runtime.folder(id), 'PID'), 'utf8'));
      } catch {
        return 0;
      }
    }, 'the runtime never started');
    await until_(() => runtime.written(id).length >= (rate * seconds) / 3, 'the runtime wrote too little');
    await clickOn('[data-testid="optimizer-run-cancel"]');
    await driver.wait(until.elementLocated(By.css('[data-testid="optimizer-detail-status"][data-status="cancelled"]')), LIMIT);
    await until_(() => !alive(pid), 'the runtime outlived the cancel');
    const gone = Date.now();
    const watch = await readRunWatch(driver);
    const shownAt = watch.shown.find((m) => m.status === 'cancelled')?.at;
    const written = runtime.written(id);
    const lastLine = written.at(-1).written_at * 1000;
    console.log(`cancel: clicked after ${written.filter((l) => l.written_at * 1000 < watch.cancelClicked).length} lines`);
    console.log(`  shown cancelled ${s(shownAt - watch.cancelClicked)} after the click`);
    console.log(`  the runtime wrote on for ${s(lastLine - watch.cancelClicked)} (${written.filter((l) => l.written_at * 1000 >= watch.cancelClicked).length} lines); its process was gone by ${s(gone - watch.cancelClicked)}`);
  }
} finally {
  await driver.quit().catch(() => undefined);
  service.child.kill();
  rmSync(scratch, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
}
