// The move apps screen in Chromium against the real commands on a test
// machine: list, filter and ticks, risk check, simulation, a move with its
// progress, stop, launch test and undo. Every call is real; `programs` is
// what scan_programs answers for the test machine.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { startHost, openPage, recordConfirms, confirmsAnswered, fakePowerShell, recordInvokes, closeAtEnd } from './lib/harness.mjs';
import { openMockPage, closeBrowser } from './fixtures/mock-page.mjs';
import { machineAnswers } from './fixtures/machine-answers.mjs';
import { settle } from './fixtures/settle.mjs';

after(closeBrowser);

const GiB = 1024 ** 3;
const U = 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall';
const TOOL = 'C:\\Program Files\\Tool';
const NOTES = 'C:\\Users\\ana\\AppData\\Local\\Notes';
const STORE = 'C:\\Program Files\\WindowsApps\\Foto';

function description(bigBytes = 4096) {
  return {
    elevated: true,
    env: { KIBRAX_DATA_DIR: 'C:\\ProgramData\\KibraxPage' },
    drives: [
      { letter: 'E', label: 'Pendrive', filesystem: 'FAT32', kind: 'removable', total_bytes: 64 * GiB, free_bytes: 60 * GiB },
      // Takes Tool (4,113 bytes, 4,318 with 5 %) or Notes (19 bytes) alone, not both (4,338).
      { letter: 'F', label: 'Pequeno', filesystem: 'NTFS', kind: 'fixed', total_bytes: GiB, free_bytes: 4325 },
    ],
    files: [
      { path: TOOL + '\\tool.exe', text: '#!/bin/sh\nexit 0\n' },
      { path: TOOL + '\\data\\big.bin', size: bigBytes },
      { path: NOTES + '\\notes.exe', text: '#!/bin/sh\nsleep 30\n' },
      { path: STORE + '\\foto.exe', size: 10 },
      { path: 'C:\\Icons\\notes.ico', hex: icoHex() },
    ],
    registry: [
      { key: 'HKLM\\' + U + '\\Tool', values: [
        { name: 'DisplayName', data: 'Tool' }, { name: 'DisplayVersion', data: '2.1' },
        { name: 'Publisher', data: 'Acme' }, { name: 'InstallLocation', data: TOOL },
        { name: 'EstimatedSize', type: 'REG_DWORD', data: 4 }] },
      { key: 'HKCU\\' + U + '\\Notes', values: [
        { name: 'DisplayName', data: 'Notes' }, { name: 'Publisher', data: 'Contoso Tool Works' },
        { name: 'InstallLocation', data: NOTES }, { name: 'DisplayIcon', data: 'C:\\Icons\\notes.ico' }] },
      { key: 'HKLM\\' + U + '\\Foto', values: [
        { name: 'DisplayName', data: 'Foto' }, { name: 'InstallLocation', data: STORE }] },
    ],
  };
}

// What scan_programs answers for that machine.
const programs = [
  { name: 'Foto', version: null, publisher: null, arch: 'x64', size_kb: null, root: STORE, icon: null,
    hive: 'HKLM', key_path: U + '\\Foto', needs_admin: true,
    relocate_blocker: 'veio da Microsoft Store: o Windows controla essa pasta' },
  { name: 'Notes', version: null, publisher: 'Contoso Tool Works', arch: 'x64', size_kb: null, root: NOTES,
    icon: 'C:\\Icons\\notes.ico',
    hive: 'HKCU', key_path: U + '\\Notes', needs_admin: false, relocate_blocker: null },
  { name: 'Tool', version: '2.1', publisher: 'Acme', arch: 'x64', size_kb: 4, root: TOOL, icon: null,
    hive: 'HKLM', key_path: U + '\\Tool', needs_admin: true, relocate_blocker: null },
];
const key = (p) => p.name + '||' + p.arch + '||' + p.key_path;

// A 16 × 16 icon file: one 32-bit image, opaque red.
function icoHex() {
  const side = 16;
  const dib = Buffer.alloc(40 + side * side * 4 + side * 4);
  dib.writeUInt32LE(40, 0);
  dib.writeInt32LE(side, 4);
  dib.writeInt32LE(side * 2, 8);
  dib.writeUInt16LE(1, 12);
  dib.writeUInt16LE(32, 14);
  for (let i = 0; i < side * side; i++) dib.writeUInt32LE(0xffd02020, 40 + i * 4);
  const head = Buffer.alloc(22);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(1, 4);
  head.writeUInt8(side, 6);
  head.writeUInt8(side, 7);
  head.writeUInt16LE(1, 10);
  head.writeUInt16LE(32, 12);
  head.writeUInt32LE(dib.length, 14);
  head.writeUInt32LE(22, 18);
  return Buffer.concat([head, dib]).toString('hex');
}

