// The workbench in the real window, driven through WebKitWebDriver: the landing view, a
// conversation with the real coding agent against a fake model provider (a prompt, an approval of
// the command the model asks for, the streamed answer rendered as Markdown), a terminal that runs
// a command in a real shell, every settings section, the connectors view and the diagnostics
// panel, each saved as a screenshot under build/e2e/.
//
// Environment (set by tests/e2e/run): ORVEX_E2E_BINARY, ORVEX_E2E_OUTPUT, ORVEX_E2E_WEB.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, it } from 'node:test';

import { AGENT_LIMIT, agentFolder } from './agent_folder.mjs';
import { PATIENCE, settledAnswer, startDriver as startDriverWith } from './driver.mjs';

const binary = process.env.ORVEX_E2E_BINARY;
const output = process.env.ORVEX_E2E_OUTPUT;
const web = process.env.ORVEX_E2E_WEB;
const require = createRequire(path.join(web, 'package.json'));
const { Builder, By, Key, until } = require('selenium-webdriver');

// The agent keeps its homes under the data root, which must not lie under the temporary folder
// (there it cannot set up its sandbox helper), so everything lives under the user's cache folder.
const scratch = agentFolder('workbench-');
const dataRoot = path.join(scratch, 'data');
const workspace = path.join(scratch, 'workspace');
mkdirSync(workspace, { recursive: true });

// The real coding agent (installed by scripts/bootstrap) and the fake model provider of the build.
const agentProgram = path.join(web, '..', 'tests', 'codex', 'agent', 'node_modules', '.bin', 'codex');
const fakeModelProgram = path.join(path.dirname(binary), '..', 'tests', 'orvex-fake-model');
// The build's command description (the page's generated bindings) tells whether it sends turns.
const sendsTurns = readFileSync(path.join(web, 'src', 'generated', 'commands.ts'), 'utf8').includes('"codex_turn_send": [');
const agentAbsent = !sendsTurns
  ? 'this build does not register codex_turn_send'
  : !existsSync(agentProgram)
    ? `the coding agent is not installed at ${agentProgram}`
    : !existsSync(fakeModelProgram)
      ? `${fakeModelProgram} is not built`
      : null;
const MODEL_KEY = 'e2e-openrouter-key';
const modelLog = path.join(scratch, 'model-requests.jsonl');

/** Starts the fake provider: the first answer asks to run a command, the second is Markdown. */
async function startFakeModel() {
  const script = path.join(scratch, 'model-script.json');
  writeFileSync(
    script,
    JSON.stringify({
      key: MODEL_KEY,
      answers: [
        { exec: { cmd: 'printf approved-42 > approved.txt', workdir: workspace } },
        { text: ['# Files\n\n', 'The command wrote **approved.txt**:\n\n', '```sh\ncat approved.txt\n```\n'] },
      ],
    }),
  );
  const child = spawn(fakeModelProgram, ['--script', script, '--log', modelLog], { stdio: ['ignore', 'pipe', 'inherit'] });
  const [line] = await Promise.race([
    createInterface({ input: child.stdout })[Symbol.asyncIterator]().next().then((r) => [r.value]),
    new Promise((_, reject) => setTimeout(() => reject(new Error('orvex-fake-model did not report its port')), PATIENCE)),
  ]);
  return { child, baseUrl: `http://127.0.0.1:${Number(line)}/v1` };
}

