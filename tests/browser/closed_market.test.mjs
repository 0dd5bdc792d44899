// A closed market on a Saturday (a simulator scenario whose clock starts then): the ticket says so with
// the reopening time and does not send; a synthetic index beside it trades; the analysis still works.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, openDemo } from './browser.mjs';
import { privateHome, startServer } from './server.mjs';

const WAIT = { timeout: 20000 };
const SATURDAY = 1768053600;  // 2026-01-10 14:00 UTC
let home;
let server;
let browser;
let page;
const pageErrors = [];

before(async () => {
  home = privateHome('veltrano-closed-');
  const scenario = path.join(home.home, 'samedi.json');
  fs.writeFileSync(scenario, JSON.stringify({
    clock: { start: SATURDAY, frozen: false },
    default_symbols: true,
    account: { login: 5001, password: 'demo', balance: 10000, currency: 'USD', leverage: 100 },
  }));
  server = await startServer({ ...home.env, VELTRANO_MT5_TERMINAL: 'sim:' + scenario });
  browser = await launchBrowser();
  page = browser.context.pages()[0] || (await browser.context.newPage());
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.setViewportSize({ width: 1366, height: 768 });
  await openDemo(page, server.url, WAIT);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (home) home.remove();
});

test('EURUSD on a Saturday: closed, with its reopening time, and no order leaves; V75 trades', async () => {
  await page.getByRole('combobox', { name: 'Symbole' }).selectOption('EURUSD');
  const note = page.getByText(/^Marché fermé, réouverture \d\d\/\d\d \d\d:\d\d:\d\d$/);
  await note.waitFor(WAIT);
  assert.ok(await page.getByRole('button', { name: 'Envoyer BUY' }).isDisabled());
  const q = await page.evaluate(() => window.Veltrano.api('symbol_quote', ['EURUSD']));
  assert.equal(q.market_open, false);
  assert.equal(q.next_open, SATURDAY + 32 * 3600);  // Sunday 22:00 UTC
  // The analysis works on a closed market.
  await page.getByRole('button', { name: 'Analyser' }).click();
  await page.locator('#analysis-body').waitFor(WAIT);

  await page.getByRole('combobox', { name: 'Symbole' }).selectOption('Volatility 75 Index');
  await note.waitFor({ state: 'hidden', timeout: WAIT.timeout });
  await page.waitForFunction(() => !document.getElementById('btn-order').disabled, null, WAIT);
  assert.deepEqual(pageErrors, []);
});
