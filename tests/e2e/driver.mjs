// Starting WebKitWebDriver for the window suites: a free loopback port, the driver started with
// the application's environment, and its status answered before a session is asked for; calls into
// the page's bridge. Also the fake model provider that the real coding agent talks to in the
// conversation suite, and the mouse wheel turned through the X display.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

/**
 * The shortest wait of a window suite. Every wait ends at its event; a machine busy with other
 * work may take far longer than usual to get there, so no wait gives up sooner than this.
 */
export const PATIENCE = 120_000;

// driver.wait with a shorter time limit waits PATIENCE all the same: the suites name the time
// an event normally takes, and a busy machine must not fail them.
const { By, WebDriver } = createRequire(path.join(process.env.ORVEX_E2E_WEB, 'package.json'))('selenium-webdriver');
const wait = WebDriver.prototype.wait;
WebDriver.prototype.wait = function patientWait(condition, timeout, ...rest) {
  return wait.call(this, condition, Math.max(timeout ?? 0, PATIENCE), ...rest);
};

/**
 * The first settled agent message whose drawing holds an element for each CSS selector of
 * `selectors`, waited for up to `limit` ms. A message's Markdown is drawn a frame or more after
 * the message is marked done, so the wait is for the drawing itself.
 */
export function settledAnswer(driver, selectors, limit, what) {
  return driver.wait(async () => {
    for (const message of await driver.findElements(By.css('[data-testid="agent-message"][data-done="true"]'))) {
      const found = await Promise.all(selectors.map((selector) => message.findElements(By.css(selector))));
      if (found.every((elements) => elements.length > 0)) return message;
    }
    return null;
  }, limit, what);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/**
 * Clicks the element `css` finds once it takes a click, looking again until `limit` ms passed: a
 * list redrawn as events come replaces its elements, so the click is made on the element as it
 * stands.
 */
export async function clickWhenReady(driver, css, limit = PATIENCE) {
  const deadline = Date.now() + limit;
  for (;;) {
    try {
      const element = await driver.findElement(By.css(css));
      if (await element.isEnabled()) {
        await element.click();
        return;
      }
    } catch (error) {
      if (!['NoSuchElementError', 'StaleElementReferenceError', 'ElementNotInteractableError', 'ElementClickInterceptedError'].includes(error.name)) throw error;
    }
    if (Date.now() > deadline) throw new Error(`${css} took no click (waited ${limit} ms)`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/** Calls a command through the page's bridge: {ok: true, value} or {ok: false, value: the rejection}. */
export function callFromPage(driver, command, args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__orvexIpc.invoke(arguments[0], arguments[1]).then(
       (value) => done({ ok: true, value: value === undefined ? null : value }),
       (error) => done({ ok: false, value: error }));`,
    command,
    args ?? {},
  );
}

/** Calls a method of a bridge group the page exposes (window.orvexReports and the like): {ok, value}. */
export function groupFromPage(driver, group, method, ...args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window[arguments[0]][arguments[1]](...arguments[2]).then(
       (value) => done({ ok: true, value: value ?? null }), (error) => done({ ok: false, value: error }));`,
    group,
    method,
    args,
  );
}

/** The running driver: {child, url, log()}. */
export async function startDriver(env) {
  const port = await freePort();
  const child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.on('data', (chunk) => (log += chunk));
  child.stderr.on('data', (chunk) => (log += chunk));
  const deadline = Date.now() + PATIENCE;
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

/**
 * Starts the fake model provider of the test kit (build/tests/orvex-fake-model) with `script`
 * (see tests/support/fake_model/fake_model.cpp) in `dir`: {child, baseUrl, requests(), stop()}.
 * requests() reads back every request it received.
 */
export async function startFakeModel(program, dir, script) {
  const scriptFile = path.join(dir, 'fake-model-script.json');
  const logFile = path.join(dir, 'fake-model-requests.jsonl');
  writeFileSync(scriptFile, JSON.stringify(script));
  const child = spawn(program, ['--script', scriptFile, '--log', logFile], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('the fake model server reported no port')), PATIENCE);
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(Number.parseInt(text, 10));
      }
    });
    child.once('exit', (code) => reject(new Error(`the fake model server ended with ${code}`)));
  });
  return {
    child,
    baseUrl: `http://127.0.0.1:${port}/v1`,
    requests: () =>
      existsSync(logFile)
        ? readFileSync(logFile, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line))
        : [],
    stop: () => child.kill(),
  };
}

/**
 * The peers of a window suite that runs turns for `binary` (the orvex-desktop under test): the
 * real coding agent (npm @openai/codex, pinned in tests/codex/agent, or ORVEX_REAL_CODEX) and the
 * fake model provider built beside it: {agent, fakeModelProgram, skip}, where `skip` says why
 * the suite cannot run, else false.
 */
export function agentPeers(binary) {
  const tests = path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
  const agent = process.env.ORVEX_REAL_CODEX ?? path.join(tests, 'codex', 'agent', 'node_modules', '.bin', 'codex');
  const fakeModelProgram = path.join(path.dirname(binary), '..', 'tests', 'orvex-fake-model');
  const skip = !existsSync(agent)
    ? `the real coding agent is not installed at ${agent} (run scripts/bootstrap)`
    : !existsSync(fakeModelProgram)
      ? `${fakeModelProgram} is not built`
      : false;
  return { agent, fakeModelProgram, skip };
}

/**
 * The reader's hand (tests/support/x_input), built beside `binary`: {program, skip}, where `skip`
 * says why it cannot be used, else false.
 */
export function readerHand(binary) {
  const program = path.join(path.dirname(binary), '..', 'tests', 'orvex-x-input');
  return { program, skip: existsSync(program) ? false : `${program} is not built` };
}

/**
 * One notch of the mouse wheel (`way` "up" or "down") over `element`, with the pointer in its
 * left edge (the transcript's padding, clear of its entries), given through the X display as a
 * mouse gives it: the engine scrolls it smoothly, in steps. `program` is readerHand's.
 */
export async function wheelNotch(driver, program, element, way) {
  const at = await driver.executeScript(
    `const box = arguments[0].getBoundingClientRect();
     return { x: window.screenX + box.left + 4, y: window.screenY + window.outerHeight - window.innerHeight + box.top + box.height / 2 };`,
    element,
  );
  execFileSync(program, ['move', String(Math.round(at.x)), String(Math.round(at.y))]);
  execFileSync(program, ['wheel', way]);
}

/**
 * The environment of an application whose data root is scratch/data and default workspace
 * `workspace`, running `agent`, with the router target served by the fake model provider
 * `model` that takes `key`.
 */
export function routerEnv({ scratch, workspace, agent, model, key }) {
  return {
    ...process.env,
    ORVEX_DESKTOP_DATA_ROOT: path.join(scratch, 'data'),
    ORVEX_DESKTOP_WORKSPACE: workspace,
    ORVEX_CODEX_BIN: agent,
    ORVEX_OPENROUTER_BASE_URL: model.baseUrl,
    OPENROUTER_API_KEY: key,
  };
}
