// How long a streamed long answer takes to be shown whole in the real window: from the moment
// the application took its last piece (the journal's time of the last
// "item/agentMessage/delta") to the moment the page shows all of it drawn as Markdown (noted in
// the page, to the frame). Also the longest wait of an in-page 50 ms timer meanwhile, and every
// 10 s that wait and the share of the time the page's thread (the web process's main thread,
// where scripts and layout run) was busy, with the machine's load beside them. The real coding agent talks to the fake model provider; the
// conversation is open (a first short answer) before the long one comes. The answer is
//   sections  150 KB of sections (prose, lists, code, tables) in pieces of 2 KB (the default);
//   code      one fenced code block of 200 KB in pieces of 16 characters, 10 ms apart, at a
//             model's pace (about 12,500 pieces over two minutes and more).
// A measurement, not a test: it asserts nothing.
//
// usage (from the checkout, with a display or under xvfb-run and dbus-run-session):
//   node bench/long_answer_window.mjs [build-dir] [runs] [program] [answer]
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
const program = path.resolve(process.argv[4] || path.join(build, 'bin', 'orvex-desktop'));
const shape = process.argv[5] ?? 'sections';
process.env.ORVEX_E2E_WEB ??= path.join(root, 'web');
const { agentPeers, routerEnv, startDriver, startFakeModel } = await import('../tests/e2e/driver.mjs');
const { agentFolder } = await import('../tests/e2e/agent_folder.mjs');
const { INSTALL_PROBE, longAnswer, longBlockAnswer, pieces } = await import('../tests/e2e/answers.mjs');
const { answerSampler, webProcess } = await import('./web_thread.mjs');
const require = createRequire(path.join(root, 'web', 'package.json'));
const { Builder, By, Key, until } = require('selenium-webdriver');

const { agent } = agentPeers(program);
const KEY = 'bench-router-key';
const ANSWERS = {
  sections: () => ({ answer: longAnswer(150_000, 'bench'), size: 2048 }),
  code: () => ({ answer: longBlockAnswer('code', 200_000, 'bench'), size: 16 }),
};
if (!ANSWERS[shape]) throw new Error(`no answer "${shape}": one of ${Object.keys(ANSWERS).join(', ')}`);
const { answer, size } = ANSWERS[shape]();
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
      { when: 'Long answer please', then: { text: pieces(answer.text, size) } },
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
    // Every 10 s: the longest heartbeat gap in those 10 s, the page's thread's share of them, and
    // how much of the answer is drawn.
    const sample = answerSampler(driver, webProcess(service.child.pid));
    const series = [];
    let worst = 0;
    for (;;) {
      const now = await sample();
      worst = Math.max(worst, now.worst);
      series.push(now.line);
      if (now.shownAt !== null) break;
      await new Promise((resolve) => setTimeout(resolve, 10_000));
    }
    const { shownAt } = await driver.executeScript('return { shownAt: window.__probe.shownAt }');
    // The journal, page by page, for the time of the last piece.
    const deltas = [];
    for (let after = 0; ; ) {
      const events = await driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         window.__orvexIpc.invoke('core_session_events_after', { sessionId: arguments[0], afterSequence: arguments[1], limit: 10000 }).then(done, (e) => done(String(e)));`,
        sessionId,
        after,
      );
      if (!Array.isArray(events)) throw new Error(`reading the journal: ${events}`);
      if (events.length === 0) break;
      deltas.push(...events.filter((e) => e.kind === 'item/agentMessage/delta'));
      after = events[events.length - 1].sessionSequence;
    }
    const lastPiece = Date.parse(deltas[deltas.length - 1].createdAt);
    return { shownWholeMs: shownAt - lastPiece, longestHeartbeatGapMs: worst, pieces: deltas.length, series };
  } finally {
    if (driver) await driver.quit().catch(() => undefined);
    service.child.kill();
    model.stop();
    rmSync(scratch, { recursive: true, force: true });
  }
}

console.log(`program ${program}, answer "${shape}" of ${answer.text.length} characters in pieces of ${size}`);
for (let run = 1; run <= runs; run += 1) {
  const load = os.loadavg()[0].toFixed(1);
  const figures = await measure();
  console.log(`run ${run}: shown whole ${figures.shownWholeMs} ms after the last piece; longest heartbeat gap ${figures.longestHeartbeatGapMs} ms; ${figures.pieces} pieces; load ${load} on ${os.cpus().length} cores`);
  console.log(`  in each 10 s, the answer's text drawn, the longest heartbeat gap and the page's thread's share: ${figures.series.join(', ')}`);
}
