// The real window, driven through WebKitWebDriver: the page loads from the shell's own scheme and
// shows the runtime opened by start-up (its schema version, the "runtime.ready" event and events
// that arrive later), shell operations outside the grant and unknown commands are refused with
// their texts, a command's AppError arrives with its keys in the order written, web storage
// outlives a restart, and a second launch hands over to the running window. Without the window:
// a data root that cannot be opened ends start-up with its text.
//
// Environment (set by tests/e2e/run): ORVEX_E2E_BINARY, ORVEX_E2E_OUTPUT, ORVEX_E2E_WEB.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { PATIENCE, callFromPage, freePort, startDriver as startDriverWith } from './driver.mjs';

const binary = process.env.ORVEX_E2E_BINARY;
const output = process.env.ORVEX_E2E_OUTPUT;
const require = createRequire(path.join(process.env.ORVEX_E2E_WEB, 'package.json'));
const { Builder, By, until } = require('selenium-webdriver');

// The schema version this build knows, from the one place that says it.
const SCHEMA_VERSION = Number(
  /kLatestSchemaVersion = (\d+);/.exec(readFileSync(new URL('../../src/storage/migrations.h', import.meta.url), 'utf8'))[1],
);
const dataRoot = mkdtempSync(path.join(tmpdir(), 'orvex-e2e-'));
const appEnv = { ...process.env, ORVEX_DESKTOP_DATA_ROOT: dataRoot, ORVEX_DESKTOP_STARTUP_TIMING: '1' };

const startDriver = () => startDriverWith(appEnv);

