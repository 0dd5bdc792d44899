// The account guard's panel in a real Chromium, found by role and visible text: a preset picked, rules of
// one's own with the opt-in action confirmed in a dialog, the meters red with the reason once a limit
// fired, the banner, a manual order refused, and the resume.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, openDemo } from './browser.mjs';
import { privateHome, repoRoot, startServer } from './server.mjs';

const SHOTS = path.join(repoRoot, 'artifacts', 'screenshots');

const WAIT = { timeout: 20000 };
let home;
let server;
let browser;
let page;
const pageErrors = [];

before(async () => {
  home = privateHome('veltrano-guard-');
  server = await startServer(home.env);
  browser = await launchBrowser();
  page = browser.context.pages()[0] || (await browser.context.newPage());
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.setViewportSize({ width: 1366, height: 900 });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (home) home.remove();
});

test('a preset, rules of ones own confirmed, a halt shown in red with its reason, and the resume', async () => {
  await openDemo(page, server.url, WAIT);

  const panel = page.getByRole('region', { name: 'Garde du compte' });
  await panel.getByText('Garde désactivé : choisissez un preset ou vos règles.').waitFor(WAIT);
  await panel.getByRole('combobox', { name: 'Preset du garde' }).selectOption('trailing 6 %');
  await panel.getByRole('button', { name: 'Appliquer le preset' }).click();
  await panel.getByText('Garde du compte enregistre: trailing 6 %, tampon 80%').waitFor(WAIT);
  await panel.getByRole('meter', { name: 'Perte totale restante' }).waitFor(WAIT);
  await panel.getByText(/^reste [0-9 ]+,\d\d USD \(seuil 480,00, limite 600,00\)$/).waitFor(WAIT);

  // A position whose spread alone costs more than the day's limit set below.
  const sent = await page.evaluate(() => window.Veltrano.api('place_order', ['BUY', 'EURUSD', 1.0, 0]));
  assert.equal(sent.ok, true, JSON.stringify(sent));

  await panel.getByRole('textbox', { name: /Règles/ }).fill(JSON.stringify({
    daily_loss: { value: 1, unit: 'money' }, actions: { refuse_manual: true },
  }));
  await panel.getByRole('button', { name: 'Appliquer les règles' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('heading', { name: 'Refuser les ordres manuels ?' }).waitFor(WAIT);
  await dialog.getByRole('button', { name: 'Refuser les ordres manuels' }).click();
  await panel.getByText(/Garde du compte enregistre: regles personnalisees.*ordres manuels refuses/).waitFor(WAIT);

  // The next refresh reads the loss: the banner, the meter in red with its reason, the resume offered.
  await page.getByRole('alert').filter({ hasText: /^Garde du compte: Limite de perte du jour/ }).waitFor(WAIT);
  const daily = panel.getByRole('listitem').filter({ has: page.getByRole('meter', { name: 'Perte du jour restante' }) });
  await daily.getByText(/^reste 0,00 USD \(seuil 0,80, limite 1,00, base : solde de début de journée\)$/).waitFor(WAIT);
  await daily.getByText(/^Limite de perte du jour/).waitFor(WAIT);
  assert.match(await daily.getAttribute('class'), /fired/);
  fs.mkdirSync(SHOTS, { recursive: true });
  await panel.screenshot({ path: path.join(SHOTS, 'guard-halt.png') });
  const refused = await page.evaluate(() => window.Veltrano.api('place_order', ['BUY', 'EURUSD', 0.01, 0]));
  assert.equal(refused.ok, false);
  assert.match(refused.message, /Limite de perte du jour/);

  const resume = panel.getByRole('button', { name: 'Reprendre' });
  await assert.doesNotReject(page.waitForFunction(() => !document.getElementById('btn-guard-resume').disabled, null, WAIT));
  await resume.click();
  await panel.getByText('Garde du compte: reprise').waitFor(WAIT);

  await panel.getByRole('button', { name: 'Désactiver le garde' }).click();
  await panel.getByText('Garde désactivé : choisissez un preset ou vos règles.').waitFor(WAIT);
  await page.getByRole('alert').filter({ hasText: /^Garde du compte/ }).waitFor({ state: 'detached', timeout: WAIT.timeout });
  assert.deepEqual(pageErrors, []);
});

test('the tester replays a preset and shows each rule worst margin', async () => {
  const tester = page.getByRole('region', { name: 'Testeur' }).or(page.locator('#tester-panel'));
  await tester.getByRole('combobox', { name: 'Garde du compte du test' }).selectOption('trailing 6 %');
  await tester.getByLabel('Jours (365 au plus)').fill('2');
  await tester.getByRole('button', { name: 'Lancer le test' }).click();
  await tester.getByText('Garde : perte totale').waitFor({ timeout: 60000 });
  assert.match(await tester.getByText(/^pire marge [0-9 ]+,\d\d le \d{4}-\d\d-\d\d/).first().textContent(), /pire marge/);
  assert.deepEqual(pageErrors, []);
});
