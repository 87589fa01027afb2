// The page against the real command layer: a test host on a test machine.
// Each check asserts what that machine must show: its name and system, its
// drives with their usage colours, the store-managed update status.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import { startHost, openPage } from './lib/harness.mjs';

const GiB = 1024 ** 3;
const U = 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall';
const machine = {
  env: { COMPUTERNAME: 'PC-TESTE' },
  drives: [
    { letter: 'C', label: 'Windows', total_bytes: 256 * GiB, free_bytes: 100 * GiB },
    { letter: 'D', label: 'Dados', total_bytes: 1000 * GiB, free_bytes: 150 * GiB },
    { letter: 'E', label: '', filesystem: 'FAT32', kind: 'removable', total_bytes: 100 * GiB, free_bytes: 8 * GiB },
  ],
  files: [{ path: 'C:\\Program Files\\Tool\\tool.exe', text: '#!/bin/sh\nexit 0\n' }],
  registry: [{ key: 'HKLM\\' + U + '\\Tool', values: [
    { name: 'DisplayName', data: 'Tool' }, { name: 'InstallLocation', data: 'C:\\Program Files\\Tool' }] }],
};

let host;
before(async () => {
  host = await startHost({ machine, env: { KIBRAX_STORE_MANAGED: '1' } });
});
after(async () => { if (host) await host.stop(); });

// The page once its start-up has shown the machine, the drives and the list.
async function openStarted(width) {
  const p = await openPage(host, { width, height: 780 });
  await p.page.waitForFunction(() => document.getElementById('chip-machine-txt').textContent !== '…' &&
    document.querySelectorAll('#home-drives .hdisk[data-drive]').length > 0 &&
    document.querySelectorAll('#list .item').length > 0);
  return p;
}

test('start-up shows the machine and its movable programs', async () => {
  const p = await openStarted(1120);
  const { page } = p;
  assert.equal(await page.textContent('#chip-machine-txt'), 'PC-TESTE · Windows 11 Pro 23H2');
  assert.equal(await page.textContent('#nav-move-count'), '1');
  assert.equal(await page.$eval('#view-home', (e) => !e.classList.contains('hidden')), true);
  assert.equal(await page.textContent('#top-title'), 'Início');
  assert.equal(await page.$eval('#ui-error', (e) => e.classList.contains('hidden')), true);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('the drive strip draws the host\'s fixed and removable drives with their usage colours', async () => {
  const p = await openStarted(1120);
  const cards = await p.page.$$eval('#home-drives .hdisk', (els) => els.map((e) => ({
    drive: e.dataset.drive || null, fill: e.querySelector('.fill')?.className || null })));
  assert.deepEqual(cards.map((c) => c.drive), ['C:', 'D:', 'E:']);
  const fill = Object.fromEntries(cards.map((c) => [c.drive, c.fill]));
  assert.equal(fill['D:'], 'fill warn');  // 85 % used
  assert.equal(fill['E:'], 'fill bad');   // 92 % used
  await p.close();
});

test('the update check shows that the store manages updates', async () => {
  const p = await openStarted(1120);
  const { page } = p;
  await page.click('#btn-updates');
  await page.click('#btn-upd-check');
  await page.waitForFunction(() => !document.getElementById('btn-upd-check').disabled &&
    document.getElementById('upd-result').textContent !== '');
  assert.equal(await page.textContent('#upd-result'),
    'Atualizações gerenciadas pela Microsoft Store — abra a Biblioteca da Microsoft Store para atualizar. (v0.6.1)');
  await page.keyboard.press('Escape');
  assert.equal(await page.$eval('#updates-modal', (e) => e.classList.contains('hidden')), true);
  await p.close();
});

test('a picker asks the host\'s dialog and fills its input', async () => {
  const p = await openStarted(1120);
  const { page } = p;
  await host.queueDialogs('E:\\Apps');
  await page.click('#nav-move');
  await page.click('[data-pick="move-to"]');
  await page.waitForFunction(() => document.getElementById('move-to').value === 'E:\\Apps');
  const asked = (await host.dialogs()).asked.filter((d) => d.cmd === 'plugin:dialog|open');
  assert.equal(asked.length, 1);
  assert.equal(asked[0].args.options.directory, true);
  assert.equal(asked[0].args.options.title, 'Escolher');
  await p.close();
});

test('screenshots at 1120 and 1000 px against the test host', async () => {
  for (const width of [1120, 1000]) {
    const p = await openStarted(width);
    const file = await p.screenshot('host-home-' + width);
    // A PNG of the window's size: signature, then IHDR width and height.
    const png = readFileSync(file);
    assert.equal(png.subarray(0, 8).toString('hex'), '89504e470d0a1a0a');
    assert.equal(png.subarray(12, 16).toString(), 'IHDR');
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [width, 780]);
    await p.close();
  }
});

test('native dialogs are asked in the page\'s language, so their buttons speak it', async () => {
  const p = await openPage(host);
  const { page } = p;
  await page.waitForFunction(() => state.info !== null);
  const asked = async (lang) => {
    await page.click('#btn-' + lang);
    await host.queueDialogs('Cancel', null);
    assert.equal(await page.evaluate(() => confirm('Continuar?')), false);
    await page.evaluate(() => pickInto('move-to', { folder: true }));
    return (await host.dialogs()).asked.slice(-2).map((d) => [d.cmd, d.args.lang]);
  };
  assert.deepEqual(await asked('en'), [['plugin:dialog|message', 'en'], ['plugin:dialog|open', 'en']]);
  assert.deepEqual(await asked('pt'), [['plugin:dialog|message', 'pt-BR'], ['plugin:dialog|open', 'pt-BR']]);
  assert.deepEqual(p.errors, []);
  await p.close();
});
