// The passport pane, the keys tab, the report card and the dead-PC rescue
// screen in Chromium against the real test host, on a test machine with a
// fake winget and PowerShell and a dead PC's disk as drive E:.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { startHost, openPage, makeMachine, tempDir, machinePath, textOf, isShown, shootWidths } from './lib/harness.mjs';
import { openMockPage, closeBrowser } from './fixtures/mock-page.mjs';
import { machineAnswers } from './fixtures/machine-answers.mjs';
import { settle } from './fixtures/settle.mjs';

after(closeBrowser);

const UN = 'HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\';
const sz = (name, data) => ({ name, data });

// winget prints its table with a spinner and colours; an install of
// Fail.App fails; every call is logged.
function fakeTools(dir) {
  mkdirSync(dir, { recursive: true });
  const log = path.join(dir, 'calls.log');
  writeFileSync(path.join(dir, 'winget'), `#!/bin/sh
echo "$*" >> '${log}'
case "$1" in
  list) printf '\\r  - \\r  | \\r      \\r\\033[1mName                 Id                 Version\\033[0m\\r\\n'
        printf -- '-----------------------------------------------\\r\\n'
        printf 'Mozilla Firefox      Mozilla.Firefox    128.0\\r\\n'
        printf 'Jogo                 Vendor.Jogo        1.0\\r\\n' ;;
  install) if [ "$3" = "Fail.App" ]; then printf 'Falha na instalação: hash\\r\\n' >&2; exit 1; fi
        printf '\\033[32mInstalado com êxito\\033[0m\\r\\n' ;;
esac
`);
  writeFileSync(path.join(dir, 'powershell'), `#!/bin/sh
case "$*" in
  *SoftwareLicensingProduct*) echo T83GX ;;
  *OA3xOriginalProductKey*) echo W269N-WFGWX-YVC9B-4J6C9-T83GX ;;
esac
`);
  chmodSync(path.join(dir, 'winget'), 0o755);
  chmodSync(path.join(dir, 'powershell'), 0o755);
  return log;
}

const oldPassport = {
  schema: 'kibrax/passport/1', created: 1700000000, host: 'PC-VELHO', user: 'ana', os: 'Windows 10 Pro',
  arch: 'x86_64', machine_id: 'another-pc', disks: [], counts: { installed: 4, movable: 2, needs_admin: 0 },
  programs: [
    { name: 'Mozilla Firefox', version: '128.0', publisher: null, arch: 'x64', root: null, estimated_size_kb: null, movable: true, note: null, winget_id: 'Mozilla.Firefox' },
    { name: 'Jogo Online', version: null, publisher: null, arch: 'x64', root: null, estimated_size_kb: null, movable: false, note: 'traz anti-cheat', winget_id: 'Vendor.Jogo' },
    { name: 'Quebrado', version: null, publisher: null, arch: 'x64', root: null, estimated_size_kb: null, movable: true, note: null, winget_id: 'Fail.App' },
    { name: 'Sem winget', version: null, publisher: null, arch: 'x64', root: null, estimated_size_kb: null, movable: false, note: null, winget_id: null },
  ],
  keys: [], notes: [],
};

const description = {
  env: { KIBRAX_DATA_DIR: 'C:\\KibraxData' },
  drives: [{ letter: 'E', label: 'Velho', filesystem: 'NTFS', kind: 'fixed', total_bytes: 512 * 1024 ** 3, free_bytes: 1024 ** 3 }],
  registry: [
    { key: UN + 'Firefox', values: [sz('DisplayName', 'Mozilla Firefox')] },
    { key: 'HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion', values: [sz('ProductId', '00330-80000-00000-AA000')] },
    { key: 'HKLM\\SOFTWARE\\Microsoft\\Cryptography', values: [sz('MachineGuid', 'this-pc')] },
  ],
  folders: ['E:\\Windows\\System32\\config'],
  files: [
    { path: 'C:\\Users\\ana\\Documents\\velho.json', text: JSON.stringify(oldPassport, null, 2) },
    { path: 'E:\\Users\\Bia\\Documents\\carta.txt', text: 'Querida Bia' },
    { path: 'E:\\Users\\Bia\\Pictures\\praia.jpg', size: 5000 },
  ],
  hives: [{
    path: 'E:\\Windows\\System32\\config\\SOFTWARE',
    keys: [
      { key: 'Microsoft\\Windows NT\\CurrentVersion', values: [sz('ProductName', 'Windows 10 Pro'), sz('DisplayVersion', '22H2'), sz('CurrentBuild', '19045')] },
      { key: 'Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zip', values: [sz('DisplayName', '7-Zip')] },
    ],
  }],
};

