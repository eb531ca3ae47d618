// Live conversations at a fast model's pace in the real window, with the real coding agent and
// the fake model provider. Run it pinned (taskset -c 0,1) to see a small machine.
//   second  a conversation that holds a first answer of 150 KB streamed in 4-character pieces
//           (about 38,000) takes a second such answer, both at the provider's pace of 2.5 ms a
//           piece (400 a second): the longest wait of an in-page 50 ms heartbeat while the
//           second streams, and how soon after its last piece it is drawn whole.
//   loaded  a conversation whose answer of 100,000 pieces (2 characters each) was cut off by a
//           quit opens again after a restart, read back to the answer's first piece (all its
//           events loaded): when its prompts and a sign that the answer loads show, and when the
//           answer is drawn whole; then it takes a new answer of 20,000 pieces at 1 ms a piece
//           (1,000 a second): the longest heartbeat wait meanwhile.
// Every 5 s while an answer streams: the longest heartbeat gap in those 5 s (and when it began,
// counted from the prompt's sending), the share of the time the page's thread was busy and how
// much of the answer is drawn. The pace reached is read from the journal (the times at which
// the application took the pieces).
// A measurement, not a test: it asserts nothing.
//
// usage (from the checkout, with a display or under xvfb-run and dbus-run-session):
//   node bench/live_pace_window.mjs [build-dir] [scenario] [program] [runs]
// `program` is the orvex-desktop to measure (default: the build's), e.g. a copy built from an
// older commit with its tool servers beside it. Under Xvfb, WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
// paints as the window suites do.
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build'));
const scenario = process.argv[3] ?? 'second';
const program = path.resolve(process.argv[4] || path.join(build, 'bin', 'orvex-desktop'));
const runs = Number(process.argv[5] ?? 1);
process.env.ORVEX_E2E_WEB ??= path.join(root, 'web');
const { agentPeers, routerEnv, startDriver, startFakeModel } = await import('../tests/e2e/driver.mjs');
const { agentFolder } = await import('../tests/e2e/agent_folder.mjs');
const { INSTALL_PROBE, longAnswer, pieces } = await import('../tests/e2e/answers.mjs');
const { answerSampler, webProcess } = await import('./web_thread.mjs');
const require = createRequire(path.join(root, 'web', 'package.json'));
const { Builder, By, Key, until } = require('selenium-webdriver');

const { agent } = agentPeers(program);
const KEY = 'bench-router-key';
/** How long any one step may take before the run gives up on it (a window that holds for minutes). */
const LIMIT = 15 * 60_000;
const SAMPLE_MS = 5_000;

const SCENARIOS = {
  second: () => {
    const first = longAnswer(150_000, 'first');
    const second = longAnswer(150_000, 'second');
    return {
      delay: 2.5,
      routes: [
        { when: 'Say hello', then: { text: ['Hello.'] } },
        { when: 'First answer please', then: { text: pieces(first.text, 4) } },
        { when: 'Second answer please', then: { text: pieces(second.text, 4) } },
      ],
      run: async (w) => {
        const one = await w.stream('First answer please', first);
        console.log(`  first answer: ${one.line}`);
        const two = await w.stream('Second answer please', second);
        console.log(`  second answer: ${two.line}`);
        console.log(`  in each 5 s of the second: ${two.series.join(', ')}`);
      },
    };
  },
  loaded: () => {
    const held = longAnswer(200_000, 'held');
    const live = longAnswer(80_000, 'live');
    const heldPieces = pieces(held.text, 2);
    return {
      delay: 1,
      routes: [
        { when: 'Say hello', then: { text: ['Hello.'] } },
        { when: 'Held answer please', then: { text: heldPieces, hold: true } },
        { when: 'Live answer please', then: { text: pieces(live.text, 4) } },
      ],
      run: async (w) => {
        const from = w.latest();
        await w.say('Held answer please');
        const journaled = await w.until(() => w.deltasAfter(from).count >= heldPieces.length, 'the held answer was never journaled whole');
        console.log(`  held answer of ${heldPieces.length} pieces journaled in ${journaled} ms; quit and start again`);
        await w.restart();
        const opened = await w.reopened(held);
        console.log(`  reopened with ${w.latest()} events: ${opened}`);
        const next = await w.stream('Live answer please', live);
        console.log(`  live answer: ${next.line}`);
        console.log(`  in each 5 s: ${next.series.join(', ')}`);
      },
    };
  },
};
if (!SCENARIOS[scenario]) throw new Error(`no scenario "${scenario}": one of ${Object.keys(SCENARIOS).join(', ')}`);