const open = closeAtEnd();

// A host on a fresh machine and the page on it; every command the page
// sends is recorded in `calls`.
async function screen(desc = description(), size = { width: 1120, height: 780 }) {
  const bin = fakePowerShell();
  const host = await startHost({ machine: desc, env: { PATH: bin + path.delimiter + process.env.PATH } });
  // Closed after the tests even when this screen never comes up, so a failure
  // cannot leave the host and the browser holding the test run open.
  open.push({ close: () => host.stop() });
  const view = await openPage(host, size);
  open.push({ close: () => view.close() });
  const calls = await recordInvokes(view, host);
  // The start-up has drawn the list and, a task later, finished: this test
  // is about the screen, the start-up's own test keeps a view opened meanwhile.
  await view.page.waitForFunction(() => document.querySelectorAll('#list .item').length > 0);
  await view.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  await view.page.click('#nav-move');
  await view.page.waitForFunction(() => !document.getElementById('view-move').classList.contains('hidden'));
  return { host, view, page: view.page, calls, close: async () => { await view.close(); await host.stop(); } };
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const hidden = (page, sel) => page.$eval(sel, (e) => e.classList.contains('hidden'));
const disabled = (page, sel) => page.$eval(sel, (e) => e.disabled);
const rows = (page) => page.$$eval('#list .item', (els) => els.map((e) => e.querySelector('.mv-name b').textContent));
const tick = (page, name) => page.click(`#list .item:has(.mv-name b:text-is("${name}")) input`);

test('list, icons, filter, ticks, size chip, drive chips and buttons', async () => {
  const { page, calls } = await screen();
  assert.deepEqual(await rows(page), ['Foto', 'Notes', 'Tool']);
  // The system drive and the removable drive are never proposed; D: has the most room.
  assert.equal(await page.inputValue('#move-to'), 'D:\\Apps');
  assert.deepEqual(await page.$$eval('#move-drives button', (b) => b.map((x) => x.dataset.moveDrive)), ['C:', 'D:', 'E:', 'F:']);
  assert.equal(await text(page, '#sel-count'), 'nada selecionado');
  // Icons come in one batch: Notes has one, the others keep their initials.
  await page.waitForSelector('#list .item:has(.mv-name b:text-is("Notes")) .mv-icon.has-img');
  assert.deepEqual(await page.$$eval('#list .mv-icon', (els) => els.map((e) => e.classList.contains('has-img'))),
    [false, true, false]);
  assert.deepEqual(calls.filter((c) => c.cmd === 'app_icons').map((c) => c.args.requests.map((r) => r.name)), [['Foto', 'Notes', 'Tool']]);

  // "tool" matches Tool by name and Notes by publisher; select-visible takes only Tool.
  await page.fill('#search', 'tool');
  assert.deepEqual(await rows(page), ['Notes', 'Tool']);
  await page.click('#btn-all');
  assert.equal(await text(page, '#sel-count'), '1 selecionado(s) · 0 MB');
  await page.fill('#search', '');

  await tick(page, 'Notes');
  assert.equal(await text(page, '#sel-count'), '2 selecionado(s) · 0 MB+');
  assert.equal(await page.getAttribute('#sel-count', 'title'), 'Alguns programas não informam o tamanho, então o total é parcial.');
  assert.match(await text(page, '#move-hint'), /· tamanho a medir no Simular$/);
  assert.match(await text(page, '#move-drives [data-move-drive="D:"]'), /simular p\/ medir/);

  // Tool alone has a size: the chips say where it fits.
  await tick(page, 'Notes');
  assert.match(await text(page, '#move-drives [data-move-drive="D:"]'), /cabe aqui/);
  assert.equal(await text(page, '#move-hint'), '→ D:\\Apps · ≈4.0 KB');

  // A target of two characters is not enough.
  await page.fill('#move-to', 'D:');
  assert.equal(await disabled(page, '#btn-move-plan'), true);
  await page.fill('#move-to', 'D:\\');
  assert.equal(await disabled(page, '#btn-move-plan'), false);
  await page.click('#move-drives [data-move-drive="E:"]');
  assert.equal(await page.inputValue('#move-to'), 'E:\\Apps');
  assert.equal(await page.$eval('#move-drives [data-move-drive="E:"]', (b) => b.classList.contains('active')), true);

  // A blocked program stops simulate and run until it is unticked.
  await tick(page, 'Foto');
  assert.equal(await disabled(page, '#btn-move-run'), true);
  assert.equal(await disabled(page, '#btn-move-risk'), false);
  assert.equal(await text(page, '#move-hint'), 'não mova — Foto: veio da Microsoft Store: o Windows controla essa pasta');
  await page.click('#btn-move-unblock');
  assert.equal(await hidden(page, '#btn-move-unblock'), true);
  assert.equal(await text(page, '#sel-count'), '1 selecionado(s) · 0 MB');
  assert.equal(await disabled(page, '#btn-move-run'), false);

  await page.click('#btn-pt'); // language switch keeps the selection
  await page.click('#btn-en');
  assert.equal(await text(page, '#sel-count'), '1 selected · 0 MB');
  assert.equal(await text(page, '#btn-move-run'), 'Move now');
});

test('a rescan while icons are coming asks for each icon once, one batch at a time', async () => {
  const { page } = await screen();
  await page.waitForSelector('#list .mv-icon.has-img');
  let inFlight = 0;
  let most = 0;
  const asked = [];
  // Each icon batch is held a while, so a second pass would overlap it.
  await page.route('**/invoke', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.cmd !== 'app_icons') return route.fallback();
    inFlight++;
    most = Math.max(most, inFlight);
    asked.push(...body.args.requests.map((r) => r.name));
    await new Promise((r) => setTimeout(r, 300));
    const response = await route.fetch();
    inFlight--;
    return route.fulfill({ response });
  });
  // Both rescans answered and every icon pass they started has ended.
  await page.evaluate(async () => {
    state.icons.clear();
    await Promise.all([loadPrograms(), loadPrograms()]);
    await iconPass;
  });
  assert.equal(await page.evaluate(() => state.icons.size), 3);
  assert.equal(most, 1);
  assert.deepEqual(asked, ['Foto', 'Notes', 'Tool']);
});

