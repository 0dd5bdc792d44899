// The "Recherche de réglages" panel in a real headless Chromium against `veltrano --serve`: a small search
// runs beside the dashboard and lists its sets; applying one shows the saved settings beside the set's
// and changes nothing until confirmed. Then the HTML results of `veltrano-tester --optimize`, opened
// offline: the heat map over the two parameters chosen, and the table sorted by a column.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { privateHome, startServer, veltranoBinary } from './server.mjs';

const WAIT = { timeout: 20000 };

let home;
let server;
let browser;
let page;
const pageErrors = [];

before(async () => {
  home = privateHome('veltrano-browser-optimizer-');
  server = await startServer(home.env);
  browser = await launchBrowser();
  page = browser.context.pages()[0] || (await browser.context.newPage());
  page.on('pageerror', (e) => pageErrors.push(String(e)));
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

const settings = () => page.evaluate(async () => (await window.Veltrano.api('risk_settings')).settings);

test('a search lists its sets and applies one only once confirmed', async () => {
  const before = await settings();
  await page.fill('#o-days', '2');
  await page.selectOption('#o-mode', 'auto');
  await page.selectOption('#o-p1', 'break_even_r');
  await page.fill('#o-p1-from', '0.5');
  await page.fill('#o-p1-to', '1.5');
  await page.fill('#o-p1-step', '0.5');
  await page.selectOption('#o-p2', 'max_risk_percent');
  await page.fill('#o-p2-from', '0.5');
  await page.fill('#o-p2-to', '1');
  await page.fill('#o-p2-step', '0.5');
  await page.click('#btn-opt-start');
  await page.waitForSelector('#opt-result:not([hidden])', { timeout: 60000 });
  assert.match(await page.textContent('#opt-msg'), /Recherche terminee: 6 jeux essayes sur 6/);
  assert.equal(await page.$$eval('#opt-sets tr', (trs) => trs.length), 6);
  // A click on a column sorts by it, best first.
  await page.click('#opt-head th[data-key="max_risk_percent"]');
  assert.deepEqual(await page.$$eval('#opt-sets tr td:nth-child(3)', (tds) => tds.map((td) => td.textContent)),
    ['1', '1', '1', '0.5', '0.5', '0.5']);

  // Set 5: break_even_r 1.5, max_risk_percent 1.
  await page.click('#opt-sets tr[data-set="5"] button.opt-apply');
  await page.waitForSelector('#opt-apply:not([hidden])', WAIT);
  const row = (key) => page.$$eval(`#opt-apply-rows tr[data-key="${key}"] td`, (tds) => tds.map((td) => td.textContent));
  assert.deepEqual(await row('break_even_r'), ['break_even_r', String(before.break_even_r), '1.5']);
  assert.deepEqual(await row('max_risk_percent'), ['max_risk_percent', String(before.max_risk_percent), '1']);
  assert.deepEqual(await settings(), before, 'nothing saved before the confirmation');
  await page.click('#btn-opt-confirm');
  await page.waitForSelector('#opt-apply', { state: 'hidden', ...WAIT });
  const after = await settings();
  assert.equal(after.break_even_r, 1.5);
  assert.equal(after.max_risk_percent, 1);
  assert.deepEqual(pageErrors, []);
});

test('a refused search names the field in the panel', async () => {
  await page.fill('#o-p1-step', '0');
  await page.click('#btn-opt-start');
  await page.waitForFunction(() => document.getElementById('opt-msg').textContent !== ''
    && !document.getElementById('opt-msg').textContent.startsWith('Money'), null, WAIT);
  assert.match(await page.textContent('#opt-msg'), /parameters\.break_even_r\.step/);
});

test('a trade-management rule is searched like the other parameters', async () => {
  await page.selectOption('#o-mode', 'strategy');
  await page.selectOption('#o-p1', 'manage.trailing_points');
  await page.fill('#o-p1-from', '0');
  await page.fill('#o-p1-to', '600');
  await page.fill('#o-p1-step', '300');
  await page.selectOption('#o-p2', '');
  await page.click('#btn-opt-start');
  await page.waitForFunction(() => /Recherche terminee: 3 jeux/.test(document.getElementById('opt-msg').textContent), null,
    { timeout: 60000 });
  assert.equal(await page.$$eval('#opt-sets tr', (trs) => trs.length), 3);
  assert.ok(await page.$('#opt-head th[data-key="manage.trailing_points"]'));
  assert.deepEqual(pageErrors, []);
});

test('the HTML results draw the heat map of the chosen parameters and sort their table', async (t) => {
  // veltrano-tester lies in the same build as veltrano (src/app/veltrano, tools/veltrano-tester).
  const tester = path.join(path.dirname(veltranoBinary()), '..', '..', 'tools', 'veltrano-tester');
  if (!fs.existsSync(tester)) {
    t.skip('veltrano-tester is not built beside veltrano');
    return;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'veltrano-browser-results-'));
  try {
    fs.writeFileSync(path.join(dir, 'search.json'), JSON.stringify({
      test: { symbols: ['Volatility 75 Index'], mode: 'strategy', days: 3, seed: 11 },
      parameters: {
        'strategy.reward_risk': { from: 1, to: 3, step: 1 },
        max_risk_percent: { from: 0.5, to: 1.0, step: 0.5 },
        break_even_r: { from: 1, to: 2, step: 1 },
      },
    }));
    execFileSync(tester, ['--optimize', path.join(dir, 'search.json'), '--quiet', '--report', path.join(dir, 'r.html'),
      '--json', path.join(dir, 'r.json')], { stdio: 'ignore' });
    const results = JSON.parse(fs.readFileSync(path.join(dir, 'r.json'), 'utf8'));
    const report = await browser.context.newPage();
    const errors = [];
    report.on('pageerror', (e) => errors.push(String(e)));
    await report.goto('file://' + path.join(dir, 'r.html'));
    // By default: the first two parameters, 3 x 2 cells, each the best net profit over break_even_r.
    const cells = () => report.$$eval('#heat tr', (trs) => trs.slice(1).map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent)));
    const grid = await cells();
    assert.equal(grid.length, 2);
    assert.equal(grid[0].length, 3);
    const best = (reward, risk) => Math.max(...results.sets.filter((s) => s.values['strategy.reward_risk'] === reward
      && s.values.max_risk_percent === risk).map((s) => s.figures.net_profit));
    assert.equal(Number(grid[1][2]), best(3, 1));
    assert.equal(Number(grid[0][0]), best(1, 0.5));
    await report.selectOption('#hy', 'break_even_r');
    assert.equal((await cells()).length, 2);
    // A click on net_profit sorts the table, the best first.
    await report.click('#sets th[data-key="net_profit"]');
    const first = await report.$eval('#sets tbody tr td:first-child', (td) => Number(td.textContent));
    assert.equal(first, results.best);
    assert.deepEqual(errors, []);
    await report.close();
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
