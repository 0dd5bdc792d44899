// The figures of an account whose only closed trade won, holding a position AUTO opened (a simulator
// scenario): the profit factor reads "infini", not the gross gain; the positions table marks AUTO's
// position, and the history lists the won trade.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, openDemo } from './browser.mjs';
import { privateHome, startServer } from './server.mjs';

const WAIT = { timeout: 20000 };
let home;
let server;
let browser;
let page;
const pageErrors = [];

before(async () => {
  home = privateHome('veltrano-figures-');
  const now = Math.floor(Date.now() / 1000);
  const scenario = path.join(home.home, 'gain.json');
  fs.writeFileSync(scenario, JSON.stringify({
    default_symbols: true,
    account: { login: 5001, password: 'demo', balance: 10500, currency: 'USD', leverage: 100 },
    positions: [{ ticket: 900, symbol: 'Volatility 75 Index', type: 'buy', volume: 0.01, price_open: 400000,
      sl: 300000, tp: 0, magic: 750025, comment: 'Veltrano auto trade', time: now - 600 }],
    deals: [
      { ticket: 70, order: 800, time: now - 7200, type: 0, entry: 0, magic: 0, position_id: 800, volume: 0.1, price: 2600, symbol: 'XAUUSD' },
      { ticket: 71, order: 801, time: now - 3600, type: 1, entry: 1, magic: 0, position_id: 800, volume: 0.1, price: 2650, profit: 500, symbol: 'XAUUSD', reason: 3 },
    ],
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

test('no losing trade: the profit factor reads infini; AUTO\'s position carries its mark', async () => {
  await page.locator('#p-trades').filter({ hasText: '1' }).waitFor(WAIT);
  assert.equal(await page.locator('#p-pf').textContent(), 'infini');
  const snapshot = await page.evaluate(() => window.Veltrano.api('snapshot', []));
  assert.ok(snapshot.performance.profit_factor > 0, 'the API keeps its number');

  const row = page.locator('#positions-body tr[data-ticket="900"]');
  await row.waitFor(WAIT);
  assert.equal(await row.getAttribute('data-auto'), 'true');
  assert.ok(await row.getByText('AUTO', { exact: true }).isVisible());
  await page.locator('#history-body tr').filter({ hasText: 'XAUUSD' }).waitFor(WAIT);
  assert.deepEqual(pageErrors, []);
});
