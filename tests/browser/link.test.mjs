// The whole path of a real terminal in a real headless Chromium: `veltrano --serve` with the terminal
// link, and veltrano-link-sim playing the Expert Advisor of a terminal logged in to the demo account.
// The connect form's MT5 help shows the pairing token Veltrano created, and the dashboard comes through
// the link (orders through the link are covered by the API's end-to-end suite).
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

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// veltrano-link-sim of the same build as the program under test.
function peerBinary() {
  const build = path.resolve(path.dirname(veltranoBinary()), '..', '..');
  return path.join(build, 'tools', 'link-sim', 'veltrano-link-sim');
}

before(async () => {
  home = privateHome('veltrano-link-browser-');
  const port = await freePort();
  home.env.VELTRANO_MT5_TERMINAL = 'link:' + port;
  home.env.VELTRANO_SIM_DATA_DIR = path.join(home.home, 'link-sim');
  server = await startServer(home.env);
  // The token exists once the server has started; the peer reads it where Veltrano keeps it.
  const token = path.join(home.env.APPDATA, 'VELTRANO-AI-TRADING', 'terminal-link.token');
  // The peer's chart shows a symbol that ticks every second: its ticks come as the terminal's events.
  peer = spawn(peerBinary(), ['--port', String(port), '--token-file', token, '--tick-symbol', 'Volatility 75 (1s) Index'],
    { env: home.env, stdio: 'ignore' });
  browser = await launchBrowser();
  page = browser.context.pages()[0] || (await browser.context.newPage());
});

after(async () => {
  if (browser) await browser.close();
  if (peer) peer.kill('SIGTERM');
  if (server) await server.stop();
  if (home) home.remove();
});

test('the connect help follows the platform: the pairing token for MT5, the bridge and Wine folder for MT4', async () => {
  await page.goto(server.url);
  await page.waitForSelector('#view-login:not([hidden])', WAIT);
  await page.waitForSelector('#mt5-link-token:not([hidden])', WAIT);
  const token = fs.readFileSync(path.join(home.env.APPDATA, 'VELTRANO-AI-TRADING', 'terminal-link.token'), 'utf8').trim();
  assert.equal((await page.textContent('#mt5-link-token-value')).trim(), token);
  assert.match(await page.textContent('#mt5-help'), /mot de passe n'est jamais envoyé/);
  // The variable decides over the form, and the form says so.
  await page.getByText(/^Choix imposé par la variable d'environnement VELTRANO_MT5_TERMINAL=link:\d+ /).waitFor(WAIT);
  const terminal = page.getByRole('combobox', { name: 'Terminal', exact: true });
  assert.equal(await terminal.inputValue(), 'link');
  assert.equal(await terminal.isDisabled(), true);
  assert.equal(await page.isVisible('#mt4-help'), false);
  await page.selectOption('#f-platform', 'MT4');
  assert.equal(await page.isVisible('#mt5-help'), false);
  assert.match(await page.textContent('#mt4-help'), /VeltranoBridge.*APPDATA/s);
  await page.selectOption('#f-platform', 'MT5');
  assert.equal(await page.isVisible('#mt5-help'), true);
  assert.equal(await page.isVisible('#mt4-help'), false);
});

test('connect and see the dashboard through the link', async () => {
  await page.fill('#f-server', 'Veltrano-Demo');
  await page.fill('#f-login', '5001');
  await page.fill('#f-password', 'demo');
  await page.click('#btn-connect');
  await page.waitForSelector('#view-dashboard:not([hidden])', WAIT);
  assert.match(await page.textContent('#conn-badge'), /^Connect/);
  await page.waitForFunction(() => document.getElementById('v-balance').textContent !== '-', null, WAIT);
  await page.waitForFunction(() => /dernier [0-9.]+/.test(document.getElementById('chart-info').textContent), null, WAIT);
});

// With the link's events the page refreshes on the terminal's ticks: with its own rhythm stretched to an
// hour, snapshots still follow one another.
test('the dashboard follows the terminal\'s events, not its polling alone', async () => {
  let snapshots = 0;
  page.on('request', (request) => { if (request.url().endsWith('/api/snapshot')) snapshots++; });
  const events = await page.evaluate(() => window.Veltrano.api('terminal_events', [-1, 0]));
  assert.equal(events.events, true);
  await page.evaluate(() => { window.Veltrano.REFRESH_MS = 3600000; });
  // One refresh may already be on its way under the old rhythm; the ones after it come from the events.
  const start = snapshots;
  await new Promise((resolve, reject) => {
    const limit = setTimeout(() => reject(new Error('no refresh on the terminal\'s events')), 20000);
    const look = setInterval(() => {
      if (snapshots >= start + 3) {
        clearTimeout(limit);
        clearInterval(look);
        resolve();
      }
    }, 50);
  });
});
