// The cleanup and space screen in Chromium against the real commands on a
// test machine: the junk places with their ticks, the risk box and the run
// bar, a real cleaning with its confirmation and follow-up loads, and the
// big-file search with its drive selector and minimum.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';

import { startHost, openPage, makeMachine, recordConfirms, confirmsAnswered, recordInvokes, closeAtEnd, machinePath } from './lib/harness.mjs';

const GiB = 1024 ** 3;
const MiB = 1024 ** 2;
const LOCAL = 'C:\\Users\\ana\\AppData\\Local';
const TEMP = LOCAL + '\\Temp';

function description() {
  return {
    drives: [
      { letter: 'C', total_bytes: 256 * GiB, free_bytes: 100 * GiB },
      { letter: 'D', label: 'Dados', total_bytes: 1000 * GiB, free_bytes: 800 * GiB },
      { letter: 'E', label: '', filesystem: 'FAT32', kind: 'removable', total_bytes: 32 * GiB, free_bytes: 16 * GiB },
      { letter: 'R', label: 'RAM', filesystem: 'NTFS', kind: 'ram', total_bytes: GiB, free_bytes: GiB },
    ],
    folders: ['C:\\Windows\\Minidump'],
    files: [
      { path: TEMP + '\\a.tmp', size: 2048 },
      { path: TEMP + '\\x\\b.tmp', size: 1024 },
      { path: 'C:\\Windows\\Temp\\t.log', size: 4096 },
      { path: LOCAL + '\\npm-cache\\p.tgz', size: 3000 },
      { path: 'C:\\Windows.old\\w.dll', size: 10000 },
      { path: LOCAL + '\\Docker\\wsl\\disk.vhdx', size: 500 },
      { path: 'D:\\Jogos\\jogo.iso', size: 12 * MiB },
      { path: 'D:\\Windows\\velho.bin', size: 11 * MiB },
      { path: 'D:\\pequeno.bin', size: MiB },
    ],
  };
}

const open = closeAtEnd();

