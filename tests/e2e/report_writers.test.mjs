// One report open in the real Reports view while the agent writes it through its tool server,
// run over stdio as the agent runs it: the user types Findings and has not saved when the
// agent updates the Findings block, updates the Methods block, updates the summary, removes the
// Findings block, or writes while the user's Seal is on its way. Whatever the agent wrote, the
// typed text is still in the field once the agent's write has reached the view, where the
// stored Findings changed too the view shows both texts, and the user's Save (or Seal) stores
// the typed text. The agent changes a block from its own read of it. Texts typed into two
// reports stay while the user goes to Visuals and to a conversation and back.
//
// Environment (set by tests/e2e/run): ORVEX_E2E_BINARY, ORVEX_E2E_OUTPUT, ORVEX_E2E_WEB.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { groupFromPage, startDriver } from './driver.mjs';

const binary = process.env.ORVEX_E2E_BINARY;
const output = process.env.ORVEX_E2E_OUTPUT;
const require = createRequire(path.join(process.env.ORVEX_E2E_WEB, 'package.json'));
const { Builder, By, until } = require('selenium-webdriver');

const scratch = mkdtempSync(path.join(tmpdir(), 'orvex-e2e-report-writers-'));
const dataRoot = path.join(scratch, 'data');
const appEnv = { ...process.env, HOME: path.join(scratch, 'home'), ORVEX_DESKTOP_DATA_ROOT: dataRoot, ORVEX_DESKTOP_WORKSPACE: path.join(scratch, 'workspace') };
// No provider key: a conversation started here is refused at once and stays in the sidebar.
for (const name of ['OPENROUTER_API_KEY', 'OPENAI_API_KEY', 'ORVEX_API_KEY', 'ORVEX_FORGEWAY_ROOT', 'ORVEX_DEVURE_BASE_URL', 'ORVEX_DEVURE_AUTO_START']) delete appEnv[name];
mkdirSync(appEnv.HOME, { recursive: true });
mkdirSync(appEnv.ORVEX_DESKTOP_WORKSPACE, { recursive: true });

const TYPED = 'Typed by the user, not saved yet.';

/**
 * One session of the agent's report tools: an orvex-visuals-mcp on stdio, as the agent starts it,
 * taking one call at a time. What it read or wrote of a report is what it may change.
 */
