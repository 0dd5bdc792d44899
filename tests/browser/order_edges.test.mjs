// The edges of an order in a real Chromium, by role and visible text: a volume the broker would not take
// is never cut and sent, the one-click mode asks whenever the order is riskier than the money management
// allows or has no stop, the ticket starts at the symbol's minimum and sizes a volume from a risk %.
import assert from 'node:assert/strict';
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
  home = privateHome('veltrano-edges-');
  server = await startServer(home.env);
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

const positions = () => page.evaluate(() => window.Veltrano.api('snapshot', []).then((s) => s.positions.length));
const volumeField = () => page.getByLabel('Volume (lots)');

async function choose(symbol) {
  await page.getByRole('combobox', { name: 'Symbole' }).selectOption(symbol);
  await page.locator('#ticket-symbol').filter({ hasText: symbol }).waitFor(WAIT);
}

test('the ticket starts at the symbol\'s minimum volume', async () => {
  for (const [symbol, minimum] of [['Boom 500 Index', '0,20'], ['Volatility 75 Index', '0,001']]) {
    await choose(symbol);
    await page.waitForFunction((v) => document.getElementById('o-volume').value === v, minimum, WAIT);
  }
});

test('a volume off the broker\'s rules is never sent: the rule is named with the valid volumes near it', async () => {
  await choose('Volatility 75 Index');  // minimum 0,001, step 0,001, maximum 1
  await page.getByLabel('Stop loss', { exact: true }).fill('0');
  const rows = [
    { typed: '1000', rule: 'au-dessus du maximum', nearest: '1,00 lot', use: 'Utiliser 1,00 lot', after: '1,00' },
    { typed: '0,0004', rule: 'sous le minimum', nearest: '0,001 lot', use: 'Utiliser 0,001 lot', after: '0,001' },
    { typed: '0,0015', rule: 'hors du pas', nearest: '0,001 lot ou 0,002 lot', use: 'Utiliser 0,001 lot', after: '0,001' },
  ];
  for (const oneClick of [false, true]) {
    await page.getByLabel('Ordre en un clic (sans confirmation)').setChecked(oneClick);
    for (const row of rows) {
      await volumeField().fill(row.typed);
      await page.getByRole('button', { name: 'Envoyer BUY' }).click();
      const dialog = page.getByRole('dialog').filter({ hasText: 'Volume à corriger' });
      await dialog.waitFor(WAIT);
      const shown = await dialog.textContent();
      assert.match(shown, new RegExp(row.rule), row.typed);
      assert.match(shown, new RegExp('Volumes valides proches' + row.nearest), row.typed);
      assert.match(await page.locator('#order-msg').textContent(), /^Ordre non envoyé/);
      await dialog.getByRole('button', { name: row.use }).click();
      assert.equal(await volumeField().inputValue(), row.after);
    }
  }
  await page.getByLabel('Ordre en un clic (sans confirmation)').uncheck();
  assert.equal(await positions(), 0);
});

