// The real desktop program under Xvfb: its window, the page in it, one
// command through the real bridge, closing, and a start without a display.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { startXvfb, startApp, driveApp, until } from './lib/desktop.mjs';
import { artifactsDir, makeMachine } from './lib/harness.mjs';

let x;

before(async () => { x = await startXvfb(); });
after(async () => { if (x) await x.stop(); });

test('the window opens centred at its size with the page, answers a command and a confirmation, and closes with 0', async () => {
  // Arguments on the command line change nothing.
  const app = await startApp({ display: x.display, automation: true, args: ['--ignored', 'value'] });
  const driver = await driveApp(app);
  try {
    assert.equal(driver.capabilities.browserName, 'Kibrax');
    assert.equal(driver.capabilities.browserVersion, '0.6.1');
    assert.deepEqual(await driver.rect(), { x: 240, y: 110, width: 1120, height: 780 });
    assert.equal(await driver.url(), 'kibrax://app/index.html');
    await until('the page', () => driver.execute('return document.readyState === "complete" && typeof window.nativeBridge === "object"'), { programs: [app.program, x.program] });

    const answer = await driver.invoke('suggest_paths', { folder: 'C:\\Users\\ana\\Documents' });
    assert.match(answer.ok.plan, /^C:\\Users\\ana\\Documents\\kibrax-plano-\d+\.json$/);
    assert.deepEqual(await driver.invoke('no_such_command', {}), { err: 'Command no_such_command not found' });
    assert.deepEqual(await driver.invoke('plugin:window|set_title', { title: 'x' }),
      { err: 'Command plugin:window|set_title not allowed by ACL' });

    // A deeply nested body is refused where the window parses it; the
    // program keeps answering.
    for (const args of ['['.repeat(150000) + ']'.repeat(150000), '{"a":'.repeat(100000) + '1' + '}'.repeat(100000)]) {
      for (const cmd of ['suggest_paths', 'plugin:dialog|message']) {
        const reply = await driver.executeAsync('const done = arguments[arguments.length - 1];'
          + 'window.webkit.messageHandlers.kibrax.postMessage(arguments[0]).then(done, (e) => done("rejected: " + e));',
        [`{"cmd":${JSON.stringify(cmd)},"args":${args}}`]);
        assert.match(JSON.parse(reply).err, /^pedido inválido: recursion limit exceeded at line 1 column \d+$/, cmd);
      }
    }
    assert.match((await driver.invoke('suggest_paths', { folder: 'D:\\Migra' })).ok.plan, /^D:\\Migra\\/);

    writeFileSync(path.join(artifactsDir(), 'smoke-desktop.png'), await driver.screenshot());

    // confirm is a native OK/Cancel box answered through a promise: Escape
    // cancels, Return alone answers the default (Cancel), OK must be chosen.
    const windows = () => visibleKibraxWindows(x.display);
    for (const [keys, expected] of [[['Escape'], false], [['Return'], false], [['Tab', 'Return'], true]]) {
      await driver.execute('window.__answer = undefined; window.confirm("Apagar?").then((v) => { window.__answer = v; }); return null;');
      await until('the message box', async () => windows().length === 2, { programs: [app.program, x.program] });
      assert.equal(await driver.execute('return window.__answer === undefined'), true);
      pressKeys(x.display, windows().at(-1), keys);
      await until('the answer', () => driver.execute('return window.__answer !== undefined'), { programs: [app.program, x.program] });
      assert.equal(await driver.execute('return window.__answer'), expected, keys.join('+'));
    }

    // It cannot be made smaller than its minimum.
    const small = await driver.setRect({ width: 400, height: 300 });
    assert.deepEqual([small.width, small.height], [900, 620]);

    await driver.closeWindow();
    const end = await app.exited;
    assert.deepEqual([end.code, end.signal], [0, null], end.stderr);
  } finally {
    await driver.stop();
    await app.stop();
  }
});

function visibleKibraxWindows(display) {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '^Kibrax$'], { env: { ...process.env, DISPLAY: display } })
      .toString().trim().split('\n').filter(Boolean);
  } catch { return []; }
}

function visibleWindows(display) {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '.'], { env: { ...process.env, DISPLAY: display } })
      .toString().trim().split('\n').filter(Boolean);
  } catch { return []; }
}

// Real key presses into a window (there is no window manager to focus it).
function pressKeys(display, window, keys) {
  const env = { ...process.env, DISPLAY: display };
  execFileSync('xdotool', ['windowfocus', '--sync', window], { env });
  execFileSync('xdotool', ['key', ...keys], { env });
}

