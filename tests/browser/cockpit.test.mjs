// The trader's cockpit in a real Chromium: the path a new user takes at 1366 x 768, found by role and
// visible text only; the chart's position lines at the position's own prices, the protection's emergency
// stop named; the banners that must not be missed; and the layout at the sizes users have, with a
// screenshot of each in artifacts/screenshots/.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, openDemo } from './browser.mjs';
import { privateHome, repoRoot, startServer } from './server.mjs';

const SHOTS = path.join(repoRoot, 'artifacts', 'screenshots');
const WAIT = { timeout: 20000 };
const SYMBOL = 'Volatility 75 Index';
let home;
let server;
let browser;
let page;
const pageErrors = [];

const frNumber = (text) => Number(String(text).replace(/[\s\u00a0\u202f]/g, '').replace(',', '.'));

async function shot(name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + '.png'), fullPage: true });
}

before(async () => {
  home = privateHome('veltrano-cockpit-');
  server = await startServer(home.env);
  browser = await launchBrowser();
  page = browser.context.pages()[0] || (await browser.context.newPage());
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.setViewportSize({ width: 1366, height: 768 });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (home) home.remove();
});

// The last answer under the ticket or the positions, once it is no longer "en cours".
async function settled(locator) {
  await assert.doesNotReject(locator.filter({ hasNotText: /en cours/ }).filter({ hasText: /\S/ }).first().waitFor(WAIT));
  return (await locator.first().textContent()).trim();
}

// The two confirmations of an order without a stop: the order, then the emergency stop it will get.
async function sendWithoutStop() {
  // The money at risk is the emergency stop's, in the first confirmation already.
  assert.match(await page.getByRole('dialog').textContent(), /Risquesans stop : [0-9 ]+,\d\d USD jusqu'au stop d'urgence/);
  await page.getByRole('dialog').getByRole('button', { name: 'Envoyer BUY' }).click();
  const second = page.getByRole('dialog').filter({ hasText: 'Envoyer sans stop loss ?' });
  await second.waitFor(WAIT);
  assert.match(await second.textContent(), /Stop d'urgence[0-9 ]+,\d+ \([0-9 ]+ points du bid, [0-9 ]+ de l'entrée, [0-9 ]+,\d\d USD de perte/);
  await second.getByRole('button', { name: 'Envoyer sans stop' }).click();
  await second.waitFor({ state: 'detached', timeout: WAIT.timeout });
}