test('a simulation answered after the selection changed is not shown', async () => {
  const { page } = await screen();
  await tick(page, 'Tool');
  // The plan is held until Notes is ticked as well.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/invoke', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.cmd !== 'move_plan' && body.cmd !== 'check_risk') return route.fallback();
    await held;
    return route.fallback();
  });
  await page.click('#btn-move-plan');
  await tick(page, 'Notes');
  release();
  await page.waitForFunction(() => !move.busy);
  assert.equal(await hidden(page, '#move-plan'), true);
  assert.equal(await hidden(page, '#move-risk'), true);
  assert.equal(await page.evaluate(() => move.needBytes), 0);
  assert.match(await text(page, '#move-hint'), /· tamanho a medir no Simular$/);
});

test('risk check and simulation', async () => {
  const { page, view } = await screen();
  await tick(page, 'Tool');
  await tick(page, 'Foto');
  await page.click('#btn-move-risk');
  await page.waitForSelector('#move-risk:not(.hidden)');
  const risk = await text(page, '#move-risk');
  assert.match(risk, /Análise pré-voo de risco/);
  assert.match(risk, /Foto.*não mova.*impedimento.*Microsoft Store/s);
  assert.match(risk, /Tool.*pode mover/s);
  // The core's findings read in the page's English after a switch, and come back.
  await page.click('#btn-en');
  const english = await text(page, '#move-risk');
  assert.match(english, /Foto.*do not move.*blocker.*it is a Microsoft Store app \(Windows manages its folder\)/s);
  assert.doesNotMatch(english, /aplicativo|pode mover|impedimento/);
  await page.click('#btn-pt');
  assert.equal(await text(page, '#move-risk'), risk);
  assert.equal(await hidden(page, '#move-feedback-wrap'), false);

  await page.click('#btn-move-unblock');
  assert.equal(await hidden(page, '#move-risk'), true); // a selection change drops the risk box
  await page.click('#btn-move-plan');
  await page.waitForSelector('#move-plan:not(.hidden)');
  const plan = await text(page, '#move-plan');
  assert.match(plan, /Antes de mover, confira/);
  assert.match(plan, /onde ficouD:\\Apps/);
  assert.match(plan, /vai ocupar4\.2 KB \(com folga de 5%\)/);
  assert.match(plan, /livre no destino800 GB/);
  assert.match(plan, /onde estáC:\\Program Files\\Tool/);
  assert.match(plan, /onde ficouD:\\Apps\\Tool/);
  assert.match(plan, /2 arquivos · 4\.0 KB/);
  assert.match(plan, /1 valores de registro/);
  // The measured size replaces the estimate.
  assert.equal(await text(page, '#move-hint'), '→ D:\\Apps · 4.0 KB');

  // A destination that takes each program alone but not both.
  await tick(page, 'Notes');
  assert.equal(await hidden(page, '#move-plan'), true); // a tick drops the simulation
  await page.click('#move-drives [data-move-drive="F:"]');
  await page.click('#btn-move-plan');
  await page.waitForFunction(() => document.getElementById('move-plan').textContent.includes('F:\\Apps'));
  const tight = await text(page, '#move-plan');
  assert.match(tight, /sobra depois13 B faltam/);
  assert.match(tight, /não cabe no destino escolhido/);
  assert.match(tight, /estes programas precisam estar fechados:\nTool: o destino vai ficar apertado/);
  assert.equal(await page.$eval('#move-plan .mv-bad', (e) => e.textContent), '13 B faltam');
  // The chips round 1.05 × the measured size (4,338.6) up to the byte.
  assert.match(await text(page, '#move-drives [data-move-drive="F:"]'), /faltam 14 B/);
  await view.screenshot('move-plan-1120');

  // A destination the plan refuses for a program: the risk check beside it
  // does not say that program can go, and the core's English reason gets the
  // page's own line.
  await tick(page, 'Notes');
  await page.fill('#move-to', 'C:\\Program Files');
  await page.click('#btn-move-plan');
  await page.waitForFunction(() => document.getElementById('move-plan').textContent.includes('destination is the same'));
  const agreed = await page.$eval('#move-risk', (box) => [...box.querySelectorAll('.mv-risk-app')].map((a) => ({
    app: a.querySelector('b').textContent, verdict: a.querySelector('.row .badge').textContent,
    first: a.querySelector('.risk-item')?.textContent })));
  assert.deepEqual(agreed, [{ app: 'Tool', verdict: 'não mova',
    first: 'não vai para este destino o destino é a própria pasta atual do programa: escolha outra pastadestination is the same as the current folder' }]);
  assert.equal(await text(page, '#move-plan .mv-plan-error .core-line'), 'o destino é a própria pasta atual do programa: escolha outra pasta');
  await page.click('#btn-en');
  assert.equal(await text(page, '#move-risk .risk-item'), 'will not go to this destination destination is the same as the current folder');
  await page.click('#btn-pt');
});

