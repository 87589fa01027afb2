// The page against the real command layer: a test host on a test machine.
// Each check compares what the page shows with what the host answers for the
// same command, so it holds whether a command answers or says it is not
// available yet (the start routine's failure branch).
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';

import { startHost, openPage } from './lib/harness.mjs';

const GiB = 1024 ** 3;
const machine = {
  env: { COMPUTERNAME: 'PC-TESTE' },
  drives: [
    { letter: 'C', label: 'Windows', total_bytes: 256 * GiB, free_bytes: 100 * GiB },
    { letter: 'D', label: 'Dados', total_bytes: 1000 * GiB, free_bytes: 150 * GiB },
    { letter: 'E', label: '', filesystem: 'FAT32', kind: 'removable', total_bytes: 100 * GiB, free_bytes: 8 * GiB },
  ],
};

let host;
before(async () => {
  host = await startHost({ machine, env: { KIBRAX_STORE_MANAGED: '1' } });
});
after(async () => { if (host) await host.stop(); });

async function openStarted(width) {
  const p = await openPage(host, { width, height: 780 });
  // Started: either the machine is known or the program list shows why not.
  await p.page.waitForFunction(() => state.info !== null ||
    (document.querySelector('#list .empty') && document.querySelector('#list .empty').textContent !== '…'));
  await p.page.waitForTimeout(100);
  return p;
}

test('start-up shows the machine, or the command\'s own error in the program list', async () => {
  const p = await openStarted(1120);
  const { page } = p;
  const info = await host.invoke('machine_info');
  if ('ok' in info) {
    const os = info.ok.os || 'Windows';
    const short = (os.includes('(') ? os.slice(0, os.indexOf('(')) : os).trim();
    assert.equal(await page.textContent('#chip-machine-txt'), info.ok.host + ' · ' + short);
    assert.equal(await page.textContent('#nav-move-count'), String(info.ok.movable || 0));
  } else {
    assert.equal(await page.textContent('#chip-machine-txt'), '…');
    assert.equal(await page.textContent('#list .empty'), info.err);
    assert.equal(await page.textContent('#elev-pill-text'), 'Abrir como Admin');
  }
  assert.equal(await page.$eval('#view-home', (e) => !e.classList.contains('hidden')), true);
  assert.equal(await page.textContent('#top-title'), 'Início');
  assert.equal(await page.$eval('#ui-error', (e) => e.classList.contains('hidden')), true);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('the drive strip draws the host\'s drive list', async () => {
  const p = await openStarted(1120);
  const { page } = p;
  const drives = await host.invoke('list_drives');
  const cards = await page.$$eval('#home-drives .hdisk', (els) => els.map((e) => ({
    drive: e.dataset.drive || null, fill: e.querySelector('.fill')?.className || null })));
  if ('ok' in drives) {
    const shown = drives.ok.filter((d) => d.kind === 'fixed' || d.kind === 'removable');
    assert.deepEqual(cards.map((c) => c.drive), shown.map((d) => d.root.replace(/\\+$/, '')));
    const fill = Object.fromEntries(cards.map((c) => [c.drive, c.fill]));
    assert.equal(fill['D:'], 'fill warn');  // 85 % used
    assert.equal(fill['E:'], 'fill bad');   // 92 % used
  } else {
    assert.deepEqual(cards, [{ drive: null, fill: null }]);
  }
  await p.close();
});

test('the update check answers the store status or its error', async () => {
  const p = await openStarted(1120);
  const { page } = p;
  await page.click('#btn-updates');
  await page.click('#btn-upd-check');
  await page.waitForFunction(() => !document.getElementById('btn-upd-check').disabled);
  const r = await host.invoke('update_check');
  const shown = await page.textContent('#upd-result');
  if ('ok' in r) {
    assert.equal(r.ok.managed_by_store, true);
    assert.equal(shown, 'Atualizações gerenciadas pela Microsoft Store — abra a Biblioteca da Microsoft Store para atualizar. (v' +
      r.ok.current_version + ')');
  } else {
    assert.equal(shown, r.err);
  }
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
    assert.ok(file.endsWith('.png'));
    await p.close();
  }
});