let host;
let view;
let machineDir;
let wingetLog;
const shots = [];
before(async () => {
  const { dir } = tempDir('kibrax-page-tools-');
  wingetLog = fakeTools(dir);
  machineDir = makeMachine(description);
  host = await startHost({ machine: machineDir, env: { PATH: dir + path.delimiter + process.env.PATH } });
  view = await openPage(host);
});
after(async () => { if (view) await view.close(); if (host) await host.stop(); });

const text = (sel) => textOf(view, sel);
const shown = (sel) => isShown(view, sel);
const shootBoth = (name) => shootWidths(view, name, shots);
const hostFile = (win) => machinePath(machineDir, win);

test('passport pane: preview, save, open an old PC passport and its winget checklist', async () => {
  const p = view.page;
  await p.click('#nav-migrate');
  await p.click('#mig-tab-passport');
  await p.waitForFunction(() => /passaporte :/.test(document.querySelector('#pass-text')?.textContent || ''));
  assert.equal(await p.inputValue('#pass-out'), 'C:\\Users\\ana\\Documents\\kibrax-passaporte.json');
  assert.match(await text('#pass-result'), /1 programa\(s\)/);

  await p.fill('#pass-out', 'C:\\Users\\ana\\Documents\\novo\\meu.json');
  await p.click('#btn-pass-create');
  await p.waitForFunction(() => /gravado em/.test(document.querySelector('#pass-result')?.textContent || ''));
  assert.ok(existsSync(hostFile('C:\\Users\\ana\\Documents\\novo\\meu.json')));

  // This PC's own passport: no "another PC" badge.
  await p.fill('#pass-file', 'C:\\Users\\ana\\Documents\\novo\\meu.json');
  await p.click('#btn-pass-open');
  await p.waitForFunction(() => /já existem aqui/.test(document.querySelector('#pass-result')?.textContent || ''));
  assert.doesNotMatch(await text('#pass-result'), /veio de outro PC/);

  await p.fill('#pass-file', 'C:\\Users\\ana\\Documents\\velho.json');
  await p.click('#btn-pass-open');
  await p.waitForFunction(() => /veio de outro PC/.test(document.querySelector('#pass-result')?.textContent || ''));
  assert.match(await text('#pass-here'), /^1 programa\(s\) deste passaporte já existem aqui$/);
  assert.ok(await shown('#winget-wrap'));
  assert.equal(await text('#wg-count'), '2 disponível(is)');
  const rows = await p.$$eval('#wg-list .crow', (els) => els.map((e) => ({
    name: e.querySelector('.cname').textContent, note: e.querySelector('.cnote').textContent,
    checked: e.querySelector('input').checked, disabled: e.querySelector('input').disabled,
    badge: e.querySelector('.badge').className + ' ' + e.querySelector('.badge').textContent })));
  assert.deepEqual(rows, [
    { name: 'Jogo Online', note: 'Vendor.Jogo · não movível · ideal via winget · traz anti-cheat', checked: true, disabled: false, badge: 'badge warn winget' },
    { name: 'Mozilla Firefox', note: 'Mozilla.Firefox · já instalado aqui', checked: false, disabled: true, badge: 'badge ok já instalado aqui' },
    { name: 'Quebrado', note: 'Fail.App · Fail.App', checked: true, disabled: false, badge: 'badge winget' },
  ]);

  await p.click('#btn-wg-dry');
  // The box shows the run working first; the answer replaces it.
  await p.waitForFunction(() => /simulado/.test(document.querySelector('#wg-result')?.textContent || ''));
  assert.match(await text('#wg-result'), /simulado.*Jogo Online.*winget install --id Vendor\.Jogo -e/s);
  assert.ok(!existsSync(wingetLog) || !readFileSync(wingetLog, 'utf8').includes('install'), 'a simulation installs nothing');
  await shootBoth('passport');

  await host.queueDialogs('Ok');
  await p.click('#btn-wg-run');
  await p.waitForFunction(() => /FALHOU/.test(document.querySelector('#wg-result')?.textContent || ''));
  const results = await p.$$eval('#wg-result .crow', (els) => els.map((e) => e.textContent));
  assert.deepEqual(results, ['instaladoJogo OnlineInstalado com êxito', 'FALHOUQuebradoFalha na instalação: hash']);
  assert.deepEqual((await host.dialogs()).asked.at(-1).args.message,
    'Vou instalar os programas marcados usando o winget do Windows. Continuar?');

  // A plan that fails is said in the error box, not silently hidden.
  await p.route('**/invoke', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.cmd === 'passport_winget_plan') await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ err: 'abrir C:\\x.json' }) });
    else await route.continue();
  });
  await p.click('#btn-pass-open');
  await p.waitForFunction(() => !document.querySelector('#err-passport').classList.contains('hidden'));
  assert.equal(await text('#err-passport'), 'não consegui montar a lista do winget: abrir C:\\x.json');
  assert.equal(await shown('#winget-wrap'), false);
  await p.unroute('**/invoke');

  await p.fill('#pass-file', '  ');
  await p.click('#btn-pass-open');
  assert.equal(await text('#err-passport'), 'escolha o arquivo do passaporte');
  assert.deepEqual(view.errors, []);
});

