// Trade management in a real Chromium, by role and visible text, on the demo account: a trailing stop set
// from the position's row that moves on the chart, half a position closed, a basket closed with one
// confirmation, a limit order placed and dragged on the chart, and a price alert that fires.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, openDemo } from './browser.mjs';
import { privateHome, startServer } from './server.mjs';

const WAIT = { timeout: 20000 };
const SYMBOL = 'Volatility 75 Index';
let home;
let server;
let browser;
let page;
const pageErrors = [];

before(async () => {
  home = privateHome('veltrano-manage-');
  server = await startServer(home.env);
  browser = await launchBrowser();
  page = browser.context.pages()[0] || (await browser.context.newPage());
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await openDemo(page, server.url, WAIT);
  await page.getByRole('combobox', { name: 'Symbole' }).selectOption(SYMBOL);
  await page.locator('#ticket-symbol').filter({ hasText: SYMBOL }).waitFor(WAIT);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (home) home.remove();
  assert.deepEqual(pageErrors, []);
});

const call = (name, args) => page.evaluate(([n, a]) => window.Veltrano.api(n, a), [name, args]);
const quote = () => call('symbol_quote', [SYMBOL]);
const fr = (v) => String(v).replace('.', ',');
const chartLines = () => page.evaluate(() => JSON.parse(document.getElementById('chart').dataset.lines || '[]'));

// A stop 2 % away by default: the protection's emergency stop of a position without one lies so close on
// this index that the market could close the position in the middle of a test.
async function openBuy(volume, stop = null) {
  if (stop === null) {
    const q = await quote();
    stop = Number((q.bid * 0.98).toFixed(q.digits));
  }
  const placed = await call('place_order', ['BUY', SYMBOL, volume, stop, 0]);
  assert.ok(placed.ok, placed.message);
  const snap = await call('snapshot', [SYMBOL, 'M5']);
  return snap.positions[snap.positions.length - 1].ticket;
}

async function closeEverything() {
  const snap = await call('snapshot', [SYMBOL, 'M5']);
  for (const p of snap.positions) await call('close_position', [p.ticket]);
  for (const o of snap.pending_orders) await call('cancel_pending', [o.ticket]);
}

test('a trailing stop set from the position row moves the stop on the chart', async () => {
  const q = await quote();
  const ticket = await openBuy(0.001, Number((q.bid * 0.98).toFixed(q.digits)));
  const row = page.getByRole('row').filter({ has: page.getByRole('button', { name: 'Gérer la position ' + ticket }) });
  await row.waitFor(WAIT);
  const stopOf = async () => (await chartLines()).find((l) => l.ticket === ticket && l.kind === 'stop');
  await page.waitForFunction((t) => JSON.parse(document.getElementById('chart').dataset.lines || '[]')
    .some((l) => l.ticket === t && l.kind === 'stop'), ticket, WAIT);
  const before = (await stopOf()).price;
  // 1 % behind the price: far from the noise of the market, twice as close as the order's stop.
  const distance = Math.round(q.bid * 0.01 / q.point);
  await row.getByRole('button', { name: 'Gérer la position ' + ticket }).click();
  assert.equal(await page.getByLabel('Position gérée').inputValue(), String(ticket));
  await page.getByLabel('Distance du stop suiveur (points)').fill(String(distance));
  await page.getByLabel('Pas minimal (points)').fill('0');
  await page.getByRole('button', { name: 'Poser le stop suiveur' }).click();
  await page.locator('#manage-msg').filter({ hasText: 'Regles de gestion posees sur ' + ticket }).waitFor(WAIT);
  await page.waitForFunction(([t, was]) => JSON.parse(document.getElementById('chart').dataset.lines || '[]')
    .some((l) => l.ticket === t && l.kind === 'stop' && l.price > was), [ticket, before], WAIT);
  const after = (await stopOf()).price;
  const lines = page.getByRole('list', { name: 'Lignes des positions sur le graphique' });
  await lines.getByText(new RegExp('^SL #' + ticket + ' à ')).waitFor({ state: 'attached', timeout: WAIT.timeout });
  assert.ok(Math.abs(after - q.bid * 0.99) < q.bid * 0.005, 'trailing stop near 1 % below the price: ' + after);
  await page.getByLabel('Position gérée').getByText(/stop suiveur/).waitFor({ state: 'attached', timeout: WAIT.timeout });
  await closeEverything();
});

