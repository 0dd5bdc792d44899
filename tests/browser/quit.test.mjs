// "Quitter": offered only when the address asks for it (the default browser on Windows, a tab the
// program cannot follow); it ends the program, which exits with status 0, and the page says so.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { privateHome, startServer } from './server.mjs';

const WAIT = { timeout: 20000 };
let home;
let server;
let browser;

before(async () => {
  home = privateHome('veltrano-quit-');
  server = await startServer(home.env);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (home) home.remove();
});

test('Quitter is offered on request only, and ends the program', async () => {
  const plain = await browser.context.newPage();
  await plain.goto(server.url);
  await plain.waitForSelector('#view-login:not([hidden])', WAIT);
  assert.equal(await plain.isHidden('#btn-quit'), true);
  await plain.close();

  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const exited = new Promise((resolve) => server.child.once('exit', (code) => resolve(code)));
  await page.goto(server.url + '&quitter=1');
  await page.waitForSelector('#btn-quit:not([hidden])', WAIT);
  assert.doesNotMatch(page.url(), /token=/);
  await page.click('#btn-quit');
  await page.waitForSelector('#banner:not([hidden])', WAIT);
  assert.equal(await page.textContent('#banner'), 'Veltrano est arrêté : vous pouvez fermer cet onglet.');
  assert.equal(await exited, 0);
  assert.deepEqual(errors, []);
});
