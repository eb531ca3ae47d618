// What a conversation shows when a turn does not simply complete, in the real window with the
// real coding agent and the fake model provider, driven by clicks as a person would: a streaming
// answer stopped with Stop (marked stopped, its run "interrupted" in the journal), a command
// rejected (its row "declined", the turn's end explained; the agent offers no "decline", so the
// rejection ends the turn), a provider answering HTTP 500 (the retries counted while they run,
// then the reason), and a quit while an approval waits: the next start settles the conversation
// (interrupted, as the journal says, its cut-off command too) and a new prompt reaches the
// provider. On the way: the conversation bar on one row at the window's minimum width with the
// approval mode's label whole, and a Markdown table drawn with borders.
//
// The provider is the router target, reached through the credential proxy. The data root lies
// under the user's cache folder: under the temporary folder the agent cannot sandbox commands.
//
// Environment (set by tests/e2e/run): ORVEX_E2E_BINARY, ORVEX_E2E_OUTPUT, ORVEX_E2E_WEB.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { AGENT_LIMIT, agentFolder } from './agent_folder.mjs';
import { agentPeers, callFromPage, routerEnv, settledAnswer, startDriver, startFakeModel } from './driver.mjs';

const binary = process.env.ORVEX_E2E_BINARY;
const output = process.env.ORVEX_E2E_OUTPUT;
const web = process.env.ORVEX_E2E_WEB;
const require = createRequire(path.join(web, 'package.json'));
const { Builder, By, Key, until } = require('selenium-webdriver');

const { agent, fakeModelProgram, skip } = agentPeers(binary);
const KEY = 'e2e-router-key';