test('once opted in, the form\'s rules go on each new manual order', async () => {
  const q = await quote();
  await page.getByLabel('Mode du stop suiveur').selectOption('points');
  await page.getByLabel('Distance du stop suiveur (points)').fill(String(Math.round(q.bid * 0.01 / q.point)));
  await page.getByLabel('Unité du break-even').selectOption('points');
  await page.getByLabel('Poser ces règles sur chaque nouvel ordre manuel').check();
  await page.locator('#manage-msg').filter({ hasText: 'Regles de gestion par defaut des ordres manuels enregistrees' }).waitFor(WAIT);
  const ticket = await openBuy(0.001, Number((q.bid * 0.98).toFixed(q.digits)));
  const listed = await call('management_rules', []);
  assert.deepEqual(listed.rules.map((r) => r.ticket), [ticket]);
  assert.ok(listed.rules[0].rules.trailing && listed.rules[0].rules.break_even);
  await page.getByLabel('Poser ces règles sur chaque nouvel ordre manuel').uncheck();
  await page.locator('#manage-msg').filter({ hasText: 'Regles de gestion par defaut des ordres manuels retirees' }).waitFor(WAIT);
  await closeEverything();
});

test('half of a position is closed from its row after a confirmation', async () => {
  const ticket = await openBuy(0.002);
  const row = page.locator('#positions-body tr[data-ticket="' + ticket + '"]');
  await row.waitFor(WAIT);
  await row.getByRole('button', { name: 'Clôturer la moitié de la position ' + ticket }).click();
  const dialog = page.getByRole('dialog').filter({ hasText: 'Fermer 50 % de la position ' + ticket });
  await dialog.waitFor(WAIT);
  await dialog.getByRole('button', { name: 'Fermer 50 %' }).click();
  await page.locator('#positions-msg').filter({ hasText: 'Fermeture partielle ' + ticket + ': 0.001 lot sur 0.002' }).waitFor(WAIT);
  await row.getByRole('cell', { name: '0,001', exact: true }).waitFor(WAIT);
  await closeEverything();
});

test('every position is closed with one preview and one confirmation', async () => {
  const tickets = [await openBuy(0.001), await openBuy(0.001), await openBuy(0.001)];
  await page.waitForFunction((n) => document.querySelectorAll('#positions-body tr').length === n, tickets.length, WAIT);
  await page.getByLabel('Panier').selectOption('all');
  await page.getByRole('button', { name: 'Fermer le panier' }).click();
  const dialog = page.getByRole('dialog').filter({ hasText: 'Fermer toutes les positions' });
  await dialog.waitFor(WAIT);
  assert.match(await dialog.textContent(), new RegExp('Positions3 \\(' + tickets.join(', ') + '\\)'));
  await dialog.getByRole('button', { name: 'Fermer 3 position(s)' }).click();
  await page.locator('#basket-msg').filter({ hasText: '3 position(s) fermee(s) sur 3' }).waitFor(WAIT);
  await page.waitForSelector('#positions-body tr', { state: 'detached', timeout: WAIT.timeout });
});

