// An optimizer run started from the Optimizers view in the real window, driven by clicks as a
// person would: a conversation with the real coding agent is open; the optimizer plugin is
// installed and started from its card, each action approved on its card in the conversation; the
// bounded Banking77 GEPA recipe is started in the conversation, whose paid-compute and credential
// cards are approved there; the run's live visual comes forward in the Visuals view and follows
// the run while the optimizer runtime streams its events, until both the visual and the run's
// row read "completed"; the page's readiness receipt is stored on the run. Then the fine-tuning
// fixture runs against a fake of the hosted fine-tuning service (fakes.mjs) to "completed", its
// visual listing the checkpoints the service streamed. On the way, what the page tells: after the
// plugin installed the runtime the evaluation recipes no longer name it missing; a second start
// rejected on its card is told as rejected; a fine-tuning run the service refuses shows why it
// failed in its visual, its row and its detail; and the views read in words (no raw status word,
// no raw ISO time).
//
// The runtime is our stand-in (tests/optimizers/fake_runtime, built into a wheel by fakes.mjs) installed
// through the fake uv; its `gepa run` waits at a gate the test opens once the visual follows the
// run (runtime_gate/sitecustomize.py), so the count is seen to grow on any machine. The Banking77
// cookbook is a fake folder; OPENAI_API_KEY is a dummy. The data root and the optimizer home lie
// under the user's cache folder: under the temporary folder the agent cannot sandbox commands.
//
// Environment (set by tests/e2e/run): ORVEX_E2E_BINARY, ORVEX_E2E_OUTPUT, ORVEX_E2E_WEB.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { AGENT_LIMIT, agentFolder } from './agent_folder.mjs';
import { agentPeers, callFromPage, startDriver, startFakeModel } from './driver.mjs';
import { fakeOptimizerRuntime, startFineTuningService } from './fakes.mjs';

const binary = process.env.ORVEX_E2E_BINARY;
const output = process.env.ORVEX_E2E_OUTPUT;
const web = process.env.ORVEX_E2E_WEB;
const require = createRequire(path.join(web, 'package.json'));
const { Builder, By, Key, until } = require('selenium-webdriver');

const { agent, fakeModelProgram, skip } = agentPeers(binary);
const KEY = 'e2e-router-key';
const RECIPE = 'gepa.banking77.smoke.v1';
const FINE_TUNING_TOKEN = 'e2e-fine-tuning-token';
/** A canonical fine-tuning event as the hosted service pages it. */
const sftEvent = (sequence, type, fields) => ({ schema_version: 'optimizer_event.v1', sequence_number: sequence, type, delta: {}, ...fields });
// What the hosted fine-tuning run streams: training steps and two checkpoints, the second made ready.
const FINE_TUNING_EVENTS = [
  sftEvent(1, 'sft.training.metrics', { delta: { step: 1, train_loss: 1.2 } }),
  sftEvent(2, 'sft.checkpoint.created', { item: { id: 'ckpt-step-2', step: 2, status: 'created' } }),
  sftEvent(3, 'sft.training.metrics', { delta: { step: 2, train_loss: 0.8 } }),
  sftEvent(4, 'sft.checkpoint.created', { item: { id: 'ckpt-step-4', step: 4, status: 'created' } }),
  sftEvent(5, 'sft.checkpoint.ready', { item: { id: 'ckpt-step-4', status: 'ready' } }),
];
// How long the plugin's install and start, or the run itself, may take on a loaded machine.
const STEP_LIMIT = 240_000;
// The run listing without filters.
const ANY_RUN = { status: null, algorithmId: null, source: null, search: null, sessionRef: null, limit: null, offset: null };

