// Long answers in the real window, with the real coding agent and the fake model provider,
// driven as a person would: an 80 KB answer arriving in 2 KB pieces and a 5 KB answer arriving
// in 4-character pieces every 10 ms keep the window answering (an in-page 50 ms heartbeat never
// waits past 500 ms), the 80 KB answer is shown whole within 5 s of its last piece, and Stop
// clicked while an answer streams is handled within 500 ms of its press. Answers whose one block
// is long (a 200 KB list, a 150 KB table) keep the heartbeat so while they stream in and when
// their conversations are opened again. After a restart, a conversation whose
// short newest entries follow a 200 KB prompt opens at its newest entry and stays there while the
// entries above take their real heights; one wheel notch and one PageUp, which the engine scrolls
// smoothly in steps, leave the end and the view stays where they took it, and back at the end it
// keeps to it in a smaller window; one with an 80 KB answer opens without holding the window. An
// answer cut off by a quit and a code answer stopped with Stop, each about 2 KB into 4-character
// pieces, reopen from their first words after a restart and after six other conversations were
// opened (the page keeps five loaded), and the conversation's first prompt is reached by scrolling,
// each Home at the top bringing a prompt above. In a reopened conversation of three long answers,
// Home and the wheel at the top each read the answer above, and the entry in view stays where it
// was on screen once that answer has its real height.
//
// The bounds are the acceptance bounds of these faults, far above what the window needs; every
// wait ends at its event. The provider is the router target, reached through the credential
// proxy; the data root lies under the user's cache folder (the agent cannot sandbox under the
// temporary folder).
//
// Environment (set by tests/e2e/run): ORVEX_E2E_BINARY, ORVEX_E2E_OUTPUT, ORVEX_E2E_WEB.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { AGENT_LIMIT, agentFolder } from './agent_folder.mjs';
import { INSTALL_PROBE, longAnswer, longBlockAnswer, pieces } from './answers.mjs';
import { agentPeers, callFromPage, readerHand, routerEnv, startDriver, startFakeModel, wheelNotch } from './driver.mjs';

const binary = process.env.ORVEX_E2E_BINARY;
const output = process.env.ORVEX_E2E_OUTPUT;
const web = process.env.ORVEX_E2E_WEB;
const require = createRequire(path.join(web, 'package.json'));
const { Builder, By, Key, until } = require('selenium-webdriver');

const { agent, fakeModelProgram, skip: noAgent } = agentPeers(binary);
const hand = readerHand(binary);
const skip = noAgent || hand.skip;
const KEY = 'e2e-router-key';

/** The longest a 50 ms heartbeat may wait, and the other acceptance bounds, in milliseconds. */
const HEARTBEAT_BOUND = 500;
const SHOWN_WHOLE_BOUND = 5_000;
const STOP_BOUND = 500;

const long = longAnswer(80_000, 'long');
const paced = longAnswer(5_000, 'paced');
const held = longAnswer(80_000, 'held');
// Answers whose one top-level block is long: a list of about 200 KB and a table of about 150 KB.
const longList = longBlockAnswer('list', 200_000, 'list');
const longTable = longBlockAnswer('table', 150_000, 'table');
// About 200 KB in 8,000 lines: far taller than the window once drawn.
const tallPrompt = `Tall prompt\n${Array.from({ length: 8000 }, (_, i) => `line ${String(i).padStart(4, '0')} of a very long prompt`).join('\n')}`;
// An answer of prose cut off about 2 KB in by a quit, and a code answer stopped about 2 KB in
// (its code holds what Markdown would draw as bold and italics), each streamed in 4-character
// pieces and then held open: every piece journaled, the answer never completed.
const cutAnswer = `First words of the cut answer. ${'The quick brown fox jumps over the lazy dog. '.repeat(46)}Last words before the quit.`;
const codeAnswer = `\`\`\`python\n${Array.from({ length: 64 }, (_, i) => `line${i} = "<b>${i}</b> *stars* _${i}_"`).join('\n')}\n`;
// An answer of about 20 KB in some 1,100 pieces: more events than the page reads at opening or
// in one page of a read back, so that each read at the top brings one answer.
const manyPieces = longAnswer(20_000, 'many-piece');