test('keys tab: masked, then in full, then saved to an owner-only file', async () => {
  const p = view.page;
  await p.click('#nav-backup');
  await p.click('#bkp-tab-keys');
  assert.equal(await shown('#btn-keys-show'), false);
  await p.click('#btn-keys-find');
  await p.waitForFunction(() => document.querySelectorAll('#keys-result .crow').length === 4);
  const masked = await p.$$eval('#keys-result .crow', (els) => els.map((e) => [e.classList.contains('risk'), e.querySelector('.csize').textContent]));
  assert.deepEqual(masked, [[true, 'não encontrado'], [false, 'XXXXX-XXXXX-XXXXX-XXXXX-T83GX'],
    [false, 'XXXXX-XXXXX-XXXXX-XXXXX-T83GX'], [false, '00330-80000-00000-AA000']]);
  await p.click('#btn-keys-show');
  await p.waitForFunction(() => /W269N/.test(document.querySelector('#keys-result')?.textContent || ''));
  await p.click('#btn-keys-save');
  await p.waitForFunction(() => /salvo em/.test(document.querySelector('#keys-result')?.textContent || ''));
  const file = hostFile('C:\\Users\\ana\\Documents\\kibrax-chaves.txt');
  assert.match(readFileSync(file, 'utf8'), /\n {2}W269N-WFGWX-YVC9B-4J6C9-T83GX\n/);
  assert.equal(statSync(file).mode & 0o777, 0o600);
  await shootBoth('keys');
  assert.deepEqual(view.errors, []);
});

test('report card writes the report with the brand and the passport', async () => {
  const p = view.page;
  await p.click('#nav-history');
  await p.waitForFunction(() => document.querySelector('#rep-out').value !== '');
  assert.equal(await p.inputValue('#rep-out'), 'C:\\Users\\ana\\Documents\\kibrax-relatorio.html');
  await p.fill('#rep-brand', '  Bancada do Zé ');
  await p.fill('#rep-passport', 'C:\\Users\\ana\\Documents\\velho.json');
  await p.uncheck('#rep-open');
  await p.click('#btn-rep-gen');
  await p.waitForFunction(() => !document.querySelector('#rep-result').classList.contains('hidden'));
  assert.equal(await text('#rep-result'), 'relatório salvo em C:\\Users\\ana\\Documents\\kibrax-relatorio.html');
  const html = readFileSync(hostFile('C:\\Users\\ana\\Documents\\kibrax-relatorio.html'), 'utf8');
  assert.match(html, /<div class="brand">Bancada do Zé<span class="powered">/);
  assert.match(html, /winget install --id Vendor\.Jogo/);
  await p.fill('#rep-passport', 'C:\\nada.json');
  await p.click('#btn-rep-gen');
  await p.waitForFunction(() => !document.querySelector('#err-report').classList.contains('hidden'));
  assert.equal(await text('#err-report'), 'abrir C:\\nada.json: No such file or directory (os error 2)');
  await shootBoth('report-card');
  assert.deepEqual(view.errors, []);
});

