// The dashboard's layout at 800 x 600 and 1366 x 768, by role and visible text, and what the charts draw
// on their canvases: the order ticket right after the chart's caption on a small screen and beside the
// chart on a wide one, price labels in the page's number format, trade marker labels inside the chart.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { canvasTexts, foreignNumbers, forgetCanvasTexts, recordCanvasText } from './canvas_text.mjs';
import { privateHome, startServer } from './server.mjs';

const WAIT = { timeout: 20000 };
let home;
let server;
let browser;
let page;
const pageErrors = [];

before(async () => {
  home = privateHome('veltrano-layout-');
  server = await startServer(home.env);
  browser = await launchBrowser();
  page = browser.context.pages()[0] || (await browser.context.newPage());
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await recordCanvasText(page);
  await page.setViewportSize({ width: 800, height: 600 });
  await page.goto(server.url);
  await page.getByRole('heading', { name: 'Connexion au compte' }).waitFor(WAIT);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (home) home.remove();
});

const box = (locator) => locator.boundingBox();
const ticketHeading = () => page.getByRole('heading', { name: 'Ordre au marché' });
const chartHeading = () => page.getByRole('heading', { name: 'Graphique', exact: true });

test('at 800 x 600 the dashboard opens at its top and the ticket, its send button included, comes right after the chart\'s caption', async () => {
  await page.getByLabel('Serveur').fill('Veltrano-Demo');
  await page.getByLabel('Login').fill('5001');
  await page.getByLabel('Mot de passe').fill('demo');
  // Far down the form on this screen: the click scrolls the page to the button.
  await page.getByRole('button', { name: 'Se connecter' }).click();
  await page.getByText('Connecté', { exact: true }).waitFor(WAIT);
  await page.waitForFunction(() => Number(document.getElementById('chart').dataset.bars) > 0, null, WAIT);
  assert.equal(await page.evaluate(() => window.scrollY), 0, 'the dashboard opened scrolled down');
  assert.ok(await page.getByText('Balance', { exact: true }).isVisible());

  const caption = await box(page.getByRole('combobox', { name: 'Symbole' }));
  const ticket = await box(ticketHeading());
  const chart = await box(page.getByRole('img', { name: /Graphique en bougies/ }));
  assert.ok(ticket.y > caption.y + caption.height, 'the ticket under the caption');
  assert.ok(ticket.y - (caption.y + caption.height) < 80, 'right after it: ' + JSON.stringify({ caption, ticket }));
  assert.ok(ticket.y < chart.y, 'before the candles');
  const send = await box(page.getByRole('button', { name: 'Envoyer BUY' }));
  assert.ok(send.y + send.height <= 600, 'the send button on the first screen, ends at ' + (send.y + send.height));
  // The ticket still works where it moved: its symbol follows the caption's.
  await page.getByRole('combobox', { name: 'Symbole' }).selectOption('EURUSD');
  await page.locator('#ticket-symbol').filter({ hasText: 'EURUSD' }).waitFor(WAIT);
});

test('at 1366 x 768 the ticket is back beside the chart, with what was typed', async () => {
  await page.getByLabel('Volume (lots)').fill('0,03');
  await page.setViewportSize({ width: 1366, height: 768 });
  try {
    await page.waitForFunction(() => !document.querySelector('.ticket-panel').classList.contains('ticket-in-chart'), null, WAIT);
    const chart = await box(chartHeading());
    const ticket = await box(ticketHeading());
    assert.ok(ticket.x > chart.x + chart.width, 'beside the chart');
    assert.ok(Math.abs(ticket.y - chart.y) < 20, 'on the same row');
    assert.equal(await page.getByLabel('Volume (lots)').inputValue(), '0,03');
  } finally {
    await page.setViewportSize({ width: 800, height: 600 });
  }
  await page.waitForFunction(() => document.querySelector('.ticket-panel').classList.contains('ticket-in-chart'), null, WAIT);
});

test('every price label of the charts is in the page\'s number format, position lines included; the crosshair\'s time as the page writes it', async () => {
  await page.setViewportSize({ width: 1366, height: 768 });
  const placed = await page.evaluate(() => window.Veltrano.api('place_order', ['BUY', 'Volatility 75 Index', 0.01, 0, 0]));
  assert.ok(placed.ok, JSON.stringify(placed));
  for (const symbol of ['Volatility 75 Index', 'EURUSD', 'USDJPY', 'BTCUSD']) {
    await forgetCanvasTexts(page);
    await page.getByRole('combobox', { name: 'Symbole' }).selectOption(symbol);
    await page.locator('#ticket-symbol').filter({ hasText: symbol }).waitFor(WAIT);
    await page.waitForFunction(() => window.__canvasText.filter((t) => t.host === 'chart' && !t.timeAxis && /\d/.test(t.text)).length >= 4, null, WAIT);
    assert.deepEqual(await foreignNumbers(page, 'chart'), [], symbol);
  }
  // The crosshair's time label as the page writes times, not the library's own date format.
  await forgetCanvasTexts(page);
  const chart = await box(page.locator('#chart'));
  await page.mouse.move(chart.x + chart.width / 2, chart.y + chart.height / 2);
  await page.mouse.move(chart.x + chart.width / 2 + 5, chart.y + chart.height / 2 + 5);
  await page.waitForFunction(() => window.__canvasText.some((t) => t.host === 'chart' && t.timeAxis && /^\d\d\/\d\d \d\d:\d\d$/.test(t.text)), null, WAIT);
  await page.mouse.move(0, 0);

  await forgetCanvasTexts(page);
  await page.evaluate(() => window.Veltrano.history.load());
  await page.waitForFunction(() => window.__canvasText.some((t) => t.host === 'equity-chart' && /\d/.test(t.text)), null, WAIT);
  assert.deepEqual(await foreignNumbers(page, 'equity-chart'), []);
  assert.deepEqual(pageErrors, []);
});

