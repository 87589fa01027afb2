// The page-test harness: a test host on a machine folder, the page opened in
// Debian's Chromium through playwright-core, commands called from outside,
// events read, dialogs answered, screenshots saved. See tests/README.md.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, existsSync, accessSync, chmodSync, constants } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { after } from 'node:test';
import { until } from './wait.mjs';

export { until };

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.KIBRAX_SOURCE_DIR || path.resolve(here, '../../..');
const binaryDir = process.env.KIBRAX_BINARY_DIR || path.join(sourceDir, 'build');

function firstExisting(candidates, what) {
  for (const c of candidates) if (c && existsSync(c)) return c;
  throw new Error(`${what} not found (tried ${candidates.filter(Boolean).join(', ')})`);
}

function onPath(names) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const n of names) {
      const p = path.join(dir, n);
      try { accessSync(p, constants.X_OK); return p; } catch { /* next */ }
    }
  }
  return null;
}

export function testhostPath() {
  return firstExisting([process.env.KIBRAX_TESTHOST, path.join(binaryDir, 'tests/testhost/kibrax-testhost')], 'kibrax-testhost');
}

export function testmachinePath() {
  return firstExisting([process.env.KIBRAX_TESTMACHINE, path.join(binaryDir, 'tests/support/kibrax-testmachine')], 'kibrax-testmachine');
}

export function chromiumPath() {
  const p = process.env.KIBRAX_CHROMIUM || onPath(['chromium', 'chromium-browser', 'google-chrome']);
  if (!p) throw new Error('chromium not found on PATH');
  return p;
}

// Every folder tempDir made and not yet cleaned up. They go once the file's
// tests have ended and its hosts and browsers are closed (see stillOpen
// below), also when a test failed; whatever is left then goes when the
// process exits.
const madeDirs = new Set();
function removeMadeDirs() {
  for (const dir of madeDirs) rmSync(dir, { recursive: true, force: true });
  madeDirs.clear();
}
process.on('exit', removeMadeDirs);

// A fresh temporary folder under TMPDIR, removed at the end of the file (see
// madeDirs), or earlier by the returned cleanup. Machines, fake tools and
// fixtures of page tests all live in one.
export function tempDir(prefix = 'kibrax-page-') {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  madeDirs.add(dir);
  return {
    dir,
    cleanup: () => {
      rmSync(dir, { recursive: true, force: true });
      madeDirs.delete(dir);
    },
  };
}

// A folder holding a PowerShell that finds and rewrites no shortcuts, to put
// first on the host's PATH.
export function fakePowerShell() {
  const { dir } = tempDir('kibrax-page-ps-');
  writeFileSync(path.join(dir, 'powershell'), '#!/bin/sh\ncat >/dev/null\nexit 0\n');
  chmodSync(path.join(dir, 'powershell'), 0o755);
  return dir;
}

