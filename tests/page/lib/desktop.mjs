// The real desktop program under Xvfb, driven through WebKitWebDriver.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { until, sleep, listensOn } from './wait.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.KIBRAX_SOURCE_DIR || path.resolve(here, '../../..');
const binaryDir = process.env.KIBRAX_BINARY_DIR || path.join(sourceDir, 'build');

export function appPath() {
  const p = process.env.KIBRAX_APP || path.join(binaryDir, 'gui/kibrax');
  if (!existsSync(p)) throw new Error(`desktop program not found: ${p}`);
  return p;
}

// A port that was free a moment ago; another process may take it before
// ours binds it, so whoever uses it checks that its own program listens.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// Attempts at a fresh port when the one picked was taken meanwhile.
const portAttempts = 5;

function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  const gone = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const t = setTimeout(() => child.kill('SIGKILL'), 3000);
  return gone.finally(() => clearTimeout(t));
}

// A private X server on a display number it picks itself; `program` lets a
// wait report what it wrote. Without -noreset the server resets each time
// its last client leaves (a program closed, an xdotool run), and a program
// that connects meanwhile cannot open the display.
export async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(':' + text.trim());
    });
    child.once('exit', (code) => reject(new Error(`Xvfb ended with ${code}: ${stderr}`)));
  });
  const program = { name: 'Xvfb', child, output: () => stderr };
  return { display, program, stop: () => stopChild(child) };
}

// Starts the program on a display. With automation, WebKitWebDriver can
// attach to it; `exited` resolves to {code, signal, stderr}.
export async function startApp({ display, automation = false, env = {}, args = [] } = {}) {
  for (let attempt = 1; ; ++attempt) {
    const app = await launchApp({ display, automation, env, args });
    if (!automation) return app;
    // The inspector server is up once the program itself listens on its port;
    // a port taken meanwhile is only a warning, and then we start again.
    const taken = () => /Failed to start remote inspector server/.test(app.stderr());
    await until('the inspector server', () => taken() || listensOn(app.child.pid, app.inspectorPort),
      { programs: [app.program] });
    if (!taken()) return app;
    await app.stop();
    if (attempt === portAttempts) throw new Error(`no free port for the inspector server:\n${app.stderr()}`);
  }
}

async function launchApp({ display, automation, env, args }) {
  const childEnv = { ...process.env, GSETTINGS_BACKEND: 'memory', ...env };
  delete childEnv.WAYLAND_DISPLAY;
  if (display) childEnv.DISPLAY = display; else delete childEnv.DISPLAY;
  let inspectorPort = null;
  if (automation) {
    inspectorPort = await freePort();
    childEnv.KIBRAX_AUTOMATION = '1';
    childEnv.WEBKIT_INSPECTOR_SERVER = `127.0.0.1:${inspectorPort}`;
  }
  const child = spawn(appPath(), args, { env: childEnv, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal, stderr })));
  const program = { name: 'kibrax', child, output: () => stderr };
  return { child, exited, inspectorPort, program, stop: () => stopChild(child), stderr: () => stderr };
}

// A WebDriver session on a running program started with automation.
export async function driveApp(app) {
  let driver;
  let base;
  for (let attempt = 1; ; ++attempt) {
    const port = await freePort();
    const child = spawn('WebKitWebDriver', [`--port=${port}`, `--target=127.0.0.1:${app.inspectorPort}`],
      { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; process.stderr.write(d); });
    driver = { name: 'WebKitWebDriver', child, output: () => stderr };
    base = `http://127.0.0.1:${port}`;
    // It ends at once when its port was taken meanwhile: then another port.
    const up = await until('WebKitWebDriver', () => listensOn(child.pid, port) && fetch(base + '/status').then((r) => r.ok),
      { programs: [driver, app.program] }).catch((e) => {
      if (/Unable to listen/.test(stderr) && attempt < portAttempts) return false;
      throw e;
    });
    if (up) break;
  }
  const request = async (method, route, body) => {
    const res = await fetch(base + route, { method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${route}: ${JSON.stringify(json.value)}`);
    return json.value;
  };
  const session = await request('POST', '/session', { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': {} } } });
  const s = `/session/${session.sessionId}`;
  return {
    capabilities: session.capabilities,
    url: () => request('GET', `${s}/url`),
    rect: () => request('GET', `${s}/window/rect`),
    setRect: (rect) => request('POST', `${s}/window/rect`, rect),
    execute: (script, args = []) => request('POST', `${s}/execute/sync`, { script, args }),
    executeAsync: (script, args = []) => request('POST', `${s}/execute/async`, { script, args }),
    // Calls a command through the window's own bridge: {ok} or {err}.
    invoke: (cmd, args = {}) => request('POST', `${s}/execute/async`, {
      script: 'const done = arguments[arguments.length - 1];'
        + 'window.nativeBridge.core.invoke(arguments[0], arguments[1]).then((ok) => done({ ok }), (err) => done({ err: String(err) }));',
      args: [cmd, args],
    }),
    screenshot: () => request('GET', `${s}/screenshot`).then((b64) => Buffer.from(b64, 'base64')),
    closeWindow: () => request('DELETE', `${s}/window`),
    stop: async () => {
      await request('DELETE', s).catch(() => {});
      await stopChild(driver.child);
    },
  };
}

export { until, sleep };
