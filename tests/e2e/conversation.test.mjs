// A conversation with the real coding agent in the real window: the page sends prompts through
// `codex_turn_send`, the application writes the agent home and starts the agent (npm
// @openai/codex, pinned in tests/codex/agent), which talks to the fake model provider of the test
// kit on 127.0.0.1. The streamed answer arrives on the page as "runtime:event"s; in the second
// turn the model asks to run a command, the page approves it through `codex_approval_resolve`
// and the command runs in the workspace. A third prompt of 200 KB gets a short answer, and the
// conversation opened in the window shows that answer once the tall prompt has its real height.
// Skipped, saying why, when the agent is not installed.
//
// The data root (and so the agent homes) lies under the user's cache folder: under the temporary
// folder the agent cannot set up its sandbox helper.
//
// Environment (set by tests/e2e/run): ORVEX_E2E_BINARY, ORVEX_E2E_OUTPUT, ORVEX_E2E_WEB.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';

import { AGENT_LIMIT, agentFolder } from './agent_folder.mjs';
import { callFromPage, startDriver, startFakeModel } from './driver.mjs';

const binary = process.env.ORVEX_E2E_BINARY;
const output = process.env.ORVEX_E2E_OUTPUT;
const require = createRequire(path.join(process.env.ORVEX_E2E_WEB, 'package.json'));
const { Builder, By, until } = require('selenium-webdriver');

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const agent = process.env.ORVEX_REAL_CODEX ?? path.join(root, 'tests/codex/agent/node_modules/.bin/codex');
const fakeModelProgram = path.join(path.dirname(path.dirname(binary)), 'tests', 'orvex-fake-model');
const skip = existsSync(agent) ? false : `the real coding agent is not installed at ${agent} (run scripts/bootstrap)`;

const key = 'e2e-provider-key';

