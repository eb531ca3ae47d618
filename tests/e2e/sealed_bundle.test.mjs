// A sealed visual bundle opened offline in headless Chromium: the page shows its title and the
// embedded rollout inspector, answers a click, and asks the network for nothing. tests/e2e/run
// seals the bundle first (orvex_artifacts_tests, SealedBundleExport) into
// $ORVEX_E2E_OUTPUT/sealed-bundle.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { By, until, checkOfflinePage } from './offline_page.mjs';

const output = process.env.ORVEX_E2E_OUTPUT;
const bundle = path.join(output, 'sealed-bundle');
const expected = JSON.parse(fs.readFileSync(path.join(bundle, 'expected.json'), 'utf8'));
const pageUrl = pathToFileURL(path.join(bundle, 'index.html')).href;

test('sealed bundle opens offline with its title as text, runs no script of its data and asks the network for nothing', async () => {
  await checkOfflinePage(pageUrl, path.join(output, 'sealed-bundle.png'), async (driver) => {
    const heading = await driver.wait(until.elementLocated(By.css('#app h1')), 10000);
    assert.equal(await driver.getTitle(), expected.page_title);
    assert.equal(await heading.getText(), expected.title);
    // The title carries a closer and scripts of its own: none of them ran.
    assert.equal(await driver.executeScript('return window.orvexInjected === undefined'), true);
    assert.equal((await driver.findElements(By.css('img[src="x"]'))).length, 0);
    assert.equal((await driver.findElements(By.css('script'))).length, 2);

    const inspector = await driver.findElement(By.css('[data-testid="visual-trace-rollout-inspector"]'));
    const count = () => inspector.findElement(By.css('.sv-count')).getText();
    assert.match(await count(), /^4 of 5 projected items · operational signal$/);
    await inspector.findElement(By.css('[data-density="full"]')).click();
    assert.match(await count(), /^5 of 5 projected items · complete projection$/);
  });
});