test('a new user connects, orders with a confirmation, sees the lines, moves the stop and closes', async () => {
  await openDemo(page, server.url, WAIT);
  await page.getByText('DÉMO', { exact: true }).waitFor(WAIT);

  await page.getByRole('combobox', { name: 'Symbole' }).selectOption(SYMBOL);
  await page.getByText(/\d+ bougies \| dernier [0-9 ]+,\d+/).waitFor(WAIT);
  const last = frNumber(/dernier ([0-9 ,]+)$/.exec(await page.getByText(/\d+ bougies \| dernier/).textContent())[1]);

  await page.getByLabel('Volume (lots)').fill('0,01');
  await page.getByLabel('Stop loss', { exact: true }).fill(String(Math.round(last * 0.97)));
  await page.getByLabel('Take profit', { exact: true }).fill(String(Math.round(last * 1.03)));
  await page.getByRole('button', { name: 'Envoyer BUY' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor(WAIT);
  assert.match(await dialog.textContent(), /Volume0,01 lot/);
  // The terminal's pre-check, in the confirmation: its verdict, the risk in money and in % of equity.
  assert.match(await dialog.textContent(), /Précontrôle MT5Ordre accepte au precontrole MT5/);
  assert.match(await dialog.textContent(), /Risque[0-9 ]+,\d\d USD \([0-9,]+ % de l'equity\)/);
  assert.match(await dialog.textContent(), /Marge libre après[0-9 ]+,\d\d USD/);
  await shot('10-confirmation-ordre');
  await dialog.getByRole('button', { name: 'Envoyer BUY' }).click();
  assert.match(await settled(page.getByText(/^BUY Volatility 75 Index 0.01 lot/)), /Request executed/);

  const row = page.getByRole('row').filter({ hasText: SYMBOL }).filter({ has: page.getByRole('button', { name: 'Fermer' }) });
  await row.waitFor(WAIT);
  const ticket = (await row.getByRole('cell').first().textContent()).trim();
  const lines = page.getByRole('list', { name: 'Lignes des positions sur le graphique' });
  for (const name of ['Entrée #' + ticket + ' BUY', 'SL #' + ticket, 'TP #' + ticket]) {
    await lines.getByText(new RegExp('^' + name + ' à ')).waitFor({ state: 'attached', timeout: WAIT.timeout });
  }

  const stop = page.getByLabel('Stop loss de la position ' + ticket);
  const newStop = Math.round(last * 0.96);
  await stop.fill(String(newStop));
  await row.getByRole('button', { name: 'Modifier' }).click();
  // Only the level that moves has an arrow: the target left as it was says so.
  await dialog.filter({ hasText: 'Modifier la position ' + ticket }).waitFor(WAIT);
  assert.match(await dialog.textContent(), /Stop loss[0-9 ]+,\d+ → [0-9 ]+,\d+Take profit[0-9 ]+,\d+ \(inchangé\)/);
  await dialog.getByRole('button', { name: 'Modifier' }).click();
  assert.match(await settled(page.getByText('Position ' + ticket + ' : ')), /Request executed/);
  await lines.getByText(new RegExp('^SL #' + ticket + ' à ')).filter({ hasText: String(newStop).slice(0, 3) })
    .waitFor({ state: 'attached', timeout: WAIT.timeout });

  await page.getByText('Perte jour max').waitFor(WAIT);
  // The day's loss limit: one figure, the budget's, on the day's starting balance.
  await page.getByText(/^300,00 USD \(3,0 % du solde de début de journée, 10 000,00 USD\)$/).waitFor(WAIT);

  await row.getByRole('button', { name: 'Fermer' }).click();
  await dialog.getByRole('button', { name: 'Fermer la position' }).click();
  await row.waitFor({ state: 'detached', timeout: WAIT.timeout });
  assert.match(await page.getByText('Position ' + ticket + ' : ').textContent(), /Request executed/);
  // The closed trade in the history, with its reason and its realised profit.
  const closed = page.getByRole('row').filter({ hasText: ticket }).filter({ hasText: 'Fermeture manuelle' });
  await closed.waitFor(WAIT);
  assert.match(await closed.textContent(), /-?[0-9 ]+,\d\d USD$/);
});

test('the chart lines sit at the entry, stop and target of the position, the emergency stop named', async () => {
  // An order without stop: the protection adds the emergency stop at the next refresh.
  await page.getByLabel('Stop loss', { exact: true }).fill('0');
  await page.getByLabel('Take profit', { exact: true }).fill('0');
  await page.getByLabel('Ordre en un clic (sans confirmation)').check();
  await page.getByRole('button', { name: 'Envoyer BUY' }).click();
  // Even in one-click mode, an order without a stop asks twice, the second time with the emergency stop.
  await sendWithoutStop();
  const lines = async () => JSON.parse((await page.getAttribute('#chart', 'data-lines')) || '[]');
  await page.waitForFunction(() => JSON.parse(document.getElementById('chart').dataset.lines || '[]')
    .some((l) => l.kind === 'emergency'), null, WAIT);
  const position = await page.$eval('#positions-body tr', (tr) => ({
    ticket: Number(tr.dataset.ticket),
    stop: Number(tr.querySelector('.row-sl').dataset.level),
  }));
  const drawn = await lines();
  const emergency = drawn.find((l) => l.kind === 'emergency');
  assert.equal(emergency.ticket, position.ticket);
  assert.equal(emergency.price, position.stop);
  assert.equal(emergency.title, 'SL urgence #' + position.ticket);
  assert.ok(drawn.some((l) => l.kind === 'entry' && l.ticket === position.ticket));
  await page.getByText(/^SL urgence place a .* #\d+$/).waitFor(WAIT);
  await shot('11-stop-urgence');
  await page.locator('#positions-body tr .row-close').click();  // one-click: no confirmation
  await page.waitForSelector('#positions-body tr', { state: 'detached', timeout: WAIT.timeout });
  await page.getByLabel('Ordre en un clic (sans confirmation)').uncheck();
  assert.deepEqual(await lines(), []);

  // The wheel scrolls the page over the chart, until the chart has the focus.
  await page.evaluate(() => window.scrollTo(0, 0));
  const box = await page.locator('#chart').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, 300);
  await page.waitForFunction(() => window.scrollY > 0, null, WAIT);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.locator('#chart').focus();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, 300);
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.scrollY), 0, 'the focused chart keeps the wheel');
  await page.locator('#chart').blur();
});

test('dragging the stop line moves the stop, after the confirmation', async () => {
  const last = Number(await page.getAttribute('#chart', 'data-last'));
  await page.getByLabel('Stop loss', { exact: true }).fill(String(Math.round(last * 0.98)));
  await page.getByLabel('Take profit', { exact: true }).fill('0');
  await page.getByRole('button', { name: 'Envoyer BUY' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Envoyer BUY' }).click();
  await page.waitForSelector('#positions-body tr', WAIT);
  const ticket = Number(await page.getAttribute('#positions-body tr', 'data-ticket'));
  const stopOf = async () => JSON.parse(await page.getAttribute('#chart', 'data-lines')).find((l) => l.kind === 'stop' && l.ticket === ticket);
  await page.waitForFunction(() => JSON.parse(document.getElementById('chart').dataset.lines || '[]').some((l) => l.kind === 'stop'), null, WAIT);
  const stop = await stopOf();
  const box = await page.locator('#chart').boundingBox();
  const y = await page.evaluate((p) => window.Veltrano.chart.coordinateOf(p), stop.price);
  assert.ok(y > 0 && y < box.height, 'stop line on screen at ' + y);
  await page.mouse.move(box.x + box.width / 3, box.y + y);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 3, box.y + y - 15, { steps: 5 });
  await page.mouse.up();
  const dialog = page.getByRole('dialog');
  await dialog.waitFor(WAIT);
  assert.match(await dialog.textContent(), new RegExp('Modifier la position ' + ticket));
  await dialog.getByRole('button', { name: 'Modifier' }).click();
  await page.waitForFunction(([t, before]) => {
    const l = JSON.parse(document.getElementById('chart').dataset.lines || '[]').find((x) => x.kind === 'stop' && x.ticket === t);
    return l && l.price > before;
  }, [ticket, stop.price], WAIT);
  await page.locator('#positions-body tr .row-close').click();
  await page.getByRole('dialog').getByRole('button', { name: 'Fermer la position' }).click();
  await page.waitForSelector('#positions-body tr', { state: 'detached', timeout: WAIT.timeout });
});

test('the day\'s budget meters follow a loss', async () => {
  const meter = page.locator('#budget li[data-meter="daily_loss"]');
  await meter.getByText(/^reste [0-9 ,]+ USD sur 300,00 USD$/).waitFor(WAIT);
  const leftNow = async () => frNumber(/^reste ([0-9 ,]+) USD/.exec(await meter.locator('.left').textContent())[1]);
  // A position closed while it shows a loss (its spread at least). The price walks on between the look and
  // the close, and the earlier tests' trades count in the day too, so the day may still end in profit:
  // trade again until the day's result is a loss, as the server counts it.
  await page.getByLabel('Ordre en un clic (sans confirmation)').check();
  await page.getByLabel('Volume (lots)').fill('0,1');
  await page.getByLabel('Stop loss', { exact: true }).fill('0');
  await page.getByLabel('Take profit', { exact: true }).fill('0');
  let budget;
  let ticket;
  for (let attempt = 0; attempt < 12; attempt += 1) {
    await page.getByRole('button', { name: 'Envoyer BUY' }).click();
    await sendWithoutStop();
    await page.waitForSelector('#positions-body tr', WAIT);
    ticket = await page.getAttribute('#positions-body tr', 'data-ticket');
    await page.waitForFunction(() => {
      const cell = document.querySelector('#positions-body tr td:nth-child(7)');
      return cell && cell.classList.contains('neg');
    }, null, WAIT);
    await page.locator('#positions-body tr .row-close').click();
    await page.waitForSelector('#positions-body tr', { state: 'detached', timeout: WAIT.timeout });
    budget = await page.evaluate(() => window.Veltrano.api('day_budget', []));
    if (budget.meters.daily_loss.used > 0) break;
  }
  await page.getByLabel('Ordre en un clic (sans confirmation)').uncheck();
  assert.ok(budget.meters.daily_loss.used > 0, 'the day ended in profit after every attempt');
  // What the meter shows is the server's day budget, which counts the trade's realised result.
  await page.locator('#history-body tr[data-ticket="' + ticket + '"]').waitFor(WAIT);
  const expected = budget.meters.daily_loss.left.toLocaleString('fr-FR', { minimumFractionDigits: 2, maximumFractionDigits: 2 })
    .replace(/[\u202f\u00a0]/g, ' ');
  await page.waitForFunction((text) => {
    const left = document.querySelector('#budget li[data-meter="daily_loss"] .left');
    return left && left.textContent.startsWith('reste ' + text);
  }, expected, WAIT);
  const left = await leftNow();
  assert.ok(left < 300 && left > 200, 'left ' + left);
  assert.ok(Number(await meter.getByRole('meter').getAttribute('aria-valuenow')) < 100);
});

test('banners: Algo Trading off, AUTO TRADE paused on a limit, the server gone', async () => {
  const dataDir = path.join(home.env.XDG_DATA_HOME, 'veltrano');
  const control = (allowed) => {
    const file = path.join(dataDir, 'simulator-control.json');
    fs.writeFileSync(file + '.tmp', JSON.stringify({ trade_allowed: allowed, tradeapi_disabled: false }));
    fs.renameSync(file + '.tmp', file);
  };
  control(false);
  const algo = page.getByRole('alert').filter({ hasText: 'Algo Trading est désactivé dans MT5' });
  await algo.waitFor(WAIT);
  control(true);
  await algo.waitFor({ state: 'detached', timeout: WAIT.timeout });

  // A paused AUTO TRADE as the API reports it (a real pause needs a day of losses).
  await page.route('**/api/snapshot', async (route) => {
    const response = await route.fetch();
    const body = await response.json();
    if (body.ok && body.result.connected) {
      body.result.auto_trade = true;
      Object.assign(body.result.auto_status, { enabled: true, state: 'RISK_PAUSED',
        message: 'Stop journalier atteint - reprise automatique au prochain jour de trading' });
    }
    await route.fulfill({ response, json: body });
  });
  const paused = page.getByRole('alert').filter({ hasText: 'AUTO TRADE en pause sur une limite : Stop journalier atteint' });
  await paused.waitFor(WAIT);
  assert.equal(await page.textContent('#s-state'), 'En pause : limite de risque');
  await shot('12-bandeaux');
  await page.unroute('**/api/snapshot');
  await paused.waitFor({ state: 'detached', timeout: WAIT.timeout });

  await page.route('**/api/snapshot', (route) => route.abort('connectionrefused'));
  const lost = page.getByRole('alert').filter({ hasText: 'Serveur Veltrano injoignable depuis' });
  await lost.waitFor(WAIT);
  await page.getByText('Serveur injoignable', { exact: true }).waitFor(WAIT);
  assert.ok(await lost.getByRole('button', { name: 'Ouvrir la nouvelle adresse' }).isVisible());
  await page.unroute('**/api/snapshot');
  await lost.waitFor({ state: 'detached', timeout: WAIT.timeout });
  await page.getByText('Connecté', { exact: true }).waitFor(WAIT);

  // The way back after a restart under a new address: the banner's button opens the address pasted in,
  // and only an address of the program's own form.
  const otherHome = privateHome('veltrano-cockpit-2-');
  const other = await startServer(otherHome.env);
  try {
    const oldSnapshot = new URL(server.url).origin + '/api/snapshot';
    await page.route(oldSnapshot, (route) => route.abort('connectionrefused'));
    await lost.waitFor(WAIT);
    page.once('dialog', (d) => d.accept('http://example.com/#token=00'));
    await lost.getByRole('button', { name: 'Ouvrir la nouvelle adresse' }).click();
    await page.getByRole('alert').filter({ hasText: 'Adresse refusée' }).waitFor(WAIT);
    page.once('dialog', (d) => d.accept(other.url));
    await lost.getByRole('button', { name: 'Ouvrir la nouvelle adresse' }).click();
    await page.waitForURL((u) => u.origin === new URL(other.url).origin, WAIT);
    // The new server has no account yet: its page asks for the login, as a fresh start does.
    await page.getByText('Configurez votre connexion MT5 / MT4.').waitFor(WAIT);
    await page.unroute(oldSnapshot);
  } finally {
    await other.stop();
    otherHome.remove();
  }
  // Back to the first server: the page attaches to its running session.
  await page.goto(server.url);
  await page.getByText('Connecté', { exact: true }).waitFor(WAIT);
});

// Nothing wider than its box, header items apart, every button inside its panel.
async function layoutFaults() {
  return page.evaluate(() => {
    const faults = [];
    const root = document.scrollingElement;
    if (root.scrollWidth > root.clientWidth + 1) faults.push('page ' + root.scrollWidth + ' > ' + root.clientWidth);
    for (const panel of document.querySelectorAll('.panel, .figure')) {
      if (panel.offsetParent === null) continue;
      const name = (panel.querySelector('h2') || panel).textContent.trim().slice(0, 30);
      if (panel.scrollWidth > panel.clientWidth + 1) faults.push('panel ' + name + ' ' + panel.scrollWidth + ' > ' + panel.clientWidth);
      const box = panel.getBoundingClientRect();
      for (const button of panel.querySelectorAll('button')) {
        if (button.offsetParent === null) continue;
        const r = button.getBoundingClientRect();
        if (r.left < box.left - 1 || r.right > box.right + 1 || r.top < box.top - 1 || r.bottom > box.bottom + 1) {
          faults.push('button ' + button.textContent.trim() + ' outside ' + name);
        }
      }
    }
    const kids = Array.from(document.querySelector('.topbar').children).filter((el) => el.offsetParent !== null)
      .map((el) => [el.className, el.getBoundingClientRect()]);
    for (let i = 0; i < kids.length; i++) {
      for (let j = i + 1; j < kids.length; j++) {
        const [na, a] = kids[i];
        const [nb, b] = kids[j];
        if (a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1) faults.push('header ' + na + ' overlaps ' + nb);
      }
    }
    return faults;
  });
}

test('layout at 1920x1080, 1366x768, 1180x720 and 800x600: nothing clipped or overlapping', async () => {
  // A position with both levels, so that its row and its buttons are part of the check.
  await page.getByLabel('Volume (lots)').fill('0,01');
  const last = Number(await page.getAttribute('#chart', 'data-last'));
  await page.getByLabel('Stop loss', { exact: true }).fill(String(Math.round(last * 0.97)));
  await page.getByLabel('Take profit', { exact: true }).fill(String(Math.round(last * 1.03)));
  await page.getByRole('button', { name: 'Envoyer SELL' }).or(page.getByRole('button', { name: 'Envoyer BUY' })).click();
  await page.getByRole('dialog').getByRole('button', { name: /^Envoyer/ }).click();
  await page.waitForSelector('#positions-body tr', WAIT);
  for (const [width, height] of [[1920, 1080], [1366, 768], [1180, 720], [800, 600]]) {
    await page.setViewportSize({ width, height });
    await page.waitForTimeout(400);
    assert.deepEqual(await layoutFaults(), [], width + 'x' + height);
    await shot('layout-' + width + 'x' + height);
  }
  await page.setViewportSize({ width: 1366, height: 768 });
  assert.deepEqual(pageErrors, []);
});

// What a trader reaches first from the keyboard: the symbol, the ticket's fields and its button, then the
// open positions; the panels passed on the way are named by their visible heading. The confirmation keeps
// the focus while it is open and gives it back to the button that opened it.
test('Tab from the start of the page: symbol, ticket, its button, then the positions', async () => {
  const row = page.getByRole('row').filter({ has: page.getByRole('button', { name: 'Fermer' }) }).first();
  await row.waitFor(WAIT); // the position the layout check opened
  await page.reload();
  await page.getByText('Connecté', { exact: true }).waitFor(WAIT);
  await row.waitFor(WAIT);
  // The ticket's volume starts at the symbol's minimum once its quote is in.
  await page.waitForFunction(() => document.getElementById('o-volume').value !== '', null, WAIT);

  const send = page.getByRole('button', { name: /^Envoyer (BUY|SELL)$/ });
  const expected = [
    ['le symbole', page.getByRole('combobox', { name: 'Symbole' })],
    ['BUY', page.getByRole('button', { name: 'BUY', exact: true })],
    ['le volume', page.getByLabel('Volume (lots)')],
    ['le stop loss', page.getByLabel('Stop loss', { exact: true })],
    ['le take profit', page.getByLabel('Take profit', { exact: true })],
    ['le bouton du ticket', send],
    ['Modifier', row.getByRole('button', { name: 'Modifier' })],
  ];
  const isFocused = (locator) => locator.evaluate((el) => el === document.activeElement);
  const stops = [];
  let next = 0;
  for (let i = 0; i < 60 && next < expected.length; i++) {
    await page.keyboard.press('Tab');
    stops.push(await page.evaluate(() => {
      const el = document.activeElement;
      const panel = el.closest('.panel');
      const where = panel ? panel.querySelector('h2').textContent.trim() : el.closest('header') ? 'en-tête' : '?';
      return where + ': ' + (el.getAttribute('aria-label') || (el.labels && el.labels[0] ? el.labels[0].textContent : el.textContent)).trim();
    }));
    if (await isFocused(expected[next][1])) next++;
  }
  assert.equal(next, expected.length, 'pas atteint: ' + (expected[next] || [''])[0] + '\n' + stops.join('\n'));
  // Only the header's own buttons come before the chart's symbol, and nothing but the chart, the ticket and
  // the positions before the row's action.
  const panels = [...new Set(stops.map((s) => s.split(':')[0]))];
  assert.deepEqual(panels.filter((p) => p !== 'en-tête'), ['Graphique', 'Ordre au marché', 'Positions ouvertes'], stops.join('\n'));
  const header = stops.filter((s) => s.startsWith('en-tête')).length;
  assert.equal(stops.findIndex((s) => !s.startsWith('en-tête')), header, stops.join('\n'));

  // Back to the ticket's button by Shift+Tab: its focus ring shows, and Enter opens the confirmation.
  for (let i = 0; i < 20 && !(await isFocused(send)); i++) await page.keyboard.press('Shift+Tab');
  assert.ok(await isFocused(send));
  assert.notEqual(await send.evaluate((el) => getComputedStyle(el).outlineStyle), 'none');
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog');
  await dialog.waitFor(WAIT);
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press(i % 2 ? 'Shift+Tab' : 'Tab');
    assert.ok(await dialog.evaluate((box) => box.contains(document.activeElement)), 'le focus a quitté la confirmation');
  }
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached', timeout: WAIT.timeout });
  assert.ok(await isFocused(send), 'le focus revient au bouton du ticket');
  await shot('focus-ticket');
  assert.deepEqual(pageErrors, []);
});
