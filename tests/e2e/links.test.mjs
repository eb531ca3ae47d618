// Links in an answer of the real coding agent, clicked in the real window while the composer and
// the workspace AGENTS.md hold unsaved texts: the window keeps its one document (a mark set in it
// stays, and so does its location) and both texts, whatever the link. Web, mail and workspace
// file links go to the desktop's default handler, a stand-in that records what it was given
// (a .desktop file and a mimeapps.list under the test's own XDG folders); a file outside the
// conversation's folders and every other kind of link are refused with a notice that says why,
// and the stand-in is asked for nothing else. A navigation asked by a script (to a path of the
// page's origin, a reload) is refused by the window itself.
//
// The data root lies under the user's cache folder (the agent cannot sandbox under the temporary
// folder). Environment (set by tests/e2e/run): ORVEX_E2E_BINARY, ORVEX_E2E_OUTPUT, ORVEX_E2E_WEB.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, describe, it } from 'node:test';

import { AGENT_LIMIT, agentFolder } from './agent_folder.mjs';
import { agentPeers, routerEnv, settledAnswer, startDriver, startFakeModel } from './driver.mjs';

const binary = process.env.ORVEX_E2E_BINARY;
const output = process.env.ORVEX_E2E_OUTPUT;
const web = process.env.ORVEX_E2E_WEB;
const require = createRequire(path.join(web, 'package.json'));
const { Builder, By, Key, until } = require('selenium-webdriver');

const { agent, fakeModelProgram, skip } = agentPeers(binary);
const KEY = 'e2e-router-key';
const COMPOSER_TEXT = 'MY UNSAVED TEXT';
const AGENTS_TEXT = 'UNSAVED AGENTS TEXT';

/**
 * The desktop's default handler for web and mail links and for the test's files: a program that
 * appends each address it is given to `log`, found through XDG folders under `scratch`.
 */
function installStandInOpener(scratch, log) {
  const data = path.join(scratch, 'xdg-data');
  const config = path.join(scratch, 'xdg-config');
  mkdirSync(path.join(data, 'applications'), { recursive: true });
  mkdirSync(config, { recursive: true });
  const script = path.join(scratch, 'opener.mjs');
  writeFileSync(script, `import { appendFileSync } from 'node:fs';\nappendFileSync(${JSON.stringify(log)}, process.argv[2] + '\\n');\n`);
  const types = ['x-scheme-handler/http', 'x-scheme-handler/https', 'x-scheme-handler/mailto', 'text/plain', 'text/x-c++src', 'text/csv'];
  writeFileSync(
    path.join(data, 'applications', 'orvex-e2e-opener.desktop'),
    `[Desktop Entry]\nType=Application\nName=Opener\nExec=${process.execPath} ${script} %u\nMimeType=${types.join(';')};\nNoDisplay=true\n`,
  );
  writeFileSync(path.join(config, 'mimeapps.list'), `[Default Applications]\n${types.map((type) => `${type}=orvex-e2e-opener.desktop`).join('\n')}\n`);
  return { XDG_DATA_HOME: data, XDG_CONFIG_HOME: config };
}

