// The dashboard in a real headless Chromium against `veltrano --serve` on the simulated terminal: every
// action a user takes, in the order a user takes them, with a screenshot of each main screen in
// artifacts/screenshots/. The steps share one page and one account, so they run in order.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { privateHome, repoRoot, startServer } from './server.mjs';

const DEMO = {
  server: process.env.VELTRANO_DEMO_SERVER || 'Veltrano-Demo',
  login: process.env.VELTRANO_DEMO_LOGIN || '5001',
  password: process.env.VELTRANO_DEMO_PASSWORD || 'demo',
};
const SHOTS = path.join(repoRoot, 'artifacts', 'screenshots');
const WAIT = { timeout: 20000 };

let home;
let server;
let browser;
let page;
const pageErrors = [];

async function shot(name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + '.png'), fullPage: true });
}

// The last price the chart shows (its caption reads "120 bougies | dernier 1 234,5").
async function lastPrice() {
  await page.waitForFunction(() => Number(document.getElementById('chart').dataset.last) > 0, null, WAIT);
  // Read together: a refresh between two reads would move the price.
  const [info, lastText] = await page.evaluate(() =>
    [document.getElementById('chart-info').textContent, document.getElementById('chart').dataset.last]);
  const shown = Number(/dernier ([0-9 ]+(,[0-9]+)?)$/.exec(info)[1].replace(/ /g, '').replace(',', '.'));
  const last = Number(lastText);
  assert.ok(Math.abs(shown - last) <= last * 1e-6, info + ' against ' + last);
  return last;
}

// Answers the confirmation box that an action opens, by the label of its button.
async function confirm(label) {
  const dialog = page.getByRole('dialog');
  await dialog.waitFor(WAIT);
  await dialog.getByRole('button', { name: label }).click();
  await dialog.waitFor({ state: 'detached', timeout: WAIT.timeout });
}

async function messageOf(selector) {
  await page.waitForFunction((sel) => {
    const el = document.querySelector(sel);
    return el && el.textContent.trim() !== '' && !el.classList.contains('msg-running');
  }, selector, WAIT);
  return {
    text: (await page.textContent(selector)).trim(),
    ok: await page.$eval(selector, (el) => el.classList.contains('msg-ok')),
  };
}

async function openDashboard() {
  await page.goto(server.url);
}

before(async () => {
  home = privateHome();
  server = await startServer(home.env);
  browser = await launchBrowser();
  page = browser.context.pages()[0] || (await browser.context.newPage());
  page.on('pageerror', (e) => pageErrors.push(String(e)));
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (home) home.remove();
});

test('load and bootstrap: nothing stored asks for the login', async () => {
  await openDashboard();
  await page.waitForSelector('#view-login:not([hidden])', WAIT);
  assert.equal((await page.textContent('#connect-msg')).trim(), 'Configurez votre connexion MT5 / MT4.');
  assert.equal(await page.textContent('#conn-badge'), 'Déconnecté');
  await shot('01-connexion');
});

test('a refused login shows the terminal\'s message in the form', async () => {
  await page.fill('#f-server', 'Serveur-Inconnu');
  await page.fill('#f-login', '1');
  await page.fill('#f-password', 'faux');
  await page.click('#btn-connect');
  const msg = await messageOf('#connect-msg');
  assert.equal(msg.ok, false);
  assert.ok(msg.text.length > 0);
  assert.ok(await page.isVisible('#connect-form'));
  assert.equal(await page.textContent('#conn-badge'), 'Déconnecté');
});

test('connect with the demo account', async () => {
  await page.selectOption('#f-platform', 'MT5');
  await page.fill('#f-server', DEMO.server);
  await page.fill('#f-login', DEMO.login);
  await page.fill('#f-password', DEMO.password);
  await page.click('#btn-connect');
  await page.waitForSelector('#view-dashboard:not([hidden])', WAIT);
  assert.equal(await page.textContent('#conn-badge'), 'Connecté');
  assert.match(await page.textContent('#conn-detail'), new RegExp(DEMO.login));
  const symbols = await page.$$eval('#symbol-select option', (options) => options.map((o) => o.value));
  assert.ok(symbols.length > 5, 'symbol list from the connect result: ' + symbols.join(', '));
});