// An undo that did not finish (the disk refuses the copy back) says why and
// keeps its Undo for the retry; one that finished turns the card into an
// undone one, with nothing more to run, which the next run takes away.
test('an undo that did not finish can be retried, and an undone card offers nothing more', async () => {
  const { page, host, calls, view } = await screen();
  await tick(page, 'Tool');
  await page.check('#mv-delete');
  await page.uncheck('#mv-junction');
  await host.queueDialogs('Ok');
  await page.click('#btn-move-run');
  await page.waitForSelector('#move-result:not(.hidden) [data-mv-undo="0"]');
  await page.waitForFunction(() => document.getElementById('move-progress-wrap').classList.contains('hidden'));
  const undo = '#move-result [data-mv-undo="0"]';
  const launch = '#move-result [data-mv-launch="0"]';

  await host.fault(TOOL + '\\data\\big.bin', 'write', 28);
  await page.click(undo);
  await page.waitForSelector('#move-result .mv-undo-problems .warnbox');
  assert.match(await text(page, '#move-result .mv-undo-problems'),
    /^O desfazer não terminou: confira o motivo abaixo e clique em Desfazer de novo\..*ATENÇÃO: o desfazer não terminou; o programa continua em D:\\Apps\\Tool/s);
  await page.waitForFunction((sel) => !document.querySelector(sel).disabled, undo);
  assert.deepEqual([await text(page, undo), await text(page, '#move-result .mv-result-badge')], ['Desfazer esta mudança', 'movido']);
  await view.screenshot('move-undo-unfinished-1120');

  await host.clearFaults();
  await page.click(undo);
  await page.waitForFunction((sel) => /restaurad/.test(document.querySelector(sel).textContent), undo);
  assert.equal(await text(page, '#move-result .mv-undo-problems'), '');
  assert.deepEqual(await page.$$eval([undo, launch].join(','), (bs) => bs.map((b) => b.disabled)), [true, true]);
  assert.equal(await text(page, '#move-result .mv-result-badge'), 'desfeito');
  assert.match(await text(page, undo), /^\d+ referência\(s\) restaurada\(s\)$/);
  assert.equal(existsSync(path.join(host.machine, 'drives', 'C', 'Program Files', 'Tool', 'data', 'big.bin')), true);
  await host.until('the list read again', () => page.evaluate(() => state.programs.find((p) => p.name === 'Tool').root === 'C:\\Program Files\\Tool'));
  // The card's own words follow the language switch.
  await page.click('#btn-en');
  assert.equal(await text(page, '#move-result .mv-result-badge'), 'undone');
  assert.match(await text(page, undo), /^\d+ reference\(s\) restored$/);
  assert.equal(await text(page, launch), 'Test launch');
  await page.click('#btn-pt');
  assert.equal(calls.filter((c) => c.cmd === 'move_undo').length, 2);

  // The next run's results stand alone.
  await page.click('#btn-move-plan');
  await page.waitForSelector('#move-plan:not(.hidden)');
  assert.equal(await hidden(page, '#move-result'), true);
  assert.equal((await page.$$('#move-result .mv-card')).length, 0);
  assert.deepEqual(view.errors, []);
});