describe('an optimizer run from the Optimizers view, in the window', { skip }, () => {
  let scratch;
  let model;
  let fineTuning;
  let service;
  let driver;
  let sessionId;
  let runId;
  let pluginReady = false;
  let runGate;

  const findCss = (css, ms = 15_000) => waitFor(until.elementLocated(By.css(css)), ms, `nothing matched ${css}`);
  const find = (testId, ms) => findCss(`[data-testid="${testId}"]`, ms);
  const open = async (label) => (await find(`nav-${label}`)).click();
  /** Opens the Optimizers view and clicks `testId` once it takes clicks. */
  // A click on a busy machine can land while the view moves its buttons, and reach nothing: the
  // page notes each click that reaches a button, and a click that reached none is made again.
  const clickInOptimizers = async (testId) => {
    await open('Optimizers');
    await driver.executeScript(`if (!window.__clicksTaken) {
      window.__clicksTaken = [];
      document.addEventListener('click', (e) => {
        const b = e.target.closest && e.target.closest('button[data-testid]');
        if (b && !b.disabled) window.__clicksTaken.push(b.getAttribute('data-testid'));
      }, true);
    }`);
    const taken = () => driver.executeScript('return window.__clicksTaken.length');
    const before = await taken();
    for (let attempt = 0; ; ++attempt) {
      const button = await find(testId, 30_000);
      await driver.wait(until.elementIsEnabled(button), 30_000);
      await button.click();
      // The note is made in the click's own dispatch, before the click returns; a moment is
      // allowed all the same.
      for (let look = 0; look < 20; ++look) {
        if ((await taken()) > before) return;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      if (attempt >= 5) throw new Error(`no click on ${testId} reached the button`);
    }
  };
  const screenshot = async (name) => writeFileSync(path.join(output, `${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
  const textOf = (css) => driver.executeScript('const e = document.querySelector(arguments[0]); return e ? e.textContent : null', css);
  const attributeOf = (css, name) => driver.executeScript('const e = document.querySelector(arguments[0]); return e ? e.getAttribute(arguments[1]) : null', css, name);
  /** Waits until the element matching `css` has `name` matching `pattern`; returns its value. */
  const waitAttribute = async (css, name, pattern, ms, what) => {
    let seen = null;
    await waitFor(
      async () => {
        seen = await attributeOf(css, name);
        return seen !== null && pattern.test(seen);
      },
      ms,
      `${what}: ${css} [${name}] never matched ${pattern} (last ${seen})`,
    );
    return seen;
  };
  /** The view's text reads in words: no raw ISO time, no raw machine word, no event type. */
  const assertReadable = async (css, what) => {
    const text = (await textOf(css)) ?? '';
    assert.doesNotMatch(text, /\d{4}-\d\d-\d\dT\d\d:\d\d/, `${what} shows a raw ISO time: ${text}`);
    assert.doesNotMatch(text, /\b(not_installed|optimizer\.run\.\w+|candidate_id|train_reward)\b/, `${what} shows a raw machine word: ${text}`);
  };
  /**
   * Waits for `condition`; a timeout names `what` and what the window showed then (its alerts,
   * approval cards and plugin card), and leaves a screenshot.
   */
  const waitFor = async (condition, ms, what) => {
    try {
      return await driver.wait(condition, ms);
    } catch (error) {
      const shown = await driver
        .executeScript(
          `return [...document.querySelectorAll('[role="alert"], [data-testid="approval"], [data-testid="optimizer-plugin"], [data-testid="view-title"]')]
             .map((e) => e.textContent.trim()).join('\\n')`,
        )
        .catch((e) => `(the window did not answer: ${e.message})`);
      await screenshot('optimizers-failure').catch(() => undefined);
      const runs = await callFromPage(driver, 'optimizers_list', { query: ANY_RUN }).catch((e) => ({ value: e.message }));
      const listed = Array.isArray(runs.value) ? runs.value.map((r) => `${r.id} ${r.status} ${r.cursorSeq ?? 0} events, visuals ${JSON.stringify(r.visualRefs ?? [])}, error ${JSON.stringify(r.error ?? null)}`).join('\n') : JSON.stringify(runs.value);
      const log = [...new Set(service.log().split('\n'))].slice(-30).join('\n');
      throw new Error(`${what} (waited ${ms} ms); the window showed:\n${shown}\nruns:\n${listed}\nthe application's last words:\n${log}`, { cause: error });
    }
  };
  /** Waits until the element matching `css` has text matching `pattern`; returns that text. */
  const waitText = async (css, pattern, ms, what) => {
    let seen = null;
    await waitFor(
      async () => {
        seen = await textOf(css);
        return seen !== null && pattern.test(seen);
      },
      ms,
      `${what}: ${css} never matched ${pattern}`,
    );
    return seen;
  };

  /** Opens the conversation, approves the pending card whose text matches `pattern`, and returns its text. */
  const approveInConversation = (pattern) => decideInConversation(pattern, 'approve', ['granted', 'moved on']);
  /** The same, rejecting the card. */
  const rejectInConversation = (pattern) => decideInConversation(pattern, 'reject', ['rejected']);
  const decideInConversation = async (pattern, decision, ends) => {
    await (await findCss(`[data-testid="conversation-row"][data-id="${sessionId}"] button`)).click();
    let card = null;
    let text = '';
    await waitFor(
      async () => {
        for (const candidate of await driver.findElements(By.css('[data-testid="approval"][data-state="pending"]'))) {
          // A card the transcript redrew meanwhile is looked for again on the next round.
          text = await candidate.getAttribute('textContent').catch(() => '');
          if (pattern.test(text)) {
            card = candidate;
            return true;
          }
        }
        return false;
      },
      STEP_LIMIT,
      `no pending approval matched ${pattern}`,
    );
    const id = await card.getAttribute('data-approval-id');
    // The card may still be moving into place as the transcript settles: the click is retried
    // until the button takes it.
    await waitFor(
      async () => {
        try {
          await (await findCss(`[data-testid="approval"][data-approval-id="${id}"] [data-testid="${decision}"]`)).click();
          return true;
        } catch (error) {
          if (['ElementNotInteractableError', 'StaleElementReferenceError', 'ElementClickInterceptedError'].includes(error.name)) return false;
          throw error;
        }
      },
      30_000,
      `the approval ${id} took no click`,
    );
    // The card reads granted (or rejected), unless the grant already brought another view forward
    // (a started run shows its visual), which the steps after it check.
    let state = 'pending';
    await waitFor(
      async () => {
        const cards = await driver.findElements(By.css(`[data-testid="approval"][data-approval-id="${id}"]`));
        state = cards.length ? await cards[0].getAttribute('data-state').catch(() => 'pending') : 'moved on';
        return state !== 'pending';
      },
      30_000,
      `the approval ${id} stayed pending`,
    );
    assert.ok(ends.includes(state), `the approval ${id} ended ${state}`);
    return text;
  };

  /** Runs one plugin action from the Optimizers view's card, approved in the conversation. */
  const pluginAction = async (operation, reached) => {
    await open('Optimizers');
    await (await find(`plugin-${operation}`, 30_000)).click();
    const card = await approveInConversation(new RegExp(`plugin lifecycle[\\s\\S]*${operation}`));
    await open('Optimizers');
    await waitAttribute('[data-testid="optimizer-plugin-phase"]', 'data-phase', reached, STEP_LIMIT, `the plugin's ${operation}`);
    return card;
  };

  before(async () => {
    mkdirSync(output, { recursive: true });
    scratch = agentFolder('optimizers-');
    const workspace = path.join(scratch, 'workspace');
    mkdirSync(workspace, { recursive: true });
    const runtime = fakeOptimizerRuntime(scratch);
    runGate = runtime.runGate;

    model = await startFakeModel(fakeModelProgram, scratch, { key: KEY, answers: [{ text: ['Ready when you are.'] }] });
    fineTuning = await startFineTuningService({
      token: FINE_TUNING_TOKEN,
      statuses: [{ status: 'running' }, { status: 'running' }, { status: 'succeeded' }],
      events: FINE_TUNING_EVENTS,
    });
    service = await startDriver({
      ...runtime.env,
      ORVEX_DESKTOP_DATA_ROOT: path.join(scratch, 'data'),
      ORVEX_DESKTOP_WORKSPACE: workspace,
      ORVEX_CODEX_BIN: agent,
      ORVEX_OPENROUTER_BASE_URL: model.baseUrl,
      OPENROUTER_API_KEY: KEY,
      ORVEX_OPTIMIZERS_SFT_SERVICE_URL: fineTuning.origin,
      ORVEX_OPTIMIZERS_SFT_SERVICE_TOKEN: FINE_TUNING_TOKEN,
    });
    driver = await new Builder()
      .usingServer(service.url)
      .withCapabilities({ browserName: 'orvex-desktop', 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
      .build();
    await find('landing');
  });

  after(async () => {
    // A run still held at the gate goes on to its end instead of waiting out its limit.
    if (runGate) writeFileSync(runGate, '');
    if (driver) await driver.quit().catch(() => undefined);
    if (service) service.child.kill();
    if (model) model.stop();
    if (fineTuning) fineTuning.server.close();
    // The runtime's children may still be leaving their folders when the window has quit.
    if (scratch) rmSync(scratch, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
  });

  it('opens a conversation with the agent', async () => {
    await (await find('model-picker')).findElement(By.css('option[value="openrouter-luna"]')).click();
    const composer = await find('landing-composer');
    await driver.wait(until.elementIsEnabled(composer), 10_000);
    await composer.sendKeys('Get ready for an optimizer run', Key.ENTER);
    sessionId = await (await find('conversation-row')).getAttribute('data-id');
    await waitFor(
      async () => !['running', 'waiting'].includes(await (await find('chat')).getAttribute('data-status')),
      AGENT_LIMIT,
      'the first turn never ended',
    );
  });

  it('installs and starts the optimizer plugin from its card, each action approved in the conversation', async (t) => {
    if (!sessionId) return t.skip('no conversation is open');
    await open('Optimizers');
    await waitAttribute('[data-testid="optimizer-plugin-phase"]', 'data-phase', /\S/, 30_000, 'the plugin card');
    if ((await driver.findElements(By.css('[data-testid="plugin-enable"]'))).length > 0) {
      await pluginAction('enable', /\S/);
    }
    await pluginAction('install', /^(installed|stopped)$/);
    await pluginAction('start', /^ready$/);
    pluginReady = true;
    await screenshot('optimizers-plugin-ready');
    await assertReadable('[data-testid="optimizer-plugin"]', 'the plugin card');
  });

  it('lists the evaluation recipes without naming the runtime missing once the plugin installed it', async (t) => {
    if (!pluginReady) return t.skip('the plugin is not ready');
    await open('Optimizers');
    const rows = await waitFor(
      async () => {
        const found = await driver.executeScript(
          `return [...document.querySelectorAll('[data-testid="optimizer-recipe"]')]
             .filter((r) => r.dataset.recipeId.startsWith('eval.'))
             .map((r) => ({ id: r.dataset.recipeId, availability: r.dataset.availability, text: r.textContent }))`,
        );
        return found.length > 0 && found;
      },
      30_000,
      'no evaluation recipe is listed',
    );
    for (const row of rows) assert.doesNotMatch(row.text, /runtime is not installed/, JSON.stringify(row));
    assert.ok(rows.some((row) => row.availability === 'available'), JSON.stringify(rows));
  });

  it('starts the Banking77 GEPA recipe in the conversation and follows its visual to the end', async (t) => {
    if (!pluginReady) return t.skip('the plugin is not ready');
    await clickInOptimizers(`recipe-start-${RECIPE}`);

    // Both approvals are asked in the conversation, one after the other: the cap, then the key.
    const compute = await approveInConversation(/paid compute/);
    assert.match(compute, /2\.45 USD/);
    assert.match(compute, /240 rollouts/);
    const credential = await approveInConversation(/credential access/);
    assert.match(credential, /OPENAI_API_KEY/);

    // The started run's visual comes forward by itself ("visual.show") and follows the run's
    // first events while the runtime is held at its gate.
    const title = await find('visual-title', 60_000);
    await find('optimizer-run', 30_000);
    const visualTitle = await title.getText();
    const eventCount = async () => Number(/ · (\d+) events/.exec((await textOf('[data-testid="visual-live-state"]')) ?? '')?.[1] ?? 0);
    await waitAttribute('[data-testid="optimizer-run-status"]', 'data-status', /^running$/, STEP_LIMIT, 'the run visual');
    await waitFor(async () => (await eventCount()) > 0, 30_000, 'the run visual shows no events');
    const counts = [await eventCount()];
    await screenshot('optimizers-run-visual-running');

    // The runtime goes on: the count grows with what it streams, never going back, until the end.
    writeFileSync(runGate, '');
    await waitFor(
      async () => {
        const count = await eventCount();
        if (counts.at(-1) !== count) counts.push(count);
        return (await attributeOf('[data-testid="optimizer-run-status"]', 'data-status')) === 'completed';
      },
      STEP_LIMIT,
      'the run visual never read completed',
    );
    await waitAttribute('[data-testid="visual-live-state"]', 'data-state', /^terminal$/, 30_000, 'the visual');
    const final = await eventCount();
    if (counts.at(-1) !== final) counts.push(final);
    assert.ok(final > counts[0], `the event count never grew: ${counts.join(' → ')}`);
    assert.deepEqual([...counts].sort((a, b) => a - b), counts, `the event count went back: ${counts.join(' → ')}`);
    assert.deepEqual(await driver.findElements(By.css('[data-testid="visual-host-error"], [data-testid="optimizer-run-error"], [data-testid="optimizer-run-failure"]')), []);
    await screenshot('optimizers-run-visual');
    await assertReadable('[data-testid="visual-pane"]', 'the GEPA run visual');

    const runs = await callFromPage(driver, 'optimizers_list', {
      query: { ...ANY_RUN, algorithmId: 'gepa' },
    });
    assert.equal(runs.ok, true, JSON.stringify(runs.value));
    assert.equal(runs.value.length, 1, JSON.stringify(runs.value.map((r) => r.id)));
    runId = runs.value[0].id;
    assert.equal(runs.value[0].sessionRef, sessionId);
    assert.match(visualTitle, /\S/);

    // The Optimizers view lists the run as completed.
    await open('Optimizers');
    const row = await waitFor(async () => {
      for (const candidate of await driver.findElements(By.css('[data-testid="optimizer-run-row"]'))) {
        if ((await candidate.getText()).includes('GEPA')) return candidate;
      }
      return null;
    }, 30_000, 'the run is not listed');
    await waitFor(async () => (await (await row.findElement(By.css('[data-testid="optimizer-run-row-status"]'))).getAttribute('data-status')) === 'completed', 30_000, 'the run row never read completed');
    await row.click();
    await waitAttribute('[data-testid="optimizer-detail-status"]', 'data-status', /^completed$/, 10_000, 'the run detail');
    await screenshot('optimizers-view');
    await assertReadable('[data-testid="optimizers-view"]', 'the Optimizers view');

    // The page posted its readiness receipt for the visual.
    const stored = await callFromPage(driver, 'optimizers_get', { optimizerRunId: runId });
    assert.equal(stored.ok, true, JSON.stringify(stored.value));
    assert.ok(stored.value.summary?.visualReadyReceipt, JSON.stringify(stored.value.summary));
    assert.equal(stored.value.usage?.extra?.paidComputeApproval?.cap?.maxRollouts, 240);
  });

  it('says so when a start is rejected on its card in the conversation', async (t) => {
    if (!runId) return t.skip('the first run did not complete');
    await clickInOptimizers(`recipe-start-${RECIPE}`);
    await waitAttribute('[data-testid="recipe-start-outcome"]', 'data-state', /^waiting$/, 30_000, 'the start');
    await rejectInConversation(/paid compute/);
    await open('Optimizers');
    const told = await waitAttribute('[data-testid="recipe-start-outcome"]', 'data-state', /^rejected$/, STEP_LIMIT, 'the rejected start');
    assert.equal(told, 'rejected');
    assert.match(await textOf('[data-testid="recipe-start-outcome"]'), /was rejected in the conversation; nothing was started/);
    await find('optimizer-run-row', 30_000);
    await screenshot('optimizers-start-rejected');
    // Nothing was started: the GEPA run is still the only one.
    const runs = await callFromPage(driver, 'optimizers_list', { query: { ...ANY_RUN, algorithmId: 'gepa' } });
    assert.deepEqual(runs.value.map((r) => r.id), [runId]);
  });

  it('runs the fine-tuning fixture against the hosted service to the end, its visual showing the checkpoints', async () => {
    await clickInOptimizers('optimizer-fixture-start');

    // Its visual comes forward by itself and shows the checkpoints the service streamed.
    await waitAttribute('[data-testid="visual-facts"]', 'data-template-id', /^optimizer\.sft\.live\.v1$/, 60_000, 'the fine-tuning visual');
    await waitAttribute('[data-testid="optimizer-run-status"]', 'data-status', /^completed$/, STEP_LIMIT, 'the fine-tuning visual');
    await waitText('[data-testid="slice-sft.checkpoints"]', /ckpt-step-2[\s\S]*ckpt-step-4/, 30_000, 'the checkpoints');
    // The checkpoints are a table: a heading per column, one row per checkpoint.
    const table = await driver.executeScript(
      `const t = document.querySelector('[data-testid="slice-sft.checkpoints"] table');
       return { head: [...t.querySelectorAll('th')].map((c) => c.textContent), rows: [...t.querySelectorAll('tbody tr')].map((r) => [...r.cells].map((c) => c.textContent)) };`,
    );
    assert.equal(table.head[0], 'Checkpoint');
    const ready = table.rows.find((r) => r[0] === 'ckpt-step-4');
    assert.ok(ready, JSON.stringify(table));
    assert.ok(ready.includes('Ready') && ready.includes('yes'), JSON.stringify(table));
    await screenshot('optimizers-sft-visual');
    await assertReadable('[data-testid="visual-pane"]', 'the fine-tuning run visual');

    // The service was asked for one fine-tuning run, named by the run's own id.
    const runs = await callFromPage(driver, 'optimizers_list', { query: { ...ANY_RUN, algorithmId: 'sft' } });
    assert.equal(runs.ok, true, JSON.stringify(runs.value));
    assert.equal(runs.value.length, 1);
    const sftRun = runs.value[0].id;
    assert.match(sftRun, /^sft_hosted_/);
    assert.deepEqual(fineTuning.submissions.map((s) => [s.algorithm, s.idempotency_key]), [['sft', sftRun]]);

    // The Optimizers view lists it completed.
    await open('Optimizers');
    const row = await waitFor(async () => {
      for (const candidate of await driver.findElements(By.css('[data-testid="optimizer-run-row"]'))) {
        if ((await candidate.getText()).includes('Hosted SFT fixture')) return candidate;
      }
      return null;
    }, 30_000, 'the fine-tuning run is not listed');
    assert.equal(await (await row.findElement(By.css('[data-testid="optimizer-run-row-status"]'))).getAttribute('data-status'), 'completed');
  });

  it('shows why a fine-tuning run failed when the service refuses it: in its visual, its row and its detail', async () => {
    fineTuning.refuseNext = 1;
    await clickInOptimizers('optimizer-fixture-start');

    // Its visual comes forward and tells the service's answer.
    await waitAttribute('[data-testid="optimizer-run-status"]', 'data-status', /^failed$/, STEP_LIMIT, 'the failing fine-tuning visual');
    const reason = await waitText('[data-testid="optimizer-run-failure-reason"]', /trainer pool exhausted/, 30_000, 'the run shell');
    assert.match(reason, /422/);
    await screenshot('optimizers-sft-failed');

    await open('Optimizers');
    const row = await waitFor(async () => {
      for (const candidate of await driver.findElements(By.css('[data-testid="optimizer-run-row"]'))) {
        const status = await (await candidate.findElement(By.css('[data-testid="optimizer-run-row-status"]'))).getAttribute('data-status');
        if (status === 'failed') return candidate;
      }
      return null;
    }, 30_000, 'the failed run is not listed');
    assert.match(await (await row.findElement(By.css('[data-testid="optimizer-run-row-reason"]'))).getText(), /trainer pool exhausted/);
    await row.click();
    await waitText('[data-testid="optimizer-detail-failure-reason"]', /trainer pool exhausted/, 10_000, 'the run detail');
    await screenshot('optimizers-view-failed');
    await assertReadable('[data-testid="optimizers-view"]', 'the Optimizers view');
  });
});