async function measure() {
  const plan = SCENARIOS[scenario]();
  const scratch = agentFolder('live-pace-bench-');
  const workspace = path.join(scratch, 'workspace');
  mkdirSync(workspace);
  const database = path.join(scratch, 'data', 'orvex.sqlite3');
  const model = await startFakeModel(path.join(build, 'tests', 'orvex-fake-model'), scratch, { key: KEY, delay_ms: plan.delay, routes: plan.routes });
  const service = await startDriver(routerEnv({ scratch, workspace, agent, model, key: KEY }));
  let driver;
  let sessionId;
  const sql = (statement) => execFileSync('sqlite3', ['-readonly', database, statement], { encoding: 'utf8' }).trim();
  const find = (testId) => driver.wait(until.elementLocated(By.css(`[data-testid="${testId}"]`)), LIMIT);
  const idle = () => driver.wait(async () => !['running', 'waiting'].includes(await (await find('chat')).getAttribute('data-status')), LIMIT);
  const start = async (view) => {
    driver = await new Builder()
      .usingServer(service.url)
      .withCapabilities({ browserName: 'orvex-desktop', 'webkitgtk:browserOptions': { binary: program, args: ['--automation'] } })
      .build();
    await driver.manage().setTimeouts({ script: LIMIT });
    await find(view);
    await driver.executeScript(INSTALL_PROBE);
  };
  const w = {
    /** The conversation's newest session sequence. */
    latest: () => Number(sql(`SELECT coalesce(max(session_sequence), 0) FROM events WHERE session_id = '${sessionId}'`)),
    /** The answer pieces journaled after session sequence `from`: how many, and when the first and the last were taken. */
    deltasAfter: (from) => {
      const [count, first, last] = sql(
        `SELECT count(*), min(created_at), max(created_at) FROM events WHERE session_id = '${sessionId}' AND session_sequence > ${from} AND kind = 'item/agentMessage/delta'`,
      ).split('|');
      return { count: Number(count), first: Date.parse(first), last: Date.parse(last) };
    },
    say: async (text) => {
      const composer = await find('composer');
      await driver.wait(until.elementIsEnabled(composer), LIMIT);
      await composer.sendKeys(text, Key.ENTER);
    },
    until: async (done, what) => {
      const began = Date.now();
      while (!done()) {
        if (Date.now() - began > LIMIT) throw new Error(what);
        await new Promise((resolve) => setTimeout(resolve, 2_000));
      }
      return Date.now() - began;
    },
    restart: async () => {
      await driver.quit();
      driver = null;
      await start('chat');
    },
    /** After a start: when the prompts, a sign that the answer loads, and `answer` whole showed, from the page's start. */
    reopened: async (answer) => {
      await driver.executeScript(`
        const seen = { installed: performance.now(), prompts: null, sign: null };
        window.__reopen = seen;
        const look = () => {
          const now = performance.now();
          if (seen.prompts === null && document.querySelector('[data-testid="user-message"]')) seen.prompts = now;
          if (seen.sign === null && document.querySelector('[data-loading="true"]')) seen.sign = now;
          if (window.__probe.shownAt === null) requestAnimationFrame(look);
        };
        look();
        window.__probe.expect(arguments[0]);`, { sections: answer.sections, last: answer.last });
      await driver.wait(async () => (await driver.executeScript('return window.__probe.shownAt')) !== null, LIMIT, 'the reopened answer was never drawn whole');
      const seen = await driver.executeScript('const r = window.__reopen; return { ...r, shown: window.__probe.shownAt - performance.timeOrigin, worst: window.__probe.worst }');
      const at = (ms) => (ms === null ? 'never' : `${Math.round(ms)} ms`);
      await idle();
      return `prompts ${at(seen.prompts)}, loading sign ${at(seen.sign)}, drawn whole ${at(seen.shown)} after the page's start (watched from ${at(seen.installed)}); longest heartbeat gap since ${seen.worst} ms`;
    },
    /** Sends `prompt`, whose answer is `answer`, and follows it until it is drawn whole. */
    stream: async (prompt, answer) => {
      const from = w.latest();
      await driver.executeScript('window.__probe.expect(arguments[0])', { sections: answer.sections, last: answer.last });
      await w.say(prompt);
      const sample = answerSampler(driver, webProcess(service.child.pid));
      const series = [];
      let worst = 0;
      const began = Date.now();
      let shownAt = null;
      while (shownAt === null && Date.now() - began < LIMIT) {
        await new Promise((resolve) => setTimeout(resolve, SAMPLE_MS));
        const now = await sample();
        worst = Math.max(worst, now.worst);
        series.push(now.line);
        shownAt = now.shownAt;
      }
      const deltas = w.deltasAfter(from);
      const pace = Math.round((1000 * (deltas.count - 1)) / Math.max(1, deltas.last - deltas.first));
      const shown = shownAt === null ? `not drawn whole within ${LIMIT / 60_000} min` : `drawn whole ${shownAt - deltas.last} ms after its last piece`;
      if (shownAt !== null) await idle();
      return { line: `${deltas.count} pieces at ${pace} a second; longest heartbeat gap ${worst} ms; ${shown}`, series };
    },
  };
  try {
    await start('landing');
    await (await find('model-picker')).findElement(By.css('option[value="openrouter-luna"]')).click();
    await (await find('landing-composer')).sendKeys('Say hello', Key.ENTER);
    await driver.wait(until.elementLocated(By.xpath('//*[@data-testid="agent-message"][contains(., "Hello.")]')), LIMIT);
    await idle();
    sessionId = await (await find('conversation-row')).getAttribute('data-id');
    await plan.run(w);
  } finally {
    if (driver) await driver.quit().catch(() => undefined);
    service.child.kill();
    model.stop();
    rmSync(scratch, { recursive: true, force: true });
  }
}

console.log(`program ${program}, scenario "${scenario}"`);
for (let run = 1; run <= runs; run += 1) {
  console.log(`run ${run}: load ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
  await measure();
}