describe('a conversation with the real coding agent', { skip }, () => {
  let dataRoot;
  let workspace;
  let model;
  let service;
  let driver;
  const sessionId = randomUUID();

  const find = (testId, ms = 10_000) => driver.wait(until.elementLocated(By.css(`[data-testid="${testId}"]`)), ms);
  /** The conversation's events that reached the page, oldest first. */
  const pageEvents = async () =>
    (await driver.executeScript('return window.__e2eEvents')).filter((event) => event.sessionId === sessionId);
  const ofKind = async (kind) => (await pageEvents()).filter((event) => event.kind === kind);
  const waitForKind = (kind, count, ms = AGENT_LIMIT) =>
    driver.wait(async () => (await ofKind(kind)).length >= count, ms, `no ${count} "${kind}" event(s) reached the page`);

  const send = (prompt, clientMessageId) =>
    callFromPage(driver, 'codex_turn_send', {
      request: {
        start: {
          sessionId,
          workspace,
          baseUrl: model.baseUrl,
          apiKey: key,
          model: 'gpt-5.6-luna',
          providerName: 'orvex-e2e',
          providerTitle: 'Orvex e2e provider',
        },
        prompt,
        clientMessageId,
      },
    });

  before(async () => {
    mkdirSync(output, { recursive: true });
    dataRoot = agentFolder('conversation-');
    workspace = path.join(dataRoot, 'workspace');
    mkdirSync(workspace);
    workspace = realpathSync(workspace);
    model = await startFakeModel(fakeModelProgram, dataRoot, {
      key,
      answers: [
        { text: ['Hello', ' from', ' the model.'] },
        { exec: { cmd: 'touch made-by-agent.txt', workdir: workspace } },
        { text: ['Created ', 'the file.'] },
        { text: ['Short answer.'] },
      ],
    });
    const appEnv = { ...process.env, ORVEX_DESKTOP_DATA_ROOT: dataRoot, ORVEX_CODEX_BIN: agent };
    service = await startDriver(appEnv);
    driver = await new Builder()
      .usingServer(service.url)
      .withCapabilities({ browserName: 'orvex-desktop', 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
      .build();
    await find('landing', 15_000);
    // Everything the application emits as "runtime:event" is kept in the page.
    const listening = await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.__e2eEvents = [];
       const ipc = window.__orvexIpc;
       const callback = ipc.registerCallback((message) => {
         const event = message.payload && message.payload.origin ? message.payload.payload : message.payload;
         window.__e2eEvents.push(event);
       });
       ipc.invoke('plugin:event|listen', { event: 'runtime:event', handler: callback }).then(
         () => done(true), (error) => done(String(error)));`,
    );
    assert.equal(listening, true);
  });

  after(async () => {
    if (driver) await driver.quit().catch(() => undefined);
    if (service) service.child.kill();
    if (model) model.stop();
    if (dataRoot) rmSync(dataRoot, { recursive: true, force: true });
  });

  it('streams the answer to a prompt sent through codex_turn_send', async () => {
    const sent = await send('Say hello', 'e2e-message-1');
    assert.equal(sent.ok, true, JSON.stringify(sent.value));
    assert.equal(sent.value.sessionId, sessionId);
    assert.ok(sent.value.threadId);
    const turnId = sent.value.turnId;
    assert.ok(turnId);

    await waitForKind('turn/completed', 1);
    const deltas = await ofKind('item/agentMessage/delta');
    assert.equal(deltas.length, 3);
    assert.equal(deltas.map((event) => event.payload.delta).join(''), 'Hello from the model.');
    const prompts = await ofKind('message.created');
    assert.deepEqual(prompts[0].payload, { messageId: 'e2e-message-1', role: 'user', content: 'Say hello' });
    assert.equal((await ofKind('turn/accepted'))[0].payload.turnId, turnId);

    const asked = model.requests().filter((request) => request.path === '/v1/responses');
    assert.equal(asked.length, 1);
    assert.equal(asked[0].authorization, `Bearer ${key}`);
    assert.equal(asked[0].body.model, 'gpt-5.6-luna');
  });

  it('asks before running a command, and runs it in the workspace once approved', async () => {
    const sent = await send('Make a file', 'e2e-message-2');
    assert.equal(sent.ok, true, JSON.stringify(sent.value));

    await waitForKind('approval.requested', 1);
    const [requested] = await ofKind('approval.requested');
    assert.ok(!existsSync(path.join(workspace, 'made-by-agent.txt')));
    const approved = await callFromPage(driver, 'codex_approval_resolve', {
      request: { sessionId, approvalId: requested.payload.approvalId, decision: 'once' },
    });
    assert.equal(approved.ok, true, JSON.stringify(approved.value));

    await waitForKind('turn/completed', 2);
    assert.ok(existsSync(path.join(workspace, 'made-by-agent.txt')));
    assert.equal((await ofKind('approval.granted')).length, 1);
    const answered = (await ofKind('item/agentMessage/delta')).slice(3).map((event) => event.payload.delta).join('');
    assert.equal(answered, 'Created the file.');
    // The command's outcome went back to the model.
    const asked = model.requests().filter((request) => request.path === '/v1/responses');
    assert.equal(asked.length, 3);
    assert.ok(asked[2].body.input.some((item) => item.type === 'function_call_output' && item.call_id === 'call_2'));

    const png = Buffer.from(await driver.takeScreenshot(), 'base64');
    writeFileSync(path.join(output, 'conversation-agent.png'), png);
  });

  it('opens a conversation whose newest answer follows a 200 KB prompt at that answer', async () => {
    // About 200 KB in 8,000 lines: far taller than the window once drawn.
    const tall = Array.from({ length: 8000 }, (_, i) => `line ${String(i).padStart(4, '0')} of a very long prompt`).join('\n');
    const sent = await send(tall, 'e2e-message-3');
    assert.equal(sent.ok, true, JSON.stringify(sent.value));
    await waitForKind('turn/completed', 3);

    const row = await driver.wait(until.elementLocated(By.css(`[data-testid="conversation-row"][data-id="${sessionId}"] button`)), AGENT_LIMIT);
    await row.click();
    await driver.wait(until.elementLocated(By.xpath('//*[@data-testid="agent-message"][contains(., "Short answer.")]')), AGENT_LIMIT);
    // Once the tall prompt is drawn at its real height (entries out of view only have an estimate
    // until then), the short answer after it is in view.
    let seen = null;
    await driver
      .wait(async () => {
        seen = await driver.executeScript(`
          const list = document.querySelector('[data-testid="transcript"]').getBoundingClientRect();
          const prompt = [...document.querySelectorAll('[data-testid="user-message"]')].find((e) => e.textContent.length > 100000);
          const answers = [...document.querySelectorAll('[data-testid="agent-message"]')];
          const answer = answers[answers.length - 1].getBoundingClientRect();
          return { promptHeight: prompt ? prompt.getBoundingClientRect().height : 0, answerTop: answer.top, answerBottom: answer.bottom, top: list.top, bottom: list.bottom };`);
        return seen.promptHeight > 20_000 && seen.answerBottom > seen.top && seen.answerTop < seen.bottom;
      }, 30_000)
      .catch((error) => {
        throw new Error(`the short answer is not in view: ${JSON.stringify(seen)}`, { cause: error });
      });
    writeFileSync(path.join(output, 'conversation-tall-prompt.png'), Buffer.from(await driver.takeScreenshot(), 'base64'));
  });
});