test('move with progress, launch test and undo; Cancel makes no call', async () => {
  const s = await screen(description(64 * 1024 * 1024));
  const { page, host, calls, view } = s;
  await page.evaluate(() => {
    window.progressSeen = [];
    const shown = window.onMoveProgress;
    window.onMoveProgress = (p) => { window.progressSeen.push(p); shown(p); };
  });
  await tick(page, 'Tool');

  await host.queueDialogs('Cancel');
  await recordConfirms(page);
  await page.click('#btn-move-run');
  // The page has had its answer and has run on from it.
  assert.deepEqual(await confirmsAnswered(page, 1), [false]);
  assert.equal((await host.dialogs()).asked.length, 1);
  assert.equal(calls.filter((c) => c.cmd === 'move_run').length, 0);
  assert.equal(await hidden(page, '#move-progress-wrap'), true);

  const events = await host.events();
  await host.queueDialogs('Ok');
  await page.click('#btn-move-run');
  await page.waitForSelector('#move-result:not(.hidden) .mv-card', { timeout: 60000 });
  const sent = events.all('move-progress').map((e) => e.payload);
  assert.ok(sent.length >= 1);
  assert.deepEqual(Object.keys(sent[0]), ['app', 'bytes_done', 'bytes_total', 'current', 'files_done', 'files_total']);
  assert.equal(sent[0].files_total, 2);
  const card = await text(page, '#move-result .mv-card');
  assert.match(card, /Tool.*movido/s);
  assert.match(card, /onde ficouD:\\Apps\\Tool/);
  assert.match(card, /arquivos2 \(2 verificados\)/);
  assert.match(card, /cópia antigamantida/);
  const seen = await page.evaluate(() => window.progressSeen);
  assert.ok(seen.length >= 1);
  assert.equal(seen[0].app, 'Tool');
  assert.equal(seen[0].bytes_total, 64 * 1024 * 1024 + 17);
  // The bar goes once the program list and the drives have been read again.
  await page.waitForFunction(() => document.getElementById('move-progress-wrap').classList.contains('hidden'));
  assert.equal(calls.filter((c) => c.cmd === 'move_run').length, 1);
  await view.screenshot('move-result-1120');

  // The copy keeps no execute bit on this host: the test gives it back.
  const exe = path.join(host.machine, 'drives', 'D', 'Apps', 'Tool', 'tool.exe');
  assert.ok(existsSync(exe));
  chmodSync(exe, 0o755);
  await page.click('#move-result [data-mv-launch="0"]');
  await page.waitForSelector('#move-result .mv-launch:not(.hidden)');
  const launch = await text(page, '#move-result .mv-launch');
  assert.match(launch, /abriu e fechou/);
  assert.match(launch, /D:\\Apps\\Tool\\tool\.exe/);

  await page.click('#move-result [data-mv-undo="0"]');
  await page.waitForFunction(() => /restaurad/.test(document.querySelector('#move-result [data-mv-undo="0"]').textContent));
  assert.equal(await disabled(page, '#move-result [data-mv-undo="0"]'), true);
  const undo = calls.find((c) => c.cmd === 'move_undo');
  assert.equal(undo.args.forReal, true);
  const log = readFileSync(path.join(host.machine, 'drives', 'C', 'ProgramData', 'KibraxPage', 'history.jsonl'), 'utf8');
  assert.deepEqual(log.trim().split('\n').map((l) => JSON.parse(l).kind), ['move', 'unmove']);
  assert.equal(existsSync(path.join(host.machine, 'drives', 'C', 'Program Files', 'Tool', 'data', 'big.bin')), true);
  assert.deepEqual(view.errors, []);
});

