// The data, visuals, reports, hosted-session and settings views in the real window, reached
// through the workbench's own navigation: a trace bundle imported through the maker's trace tool
// (a fake of our own, found where a registered development build lives) appears in Data and
// opens its inspector, which draws the trace's projection; a container registered through the
// form shows its health; a Mermaid visual is shown rendered as an image and takes a note; "New
// visual" makes a visual of the first shipped template and draws it; a
// report is created, its findings saved and the trace attached as evidence; blocks the agent adds
// through its tool server to the report open in the view survive the user's Save, Seal and
// Attach trace; the browser sign-in
// completes against a fake of the web origin's device sign-in service. Each view is saved as a
// screenshot under build/e2e/.
//
// Environment (set by tests/e2e/run): ORVEX_E2E_BINARY, ORVEX_E2E_OUTPUT, ORVEX_E2E_WEB.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { groupFromPage, startDriver } from './driver.mjs';
import { startSignInService, zip } from './fakes.mjs';

const binary = process.env.ORVEX_E2E_BINARY;
const output = process.env.ORVEX_E2E_OUTPUT;
const web = process.env.ORVEX_E2E_WEB;
const require = createRequire(path.join(web, 'package.json'));
const { Builder, By, until } = require('selenium-webdriver');

// The trace tool version this build looks for under the home folder.
const TRACE_TOOL_VERSION = '0.4.0.20260730';

const scratch = mkdtempSync(path.join(tmpdir(), 'orvex-e2e-views-'));
const home = path.join(scratch, 'home');
// The web origin's device sign-in: a pairing start, then one poll still pending and one that
// hands over the key. The same server plays a container of the maker's evaluation kind, here
// only its health answer.
const { server: signInService, origin, signIn } = await startSignInService({
  routes: (request, reply) => {
    if (request.method !== 'GET' || request.url !== '/container/health') return false;
    reply(200, { ok: true, status: 'serving' });
    return true;
  },
});

const appEnv = {
  ...process.env,
  ORVEX_FORGEWAY_URL: origin,
  HOME: home,
  ORVEX_DESKTOP_DATA_ROOT: path.join(scratch, 'data'),
  ORVEX_VISUALS_ROOT: path.join(web, '..', 'visuals'),
};

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The fake trace tool answers an inspection with one trusted trace and copies the archive; asked
// for the trace's rollout-inspector projection, it writes one with two items into the bundle.
function installTraceTool() {
  const dir = path.join(home, '.orvex-desktop/dev-builds/orvex-containers', TRACE_TOOL_VERSION, 'current/.venv/bin');
  mkdirSync(dir, { recursive: true });
  const trace = '{"spans":[]}';
  const archive = zip({ 'manifest.json': '{}', 'traces/t0.json': trace });
  const digest = `sha256:${sha256(trace)}`;
  const projection = JSON.stringify({
    payload: {
      schema_version: 'orvex.trace-projection.rollout-inspector.v1',
      trace_digest: digest,
      task_id: 'task-e2e',
      items: [
        { seq: 1, kind: 'message.user', occurred_at: '2026-01-01T10:00:00Z', detail: { text: 'List the files' } },
        { seq: 2, kind: 'tool.exec_command', status: 'ok', occurred_at: '2026-01-01T10:00:03Z', detail: { native: { command: 'ls', aggregated_output: 'README.md' } } },
      ],
    },
  });
  writeFileSync(path.join(dir, 'bundle.zip'), archive);
  writeFileSync(
    path.join(dir, 'inspection.json'),
    JSON.stringify({
      schema_version: 'orvex.trace-inspection.v1',
      input_kind: 'rirur_bundle_dir',
      compatibility: 'native',
      source_bytes_digest: 'a'.repeat(64),
      bundle_digest: `sha256:${'b'.repeat(64)}`,
      archive_digest: sha256(archive),
      self_contained: true,
      trusted: true,
      validation: { valid: true, issues: [] },
      traces: [{ trace_id: 'rollout-e2e', trace_digest: sha256(trace), model: 'm', sealed_path: 'traces/t0.json', reward: 0.75 }],
    }),
  );
  writeFileSync(
    path.join(dir, 'orvex-trace'),
    `#!/bin/sh
dir=$(dirname "$0")
case "$1" in
  inspect-input) cp "$dir/bundle.zip" "$4"; cat "$dir/inspection.json" ;;
  extract) mkdir -p "$3" ;;
  project) cp "$dir/projection.json" "$2/projection.json"; sed "s#BUNDLE#$2#" "$dir/receipt.json" ;;
  *) exit 9 ;;
esac
`,
  );
  chmodSync(path.join(dir, 'orvex-trace'), 0o755);
  writeFileSync(path.join(dir, 'projection.json'), projection);
  writeFileSync(
    path.join(dir, 'receipt.json'),
    JSON.stringify([{ manifest: { source_trace_digest: digest, format: 'orvex.trace-projection.rollout-inspector.v1', target_digest: sha256(projection) }, path: 'BUNDLE/projection.json' }]),
  );
  const input = path.join(scratch, 'bundle');
  mkdirSync(input, { recursive: true });
  writeFileSync(path.join(input, 'manifest.json'), '{}');
  return input;
}

