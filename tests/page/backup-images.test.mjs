// The backup screen's folder-image and volume tabs against the real commands
// on a test machine: create, inspect, simulate and restore a folder image
// (with a file that cannot be read), measure a drive, image it, show the
// image and restore it (simulated, then for real onto a file).
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, statSync } from 'node:fs';
import path from 'node:path';

import { startHost, openPage, makeMachine } from './lib/harness.mjs';

const MiB = 1024 * 1024;

function description() {
  return {
    elevated: true,
    env: { KIBRAX_DATA_DIR: 'C:\\ProgramData\\KibraxPage' },
    drives: [
      { letter: 'E', label: 'Backup', filesystem: 'NTFS', kind: 'fixed', total_bytes: 2 * MiB, free_bytes: MiB, device_size: 3 * MiB },
    ],
    folders: ['C:\\ProgramData\\KibraxPage'],
    files: [
      { path: 'C:\\Users\\ana\\Documents\\Fotos\\praia.jpg', size: 40000 },
      { path: 'C:\\Users\\ana\\Documents\\Fotos\\2024\\ano.jpg', size: 2048 },
      { path: 'C:\\Users\\ana\\Documents\\Fotos\\preso.txt', text: 'aberto por outro programa' },
      { path: 'D:\\alvo.bin', size: 3 * MiB },
    ],
  };
}

let host;
let machineDir;
before(async () => {
  machineDir = makeMachine(description());
  host = await startHost({ machine: machineDir });
});
after(async () => { if (host) await host.stop(); });

async function openBackup(width = 1120) {
  const p = await openPage(host, { width, height: 900 });
  await p.page.waitForFunction(() => state.info !== null);
  await p.page.click('#nav-backup');
  await p.page.waitForFunction(() => document.querySelector('#img-history .crow, #img-history .empty') !== null);
  return p;
}

test('a folder image is made, listed, inspected, simulated and restored', async () => {
  await host.fault('C:\\Users\\ana\\Documents\\Fotos\\preso.txt', 'open', 16);
  const p = await openBackup();
  const { page } = p;
  assert.equal(await page.inputValue('#img-out'), 'C:\\Users\\ana\\Documents\\kibrax-imagem.kbi');
  assert.equal(await page.inputValue('#img-restore-to'), 'C:\\Users\\ana\\Documents\\Kibrax restaurado');
  assert.equal(await page.textContent('#img-history .empty'), 'nenhuma imagem ainda');
  assert.equal(await page.isDisabled('#btn-img-create'), true);
  assert.equal(await page.isDisabled('#btn-img-restore'), true);

  await page.fill('#img-source', 'C:\\Users\\ana\\Documents\\Fotos');
  assert.equal(await page.textContent('#img-hint'), 'C:\\Users\\ana\\Documents\\Fotos → C:\\Users\\ana\\Documents\\kibrax-imagem.kbi');
  await page.click('#btn-img-create');
  await page.waitForFunction(() => document.querySelector('#img-result .badge') !== null);
  const result = await page.textContent('#img-result');
  assert.match(result, /imagem criada/);
  assert.match(result, /2 arquivos/);
  assert.match(result, /preso\.txt: Device or resource busy/);
  await page.waitForFunction(() => document.querySelectorAll('#img-history .crow').length === 1);
  assert.equal(await page.textContent('#img-history .crow.on .cname'), 'kibrax-imagem.kbi');
  for (const width of [1120, 1000]) {
    await page.setViewportSize({ width, height: 900 });
    await p.screenshot('backup-image-' + width);
  }

  await page.click('#btn-img-info');
  await page.waitForFunction(() => document.querySelector('#img-info .kv') !== null);
  assert.match(await page.textContent('#img-info'), /2 arquivo\(s\), 41\.1 KB em 1 pasta\(s\), deflate/);
  assert.match(await page.textContent('#img-info'), /praia\.jpg/);

  await page.click('#btn-img-simulate');
  await page.waitForFunction(() => document.querySelector('#img-restore-result .badge') !== null);
  assert.match(await page.textContent('#img-restore-result'), /seria restaurado/);

  await host.queueDialogs('Ok');
  await page.click('#btn-img-restore');
  await page.waitForFunction(() => (document.querySelector('#img-restore-result')?.textContent || '').startsWith('restaurado2 arquivos'));
  assert.match(await page.textContent('#img-restore-result'), /2 conferidos por hash/);
  const restored = path.join(machineDir, 'drives', 'C', 'Users', 'ana', 'Documents', 'Kibrax restaurado', 'praia.jpg');
  assert.equal(readFileSync(restored).length, 40000);
  const { asked } = await host.dialogs();
  assert.equal(asked.at(-1).args.message, 'Vou restaurar de verdade, sobrescrevendo o que já existe no destino. Continuar?');
  assert.deepEqual(p.errors, []);
  await p.close();
  await host.clearFaults();
});

