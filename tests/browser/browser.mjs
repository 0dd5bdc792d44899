// Starts Debian's Chromium through playwright-core, headless and with the machine's closed network in
// mind: no background connections, no component updates, a fresh profile each time.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../web/package.json', import.meta.url));
const { chromium } = require('playwright-core');

// The browser on PATH (or the one named by VELTRANO_CHROMIUM): users' browsers are not always Debian's.
export function findChromium() {
  if (process.env.VELTRANO_CHROMIUM) return process.env.VELTRANO_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch { /* next */ }
    }
  }
  throw new Error('chromium introuvable dans PATH (installez le paquet Debian chromium)');
}

export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'veltrano-chromium-'));
  const args = [
    '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: true,
    args,
    viewport: { width: Number(process.env.VW || 1536), height: Number(process.env.VH || 960) },
    locale: 'fr-FR',
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the page served at `url` and connects the demo account as a user does: the form filled in, then
// the dashboard's "Connecté".
export async function openDemo(page, url, wait) {
  await page.goto(url);
  await page.getByRole('heading', { name: 'Connexion au compte' }).waitFor(wait);
  await page.getByLabel('Serveur').fill('Veltrano-Demo');
  await page.getByLabel('Login').fill('5001');
  await page.getByLabel('Mot de passe').fill('demo');
  await page.getByRole('button', { name: 'Se connecter' }).click();
  await page.getByText('Connecté', { exact: true }).waitFor(wait);
}