test('trade marker labels on the last bars stay inside the chart', async () => {
  await page.getByRole('combobox', { name: 'Symbole' }).selectOption('Volatility 75 Index');
  await page.locator('#ticket-symbol').filter({ hasText: 'Volatility 75 Index' }).waitFor(WAIT);
  const snapshot = await page.evaluate(() => window.Veltrano.api('snapshot', []));
  for (const p of snapshot.positions) {
    const closed = await page.evaluate((t) => window.Veltrano.api('close_position', [t]), p.ticket);
    assert.ok(closed.ok, JSON.stringify(closed));
  }
  await forgetCanvasTexts(page);
  await page.evaluate(() => window.Veltrano.history.load());
  await page.waitForFunction(() => window.__canvasText.some((t) => t.host === 'chart' && /^Sortie #/.test(t.text)), null, WAIT);
  const labels = (await canvasTexts(page, 'chart')).filter((t) => /^(Achat|Vente|Sortie) #/.test(t.text));
  for (const label of labels) {
    assert.ok(label.left >= 0 && label.right <= label.canvasWidth, label.text + ' cut: ' + JSON.stringify(label));
  }

  // Dragged back in time until the markers slide under the price scale, they keep their shape and
  // drop the labels that would be cut.
  const chart = await box(page.locator('#chart'));
  const at = (labels[0].left + labels[0].right) / 2;  // the marker's bar, in the pane's pixels
  const edge = labels[0].canvasWidth;
  await page.mouse.move(chart.x + at, chart.y + chart.height / 2);
  await page.mouse.down();
  await page.mouse.move(chart.x + edge - 8, chart.y + chart.height / 2, { steps: 12 });
  await page.mouse.up();
  await forgetCanvasTexts(page);
  await page.evaluate(() => window.Veltrano.chart.redraw());
  await page.waitForFunction(() => window.__canvasText.some((t) => t.host === 'chart' && /\d/.test(t.text)), null, WAIT);
  const dragged = (await canvasTexts(page, 'chart')).filter((t) => /^(Achat|Vente|Sortie) #/.test(t.text));
  for (const label of dragged) {
    assert.ok(label.left >= 0 && label.right <= label.canvasWidth, label.text + ' cut after the drag: ' + JSON.stringify(label));
  }
  assert.deepEqual(pageErrors, []);
});

test('the scan\'s rows are read whole, reason included, at 800 and 1366 px', async () => {
  await page.getByRole('button', { name: 'Scanner' }).click();
  await page.locator('#scan-body tr').first().waitFor({ timeout: 60000 });
  for (const width of [800, 1366]) {
    await page.setViewportSize({ width, height: width === 800 ? 600 : 768 });
    const [need, room] = await page.locator('#scan-table').evaluate((t) => [t.scrollWidth, t.parentElement.clientWidth]);
    assert.ok(need <= room, width + ' px: the scan table needs ' + need + ' px in ' + room);
  }
  assert.deepEqual(pageErrors, []);
});

// Last: it leaves the 5001 session for a new account.
test('a demo account the simulator just created with the typed password is announced at the top', async () => {
  const notice = page.getByRole('alert').filter({ hasText: /^Compte de démonstration \d+ créé/ });
  // 5001 opens only with its documented password: its creation at the first test's connect says nothing.
  await page.locator('#log li').filter({ hasText: 'Compte de demonstration 5001 cree' }).waitFor(WAIT);
  assert.equal(await notice.count(), 0);

  await page.getByRole('button', { name: 'Déconnecter', exact: true }).click();
  await page.getByRole('heading', { name: 'Connexion au compte' }).waitFor(WAIT);
  await page.getByLabel('Login').fill('5002');
  await page.getByLabel('Mot de passe').fill('secret');
  await page.getByRole('button', { name: 'Se connecter' }).click();
  await page.getByText('Connecté', { exact: true }).waitFor(WAIT);
  const created = page.getByRole('alert').filter({ hasText: 'Compte de démonstration 5002 créé sur Veltrano-Demo avec le mot de passe saisi' });
  await created.waitFor(WAIT);
  assert.match(await created.textContent(), /veltrano-sim reset-account 5002/);
  await created.getByRole('button', { name: 'Compris' }).click();
  await created.waitFor({ state: 'detached', timeout: WAIT.timeout });
  // A reload attaches to the session: the journal's line of it does not announce it again.
  await page.reload();
  await page.getByText('Connecté', { exact: true }).waitFor(WAIT);
  await page.locator('#log li').filter({ hasText: 'Compte de demonstration 5002 cree' }).waitFor(WAIT);
  assert.equal(await notice.count(), 0);
  assert.deepEqual(pageErrors, []);
});
