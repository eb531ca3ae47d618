// An evaluation that writes 1,000 lines a second, followed in the real window with its run open in
// the Optimizers view: the run's detail shows its events close behind the runtime for a whole
// minute, shows its ending soon after the runtime's last line, and every line is stored once, in
// order; then a second such run is cancelled from its detail 45 s in, which shows it cancelled
// promptly, and its runtime stops as promptly. The stand-in evaluation module (tests/optimizers/fake_runtime, "stream")
// notes when it wrote each line; the detail is watched in the page. The bounds are several times
// what a two-core machine takes, so that only a view that falls further behind the longer its run
// goes fails them.
//
// Environment (set by tests/e2e/run): ORVEX_E2E_BINARY, ORVEX_E2E_OUTPUT, ORVEX_E2E_WEB.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { callFromPage, clickWhenReady, startDriver } from './driver.mjs';
import { alive, EVAL_RECIPE, evalRuntime, greatestLag, readRunWatch, storedTimes, waitUntil, watchRunDetail } from './eval_runs.mjs';

const binary = process.env.ORVEX_E2E_BINARY;
const web = process.env.ORVEX_E2E_WEB;
const require = createRequire(path.join(web, 'package.json'));
const { Builder, By, until } = require('selenium-webdriver');

const CANDIDATE_SET = 'policy_set_e2e_pace';
const RATE = 1000;
const SECONDS = 60;
// How far behind its runtime the detail may fall, and how long a Cancel may take to show and to
// reach the runtime.
const SHOWN_WITHIN_MS = 5000;
const CANCEL_WITHIN_MS = 3000;
const STEP_LIMIT = 240_000;

describe('an evaluation at 1,000 lines a second with its view open, in the window', () => {
  let scratch;
  let data;
  let runtime;
  let service;
  let driver;
  const started = [];

  before(async () => {
    scratch = mkdtempSync(path.join(os.tmpdir(), 'orvex-e2e-eval-pace-'));
    data = path.join(scratch, 'data');
    mkdirSync(data, { recursive: true });
    writeFileSync(path.join(data, 'config.toml'), '[desktop.permissions]\napproval_policy = "never"\n');
    runtime = evalRuntime(data, scratch, CANDIDATE_SET);
    const env = { ...process.env, ORVEX_DESKTOP_DATA_ROOT: data };
    delete env.ORVEX_DESKTOP_CONFIG;
    service = await startDriver(env);
    driver = await new Builder()
      .usingServer(service.url)
      .withCapabilities({ browserName: 'orvex-desktop', 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
      .build();
    await driver.wait(until.elementLocated(By.css('[data-testid="landing"]')), 60_000);
    await clickWhenReady(driver, '[data-testid="nav-Optimizers"]', STEP_LIMIT);
    await driver.wait(until.elementLocated(By.css('[data-testid="optimizer-runs"]')), STEP_LIMIT);
  });

  after(async () => {
    // Whatever a failed step left of the runs ends with the suite.
    for (const id of started) {
      try {
        process.kill(Number(readFileSync(path.join(runtime.folder(id), 'PID'), 'utf8')), 'SIGKILL');
      } catch {
        // never started, or gone
      }
    }
    if (driver) await driver.quit().catch(() => undefined);
    if (service) service.child.kill();
    if (scratch) rmSync(scratch, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
  });

  /** Starts a streaming evaluation and opens it in the view, watched in the page; returns its id. */
  const openStreamingRun = async (plan) => {
    runtime.scenario({ worker: 'stream', interval_ms: 1000 / RATE, ...plan });
    const answer = await callFromPage(driver, 'optimizers_recipe_start', {
      request: { recipeId: EVAL_RECIPE, candidateSetId: CANDIDATE_SET, openVisual: false },
    });
    assert.equal(answer.ok, true, JSON.stringify(answer.value));
    const id = answer.value.id;
    started.push(id);
    await clickWhenReady(driver, `[data-testid="optimizer-run-row"][data-run-id="${id}"]`, STEP_LIMIT);
    await driver.wait(until.elementLocated(By.css('[data-testid="optimizer-run-detail"]')), STEP_LIMIT);
    await watchRunDetail(driver);
    return id;
  };

  it('shows a minute of its runtime\'s lines close behind it, its ending soon after, and stores every line once', async () => {
    const id = await openStreamingRun({ stream_trials: RATE * SECONDS });
    await driver.wait(
      until.elementLocated(By.css('[data-testid="optimizer-detail-status"][data-status="completed"]')),
      STEP_LIMIT + SECONDS * 4000,
    );
    const watch = await readRunWatch(driver);
    const written = runtime.written(id);
    const { lines } = storedTimes(data, id);
    // Every line the runtime wrote, in order, once.
    const stored = [...lines.entries()].sort((a, b) => a[1] - b[1]).map(([seq]) => seq);
    assert.deepEqual(stored, written.map((line) => line.seq));
    const shown = greatestLag(
      written,
      watch.shown.filter((m) => m.events !== null).map((m) => ({ at: m.at, cursor: m.events })),
      (seq) => lines.get(seq),
    );
    const last = written.at(-1).written_at * 1000;
    const ending = watch.shown.find((m) => m.status === 'completed').at - last;
    console.log(`${written.length} lines; the detail was at most ${shown.lag} ms behind (${shown.at.toFixed(1)} s in); its ending shown ${ending} ms after the last line`);
    assert.ok(shown.lag < SHOWN_WITHIN_MS, `the detail fell ${shown.lag} ms behind its runtime, ${shown.at.toFixed(1)} s into the run`);
    assert.ok(ending < SHOWN_WITHIN_MS, `the ending was shown ${ending} ms after the runtime's last line`);
  });

  it('shows a Cancel pressed in the detail 45 s into the run promptly, and the runtime stops as promptly', async () => {
    const id = await openStreamingRun({});
    await waitUntil(() => runtime.written(id).length >= RATE * 45, STEP_LIMIT, 'the runtime wrote fewer than 45 s of lines');
    const pid = Number(readFileSync(path.join(runtime.folder(id), 'PID'), 'utf8'));
    await clickWhenReady(driver, '[data-testid="optimizer-run-cancel"]', STEP_LIMIT);
    await driver.wait(until.elementLocated(By.css('[data-testid="optimizer-detail-status"][data-status="cancelled"]')), STEP_LIMIT);
    await waitUntil(() => !alive(pid), STEP_LIMIT, 'the runtime outlived the cancel');
    const watch = await readRunWatch(driver);
    const shownAfter = watch.shown.find((m) => m.status === 'cancelled').at - watch.cancelClicked;
    const wroteOn = runtime.written(id).at(-1).written_at * 1000 - watch.cancelClicked;
    console.log(`Cancel shown ${shownAfter} ms after its click; the runtime wrote on for ${Math.round(wroteOn)} ms`);
    assert.ok(shownAfter < CANCEL_WITHIN_MS, `Cancel was shown ${shownAfter} ms after its click`);
    assert.ok(wroteOn < CANCEL_WITHIN_MS, `the runtime wrote on for ${wroteOn} ms after the click`);
    // Once its worker has taken in the rest, the run's last event is its one cancelled ending.
    await waitUntil(async () => {
      const run = (await callFromPage(driver, 'optimizers_get', { optimizerRunId: id })).value;
      const last = (await callFromPage(driver, 'optimizers_events_after', { optimizerRunId: id, afterSeq: Number(run.cursorSeq) - 1, limit: 1 })).value;
      return run.status === 'cancelled' && last[0]?.type === 'optimizer.run.cancelled';
    }, STEP_LIMIT, 'the cancelled run never got its ending');
  });
});
