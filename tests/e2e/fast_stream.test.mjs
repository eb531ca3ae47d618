// An answer streamed at a fast model's pace in the real window, with the real coding agent and
// the fake model provider: pieces of 4 characters 2 ms apart (about 400 a second), the stream held
// open. Stop pressed once some 25,000 pieces are in settles the conversation as "interrupted" within 1 s of the
// press, measured in the page: from the press (its event's time, which the engine gives it when
// the press is made, before it waits behind whatever holds the page's thread) to the moment the
// conversation's status reads "interrupted". The bound is the acceptance bound of the fault (the
// page lagged behind the stream, and so did Stop); every wait ends at its event.
//
// The provider is the router target, reached through the credential proxy; the data root lies
// under the user's cache folder (the agent cannot sandbox under the temporary folder).
//
// Environment (set by tests/e2e/run): ORVEX_E2E_BINARY, ORVEX_E2E_OUTPUT, ORVEX_E2E_WEB.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { AGENT_LIMIT, agentFolder } from './agent_folder.mjs';
import { INSTALL_PROBE, longAnswer, pieces } from './answers.mjs';
import { agentPeers, routerEnv, startDriver, startFakeModel } from './driver.mjs';

const binary = process.env.ORVEX_E2E_BINARY;
const output = process.env.ORVEX_E2E_OUTPUT;
const web = process.env.ORVEX_E2E_WEB;
const require = createRequire(path.join(web, 'package.json'));
const { Builder, By, Key, until } = require('selenium-webdriver');

const { agent, fakeModelProgram, skip } = agentPeers(binary);
const KEY = 'e2e-router-key';

/** From Stop's press to "interrupted", in milliseconds. */
const STOP_BOUND = 1_000;

// 150 KB in about 37,500 pieces: a stream of a minute and a half and more, far longer than the test needs.
const fast = longAnswer(150_000, 'fast');

describe('an answer streamed at a fast model pace, in the window', { skip }, () => {
  let scratch;
  let model;
  let service;
  let driver;

  const find = (testId, ms = 10_000) => driver.wait(until.elementLocated(By.css(`[data-testid="${testId}"]`)), ms);
  const screenshot = async (name) => writeFileSync(path.join(output, `${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));

  before(async () => {
    mkdirSync(output, { recursive: true });
    scratch = agentFolder('fast-stream-');
    const workspace = path.join(scratch, 'workspace');
    mkdirSync(workspace);
    model = await startFakeModel(fakeModelProgram, scratch, {
      key: KEY,
      delay_ms: 2,
      routes: [{ when: 'Fast answer please', then: { text: pieces(fast.text, 4), hold: true } }],
    });
    service = await startDriver(routerEnv({ scratch, workspace, agent, model, key: KEY }));
    driver = await new Builder()
      .usingServer(service.url)
      .withCapabilities({ browserName: 'orvex-desktop', 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
      .build();
    await find('landing', 15_000);
    await driver.executeScript(INSTALL_PROBE);
    await (await find('model-picker')).findElement(By.css('option[value="openrouter-luna"]')).click();
  });

  after(async () => {
    if (driver) await driver.quit().catch(() => undefined);
    if (service) service.child.kill();
    if (model) model.stop();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  it('settles Stop pressed during a stream of 400 pieces a second as interrupted within 1 s of the press', async (t) => {
    const composer = await find('landing-composer');
    await driver.wait(until.elementIsEnabled(composer), 10_000);
    await composer.sendKeys('Fast answer please', Key.ENTER);
    // Well into the stream, as the page shows it: some 25,000 pieces in, each of them loaded.
    await driver.wait(
      async () => (await driver.executeScript('const m = document.querySelector(\'[data-testid="agent-message"][data-done="false"]\'); return m ? m.textContent.length : 0')) > 100_000,
      AGENT_LIMIT,
      'the fast answer never streamed in',
    );
    await driver.executeScript(`
      const chat = document.querySelector('[data-testid="chat"]');
      window.__stop = {};
      document.addEventListener('mousedown', (e) => { window.__stop.pressedAt = e.timeStamp; }, { capture: true, once: true });
      const seen = () => {
        if (window.__stop.settledAt === undefined && chat.dataset.status === 'interrupted') window.__stop.settledAt = performance.now();
      };
      new MutationObserver(seen).observe(chat, { attributes: true, attributeFilter: ['data-status'] });`);
    const streamed = await driver.executeScript('return window.__probe.worst');
    await (await find('stop')).click();
    await driver.wait(async () => (await driver.executeScript('return window.__stop.settledAt ?? null')) !== null, AGENT_LIMIT, 'the conversation never read interrupted');
    const { pressedAt, settledAt } = await driver.executeScript('return window.__stop');
    const settled = Math.round(settledAt - pressedAt);
    t.diagnostic(`interrupted ${settled} ms after Stop's press; longest heartbeat gap while it streamed ${streamed} ms`);
    await driver.wait(until.elementLocated(By.css('[data-testid="agent-message"][data-stopped="true"]')), AGENT_LIMIT);
    await screenshot('fast-stream-stopped');
    assert.ok(settled <= STOP_BOUND, `the conversation read interrupted ${settled} ms after Stop's press`);
  });
});