test('stop during a run and a refused run', async () => {
  const s = await screen(description(200 * 1024 * 1024));
  const { page, host } = s;
  await tick(page, 'Tool');
  await tick(page, 'Notes');
  await host.queueDialogs('Ok');
  await page.click('#btn-move-run');
  // The first progress event of the large copy has arrived.
  await page.waitForFunction(() => document.getElementById('move-stats').textContent !== '');
  const stopping = await page.evaluate(() => {
    document.getElementById('btn-move-cancel').click();
    return document.getElementById('move-stats').textContent;
  });
  assert.equal(stopping, 'Parando…');
  await page.waitForSelector('#move-result:not(.hidden)', { timeout: 60000 });
  const result = await text(page, '#move-result');
  assert.match(result, /^parado/);
  const cards = await page.$$('#move-result .mv-card');
  assert.ok(cards.length < 2);
  if (cards.length === 1) {
    // The stopped copy is a failed move: no launch test, its undo offered.
    assert.equal((await page.$$('#move-result .mv-card .badge.bad')).length, 1);
    assert.equal((await page.$$('#move-result .mv-card .badge.ok')).length, 0);
    assert.equal((await page.$$('#move-result [data-mv-launch]')).length, 0);
    assert.equal((await page.$$('#move-result [data-mv-undo="0"]')).length, 1);
  }

  // A blocked program that reaches the native side is refused there.
  await page.click('#btn-none');
  await page.evaluate((k) => { state.selected.add(k); selectionChanged(); }, key(programs[0]));
  await page.evaluate(() => document.getElementById('btn-move-run').removeAttribute('disabled'));
  await host.queueDialogs('Ok');
  await page.click('#btn-move-run');
  await page.waitForSelector('#err-move:not(.hidden)');
  assert.match(await text(page, '#err-move'), /^Não consegui mover:\nnão vou mover isso: Foto: /);
  assert.equal(await hidden(page, '#move-result'), true);
  assert.equal(await hidden(page, '#move-progress-wrap'), true);
});

test('the screen at 1000 px', async () => {
  const { page, view } = await screen(description(), { width: 1000, height: 700 });
  await tick(page, 'Tool');
  await tick(page, 'Notes');
  await view.screenshot('move-list-1000');
  const bar = await page.$eval('.mv-actions', (e) => e.getBoundingClientRect());
  assert.ok(bar.bottom <= 700 + 1);
  // The target field keeps room for a path beside the drive chips.
  assert.ok((await page.$eval('#move-to', (e) => e.getBoundingClientRect().width)) >= 150);
  await page.click('#btn-en');
  await page.click('#btn-move-risk');
  await page.waitForSelector('#move-risk:not(.hidden)');
  await view.screenshot('move-risk-1000-en');
  // With the details open the list still shows four rows, and the action
  // bar stays in view.
  const [list, row] = await page.$eval('#list', (e) => [e.getBoundingClientRect().height, e.querySelector('.item').getBoundingClientRect().height]);
  assert.ok(list >= 4 * row, JSON.stringify({ list, row }));
  const barOpen = await page.$eval('.mv-actions', (e) => e.getBoundingClientRect());
  assert.ok(barOpen.bottom <= 700 + 1 && barOpen.height > 40);
  assert.equal(await page.$eval('#move-feedback-wrap', (e) => e.classList.contains('hidden')), false);
});

