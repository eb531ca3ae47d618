// What opening a conversation whose newest answers were all stopped costs in the real window: the
// journal pages the page reads (calls, events), how long it reads, the longest wait of an in-page
// 50 ms heartbeat meanwhile, and the web process's resident memory at its peak; then how many
// Home presses at the top bring every prompt into the page, what they read, and how far each read
// moved the reader's place: the entry at the top when the press reached it, measured once what the
// read brought in above it is drawn and the view has kept still (0 px is the place kept).
//
// The conversation is made as a user makes it, then made long: the real coding agent answers
// "Stopped answer please" through the fake model provider with a short answer that is held open,
// and Stop is clicked; after a quit, that exchange is written again into the journal, `answers`
// times, each answer with `pieces` pieces of 4 characters (Markdown sections), every event as the
// application journaled its model (new ids, consecutive session sequences). A second conversation
// is left open, so that the next start opens it; the stopped one is then opened from its row. The
// reads are counted where the page posts its calls to the application (the bridge's message
// handler); each answers min(limit, the events below the bound), the journal's sequences having
// no gaps.
// A measurement, not a test: it asserts nothing.
//
// usage (from the checkout, with a display or under xvfb-run and dbus-run-session):
//   node bench/reopen_reads_window.mjs [build-dir] [answers] [pieces] [program]
// `answers` 10 and `pieces` 40000 by default (30 and 2000 for many short ones); `program` is the
// orvex-desktop to measure (default: the build's), e.g. a copy built from an older commit with its
// tool servers beside it. Under Xvfb, WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 paints as the window
// suites do.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build'));
const answers = Number(process.argv[3] ?? 10);
const piecesEach = Number(process.argv[4] ?? 40_000);
const program = path.resolve(process.argv[5] || path.join(build, 'bin', 'orvex-desktop'));
process.env.ORVEX_E2E_WEB ??= path.join(root, 'web');
const { agentPeers, routerEnv, startDriver, startFakeModel } = await import('../tests/e2e/driver.mjs');
const { agentFolder } = await import('../tests/e2e/agent_folder.mjs');
const { INSTALL_PROBE, longAnswer, pieces } = await import('../tests/e2e/answers.mjs');
const { webProcess } = await import('./web_thread.mjs');
const require = createRequire(path.join(root, 'web', 'package.json'));
const { Builder, By, Key, until } = require('selenium-webdriver');

const { agent } = agentPeers(program);
const KEY = 'bench-router-key';
const LIMIT = 15 * 60_000;
/** Reading counts as over once nothing was asked for this long (and the newest answer is drawn). */
const QUIET_MS = 3_000;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const quote = (text) => `'${text.replaceAll("'", "''")}'`;

/** Resident memory of `pid` in MiB. */
function rssMiB(pid) {
  try {
    const match = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m);
    return match ? Math.round(Number(match[1]) / 1024) : 0;
  } catch {
    return 0;
  }
}

/**
 * Page script: counts the journal reads the page posts to the application from now on, keeping
 * each read's bound and limit and when it was posted (performance.now()).
 */
const COUNT_READS = `
  const channel = window.webkit.messageHandlers.orvex;
  const post = Object.getPrototypeOf(channel).postMessage;
  window.__reads = [];
  channel.postMessage = function (message) {
    if (String(message.command).startsWith('core_session_events_')) {
      window.__reads.push({ at: performance.now(), command: message.command, before: message.args.beforeSequence ?? null, limit: message.args.limit });
    }
    return post.call(this, message);
  };`;

/**
 * Page script: marks the transcript's first entry and answers how far below the top of the
 * transcript's content it lies, which is where it is in view once the transcript is at its top.
 */
const MARK_TOP_ENTRY = `
  const list = document.querySelector('[data-testid="transcript"]');
  document.querySelector('[data-place]')?.removeAttribute('data-place');
  const entry = document.querySelector('.transcript-items').firstElementChild;
  entry.dataset.place = 'kept';
  return entry.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop;`;

/**
 * Page script (asynchronous): once nothing loads or is being drawn and the view kept still for 30
 * frames (at most a minute), how far below the transcript's top the marked entry is.
 */
const MARKED_ONCE_STILL = `
  const done = arguments[arguments.length - 1];
  const list = document.querySelector('[data-testid="transcript"]');
  const entry = document.querySelector('[data-place]');
  const until = performance.now() + 60000;
  let last = null;
  let still = 0;
  const frame = () => {
    const drawing = document.querySelector('[data-loading="true"]') !== null;
    const now = [entry.getBoundingClientRect().top - list.getBoundingClientRect().top, list.scrollHeight, list.scrollTop].join();
    still = !drawing && now === last ? still + 1 : 0;
    last = now;
    if (still >= 30 || performance.now() > until) done(entry.getBoundingClientRect().top - list.getBoundingClientRect().top);
    else requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);`;

