// The page in MT4 mode against the simulated bridge Expert Advisor: what MT4 cannot do says so
// ("Disponible sur MT5 uniquement") instead of failing at the first click, and closing still works.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { privateHome, repoRoot, startServer, veltranoBinary } from './server.mjs';

const WAIT = { timeout: 20000 };
let home;
let server;
let bridge;
let browser;
let page;

function bridgeBinary() {
  const candidate = path.join(path.dirname(path.dirname(veltranoBinary())), '..', 'tools', 'veltrano-mt4-bridge-sim');
  return fs.existsSync(candidate) ? candidate : null;
}

before(async () => {
  home = privateHome('veltrano-mt4-');
  server = await startServer(home.env);
  const bin = bridgeBinary();
  if (bin) bridge = spawn(bin, ['--positions', '2'], { env: home.env, stdio: 'ignore' });
  browser = await launchBrowser();
  page = browser.context.pages()[0] || (await browser.context.newPage());
  await page.setViewportSize({ width: 1366, height: 768 });
});

after(async () => {
  if (bridge) bridge.kill('SIGTERM');
  if (browser) await browser.close();
  if (server) await server.stop();
  if (home) home.remove();
});

test('MT4: ticket, budget and history say MT5 only; a position still closes', { skip: !bridgeBinary() && 'veltrano-mt4-bridge-sim not built' }, async () => {
  await page.goto(server.url);
  await page.getByRole('heading', { name: 'Connexion au compte' }).waitFor(WAIT);
  await page.getByLabel('Plateforme').selectOption('MT4');
  await page.getByLabel('Login').fill('4001');
  await page.getByLabel('Mot de passe').fill('demo');
  // The bridge writes its files within a second of starting.
  for (let i = 0; i < 20 && !(await page.locator('#view-dashboard').isVisible()); i++) {
    await page.getByRole('button', { name: 'Se connecter' }).click();
    await page.waitForTimeout(500);
  }
  await page.getByText('Connecté', { exact: true }).waitFor(WAIT);
  await page.getByText(/Ordres et signal : disponible sur MT5 uniquement/).waitFor(WAIT);
  assert.equal(await page.getByRole('button', { name: 'Envoyer BUY' }).isDisabled(), true);
  assert.equal(await page.getByRole('button', { name: 'Exécuter le signal systématique' }).isDisabled(), true);
  await page.locator('#budget-msg').getByText('Disponible sur MT5 uniquement').waitFor(WAIT);
  await page.locator('#history-msg').getByText('Disponible sur MT5 uniquement').waitFor(WAIT);

  const rows = page.getByRole('row').filter({ has: page.getByRole('button', { name: 'Fermer' }) });
  await rows.first().waitFor(WAIT);
  const before = await rows.count();
  assert.equal(await rows.first().getByRole('button', { name: 'Modifier' }).count(), 0, 'no modification on MT4');
  await rows.first().getByRole('button', { name: 'Fermer' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Fermer la position' }).click();
  await page.waitForFunction((n) => document.querySelectorAll('#positions-body tr').length < n, before, WAIT);
  await page.screenshot({ path: path.join(repoRoot, 'artifacts', 'screenshots', '13-mt4.png'), fullPage: true });
});