test('rescue screen: scan the dead disk, copy a folder, write its passport', async () => {
  const p = view.page;
  await p.click('#nav-rescue');
  await p.waitForFunction(() => document.querySelectorAll('#rs-drive-chips .dchip').length > 0);
  const chips = await p.$$eval('#rs-drive-chips .dchip b', (els) => els.map((e) => e.textContent));
  assert.ok(!chips.includes('C:\\') && chips.includes('E:\\'), `chips: ${chips}`);
  assert.ok(await shown('#rs-empty-state'));
  await p.click('#rs-drive-chips .dchip:has-text("E:")');
  assert.equal(await p.inputValue('#rs-root'), 'E:\\');
  await p.click('#btn-rs-scan');
  await p.waitForFunction(() => !document.querySelector('#rs-info').classList.contains('hidden'));
  assert.equal(await shown('#rs-empty-state'), false);
  assert.match(await text('#rs-info .kv'), /Windows 10 Pro 22H2 \(build 19045\).*—.*1/s);
  const folders = await p.$$eval('#rs-folders .crow .cname', (els) => els.map((e) => e.textContent));
  assert.deepEqual(folders, ['Bia / Documents', 'Bia / Pictures']);
  assert.match(await text('#rs-notes'), /somente leitura|só-leitura/);

  await p.locator('#rs-folders .crow', { hasText: 'Bia / Documents' }).locator('button').click();
  await p.waitForFunction(() => !document.querySelector('#rs-result').classList.contains('hidden'));
  assert.match(await text('#rs-result'), /^resgatado1 arquivos11 B/);
  assert.equal(readFileSync(hostFile('C:\\Users\\ana\\Documents\\Kibrax Resgate\\Bia\\Documents\\carta.txt'), 'utf8'), 'Querida Bia');
  await shootBoth('rescue');

  // A copy with a file that cannot be read says so, with the error.
  await host.fault('E:\\Users\\Bia\\Pictures\\praia.jpg', 'read');
  await p.locator('#rs-folders .crow', { hasText: 'Bia / Pictures' }).locator('button').click();
  await p.waitForFunction(() => /com falhas/.test(document.querySelector('#rs-result')?.textContent || ''));
  assert.match(await text('#rs-errors'), /praia\.jpg/);
  await host.clearFaults();

  // A copy stopped by another long job says it was stopped.
  await p.route('**/invoke', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.cmd !== 'rescue_folder') return route.continue();
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: {
      bytes: 0, cancelled: true, errors: [], files: 0, skipped: 0, target: 'C:\\x', verified: 0 } }) });
  });
  await p.locator('#rs-folders .crow', { hasText: 'Bia / Documents' }).locator('button').click();
  await p.waitForFunction(() => /interrompido/.test(document.querySelector('#rs-result')?.textContent || ''));
  assert.equal(await p.$eval('#rs-result .badge', (e) => e.className), 'badge warn');
  await p.unroute('**/invoke');

  await p.click('#btn-rs-passport');
  await p.waitForFunction(() => /passaporte salvo em/.test(document.querySelector('#rs-result')?.textContent || ''));
  assert.ok(existsSync(hostFile('C:\\Users\\ana\\Documents\\kibrax-passaporte-resgate.json')));

  await p.fill('#rs-root', 'C:\\Users');
  await p.click('#btn-rs-scan');
  await p.waitForFunction(() => /Pasta Windows não encontrada/.test(document.querySelector('#rs-info')?.textContent || ''));
  assert.equal(await shown('#rs-actions'), false);
  assert.deepEqual(view.errors, []);
});

test('a winget run shows it is working, then its own rows; the list follows the language', async () => {
  const rows = [
    { name: 'Git', winget_id: 'Git.Git', already_installed: false, movable: true },
    { name: 'VLC', winget_id: 'VideoLAN.VLC', already_installed: true, movable: true },
  ];
  const p = await openMockPage({ answers: machineAnswers({
    passport_open: { counts: {}, text: 'passaporte' },
    passport_winget_plan: rows,
    passport_winget_reinstall: [{ name: 'Git', ok: true, detail: 'simulado: winget install Git.Git' }],
  }) });
  const { page } = p;
  await settle(page);
  await page.click('.nav-item[data-view="migrate"]');
  await page.click('#mig-tab-passport');
  await page.fill('#pass-file', 'D:\\passaporte.json');
  await page.click('#btn-pass-open');
  await page.waitForSelector('#winget-wrap:not(.hidden)');
  assert.equal(await page.textContent('#wg-count'), '1 disponível(is)');
  await page.click('#btn-wg-dry');
  await page.waitForSelector('#wg-result .badge');
  assert.match(await page.textContent('#wg-result'), /simulado: winget install Git\.Git/);

  // The real run: the simulated rows go at once and the box says winget works.
  await page.evaluate(() => window.__mock.setAnswer('passport_winget_reinstall', { wait: true }));
  await page.click('#btn-wg-run');
  await page.waitForFunction(() => window.__mock.pending.length === 1);
  assert.equal(await page.textContent('#wg-result'), 'Instalando com o winget… pode levar alguns minutos.');
  assert.equal(await page.$$eval('#wg-result .spin', (e) => e.length), 1);
  assert.equal(await page.isDisabled('#btn-wg-run'), true);
  await p.screenshot('passport-winget-running-1120');
  await page.evaluate(() => window.__mock.settle('passport_winget_reinstall', [{ name: 'Git', ok: true, detail: 'ok' }]));
  await page.waitForSelector('#wg-result .badge');
  assert.equal(await page.textContent('#wg-result .badge'), 'instalado');

  await page.click('#btn-en');
  assert.equal(await page.textContent('#wg-count'), '1 available');
  assert.deepEqual(p.errors, []);
  await p.close();
});