/** The exchange of a stopped answer written `answers` times into the journal of `sessionId`, after its other events. */
function seed(database, sessionId) {
  const read = execFileSync('sqlite3', ['-json', database, `SELECT * FROM events WHERE session_id = ${quote(sessionId)} ORDER BY session_sequence`], { encoding: 'utf8', maxBuffer: 1 << 28 });
  const rows = JSON.parse(read.trim() || '[]');
  const prompt = rows.findIndex((r) => r.kind === 'message.created' && JSON.parse(r.payload_json).content === 'Stopped answer please');
  if (prompt < 0) throw new Error('the stopped answer is not in the journal');
  const exchange = rows.slice(prompt);
  const deltas = exchange.filter((r) => r.kind === 'item/agentMessage/delta');
  const piece = deltas[0];
  // The ids an exchange gives its prompt, turn and items, made the k-th's in the k-th copy.
  const ids = new Set([JSON.parse(exchange[0].payload_json).messageId, JSON.parse(exchange.find((r) => r.kind === 'turn/started').payload_json).turn?.id]);
  for (const r of exchange) if (r.kind === 'item/started') ids.add(JSON.parse(r.payload_json).item?.id);
  ids.delete(undefined);
  const firstDelta = exchange.indexOf(piece);
  const lastDelta = exchange.indexOf(deltas[deltas.length - 1]);
  const head = exchange.slice(0, firstDelta);
  const tail = exchange.slice(lastDelta + 1);
  let sequence = exchange[0].session_sequence - 1;
  const statements = ['BEGIN;', `DELETE FROM events WHERE session_id = ${quote(sessionId)} AND session_sequence >= ${exchange[0].session_sequence};`];
  const columns = 'event_id, session_id, session_sequence, run_id, source, kind, payload_json, remote_sequence, command_id, created_at';
  const row = (r, id, payload) =>
    `INSERT INTO events (${columns}) VALUES (${quote(id)}, ${quote(sessionId)}, ${(sequence += 1)}, ${r.run_id === null ? 'NULL' : quote(r.run_id)}, ${quote(r.source)}, ${quote(r.kind)}, ${payload}, NULL, ${r.command_id === null ? 'NULL' : quote(r.command_id)}, ${quote(r.created_at)});`;
  const texts = [];
  for (let k = 1; k <= answers; k += 1) {
    // Exactly `pieces` pieces: the answer made a little shorter, then a paragraph put before its last.
    const text = longAnswer(Math.max(0, piecesEach * 4 - 1_500), `stopped ${k}`);
    const end = `\n\n${text.last}\n`;
    const padding = `\n\n${'x'.repeat(Math.max(1, piecesEach * 4 - text.text.length - 2))}`;
    const cut = pieces(`${text.text.slice(0, -end.length)}${padding}${end}`, 4);
    texts.push({ ...text, pieces: cut.length });
    // The answer's own ids, and its prompt's words, made the k-th's.
    const renamed = (json) => [...ids].reduce((out, id) => out.replaceAll(id, `${id}-${k}`), json.replaceAll('Stopped answer please', `Stopped answer ${k} please`));
    head.forEach((r, i) => statements.push(row(r, `bench-${k}-head-${i}`, quote(renamed(r.payload_json)))));
    const template = quote(renamed(piece.payload_json));
    const textLiteral = quote(cut.join(''));
    const base = sequence + 1;
    statements.push(
      `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${cut.length - 1})
       INSERT INTO events (${columns}) SELECT 'bench-${k}-piece-' || i, ${quote(sessionId)}, ${base} + i, ${piece.run_id === null ? 'NULL' : quote(piece.run_id)},
         ${quote(piece.source)}, ${quote(piece.kind)}, json_set(${template}, '$.delta', substr(${textLiteral}, 1 + 4 * i, 4)), NULL,
         ${piece.command_id === null ? 'NULL' : quote(piece.command_id)}, ${quote(piece.created_at)} FROM n;`,
    );
    sequence += cut.length;
    tail.forEach((r, i) => statements.push(row(r, `bench-${k}-tail-${i}`, quote(renamed(r.payload_json)))));
  }
  statements.push(`UPDATE sessions SET latest_cursor = max(latest_cursor, ${sequence}) WHERE id = ${quote(sessionId)};`, 'COMMIT;');
  const file = path.join(path.dirname(database), 'seed.sql');
  writeFileSync(file, statements.join('\n'));
  execFileSync('sqlite3', [database, `.read ${file}`]);
  rmSync(file);
  return { events: sequence, texts, exchange: exchange.map((r) => r.kind) };
}

