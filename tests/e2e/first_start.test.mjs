// A new user's first minutes in the real window: a fresh data root, no provider key, default
// settings. The landing preselects the local model, whose inference runtime is not part of this
// installation: the landing says so before a start; a start with it is refused in words (no
// machine code, no advice to reinstall) and leaves the conversation as it was, not
// "interrupted"; after the window starts again the conversation and its prompt are still there.
// The installation's card and the core diagnostics show one journal head, and a data root with
// nothing to migrate is not called incomplete.
//
// Environment (set by tests/e2e/run): ORVEX_E2E_BINARY, ORVEX_E2E_OUTPUT, ORVEX_E2E_WEB.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startDriver } from './driver.mjs';

const binary = process.env.ORVEX_E2E_BINARY;
const output = process.env.ORVEX_E2E_OUTPUT;
const require = createRequire(path.join(process.env.ORVEX_E2E_WEB, 'package.json'));
const { Builder, By, until } = require('selenium-webdriver');

const PROMPT = 'Find why the parser test fails on Mondays';

describe("a new user's first start", () => {
  let scratch;
  let service;
  let driver;
  let sessionId;

  const find = (testId) => driver.wait(until.elementLocated(By.css(`[data-testid="${testId}"]`)), 30_000);
  const textOf = (css) => driver.executeScript('const e = document.querySelector(arguments[0]); return e ? e.textContent : null', css);
  const screenshot = async (name) => writeFileSync(path.join(output, `${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
  const openWindow = async () => {
    driver = await new Builder()
      .usingServer(service.url)
      .withCapabilities({ browserName: 'orvex-desktop', 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
      .build();
    // The window opens on the landing, or on the conversation that was open when it closed.
    await driver.wait(until.elementLocated(By.css('[data-testid="landing"], [data-testid="chat"]')), 30_000);
  };

  before(async () => {
    mkdirSync(output, { recursive: true });
    scratch = mkdtempSync(path.join(os.tmpdir(), 'orvex-first-start-'));
    const workspace = path.join(scratch, 'workspace');
    mkdirSync(workspace);
    const env = { ...process.env, ORVEX_DESKTOP_DATA_ROOT: path.join(scratch, 'data'), ORVEX_DESKTOP_WORKSPACE: workspace };
    // No key of any provider, and no override of where the local runtime would be.
    for (const name of ['OPENROUTER_API_KEY', 'OPENAI_API_KEY', 'ORVEX_API_KEY', 'ORVEX_FORGEWAY_ROOT', 'ORVEX_DEVURE_BASE_URL', 'ORVEX_DEVURE_AUTO_START']) delete env[name];
    service = await startDriver(env);
    await openWindow();
  });

  after(async () => {
    if (driver) await driver.quit().catch(() => undefined);
    if (service) service.child.kill();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  it('shows one reading of the database on both cards, and does not call a fresh data root incomplete', async () => {
    await find('diagnostics-journalHead');
    await driver.wait(async () => /head \d+/.test((await textOf('[data-testid="health-journal"]')) ?? ''), 30_000, 'the installation card shows no journal head');
    const head = await textOf('[data-testid="diagnostics-journalHead"]');
    assert.match(await textOf('[data-testid="health-journal"]'), new RegExp(`^head ${head} · `));
    await driver.wait(async () => /legacy migration (?!not checked)/.test((await textOf('[data-testid="health-database"]')) ?? ''), 30_000, 'the legacy databases were never looked for');
    const database = await textOf('[data-testid="health-database"]');
    const migration = await textOf('[data-testid="diagnostics-migrationComplete"]');
    assert.doesNotMatch(database, /incomplete/);
    assert.match(database, /legacy migration nothing to migrate/);
    assert.equal(migration, 'nothing to migrate');
    await screenshot('first-start-landing');
  });

  it('says before a start that the preselected model cannot run here, and why', async () => {
    assert.equal(await (await find('model-picker')).getAttribute('value'), 'local-devure');
    const blocker = await find('target-blocker');
    await driver.wait(async () => (await blocker.getText()).length > 0, 30_000);
    const said = await blocker.getText();
    assert.match(said, /^Devure XS 2\.1 cannot run on this computer: the local inference runtime/);
    assert.match(said, /Choose another model/);
    assert.doesNotMatch(said, /reinstall|codex_provider_unavailable/i);
  });

  it('refuses a start with it in words, without calling the conversation interrupted', async () => {
    const composer = await find('landing-composer');
    await driver.wait(until.elementIsEnabled(composer), 30_000);
    await composer.sendKeys(PROMPT);
    await (await driver.findElement(By.xpath('//button[normalize-space()="Start"]'))).click();
    const notice = await find('notice');
    const told = await notice.getText();
    assert.match(told, /^Devure XS 2\.1 cannot run on this computer: /);
    assert.doesNotMatch(told, /codex_provider_unavailable|reinstall/i);
    const chat = await find('chat');
    assert.notEqual(await chat.getAttribute('data-status'), 'interrupted');
    assert.match(await (await find('user-message')).getText(), new RegExp(PROMPT));
    await find('unsent');
    // Nothing else on the page names the machine code either (the toasts included).
    assert.doesNotMatch(await driver.executeScript('return document.body.textContent'), /codex_provider_unavailable/);
    sessionId = await (await find('conversation-row')).getAttribute('data-id');
    assert.ok(sessionId);
    await screenshot('first-start-refused');
  });

  it('keeps the conversation and its prompt when the window starts again', async (t) => {
    if (!sessionId) return t.skip('the start was not made');
    await driver.quit();
    driver = null;
    await openWindow();
    const row = await driver.wait(until.elementLocated(By.css(`[data-testid="conversation-row"][data-id="${sessionId}"] button`)), 30_000);
    assert.match(await row.getText(), /Find why the parser test fails/);
    await row.click();
    const message = await find('user-message');
    assert.match(await message.getText(), new RegExp(PROMPT));
    assert.match(await (await find('notice')).getText(), /cannot run on this computer/);
    await driver.findElement(By.xpath('//button[normalize-space()="Retry"]'));
    assert.notEqual(await (await find('chat')).getAttribute('data-status'), 'interrupted');
    await screenshot('first-start-kept');
  });
});