test('figures and chart drawn, timeframe switch reloads the candles', async () => {
  await page.waitForFunction(() => document.getElementById('v-balance').textContent !== '-', null, WAIT);
  for (const id of ['#v-balance', '#v-equity', '#v-margin-free', '#p-net', '#p-trades']) {
    assert.notEqual((await page.textContent(id)).trim(), '-', id);
  }
  // A synthetic index trades every day, so the chart moves whatever the day of the test.
  const symbols = await page.$$eval('#symbol-select option', (options) => options.map((o) => o.value));
  const synthetic = symbols.find((s) => s === 'Volatility 75 Index') || symbols.find((s) => /Volatility/i.test(s));
  assert.ok(synthetic, 'a Volatility index in ' + symbols.join(', '));
  await page.selectOption('#symbol-select', synthetic);
  await page.waitForFunction(() => Number(document.getElementById('chart').dataset.bars) > 0, null, WAIT);
  assert.ok(await page.$('#chart canvas'), 'chart canvas');
  assert.equal(await page.textContent('#ticket-symbol'), synthetic);

  await page.click('.tf[data-tf="H1"]');
  assert.equal(await page.getAttribute('.tf[data-tf="H1"]', 'class'), 'tf active');
  await page.waitForFunction(() => Number(document.getElementById('chart').dataset.bars) > 0, null, WAIT);
  await page.click('.tf[data-tf="M5"]');
  await lastPrice();
  await shot('02-tableau-de-bord');
});

test('refreshes never overlap, even while one is slow and the user keeps switching', async () => {
  let inFlight = 0;
  let most = 0;
  let count = 0;
  const timeframes = [];
  await page.route('**/api/snapshot', async (route) => {
    inFlight++;
    count++;
    most = Math.max(most, inFlight);
    timeframes.push(JSON.parse(route.request().postData()).args[1]);
    await new Promise((done) => setTimeout(done, 800));
    try {
      const response = await route.fetch();
      await route.fulfill({ response });
    } finally {
      inFlight--;
    }
  });
  for (const tf of ['M1', 'M15', 'H1', 'H4', 'D1', 'M5']) await page.click(`.tf[data-tf="${tf}"]`);
  await new Promise((done) => setTimeout(done, 4000));
  // A symbol chosen while the previous symbol's answer is on its way stays chosen.
  const first = await page.inputValue('#symbol-select');
  const other = await page.$$eval('#symbol-select option', (options, f) => options.map((o) => o.value).find((v) => v !== f), first);
  for (let i = 0; i < 100 && inFlight === 0; i++) await new Promise((done) => setTimeout(done, 20));
  assert.equal(inFlight, 1, 'a snapshot on its way');
  await page.selectOption('#symbol-select', other);
  await new Promise((done) => setTimeout(done, 2500));
  assert.equal(await page.textContent('#ticket-symbol'), other, 'the late answer for ' + first + ' put it back');
  await page.selectOption('#symbol-select', first);
  await page.unroute('**/api/snapshot');
  assert.equal(most, 1, 'snapshots in flight at once');
  assert.ok(count >= 2, 'the rhythm goes on: ' + count);
  assert.equal(timeframes[timeframes.length - 1], 'M5', 'the last choice is the one asked for');
});

test('analyse shows the report fields and its text form', async () => {
  await page.click('#btn-analyze');
  await page.waitForSelector('#analysis-body:not([hidden])', WAIT);
  assert.match(await page.textContent('#a-direction'), /^(BUY|SELL|ATTENDRE)$/);
  assert.match(await page.textContent('#a-confidence'), /^\d+ %$/);
  assert.ok((await page.textContent('#a-formatted')).trim().length > 20);
  assert.equal(await page.textContent('#a-symbol'), await page.textContent('#ticket-symbol'));
});

test('scan shows that it runs, then rows with quality labels', async () => {
  await page.fill('#scan-query', 'vol');
  const clicked = page.click('#btn-scan');
  await page.waitForFunction(() => document.getElementById('btn-scan').disabled, null, WAIT).catch(() => {});
  await clicked;
  await page.waitForSelector('#scan-table:not([hidden])', WAIT);
  const rows = await page.$$eval('#scan-body tr', (trs) => trs.map((tr) => Array.from(tr.cells).map((c) => c.textContent)));
  assert.ok(rows.length > 0 && rows.length <= 15, 'rows: ' + rows.length);
  let previous = Infinity;
  for (const [symbol, direction, confidence, quality, strategy] of rows) {
    // What the systematic strategy concludes on the same candles, beside the engine's rank.
    assert.match(strategy, /^(confirmé (BUY|SELL)|non confirmé( : .+)?)$/);
    assert.match(symbol, /vol/i);
    assert.match(direction, /^(BUY|SELL|ATTENDRE)$/);
    const value = parseInt(confidence, 10);
    assert.ok(value <= previous, 'best first');
    previous = value;
    assert.equal(quality, value >= 85 ? 'PREMIUM' : value >= 70 ? 'STANDARD' : 'ATTENDRE');
  }
  assert.equal(await page.isDisabled('#btn-scan'), false);
  await shot('03-analyse-et-scan');
  // A row opens its symbol from the keyboard too.
  const target = rows.find(([symbol]) => symbol !== 'Volatility 75 Index')[0];
  await page.getByRole('button', { name: new RegExp('^Afficher ' + target.replace(/[()]/g, '\\$&') + ',') }).focus();
  await page.keyboard.press('Enter');
  await page.waitForFunction((s) => document.getElementById('ticket-symbol').textContent === s, target, WAIT);
  // The chart comes into view with it.
  await page.waitForFunction(() => {
    const box = document.getElementById('chart').getBoundingClientRect();
    return box.top < window.innerHeight && box.bottom > 0;
  }, null, WAIT);
  await page.selectOption('#symbol-select', 'Volatility 75 Index');
  await page.waitForFunction(() => document.getElementById('ticket-symbol').textContent === 'Volatility 75 Index', null, WAIT);
});

