// The packs screen in Chromium against the real test host: detection on a
// test machine with SSH keys, Git settings and a Steam library, an export,
// the inspection of the pack and its simulated and real restore with a
// fake icacls.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { startHost, openPage, makeMachine, tempDir, machinePath, textOf, isShown, shootWidths } from './lib/harness.mjs';
import { openMockPage, closeBrowser } from './fixtures/mock-page.mjs';
import { machineAnswers } from './fixtures/machine-answers.mjs';

const description = {
  env: { KIBRAX_DATA_DIR: 'C:\\KibraxData' },
  files: [
    { path: 'C:\\Users\\ana\\.ssh\\id_ed25519', text: '-----BEGIN OPENSSH PRIVATE KEY-----' },
    { path: 'C:\\Users\\ana\\.ssh\\id_ed25519.pub', text: 'ssh-ed25519 AAAA' },
    { path: 'C:\\Users\\ana\\.gitconfig', text: '[user]\n\tname = Ana\n' },
    { path: 'C:\\Program Files (x86)\\Steam\\steamapps\\appmanifest_1.acf', text: '"AppState" { "name" "Exemplo" "SizeOnDisk" "12345" }' },
  ],
};

let host;
let view;
let machineDir;
let icaclsLog;
const shots = [];
before(async () => {
  const { dir } = tempDir('kibrax-page-tools-');
  icaclsLog = path.join(dir, 'icacls.log');
  writeFileSync(path.join(dir, 'icacls'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${icaclsLog}'\n`);
  writeFileSync(path.join(dir, 'wsl'), '#!/bin/sh\nexit 1\n');
  chmodSync(path.join(dir, 'icacls'), 0o755);
  chmodSync(path.join(dir, 'wsl'), 0o755);
  machineDir = makeMachine(description);
  host = await startHost({ machine: machineDir, env: { PATH: dir + path.delimiter + process.env.PATH } });
  view = await openPage(host);
});
after(async () => { if (view) await view.close(); if (host) await host.stop(); await closeBrowser(); });

const text = (sel) => textOf(view, sel);
const shown = (sel) => isShown(view, sel);
const shootBoth = (name) => shootWidths(view, name, shots);
const hostFile = (win) => machinePath(machineDir, win);

test('packs: detect, export, inspect, simulate and restore', async () => {
  const p = view.page;
  await p.click('#nav-packs');
  assert.match(await text('#pk-list'), /Leve seus ambientes prontos/);
  assert.equal(await p.isDisabled('#btn-pk-export'), true);
  await shootBoth('packs-empty');

  await p.click('#btn-pk-scan');
  await p.waitForFunction(() => document.querySelectorAll('#pk-list .crow').length > 5);
  const rows = await p.$$eval('#pk-list .crow', (els) => els.map((e) => ({
    id: e.querySelector('input').dataset.pkId, checked: e.querySelector('input').checked,
    disabled: e.querySelector('input').disabled, size: e.querySelector('.csize').textContent })));
  const byId = Object.fromEntries(rows.map((r) => [r.id, r]));
  assert.deepEqual(byId['dev-ssh'], { id: 'dev-ssh', checked: true, disabled: false, size: '51 B · 2 arquivos' });
  assert.deepEqual(byId['dev-vscode'], { id: 'dev-vscode', checked: false, disabled: true, size: 'não encontrado' });
  assert.equal(byId['gamer-steam-0'].checked, true);
  const ticked = rows.filter((r) => r.checked).length;
  assert.equal(await text('#pk-sel-badge'), `${ticked} selecionado(s)`);

  await p.click('.pack-tab[data-pk-tab="gamer"]');
  const gamer = await p.$$eval('#pk-list .crow input', (els) => els.map((e) => e.dataset.pkId));
  assert.ok(gamer.every((id) => id.startsWith('gamer-')), gamer.join());
  assert.match(await text('#pk-list'), /Biblioteca Steam #1 \(1 jogos\)/);
  // The Steam library stays ticked on the other tabs but is not exported here.
  await p.uncheck('#pk-list input[data-pk-id="gamer-steam-0"]');
  await p.click('.pack-tab[data-pk-tab="dev"]');
  await shootBoth('packs-detected');

  // A blank destination is refused with its label, and nothing is sent.
  await p.fill('#pk-dest', ' ');
  await p.click('#btn-pk-export');
  assert.equal(await text('#err-packs'), 'Preencha o campo: ' + (await text('label[for="pk-dest"]')));
  assert.equal(await shown('#pk-progress'), false);
  await p.fill('#pk-dest', 'D:\\Packs');
  await p.click('#btn-pk-export');
  await p.waitForFunction(() => !document.querySelector('#pk-result').classList.contains('hidden'));
  assert.match(await text('#pk-result'), /pack\(s\) exportado\(s\)/);
  assert.equal(await shown('#err-packs'), false);
  // The bar ends on all the bytes the export copied.
  await p.waitForFunction(() => document.querySelector('#pk-fill').style.width === '100%');
  assert.match(await text('#pk-stats'), /^100% · (\S+ \S+) \/ \1 · (\d+)\/\2$/);
  assert.ok(existsSync(hostFile('D:\\Packs\\pack-manifest.json')));
  assert.ok(existsSync(hostFile('D:\\Packs\\dev-ssh\\id_ed25519')));
  assert.ok(!existsSync(hostFile('D:\\Packs\\gamer-steam-0')));
  assert.equal(await p.inputValue('#pk-res-path'), 'D:\\Packs');
  assert.equal(await p.isDisabled('#btn-pk-inspect'), false);

  // The new PC's own .gitconfig is replaced by the pack's and kept aside.
  writeFileSync(hostFile('C:\\Users\\ana\\.gitconfig'), '[user]\n\tname = Nova\n');
  await p.click('#btn-pk-inspect');
  await p.waitForFunction(() => !document.querySelector('#pk-res-plan').classList.contains('hidden'));
  assert.ok(await shown('#pk-res-ssh-badge'));
  assert.match(await text('#pk-res-meta'), /origem: PC-ANA/);
  const plan = await p.$$eval('#pk-res-list .crow', (els) => els.map((e) => e.querySelector('.cnote').textContent));
  assert.ok(plan.includes('destino: C:\\Users\\ana\\.ssh'), plan.join());
  assert.ok(plan.includes('destino: C:\\Users\\ana\\.gitconfig'), plan.join());

  await p.click('#btn-pk-res-dry');
  await p.waitForFunction(() => /simulado/.test(document.querySelector('#pk-res-result')?.textContent || ''));
  assert.ok(!existsSync(icaclsLog), 'a simulation changes no rights');
  assert.equal(readFileSync(hostFile('C:\\Users\\ana\\.gitconfig'), 'utf8'), '[user]\n\tname = Nova\n');

  await host.queueDialogs('Ok');
  await p.click('#btn-pk-res-run');
  await p.waitForFunction(() => /restaurado/.test(document.querySelector('#pk-res-result')?.textContent || ''));
  assert.match(await text('#pk-res-result'), /\.ssh ACL aplicada \(icacls\)/);
  assert.match(await text('#pk-res-result'), /Conteúdo anterior dos arquivos substituídos guardado em C:\\Users\\ana\\Documents\\Kibrax Packs Backup\\/);
  assert.equal(readFileSync(hostFile('C:\\Users\\ana\\.gitconfig'), 'utf8'), '[user]\n\tname = Ana\n');
  assert.match(readFileSync(icaclsLog, 'utf8'), /^C:\\Users\\ana\\.ssh \/inheritance:r \/grant:r ana:\(OI\)\(CI\)F$/m);
  await shootBoth('packs-restored');

  await p.fill('#pk-res-path', 'D:\\Nada');
  await p.click('#btn-pk-inspect');
  await p.waitForFunction(() => !document.querySelector('#err-packs-restore').classList.contains('hidden'));
  assert.equal(await text('#err-packs-restore'), 'Não consegui abrir o pack:\npack não encontrado: D:\\Nada');
  assert.equal(await shown('#pk-res-plan'), false);
  assert.deepEqual(view.errors, []);
});

// A ticked item the export does not carry is named with its reason: WSL2
// (its distros go through wsl --export), and the count of exported packs is
// not all the page says.
test('packs: every ticked item not exported is named with why', async () => {
  const { dir, cleanup } = tempDir('kibrax-page-tools-');
  writeFileSync(path.join(dir, 'wsl'), '#!/bin/sh\nprintf "Ubuntu\\nDebian\\n"\n');
  chmodSync(path.join(dir, 'wsl'), 0o755);
  const own = await startHost({ machine: description, env: { PATH: dir + path.delimiter + process.env.PATH } });
  let v;
  try {
    v = await openPage(own);
    const p = v.page;
    await p.click('#nav-packs');
    await p.click('#btn-pk-scan');
    await p.waitForSelector('#pk-list input[data-pk-id="dev-wsl"]');
    assert.match(await p.$eval('#pk-list .crow:has(input[data-pk-id="dev-wsl"]) .cname', (e) => e.textContent), /^WSL2 \(2 distros\)/);
    assert.equal(await p.$eval('#pk-list input[data-pk-id="dev-wsl"]', (e) => e.checked), true);
    await p.fill('#pk-dest', 'D:\\Packs');
    await p.click('#btn-pk-export');
    await p.waitForSelector('#pk-result:not(.hidden) .pk-left-out');
    const left = await p.$$eval('#pk-result .pk-left-out li', (els) => els.map((e) => e.textContent));
    assert.deepEqual(left.map((l) => l.split(' — ')[0]), ['WSL2 (2 distros)']);
    assert.match(left[0], /Distros detectadas: Ubuntu, Debian\. .*wsl --export/);
    assert.equal(await p.$eval('#pk-result .pk-left-out b', (e) => e.textContent), 'Marcados, mas não exportados:');
    await p.click('#btn-en');
    assert.equal(await p.$eval('#pk-result .pk-left-out b', (e) => e.textContent), 'Ticked, but not exported:');
    assert.match(await p.$eval('#pk-result .badge', (e) => e.textContent), /^\d+ pack\(s\) exported$/);
    assert.deepEqual(v.errors, []);
  } finally {
    await v?.close();
    await own.stop();
    cleanup();
    // The machine lies in a temporary folder of its own.
    rmSync(path.dirname(own.machine), { recursive: true, force: true });
  }
});

// A long export shows its bar by bytes and the item it copies, stops on
// Stop as the other backup jobs do, and its button cannot start a second.
test('packs: a long export shows its progress and stops on Stop', async () => {
  const GiB = 1073741824;
  const m = await openMockPage({ answers: machineAnswers({
    packs_scan: [{ id: 'dev-big', kind: 'Dev', title: 'Projetos', path: 'C:\\Projetos', exists: true, bytes: 2 * GiB, files: 3, note: '' }],
    packs_export: { wait: true }, volume_stop: null,
  }) });
  const { page } = m;
  try {
    await page.click('#nav-packs');
    await page.click('#btn-pk-scan');
    await page.waitForSelector('#pk-list input[data-pk-id="dev-big"]:checked');
    await page.fill('#pk-dest', 'E:\\Packs');
    await page.click('#btn-pk-export');
    await page.waitForFunction(() => window.__mock.pending.length === 1);
    assert.deepEqual(await page.$eval('#btn-pk-export', (b) => [b.disabled, b.classList.contains('busy')]), [true, true]);
    assert.equal(await page.$eval('#btn-pk-stop', (b) => b.classList.contains('hidden')), false);
    await page.evaluate(() => window.__mock.emit('packs-export-progress', { bytes_done: 536870912, bytes_total: 2147483648,
      current: 'fotos\\a.raw', files_done: 1, item: 'dev-big', items_done: 1, items_total: 1 }));
    assert.deepEqual(await page.evaluate(() => [document.querySelector('#pk-fill').style.width,
      document.querySelector('#pk-current').textContent, document.querySelector('#pk-stats').textContent]),
    ['25%', 'Projetos · fotos\\a.raw', '25% · 512 MB / 2.0 GB · 1/1']);
    await m.screenshot('packs-export-running-1120');
    await page.click('#btn-pk-stop');
    await page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === 'volume_stop'));
    await page.evaluate(() => window.__mock.settle('packs_export', { dst_folder: 'E:\\Packs', manifest_path: 'E:\\Packs\\pack-manifest.json',
      items_exported: 0, files: 1, bytes: 536870912, verified: 1, resumed: 0, cancelled: true, errors: [], results: [] }));
    await page.waitForSelector('#pk-result:not(.hidden) .badge.warn');
    assert.equal(await page.$eval('#pk-result .badge.warn', (e) => e.textContent), 'parado');
    assert.match(await page.$eval('#pk-result .pk-left-out', (e) => e.textContent), /Projetos — não chegou a ser exportado/);
    assert.equal(await page.$eval('#btn-pk-stop', (b) => b.classList.contains('hidden')), true);
    assert.equal((await m.calls()).filter((c) => c.cmd === 'packs_export').length, 1);
    assert.deepEqual(m.errors, []);
  } finally {
    await m.close();
  }
});
