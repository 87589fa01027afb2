// The history screen in Chromium against the real commands on a test
// machine: the entries with their totals and limit, the undo of a real move
// (preview, refusal, undo, marked as undone), the clearing of old entries,
// its errors and the two-column layout.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';

import { startHost, openPage, fakePowerShell, recordInvokes, closeAtEnd } from './lib/harness.mjs';

const U = 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall';
const TOOL = 'C:\\Program Files\\Tool';
const DATA = 'C:\\ProgramData\\KibraxPage';
const LOG = DATA + '\\history.jsonl';
const DAY = 86400;

// One history line as the program writes it.
function line(ts, kind, title, { ok = true, detail = null, undo = null } = {}) {
  const id = ts + '-' + String(ts % 1000).padStart(9, '0');
  return JSON.stringify({ id, ts, kind, title, ok, detail, undo }) + '\n';
}

// 24 entries older than 30 days, a move whose journal is gone, a failed
// clean-up and an image, oldest first.
function log(now) {
  let text = '';
  for (let i = 0; i < 24; i++) text += line(now - (60 - i) * DAY, 'clean', 'limpeza antiga ' + i);
  text += line(now - 5 * DAY, 'move', 'Velho  ->  D:\\Apps\\Velho', { undo: { kind: 'unmove', journal: DATA + '\\journal\\velho.json' } });
  text += line(now - 4 * DAY, 'clean', 'limpeza que falhou', { ok: false });
  text += line(now - 3 * DAY, 'image', 'imagem de C:\\Dados  ->  D:\\dados.kimg  (1.0 KB)', { detail: { path: 'D:\\dados.kimg' } });
  return text;
}

function description(now) {
  return {
    elevated: true,
    env: { KIBRAX_DATA_DIR: DATA },
    files: [
      { path: TOOL + '\\tool.exe', text: '#!/bin/sh\nexit 0\n' },
      { path: TOOL + '\\data\\big.bin', size: 2048 },
      { path: LOG, text: log(now) },
    ],
    registry: [
      { key: 'HKLM\\' + U + '\\Tool', values: [
        { name: 'DisplayName', data: 'Tool' }, { name: 'InstallLocation', data: TOOL }] },
    ],
  };
}

const open = closeAtEnd();