test('file dialogs answer Windows paths of the machine, or null when cancelled', async () => {
  const machine = makeMachine({ folders: ['D:\\Fotos\\2024'] });
  const app = await startApp({ display: x.display, automation: true, env: { KIBRAX_MACHINE: machine } });
  const driver = await driveApp(app);
  try {
    await until('the page', () => driver.execute('return document.readyState === "complete"'), { programs: [app.program, x.program] });
    const cases = [
      ['plugin:dialog|open', { options: { directory: true, defaultPath: 'D:\\Fotos' } }, ['Return'], 'D:\\Fotos'],
      ['plugin:dialog|save', { options: { defaultPath: 'D:\\Fotos\\novo.kbx', filters: [{ name: 'Pacote', extensions: ['kbx'] }] } },
        ['Return'], 'D:\\Fotos\\novo.kbx'],
      ['plugin:dialog|open', { options: { defaultPath: 'D:\\Fotos' } }, ['Escape'], null],
    ];
    for (const [cmd, args, keys, expected] of cases) {
      const before = visibleWindows(x.display).length;
      await driver.execute('window.__answer = undefined; window.nativeBridge.core.invoke(arguments[0], arguments[1])'
        + '.then((v) => { window.__answer = v; }, (e) => { window.__answer = "rejected: " + e; }); return null;', [cmd, args]);
      await until('the dialog', async () => visibleWindows(x.display).length > before, { programs: [app.program, x.program] });
      pressKeys(x.display, visibleWindows(x.display).at(-1), keys);
      await until('the answer', () => driver.execute('return window.__answer !== undefined'), { programs: [app.program, x.program] });
      assert.equal(await driver.execute('return window.__answer'), expected, `${cmd} ${keys}`);
    }
  } finally {
    await driver.stop();
    await app.stop();
  }
});

test('progress events of a running job reach the page in the window', async () => {
  const machine = makeMachine({ files: [{ path: 'C:\\Users\\ana\\Documents\\a.txt', text: 'olá' }] });
  const app = await startApp({ display: x.display, automation: true, env: { KIBRAX_MACHINE: machine } });
  const driver = await driveApp(app);
  try {
    await until('the page', () => driver.execute('return document.readyState === "complete"'), { programs: [app.program, x.program] });
    const args = { src: 'C:\\Users\\ana\\Documents', dst: 'D:\\Copia', verify: true, overwrite: false, deleteSource: false, subfolder: false };
    await driver.executeAsync(
      'const done = arguments[arguments.length - 1];'
      + 'window.__events = []; window.__answer = undefined;'
      + 'window.nativeBridge.event.listen("transfer-progress", (e) => window.__events.push(e))'
      + '.then(() => { done(null); return window.nativeBridge.core.invoke("start_transfer", arguments[0]); })'
      + '.then((ok) => { window.__answer = { ok: JSON.stringify(ok) }; }, (err) => { window.__answer = { err: String(err) }; });', [args]);
    // The job's events and its answer travel separately: wait for both.
    const answer = await until('the answer and a progress event', () => driver.execute(
      'return window.__answer !== undefined && window.__events.length > 0'
      + ' && { ...window.__answer, events: JSON.stringify(window.__events) }'), { programs: [app.program, x.program] });
    answer.events = JSON.parse(answer.events);
    assert.equal(answer.err, undefined, answer.err);
    assert.ok(answer.events.length >= 1, 'at least the first progress event');
    assert.equal(answer.events[0].event, 'transfer-progress');
    assert.equal(answer.events[0].payload.files_total, 1);
  } finally {
    await driver.stop();
    await app.stop();
  }
});

test('two starts are two processes with a window each', async () => {
  const a = await startApp({ display: x.display });
  const b = await startApp({ display: x.display });
  try {
    await until('two windows', async () => visibleKibraxWindows(x.display).length === 2, { programs: [a.program, b.program, x.program] });
    assert.notEqual(a.child.pid, b.child.pid);
    assert.equal(a.child.exitCode, null);
    assert.equal(b.child.exitCode, null);
  } finally {
    await a.stop();
    await b.stop();
  }
});

test('without a display the program ends with 101 and says why on standard error', async () => {
  const app = await startApp({ display: null });
  const end = await app.exited;
  assert.equal(end.code, 101);
  assert.match(end.stderr, /^failed to start Kibrax: /);
});
