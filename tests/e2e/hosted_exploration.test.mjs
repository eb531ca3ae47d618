// Hosted exploration runs (Hosted VASK) followed in their visual to the end in the real window:
// five runs against a stand-in of the hosted exploration service (fakes.mjs), which writes a
// rollout every 250 ms, then its own finish event and its final status in one instant (three
// runs succeed, two fail). Each run's visual is open from its start and refreshes the run at its
// own pace beside the run's worker. Every run keeps each event the service wrote, once, in the
// service's order, numbered without a hole, with its ending last and nothing after it; its
// visual reads "Completed" or "Failed" and never said that the run's history was incomplete.
// A sixth run, of 24 rollouts, meets a 20-s outage of its service in the middle: its visual says
// that the service is not answering, and once the service answers again the run completes whole.
//
// No conversation is needed: the approval policy "never" grants a start's paid compute at its
// requested cap and its credential. The Craftax containers endpoint is a listener that only has
// to take the start's connect.
//
// Environment (set by tests/e2e/run): ORVEX_E2E_BINARY, ORVEX_E2E_OUTPUT, ORVEX_E2E_WEB.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { PATIENCE, callFromPage, startDriver } from './driver.mjs';
import { startExplorationService } from './fakes.mjs';

const binary = process.env.ORVEX_E2E_BINARY;
const output = process.env.ORVEX_E2E_OUTPUT;
const web = process.env.ORVEX_E2E_WEB;
const require = createRequire(path.join(web, 'package.json'));
const { Builder, By, until } = require('selenium-webdriver');

const RECIPE = 'vask.craftax.hosted.v1';
const TOKEN = 'e2e-exploration-token';
const ROLLOUTS = 6;
// Succeeded and failed in turn.
const OUTCOMES = [
  { status: 'succeeded' },
  { status: 'failed', error: 'board lost' },
  { status: 'succeeded' },
  { status: 'failed', error: 'proposer quota exhausted' },
  { status: 'succeeded' },
];
// The outage run: long enough that the outage comes in its middle.
const OUTAGE_RUN = { status: 'succeeded', rollouts: 24 };
const OUTAGE_MS = 20_000;
const ENDINGS = { succeeded: ['completed', 'optimizer.run.completed'], failed: ['failed', 'optimizer.run.failed'] };
const ENDING_TYPES = new Set(['optimizer.run.completed', 'optimizer.run.failed', 'optimizer.run.cancelled', 'optimizer.run.interrupted']);

// Records, in the page, every time the open visual says the run's history is incomplete or
// stops following it, however briefly: a watch between two looks would miss it.
const WATCH = `
  if (!window.__exploration) {
    const seen = (window.__exploration = []);
    const look = () => {
      for (const e of document.querySelectorAll('[data-testid="visual-live-state"], [data-testid="optimizer-run-cursor"], [data-testid="optimizer-run-error"]')) {
        const text = e.textContent;
        if (/incomplete/i.test(text) || e.dataset.state === 'failed' || e.dataset.testid === 'optimizer-run-error') {
          if (seen.at(-1) !== text) seen.push(text);
        }
      }
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  }`;

