// The home screen with a mock bridge: the drive strip, its shortcuts, the
// role switch, the workflow buttons, quick tools and product links.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';

import { openMockPage, closeBrowser } from './fixtures/mock-page.mjs';
import { machineAnswers, drive, GiB } from './fixtures/machine-answers.mjs';
import { settle } from './fixtures/settle.mjs';

after(closeBrowser);

async function open(over = {}, opts = {}) {
  const p = await openMockPage({ answers: machineAnswers(over), ...opts });
  await settle(p.page);
  return p;
}

const cards = (page) => page.$$eval('#home-drives .hdisk', (els) => els.map((e) => ({
  drive: e.dataset.drive || null,
  name: e.querySelector('.hdisk-name')?.textContent,
  fs: e.querySelector('.fs-tag')?.textContent,
  fill: e.querySelector('.fill')?.className,
  width: (e.querySelector('.fill')?.getAttribute('style') || '').replace('width:', ''),
  icon: e.querySelector('svg')?.getAttribute('class'),
  figures: e.querySelector('.hdisk-nums .muted')?.textContent,
  free: e.querySelector('.hdisk-nums b')?.textContent,
  button: e.querySelector('button')?.textContent,
  text: e.textContent,
})));

test('usage bar colours at the thresholds', async () => {
  const total = 1000 * GiB;
  const at = (letter, used) => ({ root: letter + ':\\', label: 'L' + letter, filesystem: 'NTFS', kind: 'fixed',
    total_bytes: total, free_bytes: total - total * used / 1000 });
  const p = await open({ list_drives: [at('C', 849), at('D', 850), at('E', 919), at('F', 920), at('G', 1000),
    { root: 'H:\\', label: 'Vazio', filesystem: 'NTFS', kind: 'removable', total_bytes: 0, free_bytes: 0 }] });
  const got = (await cards(p.page)).map((c) => [c.drive, c.fill, c.width, c.icon, c.figures]);
  assert.deepEqual(got, [
    ['C:', 'fill', '84.9%', 'ico', '85% · 1000 GB'],
    ['D:', 'fill warn', '85.0%', 'ico warn', '85% · 1000 GB'],
    ['E:', 'fill warn', '91.9%', 'ico warn', '92% · 1000 GB'],
    ['F:', 'fill bad', '92.0%', 'ico warn', '92% · 1000 GB'],
    ['G:', 'fill bad', '100.0%', 'ico warn', '100% · 1000 GB'],
    ['H:', 'fill', '0.0%', 'ico', '0% · 0 B'],
  ]);
  await p.close();
});

test('only fixed and removable drives are shown, in list order', async () => {
  const p = await open();
  const got = await cards(p.page);
  assert.deepEqual(got.map((c) => [c.name, c.fs, c.free, c.button]), [
    ['C: · Sistema', 'NTFS', fmt(476 * GiB * (1 - 0.713)), 'Liberar espaço'],
    ['D: · Dados', 'NTFS', '726 GB', 'Mover apps para cá'],
    ['E: · Pendrive', 'FAT32', '17.4 GB', 'Mover apps para cá'],
  ]);
  assert.match(got[0].text, /livres/);
  await p.close();
});

function fmt(n) {
  let v = Math.round(n);
  const u = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (v >= 1024 && i < 4) { v /= 1024; i++; }
  return (v >= 100 || i === 0 ? v.toFixed(0) : v.toFixed(1)) + ' ' + u[i];
}

test('a PC with only network and RAM drives shows the single placeholder card', async () => {
  const p = await open({ list_drives: [drive('R:\\', { kind: 'ram' }), drive('Z:\\', { kind: 'network' })] });
  const got = await cards(p.page);
  assert.deepEqual(got.map((c) => c.text), ['…']);
  await p.close();
});

