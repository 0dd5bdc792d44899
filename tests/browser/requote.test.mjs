// The confirmation loop of a moving price, in a real Chromium on a simulator whose XAUUSD steps between
// two prices every few seconds: when the money at risk moved by more than 10 % or the margin check
// changed since the confirmed preview, nothing is sent and the confirmation shows the new figures first.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, openDemo } from './browser.mjs';
import { privateHome, startServer } from './server.mjs';

const WAIT = { timeout: 20000 };
const STEP = 5;  // seconds between the two prices
const LOW = [2650.0, 2650.3];
const HIGH = [2660.0, 2660.3];
let home;
let server;
let browser;
let page;
const pageErrors = [];

before(async () => {
  home = privateHome('veltrano-requote-');
  const start = Math.floor(Date.now() / 1000);
  const ticks = [];
  for (let i = 1; i <= 600; i++) ticks.push([start + i * STEP, ...(i % 2 ? HIGH : LOW)]);
  const scenario = path.join(home.home, 'or.json');
  // 1 000 USD at 1:100: 0,37 lot of gold needs 980,61 USD of margin at the low ask and 984,31 at the high.
  fs.writeFileSync(scenario, JSON.stringify({
    clock: { start, frozen: false },
    default_symbols: true,
    symbols: [{ name: 'XAUUSD', bid: LOW[0], ask: LOW[1], session: 'always', ticks }],
    account: { login: 5001, password: 'demo', balance: 982, currency: 'USD', leverage: 100 },
  }));
  server = await startServer({ ...home.env, VELTRANO_MT5_TERMINAL: 'sim:' + scenario });
  browser = await launchBrowser();
  page = browser.context.pages()[0] || (await browser.context.newPage());
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.setViewportSize({ width: 1366, height: 768 });
  await openDemo(page, server.url, WAIT);
  await page.getByRole('combobox', { name: 'Symbole' }).selectOption('XAUUSD');
  await page.locator('#ticket-symbol').filter({ hasText: 'XAUUSD' }).waitFor(WAIT);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (home) home.remove();
});

// Waits for the simulator's ask to be the one wanted (the terminal's own quote, read through the API).
async function askIs(want) {
  const deadline = Date.now() + 3 * STEP * 1000;
  for (;;) {
    const q = await page.evaluate(() => window.Veltrano.api('symbol_quote', ['XAUUSD']));
    if (q.ask === want) return;
    if (Date.now() > deadline) throw new Error('ask still ' + q.ask + ', wanted ' + want);
    await page.waitForTimeout(100);  // the next poll of the quote, not an order of events
  }
}
const positions = () => page.evaluate(() => window.Veltrano.api('snapshot', []).then((s) => s.positions));
const field = (dialog, name) => dialog.locator('dt').filter({ hasText: new RegExp('^' + name + '$') }).locator('xpath=following-sibling::dd[1]').textContent();

async function previewAt(ask, volume, stop, unit = 'price') {
  await askIs(ask);
  await page.getByLabel('Volume (lots)').fill(volume);
  await page.getByLabel('Unité du stop loss').selectOption(unit);
  await page.getByLabel('Stop loss', { exact: true }).fill(stop);
  await page.getByRole('button', { name: 'Envoyer BUY' }).click();
  const dialog = page.getByRole('dialog').filter({ hasText: 'Confirmer l\'ordre BUY XAUUSD' });
  await dialog.waitFor(WAIT);
  return dialog;
}

test('the money at risk moved by more than 10 %: the new figures are confirmed before anything leaves', async () => {
  // Stop at 2 640: 10,30 of risk at the low ask, 20,30 at the high one.
  const first = await previewAt(LOW[1], '0,01', '2640');
  assert.match(await field(first, 'Prix d\'entrée'), /^2 650,30/);
  assert.match(await field(first, 'Risque'), /^10,30 USD/);
  await askIs(HIGH[1]);
  await first.getByRole('button', { name: 'Envoyer BUY' }).click();

  const again = page.getByRole('dialog').filter({ hasText: 'Le prix a bougé : confirmer les nouveaux chiffres' });
  await again.waitFor(WAIT);
  assert.match(await field(again, 'Prix d\'entrée'), /^2 660,30/);
  assert.match(await field(again, 'Risque'), /^20,30 USD/);
  assert.deepEqual(await positions(), [], 'nothing left before the new figures were confirmed');
  // Cancelling there sends nothing either.
  await again.getByRole('button', { name: 'Annuler' }).click();
  await page.locator('#order-msg').filter({ hasText: 'Ordre annulé' }).waitFor(WAIT);
  assert.deepEqual(await positions(), []);
  assert.deepEqual(pageErrors, []);
});

test('the margin check changed: the refusal is shown with the new figures and nothing leaves', async () => {
  // A stop in points: the same money at risk at both prices, only the margin check changes.
  const first = await previewAt(LOW[1], '0,37', '1030', 'points');
  assert.match(await field(first, 'Marge requise'), /^980,61 USD/);
  assert.match(await field(first, 'Précontrôle MT5'), /^Ordre accepte au precontrole MT5/);
  const risk = await field(first, 'Risque');
  await askIs(HIGH[1]);
  await first.getByRole('button', { name: 'Envoyer BUY' }).click();

  const refused = page.getByRole('dialog').filter({ hasText: 'Le prix a bougé : ordre refusé au précontrôle' });
  await refused.waitFor(WAIT);
  assert.match(await field(refused, 'Prix d\'entrée'), /^2 660,30/);
  assert.equal(await field(refused, 'Risque'), risk);
  assert.equal(await field(refused, 'Précontrôle MT5'), 'Marge libre insuffisante pour ce volume');
  assert.match(await page.locator('#order-msg').textContent(), /^Ordre non envoyé : Marge libre insuffisante/);
  await refused.getByRole('button', { name: 'Fermer' }).click();
  assert.deepEqual(await positions(), []);
  assert.deepEqual(pageErrors, []);
});

test('a price that moved back within 10 % of the confirmed risk sends the order as confirmed', async () => {
  const first = await previewAt(LOW[1], '0,01', '2640');
  await askIs(HIGH[1]);
  await askIs(LOW[1]);
  await first.getByRole('button', { name: 'Envoyer BUY' }).click();
  await page.waitForFunction(() => window.Veltrano.api('snapshot', []).then((s) => s.positions.length === 1), null, WAIT);
  const [position] = await positions();
  assert.equal(position.stop_loss, 2640);
  assert.equal(await page.getByRole('dialog').count(), 0);
  assert.deepEqual(pageErrors, []);
});