describe('links in an answer', { skip }, () => {
  let scratch;
  let workspace;
  let opened;
  let model;
  let service;
  let driver;
  let links;

  const find = (testId, ms = 10_000) => driver.wait(until.elementLocated(By.css(`[data-testid="${testId}"]`)), ms);
  const openedNow = () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);
  /** What the window shows: the mark set in its document (gone with a new one), its location and the composer's text. */
  const state = () =>
    driver.executeScript(`
      const composer = document.querySelector('[data-testid="composer"]');
      return { mark: window.__linksMark ?? null, location: location.href, composer: composer ? composer.value : null };`);
  const agentsBox = () => driver.wait(until.elementLocated(By.css('textarea[aria-label="Workspace AGENTS.md"]')), 10_000);
  const notices = () => driver.executeScript('return [...document.querySelectorAll(".toast")].map((t) => t.textContent)');

  before(async () => {
    mkdirSync(output, { recursive: true });
    scratch = agentFolder('links-');
    workspace = path.join(scratch, 'workspace');
    mkdirSync(path.join(workspace, 'src'), { recursive: true });
    workspace = realpathSync(workspace);
    writeFileSync(path.join(workspace, 'src', 'main.cpp'), 'int main() { return 0; }\n');
    writeFileSync(path.join(workspace, 'notes.txt'), 'notes\n');
    writeFileSync(path.join(workspace, 'table.csv'), 'a,b\n1,2\n');
    writeFileSync(path.join(scratch, 'outside.txt'), 'not the conversation\'s\n');
    opened = path.join(scratch, 'opened.log');
    const file = (name) => pathToFileURL(path.join(workspace, name)).href;
    // A local file reaches the handler as its path.
    const local = (name) => path.join(workspace, name);
    // [label, address, what the stand-in is given (null: refused), the notice (null: none)]
    links = [
      ['relative path', 'src/main.cpp', local('src/main.cpp'), null],
      ['absolute path', local('notes.txt'), local('notes.txt'), null],
      ['file URL', file('table.csv'), local('table.csv'), null],
      ['file outside', path.join(scratch, 'outside.txt'), null, /outside the folders this conversation may read/],
      ['root', '/', null, /\/ lies outside the folders this conversation may read/],
      ['query', '?x=1', null, /"\?x=1" points into the page/],
      ['fragment', '#top', null, /"#top" points into the page/],
      ['web page', 'https://example.com/page', 'https://example.com/page', null],
      ['mail', 'mailto:someone@example.com', 'mailto:someone@example.com', null],
      ['script', 'javascript:alert(1)', null, /no address that can be opened/],
    ];
    const answer = `Links:\n\n${links.map(([label, address]) => `- [${label}](${address})`).join('\n')}\n`;
    model = await startFakeModel(fakeModelProgram, scratch, {
      key: KEY,
      routes: [{ when: 'Links please', then: { text: [answer] } }],
    });
    const env = { ...routerEnv({ scratch, workspace, agent, model, key: KEY }), ...installStandInOpener(scratch, opened) };
    service = await startDriver(env);
    driver = await new Builder()
      .usingServer(service.url)
      .withCapabilities({ browserName: 'orvex-desktop', 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
      .build();
    await find('landing', 15_000);
    await (await find('model-picker')).findElement(By.css('option[value="openrouter-luna"]')).click();
  });

  after(async () => {
    if (driver) await driver.quit().catch(() => undefined);
    if (service) service.child.kill();
    if (model) model.stop();
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  it('keeps the document and every typed text whichever link is clicked, and opens only web, mail and workspace files', async () => {
    const landing = await find('landing-composer');
    await driver.wait(until.elementIsEnabled(landing), 10_000);
    await landing.sendKeys('Links please', Key.ENTER);
    await settledAnswer(driver, ['a[href="src/main.cpp"]'], AGENT_LIMIT, 'the answer with links never came');
    const conversation = await (await find('conversation-row')).getAttribute('data-id');

    // An unsaved AGENTS.md text, then an unsaved prompt in the conversation's composer.
    await (await find('nav-settings')).click();
    await (await find('settings-tab-context')).click();
    await (await agentsBox()).sendKeys(AGENTS_TEXT);
    await (await driver.findElement(By.css(`[data-testid="conversation-row"][data-id="${conversation}"] button`))).click();
    const composer = await find('composer');
    await driver.wait(until.elementIsEnabled(composer), AGENT_LIMIT);
    await composer.sendKeys(COMPOSER_TEXT);
    await driver.executeScript('window.__linksMark = "the same document"');
    const before = await state();
    assert.deepEqual(before, { mark: 'the same document', location: before.location, composer: COMPOSER_TEXT });

    const expected = [];
    for (const [label, , opens, notice] of links) {
      const link = await driver.findElement(By.xpath(`//*[@data-testid="agent-message"]//a[text()="${label}"]`));
      await link.click();
      if (opens) expected.push(opens);
      // Its outcome, or a new document in the window.
      const outcome = async () =>
        (opens ? openedNow().length >= expected.length : (await notices()).some((text) => notice.test(text))) || (await state()).mark !== before.mark;
      await driver.wait(outcome, 30_000, opens ? `the ${label} link was never opened` : `the ${label} link's refusal says nothing`);
      assert.deepEqual(await state(), before, `the ${label} link changed the window`);
      assert.deepEqual(openedNow(), expected, `after the ${label} link`);
    }
    writeFileSync(path.join(output, 'links-clicked.png'), Buffer.from(await driver.takeScreenshot(), 'base64'));

    // A script's navigation, to a path of the page's own origin or a reload, is refused by the window.
    for (const script of ['location.assign("orvex://app/src/main.cpp")', 'location.reload()']) {
      const refusals = (service.log().match(/refused to open/g) ?? []).length;
      await driver.executeScript(`setTimeout(() => ${script}, 0)`);
      await driver.wait(
        async () => (service.log().match(/refused to open/g) ?? []).length > refusals || (await state()).mark !== before.mark,
        30_000,
        `${script} was not refused`,
      );
      assert.deepEqual(await state(), before, `${script} changed the window`);
    }

    await (await find('nav-settings')).click();
    await (await find('settings-tab-context')).click();
    assert.ok((await (await agentsBox()).getAttribute('value')).endsWith(AGENTS_TEXT));
    assert.deepEqual(openedNow(), expected);
  });
});