test('labels, file systems and the system drive', async () => {
  const drives = [
    { root: 'C:\\', label: '', filesystem: 'NTFS', kind: 'fixed', total_bytes: 10, free_bytes: 5 },
    { root: 'D:\\\\', label: '', filesystem: null, kind: 'fixed', total_bytes: 10, free_bytes: 5 },
  ];
  const info = { ...machineAnswers().machine_info, system_drive: 'd:\\' };
  const p = await open({ list_drives: drives, machine_info: info });
  let got = await cards(p.page);
  // The system drive follows the machine: D: here, whatever its letter case and separators.
  assert.deepEqual(got.map((c) => [c.name, c.fs, c.button]), [
    ['C: · Local Disk', 'NTFS', 'Mover apps para cá'],
    ['D: · Sistema', 'NTFS', 'Liberar espaço'],
  ]);
  await p.page.click('#btn-en');
  got = await cards(p.page);
  assert.deepEqual(got.map((c) => [c.name, c.button]), [
    ['C: · Local Disk', 'Move apps here'],
    ['D: · System', 'Free up space'],
  ]);
  await p.close();
});

test('while the machine is unknown the system drive is C:', async () => {
  const p = await open({ machine_info: { err: 'x' } });
  const got = await cards(p.page);
  assert.equal(got[0].name, 'C: · Sistema');
  assert.equal(got[0].button, 'Liberar espaço');
  await p.close();
});

test('a drive label from outside cannot add markup', async () => {
  const label = `"><img src=x onerror="window.__pwned=1">' onmouseover='window.__pwned=2`;
  const p = await open({ list_drives: [{ root: 'D:\\', label, filesystem: '<b>x</b>', kind: 'fixed', total_bytes: 10, free_bytes: 1 }] });
  const { page } = p;
  assert.equal(await page.$('#home-drives img'), null);
  assert.equal(await page.$('#home-drives .fs-tag b'), null);
  const got = await cards(page);
  assert.equal(got[0].name, 'D: · ' + label);
  assert.equal(await page.$eval('#home-drives .hdisk-name', (e) => e.getAttribute('title')), 'D: · ' + label);
  await page.hover('#home-drives .hdisk-name');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await p.close();
});

test('drive shortcuts', async (t) => {
  await t.test('the system drive opens the cleanup screen on its junk tab', async () => {
    const p = await open();
    await p.page.evaluate(() => { state.cleanTab = 'big'; });
    await p.page.click('#home-drives .hdisk[data-drive="C:"] button');
    await settle(p.page);
    assert.equal(await p.page.evaluate(() => state.view), 'clean');
    assert.equal(await p.page.$eval('#clean-pane-junk', (e) => e.classList.contains('hidden')), false);
    assert.equal(await p.page.$eval('#clean-pane-big', (e) => e.classList.contains('hidden')), true);
    await p.close();
  });
  await t.test('another drive fills the move target and opens the move screen', async () => {
    const p = await open();
    await p.page.click('#nav-move');
    await p.page.fill('#move-to', 'X:\\digitado');
    await p.page.click('#nav-home');
    await p.page.click('#home-drives .hdisk[data-drive="D:"] button');
    await settle(p.page);
    assert.equal(await p.page.inputValue('#move-to'), 'D:\\Apps');
    assert.deepEqual(await p.page.evaluate(() => [move.to, state.view]), ['D:\\Apps', 'move']);
    assert.equal(await p.page.$eval('#view-move', (e) => e.classList.contains('hidden')), false);
    await p.close();
  });
});

test('refresh redraws the strip, and a failed refresh keeps the drawing and reaches the banner', async () => {
  const p = await open();
  const { page } = p;
  await page.evaluate(() => window.__mock.setAnswer('list_drives', [
    { root: 'F:\\', label: 'Novo', filesystem: 'exFAT', kind: 'removable', total_bytes: 100, free_bytes: 100 }]));
  await page.click('#btn-home-refresh');
  await settle(page);
  assert.deepEqual((await cards(page)).map((c) => c.name), ['F: · Novo']);
  await page.evaluate(() => window.__mock.setAnswer('list_drives', { err: 'a consulta de volumes falhou' }));
  await page.click('#btn-home-refresh');
  await settle(page);
  assert.deepEqual((await cards(page)).map((c) => c.name), ['F: · Novo']);
  assert.equal(await page.textContent('#ui-error'), 'Algo quebrou na interface: a consulta de volumes falhou');
  await p.close();
});