// A host whose log holds the entries above and a real move of Tool, and the
// page on the history screen; every command the page sends is in `calls`.
async function screen(size = { width: 1120, height: 780 }, moveOptions = {}) {
  const now = Math.floor(Date.now() / 1000);
  const bin = fakePowerShell();
  const host = await startHost({ machine: description(now), env: { PATH: bin + path.delimiter + process.env.PATH } });
  open.push({ close: () => host.stop() });
  const moved = await host.call('move_run', { req: { selection: ['Tool||x64||' + U + '\\Tool'], to: 'D:\\Apps', ...moveOptions } });
  assert.deepEqual(moved.results[0].errors, []);
  const view = await openPage(host, size);
  open.push({ close: () => view.close() });
  const calls = await recordInvokes(view, host);
  await view.page.click('#nav-history');
  await view.page.waitForFunction(() => document.querySelectorAll('#hist-list .hist-item').length > 0);
  return { host, view, page: view.page, calls, journal: moved.results[0].journal };
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const hidden = (page, sel) => page.$eval(sel, (e) => e.classList.contains('hidden'));
const items = (page) => page.$$eval('#hist-list .hist-item', (els) => els.map((e) => ({
  title: e.querySelector('.hist-title').textContent,
  badge: e.querySelector('.badge').textContent,
  undo: e.querySelector('[data-hist-undo]') ? 'button' : null,
  note: [...e.querySelectorAll('.hist-undo.note')].map((n) => n.textContent).join(''),
})));
// Waits until the host has asked n dialogs in all.
async function asked(host, n) {
  await host.until(`${n} dialog(s) asked`, async () => (await host.dialogs()).asked.length >= n);
}

test('entries, totals and limit; undo with preview; clearing', async () => {
  const { page, host, calls, view, journal } = await screen();
  const total = 28;
  // Entering the screen loads 100 entries, newest first.
  assert.deepEqual(calls.filter((c) => c.cmd === 'history_list').map((c) => c.args), [{ limit: 100 }]);
  assert.equal(await text(page, '#hist-totals'), `${total} entrada(s) · 2 com desfazer`);
  assert.equal(await text(page, '#hist-file'), LOG);
  const first = await items(page);
  assert.equal(first.length, total);
  assert.match(first[0].title, /^Tool {2}-> {2}D:\\Apps\\Tool/);
  assert.deepEqual(first.slice(0, 4).map((i) => [i.badge, i.undo, i.note]), [
    ['feito', 'button', ''],
    ['feito', null, ''],
    ['falhou', null, ''],
    ['feito', null, 'o registro desta operação não existe mais, então não há como voltar'],
  ]);
  assert.equal(await hidden(page, '#hist-result'), true);

  // A limit of 20 shows 20 blocks; the badge still counts the whole file.
  await page.selectOption('#hist-limit', '20');
  await page.waitForFunction(() => document.querySelectorAll('#hist-list .hist-item').length === 20);
  assert.equal(await text(page, '#hist-totals'), `${total} entrada(s) · 2 com desfazer`);
  assert.deepEqual(calls.filter((c) => c.cmd === 'history_list').map((c) => c.args.limit), [100, 20]);
  await page.selectOption('#hist-limit', '0');
  await page.waitForFunction((n) => document.querySelectorAll('#hist-list .hist-item').length === n, total);

  // Refusing after the preview changes nothing and records nothing.
  await host.queueDialogs('Cancel');
  await page.click('#hist-list [data-hist-undo]');
  await asked(host, 1);
  const [box] = (await host.dialogs()).asked.slice(-1);
  assert.match(JSON.stringify(box.args), /Desfazer esta movimentação\?\\n\d+ referência\(s\) voltam para o lugar antigo/);
  // A refresh after the answer to the dialog: by then a confirmed undo would have been sent.
  const lists = calls.filter((c) => c.cmd === 'history_list').length;
  await page.click('#btn-hist-refresh');
  await host.until('the refresh', async () => calls.filter((c) => c.cmd === 'history_list').length > lists);
  assert.deepEqual(calls.filter((c) => c.cmd === 'history_undo').map((c) => c.args.apply), [false]);
  assert.equal((await host.call('history_list', { limit: 0 })).totals.total, total);

  await host.queueDialogs('Ok');
  await page.click('#hist-list [data-hist-undo]');
  // The list comes back with the undo on top and the move marked undone;
  // the answer stands under the entry that was clicked.
  await page.waitForFunction((n) => document.querySelectorAll('#hist-list .hist-item').length === n, total + 1);
  await page.waitForSelector('#hist-list .hist-undo-result .ok-msg');
  assert.match(await text(page, '#hist-list .hist-item:nth-child(2) .hist-undo-result'), new RegExp('^desfeito: \\d+ referência\\(s\\) voltam para o lugar antigo — .*' +
    journal.split('\\').pop().replace(/\./g, '\\.') + '$'));
  const after = await items(page);
  assert.match(after[0].title, /referência\(s\) restauradas \(Tool {2}-> {2}D:\\Apps\\Tool/);
  assert.deepEqual([after[1].undo, after[1].note], [null, 'já foi desfeito']);
  assert.deepEqual(calls.filter((c) => c.cmd === 'history_undo').map((c) => c.args.apply), [false, false, true]);
  await view.screenshot('history-undone-1120');

  // A clearing that fails says so; then one that works removes the 24 old ones.
  await host.fault(LOG, 'write');
  await host.queueDialogs('Ok');
  await page.click('#btn-hist-clear30');
  await page.waitForSelector('#err-history:not(.hidden)');
  assert.equal(await text(page, '#err-history'), 'Não consegui limpar o histórico:\nreescrever o histórico');
  await host.clearFaults();
  await host.queueDialogs('Ok');
  await page.click('#btn-hist-clear30');
  await page.waitForFunction(() => /antigas apagadas/.test(document.querySelector('#hist-result').textContent));
  assert.equal(await text(page, '#hist-result'), '24 entrada(s) antigas apagadas');
  assert.equal(await hidden(page, '#err-history'), true);
  await page.waitForFunction((n) => document.querySelectorAll('#hist-list .hist-item').length === n, total + 1 - 24);
  assert.equal(await text(page, '#hist-totals'), `${total + 1 - 24} entrada(s) · 2 com desfazer`);

  await page.click('#btn-en');
  assert.equal(await text(page, '#hist-totals'), `${total + 1 - 24} entry(ies) · 2 undoable`);
  assert.equal((await items(page))[1].note, 'already undone');
  // No text the page owns stays Portuguese: the kinds and badges follow the switch.
  assert.deepEqual(await page.$$eval('#hist-list .hist-item b', (els) => [...new Set(els.map((e) => e.textContent))]),
    ['undo move', 'move program', 'folder image', 'cleanup']);
  assert.doesNotMatch(await text(page, '#hist-list'), /\b(feito|falhou|desfazer mover|limpeza|imagem de pasta|mover programa)\b/);
  assert.deepEqual(view.errors, []);
});

test('an empty history; the layout in two columns, in one at 1000 px', async () => {
  for (const width of [1120, 1000]) {
    const { page, view, host } = await screen({ width, height: 780 });
    const boxes = await page.$$eval('#view-history .history-layout > .card', (els) => els.map((e) => {
      const r = e.getBoundingClientRect();
      return { left: r.left, top: r.top, width: r.width };
    }));
    assert.equal(boxes.length, 2);
    if (width === 1120) {
      assert.ok(boxes[1].left > boxes[0].left + boxes[0].width, JSON.stringify(boxes));
      assert.ok(boxes[1].width >= 300);
      // 1.45 : 0.95, within a pixel or two of rounding.
      assert.ok(Math.abs(boxes[0].width / boxes[1].width - 1.45 / 0.95) < 0.02, JSON.stringify(boxes));
    } else {
      assert.equal(boxes[1].left, boxes[0].left);
      assert.ok(boxes[1].top > boxes[0].top);
    }
    await view.screenshot(`history-${width}`);
    if (width === 1000) {
      // A log that is gone reads as an empty history.
      await host.call('history_clear', { olderThanDays: 1 });
      const file = path.join(host.machine, 'drives', 'C', 'ProgramData', 'KibraxPage', 'history.jsonl');
      writeFileSync(file, '');
      await page.click('#btn-hist-refresh');
      await page.waitForSelector('#hist-list .empty');
      assert.equal(await text(page, '#hist-list .empty'), 'nada registrado ainda');
      assert.equal(await text(page, '#hist-totals'), '0 entrada(s) · 0 com desfazer');
    }
    assert.deepEqual(view.errors, []);
  }
});

test('the screen opened while the page is still loading stays open', async () => {
  const host = await startHost({ machine: description(Math.floor(Date.now() / 1000)) });
  open.push({ close: () => host.stop() });
  const view = await openPage(host);
  open.push({ close: () => view.close() });
  const { page } = view;
  // The program list, the last of the start-up loads, waits until the
  // history screen is up.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/invoke', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.cmd === 'scan_programs') await held;
    await route.continue();
  });
  await page.goto('about:blank');
  await page.goto(host.url);
  await page.click('#nav-history');
  await page.waitForSelector('#hist-list .hist-item');
  release();
  // The end of start-up runs as soon as the list has been read.
  await page.waitForFunction(() => state.programs.length > 0);
  assert.equal(await hidden(page, '#view-history'), false);
  assert.equal(await hidden(page, '#view-home'), true);
  assert.deepEqual(view.errors, []);
});

