// The workbench in the real window, driven through WebKitWebDriver: the landing view, a terminal
// that runs a command in a real shell, every settings section, the connectors view and the
// diagnostics panel, each saved as a screenshot under build/e2e/.
//
// Environment (set by tests/e2e/run): ORVEX_E2E_BINARY, ORVEX_E2E_OUTPUT, ORVEX_E2E_WEB.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startDriver as startDriverWith } from './driver.mjs';

const binary = process.env.ORVEX_E2E_BINARY;
const output = process.env.ORVEX_E2E_OUTPUT;
const require = createRequire(path.join(process.env.ORVEX_E2E_WEB, 'package.json'));
const { Builder, By, Key, until } = require('selenium-webdriver');

const dataRoot = mkdtempSync(path.join(tmpdir(), 'orvex-e2e-workbench-'));
const appEnv = { ...process.env, ORVEX_DESKTOP_DATA_ROOT: dataRoot };

const startDriver = () => startDriverWith(appEnv);

describe('the workbench', () => {
  let service;
  let driver;

  const find = (testId, ms = 10_000) => driver.wait(until.elementLocated(By.css(`[data-testid="${testId}"]`)), ms);
  async function screenshot(name) {
    const png = Buffer.from(await driver.takeScreenshot(), 'base64');
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    writeFileSync(path.join(output, `${name}.png`), png);
  }

  before(async () => {
    service = await startDriver();
    driver = await new Builder()
      .usingServer(service.url)
      .withCapabilities({ browserName: 'orvex-desktop', 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
      .build();
    await find('landing', 15_000);
  });

  after(async () => {
    if (driver) await driver.quit().catch(() => undefined);
    if (service) service.child.kill();
    rmSync(dataRoot, { recursive: true, force: true });
  });

  it('opens on the landing view with the instance as the title', async () => {
    await find('diagnostics-schemaVersion');
    // The page names the instance once its own diagnostics call answers, apart from the panel's.
    const instance = await driver.wait(
      () => driver.executeScript('return document.documentElement.getAttribute("data-instance")'),
      10_000,
      'the page never named its instance',
    );
    assert.ok(instance.length > 0);
    assert.equal(await (await find('view-title')).getText(), 'New conversation');
    await screenshot('view-landing');
  });

  it('opens a terminal with Control+J and runs a command in it', async () => {
    await driver.findElement(By.css('body')).sendKeys(Key.chord(Key.CONTROL, 'j'));
    await find('terminal-panel');
    const terminal = await driver.wait(until.elementLocated(By.css('[data-testid="terminal"] .xterm')), 15_000);
    await driver.wait(async () => (await terminal.getText()).length > 0, 10_000, 'the shell wrote no prompt');
    const input = await driver.findElement(By.css('[data-testid="terminal"] textarea'));
    await input.sendKeys('echo orvex-$((6*7))', Key.ENTER);
    await driver.wait(async () => (await terminal.getText()).includes('orvex-42'), 10_000, 'the command did not answer');
    await screenshot('view-terminal');
    // The shortcut closes the panel again.
    await driver.findElement(By.css('body')).sendKeys(Key.chord(Key.CONTROL, 'j'));
    await driver.wait(async () => (await driver.findElements(By.css('[data-testid="terminal-panel"]'))).length === 0, 5_000);
  });

  it('opens each settings section', async () => {
    await (await find('nav-settings')).click();
    for (const section of ['general', 'context', 'models', 'account', 'about']) {
      await (await find(`settings-tab-${section}`)).click();
      await find(`settings-${section}`);
      // Let the section's first answers arrive before the picture is taken (read in the page, so
      // a re-render between two driver calls cannot leave a stale element behind).
      await driver
        .wait(
          () =>
            driver.executeScript(
              'const s = document.querySelector(arguments[0]); return !!s && !s.textContent.includes("Loading…");',
              `[data-testid="settings-${section}"]`,
            ),
          5_000,
        )
        .catch(() => undefined);
      await driver.sleep(300);
      await screenshot(`view-settings-${section}`);
    }
    assert.match(await (await find('about-version')).getText(), /^\d+\.\d+/);
  });

  it('shows the connectors view and the diagnostics panel', async () => {
    await (await find('nav-connectors')).click();
    await find('connectors');
    await screenshot('view-connectors');
    await (await find('toggle-side-panel')).click();
    await find('diagnostics-panel');
    await driver.sleep(300);
    await screenshot('view-diagnostics');
  });
});
