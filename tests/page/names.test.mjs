// A folder another system named, not valid UTF-8 (a Linux-made folder on a
// shared disk), through the real page: Disks & Folders lists it, opens the
// very folder it listed, and copies it under the same bytes.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { startHost, openPage, makeMachine, machinePath } from './lib/harness.mjs';

const GiB = 1024 ** 3;
// "caf\xE9 antigo": a Latin-1 byte in the name.
const odd = Buffer.concat([Buffer.from('caf'), Buffer.from([0xe9]), Buffer.from(' antigo')]);
const under = (dir, ...names) => Buffer.concat([Buffer.from(dir + '/'), ...names.flatMap((n, i) => [
  i ? Buffer.from('/') : Buffer.alloc(0), Buffer.isBuffer(n) ? n : Buffer.from(n)])]);

let host;
let machineDir;
before(async () => {
  machineDir = makeMachine({
    drives: [
      { letter: 'D', total_bytes: 1000 * GiB, free_bytes: 800 * GiB },
      { letter: 'E', label: 'Backup', filesystem: 'NTFS', kind: 'fixed', total_bytes: 100 * GiB, free_bytes: 30 * GiB },
    ],
    folders: ['D:\\Compartilhado', 'E:\\Backup'],
  });
  const shared = machinePath(machineDir, 'D:\\Compartilhado');
  mkdirSync(under(shared, odd));
  writeFileSync(under(shared, odd, 'nota.txt'), 'nota');
  host = await startHost({ machine: machineDir });
});
after(async () => {
  if (host) await host.stop();
  // The machine lies in a temporary folder of its own.
  if (machineDir) rmSync(path.dirname(machineDir), { recursive: true, force: true });
});

test('a folder whose name is not UTF-8 is listed, opened and copied under its own bytes', async () => {
  const p = await openPage(host, { width: 1120, height: 860 });
  const { page } = p;
  await page.waitForFunction(() => state.info !== null);
  await page.click('#nav-disk');
  await page.waitForFunction(() => disk.src && disk.dst);
  await page.fill('#src-path-in', 'D:\\Compartilhado');
  await page.press('#src-path-in', 'Enter');
  await page.waitForFunction(() => disk.src === 'D:\\Compartilhado' && disk.srcEntries.length === 1);

  // The page opens the folder by the path it was given for it.
  await page.click('#src-list .frow');
  await page.waitForFunction(() => disk.src !== 'D:\\Compartilhado' && (disk.srcEntries.length > 0 || disk.err.src));
  assert.equal(await page.evaluate(() => disk.err.src || ''), '');
  assert.deepEqual(await page.evaluate(() => disk.srcEntries.map((e) => e.name)), ['nota.txt']);

  await page.fill('#dst-path-in', 'E:\\Backup');
  await page.press('#dst-path-in', 'Enter');
  await page.waitForFunction(() => disk.dst === 'E:\\Backup');
  await page.click('#btn-transfer');
  await page.waitForFunction(() => !disk.busy && !document.getElementById('xfer-result').classList.contains('hidden'));
  assert.equal(await page.textContent('#xfer-result .badge'), 'pronto');
  const chips = await page.$$eval('#xfer-result .chip', (els) => els.map((e) => e.textContent));
  assert.deepEqual(chips.slice(0, 3), ['1 arquivos', '4 B', '1 verificados']);
  const copied = under(machinePath(machineDir, 'E:\\Backup'), odd, 'nota.txt');
  assert.ok(existsSync(copied), 'the copy keeps the name\'s bytes');
  assert.equal(readFileSync(copied, 'utf8'), 'nota');
  assert.deepEqual(p.errors, []);
  await p.close();
});
