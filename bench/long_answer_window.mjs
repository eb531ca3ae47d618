// How long a streamed answer of 150 KB, arriving in pieces of 2 KB, takes to be shown whole in
// the real window: from the moment the application took its last piece (the journal's time of
// the last "item/agentMessage/delta") to the moment the page shows every section of it drawn as
// Markdown (noted in the page, to the frame). Also the longest wait of an in-page 50 ms timer
// meanwhile, and the machine's load beside them. The real coding agent talks to the fake model
// provider; the conversation is open (a first short answer) before the long one comes.
// A measurement, not a test: it asserts nothing.
//
// usage (from the checkout, with a display or under xvfb-run and dbus-run-session):
//   node bench/long_answer_window.mjs [build-dir] [runs] [program]
// `program` is the orvex-desktop to measure (default: the build's), e.g. a copy built from an
// older commit, to compare. Under Xvfb, WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 paints as the window
// suites do (tests/e2e/run says why).
import { mkdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build'));
const runs = Number(process.argv[3] ?? 1);
const program = path.resolve(process.argv[4] ?? path.join(build, 'bin', 'orvex-desktop'));
process.env.ORVEX_E2E_WEB ??= path.join(root, 'web');
const { agentPeers, routerEnv, startDriver, startFakeModel } = await import('../tests/e2e/driver.mjs');
const { agentFolder } = await import('../tests/e2e/agent_folder.mjs');
const { INSTALL_PROBE, longAnswer, pieces } = await import('../tests/e2e/answers.mjs');
const require = createRequire(path.join(root, 'web', 'package.json'));
const { Builder, By, Key, until } = require('selenium-webdriver');

const { agent } = agentPeers(program);
const KEY = 'bench-router-key';
const answer = longAnswer(150_000, 'bench');
/** Long enough for the window that parses the whole text again for every piece. */
const LIMIT = 30 * 60_000;

async function measure() {
  const scratch = agentFolder('long-answer-bench-');
  const workspace = path.join(scratch, 'workspace');
  mkdirSync(workspace);
  const model = await startFakeModel(path.join(build, 'tests', 'orvex-fake-model'), scratch, {
    key: KEY,
    delay_ms: 10,
    routes: [
      { when: 'Say hello', then: { text: ['Hello.'] } },
      { when: 'Long answer please', then: { text: pieces(answer.text, 2048) } },
    ],
  });
  const service = await startDriver(routerEnv({ scratch, workspace, agent, model, key: KEY }));
  let driver;
  try {
    driver = await new Builder()
      .usingServer(service.url)
      .withCapabilities({ browserName: 'orvex-desktop', 'webkitgtk:browserOptions': { binary: program, args: ['--automation'] } })
      .build();
    await driver.manage().setTimeouts({ script: LIMIT });
    const find = (testId) => driver.wait(until.elementLocated(By.css(`[data-testid="${testId}"]`)), LIMIT);
    const idle = () => driver.wait(async () => !['running', 'waiting'].includes(await (await find('chat')).getAttribute('data-status')), LIMIT);
    await find('landing');
    await driver.executeScript(INSTALL_PROBE);
    await (await find('model-picker')).findElement(By.css('option[value="openrouter-luna"]')).click();
    await (await find('landing-composer')).sendKeys('Say hello', Key.ENTER);
    await driver.wait(until.elementLocated(By.xpath('//*[@data-testid="agent-message"][contains(., "Hello.")]')), LIMIT);
    await idle();
    const sessionId = await (await find('conversation-row')).getAttribute('data-id');

    await driver.executeScript('window.__probe.expect(arguments[0])', { sections: answer.sections, last: answer.last });
    await (await find('composer')).sendKeys('Long answer please', Key.ENTER);
    await driver.wait(async () => (await driver.executeScript('return window.__probe.shownAt')) !== null, LIMIT);
    const { shownAt, worst } = await driver.executeScript('return { shownAt: window.__probe.shownAt, worst: window.__probe.worst }');
    const events = await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.__orvexIpc.invoke('core_session_events_after', { sessionId: arguments[0], afterSequence: 0, limit: 10000 }).then(done, (e) => done(String(e)));`,
      sessionId,
    );
    const deltas = events.filter((e) => e.kind === 'item/agentMessage/delta');
    const lastPiece = Date.parse(deltas[deltas.length - 1].createdAt);
    return { shownWholeMs: shownAt - lastPiece, longestHeartbeatGapMs: worst, pieces: deltas.length };
  } finally {
    if (driver) await driver.quit().catch(() => undefined);
    service.child.kill();
    model.stop();
    rmSync(scratch, { recursive: true, force: true });
  }
}

console.log(`program ${program}, answer ${answer.text.length} characters in pieces of 2048`);
for (let run = 1; run <= runs; run += 1) {
  const load = os.loadavg()[0].toFixed(1);
  const figures = await measure();
  console.log(`run ${run}: shown whole ${figures.shownWholeMs} ms after the last piece; longest heartbeat gap ${figures.longestHeartbeatGapMs} ms; ${figures.pieces} pieces; load ${load} on ${os.cpus().length} cores`);
}
