// A sealed report opened offline in headless Chromium: the reader shows the title and the
// outline, frames the sealed visual in a sandbox, mounts the rollout inspector, switches the
// experiment and research-log views, and asks the network for nothing. tests/e2e/run seals the
// report first (orvex_report_registry_tests, SealedReportExport) into $ORVEX_E2E_OUTPUT/sealed-report.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { By, until, checkOfflinePage } from './offline_page.mjs';

const output = process.env.ORVEX_E2E_OUTPUT;
const bundle = path.join(output, 'sealed-report');
const expected = JSON.parse(fs.readFileSync(path.join(bundle, 'expected.json'), 'utf8'));
const pageUrl = pathToFileURL(path.join(bundle, 'index.html')).href;

test('sealed report opens offline with its sections and no network request', async () => {
  await checkOfflinePage(pageUrl, path.join(output, 'sealed-report.png'), async (driver) => {
    const heading = await driver.wait(until.elementLocated(By.css('#app h1')), 10000);
    assert.equal(await heading.getText(), expected.title);
    assert.equal(await driver.getTitle(), expected.title);
    // The title carries a closer and scripts of its own: none of them ran.
    assert.equal(await driver.executeScript('return window.orvexInjected === undefined'), true);
    assert.equal((await driver.findElements(By.css('img[src="x"]'))).length, 0);
    assert.equal((await driver.findElements(By.css('script'))).length, 2);

    const outline = await driver.findElements(By.css('nav.outline li a'));
    assert.ok(outline.length >= 3, 'the generated outline lists the sections');
    assert.match(await driver.findElement(By.css('#findings .prose strong')).getText(), /^second$/);

    const frame = await driver.findElement(By.css('#figure iframe.sealed-visual'));
    assert.equal(await frame.getAttribute('sandbox'), 'allow-scripts');
    assert.match(await frame.getAttribute('srcdoc'), /^<!doctype html>/);
    await driver.findElement(By.css('#traces[data-testid="visual-trace-rollout-inspector"]'));

    const story = await driver.findElement(By.css('#story[data-testid="report-compare-story"]'));
    const heads = await story.findElements(By.css('h3'));
    assert.deepEqual(await Promise.all(heads.map((h) => h.getText())), ['Score vs effort', 'Reward vs cost',
      'Achievements that actually split', 'Theme rollouts', 'Invalid actions and other issues', 'CoT that shows the split']);
    assert.match(await story.getText(), /collect_wood · 20B 5\/10 · 120B 9\/10 \+40pp/);
    assert.match(await story.getText(), /place_table · 20B 0\/10 · 120B 3\/10 120B only/);
    const counter = await story.findElement(By.xpath(".//p[starts-with(normalize-space(.), 'frame ')]"));
    assert.equal(await counter.getText(), 'frame 1 / 2');
    await story.findElement(By.xpath(".//button[normalize-space(.)='Play']")).click();
    await driver.wait(async () => (await counter.getText()) === 'frame 2 / 2', 3000);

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
  });
});
