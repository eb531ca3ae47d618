// Opens a sealed page from a file in headless Chromium (Debian's chromium, driven through
// chromedriver) with the network and browser logs recorded, hands the driver to `check`, then
// saves a screenshot and asserts that the page asked the network for nothing and logged no error.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

import './driver.mjs';  // its patient waits

const require = createRequire(path.join(process.env.ORVEX_E2E_WEB, 'package.json'));
export const { Builder, By, until, logging } = require('selenium-webdriver');
const chrome = require('selenium-webdriver/chrome');

// Every URL the browser asked for, but the page itself, inline frame documents and the
// browser's own chrome:// pages and what they load (its new-tab page does so while it starts).
function requestedUrls(entries, pageUrl) {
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

export async function checkOfflinePage(pageUrl, screenshotPath, check) {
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
    await check(driver);

    const screenshot = await driver.takeScreenshot();
    fs.writeFileSync(screenshotPath, Buffer.from(screenshot, 'base64'));

    const urls = requestedUrls(await driver.manage().logs().get(logging.Type.PERFORMANCE), pageUrl);
    assert.deepEqual(urls, [], 'the page asked the network for something');
    const errors = (await driver.manage().logs().get(logging.Type.BROWSER))
      .filter((entry) => entry.level.name === 'SEVERE');
    assert.deepEqual(errors.map((entry) => entry.message), [], 'the page logged errors');
  } finally {
    await driver.quit();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}