test('a volume is measured, imaged, shown and restored onto a file', async () => {
  const p = await openBackup();
  const { page } = p;
  await page.click('#bkp-tab-volume');
  await page.waitForFunction(() => document.querySelectorAll('#vol-source option').length > 0);
  await page.selectOption('#vol-source', 'E:\\');
  assert.equal(await page.inputValue('#vol-block'), '4');
  await page.click('#btn-vol-info');
  await page.waitForFunction(() => document.querySelector('#vol-info .kv') !== null);
  assert.match(await page.textContent('#vol-info'), /2\.0 MB/);
  assert.match(await page.textContent('#vol-info'), /NTFS/);
  assert.equal(await page.isHidden('#btn-vol-elevate'), true);

  await page.fill('#vol-out', 'D:\\e.kbi');
  await page.selectOption('#vol-block', '1');
  await page.click('#btn-vol-create');
  await page.waitForFunction(() => document.querySelector('#vol-result .badge') !== null);
  assert.match(await page.textContent('#vol-result'), /imagem criada/);
  assert.match(await page.textContent('#vol-result'), /blocos3/);
  assert.equal(await page.inputValue('#vol-restore-img'), 'D:\\e.kbi');

  await page.click('#btn-vol-show');
  await page.waitForFunction(() => document.querySelector('#vol-show-result .kv') !== null);
  assert.match(await page.textContent('#vol-show-result'), /3 blocos, 3\.0 MB lidos/);
  assert.match(await page.textContent('#vol-show-result'), /completo/);

  await page.fill('#vol-restore-target', 'D:\\alvo.bin');
  await page.click('#btn-vol-restore-dry');
  await page.waitForFunction(() => document.querySelector('#vol-restore-result .badge') !== null);
  assert.match(await page.textContent('#vol-restore-result'), /simulado3 blocos/);

  await host.queueDialogs('Ok');
  await page.click('#btn-vol-restore-real');
  await page.waitForFunction(() => (document.querySelector('#vol-restore-result')?.textContent || '').startsWith('restaurado3 blocos'));
  assert.match(await page.textContent('#vol-restore-result'), /3 verificados/);
  assert.equal(await page.isHidden('#vol-restore-progress'), true);
  const { asked } = await host.dialogs();
  assert.equal(asked.at(-1).args.message, 'ATENÇÃO: isto vai sobrescrever blocos no destino escolhido. Continuar?\nD:\\alvo.bin');
  const device = readFileSync(path.join(machineDir, 'devices', 'E.img'));
  const target = readFileSync(path.join(machineDir, 'drives', 'D', 'alvo.bin'));
  assert.equal(Buffer.compare(device, target), 0);
  for (const width of [1120, 1000]) {
    await page.setViewportSize({ width, height: 900 });
    await p.screenshot('backup-volume-' + width);
  }
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a limit field of 0, letters or nothing sends no limit, and a refusal shows in the volume box', async () => {
  const p = await openBackup();
  const { page } = p;
  await page.click('#bkp-tab-volume');
  await page.waitForFunction(() => document.querySelectorAll('#vol-source option').length > 0);
  for (const [text, want] of [['', null], ['0', null], ['abc', null], ['2048', 2048]]) {
    await page.fill('#vol-limit', text);
    assert.equal(await page.evaluate(() => volLimit()), want);
  }
  await page.fill('#vol-limit', '1.5');
  await page.fill('#vol-out', 'D:\\x.kbi');
  await page.click('#btn-vol-create');
  await page.waitForFunction(() => !document.querySelector('#err-volume').classList.contains('hidden'));
  assert.match(await page.textContent('#err-volume'), /invalid args `limitMb`/);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a file that cannot be created names its cause, and the volume image is proposed in a folder that exists', async () => {
  const p = await openBackup();
  const { page } = p;
  await page.fill('#img-source', 'C:\\Users\\ana\\Documents\\Fotos');
  // A missing folder would be made: a file stands where the folder would be.
  await page.fill('#img-out', 'C:\\Users\\ana\\Documents\\Fotos\\preso.txt\\x.kbi');
  await page.click('#btn-img-create');
  await page.waitForFunction(() => !document.querySelector('#err-backup').classList.contains('hidden'));
  assert.equal(await page.textContent('#err-backup'), 'criando C:\\Users\\ana\\Documents\\Fotos\\preso.txt: File exists (os error 17)');

  await page.click('#bkp-tab-volume');
  await page.waitForFunction(() => document.querySelector('#vol-out').value !== '');
  const proposed = await page.inputValue('#vol-out');
  assert.equal(proposed, 'D:\\kibrax-volume.kbi');
  assert.ok(statSync(path.join(machineDir, 'drives', 'D')).isDirectory());
  for (const width of [1120, 1000]) {
    await page.setViewportSize({ width, height: 900 });
    await p.screenshot('backup-volume-proposed-' + width);
  }
  assert.deepEqual(p.errors, []);
  await p.close();
});