describe('long answers in the window', { skip }, () => {
  let scratch;
  let model;
  let service;
  let driver;

  const startWindow = async (testId) => {
    driver = await new Builder()
      .usingServer(service.url)
      .withCapabilities({ browserName: 'orvex-desktop', 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
      .build();
    await find(testId, 15_000);
    await driver.executeScript(INSTALL_PROBE);
  };
  const find = (testId, ms = 10_000) => driver.wait(until.elementLocated(By.css(`[data-testid="${testId}"]`)), ms);
  const screenshot = async (name) => writeFileSync(path.join(output, `${name}.png`), Buffer.from(await driver.takeScreenshot(), 'base64'));
  const probe = () => driver.executeScript('const p = window.__probe; return { worst: p.worst, shownAt: p.shownAt };');
  const expectAnswer = (answer) => driver.executeScript('window.__probe.expect(arguments[0])', { sections: answer.sections, last: answer.last });
  const waitShownWhole = async (what) => {
    await driver.wait(async () => (await probe()).shownAt !== null, AGENT_LIMIT, `the ${what} answer was never shown whole`);
    return probe();
  };
  const waitUntilIdle = () =>
    driver.wait(async () => !['running', 'waiting'].includes(await (await find('chat')).getAttribute('data-status')), AGENT_LIMIT, 'the turn never ended');
  const say = async (testId, text) => {
    const composer = await find(testId);
    await driver.wait(until.elementIsEnabled(composer), 10_000);
    await composer.sendKeys(text, Key.ENTER);
  };
  /**
   * A press of the mouse in the transcript's left padding, clear of its entries: the keys then
   * scroll the transcript, as they scroll the list a person last pressed the mouse in.
   */
  const pressInTranscript = async () => {
    const transcript = await find('transcript');
    const { width } = await transcript.getRect();
    await driver.actions().move({ origin: transcript, x: 4 - Math.floor(width / 2), y: 0 }).click().perform();
    return transcript;
  };
  const press = (key) => driver.actions().sendKeys(key).perform();
  /** The open conversation's journal, oldest first. */
  const journal = async (sessionId) => {
    const read = await callFromPage(driver, 'core_session_events_after', { sessionId, afterSequence: 0, limit: 10_000 });
    assert.equal(read.ok, true, JSON.stringify(read.value));
    return read.value;
  };
  /** When the application took the last piece of the conversation's newest answer. */
  const lastPieceAt = async (sessionId) => {
    const deltas = (await journal(sessionId)).filter((e) => e.kind === 'item/agentMessage/delta');
    return Date.parse(deltas[deltas.length - 1].createdAt);
  };

  before(async () => {
    mkdirSync(output, { recursive: true });
    scratch = agentFolder('long-answer-');
    const workspace = path.join(scratch, 'workspace');
    mkdirSync(workspace);
    model = await startFakeModel(fakeModelProgram, scratch, {
      key: KEY,
      delay_ms: 10,
      routes: [
        { when: 'Say hello', then: { text: ['Hello.'] } },
        { when: 'Long answer please', then: { text: pieces(long.text, 2048) } },
        { when: 'Paced answer please', then: { text: pieces(paced.text, 4) } },
        { when: 'Answer and hold', then: { text: pieces(held.text, 2048), hold: true } },
        { when: 'Tall prompt', then: { text: ['Short answer.'] } },
        { when: 'List answer please', then: { text: pieces(longList.text, 2048) } },
        { when: 'Table answer please', then: { text: pieces(longTable.text, 2048) } },
        { when: 'Cut answer please', then: { text: pieces(cutAnswer, 4), hold: true } },
        { when: 'Code answer please', then: { text: pieces(codeAnswer, 4), hold: true } },
        { when: 'Answer in many pieces', then: { text: pieces(manyPieces.text, 18) } },
      ],
    });
    service = await startDriver(routerEnv({ scratch, workspace, agent, model, key: KEY }));
    await startWindow('landing');
    await (await find('model-picker')).findElement(By.css('option[value="openrouter-luna"]')).click();
  });

  after(async () => {
    if (driver) await driver.quit().catch(() => undefined);
    if (service) service.child.kill();
    if (model) model.stop();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  it('keeps the window answering while an 80 KB and a 5 KB answer stream in, and shows the 80 KB one whole soon after its last piece', async (t) => {
    // The conversation is open before its long answer comes.
    await say('landing-composer', 'Say hello');
    await driver.wait(until.elementLocated(By.xpath('//*[@data-testid="agent-message"][contains(., "Hello.")]')), AGENT_LIMIT);
    await waitUntilIdle();
    const sessionId = await (await find('conversation-row')).getAttribute('data-id');

    await expectAnswer(long);
    await say('composer', 'Long answer please');
    const shown = await waitShownWhole('80 KB');
    const lastPiece = await lastPieceAt(sessionId);
    t.diagnostic(`80 KB answer: longest heartbeat gap ${shown.worst} ms, shown whole ${shown.shownAt - lastPiece} ms after its last piece`);
    assert.ok(shown.worst <= HEARTBEAT_BOUND, `the heartbeat waited ${shown.worst} ms while the 80 KB answer streamed in`);
    assert.ok(shown.shownAt - lastPiece <= SHOWN_WHOLE_BOUND, `the 80 KB answer was shown whole ${shown.shownAt - lastPiece} ms after its last piece`);
    await waitUntilIdle();

    await expectAnswer(paced);
    await say('composer', 'Paced answer please');
    const pacedShown = await waitShownWhole('5 KB');
    t.diagnostic(`5 KB answer: longest heartbeat gap ${pacedShown.worst} ms`);
    assert.ok(pacedShown.worst <= HEARTBEAT_BOUND, `the heartbeat waited ${pacedShown.worst} ms while the 5 KB answer streamed in`);
    await waitUntilIdle();
    // Each answer is drawn exactly as written: every section once, its closing paragraph last.
    const drawn = await driver.executeScript(`
      return [...document.querySelectorAll('[data-testid="agent-message"] .markdown')].map((m) => ({
        headings: m.querySelectorAll('h2').length, tables: m.querySelectorAll('table').length, code: m.querySelectorAll('pre code').length,
        last: m.lastElementChild && m.lastElementChild.textContent }));`);
    assert.deepEqual(drawn.slice(1), [long, paced].map((a) => ({ headings: a.sections, tables: a.sections, code: a.sections, last: a.last })));
    await screenshot('long-answer');
  });

  it('handles Stop clicked while a long answer streams in within 500 ms', async (t) => {
    await expectAnswer(held);
    await say('composer', 'Answer and hold');
    await driver.wait(until.elementLocated(By.css('[data-testid="agent-message"][data-done="false"]')), AGENT_LIMIT);
    // Measured in the page, from the press (its event's time, which the engine gives it when the
    // press is made, before it waits behind whatever holds the page's thread) to the moment a
    // listener on the document hears the click, after Stop's own handler ran. The WebDriver round
    // trip is not counted; a thread held by parsing is (the check first shows that it is).
    const pressToClick = async (element, holdMs) => {
      await driver.executeScript(`
        const hold = arguments[0];
        window.__press = { tasks: [] };
        document.addEventListener('mousedown', (e) => { window.__press.pressedAt = e.timeStamp; }, { capture: true, once: true });
        document.addEventListener('click', () => { window.__press.handledAt = performance.now(); }, { once: true });
        // A thread held as a long parse would hold it: tasks of hold ms, one after another, until
        // the click; each task's start and end are kept.
        const busy = () => {
          if (window.__press.handledAt !== undefined) return;
          const start = performance.now();
          const end = start + hold;
          while (performance.now() < end);
          window.__press.tasks.push([start, performance.now()]);
          setTimeout(busy, 0);
        };
        if (hold > 0) setTimeout(busy, 0);`, holdMs);
      await element.click();
      await driver.wait(async () => (await driver.executeScript('return window.__press.handledAt ?? null')) !== null, AGENT_LIMIT, 'the click never reached the page');
      const { pressedAt, handledAt, tasks } = await driver.executeScript('return window.__press');
      // The task that held the thread when the press was made, if the press fell in one.
      const holding = tasks.find(([start, end]) => start <= pressedAt && pressedAt < end);
      return { ms: Math.round(handledAt - pressedAt), waited: holding ? Math.round(holding[1] - pressedAt) : null };
    };
    const before = (await probe()).worst;
    assert.ok(before <= HEARTBEAT_BOUND, `the heartbeat waited ${before} ms while the held answer streamed in`);
    // The press lands anywhere in a task of the held thread, so it waits for the rest of that task:
    // the measure counts that wait when it is at least as long as the rest. A press that fell
    // between two tasks shows nothing and is made again.
    let onHeld;
    for (let attempt = 0; attempt < 5 && !onHeld?.waited; attempt += 1) {
      onHeld = await pressToClick((await driver.findElements(By.css('[data-testid="user-message"]'))).pop(), 2 * STOP_BOUND);
    }
    t.diagnostic(`a click on a thread held in tasks of ${2 * STOP_BOUND} ms handled ${onHeld.ms} ms after its press, ${onHeld.waited} ms before the holding task ended`);
    assert.ok(onHeld.waited !== null, 'every press fell between two of the tasks holding the thread');
    assert.ok(onHeld.ms >= onHeld.waited - 1, `a click on a held thread was measured ${onHeld.ms} ms after its press, which came ${onHeld.waited} ms before the task holding the thread ended`);
    // The heartbeat is watched again from here, past the thread held on purpose.
    await driver.executeScript('window.__probe.worst = 0; window.__probe.beat = Date.now();');
    const handled = (await pressToClick(await find('stop'), 0)).ms;
    t.diagnostic(`Stop handled ${handled} ms after its press`);
    assert.ok(handled <= STOP_BOUND, `Stop was handled ${handled} ms after its press`);
    await driver.wait(until.elementLocated(By.css('[data-testid="agent-message"][data-stopped="true"]')), AGENT_LIMIT);
    await waitUntilIdle();
    const { worst } = await probe();
    assert.ok(worst <= HEARTBEAT_BOUND, `the heartbeat waited ${worst} ms while the held answer streamed in`);
  });

  it('keeps the window answering while a 200 KB list and a 150 KB table stream in and when their conversations are opened again, and shows each whole', async (t) => {
    const openId = () => driver.findElement(By.xpath('//*[@data-testid="conversation-row"][button[contains(@class, "active")]]')).getAttribute('data-id');
    const conversations = [];
    for (const [prompt, answer, what] of [['List answer please', longList, '200 KB list'], ['Table answer please', longTable, '150 KB table']]) {
      await (await find('new-conversation')).click();
      await expectAnswer(answer);
      await say('landing-composer', prompt);
      const shown = await waitShownWhole(what);
      const sessionId = await openId();
      const lastPiece = await lastPieceAt(sessionId);
      t.diagnostic(`${what} answer: longest heartbeat gap ${shown.worst} ms, shown whole ${shown.shownAt - lastPiece} ms after its last piece`);
      assert.ok(shown.worst <= HEARTBEAT_BOUND, `the heartbeat waited ${shown.worst} ms while the ${what} answer streamed in`);
      assert.ok(shown.shownAt - lastPiece <= SHOWN_WHOLE_BOUND, `the ${what} answer was shown whole ${shown.shownAt - lastPiece} ms after its last piece`);
      // The page read it in its Markdown worker, not on its own thread.
      assert.equal(await driver.executeScript('return document.querySelector(\'[data-testid="agent-message"] .markdown[data-lexer="worker"]\') !== null'), true);
      await waitUntilIdle();
      conversations.push([sessionId, answer, what]);
    }
    // Each conversation opened again draws its complete answer anew.
    for (const [sessionId, answer, what] of conversations) {
      await expectAnswer(answer);
      await (await driver.findElement(By.css(`[data-testid="conversation-row"][data-id="${sessionId}"] button`))).click();
      const shown = await waitShownWhole(`reopened ${what}`);
      t.diagnostic(`reopened ${what} answer: longest heartbeat gap ${shown.worst} ms`);
      assert.ok(shown.worst <= HEARTBEAT_BOUND, `the heartbeat waited ${shown.worst} ms while the conversation with the ${what} answer opened`);
    }
    await screenshot('long-answer-table');
  });

  it('reopens a conversation whose short newest entries follow a 200 KB prompt at its newest entry and keeps it there, and one with an 80 KB answer without holding the window', async (t) => {
    const openId = () => driver.findElement(By.xpath('//*[@data-testid="conversation-row"][button[contains(@class, "active")]]')).getAttribute('data-id');
    await (await find('new-conversation')).click();
    await say('landing-composer', 'Long answer please');
    await driver.wait(until.elementLocated(By.css('[data-testid="agent-message"][data-done="true"]')), AGENT_LIMIT);
    await waitUntilIdle();
    const longOne = await openId();

    await (await find('new-conversation')).click();
    await say('landing-composer', 'Tall prompt, then a short answer');
    await driver.wait(until.elementLocated(By.xpath('//*[@data-testid="agent-message"][contains(., "Short answer.")]')), AGENT_LIMIT);
    await waitUntilIdle();
    // A prompt of 200 KB, put into the composer as pasted text and sent with Enter.
    const composer = await find('composer');
    await driver.executeScript(
      `const box = arguments[0];
       Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, arguments[1]);
       box.dispatchEvent(new Event('input', { bubbles: true }));`,
      composer,
      tallPrompt,
    );
    await composer.sendKeys(Key.ENTER);
    await driver.wait(async () => (await driver.findElements(By.xpath('//*[@data-testid="agent-message"][contains(., "Short answer.")]'))).length === 2, AGENT_LIMIT);
    await waitUntilIdle();

    // A new start opens the conversation last open, read back from the journal. From when its
    // newest entry first is in the document, the page notes 1, 3 and 6 s later whether it is in view.
    await driver.quit();
    driver = null;
    await startWindow('chat');
    await driver.executeScript(`
      window.__reopen = { samples: [] };
      const newest = () => {
        const entries = document.querySelectorAll('.transcript-items > *');
        const last = entries[entries.length - 1];
        return last && last.textContent.includes('Short answer.') && [...entries].some((e) => e.textContent.length > 100000) ? last : null;
      };
      const sample = (at) => {
        const list = document.querySelector('[data-testid="transcript"]').getBoundingClientRect();
        const box = newest().getBoundingClientRect();
        const scroller = document.querySelector('[data-testid="transcript"]');
        window.__reopen.samples.push({ at, inView: box.bottom > list.top && box.top < list.bottom,
          scrollTop: scroller.scrollTop, scrollHeight: scroller.scrollHeight, clientHeight: scroller.clientHeight });
      };
      const opened = () => {
        if (!newest()) return requestAnimationFrame(opened);
        for (const at of [1000, 3000, 6000]) setTimeout(() => sample(at), at);
      };
      opened();`);
    await driver.wait(async () => (await driver.executeScript('return window.__reopen.samples.length')) === 3, AGENT_LIMIT, 'the reopened conversation never showed its newest entry');
    const { samples } = await driver.executeScript('return window.__reopen');
    await screenshot('long-answer-reopened-tall');
    assert.deepEqual(samples.map((s) => [s.at, s.inView]), [[1000, true], [3000, true], [6000, true]], JSON.stringify(samples));

    // The engine scrolls smoothly: one wheel notch and one PageUp move the view in steps, the
    // first of them still close to the end. Each leaves the end, and the view stays where the
    // steps took it. Back at the end (End), the view follows it through a smaller window.
    /** Once the view moved from `from` and then kept still for 30 frames: how far from its end it is. */
    const settled = (from) =>
      driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        const list = document.querySelector('[data-testid="transcript"]');
        let last = list.scrollTop;
        let still = 0;
        let moved = arguments[0] === null;
        const frame = () => {
          moved = moved || list.scrollTop !== arguments[0];
          still = list.scrollTop === last ? still + 1 : 0;
          last = list.scrollTop;
          if (moved && still >= 30) done(list.scrollHeight - list.scrollTop - list.clientHeight);
          else requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);`, from);
    const scrollTop = () => driver.executeScript('return document.querySelector(\'[data-testid="transcript"]\').scrollTop');
    const toEnd = async () => {
      const from = await scrollTop();
      await press(Key.END);
      const fromEnd = await settled(from);
      assert.ok(fromEnd < 1, `End left the view ${fromEnd} px from the end`);
    };
    const transcript = await pressInTranscript();
    let from = await scrollTop();
    await wheelNotch(driver, hand.program, transcript, 'up');
    const afterNotch = await settled(from);
    assert.ok(afterNotch > 40, `one wheel notch left the view ${afterNotch} px from the end`);
    await toEnd();
    from = await scrollTop();
    await press(Key.PAGE_UP);
    const afterPageUp = await settled(from);
    assert.ok(afterPageUp > 40, `PageUp left the view ${afterPageUp} px from the end`);
    await toEnd();
    const { width, height } = await driver.manage().window().getRect();
    await driver.manage().window().setRect({ width, height: height - 200 });
    await driver.wait(async () => (await driver.manage().window().getRect()).height < height, 10_000, 'the window was not made smaller');
    const afterResize = await settled(null);
    await screenshot('long-answer-smaller-window');
    assert.ok(afterResize < 1, `in the smaller window the view is ${afterResize} px from its end`);
    await driver.manage().window().setRect({ width, height });

    // The conversation with the 80 KB answer, not loaded since the start, is read and drawn
    // without holding the window.
    await expectAnswer(long);
    await (await driver.findElement(By.css(`[data-testid="conversation-row"][data-id="${longOne}"] button`))).click();
    const shown = await waitShownWhole('reopened 80 KB');
    t.diagnostic(`reopened 80 KB answer: longest heartbeat gap ${shown.worst} ms`);
    assert.ok(shown.worst <= HEARTBEAT_BOUND, `the heartbeat waited ${shown.worst} ms while the conversation with the 80 KB answer opened`);
    await screenshot('long-answer-reopened-long');
  });
  it('reopens an answer cut off by a quit and a stopped code answer from their first words, after a restart and after six other conversations were opened', async () => {
    const openId = () => driver.findElement(By.xpath('//*[@data-testid="conversation-row"][button[contains(@class, "active")]]')).getAttribute('data-id');
    /** The texts of the open conversation's user messages and of its settled answers' drawings. */
    const shown = () =>
      driver.executeScript(`return {
        prompts: [...document.querySelectorAll('[data-testid="user-message"]')].map((m) => m.textContent),
        answers: [...document.querySelectorAll('[data-testid="agent-message"][data-done="true"] .markdown')].map((m) => m.textContent),
        older: document.body.textContent.includes('Scroll up for older events'),
        height: document.querySelector('[data-testid="transcript"]').scrollHeight };`);
    /**
     * The open conversation, as a reader finds it: the settled answers that begin with each of
     * `starts` drawn, then, scrolled to its top (Home) as often as it takes, each of `prompts`;
     * each press brings a prompt above (a turn before, with its answer).
     */
    const reachable = async (prompts, starts) => {
      await driver.wait(async () => {
        const { answers } = await shown();
        return starts.every((start) => answers.some((a) => a.startsWith(start)));
      }, AGENT_LIMIT, `no settled answers begin with ${JSON.stringify(starts)}`);
      await pressInTranscript();
      for (let step = 0; step < 20; step += 1) {
        const before = await shown();
        if (prompts.every((p) => before.prompts.includes(p))) return before;
        assert.ok(before.older, `nothing older to load, and the prompts shown are ${JSON.stringify(before.prompts)}`);
        await press(Key.HOME);
        await driver.wait(async () => {
          const now = await shown();
          return now.prompts.length > before.prompts.length || !now.older;
        }, AGENT_LIMIT, `scrolled to the top, the conversation brought no prompt above ${JSON.stringify(before.prompts)}`);
      }
      assert.fail(`the prompts ${JSON.stringify(prompts)} were never reached`);
    };
    const prompts = ['Paced answer please', 'Cut answer please'];
    const starts = ['First words of the cut answer.'];
    const checkCut = async (when) => {
      const { answers } = await reachable(prompts, starts);
      const cut = answers.find((a) => a.startsWith(starts[0]));
      assert.ok(cut.includes('Last words before the quit.'), `${when}: ${cut.slice(-200)}`);
    };

    await (await find('new-conversation')).click();
    await say('landing-composer', 'Paced answer please');
    await driver.wait(until.elementLocated(By.css('[data-testid="agent-message"][data-done="true"]')), AGENT_LIMIT);
    await waitUntilIdle();
    const sessionId = await openId();
    // Quit while the answer streams, every piece of it in: a normal quit of the application.
    await say('composer', 'Cut answer please');
    await driver.wait(until.elementLocated(By.xpath('//*[@data-testid="agent-message"][@data-done="false"][contains(., "Last words before the quit.")]')), AGENT_LIMIT);
    await driver.quit();
    driver = null;
    await startWindow('chat');
    await driver.wait(until.elementLocated(By.css(`[data-testid="conversation-row"][data-id="${sessionId}"] button.active`)), AGENT_LIMIT);
    await checkCut('after a quit and a restart');
    await screenshot('long-answer-reopened-cut');

    // Stop a code answer about 2 KB in, quit and start again: it reopens as one code block.
    await say('composer', 'Code answer please');
    await driver.wait(until.elementLocated(By.xpath('//*[@data-testid="agent-message"][@data-done="false"][contains(., \'line63 = "<b>63</b> *stars* _63_"\')]')), AGENT_LIMIT);
    await (await find('stop')).click();
    await driver.wait(until.elementLocated(By.xpath('//*[@data-testid="agent-message"][@data-stopped="true"][contains(., "line63 = ")]')), AGENT_LIMIT);
    await waitUntilIdle();
    await driver.quit();
    driver = null;
    await startWindow('chat');
    starts.push('line0 = "<b>0</b> *stars* _0_"');
    const checkCode = async (when) => {
      await checkCut(when);
      const drawn = await driver.executeScript(`
        const answer = [...document.querySelectorAll('[data-testid="agent-message"]')].find((m) => m.textContent.includes('line63 = '));
        return { code: [...answer.querySelectorAll('pre code')].map((c) => c.textContent), marks: answer.querySelectorAll('.markdown b, .markdown strong, .markdown em').length };`);
      assert.equal(drawn.code.length, 1, `${when}: ${drawn.code.length} code blocks`);
      assert.equal(drawn.code[0].trimEnd(), codeAnswer.slice(codeAnswer.indexOf('\n') + 1).trimEnd(), when);
      assert.equal(drawn.marks, 0, when);
    };
    await checkCode('after Stop, a quit and a restart');

    // Six other conversations opened one after another: the page keeps five transcripts and reads
    // this one anew when it is opened again.
    while ((await driver.findElements(By.css('[data-testid="conversation-row"]'))).length < 7) {
      await (await find('new-conversation')).click();
      await say('landing-composer', 'Say hello');
      await driver.wait(until.elementLocated(By.xpath('//*[@data-testid="agent-message"][contains(., "Hello.")]')), AGENT_LIMIT);
      await waitUntilIdle();
    }
    const rows = await driver.findElements(By.css('[data-testid="conversation-row"]'));
    const others = (await Promise.all(rows.map((r) => r.getAttribute('data-id')))).filter((id) => id !== sessionId).slice(0, 6);
    for (const id of [...others, sessionId]) {
      await (await driver.findElement(By.css(`[data-testid="conversation-row"][data-id="${id}"] button`))).click();
      await driver.wait(async () => (await openId()) === id && (await driver.findElements(By.css('[data-testid="user-message"]'))).length > 0, AGENT_LIMIT, `conversation ${id} never opened`);
    }
    await checkCode('after six other conversations were opened');
    await screenshot('long-answer-reopened-stopped');
  });

  it('keeps the entry in view in its place when Home or the wheel at the top of a reopened conversation reads the long answer above it', async (t) => {
    const asked = ['first', 'second', 'third'].map((n) => `Answer in many pieces, ${n}`);
    await (await find('new-conversation')).click();
    for (const [i, prompt] of asked.entries()) {
      await say(i === 0 ? 'landing-composer' : 'composer', prompt);
      await driver.wait(async () => (await driver.findElements(By.css('[data-testid="agent-message"][data-done="true"]'))).length === i + 1, AGENT_LIMIT);
      await waitUntilIdle();
    }
    await driver.quit();
    driver = null;
    await startWindow('chat');
    const promptShown = (text) => driver.executeScript('return [...document.querySelectorAll(\'[data-testid="user-message"]\')].some((m) => m.textContent === arguments[0])', text);
    await driver.wait(() => promptShown(asked[2]), AGENT_LIMIT, 'the reopened conversation never showed its newest prompt');
    /**
     * Marks the first entry of the transcript and tells where it lies below the top of the
     * transcript's content: where it is in view once the transcript is scrolled to its top.
     */
    const markTopEntry = () =>
      driver.executeScript(`
        const list = document.querySelector('[data-testid="transcript"]');
        document.querySelector('[data-place]')?.removeAttribute('data-place');
        const entry = document.querySelector('.transcript-items').firstElementChild;
        entry.dataset.place = 'kept';
        return { text: entry.textContent.slice(0, 60), at: entry.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop };`);
    /**
     * Once the prompt `above` is in, nothing loads or is drawn still and the transcript kept
     * still for 30 frames: where the marked entry is below the transcript's top.
     */
    const placeOnceDrawn = (above) =>
      driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        const list = document.querySelector('[data-testid="transcript"]');
        const entry = document.querySelector('[data-place]');
        let last = null;
        let still = 0;
        const frame = () => {
          const drawing = document.querySelector('[data-loading="true"]') !== null ||
            [...document.querySelectorAll('[data-testid="agent-message"]')].some((m) => m.dataset.done !== 'true') ||
            ![...document.querySelectorAll('[data-testid="user-message"]')].some((m) => m.textContent === arguments[0]);
          const now = [entry.getBoundingClientRect().top - list.getBoundingClientRect().top, list.scrollHeight, list.scrollTop].join();
          still = !drawing && now === last ? still + 1 : 0;
          last = now;
          if (still >= 30) done(entry.getBoundingClientRect().top - list.getBoundingClientRect().top);
          else requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);`, above);
    // The reader starts once the newest answer is drawn and the view keeps still at its end.
    await markTopEntry();
    await placeOnceDrawn(asked[2]);
    const transcript = await pressInTranscript();
    const readAbove = [
      ['Home', asked[1], () => press(Key.HOME)],
      ['the wheel', asked[0], async () => {
        // Near the top, the wheel takes the view there.
        await driver.executeScript('document.querySelector(\'[data-testid="transcript"]\').scrollTop = 30');
        await wheelNotch(driver, hand.program, transcript, 'up');
      }],
    ];
    for (const [gesture, above, scrollUp] of readAbove) {
      const before = await markTopEntry();
      await scrollUp();
      const at = await placeOnceDrawn(above);
      t.diagnostic(`${gesture}: the entry in view ("${before.text.slice(0, 30)}…") moved ${Math.round(at - before.at)} px with the read above it`);
      assert.ok(Math.abs(at - before.at) <= 4, `after ${gesture} at the top, the entry in view moved from ${before.at} to ${at} px below the transcript's top`);
    }
    await screenshot('long-answer-read-above');
  });
});