const model = agentAbsent ? null : await startFakeModel();
const appEnv = {
  ...process.env,
  ORVEX_DESKTOP_DATA_ROOT: dataRoot,
  ORVEX_DESKTOP_WORKSPACE: workspace,
  ...(model ? { ORVEX_CODEX_BIN: agentProgram, ORVEX_OPENROUTER_BASE_URL: model.baseUrl, OPENROUTER_API_KEY: MODEL_KEY } : {}),
};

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
    if (model) model.child.kill();
    rmSync(scratch, { recursive: true, force: true });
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

  it('holds a conversation with the agent: a prompt, an approved command, the answer as Markdown', { skip: agentAbsent ?? false }, async () => {
    const registered = await driver.executeScript('return !!window.orvexCodex && typeof window.orvexCodex.sendTurn === "function"');
    assert.ok(registered);
    await (await find('model-picker')).findElement(By.css('option[value="openrouter-luna"]')).click();
    const composer = await find('landing-composer');
    await driver.wait(until.elementIsEnabled(composer), 5_000);
    await composer.sendKeys('Write the approved file', Key.ENTER);
    await find('chat');
    assert.equal(await (await find('user-message')).getText(), 'Write the approved file');

    // The model asks to run a command; the agent asks the user first.
    const approval = await driver.wait(until.elementLocated(By.css('[data-testid="approval"][data-state="pending"]')), AGENT_LIMIT);
    assert.match(await approval.getText(), /shell command/i);
    const command = await driver.wait(until.elementLocated(By.xpath('//*[@data-testid="activity"][contains(., "approved.txt")]')), AGENT_LIMIT);
    assert.match(await command.getText(), /printf approved-42 > approved\.txt/);
    assert.equal(existsSync(path.join(workspace, 'approved.txt')), false);
    await screenshot('view-conversation-approval');
    await (await approval.findElement(By.css('[data-testid="approve"]'))).click();

    // The streamed answer, settled, is rendered Markdown with its code block in a monospace face.
    const answer = await settledAnswer(driver, ['h1', 'pre code'], AGENT_LIMIT, 'the settled answer was never drawn as Markdown');
    assert.equal(await (await answer.findElement(By.css('h1'))).getText(), 'Files');
    assert.equal(await (await answer.findElement(By.css('strong'))).getText(), 'approved.txt');
    const code = await answer.findElement(By.css('pre code'));
    assert.equal((await code.getText()).trim(), 'cat approved.txt');
    assert.match(await driver.executeScript('return getComputedStyle(arguments[0]).fontFamily', code), /mono/i);
    await driver.wait(async () => (await (await find('chat')).getAttribute('data-status')) === 'ready', AGENT_LIMIT);
    // The journaled prompt took the place of the bubble shown at once.
    assert.equal((await driver.findElements(By.css('[data-testid="user-message"]'))).length, 1);
    assert.equal(readFileSync(path.join(workspace, 'approved.txt'), 'utf8'), 'approved-42');
    // The provider saw the key and the command's output came back to it.
    const requests = readFileSync(modelLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l)).filter((r) => r.path === '/v1/responses');
    assert.equal(requests.length, 2);
    assert.equal(requests[0].authorization, `Bearer ${MODEL_KEY}`);
    assert.match(JSON.stringify(requests[1].body), /function_call_output/);
    await screenshot('view-conversation');

    // The side panel lists the command the agent ran and the provider events.
    await (await find('toggle-side-panel')).click();
    await find('outputs');
    await (await find('side-tab-advanced')).click();
    await find('provider-events');
    await screenshot('view-conversation-advanced');
    await (await find('toggle-side-panel')).click();
  });

  it('reads the conversation thread with its turns and shows the usage of the turn on the landing', { skip: agentAbsent ?? false }, async () => {
    await (await find('toggle-side-panel')).click();
    await (await find('side-tab-advanced')).click();
    const card = await find('thread-card');
    await (await card.findElement(By.css('summary'))).click();
    await driver.wait(async () => (await driver.findElements(By.css('[data-testid="thread-turn"]'))).length > 0, 15_000, 'the thread read showed no turns');
    assert.match(await (await find('thread-turn')).getAttribute('data-status'), /completed/);
    await screenshot('view-conversation-threads');
    await (await find('toggle-side-panel')).click();

    // The landing's device usage counts the tokens of the turn the fake provider answered.
    await (await find('new-conversation')).click();
    const usage = await find('device-usage-all');
    await driver.wait(async () => /^[1-9][\d,]* tokens/.test(await usage.getText()), 15_000, 'the device usage counted no tokens');
    assert.match(await (await find('device-usage-week')).getText(), /^[1-9][\d,]* tokens/);
    await screenshot('view-landing-usage');
  });

  it('keeps a conversation renamed, pinned and archived when the window starts again', { skip: agentAbsent ?? false }, async () => {
    const row = await find('conversation-row');
    const id = await row.getAttribute('data-id');
    const menu = async (action) => {
      await (await driver.findElement(By.css(`[data-testid="conversation-row"][data-id="${id}"] [data-testid="conversation-menu"]`))).click();
      await (await find(action)).click();
    };
    await menu('conversation-rename');
    const input = await find('conversation-title-input');
    await input.clear();
    await input.sendKeys('Kept title', Key.ENTER);
    await menu('conversation-pin');
    await driver.wait(until.elementLocated(By.css(`[data-testid="pinned-section"] [data-id="${id}"]`)), 5_000);
    await menu('conversation-archive');
    await find('archived-section');

    // The window starts again on the same data root.
    await driver.quit();
    driver = await new Builder()
      .usingServer(service.url)
      .withCapabilities({ browserName: 'orvex-desktop', 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
      .build();
    await find('landing', 15_000);
    const archived = await find('archived-section');
    await (await archived.findElement(By.css('summary'))).click();
    const kept = await driver.wait(until.elementLocated(By.css(`[data-testid="archived-section"] [data-id="${id}"]`)), 10_000);
    assert.match(await kept.getText(), /Kept title/);
    assert.equal(await kept.getAttribute('data-pinned'), 'true');
    await screenshot('view-conversations-kept');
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
