// The session as several pages see it: a second tab or a reload attaches to the running session instead
// of reconnecting (which would switch AUTO TRADE off), and the connect form refuses the money-management
// values that the panel refuses, before anything is sent.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { privateHome, startServer } from './server.mjs';

const WAIT = { timeout: 20000 };
let home;
let server;
let browser;
let page;
const calls = [];
const pageErrors = [];

function watch(p) {
  p.on('pageerror', (e) => pageErrors.push(String(e)));
  p.on('request', (r) => { const m = /\/api\/(\w+)$/.exec(r.url()); if (m) calls.push(m[1]); });
}

before(async () => {
  home = privateHome('veltrano-session-');
  server = await startServer(home.env);
  browser = await launchBrowser();
  page = browser.context.pages()[0] || (await browser.context.newPage());
  watch(page);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (home) home.remove();
});

const brokerJson = () => path.join(home.env.APPDATA, 'VELTRANO-AI-TRADING', 'broker.json');

test('the connect form refuses a risk or a daily loss out of range, names and marks the field', async () => {
  await page.goto(server.url);
  await page.waitForSelector('#view-login:not([hidden])', WAIT);
  assert.match(await page.textContent('#connect-defaults'),
    /sept autres limites.*Positions AUTO 1.*Trades AUTO par jour 5.*Pause après un ordre AUTO 5 min.*Pertes de suite 3/);
  await page.fill('#f-server', 'Veltrano-Demo');
  await page.fill('#f-login', '5001');
  await page.fill('#f-password', 'demo');
  const cases = [
    ['#f-risk', '50', 'Risque par trade (%) : la valeur doit être comprise entre 0,1 et 2'],
    ['#f-daily', '90', 'Perte journalière max (%) : la valeur doit être comprise entre 0,5 et 5'],
    ['#f-risk', 'abc', 'Risque par trade (%) : la valeur doit être comprise entre 0,1 et 2'],
  ];
  for (const [field, value, message] of cases) {
    await page.fill('#f-risk', '1');
    await page.fill('#f-daily', '3');
    await page.fill(field, value);
    await page.click('#btn-connect');
    assert.equal((await page.textContent('#connect-msg')).trim(), message);
    assert.equal(await page.getAttribute(field, 'aria-invalid'), 'true', field + ' marked');
    assert.equal(await page.evaluate(() => document.activeElement.id), field.slice(1));
  }
  assert.ok(!calls.includes('connect'), 'nothing was sent');
  assert.ok(!fs.existsSync(brokerJson()), 'nothing was stored');
  // Typing again clears the mark; the decimal comma is accepted.
  await page.fill('#f-risk', '0,5');
  assert.equal(await page.getAttribute('#f-risk', 'aria-invalid'), null);
});

test('a second tab and a reload attach to the session and leave AUTO TRADE on', async () => {
  await page.fill('#f-daily', '3');
  await page.click('#btn-connect');
  await page.waitForSelector('#view-dashboard:not([hidden])', WAIT);
  await page.click('label.switch');
  await page.getByRole('dialog').getByRole('button', { name: 'ACTIVER' }).click();
  await page.waitForFunction(() => document.getElementById('auto-switch-label').textContent === 'ON', null, WAIT);

  calls.length = 0;
  const second = await browser.context.newPage();
  watch(second);
  await second.goto(server.url);
  await second.waitForSelector('#view-dashboard:not([hidden])', WAIT);
  await second.waitForFunction(() => document.getElementById('auto-switch-label').textContent === 'ON', null, WAIT);
  assert.match(await second.textContent('#symbol-select'), /Volatility 75 Index/, 'symbol list of the session');

  // Both pages read the one numbered journal: a line written once (here, switching AUTO TRADE off from
  // the second page) shows on both, once each. AUTO TRADE off writes nothing more, so both can catch up.
  await second.click('label.switch');
  await second.waitForFunction(() => document.getElementById('auto-switch-label').textContent === 'OFF', null, WAIT);
  const serverLines = (p) => p.$$eval('#log li[data-seq]', (lis) => lis.map((li) => li.dataset.seq + ' ' + li.dataset.text));
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#log li[data-seq]'))
    .some((li) => li.dataset.text === 'AUTO: AUTO TRADE desactive'), null, WAIT);
  await page.waitForTimeout(2000);
  const [one, two] = [await serverLines(page), await serverLines(second)];
  assert.ok(one.length >= 2, one.join('\n'));
  assert.deepEqual(one, two);
  assert.equal(new Set(one.map((l) => l.split(' ')[0])).size, one.length, 'each line once');
  await second.click('label.switch');
  await second.getByRole('dialog').getByRole('button', { name: 'ACTIVER' }).click();
  await second.waitForFunction(() => document.getElementById('auto-switch-label').textContent === 'ON', null, WAIT);

  await page.reload();
  await page.waitForSelector('#view-dashboard:not([hidden])', WAIT);
  // After a reload the page shows the journal's lines again, numbered as before.
  await page.waitForFunction((n) => document.querySelectorAll('#log li[data-seq]').length >= n, one.length, WAIT);
  // A few refreshes on both pages: AUTO TRADE stays on everywhere.
  await page.waitForTimeout(3500);
  for (const p of [page, second]) assert.equal(await p.textContent('#auto-switch-label'), 'ON');
  assert.ok(!calls.includes('bootstrap') && !calls.includes('connect'), 'calls: ' + [...new Set(calls)].join(', '));
  await second.close();

  // With nothing connected, a page still reconnects with the stored account.
  await page.click('#btn-disconnect');
  await page.waitForSelector('#view-login:not([hidden])', WAIT);
  calls.length = 0;
  await page.reload();
  await page.waitForSelector('#view-dashboard:not([hidden])', WAIT);
  assert.ok(calls.includes('bootstrap'));
  assert.equal(await page.textContent('#auto-switch-label'), 'OFF');
  assert.deepEqual(pageErrors, []);
});
