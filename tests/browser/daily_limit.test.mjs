// A manual order after AUTO's daily loss limit fired (a simulator whose account lost 4 % today against a
// 3 % limit): the confirmation says the limit is reached and that the order is not blocked, and one-click
// mode asks first rather than sending without a word.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, openDemo } from './browser.mjs';
import { privateHome, startServer } from './server.mjs';

const WAIT = { timeout: 20000 };
const NOTE = 'la limite de perte journaliere d\'AUTO est atteinte; cet ordre manuel n\'est pas bloque';
let home;
let server;
let browser;
let page;
const pageErrors = [];

before(async () => {
  home = privateHome('veltrano-daily-');
  const closed = Math.floor(Date.now() / 1000) - 600;
  const scenario = path.join(home.home, 'perte.json');
  fs.writeFileSync(scenario, JSON.stringify({
    default_symbols: true,
    account: { login: 5001, password: 'demo', balance: 9600, currency: 'USD', leverage: 100 },
    deals: [
      { ticket: 70, order: 900, time: closed - 300, type: 0, entry: 0, magic: 0, position_id: 900, volume: 0.1, price: 2650, symbol: 'XAUUSD' },
      { ticket: 71, order: 901, time: closed, type: 1, entry: 1, magic: 0, position_id: 900, volume: 0.1, price: 2610, profit: -400, symbol: 'XAUUSD', reason: 4 },
    ],
  }));
  server = await startServer({ ...home.env, VELTRANO_MT5_TERMINAL: 'sim:' + scenario });
  browser = await launchBrowser();
  page = browser.context.pages()[0] || (await browser.context.newPage());
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.setViewportSize({ width: 1366, height: 768 });
  await openDemo(page, server.url, WAIT);
  await page.getByRole('combobox', { name: 'Symbole' }).selectOption('Volatility 75 Index');
  await page.locator('#ticket-symbol').filter({ hasText: 'Volatility 75 Index' }).waitFor(WAIT);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (home) home.remove();
});

const positions = () => page.evaluate(() => window.Veltrano.api('snapshot', []).then((s) => s.positions.length));

test('after the daily loss limit a manual order is told so before it leaves, one-click included', async () => {
  await page.locator('#budget li[data-meter="daily_loss"]').filter({ hasText: /\S/ }).waitFor(WAIT);
  await page.getByLabel('Unité du stop loss').selectOption('points');
  await page.getByLabel('Stop loss', { exact: true }).fill('50000');
  await page.getByLabel('Volume (lots)').fill('0,01');
  for (const oneClick of [false, true]) {
    await page.getByLabel('Ordre en un clic (sans confirmation)').setChecked(oneClick);
    await page.getByRole('button', { name: 'Envoyer BUY' }).click();
    const dialog = page.getByRole('dialog').filter({ hasText: 'Confirmer l\'ordre BUY Volatility 75 Index' });
    await dialog.waitFor(WAIT);
    assert.ok((await dialog.textContent()).includes(NOTE), 'one-click ' + oneClick);
    await dialog.getByRole('button', { name: 'Annuler' }).click();
    await page.locator('#order-msg').filter({ hasText: 'Ordre annulé' }).waitFor(WAIT);
    assert.equal(await positions(), 0);
  }
  await page.getByLabel('Ordre en un clic (sans confirmation)').uncheck();
  assert.deepEqual(pageErrors, []);
});