describe('hosted exploration runs followed in their visual to the end, in the window', () => {
  let scratch;
  let containers;
  let exploration;
  let service;
  let driver;

  const find = (testId, ms = 30_000) => driver.wait(until.elementLocated(By.css(`[data-testid="${testId}"]`)), ms, `no ${testId}`);
  const attributeOf = (css, name) => driver.executeScript('const e = document.querySelector(arguments[0]); return e ? e.getAttribute(arguments[1]) : null', css, name);
  const screenshot = async (name) => writeFileSync(path.join(output, `${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
  /** Waits for `condition`; a timeout names `what` and what the visual showed and said. */
  const waitFor = async (condition, what) => {
    try {
      return await driver.wait(condition, PATIENCE);
    } catch (error) {
      const shown = await driver
        .executeScript(
          `const live = document.querySelector('[data-testid="visual-live-state"]');
           return { live: live ? live.textContent : null, said: window.__exploration };`,
        )
        .catch((e) => ({ live: `(the window did not answer: ${e.message})` }));
      throw new Error(`${what}; the visual showed ${JSON.stringify(shown.live)} and said ${JSON.stringify(shown.said)}`, { cause: error });
    }
  };
  const call = async (command, args) => {
    const answer = await callFromPage(driver, command, args);
    assert.equal(answer.ok, true, `${command}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  };
  /** Every stored event of the run, in order. */
  const storedEvents = async (runId) => {
    const events = [];
    for (let after = 0; ; ) {
      const page = await call('optimizers_events_after', { optimizerRunId: runId, afterSeq: after, limit: 2000 });
      if (page.length === 0) return events;
      events.push(...page);
      after = Number(page.at(-1).sequenceNumber);
    }
  };

  before(async () => {
    mkdirSync(output, { recursive: true });
    scratch = mkdtempSync(path.join(os.tmpdir(), 'orvex-exploration-'));
    mkdirSync(path.join(scratch, 'data'));
    writeFileSync(path.join(scratch, 'data', 'config.toml'), '[desktop.permissions]\napproval_policy = "never"\n');
    containers = createServer((socket) => socket.destroy());
    await new Promise((resolve) => containers.listen(0, '127.0.0.1', resolve));
    exploration = await startExplorationService({ token: TOKEN, outcomes: [...OUTCOMES, OUTAGE_RUN], rollouts: ROLLOUTS });
    service = await startDriver({
      ...process.env,
      ORVEX_DESKTOP_DATA_ROOT: path.join(scratch, 'data'),
      ORVEX_OPTIMIZERS_BETA_URL: exploration.origin,
      OPTIMIZERS_BETA_SERVICE_TOKEN: TOKEN,
      ORVEX_CONTAINERS_CRAFTAX_URL: `http://127.0.0.1:${containers.address().port}`,
    });
    driver = await new Builder()
      .usingServer(service.url)
      .withCapabilities({ browserName: 'orvex-desktop', 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
      .build();
    await find('landing', PATIENCE);
    await driver.executeScript(WATCH);
  });

  after(async () => {
    if (driver) await driver.quit().catch(() => undefined);
    if (service) service.child.kill();
    if (exploration) exploration.server.close();
    if (containers) containers.close();
    if (scratch) rmSync(scratch, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
  });

  for (const [index, outcome] of OUTCOMES.entries()) {
    const [status, ending] = ENDINGS[outcome.status];
    it(`run ${index + 1}: the service ${outcome.status}; the visual follows it whole to "${status}"`, async () => {
      await driver.executeScript('window.__exploration.length = 0');
      const run = await call('optimizers_recipe_start', { request: { recipeId: RECIPE, openVisual: true } });
      // The visual comes forward at once and follows the run, refreshing it at its own pace. The
      // runs go one after another, and each ends otherwise than the one before it: a visual that
      // reads this run's ending is this run's.
      await call('optimizers_open_visual', { optimizerRunId: run.id });
      await waitFor(
        async () => (await attributeOf('[data-testid="optimizer-run-status"]', 'data-status')) === status,
        `the visual of ${run.id} never read ${status}`,
      );
      await waitFor(
        async () => (await attributeOf('[data-testid="visual-live-state"]', 'data-state')) === 'terminal',
        `the visual of ${run.id} did not end`,
      );
      const words = await (await find('optimizer-run-status')).getText();
      assert.equal(words, status === 'completed' ? 'Completed' : 'Failed');
      await screenshot(`hosted-exploration-${index + 1}`);
      assert.deepEqual(await driver.executeScript('return window.__exploration'), [], 'the visual said the history was incomplete');

      // Stored: the service's events once each, in its order, numbered 1, 2, 3 ... without a
      // hole, and the run's one ending last.
      const events = await storedEvents(run.id);
      assert.deepEqual(events.map((e) => Number(e.sequenceNumber)), events.map((_, i) => i + 1), 'a hole in the numbers');
      const served = events.filter((e) => e.raw?.sourceSequenceNumber !== undefined).map((e) => e.raw.sourceSequenceNumber);
      assert.deepEqual(served, Array.from({ length: ROLLOUTS + 1 }, (_, i) => i + 1), 'the service\'s events');
      const endings = events.filter((e) => ENDING_TYPES.has(e.type ?? e.eventType));
      assert.equal(endings.length, 1, JSON.stringify(endings));
      assert.equal(events.at(-1).type ?? events.at(-1).eventType, ending, 'the ending is not last');
      const stored = await call('optimizers_get', { optimizerRunId: run.id });
      assert.equal(stored.status, status);
      if (outcome.error) assert.equal(stored.error?.message, outcome.error);
    });
  }

  it(`run ${OUTCOMES.length + 1}: the service stops answering for 20 s in the middle; the visual says so, then follows the run whole to "completed"`, async () => {
    await driver.executeScript('window.__exploration.length = 0');
    const run = await call('optimizers_recipe_start', { request: { recipeId: RECIPE, openVisual: true } });
    await call('optimizers_open_visual', { optimizerRunId: run.id });
    // Some of its events are in, and the run goes on at the service: then the service goes quiet.
    await waitFor(async () => Number((await call('optimizers_get', { optimizerRunId: run.id })).cursorSeq) >= 2, `${run.id} took in no event`);
    exploration.down(OUTAGE_MS);
    await waitFor(
      async () => /has not answered since/.test((await driver.executeScript('const e = document.querySelector(\'[data-testid="optimizer-run-failure-reason"]\'); return e ? e.textContent : ""')) ?? ''),
      `the visual of ${run.id} never said that the service is not answering`,
    );
    await screenshot('hosted-exploration-outage');
    assert.notEqual(await attributeOf('[data-testid="optimizer-run-status"]', 'data-status'), 'failed');
    await waitFor(
      async () => (await attributeOf('[data-testid="optimizer-run-status"]', 'data-status')) === 'completed',
      `the visual of ${run.id} never read completed after the outage`,
    );
    await waitFor(
      async () => (await attributeOf('[data-testid="visual-live-state"]', 'data-state')) === 'terminal',
      `the visual of ${run.id} did not end`,
    );
    assert.deepEqual(await driver.executeScript('return window.__exploration'), [], 'the visual said the history was incomplete');
    // Once the service answered, the visual no longer says it does not.
    assert.equal(await driver.executeScript('return document.querySelector(\'[data-testid="optimizer-run-failure"]\') === null'), true);

    const events = await storedEvents(run.id);
    assert.deepEqual(events.map((e) => Number(e.sequenceNumber)), events.map((_, i) => i + 1), 'a hole in the numbers');
    const served = events.filter((e) => e.raw?.sourceSequenceNumber !== undefined).map((e) => e.raw.sourceSequenceNumber);
    assert.deepEqual(served, Array.from({ length: OUTAGE_RUN.rollouts + 1 }, (_, i) => i + 1), 'the service\'s events');
    const endings = events.filter((e) => ENDING_TYPES.has(e.type ?? e.eventType));
    assert.equal(endings.length, 1, JSON.stringify(endings));
    assert.equal(events.at(-1).type ?? events.at(-1).eventType, 'optimizer.run.completed', 'the ending is not last');
    const stored = await call('optimizers_get', { optimizerRunId: run.id });
    assert.equal(stored.status, 'completed');
    assert.equal(stored.error ?? null, null);
  });
});