async function openWindow(driverUrl) {
  const driver = await new Builder()
    .usingServer(driverUrl)
    .withCapabilities({
      browserName: 'orvex-desktop',
      'webkitgtk:browserOptions': { binary, args: ['--automation'] },
    })
    .build();
  try {
    await driver.wait(until.elementLocated(By.css('[data-testid="instance-name"]')), 15_000);
  } catch (error) {
    // The caller never holds this session, so it ends here; left open, it keeps the suite alive.
    await driver.quit().catch(() => undefined);
    throw error;
  }
  return driver;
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
  });

  it('shows the schema version that core_diagnostics reports', async () => {
    const schema = await driver.wait(until.elementLocated(By.css('[data-testid="diagnostics-schemaVersion"]')), 10_000);
    assert.equal(await schema.getText(), String(SCHEMA_VERSION));
    const answer = await callFromPage(driver, 'core_diagnostics');
    assert.equal(answer.ok, true);
    assert.equal(answer.value.schemaVersion, SCHEMA_VERSION);
    assert.equal(answer.value.integrityOk, true);
    assert.equal(answer.value.databasePath, path.join(dataRoot, 'orvex.sqlite3'));
  });

  it('shows "runtime.ready", published by start-up before the page listened', async () => {
    const ready = await driver.wait(until.elementLocated(By.css('[data-testid="events"] li[data-kind="runtime.ready"]')), 10_000);
    assert.equal(await ready.findElement(By.css('.sequence')).getText(), '#1');
    assert.equal(await ready.findElement(By.css('.origin')).getText(), 'desktop');
    // It is in the journal once, with the database it was published for.
    const journal = await callFromPage(driver, 'core_events_after', { afterSequence: 0 });
    assert.equal(journal.ok, true);
    const readies = journal.value.filter((event) => event.kind === 'runtime.ready');
    assert.equal(readies.length, 1);
    assert.deepEqual(readies[0].payload, {
      databasePath: path.join(dataRoot, 'orvex.sqlite3'),
      journalHead: 0,
      schemaVersion: SCHEMA_VERSION,
    });
  });

  it('shows an event the moment it arrives through "runtime:event"', async () => {
    // Registering a container journals "container.registered"; the forwarder sends it to the
    // page. Nothing listens on the container's port, so it is recorded as unhealthy.
    const port = await freePort();
    const registered = await callFromPage(driver, 'data_containers_register', {
      request: { name: 'e2e container', baseUrl: `http://127.0.0.1:${port}`, location: 'local' },
    });
    assert.equal(registered.ok, true, JSON.stringify(registered.value));
    const item = await driver.wait(
      until.elementLocated(By.css('[data-testid="events"] li[data-kind="container.registered"]')),
      10_000,
    );
    assert.match(await item.getText(), /container\.registered/);
    // Newest first: the new event is above "runtime.ready".
    const kinds = await driver.executeScript(
      'return Array.from(document.querySelectorAll("[data-testid=events] li"), (li) => li.dataset.kind)',
    );
    assert.ok(kinds.indexOf('container.registered') < kinds.indexOf('runtime.ready'), String(kinds));
  });

  it('answers the commands whose shared objects start-up registers', async () => {
    const contracts = await callFromPage(driver, 'runtime_contracts');
    assert.equal(contracts.ok, true);
    assert.deepEqual(
      contracts.value.map((row) => [row.runtimeId, row.installed, row.releaseChannel, row.meetsFloor]),
      [
        ['optimizers', null, 'official', false],
        ['eval', null, 'official', true],
      ],
    );
    const instance = await callFromPage(driver, 'desktop_instance_diagnostics');
    assert.equal(instance.value.dataRoot, dataRoot);
    assert.equal(await driver.findElement(By.css('[data-testid="instance-name"]')).getText(), instance.value.displayName);
  });

  it('writes the connection file of its tool loopback server and answers health on it', async () => {
    const file = path.join(dataRoot, 'visuals-ipc.json');
    const connection = JSON.parse(readFileSync(file, 'utf8'));
    assert.deepEqual(Object.keys(connection), ['url', 'token', 'path']);
    assert.equal(connection.path, file);
    assert.equal(statSync(file).mode & 0o777, 0o600);
    assert.match(service.log(), new RegExp(`Visuals IPC listening at ${connection.url} \\(token written to ${file}\\)`));
    assert.ok(!service.log().includes(connection.token));
    const health = await fetch(`${connection.url}/health`, { headers: { Authorization: `Bearer ${connection.token}` } });
    assert.equal(health.status, 200);
    assert.deepEqual(await health.json(), { ok: true, service: 'orvex-visuals-ipc' });
    const anonymous = await fetch(`${connection.url}/health`);
    assert.equal(anonymous.status, 401);
    assert.deepEqual(await anonymous.json(), { error: 'unauthorized' });
  });

  it('photographs its window for a review capture of orvex-visuals-mcp and gives it its size back', async () => {
    const { url, token } = JSON.parse(readFileSync(path.join(dataRoot, 'visuals-ipc.json'), 'utf8'));
    const headers = { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' };
    const created = await fetch(`${url}/v1/visuals`, {
      method: 'POST',
      headers,
      body: JSON.stringify({ templateId: 'trace.rollout_inspector.v1', id: 'e2e-board', title: 'Board', bindings: {} }),
    });
    assert.equal(created.status, 200, await created.clone().text());
    // What the page reports once it has drawn the visual.
    const reported = await callFromPage(driver, 'visuals_observation_report', {
      observation: {
        schemaVersion: 'orvex.rendered-visual-observation.v1', visualId: 'e2e-board', renderedRevision: 1,
        bindingsDigest: 'd', transportState: 'terminal', rolloutCount: 1, renderedFrameCount: 1,
        semanticEventCount: 1, terminal: true, error: null, observedAt: 'now',
      },
    });
    assert.deepEqual(reported, { ok: true, value: null });
    const before = await driver.executeScript('return [window.innerWidth, window.innerHeight]');

    const call = JSON.stringify({
      jsonrpc: '2.0', id: 1, method: 'tools/call',
      params: { name: 'visual_capture_review', arguments: { visual_id: 'e2e-board', viewport: { width: 800, height: 600 } } },
    });
    const mcp = spawnSync(path.join(path.dirname(binary), 'orvex-visuals-mcp'), [], {
      input: `${call}\n`,
      env: appEnv,
      encoding: 'utf8',
      timeout: 5 * PATIENCE,
    });
    const result = JSON.parse(mcp.stdout.split('\n')[0]).result;
    assert.ok(!result.isError, JSON.stringify(result));
    const captured = result.structuredContent;
    assert.equal(captured.capture_mode, 'desktop-window');
    assert.equal(captured.observations.renderedRevision, 1);
    const png = readFileSync(captured.screenshot_path);
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [800, 600]);
    writeFileSync(path.join(output, 'review-capture.png'), png);
    const receipt = JSON.parse(readFileSync(captured.screenshot_path.replace(/png$/, 'observations.json'), 'utf8'));
    assert.equal(receipt.window.restored, true);
    assert.equal(statSync(path.dirname(captured.screenshot_path)).mode & 0o777, 0o700);

    // The window goes back to the size it had.
    let after = [];
    for (let i = 0; i < 50; i += 1) {
      after = await driver.executeScript('return [window.innerWidth, window.innerHeight]');
      if (after[0] === before[0] && after[1] === before[1]) break;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.deepEqual(after, before);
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

  it('rejects with an AppError whose keys keep the order code, message, detail', async () => {
    const missing = path.join(dataRoot, 'no-such-screenshot.png');
    const answer = await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.__orvexIpc.invoke('desktop_image_preview', { path: arguments[0] }).then(
         () => done(null),
         (error) => done({ keys: Object.keys(error), error }));`,
      missing,
    );
    assert.ok(answer, 'the preview of a missing file resolved');
    assert.deepEqual(answer.keys, ['code', 'message', 'detail']);
    assert.equal(answer.error.code, 'io');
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
    t.after(async () => {
      // The instance writes into its data root until it has gone; remove the folder after that.
      if (other.exitCode === null && other.signalCode === null) {
        const exited = waitForExit(other, PATIENCE);
        other.kill();
        await exited;
      }
      rmSync(otherRoot, { recursive: true, force: true });
    });
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the other instance did not load')), PATIENCE);
      other.stderr.on('data', (chunk) => {
        if (String(chunk).includes('page loaded')) {
          clearTimeout(timer);
          resolve();
        }
      });
    });
    await driver.wait(async () => !(await driver.executeScript('return document.hasFocus()')), 5_000);

    const second = spawn(binary, [], { env: appEnv, stdio: 'ignore' });
    const { code } = await waitForExit(second, PATIENCE);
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
  it('fails start-up with "Failed to setup app" when the data root is a regular file', () => {
    const folder = mkdtempSync(path.join(tmpdir(), 'orvex-e2e-file-'));
    const file = path.join(folder, 'not-a-folder');
    writeFileSync(file, 'x');
    try {
      const result = spawnSync(binary, [], {
        // The agent root stays a real folder, so that the shell snapshot scrub passes and the
        // data root is what fails.
        env: { ...appEnv, ORVEX_DESKTOP_DATA_ROOT: file, ORVEX_CODEX_HOME: path.join(folder, 'codex') },
        encoding: 'utf8',
        timeout: 5 * PATIENCE,
      });
      assert.notEqual(result.status, 0);
      assert.equal(result.signal, null);
      assert.match(
        result.stderr,
        /^Failed to setup app: error encountered during setup hook: open CoreRuntime: .+$/m,
      );
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });

  it('answers a render child request without flags with status 1 and no window', () => {
    const result = spawnSync(binary, ['__render-mermaid'], { env: appEnv, encoding: 'utf8' });
    assert.equal(result.status, 1);
    assert.equal(result.stderr, 'mermaid render failed: require --input\n');
  });
});
