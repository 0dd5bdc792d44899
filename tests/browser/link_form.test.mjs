// The connect form chooses the terminal: `veltrano --serve` starts on the simulator with no environment
// variable, the trader switches to the terminal link in the form, follows its steps with the token the
// form shows, and sees veltrano-link-sim (playing the Expert Advisor) attach, its account on display;
// the choice is found again at the next start.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { privateHome, startServer, veltranoBinary } from './server.mjs';

const WAIT = { timeout: 20000 };

let home;
let server;
let peer;
let browser;
let page;
let port;
let settings;

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
}

function peerBinary() {
  const build = path.resolve(path.dirname(veltranoBinary()), '..', '..');
  return path.join(build, 'tools', 'link-sim', 'veltrano-link-sim');
}

// The link's state as the form shows it: each term with its definition.
async function linkState() {
  const terms = await page.getByRole('term').allInnerTexts();
  const values = await page.getByRole('definition').allInnerTexts();
  return Object.fromEntries(terms.map((term, i) => [term.trim(), values[i].trim()]));
}

before(async () => {
  home = privateHome('veltrano-link-form-');
  port = await freePort();
  home.env.VELTRANO_SIM_DATA_DIR = path.join(home.home, 'link-sim');
  // The port is the one thing a user edits by hand in terminal.json; the choice itself is the form's.
  settings = path.join(home.env.APPDATA, 'VELTRANO-AI-TRADING');
  fs.mkdirSync(settings, { recursive: true });
  fs.writeFileSync(path.join(settings, 'terminal.json'), JSON.stringify({ mt5_terminal: 'sim', link_port: port }));
  server = await startServer(home.env);
  browser = await launchBrowser();
  page = browser.context.pages()[0] || (await browser.context.newPage());
});

after(async () => {
  if (browser) await browser.close();
  if (peer) peer.kill('SIGTERM');
  if (server) await server.stop();
  if (home) home.remove();
});

test('switch to the link in the connect form and see the Expert Advisor attach', async () => {
  await page.goto(server.url);
  const terminal = page.getByRole('combobox', { name: 'Terminal', exact: true });
  await terminal.waitFor(WAIT);
  assert.equal(await terminal.inputValue(), 'sim');
  assert.equal(await page.getByText('Jeton d\'appairage').isVisible(), false);

  await terminal.selectOption('link');
  await page.getByRole('status').filter({ hasText: 'Lien terminal MetaTrader 5 choisi' }).waitFor(WAIT);
  const steps = page.getByRole('list', { name: 'Installer l\'Expert Advisor VeltranoLink' });
  assert.match(await steps.innerText(), /VeltranoLink\.mq5/);
  assert.match(await steps.innerText(), /Outils > Options > Expert Advisors : ajoutez 127\.0\.0\.1 à la liste des adresses autorisées/);
  assert.match(await steps.innerText(), /Algo Trading/);
  await page.getByText('127.0.0.1:' + port + ' (à l\'écoute)').waitFor(WAIT);
  await page.getByText('aucun Expert Advisor relié').waitFor(WAIT);

  // The token the form shows is the one the program keeps, and the copy button says it copied it.
  const token = fs.readFileSync(path.join(settings, 'terminal-link.token'), 'utf8').trim();
  await page.getByText(token).waitFor(WAIT);
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(server.url).origin });
  await page.getByRole('button', { name: 'Copier le jeton' }).click();
  await page.getByText('Jeton copié').waitFor(WAIT);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), token);

  // The Expert Advisor pastes the token and attaches: the form shows it live, without a reload.
  peer = spawn(peerBinary(), ['--port', String(port), '--token-file', path.join(settings, 'terminal-link.token')],
    { env: home.env, stdio: 'ignore' });
  await page.getByRole('definition').filter({ hasText: /^relié et apparié$/ }).waitFor(WAIT);
  const shown = await linkState();
  assert.equal(shown.Compte, '5001');
  assert.equal(shown.Serveur, 'Veltrano-Demo');
  assert.match(shown.Protocole, /^version 2 /);
  assert.notEqual(shown['Dernier contact'], 'jamais');
  assert.equal(await page.getByText('plus ancien que Veltrano').count(), 0);

  // The choice was saved: the file says link, on the same port.
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(settings, 'terminal.json'), 'utf8')),
    { mt5_terminal: 'link', link_port: port });
});

test('connect through the link chosen in the form, and the choice is locked while connected', async () => {
  await page.getByLabel('Serveur', { exact: true }).fill('Veltrano-Demo');
  await page.getByLabel('Login', { exact: true }).fill('5001');
  await page.getByLabel('Mot de passe', { exact: true }).fill('demo');
  await page.getByRole('button', { name: 'Se connecter' }).click();
  await page.waitForSelector('#view-dashboard:not([hidden])', WAIT);
  await page.waitForFunction(() => document.getElementById('v-balance').textContent !== '-', null, WAIT);
  const answer = await page.evaluate(() => window.Veltrano.api('set_terminal', ['sim']));
  assert.deepEqual(answer, { ok: false, message: 'Deconnectez le compte MT5 avant de changer de terminal' });
});
