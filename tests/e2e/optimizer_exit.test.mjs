// Optimizer runs end with the application. orvex-desktop is started for real (approvals granted
// by the "never" policy, so no conversation is needed), the optimizer plugin installed and
// started, and two runs made live: the Banking77 GEPA recipe on the stand-in runtime (its `gepa
// run` held at a gate, see runtime_gate) and the evaluation fixture on the stand-in evaluation
// module (held, with a trial process that leaves the worker's group for a session of its own).
// Then the application is killed outright (SIGKILL): every process of both runs (the runtime
// service, the recipe process, the evaluation worker and its trial, and whatever else carries a
// run's or the runtime's mark) ends by itself, and the next start leaves no run "running" without
// a live worker, having first taken in the events the GEPA run's folder gained after the
// worker's last poll (its ending comes after them). Then a run is live when the application is
// quit normally (SIGTERM, which the shell turns into the window's quit): its ending is recorded
// as interrupted by the exit, not as a failure. Then both runs are live again when the
// application's process watcher is killed and then the application: nothing ends them then, and
// the next start does. Then an evaluation runtime writing a line every 10 ms is stopped three
// seconds in by a quit, then by a kill: after the restart every line it wrote is stored, in
// order, once, and the run's spend is what it reported, and the key the application held when
// the run started, which the runtime printed into every line and which the restart no longer
// holds, is nowhere in clear. Last, an evaluation whose runtime writes
// 300 lines a second is listed in the Optimizers view's Runs list while it streams, and Cancel
// there ends it.
//
// Environment (set by tests/e2e/run): ORVEX_E2E_BINARY, ORVEX_E2E_OUTPUT, ORVEX_E2E_WEB.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { callFromPage, clickWhenReady, startDriver } from './driver.mjs';
import { alive, EVAL_RECIPE, evalRuntime, waitUntil } from './eval_runs.mjs';
import { fakeOptimizerRuntime } from './fakes.mjs';

const binary = process.env.ORVEX_E2E_BINARY;
const web = process.env.ORVEX_E2E_WEB;
const require = createRequire(path.join(web, 'package.json'));
const { Builder, By, until } = require('selenium-webdriver');

const GEPA_RECIPE = 'gepa.banking77.smoke.v1';
const CANDIDATE_SET = 'policy_set_e2e_exit';
// The evaluation module held until it is released, with a trial in a session of its own.
const HELD = { worker: 'hold', trial_child: true, trial_session: true };
// How long a step may take on a loaded machine; what the test checks is that it happens.
const STEP_LIMIT = 240_000;
const ANY_RUN = { status: null, algorithmId: null, source: null, search: null, sessionRef: null, limit: null, offset: null };

/** The parent of process `pid`, or 0 when it is gone. */
function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return 0;
  }
}

/** The environment process `pid` was started with, or [] when it is gone or not ours to read. */
function environOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
  } catch {
    return [];
  }
}

/**
 * The live processes of the runs `runIds` and of the optimizer runtime whose home is `home`: those
 * carrying a run's mark, or the runtime's with that home.
 */
function markedProcesses(runIds, home) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const environ = environOf(Number(entry));
    const mark = environ.find((line) => line.startsWith('ORVEX_PROCESS_MARK='))?.slice('ORVEX_PROCESS_MARK='.length);
    if (!mark || !alive(Number(entry))) continue;
    const ofRun = runIds.some((id) => mark.startsWith(`optimizer-run:${id}:`));
    const ofRuntime = mark.startsWith('optimizer-runtime:') && environ.includes(`GEPA_HOME=${path.join(home, 'runtime', 'gepa-home')}`);
    if (ofRun || ofRuntime) found.push(Number(entry));
  }
  return found;
}