async function screen(width = 1120, machineDescription = description()) {
  const machine = makeMachine(machineDescription);
  const host = await startHost({ machine });
  open.push({ close: () => host.stop() });
  const view = await openPage(host, { width, height: 860 });
  open.push({ close: () => view.close() });
  const calls = await recordInvokes(view, host);
  await view.page.waitForFunction(() => state.info !== null);
  await view.page.click('#nav-clean');
  await view.page.waitForFunction(() => document.querySelectorAll('#clean-list .crow').length > 0);
  return { host, view, page: view.page, calls, machine };
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const rows = (page) => page.$$eval('#clean-list .crow', (els) => els.map((e) => [
  e.querySelector('.cname').textContent, e.querySelector('.csize').textContent,
  e.className, e.querySelector('input').checked]));

test('junk places, ticks, the risk box and the run bar', async () => {
  const { page, view, calls } = await screen();
  assert.deepEqual(calls.filter((c) => c.cmd === 'list_junk').length, 1);
  assert.deepEqual(await rows(page), [
    ['Arquivos temporários do Windows', '4.0 KB · 1 arquivos', 'crow on', true],
    ['Temporários do usuário', '3.0 KB · 2 arquivos', 'crow on', true],
    ['Cache npm', '2.9 KB · 1 arquivos', 'crow on', true],
  ]);
  assert.equal(await text(page, '#clean-list .crow:nth-child(3) .cnote'), 'o próximo npm install baixa de novo');
  assert.equal(await text(page, '#clean-summary'), '9.9 KB · 4 arquivos');
  assert.equal(await text(page, '#clean-detail'), '3 lugar(es) marcado(s) · só o que é seguro por padrão');
  assert.equal(await text(page, '#btn-clean'), 'Liberar até 9.9 KB');
  assert.equal(await page.$eval('#btn-clean', (b) => b.disabled), false);
  assert.equal(await page.$eval('#clean-result', (e) => e.classList.contains('hidden')), true);
  for (const width of [1120, 1000]) {
    await page.setViewportSize({ width, height: 860 });
    await view.screenshot('cleanup-junk-' + width);
  }

  // The risky places show unticked; ticking one counts it, unticking the box drops it.
  await page.check('#clean-risk');
  const risky = await rows(page);
  assert.deepEqual(risky.map((r) => [r[0], r[2], r[3]]), [
    ['Instalação anterior do Windows', 'crow risk', false],
    ['Arquivos temporários do Windows', 'crow on', true],
    ['Temporários do usuário', 'crow on', true],
    ['Cache npm', 'crow on', true],
    ['Cache do Docker', 'crow risk', false],
  ]);
  await view.screenshot('cleanup-risk-1000');
  await page.check('#clean-list .crow:nth-child(1) input');
  assert.equal(await text(page, '#clean-summary'), '19.7 KB · 5 arquivos');
  assert.equal(await text(page, '#clean-detail'), '4 lugar(es) marcado(s)');
  assert.equal(await page.$eval('#clean-list .crow:nth-child(1)', (e) => e.className), 'crow risk on');
  await page.uncheck('#clean-risk');
  assert.equal((await rows(page)).length, 3);
  assert.equal(await text(page, '#clean-summary'), '9.9 KB · 4 arquivos');
  await page.check('#clean-risk');
  assert.equal((await rows(page))[0][3], false);
  await page.uncheck('#clean-risk');

  // Nothing ticked: the idle texts and a disabled button.
  for (let i = 1; i <= 3; i++) await page.uncheck(`#clean-list .crow:nth-child(${i}) input`);
  assert.equal(await text(page, '#clean-summary'), 'Nada marcado');
  assert.equal(await text(page, '#clean-detail'), 'Marque o que pode sair; o tamanho aparece aqui antes.');
  assert.equal(await text(page, '#btn-clean'), 'Liberar');
  assert.equal(await page.$eval('#btn-clean', (b) => b.disabled), true);

  // In English the run bar follows the language.
  await page.evaluate(() => { lang = 'en'; renderCleanRun(); });
  assert.equal(await text(page, '#clean-summary'), 'Nothing ticked');
  assert.deepEqual(view.errors, []);
});

test('a real cleaning asks first, cleans the ticked places and loads the list and the drives again', async () => {
  const { page, view, host, calls, machine } = await screen();
  await recordConfirms(page);
  await page.uncheck('#clean-list .crow:nth-child(1) input');  // C:\Windows\Temp stays

  // A refusal sends nothing.
  await host.queueDialogs('Cancel');
  await page.click('#btn-clean');
  assert.deepEqual(await confirmsAnswered(page, 1), [false]);
  assert.equal(calls.filter((c) => c.cmd === 'clean_junk').length, 0);
  const { asked } = await host.dialogs();
  assert.equal(asked[0].args.message, 'Vou apagar de verdade o que está marcado. Arquivos em uso são deixados de lado. Continuar?');

  await host.queueDialogs('Ok');
  const loads = calls.filter((c) => c.cmd === 'list_junk').length;
  await page.click('#btn-clean');
  await page.waitForFunction(() => !document.getElementById('clean-result').classList.contains('hidden'));
  await page.waitForFunction(() => !cleanState.busy);
  const sent = calls.filter((c) => c.cmd === 'clean_junk');
  assert.deepEqual(sent.map((c) => c.args), [{ paths: [TEMP + '\\', LOCAL + '\\npm-cache'], forReal: true }]);
  const after = calls.slice(calls.indexOf(sent[0]) + 1).map((c) => c.cmd);
  assert.deepEqual(after.filter((c) => c === 'list_junk' || c === 'list_drives'), ['list_junk', 'list_drives']);
  assert.equal(calls.filter((c) => c.cmd === 'list_junk').length, loads + 1);
  assert.equal(await text(page, '#clean-result'), '5.9 KB liberados3 arquivos');
  assert.equal(await page.$eval('#clean-result .badge', (e) => e.className), 'badge ok');

  assert.equal(existsSync(machinePath(machine, TEMP + '\\a.tmp')), false);
  assert.equal(existsSync(machinePath(machine, TEMP + '\\x')), false);
  assert.equal(existsSync(machinePath(machine, TEMP)), true);
  assert.equal(existsSync(machinePath(machine, LOCAL + '\\npm-cache\\p.tgz')), false);
  assert.equal(existsSync(machinePath(machine, 'C:\\Windows\\Temp\\t.log')), true);
  assert.equal(existsSync(machinePath(machine, 'C:\\Windows.old\\w.dll')), true);

  // The list is loaded again: the emptied places are gone, the ticks are the defaults.
  assert.deepEqual(await rows(page), [['Arquivos temporários do Windows', '4.0 KB · 1 arquivos', 'crow on', true]]);
  assert.equal(await text(page, '#btn-clean'), 'Liberar até 4.0 KB');
  await view.screenshot('cleanup-cleaned-1120');

  // Cleaning again what is already empty: a warning badge of 0 bytes.
  await page.evaluate(() => { cleanState.groups.push({ name: 'Vazio', path: 'C:\\Windows\\Minidump', bytes: 1, files: 1, enabled_by_default: true, note: null }); cleanState.chosen = new Set(['C:\\Windows\\Minidump']); renderCleanList(); renderCleanRun(); });
  await host.queueDialogs('Ok');
  const before = calls.filter((c) => c.cmd === 'clean_junk').length;
  await page.click('#btn-clean');
  await page.waitForFunction((n) => !cleanState.busy && document.querySelector('#clean-result .badge.warn'));
  assert.equal(calls.filter((c) => c.cmd === 'clean_junk').length, before + 1);
  assert.equal(await text(page, '#clean-result'), '0 B liberados0 arquivos');
  assert.deepEqual(view.errors, []);
});

// TEMP set to the profile: that place is shown below the list for what it
// is, with the program's reason (inside the page's own line in English),
// and can never be ticked or counted.
test('a junk place that holds the user folder is shown left out, with its reason', async () => {
  const { page, view } = await screen(1120, { ...description(), env: { TEMP: 'C:\\Users\\ana' } });
  const reason = 'não é lixo: é ou contém a pasta do usuário C:\\Users\\ana';
  assert.deepEqual((await rows(page)).map((r) => r[0]), ['Arquivos temporários do Windows', 'Cache npm']);
  const leftOut = () => page.$$eval('#clean-left-list .crow', (els) => els.map((e) => [
    e.querySelector('.cname').textContent, e.querySelector('.cnote').textContent, e.querySelector('.creason').textContent,
    e.querySelector('input').checked, e.querySelector('input').disabled]));
  assert.equal(await page.$eval('#clean-left', (e) => !e.classList.contains('hidden') && e.offsetParent !== null), true);
  assert.equal(await text(page, '#clean-left .clean-left-title'), 'Deixados de fora: não são lixo');
  assert.deepEqual(await leftOut(), [['Temporários do usuário', 'C:\\Users\\ana\\', 'Motivo: ' + reason, false, true]]);
  const summary = await text(page, '#clean-summary');
  await page.$eval('#clean-left-list input', (e) => e.click());
  await page.click('#clean-left-list .cname');
  assert.equal(await page.$eval('#clean-left-list input', (e) => e.checked), false);
  assert.equal(await text(page, '#clean-summary'), summary);
  await page.check('#clean-risk');
  assert.equal((await rows(page)).some((r) => r[0] === 'Temporários do usuário'), false);
  for (const width of [1120, 1000]) {
    await page.setViewportSize({ width, height: 860 });
    await view.screenshot('cleanup-left-out-' + width);
  }

  await page.click('#btn-en');
  assert.equal(await text(page, '#clean-left .clean-left-title'), 'Left out: not junk');
  assert.deepEqual((await leftOut())[0][2], 'It is, or holds, a user folder. The program says: “' + reason + '”');
  await view.screenshot('cleanup-left-out-en-1000');
  assert.deepEqual(view.errors, []);
});

test('big files: drives, minimum, system files and an empty answer', async () => {
  const { page, view, calls } = await screen(1000);
  await page.click('#clean-tab-big');
  assert.equal(await page.$eval('#clean-pane-junk', (e) => e.classList.contains('hidden')), true);
  const options = await page.$$eval('#big-drive option', (els) => els.map((e) => [e.value, e.textContent]));
  assert.deepEqual(options, [
    ['C:\\', 'C:\\ · Windows (100 GB livres)'],
    ['D:\\', 'D:\\ · Dados (800 GB livres)'],
    ['E:\\', 'E:\\ · Disco E: (16.0 GB livres)'],
  ]);
  await page.selectOption('#big-drive', 'D:\\');
  await page.fill('#big-min', '10');
  await page.click('#btn-big-scan');
  await page.waitForFunction(() => document.querySelectorAll('#big-list .crow').length > 0 && !document.getElementById('btn-big-scan').disabled);
  const found = await page.$$eval('#big-list .crow', (els) => els.map((e) => [
    e.querySelector('.cname').textContent, e.querySelector('.cname').title, e.className,
    e.querySelector('.badge')?.textContent ?? null, e.querySelector('.csize').textContent]));
  assert.deepEqual(found, [
    ['D:\\Jogos\\jogo.iso', 'D:\\Jogos\\jogo.iso', 'crow', null, '12.0 MB'],
    ['D:\\Windows\\velho.bin', 'D:\\Windows\\velho.bin', 'crow risk', 'Sistema', '11.0 MB'],
  ]);
  assert.equal(await text(page, '#big-status'), '2 arquivo(s) grande(s)');
  for (const width of [1000, 1120]) {
    await page.setViewportSize({ width, height: 860 });
    await view.screenshot('cleanup-big-' + width);
  }

  // The minimum sent: 5 and -100 become 10, 0 and an empty field 500.
  for (const typed of ['5', '-100', '0', '', '1000']) {
    const n = calls.filter((c) => c.cmd === 'find_big').length;
    await page.fill('#big-min', typed);
    await page.click('#btn-big-scan');
    await page.waitForFunction((k) => !document.getElementById('btn-big-scan').disabled && document.getElementById('big-status').textContent !== 'Procurando…', n);
    await page.waitForFunction(() => !document.getElementById('big-list').classList.contains('hidden'));
  }
  assert.deepEqual(calls.filter((c) => c.cmd === 'find_big').map((c) => c.args), [
    { drive: 'D:\\', minMb: 10, seconds: 10, limit: 30 },
    { drive: 'D:\\', minMb: 10, seconds: 10, limit: 30 },
    { drive: 'D:\\', minMb: 10, seconds: 10, limit: 30 },
    { drive: 'D:\\', minMb: 500, seconds: 10, limit: 30 },
    { drive: 'D:\\', minMb: 500, seconds: 10, limit: 30 },
    { drive: 'D:\\', minMb: 1000, seconds: 10, limit: 30 },
  ]);
  assert.equal(await text(page, '#big-list .empty'), 'nenhum arquivo acima desse tamanho encontrado');
  assert.equal(await text(page, '#big-status'), '');
  await view.screenshot('cleanup-big-empty-1120');
  assert.deepEqual(view.errors, []);
});