// The screen on the mock bridge, Git ticked, for answers a test machine
// cannot be made to give in one run.
async function mockMove(over, width = 1120) {
  const p = await openMockPage({ answers: machineAnswers({ check_risk: { reports: [] }, ...over }), width, height: 900 });
  await settle(p.page);
  await p.page.click('#nav-move');
  await p.page.waitForSelector('#list input[type=checkbox]');
  await p.page.check('#list .item:nth-child(2) input');
  return p;
}

const GIT_PLAN = { app: 'Git', old_root: 'C:\\Program Files\\Git', new_root: 'D:\\Apps\\Git', files: 3, bytes: 3 * 1024 * 1024,
  registry: [], shortcuts: [], links: [], configs: [], warnings: [] };

test('a plan the native side refused reads as one that cannot run, in the page\'s language around its text', async () => {
  const refused = 'Git: espaço insuficiente em D:\\: precisa 70 MB (com folga), tem 60 MB livres';
  for (const width of [1120, 1000]) {
    const p = await mockMove({ move_plan: { plans: [], errors: [refused], need_bytes: 0, need_with_margin: 0,
      free_bytes: 60 * 1024 * 1024, fits: true, destination: 'D:\\Apps' } }, width);
    const { page } = p;
    for (const [lang, head, badge] of [['pt', 'Estes programas não podem ir para este destino:', 'não dá para mover assim'],
      ['en', 'These programs cannot go to this destination:', 'cannot move like this']]) {
      await page.click('#btn-' + lang);
      await page.click('#btn-move-plan');
      await page.waitForSelector('#move-plan .mv-plan-errors');
      const r = await page.evaluate(() => ({
        badge: document.querySelector('#move-plan .mv-box-title .badge.bad')?.textContent,
        errors: document.querySelector('#move-plan .mv-plan-errors').textContent,
        good: document.querySelectorAll('#move-plan .mv-good').length,
        rows: [...document.querySelectorAll('#move-plan .kv > :nth-child(odd)')].map((e) => e.textContent),
      }));
      assert.deepEqual(r, { badge, errors: head + refused, good: 0, rows: [lang === 'pt' ? 'onde ficou' : 'now at'] }, lang);
      await p.screenshot(`move-refused-${lang}-${width}`);
    }
    assert.deepEqual(p.errors, []);
    await p.close();
  }
});

test('after a real move its results take the place of the simulation and come into view', async () => {
  const plan = { plans: [GIT_PLAN], errors: [], need_bytes: 3 * 1024 * 1024, need_with_margin: 3303014,
    free_bytes: 400 * 1024 ** 3, fits: true, destination: 'D:\\Apps' };
  const run = { cancelled: false, results: [{ app: 'Git', old_root: GIT_PLAN.old_root, new_root: GIT_PLAN.new_root, files: 3, verified: 3,
    registry_written: 2, shortcuts_written: 1, configs_written: 0, source_deleted: false, junction_created: false,
    errors: [], warnings: [], journal: 'C:\\ProgramData\\Kibrax\\j.json' }] };
  const p = await mockMove({ move_plan: plan, move_run: run }, 1000);
  const { page } = p;
  await page.click('#btn-move-plan');
  await page.waitForSelector('#move-plan .mv-box');
  assert.equal(await page.textContent('#move-plan .mv-box-title'), 'Antes de mover, confira');
  assert.equal(await page.$$eval('#move-plan .mv-good', (e) => e.length), 1, 'a plan that fits shows its leftover as good');
  await page.click('#btn-move-run');
  await page.waitForSelector('#move-result:not(.hidden) .mv-card');
  const r = await page.evaluate(() => {
    const box = document.querySelector('#move-result').getBoundingClientRect();
    const view = document.querySelector('#move-feedback-wrap').getBoundingClientRect();
    return { plan: document.querySelector('#move-plan').classList.contains('hidden') && document.querySelector('#move-plan').innerHTML === '',
      risk: document.querySelector('#move-risk').classList.contains('hidden'),
      inView: box.top >= view.top - 1 && box.top < window.innerHeight,
      title: document.querySelector('#move-result .mv-card b').textContent };
  });
  assert.deepEqual(r, { plan: true, risk: true, inView: true, title: 'Git' });
  await p.screenshot('move-after-run-1000');
  assert.deepEqual(p.errors, []);
  await p.close();
});