/** The processes of the application on the data root `data`: the application and its watcher. */
function processesOn(data) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const argv = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      if (argv[0] !== binary) continue;
      if (readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0').includes(`ORVEX_DESKTOP_DATA_ROOT=${data}`)) found.push(Number(entry));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

/**
 * The application's own process on the data root `data`. Its watcher of children is a fork of it,
 * with the same program and environment, so the application is the one whose parent is not one of
 * them (by pid order the watcher may come first: pids wrap around on a busy machine).
 */
function applicationOn(data) {
  const found = processesOn(data);
  const applications = found.filter((pid) => !found.includes(parentOf(pid)));
  assert.equal(applications.length, 1, `one application process on ${data}, found ${JSON.stringify(found)}`);
  return applications[0];
}

describe('optimizer runs end with the application, in the window', () => {
  let scratch;
  let data;
  let runGate;
  let env;
  let service;
  let driver;

  const startWindow = async () => {
    service = await startDriver(env);
    driver = await new Builder()
      .usingServer(service.url)
      .withCapabilities({ browserName: 'orvex-desktop', 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
      .build();
    await driver.wait(until.elementLocated(By.css('[data-testid="landing"]')), 60_000);
  };
  const stopWindow = async () => {
    if (driver) await driver.quit().catch(() => undefined);
    driver = undefined;
    if (service) service.child.kill();
    service = undefined;
  };
  const call = async (command, args) => {
    const answer = await callFromPage(driver, command, args);
    assert.equal(answer.ok, true, `${command}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  };
  const run = (id) => call('optimizers_get', { optimizerRunId: id });
  const startPlugin = async () => {
    for (const operation of ['enable', 'install', 'start']) {
      await call('plugins_manage', { operation, pluginId: 'optimizers', version: null, sessionId: null });
    }
  };
  const startEval = async () =>
    (await call('optimizers_recipe_start', { request: { recipeId: EVAL_RECIPE, candidateSetId: CANDIDATE_SET, openVisual: false } })).id;
  let evaluation;
  const evalFolder = (id) => evaluation.folder(id);

  before(() => {
    scratch = mkdtempSync(path.join(os.tmpdir(), 'orvex-e2e-optimizer-exit-'));
    data = path.join(scratch, 'data');
    mkdirSync(data, { recursive: true });
    const runtime = fakeOptimizerRuntime(scratch);
    runGate = runtime.runGate;
    // Every approval is granted as the operator's would be.
    writeFileSync(path.join(data, 'config.toml'), '[desktop.permissions]\napproval_policy = "never"\n');
    // The evaluation module: our stand-in, held, with a trial process of its own.
    evaluation = evalRuntime(data, scratch, CANDIDATE_SET);
    evaluation.scenario(HELD);
    env = { ...runtime.env, ORVEX_DESKTOP_DATA_ROOT: data };
    delete env.ORVEX_DESKTOP_CONFIG;
  });

  after(async () => {
    if (runGate) writeFileSync(runGate, '');
    await stopWindow();
    // An application that a failed step left running ends with the suite, and so does what a
    // failed step left of the runs it started.
    if (data) for (const pid of processesOn(data)) process.kill(pid, 'SIGKILL');
    if (env) for (const pid of markedProcesses(startedRuns, env.ORVEX_OPTIMIZER_HOME)) process.kill(pid, 'SIGKILL');
    if (scratch) rmSync(scratch, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
  });

  let gepaRun;
  let evalRun;
  const startedRuns = [];
  // What the runtime wrote into the GEPA run's events.jsonl after the worker last polled it.
  const unpolled = (id) =>
    [1, 2, 3].map((n) => ({
      schema_version: 'optimizer_event.v1',
      event_id: `${id}:runtime:${n}`,
      sequence_number: n,
      optimizer_run_id: id,
      algorithm_id: 'gepa',
      type: 'gepa.candidate.evaluated',
      occurred_at: `2026-01-01T00:00:0${n}Z`,
      delta: { candidateId: `cand-${n}` },
    }));

  /**
   * Starts a GEPA run and an evaluation run and waits until every process of both lives: the
   * runtime service, the recipe process, the evaluation worker and its trial (in a session of its
   * own). Resolves to {gepa, evaluation, processes: {name: pid}}.
   */
  const startLiveRuns = async () => {
    const gepa = (await call('optimizers_recipe_start', { request: { recipeId: GEPA_RECIPE, openVisual: false } })).id;
    const evaluation = await startEval();
    startedRuns.push(gepa, evaluation);
    const records = path.join(data, 'processes', `optimizer-run-${gepa}.jsonl`);
    const recorded = await waitUntil(
      () => existsSync(records) && readFileSync(records, 'utf8').trim(),
      STEP_LIMIT,
      'the GEPA recipe process never started',
    );
    const recipe = JSON.parse(recorded.split('\n')[0]).pid;
    const heartbeats = path.join(env.ORVEX_OPTIMIZER_HOME, 'runtime', 'gepa-home', 'services');
    const runtimeService = await waitUntil(
      () => existsSync(heartbeats) && readdirSync(heartbeats).filter((f) => f.endsWith('.json')).map((f) => JSON.parse(readFileSync(path.join(heartbeats, f), 'utf8')).pid)[0],
      STEP_LIMIT,
      'the optimizer runtime wrote no heartbeat',
    );
    const trialFile = path.join(evalFolder(evaluation), 'TRIAL_PID');
    await waitUntil(() => existsSync(trialFile) && readFileSync(trialFile, 'utf8').trim(), STEP_LIMIT, 'the evaluation worker never started its trial');
    const evalWorker = Number(readFileSync(path.join(evalFolder(evaluation), 'PID'), 'utf8'));
    const trial = Number(readFileSync(trialFile, 'utf8'));
    const processes = { runtimeService, recipe, evalWorker, trial };
    for (const [name, pid] of Object.entries(processes)) assert.ok(alive(pid), `${name} (${pid}) is not running`);
    const groupOf = (pid) => Number(readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[2]);
    assert.notEqual(groupOf(trial), groupOf(evalWorker), 'the trial left the worker\'s group');
    assert.equal((await run(gepa)).status, 'running');
    assert.equal((await run(evaluation)).status, 'running');
    return { gepa, evaluation, processes };
  };
  /** Waits until no process of the runs `ids` (named in `processes`, or carrying a mark) is left. */
  const untilNoneLeft = (ids, processes, what) =>
    waitUntil(
      () => Object.values(processes).every((pid) => !alive(pid)) && markedProcesses(ids, env.ORVEX_OPTIMIZER_HOME).length === 0,
      STEP_LIMIT,
      `${what}: ${JSON.stringify({ named: Object.fromEntries(Object.entries(processes).filter(([, pid]) => alive(pid))), marked: markedProcesses(ids, env.ORVEX_OPTIMIZER_HOME) })}`,
    );

  it('kills the application during a GEPA run and an evaluation run: no process of either is left', async () => {
    await startWindow();
    await startPlugin();
    const live = await startLiveRuns();
    gepaRun = live.gepa;
    evalRun = live.evaluation;
    writeFileSync(path.join((await run(gepaRun)).summary.runDirectory, 'events.jsonl'),
      unpolled(gepaRun).map((e) => JSON.stringify(e)).join('\n') + '\n');

    const desktop = applicationOn(data);
    process.kill(desktop, 'SIGKILL');
    const killed = Date.now();
    await untilNoneLeft([gepaRun, evalRun], live.processes, 'processes of the runs outlived the application');
    console.log(`every process of both runs had ended ${Date.now() - killed} ms after the application was killed`);
    await stopWindow();
  });

  it('settles both runs at the next start: none stays "running" without a live worker', async (t) => {
    if (!gepaRun || !evalRun) return t.skip('the runs were not started');
    await startWindow();
    for (const id of [gepaRun, evalRun]) {
      const settled = await waitUntil(async () => {
        const current = await run(id);
        return current.status === 'running' ? null : current;
      }, STEP_LIMIT, `the run ${id} still reads running`);
      assert.equal(settled.status, 'interrupted', `${id}: ${JSON.stringify(settled)}`);
      assert.equal(settled.error?.reason, 'application_ended');
    }
    const runs = await call('optimizers_list', { query: ANY_RUN });
    assert.deepEqual(runs.filter((r) => r.status === 'running').map((r) => r.id), []);
    // Every event the folder held is stored, in order, and the ending is the last event.
    const events = await call('optimizers_events_after', { optimizerRunId: gepaRun, afterSeq: 0, limit: 2000 });
    const ids = events.map((e) => e.eventId);
    assert.deepEqual(ids.slice(-4), [...unpolled(gepaRun).map((e) => e.event_id), `${gepaRun}:interrupted`]);
  });

  it('records a run live at a normal quit as interrupted by the exit, not as a failure', async () => {
    if (!driver) await startWindow();
    const id = await startEval();
    const trialFile = path.join(evalFolder(id), 'TRIAL_PID');
    await waitUntil(() => existsSync(trialFile) && readFileSync(trialFile, 'utf8').trim(), STEP_LIMIT, 'the evaluation worker never started its trial');
    const trial = Number(readFileSync(trialFile, 'utf8'));
    // A normal quit: the shell quits the application on SIGTERM as on the window's Quit.
    const desktop = applicationOn(data);
    process.kill(desktop, 'SIGTERM');
    await waitUntil(() => !alive(desktop), STEP_LIMIT, 'the application did not quit');
    await stopWindow();
    await waitUntil(() => !alive(trial), STEP_LIMIT, 'the trial outlived the quit');

    await startWindow();
    const ended = await run(id);
    assert.equal(ended.status, 'interrupted', JSON.stringify(ended));
    assert.equal(ended.error?.reason, 'application_exit');
    const events = await call('optimizers_events_after', { optimizerRunId: id, afterSeq: 0, limit: 2000 });
    assert.equal(events.at(-1).type, 'optimizer.run.interrupted');
    assert.ok(!events.some((e) => e.type === 'optimizer.run.failed' || e.type === 'optimizer.recipe.diagnostic'));
  });

  it('ends at the next start what an application killed together with its watcher left running', async () => {
    if (!driver) await startWindow();
    await startPlugin();
    const live = await startLiveRuns();
    const desktop = applicationOn(data);
    const watcher = processesOn(data).find(
      (pid) => parentOf(pid) === desktop && readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'orvex-watch',
    );
    assert.ok(watcher, `no process watcher of ${desktop} among ${JSON.stringify(processesOn(data))}`);
    process.kill(watcher, 'SIGKILL');
    await waitUntil(() => !alive(watcher), STEP_LIMIT, 'the watcher outlived its SIGKILL');
    process.kill(desktop, 'SIGKILL');
    await waitUntil(() => !alive(desktop), STEP_LIMIT, 'the application outlived its SIGKILL');
    await stopWindow();
    // Nobody ends them now: the runtime service and the trial that left its group live on.
    for (const name of ['runtimeService', 'trial']) assert.ok(alive(live.processes[name]), `${name} ended without the next start`);

    await startWindow();
    const started = Date.now();
    await untilNoneLeft([live.gepa, live.evaluation], live.processes, 'processes of the runs outlived the next start');
    console.log(`the next start had ended every process of both runs ${Date.now() - started} ms after its window opened`);
    for (const id of [live.gepa, live.evaluation]) {
      const settled = await waitUntil(async () => {
        const current = await run(id);
        return current.status === 'running' ? null : current;
      }, STEP_LIMIT, `the run ${id} still reads running`);
      assert.equal(settled.status, 'interrupted', `${id}: ${JSON.stringify(settled)}`);
    }
  });

  // What the stand-in runtime says it wrote (WRITTEN in the run's folder), line by line.
  const writtenBy = (id) => evaluation.written(id);
  const allEvents = async (id) => {
    const events = [];
    for (;;) {
      const page = await call('optimizers_events_after', { optimizerRunId: id, afterSeq: events.at(-1)?.sequenceNumber ?? 0, limit: 2000 });
      if (page.length === 0) return events;
      events.push(...page);
    }
  };
  // The files below `folder` whose bytes hold `text`.
  const filesHolding = (folder, text) => {
    const found = [];
    for (const entry of readdirSync(folder, { withFileTypes: true, recursive: true })) {
      const file = path.join(entry.parentPath ?? entry.path, entry.name);
      if (entry.isFile() && readFileSync(file).includes(text)) found.push(file);
    }
    return found;
  };
  for (const [stop, signal, reason] of [['quits', 'SIGTERM', 'application_exit'], ['is killed', 'SIGKILL', 'application_ended']]) {
    it(`keeps every line a runtime writing every 10 ms wrote before the application ${stop}, with its spend, and no key in clear`, async () => {
      // The application holds a key that the runtime prints into every line; the next start holds
      // another.
      const oldKey = `sk-e2e-started-with-${signal}`;
      await stopWindow();
      env.EVAL_PROVIDER_API_KEY = oldKey;
      await startWindow();
      evaluation.scenario({ worker: 'stream', interval_ms: 10, leak: [Buffer.from(oldKey).toString('hex')] });
      const id = await startEval();
      startedRuns.push(id);
      // Three seconds of the runtime's output.
      await waitUntil(() => writtenBy(id).length >= 300, STEP_LIMIT, 'the runtime did not write 300 lines');
      const runtime = Number(readFileSync(path.join(evalFolder(id), 'PID'), 'utf8'));
      const desktop = applicationOn(data);
      process.kill(desktop, signal);
      await waitUntil(() => !alive(desktop), STEP_LIMIT, `the application outlived its ${signal}`);
      await stopWindow();
      await waitUntil(() => !alive(runtime), STEP_LIMIT, 'the runtime outlived the application');

      env.EVAL_PROVIDER_API_KEY = `sk-e2e-replaced-${signal}`;
      await startWindow();
      const ended = await waitUntil(async () => {
        const current = await run(id);
        return current.status === 'running' ? null : current;
      }, STEP_LIMIT, `the run ${id} still reads running`);
      assert.equal(ended.status, 'interrupted', JSON.stringify(ended));
      assert.equal(ended.error?.reason, reason);
      const lines = writtenBy(id);
      const events = await allEvents(id);
      // Every line, in order, once; the ending last.
      assert.deepEqual(
        events.filter((e) => e.eventId?.includes(':eval:')).map((e) => e.eventId),
        lines.map((line) => `${id}:eval:${line.seq}`),
      );
      assert.equal(events.at(-1).type, 'optimizer.run.interrupted');
      let spent = 0;
      for (const line of lines) if (line.trial) spent += line.trial.usage.cost_usd;
      assert.equal(ended.usage.costUsd, spent);
      assert.equal(ended.usage.extra?.costTelemetryComplete, true);
      console.log(`${lines.length} lines written before the application ${stop}; all stored, costing $${spent.toFixed(3)}`);
      // The key the run was started with is nowhere in clear: not in the run's folder, the
      // database or the secret store (WRITTEN is the stand-in's own record of what it wrote).
      await waitUntil(() => !existsSync(path.join(evalFolder(id), 'worker.stdout.raw')), STEP_LIMIT, 'the runtime\'s own output stayed');
      assert.deepEqual(filesHolding(data, oldKey).filter((file) => path.basename(file) !== 'WRITTEN'), []);
      delete env.EVAL_PROVIDER_API_KEY;
      evaluation.scenario(HELD);
    });
  }

  it('lists an evaluation that streams 300 lines a second while it streams, and Cancel there ends it', async () => {
    if (!driver) await startWindow();
    // The runtime writes a line every 3.3 ms and goes on until it is cancelled.
    evaluation.scenario({ trials: 1_000_000, line_every_ms: 1000 / 300 });
    await (await driver.findElement(By.css('[data-testid="nav-Optimizers"]'))).click();
    await driver.wait(until.elementLocated(By.css('[data-testid="optimizer-runs"]')), STEP_LIMIT);
    const asked = Date.now();
    const id = await startEval();
    const started = Date.now();
    startedRuns.push(id);
    const rowCss = `[data-testid="optimizer-run-row"][data-run-id="${id}"]`;
    await driver.wait(until.elementLocated(By.css(rowCss)), STEP_LIMIT);
    console.log(`the streaming run was in the Runs list ${Date.now() - started} ms after its start answered (${started - asked} ms after it was asked)`);
    // It is listed while its runtime still writes: the run is live and its log still grows.
    const seen = [];
    await waitUntil(async () => {
      const current = await run(id);
      seen.push(Number(current.cursorSeq));
      return seen.length > 2 && seen.at(-1) > seen.at(-2) && current.status === 'running';
    }, STEP_LIMIT, `the run stored no more events: ${seen.join(', ')}`);
    const worker = Number(readFileSync(path.join(evalFolder(id), 'PID'), 'utf8'));
    assert.ok(alive(worker), 'the runtime had stopped');

    await clickWhenReady(driver, rowCss, STEP_LIMIT);
    await clickWhenReady(driver, '[data-testid="optimizer-run-cancel"]', STEP_LIMIT);
    await driver.wait(until.elementLocated(By.css('[data-testid="optimizer-detail-status"][data-status="cancelled"]')), STEP_LIMIT);
    assert.equal((await run(id)).status, 'cancelled');
    await waitUntil(() => !alive(worker), STEP_LIMIT, 'the runtime outlived the cancel');
  });
});