test('one-click sends at once only with a stop and within the risk per trade; the risk % sizes the volume', async () => {
  await choose('Volatility 75 Index');
  const risk = page.getByLabel('Risque (%)');
  assert.ok(await risk.isDisabled(), 'no stop: no sizing');
  await page.getByLabel('Unité du stop loss').selectOption('points');
  await page.getByLabel('Stop loss', { exact: true }).fill('50000');
  assert.ok(await risk.isEnabled());
  // 1 % of 10 000 USD over 50 000 points at 0,01 USD a point and lot: 0,2 lot.
  await risk.fill('1');
  await page.waitForFunction(() => document.getElementById('o-volume').value === '0,20', null, WAIT);

  await page.getByLabel('Ordre en un clic (sans confirmation)').check();
  // 0,5 lot risks 250 USD, 2,5 % against the 1 % configured: the confirmation shows it first.
  await risk.fill('');
  await volumeField().fill('0,5');
  await page.getByRole('button', { name: 'Envoyer BUY' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor(WAIT);
  assert.match(await dialog.textContent(), /Risque250,00 USD \(2,50 % de l'equity\).*Risque 2.5% superieur au risque configure 1%/);
  // The focus starts on "Annuler": Enter there sends nothing.
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Annuler');
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'detached', timeout: WAIT.timeout });
  assert.equal(await positions(), 0);

  // Within the risk, with its stop: no question asked.
  await volumeField().fill('0,01');
  await page.getByRole('button', { name: 'Envoyer BUY' }).click();
  await page.waitForSelector('#positions-body tr', WAIT);
  assert.equal(await page.getByRole('dialog').count(), 0);
  await page.locator('#positions-body tr .row-close').click();
  await page.waitForSelector('#positions-body tr', { state: 'detached', timeout: WAIT.timeout });

  // Without a stop: the confirmation, then the second one with the emergency stop; Annuler sends nothing.
  await page.getByLabel('Stop loss', { exact: true }).fill('0');
  await page.getByRole('button', { name: 'Envoyer BUY' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Envoyer BUY' }).click();
  const second = page.getByRole('dialog').filter({ hasText: 'Envoyer sans stop loss ?' });
  await second.waitFor(WAIT);
  assert.match(await second.textContent(), /environ [0-9,]+ ATR M1/);
  await second.getByRole('button', { name: 'Annuler' }).click();
  await page.getByText('Ordre annulé', { exact: true }).waitFor(WAIT);
  assert.equal(await positions(), 0);
  await page.getByLabel('Ordre en un clic (sans confirmation)').uncheck();
  assert.deepEqual(pageErrors, []);
});

test('AUTO and manual positions: the switch confirms with the limits, the table marks whose position it is', async () => {
  // The setting beyond the nine limits: off by default, saved and read back.
  const beside = page.getByLabel('AUTO peut ouvrir sur un symbole qui a une position manuelle');
  assert.equal(await beside.isChecked(), false);
  await beside.check();
  await page.getByRole('button', { name: 'Enregistrer' }).click();
  await page.locator('#mm-msg').filter({ hasText: 'Money Management enregistre' }).waitFor(WAIT);
  const saved = await page.evaluate(() => window.Veltrano.api('risk_settings', []));
  assert.equal(saved.settings.auto_beside_manual, true);

  // The control carries the word the API's message names.
  assert.equal(await page.locator('label.switch').getByText('ACTIVER', { exact: true }).count(), 1);
  await page.locator('label.switch').click();
  const confirm = page.getByRole('dialog').filter({ hasText: 'Activer AUTO TRADE ?' });
  await confirm.waitFor(WAIT);
  assert.match(await confirm.textContent(), /Perte journalière max[0-9,]+ % du solde de début de journée/);
  assert.match(await confirm.textContent(), /À côté d'une position manuelleautorisé/);
  await confirm.getByRole('button', { name: 'Annuler' }).click();
  assert.equal(await page.textContent('#auto-switch-label'), 'OFF');
  assert.equal(await page.evaluate(() => window.Veltrano.api('snapshot', []).then((s) => s.auto_trade)), false);
  await beside.uncheck();
  await page.getByRole('button', { name: 'Enregistrer' }).click();
  await page.waitForFunction(() => window.Veltrano.state.settings && window.Veltrano.state.settings.auto_beside_manual === false, null, WAIT);

  // A position opened on the ticket is manual: no AUTO mark.
  await choose('Volatility 75 Index');
  await page.getByLabel('Unité du stop loss').selectOption('points');
  await page.getByLabel('Stop loss', { exact: true }).fill('50000');
  await volumeField().fill('0,01');
  await page.getByRole('button', { name: 'Envoyer BUY' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Envoyer BUY' }).click();
  const row = page.locator('#positions-body tr');
  await row.waitFor(WAIT);
  assert.equal(await row.getAttribute('data-auto'), 'false');
  assert.equal(await row.getByText('AUTO', { exact: true }).count(), 0);
  await row.locator('.row-close').click();
  await page.getByRole('dialog').getByRole('button', { name: 'Fermer la position' }).click();
  await page.waitForSelector('#positions-body tr', { state: 'detached', timeout: WAIT.timeout });
  assert.deepEqual(pageErrors, []);
});

test('a level on the wrong side is named with its side, and a target there promises no gain', async () => {
  await choose('EURUSD');
  await page.getByRole('button', { name: 'SELL', exact: true }).click();
  await page.getByLabel('Unité du stop loss').selectOption('price');
  await volumeField().fill('0,10');
  const bid = await page.evaluate(() => window.Veltrano.api('symbol_quote', ['EURUSD']).then((q) => q.bid));
  await page.getByLabel('Stop loss', { exact: true }).fill(String(bid + 0.002).replace('.', ','));
  await page.getByLabel('Take profit', { exact: true }).fill(String(bid + 0.001).replace('.', ','));
  await page.getByRole('button', { name: 'Envoyer SELL' }).click();
  const dialog = page.getByRole('dialog').filter({ hasText: 'Ordre refusé au précontrôle' });
  await dialog.waitFor(WAIT);
  const shown = await dialog.textContent();
  assert.match(shown, /Take profit [0-9.]+ au-dessus du prix [0-9.]+: pour un SELL il doit etre en dessous/);
  assert.match(shown, /Gain visé-/);
  assert.match(await page.locator('#order-msg').textContent(), /pour un SELL il doit etre en dessous/);
  await dialog.getByRole('button', { name: 'Fermer' }).click();
  await page.getByRole('button', { name: 'BUY', exact: true }).click();
  assert.equal(await positions(), 0);
  assert.deepEqual(pageErrors, []);
});

test('the journal\'s line for a position closed elsewhere is the history\'s row: reason and realised result', async () => {
  await choose('Volatility 75 Index');
  await page.getByRole('button', { name: 'BUY', exact: true }).click();
  await page.getByLabel('Unité du stop loss').selectOption('points');
  await page.getByLabel('Stop loss', { exact: true }).fill('50000');
  await page.getByLabel('Take profit', { exact: true }).fill('0');
  await volumeField().fill('0,01');
  await page.getByRole('button', { name: 'Envoyer BUY' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Envoyer BUY' }).click();
  const row = page.locator('#positions-body tr');
  await row.waitFor(WAIT);
  const ticket = await row.getAttribute('data-ticket');
  // Closed behind the page's back, as the terminal or another program would.
  const closed = await page.evaluate((t) => window.Veltrano.api('close_position', [Number(t)]), ticket);
  assert.ok(closed.ok, JSON.stringify(closed));
  const line = page.locator('#log li').filter({ hasText: 'Position ' + ticket + ' BUY Volatility 75 Index fermée : ' });
  await line.waitFor(WAIT);
  const result = /fermée : Fermeture manuelle, résultat (-?[0-9 ]+,\d\d USD)/.exec(await line.textContent());
  assert.ok(result, await line.textContent());
  const history = page.locator('#history-body tr[data-ticket="' + ticket + '"]');
  await history.waitFor(WAIT);
  assert.equal((await history.locator('td').last().textContent()).trim(), result[1]);
  assert.equal((await history.locator('td').nth(7).textContent()).trim(), 'Fermeture manuelle');
  assert.deepEqual(pageErrors, []);
});

test('one figure for the day\'s loss limit, with its base named, in the card and the budget', async () => {
  const card = page.locator('#mm-daily-amount');
  await card.filter({ hasText: 'du solde de début de journée' }).waitFor(WAIT);
  const shown = /^([0-9 ]+,\d\d USD) \([0-9,]+ % du solde de début de journée, [0-9 ]+,\d\d USD\)$/.exec((await card.textContent()).trim());
  assert.ok(shown, await card.textContent());
  const meter = page.locator('#budget li[data-meter="daily_loss"]');
  await meter.getByText(new RegExp('sur ' + shown[1] + '$')).waitFor(WAIT);
});

test('the page\'s time zone is named once in the header, local or UTC, and the journal follows it', async () => {
  const zone = page.getByLabel('Fuseau horaire des heures affichées');
  assert.match(await zone.locator('option[value="local"]').textContent(), /^Heure locale \(UTC[+-]\d\d:\d\d\)$/);
  await zone.selectOption('utc');
  const shown = await page.evaluate(() => window.Veltrano.formatTime('2026-01-05T14:03:09Z'));
  assert.equal(shown, '05/01 14:03:09');
  await page.reload();
  await page.getByText('Connecté', { exact: true }).waitFor(WAIT);
  assert.equal(await zone.inputValue(), 'utc', 'kept in this browser');
  await zone.selectOption('local');
  assert.deepEqual(pageErrors, []);
});

test('at 1366 px the header\'s account line fits, leverage included', async () => {
  const detail = page.locator('#conn-detail');
  await detail.filter({ hasText: /\S/ }).waitFor(WAIT);
  const [need, room] = await detail.evaluate((el) => [el.scrollWidth, el.clientWidth]);
  assert.ok(need <= room, 'cut: ' + (await detail.textContent()) + ' ' + need + ' > ' + room);
});

test('at 800 x 600 the history\'s profit column is in view, without scrolling the table', async () => {
  await page.setViewportSize({ width: 800, height: 600 });
  try {
    const table = page.locator('#history-table');
    await table.waitFor(WAIT);
    const [wrap, profit] = await page.evaluate(() => [
      document.querySelector('.history-wrap').getBoundingClientRect().right,
      document.querySelector('#history-table thead th:last-child').getBoundingClientRect().right,
    ]);
    assert.ok(profit <= wrap + 0.5, 'profit column ends at ' + profit + ', the table at ' + wrap);
  } finally {
    await page.setViewportSize({ width: 1366, height: 768 });
  }
});

// Last: it leaves the dashboard.
test('after "Déconnecter" the connect form shows the stored account and its saved limits', async () => {
  const saved = await page.evaluate(() => window.Veltrano.api('update_risk_settings', [{ max_risk_percent: 2, daily_loss_percent: 5 }]));
  assert.ok(saved.ok, JSON.stringify(saved));
  await page.getByRole('button', { name: 'Déconnecter', exact: true }).click();
  await page.getByRole('heading', { name: 'Connexion au compte' }).waitFor(WAIT);
  await page.getByText('Déconnecté. Le compte reste enregistré pour la prochaine ouverture.').waitFor(WAIT);
  await page.waitForFunction(() => document.getElementById('f-daily').value === '5', null, WAIT);
  assert.equal(await page.getByLabel('Serveur').inputValue(), 'Veltrano-Demo');
  assert.equal(await page.getByLabel('Login').inputValue(), '5001');
  assert.equal(await page.getByLabel('Risque par trade (%)').inputValue(), '2');
  assert.equal(await page.getByLabel('Mot de passe').inputValue(), '');
  assert.deepEqual(pageErrors, []);
});
