// A sealed report opened offline in headless Chromium (Debian's chromium, driven through
// chromedriver): the reader shows the title and the outline, frames the sealed visual in a
// sandbox, mounts the rollout inspector, switches the experiment and research-log views, and
// asks the network for nothing. tests/e2e/run seals the report first (orvex_report_registry_tests,
// SealedReportExport) into $ORVEX_E2E_OUTPUT/sealed-report.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const web = process.env.ORVEX_E2E_WEB;
const output = process.env.ORVEX_E2E_OUTPUT;
const require = createRequire(path.join(web, 'package.json'));
const { Builder, By, until, logging } = require('selenium-webdriver');
const chrome = require('selenium-webdriver/chrome');

const bundle = path.join(output, 'sealed-report');
const expected = JSON.parse(fs.readFileSync(path.join(bundle, 'expected.json'), 'utf8'));
const pageUrl = pathToFileURL(path.join(bundle, 'index.html')).href;

// Every URL the browser asked for, but the page itself, the sealed visual's inline document and
// the browser's own chrome:// pages.
function requestedUrls(entries) {
  const urls = [];
  for (const entry of entries) {
    const { message } = JSON.parse(entry.message);
    if (message.method !== 'Network.requestWillBeSent') continue;
    const { url } = message.params.request;
    const browserOwn = url.startsWith('chrome://') || String(message.params.documentURL).startsWith('chrome://');
    if (url !== pageUrl && url !== 'about:srcdoc' && !browserOwn) urls.push(url);
  }
  return urls;
}

test('sealed report opens offline with its sections and no network request', async () => {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-chromium-'));
  const options = new chrome.Options()
    .setChromeBinaryPath('/usr/bin/chromium')
    .addArguments('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--user-data-dir=${profile}`, '--window-size=1200,1400');
  const prefs = new logging.Preferences();
  prefs.setLevel(logging.Type.PERFORMANCE, logging.Level.ALL);
  prefs.setLevel(logging.Type.BROWSER, logging.Level.ALL);
  options.setLoggingPrefs(prefs);
  const driver = await new Builder()
    .forBrowser('chrome')
    .setChromeOptions(options)
    .setChromeService(new chrome.ServiceBuilder('/usr/bin/chromedriver'))
    .build();
  try {
    await driver.manage().logs().get(logging.Type.PERFORMANCE);  // what the start-up asked for
    await driver.get(pageUrl);
    const heading = await driver.wait(until.elementLocated(By.css('#app h1')), 10000);
    assert.equal(await heading.getText(), expected.title);
    assert.equal(await driver.getTitle(), expected.title);

    const outline = await driver.findElements(By.css('nav.outline li a'));
    assert.ok(outline.length >= 3, 'the generated outline lists the sections');
    assert.match(await driver.findElement(By.css('#findings .prose strong')).getText(), /^second$/);

    const frame = await driver.findElement(By.css('#figure iframe.sealed-visual'));
    assert.equal(await frame.getAttribute('sandbox'), 'allow-scripts');
    assert.match(await frame.getAttribute('srcdoc'), /^<!doctype html>/);
    await driver.findElement(By.css('#traces[data-testid="visual-trace-rollout-inspector"]'));

    const ledgerRow = await driver.findElement(By.css('#experiment-records table.ledger tbody tr'));
    assert.match(await ledgerRow.getText(), /Effort sweep\s+completed/);
    await ledgerRow.click();
    assert.match(await driver.findElement(By.css('#experiment-records dl.inspector')).getText(), /More effort helps/);

    const logTabs = await driver.findElements(By.css('#research-log .tabs button'));
    assert.equal((await driver.findElements(By.css('#research-log ul.log li'))).length, 2);
    await logTabs[1].click();
    const trail = await driver.findElements(By.css('#research-log ul.log li'));
    assert.equal(trail.length, 1);
    assert.match(await trail[0].getText(), /Keep arm two/);
    assert.match(await driver.findElement(By.css('footer.provenance')).getText(), /^Report rep_e2e · revision 1 · digest [0-9a-f]{64} · forgeway 0\.4\.0$/);

    const screenshot = await driver.takeScreenshot();
    fs.writeFileSync(path.join(output, 'sealed-report.png'), Buffer.from(screenshot, 'base64'));

    const urls = requestedUrls(await driver.manage().logs().get(logging.Type.PERFORMANCE));
    assert.deepEqual(urls, [], 'the page asked the network for something');
    const errors = (await driver.manage().logs().get(logging.Type.BROWSER))
      .filter((entry) => entry.level.name === 'SEVERE');
    assert.deepEqual(errors.map((entry) => entry.message), [], 'the page logged errors');
  } finally {
    await driver.quit();
    fs.rmSync(profile, { recursive: true, force: true });
  }
});