test('a limit order is placed from its form, drawn on the chart and dragged to a new trigger', async () => {
  const q = await quote();
  const gap = Math.max(q.stops_level_points, 10) * 20 * q.point;
  const trigger = Number((q.ask - gap).toFixed(q.digits));
  await page.getByLabel("Type d'ordre en attente").selectOption('BUY_LIMIT');
  await page.getByLabel("Volume de l'ordre en attente").fill('0,001');
  await page.getByLabel('Prix de déclenchement').fill(fr(trigger));
  await page.getByRole('button', { name: "Placer l'ordre en attente" }).click();
  const dialog = page.getByRole('dialog').filter({ hasText: "Placer l'ordre en attente" });
  await dialog.waitFor(WAIT);
  assert.match(await dialog.textContent(), /Marge au déclenchement[0-9 ,]+ USD/);
  await dialog.getByRole('button', { name: "Placer l'ordre" }).click();
  const table = page.getByRole('table', { name: 'Ordres en attente' });
  await table.getByRole('cell', { name: 'Buy limit' }).waitFor(WAIT);
  const ticket = Number(await table.locator('tbody tr').first().getAttribute('data-ticket'));

  await page.waitForFunction((t) => JSON.parse(document.getElementById('chart').dataset.lines || '[]')
    .some((l) => l.kind === 'pending' && l.ticket === t), ticket, WAIT);
  const line = (await chartLines()).find((l) => l.kind === 'pending' && l.ticket === ticket);
  await page.locator('#chart').scrollIntoViewIfNeeded();
  const box = await page.locator('#chart').boundingBox();
  const y = await page.evaluate((p) => window.Veltrano.chart.coordinateOf(p), line.price);
  assert.ok(y > 0 && y < box.height, 'pending line on screen at ' + y);
  await page.mouse.move(box.x + box.width / 3, box.y + y);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 3, box.y + y + 12, { steps: 5 });
  await page.mouse.up();
  const moved = page.getByRole('dialog').filter({ hasText: "Déplacer l'ordre " + ticket });
  await moved.waitFor(WAIT);
  await moved.getByRole('button', { name: "Déplacer l'ordre" }).click();
  await page.waitForFunction(([t, was]) => JSON.parse(document.getElementById('chart').dataset.lines || '[]')
    .some((l) => l.kind === 'pending' && l.ticket === t && l.price < was), [ticket, line.price], WAIT);

  await table.getByRole('button', { name: "Annuler l'ordre " + ticket }).click();
  await page.getByRole('dialog').getByRole('button', { name: "Annuler l'ordre" }).click();
  await page.getByText('Aucun ordre en attente').waitFor(WAIT);
});

test('a price alert fires with its banner; one that waits is drawn on the chart', async () => {
  const q = await quote();
  // Just below the bid: the next pass finds the price above it.
  await page.getByLabel("Sens de l'alerte").selectOption('above');
  await page.getByLabel("Prix de l'alerte").fill(fr(Number((q.bid - 50 * q.point).toFixed(q.digits))));
  await page.getByRole('button', { name: "Ajouter l'alerte" }).click();
  await page.locator('#alert-msg').filter({ hasText: 'Alerte de prix 1 posee' }).waitFor(WAIT);
  await page.getByRole('alert').filter({ hasText: 'Alerte de prix 1: ' + SYMBOL + ' au-dessus de' }).waitFor(WAIT);
  await page.getByRole('list', { name: 'Alertes de prix' }).getByText(/déclenchée 1 fois/).waitFor(WAIT);
  await page.getByRole('button', { name: "Retirer l'alerte 1" }).click();
  await page.getByText('Aucune alerte de prix').waitFor(WAIT);
  // One that waits is drawn on the chart at its price.
  await page.getByLabel("Sens de l'alerte").selectOption('below');
  await page.getByLabel("Prix de l'alerte").fill(fr(Number((q.bid * 0.99).toFixed(q.digits))));
  await page.getByRole('button', { name: "Ajouter l'alerte" }).click();
  const lines = page.getByRole('list', { name: 'Lignes des positions sur le graphique' });
  await lines.getByText(/^Alerte #2 à /).waitFor({ state: 'attached', timeout: WAIT.timeout });
  await page.getByRole('button', { name: "Retirer l'alerte 2" }).click();
  await lines.getByText(/^Alerte #2 à /).waitFor({ state: 'detached', timeout: WAIT.timeout });
  // Alt+click on the chart picks the level: above the last close here, so an alert "au-dessus de".
  await page.locator('#chart').scrollIntoViewIfNeeded();
  const box = await page.locator('#chart').boundingBox();
  const last = Number(await page.getAttribute('#chart', 'data-last'));
  const y = await page.evaluate((p) => window.Veltrano.chart.coordinateOf(p), last * 1.001);
  assert.ok(y > 0 && y < box.height, 'a level above the price on screen at ' + y);
  await page.keyboard.down('Alt');
  await page.mouse.click(box.x + box.width / 2, box.y + y);
  await page.keyboard.up('Alt');
  await page.locator('#alert-msg').filter({ hasText: 'Niveau pris sur le graphique' }).waitFor(WAIT);
  assert.equal(await page.getByLabel("Sens de l'alerte").inputValue(), 'above');
  const picked = Number((await page.getByLabel("Prix de l'alerte").inputValue()).replace(',', '.'));
  assert.ok(Math.abs(picked - last * 1.001) < last * 0.0005, 'picked ' + picked);
});