// The desktop's web browser: a handler for http links, under the test's own home folder, that
// fetches the page it is given.
function installBrowser() {
  const applications = path.join(home, '.local/share/applications');
  mkdirSync(applications, { recursive: true });
  mkdirSync(path.join(home, '.config'), { recursive: true });
  const script = path.join(home, 'browser.mjs');
  writeFileSync(script, `fetch(process.argv[2]).catch(() => process.exit(1));\n`);
  writeFileSync(
    path.join(applications, 'orvex-e2e-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Browser\nExec=${process.execPath} ${script} %u\nMimeType=x-scheme-handler/http;\nNoDisplay=true\n`,
  );
  writeFileSync(path.join(home, '.config/mimeapps.list'), '[Default Applications]\nx-scheme-handler/http=orvex-e2e-browser.desktop\n');
}
installBrowser();

describe('data, visuals and reports views', () => {
  let service;
  let driver;
  let importedTrace;

  const find = (testId, ms = 10_000) => driver.wait(until.elementLocated(By.css(`[data-testid="${testId}"]`)), ms);
  const open = async (label) => (await find(`nav-${label}`)).click();
  async function screenshot(name) {
    await driver.sleep(300);
    const png = Buffer.from(await driver.takeScreenshot(), 'base64');
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    writeFileSync(path.join(output, `${name}.png`), png);
  }
  const fromPage = (group, method, ...args) => groupFromPage(driver, group, method, ...args);

  before(async () => {
    service = await startDriver(appEnv);
    driver = await new Builder()
      .usingServer(service.url)
      .withCapabilities({ browserName: 'orvex-desktop', 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
      .build();
    await find('nav-Data', 15_000);
  });

  after(async () => {
    if (driver) await driver.quit().catch(() => undefined);
    if (service) service.child.kill();
    signInService.close();
    rmSync(scratch, { recursive: true, force: true });
  });

  it('imports a trace bundle, lists it in Data and opens its inspector', async () => {
    const input = installTraceTool();
    const imported = await fromPage('orvexInventory', 'ingestTraceBundle', { sourcePath: input });
    assert.equal(imported.ok, true, JSON.stringify(imported.value));
    assert.equal(imported.value.traces.length, 1);
    importedTrace = imported.value.traces[0];
    await open('Data');
    const row = await find('trace-row');
    assert.match(await row.getAttribute('textContent'), /rollout-e2e|reward 0.75/);
    await screenshot('view-data');
    await row.click();
    const title = await find('visual-title', 15_000);
    assert.equal(await title.getText(), imported.value.traces[0].title);
    // The inspector draws the projection the trace tool derived.
    const inspector = await find('visual-trace-rollout-inspector', 15_000);
    await driver.wait(async () => (await inspector.getText()).includes('task-e2e'), 10_000);
    assert.match(await inspector.getText(), /2 of 2 projected items/);
    const listed = await fromPage('orvexVisuals', 'list', { status: null, sessionId: null, templateId: 'trace.rollout_inspector.v1', search: null, limit: 10, offset: null });
    assert.equal(listed.value.length, 1);
    assert.equal(listed.value[0].metadata.traceDigest, imported.value.traces[0].digest);
    await screenshot('view-trace-inspector');
  });

  it('registers a container and shows its health', async () => {
    await open('Data');
    const url = `http://127.0.0.1:${signInService.address().port}/container`;
    await (await find('container-name')).sendKeys('Math env');
    await (await find('container-url')).sendKeys(url);
    await (await find('container-register')).click();
    const row = await find('container-row');
    await driver.wait(async () => (await row.getAttribute('textContent')).startsWith(`Math env · ready · ${url}`), 10_000);
  });

  it('shows a Mermaid visual rendered as an image', async () => {
    const created = await fromPage('orvexVisuals', 'create', {
      templateId: 'diagram.mermaid.v1', title: 'Flow', bindings: null, id: null, status: null, rendererKind: null, sessionId: null,
      messageId: null, runId: null, traceId: null, parentVisualId: null, sourceAgentId: null, sourceModel: null,
      content: 'flowchart LR\n  A --> B\n', metadata: null,
    });
    assert.equal(created.ok, true, JSON.stringify(created.value));
    await open('Visuals');
    const rows = await driver.wait(async () => {
      const found = await driver.findElements(By.css('[data-testid="visual-row"]'));
      for (const row of found) if ((await row.getAttribute('textContent')).startsWith('Flow')) return row;
      return null;
    }, 10_000);
    await rows.click();
    const picture = await find('visual-picture', 15_000);
    assert.match(await picture.getAttribute('src'), /^data:image\/svg\+xml;base64,/);
    await driver.wait(async () => (await driver.executeScript('return arguments[0].naturalWidth', picture)) > 0, 5_000, 'the picture did not load');
    // The drawing is an image, never markup in the page.
    assert.equal(await driver.executeScript('return document.querySelectorAll("[data-testid=visual-pane] svg").length'), 0);
    // A note on the picture is kept with the visual's revision and listed in the pane.
    await (await find('visual-note-input')).sendKeys('Check the edge');
    await (await find('visual-note-add')).click();
    await driver.wait(async () => (await (await find('visual-notes')).getText()).includes('Check the edge'), 10_000);
    const notes = await fromPage('orvexVisuals', 'annotations', created.value.id);
    assert.deepEqual(notes.value.map((n) => [n.body, n.selector.markId]), [['Check the edge', 'visual-pane']]);
    await screenshot('view-visuals');
  });

  it('makes a new visual from the first shipped template and draws it', async () => {
    const templates = await fromPage('orvexVisuals', 'listTemplates', null);
    assert.equal(templates.ok, true, JSON.stringify(templates.value));
    assert.ok(templates.value.length > 0, 'no template ships');
    const first = templates.value[0].id;
    await open('Visuals');
    const before = (await fromPage('orvexVisuals', 'list', { status: null, sessionId: null, templateId: first, search: null, limit: 500, offset: null })).value.length;
    await (await find('visual-new')).click();
    const title = await find('visual-title', 15_000);
    await driver.wait(async () => (await title.getText()) === 'New visual', 10_000, 'the new visual was not opened');
    const pane = await find('visual-pane');
    const facts = await find('visual-facts');
    assert.equal(await facts.getAttribute('data-template-id'), first, `the new visual is not a ${first}`);
    const listed = await fromPage('orvexVisuals', 'list', { status: null, sessionId: null, templateId: first, search: null, limit: 500, offset: null });
    assert.equal(listed.value.length, before + 1);
    // It draws: a picture that loads, or its template's shell, and nothing is unavailable.
    await driver.wait(
      async () =>
        (await driver.executeScript(
          `const pane = document.querySelector('[data-testid="visual-pane"]');
           const picture = pane.querySelector('[data-testid="visual-picture"]');
           const shell = pane.querySelector('[data-testid="visual-shell"]');
           return (picture !== null && picture.naturalWidth > 0) || (shell !== null && shell.childElementCount > 0);`,
        )) === true,
      15_000,
      `the new ${first} visual never drew`,
    );
    const text = await pane.getText();
    assert.doesNotMatch(text, /unavailable/i);
    assert.equal((await driver.findElements(By.css('[data-testid="visual-pane"] [data-testid="visual-host-error"]'))).length, 0, text);
    await screenshot('view-visual-new');
  });

  it('creates a report', async () => {
    await open('Reports');
    await find('reports-view');
    await (await find('report-create')).click();
    const row = await find('report-row');
    await driver.wait(async () => (await row.getAttribute('textContent')).startsWith('Untitled report'), 5_000);
    // Findings typed and saved reach the report's draft; the imported trace is attached as evidence.
    const reportId = (await fromPage('orvexReports', 'list', null)).value[0].id;
    await shownWithItsDraft(reportId);
    const stored = async () => (await fromPage('orvexReports', 'getRevision', reportId, null)).value;
    await (await find('report-findings')).sendKeys('The agent listed the files.');
    await (await find('report-save')).click();
    await driver.wait(async () => (await stored()).blocks.find((b) => b.anchor === 'findings').payload.markdown === 'The agent listed the files.', 10_000);
    await (await find('report-trace-digest')).sendKeys(importedTrace.digest);
    await (await find('report-attach-trace')).click();
    const revision = await find('report-revision');
    await driver.wait(async () => (await revision.getText()).includes('5 blocks'), 10_000);
    const evidence = (await stored()).blocks.find((b) => b.kind === 'report.trace-v5.v1');
    assert.deepEqual(evidence.payload.traces.map((t) => [t.traceDigest, t.projection.task_id]), [[importedTrace.digest, 'task-e2e']]);
    assert.equal(await (await find('report-findings')).getAttribute('value'), 'The agent listed the files.');
    assert.match(await (await find('report-traces')).getText(), new RegExp(importedTrace.digest));
    await screenshot('view-reports');
  });

  // The report's panel once it shows that report's own draft (its fields are filled from it).
  const shownWithItsDraft = (reportId) =>
    driver.wait(until.elementLocated(By.css(`[data-testid="report-detail"][data-report-id="${reportId}"]:not([data-edit-digest=""])`)), 10_000);

  // The agent's tool server as the agent runs it: over stdio, told the desktop's connection file.
  function agentTool(name, args) {
    const call = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name, arguments: args } });
    const mcp = spawnSync(path.join(path.dirname(binary), 'orvex-visuals-mcp'), [], {
      input: `${call}\n`,
      env: { ...appEnv, ORVEX_VISUALS_IPC_FILE: path.join(appEnv.ORVEX_DESKTOP_DATA_ROOT, 'visuals-ipc.json') },
      encoding: 'utf8',
    });
    const result = JSON.parse(mcp.stdout.split('\n')[0]).result;
    assert.ok(!result.isError, JSON.stringify(result));
    return result.structuredContent;
  }

  it("keeps the blocks the agent adds to the open report through the user's Save, Seal and Attach trace", async () => {
    await open('Reports');
    const before = new Set((await fromPage('orvexReports', 'list', null)).value.map((r) => r.id));
    await (await find('report-create')).click();
    const reportId = await driver.wait(async () => (await fromPage('orvexReports', 'list', null)).value.find((r) => !before.has(r.id))?.id, 10_000);
    const revision = await (await shownWithItsDraft(reportId)).findElement(By.css('[data-testid="report-revision"]'));
    await driver.wait(async () => (await revision.getText()).startsWith('revision 1 · draft · 4 blocks'), 10_000);
    const stored = async (number = null) => (await fromPage('orvexReports', 'getRevision', reportId, number)).value;
    const ids = (blocks) => blocks.map((b) => b.blockId);
    const block = (id) => ({ blockId: id, kind: 'report.prose.v1', anchor: id, title: id, payload: { markdown: `${id} text` }, accessState: 'accessible', integrityState: 'verified' });
    const button = async (label) => (await find('report-detail')).findElement(By.xpath(`.//button[text()='${label}']`));
    // Presses the button until the write is stored. A write from the draft as it was before the
    // agent's block reached the view is refused: the page shows the conflict and the draft shown
    // then holds the agent's block, from which the next press writes.
    async function pressUntil(label, storedWell, agentBlock) {
      for (let press = 0; press < 2; press += 1) {
        await (await button(label)).click();
        let refused = false;
        await driver.wait(async () => {
          refused = (await driver.findElements(By.css('[data-testid="report-conflict"]'))).length > 0;
          return refused || (await storedWell());
        }, 10_000);
        if (!refused) return;
        const shown = (await fromPage('orvexReports', 'getRevision', reportId, null)).value;
        assert.ok(ids(shown.blocks).includes(agentBlock));
        await driver.wait(async () => (await revision.getText()).includes(`${shown.blocks.length} blocks`), 10_000);
      }
      assert.fail(`${label} was refused twice`);
    }

    // The user types; the agent adds a block; the user presses Save at once.
    const findings = await find('report-findings');
    await findings.sendKeys('Typed by the user.');
    agentTool('report_block_add', { report_id: reportId, expected_revision: 1, block: block('blk_agent_first') });
    await pressUntil(
      'Save',
      async () => {
        const draft = await stored();
        return ids(draft.blocks).includes('blk_agent_first') && draft.blocks[0].payload.markdown === 'Typed by the user.';
      },
      'blk_agent_first',
    );
    const saved = await stored();
    assert.deepEqual(ids(saved.blocks), ['blk_findings', 'blk_methods', 'blk_experiment_records', 'blk_research_log', 'blk_agent_first']);
    // The open view heard of the agent's block by itself.
    await driver.wait(async () => (await revision.getText()).startsWith('revision 1 · draft · 5 blocks'), 10_000);
    assert.equal(await findings.getAttribute('value'), 'Typed by the user.');

    // Seal saves first; the sealed revision holds the agent's block and the user's text.
    await (await button('Seal')).click();
    await driver.wait(async () => (await stored(1)).status === 'sealed', 10_000);
    const sealed = await stored(1);
    assert.ok(ids(sealed.blocks).includes('blk_agent_first'), JSON.stringify(ids(sealed.blocks)));
    assert.equal(sealed.blocks.find((b) => b.anchor === 'findings').payload.markdown, 'Typed by the user.');
    await driver.wait(async () => (await revision.getText()).includes('sealed'), 10_000);

    // After the seal the agent's block opens revision 2; the user attaches a trace at once.
    agentTool('report_block_add', { report_id: reportId, expected_revision: 1, block: block('blk_agent_second') });
    await (await find('report-trace-digest')).sendKeys(importedTrace.digest);
    await pressUntil(
      'Attach trace',
      async () => {
        const draft = await stored();
        return draft.revision === 2 && draft.blocks.some((b) => b.kind === 'report.trace-v5.v1');
      },
      'blk_agent_second',
    );
    const attached = await stored();
    assert.equal(attached.revision, 2);
    assert.ok(ids(attached.blocks).includes('blk_agent_first') && ids(attached.blocks).includes('blk_agent_second'), JSON.stringify(ids(attached.blocks)));
    const evidence = attached.blocks.find((b) => b.kind === 'report.trace-v5.v1');
    assert.deepEqual(evidence.payload.traces.map((t) => t.traceDigest), [importedTrace.digest]);
    await screenshot('view-reports-agent-blocks');
  });

  it('shows the hosted session views and the Models, Inference and Voice settings', async () => {
    for (const [label, testId, name] of [
      ['Vantel · Live', 'vantel-sync', 'view-vantel-live'],
      ['Vantel · Background', 'vantel-async', 'view-vantel-background'],
    ]) {
      await open(label);
      await find(testId);
      await screenshot(name);
    }
    await open('settings');
    for (const [section, testId] of [
      ['models', 'on-device-models'],
      ['inference', 'inference-card'],
      ['voice', 'voice-card'],
    ]) {
      await (await find(`settings-tab-${section}`)).click();
      await find(testId);
      await screenshot(`view-settings-${section}`);
    }
  });

  // What the user typed into the workspace AGENTS.md and has not saved outlives the tab and the
  // view it was typed in.
  it('keeps unsaved AGENTS.md text through General, Models and Reports', async () => {
    const box = () => driver.wait(until.elementLocated(By.css('textarea[aria-label="Workspace AGENTS.md"]')), 10_000);
    const typed = 'Answer in short sentences.';
    await open('settings');
    await (await find('settings-tab-context')).click();
    await (await box()).sendKeys(typed);
    await (await find('settings-tab-general')).click();
    await find('settings-general');
    await (await find('settings-tab-models')).click();
    await find('on-device-models');
    await open('Reports');
    await find('reports-view');
    await open('settings');
    await (await find('settings-tab-context')).click();
    await driver.wait(async () => (await (await box()).getAttribute('value')).endsWith(typed), 10_000);
    await screenshot('view-settings-context-kept');
  });

  it('signs in through the browser sign-in service', async () => {
    await open('settings');
    await (await find('settings-tab-account')).click();
    await (await find('account-card')).isDisplayed();
    await (await find('account-sign-in')).click();
    await find('account-signed-in', 20_000);
    assert.equal(signIn.starts, 1);
    assert.equal(signIn.polls, 2);
    assert.match(signIn.opened, /user_code=ABCD-EFGH/);
    await screenshot('view-settings-account');
  });
});
