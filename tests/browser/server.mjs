// Runs `veltrano --serve` in a private set of folders (settings, crash report, simulator state), so a
// test never reads or writes the user's own, and hands back the dashboard's address.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const repoRoot = path.resolve(path.dirname(new URL(import.meta.url).pathname), '..', '..');

export function veltranoBinary() {
  const candidates = [process.env.VELTRANO_BIN, path.join(repoRoot, 'build/ci/src/app/veltrano'),
    path.join(repoRoot, 'build/page/src/app/veltrano')].filter(Boolean);
  for (const candidate of candidates) if (fs.existsSync(candidate)) return candidate;
  throw new Error('programme veltrano introuvable: construisez-le ou donnez VELTRANO_BIN');
}

export function privateHome(prefix = 'veltrano-browser-') {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const env = { ...process.env };
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'VELTRANO_MT5_TERMINAL',
    'VELTRANO_NEWS_API_URL', 'VELTRANO_NEWS_API_KEY', 'VELTRANO_CLOUD_API_URL', 'VELTRANO_CLOUD_TOKEN']) {
    delete env[name];
  }
  Object.assign(env, {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_STATE_HOME: path.join(home, 'state'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    APPDATA: path.join(home, 'AppData', 'Roaming'),
    LOCALAPPDATA: path.join(home, 'AppData', 'Local'),
  });
  return { home, env, remove: () => fs.rmSync(home, { recursive: true, force: true }) };
}

// Starts the server and resolves once it has printed its address (its last line on standard output).
export function startServer(env, extraArgs = []) {
  const child = spawn(veltranoBinary(), ['--serve', ...extraArgs], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error('veltrano --serve muet\n' + stderr)); }, 30000);
    const lines = readline.createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const match = /^(http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]+)\s*$/.exec(line);
      if (!match) return;
      clearTimeout(timer);
      resolve({
        url: match[1],
        child,
        stderr: () => stderr,
        stop: () => new Promise((done) => {
          if (child.exitCode !== null) { done(child.exitCode); return; }
          child.once('exit', (code) => done(code));
          child.kill('SIGTERM');
          setTimeout(() => child.kill('SIGKILL'), 5000).unref();
        }),
      });
    });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error('veltrano --serve a quitte (' + code + ')\n' + stderr)); });
  });
}