function agentSession() {
  const server = spawn(path.join(path.dirname(binary), 'orvex-visuals-mcp'), [], {
    env: { ...appEnv, ORVEX_VISUALS_IPC_FILE: path.join(dataRoot, 'visuals-ipc.json') },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let buffered = '';
  const waiting = [];
  server.stdout.on('data', (chunk) => {
    buffered += chunk;
    for (let end = buffered.indexOf('\n'); end >= 0; end = buffered.indexOf('\n')) {
      const line = buffered.slice(0, end);
      buffered = buffered.slice(end + 1);
      waiting.shift()?.(line);
    }
  });
  let calls = 0;
  let queue = Promise.resolve();
  const call = (name, args) => {
    const made = queue.then(
      () =>
        new Promise((resolve, reject) => {
          waiting.push((line) => {
            try {
              const { result } = JSON.parse(line);
              assert.ok(!result.isError, `${name}: ${JSON.stringify(result)}`);
              resolve(result.structuredContent);
            } catch (error) {
              reject(error);
            }
          });
          server.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id: ++calls, method: 'tools/call', params: { name, arguments: args } })}\n`);
        }),
    );
    queue = made.catch(() => undefined);
    return made;
  };
  const end = () => new Promise((resolve) => (server.exitCode !== null ? resolve() : (server.on('close', resolve), server.stdin.end())));
  return { call, end };
}

/** The agent reads the report, then makes one change to it, in a session of its own. */
async function agentChange(name, args) {
  const agent = agentSession();
  try {
    const read = await agent.call('report_get_revision', { report_id: args.report_id });
    return await agent.call(name, { ...args, ...(name === 'report_update' ? { base_digest: read.revision.editDigest } : {}) });
  } finally {
    await agent.end();
  }
}

const prose = (section, markdown) => ({
  blockId: `blk_${section}`, kind: 'report.prose.v1', anchor: section, title: section === 'findings' ? 'Findings' : 'Methods',
  payload: { markdown }, accessState: 'accessible', integrityState: 'verified',
});

describe("the agent's writes to the open report keep what the user typed", () => {
  let service;
  let driver;

  const find = (testId) => driver.wait(until.elementLocated(By.css(`[data-testid="${testId}"]`)), 10_000);
  const shown = (testId) => driver.findElements(By.css(`[data-testid="${testId}"]`));
  const valueOf = async (testId) => (await find(testId)).getAttribute('value');
  const fromPage = (group, method, ...args) => groupFromPage(driver, group, method, ...args);
  const button = async (label) => (await find('report-detail')).findElement(By.xpath(`.//button[text()='${label}']`));

  before(async () => {
    mkdirSync(output, { recursive: true });
    service = await startDriver(appEnv);
    driver = await new Builder()
      .usingServer(service.url)
      .withCapabilities({ browserName: 'orvex-desktop', 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
      .build();
    await (await find('nav-Reports')).click();
    await find('reports-view');
  });

  after(async () => {
    if (driver) await driver.quit().catch(() => undefined);
    if (service) service.child.kill();
    rmSync(scratch, { recursive: true, force: true });
  });

  /** A new report opened in the view with the user's Findings typed; its id and a reader of its stored revision. */
  async function typedIntoNewReport(text = TYPED) {
    const before = new Set((await fromPage('orvexReports', 'list', null)).value.map((r) => r.id));
    await (await find('report-create')).click();
    const reportId = await driver.wait(async () => (await fromPage('orvexReports', 'list', null)).value.find((r) => !before.has(r.id))?.id, 10_000);
    const detail = await driver.wait(until.elementLocated(By.css(`[data-testid="report-detail"][data-report-id="${reportId}"]`)), 10_000);
    const stored = async (number = null) => (await fromPage('orvexReports', 'getRevision', reportId, number)).value;
    // The view shows the draft as stored now: the write that reached the store has reached the page.
    const caughtUp = () => driver.wait(async () => (await detail.getAttribute('data-edit-digest')) === (await stored()).editDigest, 10_000);
    await caughtUp();
    await (await find('report-findings')).sendKeys(text);
    return { reportId, stored, caughtUp };
  }
  const findingsOf = (revision) => revision.blocks.find((b) => b.anchor === 'findings')?.payload.markdown;

  async function saveAndCheck(stored, expect) {
    await (await find('report-save')).click();
    await driver.wait(async () => findingsOf(await stored()) === TYPED, 10_000);
    const draft = await stored();
    expect?.(draft);
    assert.equal(await valueOf('report-findings'), TYPED);
    assert.equal((await shown('report-conflict-findings')).length, 0);
  }

  it('the agent updates the Findings being typed: the view shows both texts and Save stores the typed one', async () => {
    const { reportId, stored } = await typedIntoNewReport();
    await agentChange('report_block_update', { report_id: reportId, expected_revision: 1, block: prose('findings', 'Findings by the agent.') });
    const conflict = await find('report-conflict-findings');
    assert.equal(await (await find('report-stored-findings')).getText(), 'Findings by the agent.');
    assert.match(await conflict.getText(), /changed elsewhere/);
    assert.equal(await valueOf('report-findings'), TYPED);
    writeFileSync(path.join(output, 'view-report-conflict.png'), Buffer.from(await driver.takeScreenshot(), 'base64'));
    await saveAndCheck(stored);
  });

  it('the agent updates Methods: Methods shows it, the typed Findings stay, and Save stores both', async () => {
    const { reportId, stored } = await typedIntoNewReport();
    await agentChange('report_block_update', { report_id: reportId, expected_revision: 1, block: prose('methods', 'Methods by the agent.') });
    await driver.wait(async () => (await valueOf('report-methods')) === 'Methods by the agent.', 10_000);
    assert.equal(await valueOf('report-findings'), TYPED);
    assert.equal((await shown('report-conflict-findings')).length, 0);
    await saveAndCheck(stored, (draft) => assert.equal(draft.blocks.find((b) => b.anchor === 'methods').payload.markdown, 'Methods by the agent.'));
  });

  it('the agent updates the summary: the summary shows it, the typed Findings stay, and Save stores both', async () => {
    const { reportId, stored } = await typedIntoNewReport();
    // The agent reads the draft and writes from what it read, as its tool asks.
    await agentChange('report_update', { report_id: reportId, expected_revision: 1, summary: 'Summary by the agent.' });
    await driver.wait(async () => (await valueOf('report-summary')) === 'Summary by the agent.', 10_000);
    assert.equal(await valueOf('report-findings'), TYPED);
    await saveAndCheck(stored, (draft) => assert.equal(draft.summary, 'Summary by the agent.'));
  });

  it('the agent removes the Findings block: the view says so, keeps the text, and Save puts the block back with it', async () => {
    const { reportId, stored } = await typedIntoNewReport();
    await agentChange('report_block_remove', { report_id: reportId, expected_revision: 1, block_id: 'blk_findings' });
    assert.match(await (await find('report-conflict-findings')).getText(), /removed/);
    assert.equal(await valueOf('report-findings'), TYPED);
    await saveAndCheck(stored, (draft) => assert.equal(draft.blocks.filter((b) => b.anchor === 'findings').length, 1));
  });

  it('texts typed into two reports stay through Visuals and a conversation, marked, and Save stores them', async () => {
    const other = 'Typed into the second report, not saved yet.';
    const first = await typedIntoNewReport();
    const second = await typedIntoNewReport(other);
    const row = (reportId) => driver.wait(until.elementLocated(By.css(`[data-testid="report-row"][data-report-id="${reportId}"]`)), 10_000);
    const backInReports = async () => {
      await (await find('nav-Reports')).click();
      await driver.wait(until.elementLocated(By.css(`[data-testid="report-detail"][data-report-id="${second.reportId}"]`)), 10_000);
      await driver.wait(async () => (await valueOf('report-findings')) === other, 10_000);
      assert.match(await (await row(first.reportId)).getAttribute('textContent'), /unsaved edits/);
    };

    // Another view, then a conversation: a new one, refused at once for want of a key, stays listed.
    await (await find('nav-Visuals')).click();
    await find('visuals-view');
    await backInReports();
    await (await find('new-conversation')).click();
    const composer = await find('landing-composer');
    await driver.wait(until.elementIsEnabled(composer), 30_000);
    await composer.sendKeys('A conversation beside the reports');
    await (await driver.findElement(By.xpath('//button[normalize-space()="Start"]'))).click();
    await find('chat');
    await backInReports();
    await (await find('nav-Visuals')).click();
    await find('visuals-view');
    await (await driver.wait(until.elementLocated(By.css('[data-testid="conversation-row"] button')), 10_000)).click();
    await find('chat');
    await backInReports();
    writeFileSync(path.join(output, 'view-report-kept-across-views.png'), Buffer.from(await driver.takeScreenshot(), 'base64'));

    await (await find('report-save')).click();
    await driver.wait(async () => findingsOf(await second.stored()) === other, 10_000);
    await (await row(first.reportId)).click();
    await driver.wait(async () => (await valueOf('report-findings')) === TYPED, 10_000);
    await saveAndCheck(first.stored);
    assert.doesNotMatch(await (await row(second.reportId)).getAttribute('textContent'), /unsaved edits/);
  });

  it("the agent writes while the user's Seal is on its way: the typed Findings stay on screen and are sealed", async () => {
    const { reportId, stored, caughtUp } = await typedIntoNewReport();
    const sealedWithTyped = async () => {
      const first = await stored(1);
      return first.status === 'sealed' && findingsOf(first) === TYPED;
    };
    const written = agentChange('report_block_update', { report_id: reportId, expected_revision: 1, block: prose('methods', 'Methods by the agent.') });
    await (await button('Seal')).click();
    // Wherever the agent's write fell (before the save, between the save and the seal, after
    // the seal), the page either sealed the typed text or said what it did not do.
    let refused = false;
    await driver.wait(async () => {
      refused = (await shown('report-conflict')).length > 0;
      return refused || (await sealedWithTyped());
    }, 10_000);
    await written;
    await caughtUp();
    assert.equal(await valueOf('report-findings'), TYPED);
    if (refused) {
      assert.match(await (await find('report-conflict')).getText(), /keeps your unsaved edits|check it and seal again/);
      await (await button('Seal')).click();
      await driver.wait(sealedWithTyped, 10_000);
      await caughtUp();
      assert.equal(await valueOf('report-findings'), TYPED);
    }
  });
});