test('BUY with SL and TP appears in the table, is modified, then closed', async () => {
  const before = await page.$$eval('#positions-body tr', (trs) => trs.map((tr) => tr.dataset.ticket));
  const price = await lastPrice();
  const digits = Math.max(0, 6 - Math.floor(Math.log10(price)));
  const round = (v) => Number(v.toFixed(Math.min(digits, 5)));
  await page.click('.side[data-side="BUY"]');
  await page.fill('#o-volume', process.env.VELTRANO_DEMO_VOLUME || '0.01');
  await page.fill('#o-sl', String(round(price * 0.97)));
  await page.fill('#o-tp', String(round(price * 1.03)));
  await page.click('#btn-order');
  // Nothing leaves before the confirmation; cancelling sends nothing.
  await page.getByRole('dialog').waitFor(WAIT);
  assert.match(await page.getByRole('dialog').textContent(), /Confirmer l'ordre BUY/);
  await confirm('Annuler');
  assert.equal((await page.textContent('#order-msg')).trim(), 'Ordre annulé');
  await page.click('#btn-order');
  await confirm('Envoyer BUY');
  const answer = await messageOf('#order-msg');
  assert.ok(answer.ok, 'order refused: ' + answer.text);

  await page.waitForFunction((known) => Array.from(document.querySelectorAll('#positions-body tr'))
    .some((tr) => !known.includes(tr.dataset.ticket)), before, WAIT);
  const ticket = await page.$$eval('#positions-body tr', (trs, known) => trs.map((tr) => tr.dataset.ticket)
    .find((t) => !known.includes(t)), before);
  const row = `#positions-body tr[data-ticket="${ticket}"]`;
  assert.match(await page.textContent(`${row} td:nth-child(3)`), /BUY/);
  assert.notEqual(await page.getAttribute(`${row} .row-sl`, 'data-level'), '0', 'stop loss set');
  assert.notEqual(await page.getAttribute(`${row} .row-tp`, 'data-level'), '0', 'take profit set');
  await shot('04-position-ouverte');

  // A stop above the price of a BUY: the terminal refuses it (10016) in the text of a success, and the
  // page shows a refusal, the level unchanged.
  const stopBefore = await page.getAttribute(`${row} .row-sl`, 'data-level');
  await page.fill(`${row} .row-sl`, String(round(price * 1.01)));
  await page.fill(`${row} .row-tp`, '0');
  await page.click(`${row} .row-modify`);
  await confirm('Modifier');
  const refused = await messageOf('#positions-msg');
  assert.ok(!refused.ok, 'refusal shown as success: ' + refused.text);
  assert.match(refused.text, new RegExp('^Position ' + ticket + ' : modification refusée - Code MT5: 10016'));
  assert.doesNotMatch(refused.text, /modifies/);
  assert.equal(await page.getAttribute(`${row} .row-sl`, 'data-level'), stopBefore);

  const newStop = round(price * 0.96);
  await page.fill(`${row} .row-sl`, String(newStop));
  await page.fill(`${row} .row-tp`, '0');
  await page.click(`${row} .row-modify`);
  await confirm('Modifier');
  const modified = await messageOf('#positions-msg');
  assert.ok(modified.ok, 'modify refused: ' + modified.text);
  await page.waitForFunction(([sel, stop]) => {
    const input = document.querySelector(sel + ' .row-sl');
    return input && Math.abs(Number(input.dataset.level) - stop) <= stop * 0.001;
  }, [row, newStop], WAIT);
  // 0 keeps the take profit on MT5.
  assert.notEqual(await page.getAttribute(`${row} .row-tp`, 'data-level'), '0');

  await page.click(`${row} .row-close`);
  await confirm('Fermer la position');
  const closed = await messageOf('#positions-msg');
  assert.ok(closed.ok, 'close refused: ' + closed.text);
  await page.waitForSelector(row, { state: 'detached', timeout: WAIT.timeout });
});

test('the systematic signal shows the answer of the gateway or the refusal', async () => {
  await page.click('#btn-signal');
  // A confirmed signal asks first and shows its order; an unconfirmed one says why at once.
  await page.waitForFunction(() => document.querySelector('[role="dialog"]')
    || /\S/.test(document.getElementById('signal-msg').textContent) && !document.getElementById('signal-msg').classList.contains('msg-running'), null, WAIT);
  if (await page.getByRole('dialog').count()) {
    const text = await page.getByRole('dialog').textContent();
    assert.match(text, /Ordre(BUY|SELL) [0-9,]+ lot .*Stop loss[0-9 ,]+.*Take profit[0-9 ,]+/);
    await confirm('Exécuter le signal');
  }
  const answer = await messageOf('#signal-msg');
  assert.ok(answer.text.length > 0);
  if (!answer.ok) {
    assert.match(answer.text, /Strategie systematique non confirmee|Limite|perte|MT5|volume|Marge|trading/i);
  }
});

test('AUTO TRADE on shows the status, off returns to OFF', async () => {
  await page.click('label.switch');
  // Switching on confirms first, with the limits in force.
  const confirm = page.getByRole('dialog').filter({ hasText: 'Activer AUTO TRADE ?' });
  await confirm.waitFor(WAIT);
  assert.match(await confirm.textContent(), /Risque par trade[0-9,]+ % de l'equity, soit .*À côté d'une position manuellejamais/);
  await confirm.getByRole('button', { name: 'ACTIVER' }).click();
  const on = await messageOf('#auto-msg');
  assert.ok(on.text.length > 0);
  const state = await page.getAttribute('#s-state', 'data-state');
  assert.notEqual(state, 'OFF', 'state after switching on: ' + on.text);
  assert.notEqual(await page.textContent('#s-state'), state, 'a French label, not the constant');
  if (on.ok) {
    assert.equal(await page.textContent('#auto-switch-label'), 'ON');
    assert.match(await page.textContent('#s-risk'), /^Risque \S+% \| Stop jour \S+% \| Max \d+ positions$/);
    assert.match(await page.textContent('#s-watchlist'), /^\d+$/);
  }
  await shot('05-auto-trade');
  if (on.ok) {
    await page.click('label.switch');
    await page.waitForFunction(() => document.getElementById('s-state').textContent === 'Arrêté', null, WAIT);
    assert.equal((await messageOf('#auto-msg')).text, 'AUTO TRADE desactive');
    assert.equal(await page.textContent('#auto-switch-label'), 'OFF');
  }
});

test('money management: a value out of range shows its message, a valid one is saved', async () => {
  await page.fill('#mm-form input[data-key="max_risk_percent"]', '5');
  await page.click('#btn-mm');
  const refused = await messageOf('#mm-msg');
  assert.equal(refused.ok, false);
  assert.equal(refused.text, 'Risque par trade (%) : la valeur doit être comprise entre 0,1 et 2');
  assert.equal(await page.getAttribute('#mm-form input[data-key="max_risk_percent"]', 'aria-invalid'), 'true');

  // A rule only the server knows: its message, with the field it concerns marked.
  await page.fill('#mm-form input[data-key="max_risk_percent"]', '0.5');
  await page.fill('#mm-form input[data-key="max_auto_positions_per_symbol"]', '2');
  await page.click('#btn-mm');
  const server = await messageOf('#mm-msg');
  assert.equal(server.text, 'Positions AUTO par actif : La limite par actif ne peut pas depasser la limite globale');
  assert.equal(await page.getAttribute('#mm-form input[data-key="max_auto_positions_per_symbol"]', 'aria-invalid'), 'true');
  await page.fill('#mm-form input[data-key="max_auto_positions_per_symbol"]', '1');

  await page.fill('#mm-form input[data-key="max_risk_percent"]', '0.5');
  await page.click('#btn-mm');
  const saved = await messageOf('#mm-msg');
  assert.ok(saved.ok, saved.text);
  assert.match(saved.text, /^Money Management enregistre: risque 0.5% \| stop jour/);
  assert.equal(await page.textContent('#mm-profile'), 'PRUDENT');
  assert.match(await page.textContent('#int-news'), /inactif/);
  await shot('06-money-management');
});

test('disconnect keeping the account: a reload reconnects by itself', async () => {
  await page.click('#btn-disconnect');
  await page.waitForSelector('#view-login:not([hidden])', WAIT);
  await page.reload();
  await page.waitForSelector('#view-dashboard:not([hidden])', WAIT);
  assert.equal(await page.textContent('#conn-badge'), 'Connecté');
});

test('disconnect and forget: a reload asks for the login again', async () => {
  await page.click('#btn-forget');
  await confirm('Oublier le compte');
  await page.waitForSelector('#view-login:not([hidden])', WAIT);
  await page.reload();
  await page.waitForSelector('#view-login:not([hidden])', WAIT);
  assert.equal((await page.textContent('#connect-msg')).trim(), 'Configurez votre connexion MT5 / MT4.');
  assert.deepEqual(pageErrors, []);
});