test('role switch and the change-PC buttons', async () => {
  const p = await open();
  const { page } = p;
  const active = () => page.$$eval('.role-btn.active', (els) => els.map((e) => e.id));
  const shown = (ids) => page.evaluate((list) => list.filter((id) => !document.getElementById(id).closest('.hidden')), ids);
  const panes = ['mig-pane-lan', 'mig-pane-bundle', 'mig-pane-passport', 'bundle-view-1', 'bundle-view-2', 'bundle-view-3'];
  assert.deepEqual(await active(), ['home-role-old']);

  await page.click('#home-go-bundle');
  assert.deepEqual(await shown(panes), ['mig-pane-bundle', 'bundle-view-1']);

  await page.click('#nav-home');
  await page.click('#home-role-new');
  assert.deepEqual(await active(), ['home-role-new']);
  assert.equal(await page.evaluate(() => state.role), 'new');
  await page.click('#home-go-bundle');
  assert.deepEqual(await shown(panes), ['mig-pane-bundle', 'bundle-view-3']);
  assert.equal(await page.$eval('#mig-tab-bundle', (e) => e.classList.contains('active')), true);

  await page.click('#nav-home');
  assert.deepEqual(await active(), ['home-role-new']);
  await page.click('#home-go-pass');
  assert.deepEqual(await shown(panes), ['mig-pane-passport']);
  await page.click('#nav-home');
  await page.click('#home-go-lan');
  assert.deepEqual(await shown(panes), ['mig-pane-lan']);
  assert.equal(await page.textContent('#top-title'), 'Trocar de PC');
  await p.close();
});

test('quick tools and the move card open their screens', async () => {
  const p = await open();
  const { page } = p;
  await page.evaluate(() => { state.bkpTab = 'keys'; state.cleanTab = 'big'; state.migTab = 'bundle'; });
  const cases = [
    ['#qt-lan', 'migrate', 'mig-pane-lan'],
    ['#qt-winget', 'migrate', 'mig-pane-passport'],
    ['#qt-clean', 'clean', 'clean-pane-junk'],
    ['#qt-packs', 'packs', 'view-packs'],
    ['#qt-backup', 'backup', 'bkp-pane-image'],
    ['#qt-rescue', 'rescue', 'view-rescue'],
    ['#btn-home-move', 'move', 'view-move'],
  ];
  for (const [button, view, pane] of cases) {
    await page.click('#nav-home');
    await page.click(button);
    await settle(page);
    assert.equal(await page.evaluate(() => state.view), view, button);
    assert.equal(await page.$eval('#' + pane, (e) => !e.closest('.hidden')), true, button);
  }
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('product links go through open_external, and a refusal reaches the banner', async () => {
  const p = await open({ open_external: { err: 'link externo não permitido' } });
  const { page } = p;
  await page.click('#home-link-support');
  await page.click('#home-link-privacy');
  await settle(page);
  const urls = (await p.calls()).filter((c) => c.cmd === 'open_external').map((c) => c.args.url);
  // Built from the site root the program hands the page, never a host of its own.
  assert.deepEqual(urls, ['https://site.test/suporte', 'https://site.test/privacidade']);
  for (const url of urls) {
    // The native side accepts only the site's prefix and these characters.
    assert.match(url, /^https:\/\/[a-z0-9.-]+\/[A-Za-z0-9#\-./:_]*$/);
    assert.ok(!url.includes('..'));
  }
  assert.equal(await page.textContent('#ui-error'), 'Algo quebrou na interface: link externo não permitido');
  await p.close();
});

test('screenshots at 1120 and 1000 px', async () => {
  for (const width of [1120, 1000]) {
    const p = await open({}, { width });
    const file = await p.screenshot('home-' + width);
    assert.ok(file.endsWith('.png'));
    // At 1020 px or less the workflow cards stack and the trust pill goes.
    const r = await p.page.evaluate(() => ({
      heroCols: getComputedStyle(document.querySelector('.hero-grid')).gridTemplateColumns.split(' ').length,
      toolCols: getComputedStyle(document.querySelector('.tools-grid')).gridTemplateColumns.split(' ').length,
      trust: getComputedStyle(document.querySelector('.trust-pill')).display !== 'none',
      scroll: document.documentElement.scrollHeight <= window.innerHeight,
    }));
    assert.deepEqual(r, width === 1120
      ? { heroCols: 2, toolCols: 3, trust: true, scroll: true }
      : { heroCols: 1, toolCols: 2, trust: false, scroll: true });
    await p.close();
  }
});