describe('turns that end otherwise, in the window', { skip }, () => {
  let scratch;
  let workspace;
  let model;
  let service;
  let driver;
  let sessionId;

  /** Starts the window and waits for `testId` (the page reopens the conversation last open). */
  const startWindow = async (testId) => {
    driver = await new Builder()
      .usingServer(service.url)
      .withCapabilities({ browserName: 'orvex-desktop', 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
      .build();
    await find(testId, 15_000);
  };
  const find = (testId, ms = 10_000) => driver.wait(until.elementLocated(By.css(`[data-testid="${testId}"]`)), ms);
  const screenshot = async (name) => writeFileSync(path.join(output, `${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
  /** Waits until some element matching `css` has text matching `pattern`; returns that text. */
  const textAppears = async (css, pattern, ms = AGENT_LIMIT) => {
    let found = '';
    await driver.wait(
      async () => {
        const texts = await driver.executeScript('return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)', css);
        found = texts.find((t) => pattern.test(t)) ?? '';
        return found !== '';
      },
      ms,
      `no ${css} matched ${pattern}`,
    );
    return found;
  };
  const chatStatus = async () => (await find('chat')).getAttribute('data-status');
  const waitUntilIdle = () =>
    driver.wait(async () => !['running', 'waiting'].includes(await chatStatus()), AGENT_LIMIT, 'the turn never ended');
  const say = async (text) => {
    const composer = await find('composer');
    await driver.wait(until.elementIsEnabled(composer), 10_000);
    await composer.sendKeys(text, Key.ENTER);
  };
  /** The prompts the provider was asked about: the latest user text of each model request. */
  const askedPrompts = () =>
    readFileSync(path.join(scratch, 'fake-model-requests.jsonl'), 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((line) => JSON.parse(line))
      .filter((request) => request.path === '/v1/responses')
      .map((request) => JSON.stringify(request.body.input ?? ''));

  /**
   * Checks that the conversation bar's controls sit on one row with the subscription target
   * picked (it adds a Speed knob: the widest the bar gets), then picks the router target again.
   */
  const barOnOneRow = async (name) => {
    await (await find('model-picker')).findElement(By.css('option[value="chatgpt-luna"]')).click();
    const rows = await driver.executeScript(`
      const bar = document.querySelector('.chat-bar');
      const centres = [...bar.children].filter((c) => c.offsetParent !== null).map((c) => {
        const box = c.getBoundingClientRect();
        return Math.round(box.top + box.height / 2);
      });
      // The approval mode's label against the room its box leaves for text (the arrow and padding aside).
      const mode = document.querySelector('[data-testid="chat-approval-mode"]');
      const style = getComputedStyle(mode);
      const measure = document.createElement('canvas').getContext('2d');
      measure.font = style.font;
      const label = measure.measureText(mode.selectedOptions[0].textContent).width;
      const room = mode.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return { width: window.innerWidth, centres: [...new Set(centres)], overflow: bar.scrollWidth - bar.clientWidth, label, room };`);
    await screenshot(name);
    await (await find('model-picker')).findElement(By.css('option[value="openrouter-luna"]')).click();
    assert.ok(rows.width <= 1300, `the window is ${rows.width} px wide, not at its minimum`);
    assert.equal(rows.centres.length, 1, `the bar's controls sit on ${rows.centres.length} rows`);
    assert.ok(rows.overflow <= 0, `the bar overflows by ${rows.overflow} px`);
    assert.ok(rows.label <= rows.room, `the approval mode's label needs ${rows.label} px and has ${rows.room}`);
  };

  before(async () => {
    mkdirSync(output, { recursive: true });
    scratch = agentFolder('outcomes-');
    workspace = path.join(scratch, 'workspace');
    mkdirSync(workspace);
    model = await startFakeModel(fakeModelProgram, scratch, {
      key: KEY,
      routes: [
        { when: 'Stream slowly', answers: [{ text: ['Part one. ', 'Part two.'], hold: true }] },
        { when: 'Run the command', answers: [{ exec: { cmd: 'touch rejected.txt', workdir: workspace } }], then: { text: ['Not run.'] } },
        { when: 'Fail please', then: { status: 500, message: 'upstream exploded' } },
        { when: 'Make a file', answers: [{ exec: { cmd: 'touch after-quit.txt', workdir: workspace } }], then: { text: ['Made.'] } },
        { when: 'Show a table', then: { text: ['| Name | Size |\n', '| --- | --- |\n', '| a.txt | 3 |\n'] } },
      ],
    });
    service = await startDriver(routerEnv({ scratch, workspace, agent, model, key: KEY }));
    await startWindow('landing');
  });

  after(async () => {
    if (driver) await driver.quit().catch(() => undefined);
    if (service) service.child.kill();
    if (model) model.stop();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  it('marks a streaming answer stopped by Stop, and its run interrupted', async () => {
    await (await find('model-picker')).findElement(By.css('option[value="openrouter-luna"]')).click();
    const composer = await find('landing-composer');
    await driver.wait(until.elementIsEnabled(composer), 5_000);
    await composer.sendKeys('Stream slowly', Key.ENTER);
    sessionId = await (await find('conversation-row')).getAttribute('data-id');

    await textAppears('[data-testid="agent-message"]', /Part one\. Part two\./);
    await (await find('stop')).click();
    const stopped = await driver.wait(until.elementLocated(By.css('[data-testid="agent-message"][data-stopped="true"]')), AGENT_LIMIT);
    assert.match(await stopped.getText(), /Part one\. Part two\.[\s\S]*Stopped/);
    await textAppears('[data-testid="notice"]', /^The answer was stopped\.$/);
    await waitUntilIdle();

    const events = await callFromPage(driver, 'core_session_events_after', { sessionId, afterSequence: 0, limit: 1000 });
    assert.equal(events.ok, true, JSON.stringify(events.value));
    const ends = events.value.filter((e) => e.kind === 'run.status_changed').map((e) => e.payload.to);
    assert.deepEqual(ends.slice(-1), ['interrupted'], JSON.stringify(ends));
    assert.ok(!ends.includes('completed'), JSON.stringify(ends));
    await screenshot('outcome-stopped');
  });

  it('keeps the conversation bar on one row at the minimum width, with every knob shown', async () => {
    await barOnOneRow('outcome-bar');
  });

  it('shows a rejected command declined, the command on its card, and why the turn ended', async () => {
    await say('Run the command');
    const card = await driver.wait(until.elementLocated(By.css('[data-testid="approval"][data-state="pending"]')), AGENT_LIMIT);
    await driver.wait(async () => (await card.findElements(By.css('[data-testid="approval-command"]'))).length > 0, AGENT_LIMIT, 'the card never named its command');
    assert.match(await (await card.findElement(By.css('[data-testid="approval-command"]'))).getText(), /touch rejected\.txt/);
    assert.match(await (await card.findElement(By.css('[data-testid="approval-folder"]'))).getText(), new RegExp(path.basename(workspace)));
    // The agent offers a policy amendment: the card offers "Always".
    assert.equal((await card.findElements(By.css('[data-testid="always"]'))).length, 1);
    await screenshot('outcome-approval');
    await (await card.findElement(By.css('[data-testid="reject"]'))).click();

    await driver.wait(until.elementLocated(By.css('[data-testid="approval"][data-state="rejected"]')), AGENT_LIMIT);
    await driver.wait(until.elementLocated(By.css('[data-testid="activity"] [data-testid="declined"]')), AGENT_LIMIT);
    await textAppears('[data-testid="notice"]', /^The turn was stopped because a request was rejected\.$/);
    await waitUntilIdle();
    assert.equal(existsSync(path.join(workspace, 'rejected.txt')), false);
    await screenshot('outcome-rejected');
  });

  it('counts the retries of a provider answering 500 with their reason, then shows why the turn failed', async () => {
    await say('Fail please');
    // The agent gives its own reason for a server error, not the provider's body.
    const retrying = await textAppears('[data-testid="notice"]', /^Reconnecting\.\.\. \d\/\d — \S/);
    await screenshot('outcome-retrying');
    await waitUntilIdle();
    assert.equal(await chatStatus(), 'failed');
    // The failure names the agent's reason, not a placeholder.
    const failed = await textAppears('[data-testid="notice"][role="alert"]', /\S/, 10_000);
    assert.notEqual(failed, 'The turn failed');
    assert.ok(retrying.length > 0);
    assert.ok(askedPrompts().filter((input) => input.includes('Fail please')).length > 1, 'the agent never retried');
    await screenshot('outcome-failed');
  });

  it('settles a turn left waiting for approval by a quit, and takes a new prompt after the restart', async () => {
    await say('Make a file');
    await driver.wait(until.elementLocated(By.css('[data-testid="approval"][data-state="pending"]')), AGENT_LIMIT);
    await driver.quit();
    driver = undefined;

    await startWindow('conversation-row');
    const row = await driver.wait(until.elementLocated(By.css(`[data-testid="conversation-row"][data-id="${sessionId}"] button`)), 15_000);
    await row.click();
    await driver.wait(until.elementLocated(By.css('[data-testid="approval"][data-state="expired"]')), 30_000);
    await driver.wait(async () => !['running', 'waiting'].includes(await chatStatus()), 30_000, 'the conversation still reads running');
    // The command cut off by the quit is settled as interrupted, as the application records the
    // turn: no row still says it runs.
    await driver.wait(until.elementLocated(By.css('[data-testid="activity"] [data-testid="interrupted"]')), 30_000);
    const activities = await driver.executeScript('return [...document.querySelectorAll(\'[data-testid="activity"]\')].map((a) => a.textContent)');
    assert.ok(!activities.some((text) => text.includes('running…')), JSON.stringify(activities));
    assert.equal(await chatStatus(), 'interrupted');
    await screenshot('outcome-settled-after-restart');

    await say('Show a table');
    const answer = await settledAnswer(driver, ['table td'], AGENT_LIMIT, 'the answer with a table never arrived');
    assert.ok(askedPrompts().some((input) => input.includes('Show a table')));
    assert.equal(existsSync(path.join(workspace, 'after-quit.txt')), false);
    const cell = await answer.findElement(By.css('td'));
    assert.equal(await cell.getText(), 'a.txt');
    const border = await driver.executeScript('const s = getComputedStyle(arguments[0]); return [s.borderTopStyle, s.borderTopWidth];', cell);
    assert.equal(border[0], 'solid');
    assert.notEqual(border[1], '0px');
    await screenshot('outcome-after-restart');
    // The bar still fits now that it shows the conversation's folder.
    await barOnOneRow('outcome-bar-with-folder');
  });
});
