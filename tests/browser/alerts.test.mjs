// The "Alertes" panel in a real headless Chromium against `veltrano --serve`, with a stand-in Bot API and
// a stand-in webhook receiver of this test on 127.0.0.1 (the program reads the Bot API's address from
// VELTRANO_TELEGRAM_API at its start): the settings are saved from the panel, the token never comes
// back, each destination's "test" button reaches it, and a bad address is refused naming its field.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { privateHome, repoRoot, startServer } from './server.mjs';

const WAIT = { timeout: 20000 };
const SHOTS = path.join(repoRoot, 'artifacts', 'screenshots');
const TOKEN = '123456789:AAE-browsertestsecrettoken_0123';
const SECRET = 'browser-receiver-secret-0123';

// One HTTP server that keeps every request and tells the waiters; getUpdates answers an empty list.
function standIn() {
  const seen = [];
  const waiters = [];
  const server = http.createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      const answer = () => {
        response.writeHead(200, { 'Content-Type': 'application/json' });
        response.end('{"ok":true,"result":[]}');
      };
      if (request.url.endsWith('/getUpdates')) {
        setTimeout(answer, 500);
        return;
      }
      seen.push({ url: request.url, headers: request.headers, body });
      for (const w of waiters.splice(0)) w();
      answer();
    });
  });
  return {
    seen,
    listen: () => new Promise((done) => server.listen(0, '127.0.0.1', () => done(`http://127.0.0.1:${server.address().port}`))),
    close: () => new Promise((done) => { server.closeAllConnections(); server.close(done); }),
    // Resolves with the first request that `match` accepts, failing after the usual wait.
    waitFor: (match) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('aucune requete attendue recue: ' + JSON.stringify(seen))), WAIT.timeout);
      const look = () => {
        const hit = seen.find(match);
        if (hit) { clearTimeout(timer); resolve(hit); } else waiters.push(look);
      };
      look();
    }),
  };
}

let home;
let server;
let browser;
let page;
let bot;
let hook;
let hookBase;
const pageErrors = [];

before(async () => {
  bot = standIn();
  hook = standIn();
  const botBase = await bot.listen();
  hookBase = await hook.listen();
  home = privateHome('veltrano-browser-alerts-');
  server = await startServer({ ...home.env, VELTRANO_TELEGRAM_API: botBase });
  browser = await launchBrowser();
  page = browser.context.pages()[0] || (await browser.context.newPage());
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(server.url);
  await page.waitForSelector('#view-login:not([hidden])', WAIT);
  await page.selectOption('#f-platform', 'MT5');
  await page.fill('#f-server', process.env.VELTRANO_DEMO_SERVER || 'Veltrano-Demo');
  await page.fill('#f-login', process.env.VELTRANO_DEMO_LOGIN || '5001');
  await page.fill('#f-password', process.env.VELTRANO_DEMO_PASSWORD || 'demo');
  await page.click('#btn-connect');
  await page.waitForSelector('#view-dashboard:not([hidden])', WAIT);
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (bot) await bot.close();
  if (hook) await hook.close();
  if (home) home.remove();
});

test('the panel saves Telegram and a webhook, never shows the token again, and tests each one', async () => {
  const panel = page.getByRole('region', { name: 'Alertes' });
  await panel.getByRole('checkbox', { name: 'Envoyer les alertes sur Telegram' }).check();
  await panel.getByLabel('Jeton du bot').fill(TOKEN);
  await panel.getByLabel('Chats autorisés (séparés par des virgules)').fill('42, -1001234');
  await panel.getByRole('button', { name: 'Ajouter un webhook' }).click();
  await panel.getByLabel('Adresse').fill(hookBase + '/hook');
  await panel.getByLabel('Secret de signature').fill(SECRET);
  // A webhook not saved yet cannot be tested.
  assert.equal(await panel.getByRole('button', { name: 'Tester le webhook 1' }).isDisabled(), true);
  await panel.getByRole('button', { name: 'Valider les alertes' }).click();
  await panel.getByText('Alertes enregistrées').waitFor(WAIT);

  // Once saved, the token and the secret never come back: empty fields that say one is saved.
  assert.equal(await panel.getByLabel('Jeton du bot').inputValue(), '');
  assert.equal(await panel.getByText('Jeton enregistré', { exact: true }).isVisible(), true);
  assert.equal(await panel.getByLabel('Secret de signature').inputValue(), '');
  const answers = await page.evaluate(async () => JSON.stringify([
    await window.Veltrano.api('alerts_settings'), await window.Veltrano.api('alerts_status'),
    await window.Veltrano.api('journal', [0])]));
  assert.equal(answers.includes('browsertestsecrettoken'), false);
  assert.equal(answers.includes(SECRET), false);

  await panel.getByRole('button', { name: 'Tester Telegram' }).click();
  const message = await bot.waitFor((r) => r.url.endsWith('/sendMessage') && r.body.includes('Test des alertes'));
  assert.equal(message.url, '/bot' + TOKEN + '/sendMessage');
  await page.waitForFunction(() => document.getElementById('al-status-0').textContent.includes('remis'), null, WAIT);

  await panel.getByRole('button', { name: 'Tester le webhook 1' }).click();
  const delivery = await hook.waitFor((r) => r.url === '/hook');
  const stamp = delivery.headers['x-veltrano-timestamp'];
  const expected = 'sha256=' + crypto.createHmac('sha256', SECRET).update(stamp + '.' + delivery.body).digest('hex');
  assert.equal(delivery.headers['x-veltrano-signature'], expected);
  assert.equal(JSON.parse(delivery.body).event, 'test');
  await panel.getByText(/^Dernière remise : remis/).nth(1).waitFor(WAIT);
  fs.mkdirSync(SHOTS, { recursive: true });
  await panel.screenshot({ path: path.join(SHOTS, '21-alertes.png') });
});

test('a bad address is refused naming its field, and the saved settings stay', async () => {
  const panel = page.getByRole('region', { name: 'Alertes' });
  await panel.getByLabel('Adresse').fill('ftp://127.0.0.1/hook');
  await panel.getByRole('button', { name: 'Valider les alertes' }).click();
  await panel.getByText(/webhooks\[0\]\.url/).waitFor(WAIT);
  const stored = await page.evaluate(() => window.Veltrano.api('alerts_settings'));
  assert.equal(stored.settings.webhooks[0].url, hookBase + '/hook');
  assert.deepEqual(stored.settings.telegram.chat_ids, ['42', '-1001234']);
  assert.equal(server.stderr().includes('browsertestsecrettoken'), false);
  assert.deepEqual(pageErrors, []);
});
