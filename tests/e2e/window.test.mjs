// The real window, driven through WebKitWebDriver: the page loads from the shell's own scheme,
// shell operations outside the grant and unknown commands are refused with their texts, web
// storage outlives a restart, and a second launch hands over to the running window.
//
// Environment (set by tests/e2e/run): ORVEX_E2E_BINARY, ORVEX_E2E_OUTPUT, ORVEX_E2E_WEB.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

const binary = process.env.ORVEX_E2E_BINARY;
const output = process.env.ORVEX_E2E_OUTPUT;
const require = createRequire(path.join(process.env.ORVEX_E2E_WEB, 'package.json'));
const { Builder, By, until } = require('selenium-webdriver');

const dataRoot = mkdtempSync(path.join(tmpdir(), 'orvex-e2e-'));
const appEnv = { ...process.env, ORVEX_DESKTOP_DATA_ROOT: dataRoot, ORVEX_DESKTOP_STARTUP_TIMING: '1' };

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function startDriver() {
  const port = await freePort();
  const child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env: appEnv,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.on('data', (chunk) => (log += chunk));
  child.stderr.on('data', (chunk) => (log += chunk));
  const deadline = Date.now() + 10_000;
  while (Date.now() < deadline) {
    try {
      const answer = await fetch(`http://127.0.0.1:${port}/status`);
      if (answer.ok) return { child, url: `http://127.0.0.1:${port}`, log: () => log };
    } catch {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  child.kill();
  throw new Error(`WebKitWebDriver did not start: ${log}`);
}

async function openWindow(driverUrl) {
  const driver = await new Builder()
    .usingServer(driverUrl)
    .withCapabilities({
      browserName: 'orvex-desktop',
      'webkitgtk:browserOptions': { binary, args: ['--automation'] },
    })
    .build();
  await driver.wait(until.elementLocated(By.css('[data-testid="instance-name"]')), 15_000);
  return driver;
}

// Calls a command or shell operation through the page's bridge; resolves to {ok, value}.
function callFromPage(driver, command, args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__orvexIpc.invoke(arguments[0], arguments[1]).then(
       (value) => done({ ok: true, value: value === undefined ? null : value }),
       (error) => done({ ok: false, value: error }));`,
    command,
    args ?? {},
  );
}

function waitForExit(child, ms) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no exit within ${ms} ms`)), ms);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal });
    });
  });
}

describe('orvex-desktop', () => {
  let service;
  let driver;

  before(async () => {
    service = await startDriver();
    driver = await openWindow(service.url);
  });

  after(async () => {
    if (driver) await driver.quit().catch(() => undefined);
    if (service) {
      service.child.kill();
      const timing = service.log().match(/page loaded \d+ ms after process start/g);
      if (timing) console.log(`startup: ${timing.join('; ')}`);
    }
    rmSync(dataRoot, { recursive: true, force: true });
  });

  it('shows the page from its own scheme, visible once loaded', async () => {
    assert.match(await driver.getCurrentUrl(), /^orvex:\/\/app\//);
    assert.equal(await driver.executeScript('return document.visibilityState'), 'visible');
    const size = await driver.executeScript('return [window.innerWidth, window.innerHeight]');
    assert.ok(size[0] >= 960 && size[1] >= 600, `window size ${size}`);
    // The page's bridge groups are installed on the global object.
    assert.equal(await driver.executeScript('return typeof window.orvexCore.diagnostics'), 'function');
    // No application command exists yet: the view shows the shell's answer for core_diagnostics.
    const failure = await driver.wait(until.elementLocated(By.css('[aria-labelledby="diagnostics-title"] [data-testid="failure-text"]')), 10_000);
    assert.equal(await failure.getText(), 'Command core_diagnostics not found');
  });

  it('answers the shell operations of the grant', async () => {
    assert.deepEqual(await callFromPage(driver, 'plugin:app|version'), { ok: true, value: '0.4.0' });
    const listened = await callFromPage(driver, 'plugin:event|listen', { event: 'runtime:event', handler: 1 });
    assert.equal(listened.ok, true);
    assert.equal(typeof listened.value, 'number');
    const ended = await callFromPage(driver, 'plugin:event|unlisten', { event: 'runtime:event', eventId: listened.value });
    assert.deepEqual(ended, { ok: true, value: null });
    const badName = await callFromPage(driver, 'plugin:event|listen', { event: 'bad name!', handler: 1 });
    assert.deepEqual(badName, { ok: false, value: 'invalid event name `bad name!`' });
  });

  it('refuses shell operations outside the grant with the ACL text', async () => {
    for (const operation of ['plugin:window|set_title', 'plugin:window|close', 'plugin:opener|reveal_item_in_dir']) {
      assert.deepEqual(await callFromPage(driver, operation, { title: 'x' }), {
        ok: false,
        value: `Command ${operation} not allowed by ACL`,
      });
    }
  });

  it('rejects an unknown command with "Command {name} not found"', async () => {
    for (const name of ['no_such_command', 'Core_diagnostics']) {
      assert.deepEqual(await callFromPage(driver, name), { ok: false, value: `Command ${name} not found` });
    }
  });

  it('takes a screenshot of the window', async () => {
    const png = Buffer.from(await driver.takeScreenshot(), 'base64');
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    writeFileSync(path.join(output, 'window.png'), png);
  });

  it('hands a second launch to the running window, which takes the focus', async (t) => {
    // Another instance (its own data root, so not the same application) takes the focus first.
    const otherRoot = mkdtempSync(path.join(tmpdir(), 'orvex-e2e-other-'));
    const other = spawn(binary, [], {
      env: { ...appEnv, ORVEX_DESKTOP_DATA_ROOT: otherRoot },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    t.after(() => {
      other.kill();
      rmSync(otherRoot, { recursive: true, force: true });
    });
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the other instance did not load')), 15_000);
      other.stderr.on('data', (chunk) => {
        if (String(chunk).includes('page loaded')) {
          clearTimeout(timer);
          resolve();
        }
      });
    });
    await driver.wait(async () => !(await driver.executeScript('return document.hasFocus()')), 5_000);

    const second = spawn(binary, [], { env: appEnv, stdio: 'ignore' });
    const { code } = await waitForExit(second, 15_000);
    assert.equal(code, 0);
    await driver.wait(async () => driver.executeScript('return document.hasFocus()'), 5_000);
    assert.match(await driver.getCurrentUrl(), /^orvex:\/\/app\//);
  });

  it('keeps web storage across a restart', async () => {
    await driver.executeScript('localStorage.setItem("orvex.e2e", "kept")');
    await driver.quit();
    driver = null;
    driver = await openWindow(service.url);
    assert.equal(await driver.executeScript('return localStorage.getItem("orvex.e2e")'), 'kept');
  });
});

describe('orvex-desktop process entry', () => {
  it('leaves the render child mode with status 1 while the renderer is not built', () => {
    const result = spawnSync(binary, ['__render-mermaid'], { env: appEnv, encoding: 'utf8' });
    assert.equal(result.status, 1);
    assert.match(result.stderr, /renderer is not built/);
  });
});
