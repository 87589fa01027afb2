// The disks and folders screen against the real commands on a test machine:
// the two browsers, the verified copy with its options and result, and the
// user-folder card with a move and its undo.
import { test, after, afterEach, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';

import { startHost, openPage, makeMachine, recordConfirms, confirmsAnswered } from './lib/harness.mjs';

const GiB = 1024 ** 3;

function description() {
  return {
    drives: [
      { letter: 'C', total_bytes: 256 * GiB, free_bytes: 100 * GiB },
      { letter: 'D', total_bytes: 1000 * GiB, free_bytes: 800 * GiB },
      { letter: 'E', label: 'Backup', filesystem: 'NTFS', kind: 'fixed', total_bytes: 100 * GiB, free_bytes: 3 * GiB },
    ],
    folders: ['D:\\Vazia', 'E:\\Backup'],
    files: [
      { path: 'D:\\Fotos\\praia.jpg', size: 4096 },
      { path: 'D:\\Fotos\\2024\\ano.jpg', size: 2048 },
      { path: 'D:\\Fotos\\leia.txt', text: 'oi' },
      { path: 'C:\\Users\\ana\\Documents\\carta.txt', text: 'Querida Ana' },
      { path: 'C:\\Users\\ana\\Documents\\fotos\\gato.jpg', size: 1000 },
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
afterEach(async () => { if (host) await host.clearFaults(); });

async function openDisk(width = 1120) {
  const p = await openPage(host, { width, height: 860 });
  await p.page.waitForFunction(() => state.info !== null);
  await p.page.click('#nav-disk');
  await p.page.waitForFunction(() => disk.src && disk.dst && !document.querySelector('#src-list .empty')?.textContent.startsWith('…'));
  await p.page.waitForFunction(() => document.querySelectorAll('#kf-list .crow').length === 6);
  return p;
}

async function go(page, side, where) {
  await page.fill('#' + side + '-path-in', where);
  await page.press('#' + side + '-path-in', 'Enter');
  await page.waitForFunction(([s, w]) => disk[s] === w && document.querySelector('#' + s + '-list .empty')?.textContent !== '…', [side, where]);
}

const rows = (page, side) => page.$$eval('#' + side + '-list .frow', (els) => els.map((e) => [
  e.querySelector('.fname').textContent, e.querySelector('.fsize').textContent]));

test('entering the screen picks the roomiest fixed drive and the documents folder', async () => {
  const p = await openDisk();
  const { page } = p;
  assert.equal(await page.textContent('#src-route-path'), 'D:\\');
  assert.equal(await page.textContent('#dst-route-path'), 'C:\\Users\\ana\\Documents');
  const chips = await page.$$eval('#src-drives .dchip', (els) => els.map((e) => [e.textContent, e.className, e.title]));
  assert.deepEqual(chips.map((c) => c[1]), ['dchip', 'dchip on', 'dchip']);
  assert.match(chips[2][0], /^E:3\.0 GB$/);
  assert.equal(chips[2][2], 'Backup · NTFS');
  assert.equal(await page.$eval('#src-drives .dchip:nth-child(3) .bar', (e) => e.className), 'bar warn');
  assert.deepEqual((await rows(page, 'src')).map((r) => r[0]).slice(0, 2), ['Fotos', 'Vazia']);
  assert.deepEqual(await rows(page, 'dst'), [['fotos', '1000 B · 1 arquivos']]);
  assert.equal(await page.textContent('#dst-route-meta'), '100 GB livres');
  const suggest = await page.$$eval('#src-suggest button', (els) => els.map((e) => [e.textContent, e.dataset.suggest]));
  assert.deepEqual(suggest[0], ['Documentos', 'C:\\Users\\ana\\Documents']);
  assert.deepEqual(suggest[4], ['Área de trabalho', 'C:\\Users\\ana\\Desktop']);
  assert.deepEqual(p.errors, []);
  for (const width of [1120, 1000]) {
    await page.setViewportSize({ width, height: 860 });
    await p.screenshot('disks-' + width);
  }
  await p.close();
});

test('browsing: rows, filter, parent, files and failures', async () => {
  const p = await openDisk();
  const { page } = p;
  await go(page, 'src', 'D:\\Fotos');
  assert.deepEqual(await rows(page, 'src'), [['2024', '2.0 KB · 1 arquivos'], ['leia.txt', '2 B'], ['praia.jpg', '4.0 KB']]);
  assert.equal(await page.textContent('#src-route-meta'), '6.0 KB · 3 arquivos · entra como subpasta no destino');
  await page.fill('#src-filter', 'zzz');
  assert.equal(await page.textContent('#src-list .empty'), 'nada encontrado');
  await page.fill('#src-filter', '');
  await page.click('#src-up');
  await page.waitForFunction(() => disk.src === 'D:\\');
  await page.click('#src-up');  // a root has no parent
  assert.equal(await page.evaluate(() => disk.src), 'D:\\');
  await go(page, 'src', 'D:\\Vazia');
  assert.equal(await page.textContent('#src-list .empty'), 'pasta vazia');
  await go(page, 'src', 'D:\\Fotos');
  await page.click('#src-list .frow:nth-child(2)');  // leia.txt
  await page.waitForFunction(() => disk.src === 'D:\\Fotos\\leia.txt' && disk.err.src);
  assert.equal(await page.textContent('#src-list .empty'),
    'not a folder: D:\\Fotos\\leia.txt\nO caminho não é uma pasta: escolha uma pasta existente (caminho completo, como D:\\Pasta).');
  assert.equal(await page.textContent('#src-route-meta'), '0 B · 0 arquivos · entra como subpasta no destino');
  // A path that depends on where the program stands is the page's own refusal.
  await go(page, 'src', 'Projetos');
  assert.equal(await page.textContent('#src-list .empty'), 'Projetos não é um caminho completo: escreva-o a partir da unidade, como D:\\Projetos.');
  await go(page, 'dst', 'C:\\Users');
  await page.click('#dst-up');
  await page.waitForFunction(() => disk.dst === 'C:\\');
  assert.equal(await page.evaluate(() => diskParent('C:\\Users\\ana')), 'C:\\Users');
  await p.close();
});

test('a walk cut by its time budget shows "+"; without machine information the suggestions are bare names', async () => {
  const p = await openDisk();
  const { page } = p;
  await page.evaluate(() => {
    disk.srcEntries = [
      { name: 'Enorme', path: 'D:\\Enorme', is_dir: true, bytes: 2048, files: 3, partial: true, modified: null },
      { name: 'b.txt', path: 'D:\\b.txt', is_dir: false, bytes: 1024, files: 1, partial: false, modified: null },
    ];
    renderFiles();
    renderDrives();
  });
  assert.deepEqual(await rows(page, 'src'), [['Enorme', '2.0 KB · 3 arquivos +'], ['b.txt', '1.0 KB']]);
  assert.equal(await page.textContent('#src-route-meta b'), '3.0 KB+');
  assert.equal(await page.textContent('#run-summary'), '3.0 KB+ · 4 arquivos');

  const sides = await page.evaluate(async () => {
    state.info = null;
    disk.dst = '';
    await defaultDiskSides();
    return { dst: disk.dst, suggest: [...document.querySelectorAll('#src-suggest button')].map((b) => b.dataset.suggest) };
  });
  assert.deepEqual(sides, { dst: '', suggest: ['Documents', 'Downloads', 'Pictures', 'Videos', 'Desktop'] });
  await p.close();
});

test('the run bar says where the copy lands and when it does not fit', async () => {
  const p = await openDisk();
  const { page } = p;
  await go(page, 'src', 'D:\\Fotos');
  await go(page, 'dst', 'E:\\Backup\\');
  assert.equal(await page.textContent('#run-detail'), 'Vai chegar em E:\\Backup\\Fotos');
  assert.equal(await page.textContent('#btn-transfer'), 'Transferir agora · 6.0 KB');
  await page.uncheck('#opt-sub');
  assert.equal(await page.textContent('#run-detail'), 'Vai chegar em E:\\Backup\\');
  await page.check('#opt-sub');
  await go(page, 'src', 'D:\\');
  assert.equal(await page.textContent('#run-detail'), 'Vai chegar em E:\\Backup\\');
  // D:\ holds more than E: has free? Only when its walk says so; a typo'd
  // destination on no drive always fits.
  await go(page, 'dst', 'Q:\\Nada');
  assert.equal(await page.textContent('#dst-route-meta'), 'escolha o destino');
  assert.equal(await page.$eval('#run-detail', (e) => e.className), 'small');
  await p.close();
});

test('a verified copy, then one that deletes the source only after a confirmation', async () => {
  const p = await openDisk();
  const { page } = p;
  await go(page, 'src', 'D:\\Fotos');
  await go(page, 'dst', 'E:\\Backup');
  await page.click('#btn-transfer');
  await page.waitForFunction(() => !disk.busy && !document.getElementById('xfer-result').classList.contains('hidden'));
  assert.equal(await page.textContent('#xfer-result .badge'), 'pronto');
  // The line under the bar no longer names a file as being copied.
  assert.equal(await page.textContent('#xfer-file'), 'cópia encerrada: veja o resultado abaixo');
  const chips = await page.$$eval('#xfer-result .chip', (els) => els.map((e) => e.textContent));
  assert.deepEqual(chips.slice(0, 3), ['3 arquivos', '6.0 KB', '3 verificados']);
  assert.equal(await page.textContent('#xfer-result .kv .mono'), 'E:\\Backup\\Fotos');
  assert.equal(await page.$eval('#xfer-progress', (e) => e.classList.contains('hidden')), false);
  // The copy's first progress event reaches the bar.
  await page.waitForFunction(() => / \/ 6\.0 KB · \d\/3 arquivos$/.test(document.getElementById('xfer-stats').textContent));
  await page.waitForFunction(() => disk.dstEntries.some((e) => e.name === 'Fotos'));

  // With "delete from source": a refused confirmation copies nothing.
  await page.check('#opt-delete');
  await host.queueDialogs('Cancel');
  await recordConfirms(page);
  await page.click('#btn-transfer');
  // The page has had its answer and has run on from it: no copy started.
  assert.deepEqual(await confirmsAnswered(page, 1), [false]);
  assert.equal(await page.evaluate(() => disk.busy), false);
  const asked = (await host.dialogs()).asked.filter((d) => d.cmd === 'plugin:dialog|message');
  assert.equal(asked.length, 1);
  assert.equal(asked[0].args.message, 'Os arquivos da origem serão apagados depois que todos chegarem ao destino conferidos. Continuar?');
  assert.ok(existsSync(path.join(machineDir, 'drives/D/Fotos/praia.jpg')));

  await host.queueDialogs('Ok');
  await page.click('#btn-transfer');
  // Past the answer the earlier result is hidden until this copy ends.
  assert.deepEqual(await confirmsAnswered(page, 2), [false, true]);
  await page.waitForFunction(() => !disk.busy && document.querySelector('#xfer-result .badge')?.textContent === 'pronto' &&
    !document.getElementById('xfer-result').classList.contains('hidden'));
  // The copy answers only once the source is gone.
  assert.equal(existsSync(path.join(machineDir, 'drives/D/Fotos/praia.jpg')), false);
  assert.ok(existsSync(path.join(machineDir, 'drives/E/Backup/Fotos/praia.jpg')));
  await page.uncheck('#opt-delete');
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a copy with a digest mismatch is shown as failed with its errors', async () => {
  // The copy of carta.txt reads back other bytes than were written.
  await host.fault('E:\\Falha\\Docs\\carta.txt', 'corrupt');
  const p = await openDisk();
  const { page } = p;
  await go(page, 'src', 'C:\\Users\\ana\\Documents');
  await go(page, 'dst', 'E:\\Falha');
  await page.check('#opt-overwrite');
  await page.evaluate(() => { disk.src = 'C:\\Users\\ana\\Documents'; });
  // Copy straight into the folder holding the sink.
  await page.uncheck('#opt-sub');
  await go(page, 'dst', 'E:\\Falha\\Docs');
  await page.click('#btn-transfer');
  await page.waitForFunction(() => !disk.busy && !document.getElementById('xfer-result').classList.contains('hidden'));
  assert.equal(await page.textContent('#xfer-result .badge'), 'com falhas');
  assert.equal(await page.$eval('#xfer-result .badge', (e) => e.className), 'badge bad');
  assert.equal(await page.textContent('#xfer-result summary'), '1 erro(s)');
  assert.equal(await page.textContent('#xfer-result pre'), 'carta.txt: hash mismatch after copy');
  await p.screenshot('disks-copy-failed');
  await page.check('#opt-sub');
  await page.uncheck('#opt-overwrite');
  await p.close();
});

test('user folders: simulate, move with confirmation, undo', async () => {
  const p = await openDisk();
  const { page } = p;
  const labels = await page.$$eval('#kf-list .crow b', (els) => els.map((e) => e.textContent));
  assert.deepEqual(labels, ['Downloads', 'Documentos', 'Área de Trabalho', 'Imagens', 'Vídeos', 'Músicas']);
  const docs = '#kf-list .crow[data-kf="documents"]';
  assert.equal(await page.textContent(docs + ' .badge'), 'C:');
  assert.equal(await page.$eval(docs + ' .badge', (e) => e.className), 'badge warn');
  assert.equal(await page.textContent(docs + ' .note'), 'C:\\Users\\ana\\Documents · 2 arquivos · 1011 B');

  await page.click(docs + ' button[data-kf-run="sim"]');
  assert.equal(await page.textContent('#err-kf'), 'Preencha o campo: Pasta de destino no novo disco');

  await page.fill('#kf-dest', ' D:\\Dados ');
  const before = (await host.dialogs()).asked.length;
  await page.click(docs + ' button[data-kf-run="sim"]');
  await page.waitForFunction(() => document.querySelector('#kf-result .ok-msg'));
  assert.equal(await page.textContent('#kf-result'),
    'Simulação concluída (nada alterado): C:\\Users\\ana\\Documents → D:\\Dados\\Documents (2 arquivos, 1011 B)');
  assert.equal((await host.dialogs()).asked.length, before);
  assert.equal(await page.$eval('#err-kf', (e) => e.classList.contains('hidden')), true);

  await page.check('#kf-delete');
  await host.queueDialogs('Ok');
  await page.click(docs + ' button[data-kf-run="move"]');
  await page.waitForSelector('#btn-kf-undo-last');
  const asked = (await host.dialogs()).asked.at(-1);
  assert.equal(asked.args.message, 'Mover esta pasta oficial do Windows para o novo destino com verificação SHA-256?');
  assert.match(await page.textContent('#kf-result'), /^Pasta movida e registrada no Windows com SHA-256\. D:\\Dados\\Documents \(2\/2 SHA-256\)/);
  await page.waitForFunction(() => document.querySelector('#kf-list .crow[data-kf="documents"] .badge')?.textContent === 'D:');
  assert.equal(await page.$eval(docs + ' .badge', (e) => e.className), 'badge ok');
  assert.equal(existsSync(path.join(machineDir, 'drives/C/Users/ana/Documents/carta.txt')), false);
  await p.screenshot('disks-folder-moved');

  await page.click('#btn-kf-undo-last');
  await page.waitForFunction(() => document.querySelector('#kf-result')?.textContent === 'C:\\Users\\ana\\Documents ✓');
  await page.waitForFunction(() => document.querySelector('#kf-list .crow[data-kf="documents"] .badge')?.textContent === 'C:');
  assert.ok(existsSync(path.join(machineDir, 'drives/C/Users/ana/Documents/carta.txt')));
  await page.uncheck('#kf-delete');
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a move whose copy fails shows its notes and no success line', async () => {
  await host.fault('D:\\Ruim\\Documents\\carta.txt', 'corrupt');
  const p = await openDisk();
  const { page } = p;
  await page.fill('#kf-dest', 'D:\\Ruim');
  await host.queueDialogs('Ok');
  await page.click('#kf-list .crow[data-kf="documents"] button[data-kf-run="move"]');
  await page.waitForFunction(() => !document.getElementById('err-kf').classList.contains('hidden'));
  assert.equal(await page.textContent('#err-kf'), [
    'Cópia incompleta: o registro do Windows não foi alterado.',
    'carta.txt: hash mismatch after copy',
    'carta.txt: divergência SHA-256 após cópia',
  ].join('\n'));
  assert.equal(await page.textContent('#kf-result'), '');
  const list = await host.call('folders_list');
  assert.equal(list[1].path, 'C:\\Users\\ana\\Documents');
  await p.screenshot('disks-folder-failed');
  await p.close();
});

test('progress figures, the stop button and the English texts', async () => {
  const p = await openDisk();
  const { page } = p;
  await page.evaluate(() => onTransferProgress({ files_done: 1, files_total: 4, bytes_done: 512, bytes_total: 2048, current: 'a\\b.jpg' }));
  assert.equal(await page.$eval('#xfer-fill', (e) => e.style.width), '25%');
  assert.equal(await page.textContent('#xfer-file'), 'copiando a\\b.jpg');
  assert.equal(await page.textContent('#xfer-stats'), '25.0% · 512 B / 2.0 KB · 1/4 arquivos');
  await page.evaluate(() => onTransferProgress({ files_done: 0, files_total: 0, bytes_done: 0, bytes_total: 0, current: '' }));
  assert.equal(await page.textContent('#xfer-stats'), '0.0% · 0 B / 0 B · 0/0 arquivos');

  await page.evaluate(() => { disk.busy = true; updateTransferButton(); });
  assert.equal(await page.$eval('#btn-transfer', (e) => e.disabled), true);
  await page.click('#btn-xcancel');
  assert.equal(await page.textContent('#xfer-stats'), 'Parar…');
  await page.evaluate(() => { disk.busy = false; updateTransferButton(); });
  assert.equal(await page.$eval('#btn-xcancel', (e) => e.classList.contains('hidden')), true);

  await page.click('#btn-en');
  assert.equal(await page.textContent('.route-side.src .route-label'), 'Coming from');
  assert.match(await page.textContent('#run-detail'), /^It will land in /);
  assert.match(await page.textContent('#btn-transfer'), /^Transfer now · /);
  assert.equal(await page.getAttribute('#src-filter', 'placeholder'), 'filter folders…');
  assert.equal(await page.textContent('#src-suggest button'), 'Documents');
  await p.screenshot('disks-en-1120');
  await page.click('#btn-pt');
  assert.deepEqual(p.errors, []);
  await p.close();
});