// An undo that did not finish (the disk refuses the copy back) is shown as
// the move screen shows it: its summary and problems, no green "desfeito";
// its retry finishes it, and the move list is read again after it.
test('an undo from the history that did not finish says so, and the move list follows the undo', async () => {
  // The old folder is gone after the move: the undo has to copy it back.
  const { page, host } = await screen(undefined, { delete_source: true, create_junction: false });
  const root = () => page.evaluate(() => state.programs.find((p) => p.name === 'Tool').root);
  assert.equal(await root(), 'D:\\Apps\\Tool');
  await host.fault(TOOL + '\\data\\big.bin', 'write', 28);
  await host.queueDialogs('Ok');
  await page.click('#hist-list [data-hist-undo]');
  await page.waitForSelector('#hist-list .hist-undo-result .warnbox');
  const shown = await text(page, '#hist-list .hist-undo-result');
  assert.match(shown, /^O desfazer não terminou: confira o motivo abaixo e clique em Desfazer de novo\./);
  assert.match(shown, /ATENÇÃO: o desfazer não terminou; o programa continua em D:\\Apps\\Tool/);
  assert.equal(await page.$$eval('#hist-list .hist-undo-result .ok-msg', (e) => e.length), 0);
  await host.clearFaults();
  // The entry stays open for the retry, which finishes.
  await page.waitForSelector('#hist-list [data-hist-undo]');
  await host.queueDialogs('Ok');
  await page.click('#hist-list [data-hist-undo]');
  await page.waitForSelector('#hist-list .hist-undo-result .ok-msg');
  await host.until('the move list read again', async () => (await root()) === 'C:\\Program Files\\Tool');
  await page.click('#nav-move');
  assert.match(await page.$eval('#list label.item', (e) => e.title), /C:\\Program Files\\Tool$/);
});
