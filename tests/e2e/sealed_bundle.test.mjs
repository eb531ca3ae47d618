// A sealed visual bundle opened offline in headless Chromium (Debian's chromium, driven through
// chromedriver): the page shows its title and the embedded rollout inspector, answers a click,
// and asks the network for nothing. tests/e2e/run seals the bundle first
// (orvex_artifacts_tests, SealedBundleExport) into $ORVEX_E2E_OUTPUT/sealed-bundle.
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

const bundle = path.join(output, 'sealed-bundle');
const expected = JSON.parse(fs.readFileSync(path.join(bundle, 'expected.json'), 'utf8'));
const pageUrl = pathToFileURL(path.join(bundle, 'index.html')).href;

// Every URL the browser asked for, but the page itself and the browser's own chrome:// pages
// and what they load (its new-tab page does so while it starts).
function requestedUrls(entries) {
  const urls = [];
  for (const entry of entries) {
    const { message } = JSON.parse(entry.message);
    if (message.method !== 'Network.requestWillBeSent') continue;
    const { url } = message.params.request;
    const browserOwn = url.startsWith('chrome://') || String(message.params.documentURL).startsWith('chrome://');
    if (url !== pageUrl && !browserOwn) urls.push(url);
  }
  return urls;
}

test('sealed bundle opens offline with its title and no network request', async () => {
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
    assert.equal(await driver.getTitle(), expected.page_title);
    assert.equal(await heading.getText(), expected.title);

    const inspector = await driver.findElement(By.css('[data-testid="visual-trace-rollout-inspector"]'));
    const count = () => inspector.findElement(By.css('.sv-count')).getText();
    assert.match(await count(), /^4 of 5 projected items · operational signal$/);
    await inspector.findElement(By.css('[data-density="full"]')).click();
    assert.match(await count(), /^5 of 5 projected items · complete projection$/);

    const screenshot = await driver.takeScreenshot();
    fs.writeFileSync(path.join(output, 'sealed-bundle.png'), Buffer.from(screenshot, 'base64'));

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