// Where screenshots go: KIBRAX_PAGE_ARTIFACTS, else tests/page/test-results.
export function artifactsDir() {
  const dir = process.env.KIBRAX_PAGE_ARTIFACTS || path.join(here, '..', 'test-results');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Builds a machine folder from a description (tests/support/README.md);
// `description` is laid over the default machine unless it says "base": "none".
// Without a folder it lands in a tempDir, removed at the end of the file.
export function makeMachine(description = {}, folder) {
  const target = folder || path.join(tempDir('kibrax-machine-').dir, 'machine');
  execFileSync(testmachinePath(), ['-', target], { input: JSON.stringify(description), stdio: ['pipe', 'inherit', 'inherit'] });
  return target;
}

// Where a Windows path of a machine folder lies on this host.
export function machinePath(machineDir, windowsPath) {
  return path.join(machineDir, 'drives', windowsPath[0], ...windowsPath.slice(3).split('\\'));
}

class EventStream {
  constructor(url) {
    this.events = [];
    this.waiters = [];
    this.controller = new AbortController();
    this.ready = this.#run(url);
  }
  async #run(url) {
    const res = await fetch(url, { signal: this.controller.signal, headers: { Accept: 'text/event-stream' } });
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let buffer = '';
    let connected;
    this.connected = new Promise((r) => { connected = r; });
    (async () => {
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buffer += decoder.decode(value, { stream: true });
          let cut;
          while ((cut = buffer.indexOf('\n\n')) >= 0) {
            const block = buffer.slice(0, cut);
            buffer = buffer.slice(cut + 2);
            this.#block(block, connected);
          }
        }
      } catch { /* aborted */ }
    })();
    await this.connected;
  }
  #block(block, connected) {
    let name = 'message';
    const data = [];
    for (const line of block.split('\n')) {
      if (line.startsWith(':')) { connected(); continue; }
      if (line.startsWith('event: ')) name = line.slice(7);
      else if (line.startsWith('data: ')) data.push(line.slice(6));
    }
    if (!data.length) return;
    const e = { event: name, payload: JSON.parse(data.join('\n')) };
    this.events.push(e);
    this.waiters = this.waiters.filter((w) => !(w.match(e) && (w.resolve(e), true)));
  }
  // Every event received so far, optionally only those named `name`.
  all(name) { return name ? this.events.filter((e) => e.event === name) : [...this.events]; }
  // The first event (already received or still to come) named `name` whose
  // payload satisfies `predicate`.
  waitFor(name, predicate = () => true, timeoutMs = 10000) {
    const match = (e) => e.event === name && predicate(e.payload);
    const seen = this.events.find(match);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no event ${name} within ${timeoutMs} ms`)), timeoutMs);
      this.waiters.push({ match, resolve: (e) => { clearTimeout(timer); resolve(e); } });
    });
  }
  close() { this.controller.abort(); }
}

export class Host {
  constructor(child, url, output) {
    this.child = child;
    this.url = url;
    this.streams = [];
    this.program = { name: 'kibrax-testhost', child, output };
  }
  // What the host wrote on standard error so far.
  get stderr() { return this.program.output(); }
  // Waits for a state (see until in wait.mjs); fails at once if the host ended.
  until(what, probe, options = {}) {
    return until(what, probe, { ...options, programs: [this.program, ...(options.programs || [])] });
  }
  // The raw envelope: {ok: ANSWER} or {err: TEXT}.
  async invoke(cmd, args = {}) {
    const res = await fetch(this.url + 'invoke', { method: 'POST', body: JSON.stringify({ cmd, args }) });
    return res.json();
  }
  // The answer, or an Error whose message is the command's error text.
  async call(cmd, args = {}) {
    const r = await this.invoke(cmd, args);
    if ('err' in r) { const e = new Error(r.err); e.commandError = r.err; throw e; }
    return r.ok;
  }
  // Starts reading the host's events; resolves once connected.
  async events() {
    const s = new EventStream(this.url + 'events');
    this.streams.push(s);
    await s.ready;
    return s;
  }
  // Answers for the next dialogs, in order: "Ok"/"Cancel" for message boxes,
  // a path (or null for cancel, or a list when multiple) for open and save.
  async queueDialogs(...answers) {
    const res = await fetch(this.url + 'dialogs', { method: 'POST', body: JSON.stringify({ answers }) });
    return res.json();
  }
  // {asked: [{cmd, args}...], pending: N}.
  async dialogs() { return (await fetch(this.url + 'dialogs')).json(); }
  // Makes an operation on a Windows path fail inside the host, as a failing
  // disk would: op "corrupt" (reads hand back other bytes), "read", "write", "open".
  async fault(winPath, op, errno = 5) {
    const res = await fetch(this.url + 'faults', { method: 'POST', body: JSON.stringify({ path: winPath, op, errno }) });
    if (!res.ok) throw new Error('fault: ' + (await res.text()));
  }
  async clearFaults() {
    await fetch(this.url + 'faults', { method: 'POST', body: JSON.stringify({ clear: true }) });
  }
  async stop() {
    for (const s of this.streams) s.close();
    if (this.child.exitCode !== null) return;
    const gone = new Promise((r) => this.child.once('exit', r));
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 3000);
    await gone;
    clearTimeout(timer);
  }
}

// Every browser and host still open when the file's tests end, closed then:
// a failed assertion that skipped a test's own close must not keep the file
// running until its time-out, hiding the failure. Then the temporary
// folders go, no program left to write in them.
const stillOpen = new Set();
after(async () => {
  for (const o of [...stillOpen].reverse()) await Promise.resolve().then(() => o.close()).catch(() => {});
  stillOpen.clear();
  removeMadeDirs();
});

// Starts a test host. machine: a machine folder (KIBRAX_MACHINE), or a
// description object built with makeMachine; env: more variables.
export async function startHost({ machine, env = {} } = {}) {
  const machineDir = machine && typeof machine === 'object' ? makeMachine(machine) : machine;
  const childEnv = { ...process.env, ...env };
  if (machineDir) childEnv.KIBRAX_MACHINE = machineDir;
  const child = spawn(testhostPath(), ['--port', '0'], { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; process.stderr.write(d); });
  const url = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (l) => resolve(l.trim()));
    child.once('exit', (code) => reject(new Error(`kibrax-testhost ended with ${code}: ${stderr}`)));
  });
  child.stdout.resume();
  const host = new Host(child, url, () => stderr);
  const open = { close: () => host.stop() };
  stillOpen.add(open);
  child.once('exit', () => stillOpen.delete(open));
  host.machine = machineDir;
  return host;
}

// Opens the host's page in Chromium. Collects page errors and console errors
// in `errors`. Close with `close()`.
export async function openPage(host, { width = 1120, height = 780 } = {}) {
  const { chromium } = await import('playwright-core');
  const args = [];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath: chromiumPath(), headless: true, args, chromiumSandbox: false });
  const open = { close: () => browser.close() };
  stillOpen.add(open);
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  await page.goto(host.url);
  return {
    browser,
    page,
    errors,
    // Calls a command through the page's own bridge.
    invoke: (cmd, args = {}) => page.evaluate(([c, a]) => window.nativeBridge.core.invoke(c, a)
      .then((ok) => ({ ok }), (err) => ({ err })), [cmd, args]),
    screenshot: async (name) => {
      const file = path.join(artifactsDir(), `${name}.png`);
      await page.screenshot({ path: file, fullPage: false });
      return file;
    },
    close: () => {
      stillOpen.delete(open);
      return browser.close();
    },
  };
}

// Every command the page sends from its next start on, recorded in the
// returned list ({cmd, args} each): the page starts again once the recording
// is in place, and what its first start sent late is dropped.
export async function recordInvokes(view, host) {
  const calls = [];
  await view.page.route('**/invoke', async (route) => {
    calls.push(JSON.parse(route.request().postData() || '{}'));
    await route.continue();
  });
  await view.page.goto('about:blank');
  calls.length = 0;
  await view.page.goto(host.url);
  return calls;
}

// A list of things ({close}) closed once every test of the file has ended,
// newest first, each whatever the others do: push each as soon as it is
// open, so that a failing test cannot leave a host or a browser running.
export function closeAtEnd() {
  const open = [];
  after(async () => { for (const o of open.reverse()) await Promise.resolve().then(() => o.close()).catch(() => {}); });
  return open;
}

// Writes a small file under a folder (fixtures for tests).
export function writeFixture(dir, name, text) {
  const file = path.join(dir, name);
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, text);
  return file;
}

// Records the answer of every confirmation the page asks from now on, so
// that a test waits for the page to have had its answer, not for a while.
export async function recordConfirms(page) {
  await page.evaluate(() => {
    const ask = window.confirm;
    window.__confirmAnswers = [];
    window.confirm = (message) => Promise.resolve(ask(message)).then((v) => { window.__confirmAnswers.push(v); return v; });
  });
}

// Waits until the page has had `count` answers and has run on from the last
// one (a task later, every step it takes at once on the answer is done);
// answers them all.
export async function confirmsAnswered(page, count) {
  await page.waitForFunction((n) => window.__confirmAnswers.length >= n, count);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  return page.evaluate(() => window.__confirmAnswers);
}

// An element's text, and whether it is shown (not hidden, laid out).
export const textOf = (view, sel) => view.page.$eval(sel, (e) => e.textContent);
export const isShown = (view, sel) =>
  view.page.$eval(sel, (e) => !e.classList.contains('hidden') && e.offsetParent !== null);

// Screenshots of the page at both widths looked at, added to shots; the
// window goes back to its usual size.
export async function shootWidths(view, name, shots) {
  for (const width of [1120, 1000]) {
    await view.page.setViewportSize({ width, height: 900 });
    shots.push(await view.screenshot(`${name}-${width}`));
  }
  await view.page.setViewportSize({ width: 1120, height: 780 });
}