async function measure() {
  const scratch = agentFolder('reopen-reads-bench-');
  const workspace = path.join(scratch, 'workspace');
  mkdirSync(workspace);
  const database = path.join(scratch, 'data', 'orvex.sqlite3');
  const model = await startFakeModel(path.join(build, 'tests', 'orvex-fake-model'), scratch, {
    key: KEY,
    delay_ms: 5,
    routes: [
      { when: 'Say hello', then: { text: ['Hello.'] } },
      { when: 'Stopped answer please', then: { text: pieces('The stopped answer, held open.', 4), hold: true } },
    ],
  });
  const service = await startDriver(routerEnv({ scratch, workspace, agent, model, key: KEY }));
  let driver;
  const find = (testId) => driver.wait(until.elementLocated(By.css(`[data-testid="${testId}"]`)), LIMIT);
  const idle = () => driver.wait(async () => !['running', 'waiting'].includes(await (await find('chat')).getAttribute('data-status')), LIMIT);
  const say = async (testId, text) => {
    const composer = await find(testId);
    await driver.wait(until.elementIsEnabled(composer), LIMIT);
    await composer.sendKeys(text, Key.ENTER);
  };
  const start = async (view) => {
    driver = await new Builder()
      .usingServer(service.url)
      .withCapabilities({ browserName: 'orvex-desktop', 'webkitgtk:browserOptions': { binary: program, args: ['--automation'] } })
      .build();
    await driver.manage().setTimeouts({ script: LIMIT });
    await find(view);
  };
  try {
    await start('landing');
    await (await find('model-picker')).findElement(By.css('option[value="openrouter-luna"]')).click();
    await say('landing-composer', 'Say hello');
    await driver.wait(until.elementLocated(By.xpath('//*[@data-testid="agent-message"][contains(., "Hello.")]')), LIMIT);
    await idle();
    const sessionId = await (await find('conversation-row')).getAttribute('data-id');
    await say('composer', 'Stopped answer please');
    await driver.wait(until.elementLocated(By.xpath('//*[@data-testid="agent-message"][@data-done="false"][contains(., "held open.")]')), LIMIT);
    await (await find('stop')).click();
    await driver.wait(until.elementLocated(By.css('[data-testid="agent-message"][data-stopped="true"]')), LIMIT);
    await idle();
    // Another conversation, open at the quit: the next start opens it.
    await (await find('new-conversation')).click();
    await say('landing-composer', 'Say hello');
    await driver.wait(until.elementLocated(By.xpath('//*[@data-testid="agent-message"][contains(., "Hello.")]')), LIMIT);
    await idle();
    await driver.quit();
    driver = null;
    await sleep(1_000);

    const seeded = seed(database, sessionId);
    console.log(`  journal: ${seeded.events} events, ${answers} stopped answers of ${seeded.texts[0].pieces} pieces (each exchange: ${seeded.exchange.filter((k) => k !== 'item/agentMessage/delta').join(', ')} around its pieces)`);

    await start('chat');
    await driver.executeScript(INSTALL_PROBE);
    await driver.executeScript(COUNT_READS);
    const newest = seeded.texts[seeded.texts.length - 1];
    await driver.executeScript(`
      window.__probe.expect(arguments[0]);
      const seen = { prompt: null, sign: null, signLast: null };
      window.__opened = seen;
      const look = () => {
        const now = performance.now();
        if (seen.prompt === null && [...document.querySelectorAll('[data-testid="user-message"]')].some((m) => m.textContent === arguments[1])) seen.prompt = now;
        if (document.querySelector('[data-loading="true"]')) {
          if (seen.sign === null) seen.sign = now;
          seen.signLast = now;
        }
        requestAnimationFrame(look);
      };
      requestAnimationFrame(look);`, { sections: newest.sections, last: newest.last }, `Stopped answer ${answers} please`);
    const row = await driver.wait(until.elementLocated(By.css(`[data-testid="conversation-row"][data-id="${sessionId}"] button`)), LIMIT);
    const web = webProcess(service.child.pid);
    const before = rssMiB(web);
    let peak = before;
    const clickedAt = await driver.executeScript('return performance.now()');
    await row.click();
    const began = Date.now();
    for (;;) {
      peak = Math.max(peak, rssMiB(web));
      // Over once the newest answer is drawn whole, no entry says it loads, and nothing was asked for a while.
      const state = await driver.executeScript(`return { last: window.__reads.at(-1)?.at ?? 0, now: performance.now(), shown: window.__probe.shownAt,
        loading: document.querySelector('[data-loading="true"]') !== null }`);
      if (state.shown !== null && !state.loading && state.now - state.last > QUIET_MS) break;
      if (Date.now() - began > LIMIT) throw new Error('the conversation never settled');
      await sleep(100);
    }
    const opened = await driver.executeScript(`return { reads: window.__reads, worst: window.__probe.worst, shown: window.__probe.shownAt - performance.timeOrigin, opened: { ...window.__opened },
      error: document.querySelector('[data-testid="transcript"] .error')?.textContent ?? null }`);
    if (opened.error) console.log(`  the page says: ${opened.error}`);
    const count = (reads) => reads.reduce((sum, r) => sum + (r.before === null ? Math.min(r.limit, seeded.events) : Math.min(r.limit, r.before - 1)), 0);
    const ms = (at) => (at === null ? 'never' : `${Math.round(at - clickedAt)} ms`);
    const pages = (reads) => reads.filter((r) => r.limit >= 250).length;
    console.log(
      `  opened: ${opened.reads.length} reads (${pages(opened.reads)} of 250 or more events), ${count(opened.reads)} events, the last asked for ${ms(opened.reads.at(-1)?.at ?? null)} after the click; ` +
        `newest prompt shown ${ms(opened.opened.prompt)}, loading sign ${ms(opened.opened.sign)}, newest answer drawn whole ${ms(opened.shown)}, the last loading sign ${ms(opened.opened.signLast)}; ` +
        `longest heartbeat gap ${opened.worst} ms; web process ${before} MiB before, ${peak} MiB at its peak`,
    );

    // Home at the top, as often as it takes to bring every prompt into the page.
    await driver.executeScript('window.__reads = []; window.__probe.worst = 0; window.__probe.beat = Date.now();');
    const transcript = await find('transcript');
    const { width } = await transcript.getRect();
    await driver.actions().move({ origin: transcript, x: 4 - Math.floor(width / 2), y: 0 }).click().perform();
    const prompts = () => driver.executeScript('return [...document.querySelectorAll(\'[data-testid="user-message"]\')].filter((m) => m.textContent.startsWith("Stopped answer")).length');
    let presses = 0;
    const drifts = [];
    const homeBegan = Date.now();
    while ((await prompts()) < answers && Date.now() - homeBegan < LIMIT) {
      const reads = await driver.executeScript('return window.__reads.length');
      const shown = await prompts();
      const place = await driver.executeScript(MARK_TOP_ENTRY);
      await driver.actions().sendKeys(Key.HOME).perform();
      presses += 1;
      // The press is answered once its reads are over (or it read nothing).
      await sleep(300);
      for (let quiet = 0; quiet < 10; ) {
        peak = Math.max(peak, rssMiB(web));
        const state = await driver.executeScript(`return { reads: window.__reads.length, last: window.__reads.at(-1)?.at ?? 0, now: performance.now(),
          loading: document.querySelector('[data-loading="true"]') !== null }`);
        quiet = !state.loading && (state.reads === reads || state.now - state.last > 1_000) ? quiet + 1 : 0;
        await sleep(100);
      }
      if ((await prompts()) > shown) drifts.push(Math.round((await driver.executeAsyncScript(MARKED_ONCE_STILL)) - place));
    }
    const scrolled = await driver.executeScript('return { reads: window.__reads, worst: window.__probe.worst }');
    console.log(
      `  every prompt (${await prompts()} of ${answers}) in the page after ${presses} Home presses, ${Math.round((Date.now() - homeBegan) / 1000)} s: ${scrolled.reads.length} reads, ${count(scrolled.reads)} events; ` +
        `longest heartbeat gap ${scrolled.worst} ms; web process ${rssMiB(web)} MiB, ${peak} MiB at its peak`,
    );
    const sorted = [...drifts].sort((a, b) => Math.abs(a) - Math.abs(b));
    console.log(
      `  the reader's place moved by each read at the top (px, in order): ${drifts.join(', ') || 'none read'}; ` +
        `median ${sorted[Math.floor(sorted.length / 2)] ?? '-'} px, largest ${sorted.at(-1) ?? '-'} px`,
    );
  } finally {
    if (driver) await driver.quit().catch(() => undefined);
    service.child.kill();
    model.stop();
    rmSync(scratch, { recursive: true, force: true });
  }
}

console.log(`program ${program}, ${answers} stopped answers of ${piecesEach} pieces`);
console.log(`load ${os.loadavg()[0].toFixed(1)} on ${os.cpus().length} cores`);
await measure();
