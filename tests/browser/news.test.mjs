// The news blackout in the AUTO TRADE card: with forex in the watch list (the news API setting set to a
// stand-in) and a scenario calendar holding the payrolls ten minutes ahead (a pause on a closed market too), the user switches the
// blackout on, then AUTO; the card names the event AUTO pauses EURUSD for, and the journal says it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, openDemo } from './browser.mjs';
import { privateHome, startServer } from './server.mjs';

const WAIT = { timeout: 20000 };
// The program's clock is the computer's: the event is ten minutes from now, on a whole minute.
const NOW = Math.floor(Date.now() / 1000);
const EVENT = NOW - (NOW % 60) + 600;
const hhmm = (t) => new Date(t * 1000).toISOString().slice(11, 16);
let home;
let server;
let browser;
let page;
const pageErrors = [];

before(async () => {
  home = privateHome('veltrano-news-');
  const scenario = path.join(home.home, 'annonces.json');
  fs.writeFileSync(scenario, JSON.stringify({
    default_symbols: true,
    account: { login: 5001, password: 'demo', balance: 10000, currency: 'USD', leverage: 100 },
    calendar: [{ time: EVENT, name: 'Nonfarm Payrolls', currency: 'USD', importance: 'high' }],
  }));
  server = await startServer({
    ...home.env,
    VELTRANO_MT5_TERMINAL: 'sim:' + scenario,
    VELTRANO_NEWS_API_URL: 'https://news.invalid',
    VELTRANO_NEWS_API_KEY: 'stand-in',
  });
  browser = await launchBrowser();
  page = browser.context.pages()[0] || (await browser.context.newPage());
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.setViewportSize({ width: 1366, height: 900 });
  await openDemo(page, server.url, WAIT);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (home) home.remove();
});

test('the blackout, switched on in the AUTO card, names the event AUTO pauses EURUSD for', async () => {
  // EURUSD shown on the dashboard comes first in AUTO's watch list.
  await page.getByRole('combobox', { name: 'Symbole' }).selectOption('EURUSD');
  await page.getByRole('button', { name: 'Blackout des annonces économiques' }).click();
  await page.getByLabel('Mettre AUTO en pause autour des annonces (calendrier du terminal)').check();
  await page.getByLabel('Minutes avant').fill('30');
  await page.getByLabel('Minutes après').fill('15');
  await page.getByRole('button', { name: 'Enregistrer le blackout' }).click();
  await page.locator('#news-msg').getByText('Blackout des annonces enregistre').waitFor(WAIT);
  await page.getByText('Blackout des annonces actif : 30 min avant, 15 min après, importance forte').waitFor(WAIT);

  await page.click('label.switch');
  const confirm = page.getByRole('dialog').filter({ hasText: 'Activer AUTO TRADE ?' });
  await confirm.getByRole('button', { name: 'ACTIVER' }).click();
  const line = page.getByRole('status').filter({ hasText: `Pause annonce économique : annonce economique Nonfarm Payrolls (USD, importance high) a ${hhmm(EVENT)} UTC: pause sur EURUSD jusqu'a ${hhmm(EVENT + 900)} UTC` });
  await line.waitFor(WAIT);
  const journal = await page.evaluate(() => window.Veltrano.api('journal', [0]));
  assert.ok(journal.lines.some((l) => l.text.startsWith('AUTO EURUSD: annonce economique Nonfarm Payrolls')),
    JSON.stringify(journal.lines.map((l) => l.text)));
  // A bad value is refused with the field named, and the saved settings stay.
  await page.getByLabel('Minutes avant').fill('2000');
  await page.getByRole('button', { name: 'Enregistrer le blackout' }).click();
  await page.locator('#news-msg').getByText(/minutes_before doit etre un nombre entier de minutes de 0 a 1440/).waitFor(WAIT);
  const saved = await page.evaluate(() => window.Veltrano.api('news_blackout', []));
  assert.equal(saved.settings.minutes_before, 30);
  assert.deepEqual(pageErrors, []);
});
