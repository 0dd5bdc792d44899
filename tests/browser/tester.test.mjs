// The "Testeur" panel in a real headless Chromium against `veltrano --serve`: a test runs on its own
// simulator while the dashboard keeps refreshing, one test at a time, a cancel ends it, and a finished
// test draws its equity curve, its figures and its trades.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { canvasTexts, foreignNumbers, recordCanvasText } from './canvas_text.mjs';
import { privateHome, repoRoot, startServer } from './server.mjs';

const WAIT = { timeout: 20000 };
const SHOTS = path.join(repoRoot, 'artifacts', 'screenshots');

let home;
let server;
let browser;
let page;
const pageErrors = [];

before(async () => {
  home = privateHome('veltrano-browser-tester-');
  server = await startServer(home.env);
  browser = await launchBrowser();
  page = browser.context.pages()[0] || (await browser.context.newPage());
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await recordCanvasText(page);
  await page.goto(server.url);
  await page.waitForSelector('#view-login:not([hidden])', WAIT);
  await page.selectOption('#f-platform', 'MT5');
  await page.fill('#f-server', process.env.VELTRANO_DEMO_SERVER || 'Veltrano-Demo');
  await page.fill('#f-login', process.env.VELTRANO_DEMO_LOGIN || '5001');
  await page.fill('#f-password', process.env.VELTRANO_DEMO_PASSWORD || 'demo');
  await page.click('#btn-connect');
  await page.waitForSelector('#view-dashboard:not([hidden])', WAIT);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (home) home.remove();
});

test('a year-long test runs alone beside the dashboard and is cancelled', async () => {
  await page.fill('#t-days', '365');
  await page.click('#btn-tester-start');
  await page.waitForSelector('#tester-progress:not([hidden])', WAIT);
  const busy = await page.evaluate(() => window.Veltrano.api('tester_start', [{ days: 1 }]));
  assert.equal(busy.ok, false);
  assert.equal(busy.message, 'Un test est deja en cours');
  // The dashboard answers while the test runs: its own refresh is not held behind the test.
  const snapshot = await page.evaluate(() => window.Veltrano.api('snapshot', ['', 'M5']));
  assert.equal(snapshot.connected, true);
  await page.click('#btn-tester-cancel');
  await page.waitForFunction(() => document.getElementById('tester-msg').textContent === 'Test annule', null, WAIT);
  assert.equal(await page.isHidden('#tester-progress'), true);
  assert.equal(await page.isEnabled('#btn-tester-start'), true);
});

test('a short test draws its curve, figures and trades', async () => {
  await page.fill('#t-days', '3');
  await page.fill('#t-symbols', 'Volatility 75 Index, Boom 500 Index');
  await page.click('#btn-tester-start');
  await page.waitForSelector('#tester-result:not([hidden])', { timeout: 60000 });
  assert.equal((await page.textContent('#tester-msg')).trim(), 'Test termine');
  assert.ok(await page.$('#tester-curve canvas'), 'equity curve drawn');
  // Both of its price scales in the page's number format, as the figures under it.
  await page.waitForFunction(() => window.__canvasText.some((t) => t.host === 'tester-curve' && /\d/.test(t.text)), null, WAIT);
  assert.ok((await canvasTexts(page, 'tester-curve')).length > 0);
  assert.deepEqual(await foreignNumbers(page, 'tester-curve'), []);
  const trades = await page.textContent('#tester-figures dd[data-key="trades"]');
  assert.match(trades, /^\d+$/);
  const rows = await page.$$eval('#tester-trades tr', (trs) => trs.length);
  assert.equal(rows, Math.min(Number(trades), 200));
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.locator('#tester-panel').screenshot({ path: path.join(SHOTS, '20-testeur.png') });
});

test('a symbol\'s volumes line up in the trades: one number of decimals for all (0,020 beside 0,017)', async () => {
  // Seed 7 over three days of V75 sizes one trade at 0,02 lot among thousandths.
  await page.fill('#t-days', '3');
  await page.fill('#t-symbols', 'Volatility 75 Index');
  await page.fill('#t-seed', '7');
  await page.click('#btn-tester-start');
  // Done when this test's trades show: the previous test had Boom 500 beside V75.
  await page.waitForFunction(() => document.getElementById('tester-msg').textContent === 'Test termine'
    && [...document.querySelectorAll('#tester-trades tr')].every((tr) => tr.cells[1].textContent === 'Volatility 75 Index'), null, { timeout: 60000 });
  const volumes = await page.$$eval('#tester-trades tr', (trs) => trs.map((tr) => tr.cells[3].textContent));
  assert.ok(volumes.length > 1, JSON.stringify(volumes));
  assert.equal(new Set(volumes.map((v) => v.split(',')[1].length)).size, 1, JSON.stringify(volumes));
});

test('a refused test says why in the panel', async () => {
  await page.fill('#t-days', '400');
  await page.click('#btn-tester-start');
  await page.waitForFunction(() => document.getElementById('tester-msg').textContent !== '', null, WAIT);
  assert.equal((await page.textContent('#tester-msg')).trim(), 'Nombre de jours invalide: de 1 a 365 jours');
  assert.deepEqual(pageErrors, []);
});
