// The page frame with a mock bridge: texts, ids, helpers, start-up and its
// failure branch, navigation, language, administrator pill, updates dialog,
// error banner and file dialogs.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';

import { openMockPage, closeBrowser } from './fixtures/mock-page.mjs';
import { machineAnswers } from './fixtures/machine-answers.mjs';
import { settle } from './fixtures/settle.mjs';

after(closeBrowser);

async function open(opts = {}) {
  const p = await openMockPage({ answers: machineAnswers(opts.over), ...opts });
  await settle(p.page);
  return p;
}

const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const visible = (page, sel) => page.$eval(sel, (el) => !el.closest('.hidden'));

test('both text tables have the same keys and hold every key the markup names', async () => {
  const p = await open();
  const r = await p.page.evaluate(() => {
    const pt = Object.keys(STR.pt).sort();
    const en = Object.keys(STR.en).sort();
    const named = [...document.querySelectorAll('[data-i18n]')].map((e) => e.dataset.i18n)
      .concat([...document.querySelectorAll('[data-i18n-ph]')].map((e) => e.dataset.i18nPh))
      .concat([...document.querySelectorAll('[data-i18n-title]')].map((e) => e.dataset.i18nTitle));
    const empty = pt.filter((k) => !STR.pt[k] || !STR.en[k]);
    return { pt, en, missing: named.filter((k) => !(k in STR.pt) || !(k in STR.en)), empty };
  });
  assert.deepEqual(r.pt, r.en);
  assert.deepEqual(r.missing, []);
  assert.deepEqual(r.empty, []);
  await p.close();
});

test('frame texts are the system\'s own', async () => {
  const p = await open();
  const cases = [
    ['navRescue', 'Resgate PC Morto', 'Dead-PC Rescue'],
    ['navHistory', 'Histórico & Relatórios', 'History & Reports'],
    ['subMigrate', 'Migração PC → PC via Rede E2E, .kbx ou Winget', 'PC-to-PC migration via LAN E2E, .kbx or Winget'],
    ['uiBroke', 'Algo quebrou na interface:', 'Something broke in the interface:'],
    ['adminNotice', '{n} de {m} programas precisam de administrador para o registro deles ser reescrito corretamente.',
      '{n} of {m} programs need administrator so their registry is rewritten correctly.'],
    ['updStoreManaged', 'Atualizações gerenciadas pela Microsoft Store — abra a Biblioteca da Microsoft Store para atualizar.',
      'Updates are managed by Microsoft Store — open the Microsoft Store Library to update.'],
    ['homeDisksTitle', 'SAÚDE DOS DISCOS NESTE PC', 'LIVE DISK HEALTH ON THIS PC'],
    ['wTrust', '0 bytes na nuvem · Simula antes de gravar · Tudo com Desfazer', '0 bytes in the cloud · Dry-run before writing · Everything undoable'],
  ];
  const got = await p.page.evaluate((keys) => keys.map((k) => [k, STR.pt[k], STR.en[k]]), cases.map((c) => c[0]));
  assert.deepEqual(got, cases);
  await p.close();
});

test('every id of the frame and home screen exists exactly once', async () => {
  const p = await open();
  const ids = [
    'ui-error', 'app-shell', 'chip-ver', 'nav-home', 'nav-move', 'nav-migrate', 'nav-disk', 'nav-clean', 'nav-packs',
    'nav-backup', 'nav-rescue', 'nav-history', 'nav-move-count', 'btn-elevate-pill', 'elev-pill-text', 'top-title',
    'top-sub', 'chip-machine', 'chip-machine-txt', 'btn-pt', 'btn-en', 'view-home', 'view-move', 'view-migrate',
    'view-disk', 'view-clean', 'view-packs', 'view-backup', 'view-rescue', 'view-history', 'updates-modal',
    'btn-updates-close', 'btn-upd-check', 'upd-result', 'admin-notice', 'admin-notice-text', 'btn-elevate', 'list',
    'move-to', 'err-move', 'move-feedback-wrap', 'home-drives', 'btn-home-refresh', 'home-movable-badge',
    'btn-home-move', 'home-role-old', 'home-role-new', 'home-go-lan', 'home-go-bundle', 'home-go-pass', 'qt-lan',
    'qt-winget', 'qt-clean', 'qt-packs', 'qt-backup', 'qt-rescue', 'mig-pane-lan', 'mig-pane-bundle',
    'mig-pane-passport', 'bundle-view-1', 'bundle-view-2', 'bundle-view-3', 'clean-pane-junk', 'clean-pane-big',
    'bkp-pane-image', 'bkp-pane-volume', 'bkp-pane-profile', 'bkp-pane-drivers', 'bkp-pane-keys', 'bundle-out',
    'bundle-in', 'journal',
  ];
  const r = await p.page.evaluate((list) => {
    const all = [...document.querySelectorAll('[id]')].map((e) => e.id);
    const dup = all.filter((id, i) => all.indexOf(id) !== i);
    return { counts: list.filter((id) => document.querySelectorAll('[id="' + id + '"]').length !== 1), dup };
  }, ids);
  assert.deepEqual(r.counts, []);
  assert.deepEqual(r.dup, []);
  const nav = await p.page.$$eval('.nav-item', (els) => els.map((e) => e.dataset.view));
  assert.deepEqual(nav, ['home', 'move', 'migrate', 'disk', 'clean', 'packs', 'backup', 'rescue', 'history']);
  assert.equal(await p.page.getAttribute('nav', 'aria-label'), 'Navegação principal');
  assert.equal(await p.page.getAttribute('.lang-switch', 'aria-label'), 'Idioma');
  assert.equal(await p.page.getAttribute('#ui-error', 'role'), 'alert');
  assert.equal(await p.page.getAttribute('#updates-modal', 'aria-modal'), 'true');
  assert.equal(await p.page.title(), 'Kibrax');
  await p.close();
});

test('helpers', async () => {
  const p = await open();
  const r = await p.page.evaluate(() => {
    const MiB = 1024 * 1024;
    return {
      esc: esc(`<a href="x" title='y'>&`),
      escNum: esc(5),
      fmt: [0, null, undefined, NaN, '', 1023, 1024, 1536, 150 * MiB, 99.94 * 1024, 100 * 1024, 2 * 1024 ** 5, '2048'].map(fmtBytes),
      bytes: [500, 1024 * 1024, 0, null, undefined, 1536 * 1024, 2048].map(bytes),
      initials: ['', '7-Zip', 'visual studio code', '---', 'Ágil Pro', 'x'].map(initials),
      hue: [hueOf('Git'), hueOf('')],
      t: [t('navHome'), t('noSuchKey')],
      key: selectionKey({ name: 'Git', arch: 'x64', key_path: 'K\\Git' }),
      icon: [iconKey({ name: 'Git', root: 'C:\\Git' }), iconKey({ name: 'Git', root: null })],
      badges: [badgeHtml('ok', '<b>'), badgeHtml('nope', 'x')],
    };
  });
  assert.equal(r.esc, '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;');
  assert.equal(r.escNum, '5');
  assert.deepEqual(r.fmt, ['0 B', '—', '—', '—', '—', '1023 B', '1.0 KB', '1.5 KB', '150 MB', '99.9 KB', '100 KB', '2048 TB', '2.0 KB']);
  assert.deepEqual(r.bytes, ['0 MB', '1.0 GB', '—', '—', '—', '1.5 GB', '2 MB']);
  assert.deepEqual(r.initials, ['?', '7Z', 'VS', '?', 'GP', 'X']);
  assert.deepEqual(r.hue, [59, 7]);
  assert.deepEqual(r.t, ['Início', 'noSuchKey']);
  assert.equal(r.key, 'Git||x64||K\\Git');
  assert.deepEqual(r.icon, ['Git||C:\\Git', 'Git||']);
  assert.deepEqual(r.badges, ['<span class="badge ok">&lt;b&gt;</span>', '<span class="badge">x</span>']);
  await p.close();
});

test('start-up fills the machine chip, counters, default paths and the administrator notice', async () => {
  const p = await open();
  const { page } = p;
  const calls = await p.calls();
  const names = calls.map((c) => c.cmd);
  assert.ok(names.indexOf('scan_programs') > names.indexOf('list_drives'));
  assert.ok(names.indexOf('scan_programs') > names.indexOf('suggest_paths'));
  assert.deepEqual(calls.find((c) => c.cmd === 'scan_programs').args, { movableOnly: true });
  assert.deepEqual(calls.find((c) => c.cmd === 'suggest_paths').args, { folder: 'C:\\Users\\ana\\Documents' });

  assert.equal(await text(page, '#chip-machine-txt'), 'ESCRITORIO-01 · Windows 11 Pro 23H2');
  assert.equal(await page.getAttribute('#chip-machine', 'title'),
    'ESCRITORIO-01 (ana) · Windows 11 Pro 23H2 (build 22631.3007)');
  assert.equal(await text(page, '#chip-ver'), 'v0.6');
  assert.equal(await page.getAttribute('#chip-ver', 'title'), 'Kibrax v0.6.1');
  assert.equal(await text(page, '#nav-move-count'), '17');
  assert.equal(await text(page, '#home-movable-badge'), '17 migráveis · 42 instalados');
  assert.equal(await text(page, '#elev-pill-text'), 'Abrir como Admin');
  assert.equal(await page.inputValue('#bundle-out'), 'C:\\Users\\ana\\Documents\\kibrax-1700000000.kbx');
  assert.equal(await page.inputValue('#bundle-in'), 'C:\\Users\\ana\\Documents\\kibrax-1700000000.kbx');
  assert.equal(await page.inputValue('#journal'), 'C:\\Users\\ana\\Documents\\kibrax-journal-1700000000.json');
  assert.equal(await text(page, '#admin-notice-text'),
    '2 de 3 programas precisam de administrador para o registro deles ser reescrito corretamente.');
  assert.equal(await page.$eval('#admin-notice', (e) => e.classList.contains('hidden')), false);
  assert.equal(await page.evaluate(() => state.programs.length), 3);

  assert.equal(await text(page, '#top-title'), 'Início');
  assert.equal(await text(page, '#top-sub'), 'Saúde dos discos, migração guiada e ferramentas');
  const shown = await page.$$eval('section.view', (els) => els.filter((e) => !e.classList.contains('hidden')).map((e) => e.id));
  assert.deepEqual(shown, ['view-home']);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'pt-BR');
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('the OS text without parentheses and missing fields take their fallbacks', async () => {
  const info = { host: 'PC', user: 'u', os: null, engine: '', elevated: false, system_drive: 'C:', default_folder: 'C:\\' };
  const p = await open({ over: { machine_info: info, scan_programs: [] } });
  assert.equal(await text(p.page, '#chip-machine-txt'), 'PC · Windows');
  assert.equal(await text(p.page, '#chip-ver'), 'v…');
  assert.equal(await text(p.page, '#nav-move-count'), '0');
  assert.equal(await text(p.page, '#home-movable-badge'), '0 migráveis · 0 instalados');
  assert.equal(await p.page.$eval('#admin-notice', (e) => e.classList.contains('hidden')), true);
  await p.close();
});

test('a failing machine_info leaves the chip, shows the error in the program list and scans nothing', async () => {
  const over = { machine_info: { err: 'not available in this version' } };
  const p = await open({ over });
  const { page } = p;
  assert.equal(await text(page, '#list .empty'), 'not available in this version');
  assert.equal((await p.calls()).some((c) => c.cmd === 'scan_programs'), false);
  assert.equal(await text(page, '#chip-machine-txt'), '…');
  assert.equal(await text(page, '#elev-pill-text'), 'Abrir como Admin');
  assert.equal(await page.$eval('#btn-elevate-pill', (e) => e.classList.contains('is-admin')), false);
  assert.equal(await page.inputValue('#bundle-out'), '');
  // The drive refresh of the same group still finishes and draws.
  assert.equal(await page.$$eval('#home-drives .hdisk[data-drive]', (els) => els.length), 3);
  assert.equal(await visible(page, '#view-home'), true);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a dispatcher that answers nothing still brings the page up on the home screen', async () => {
  const p = await openMockPage({ answers: {} });
  await settle(p.page);
  const { page } = p;
  assert.equal(await text(page, '#list .empty'), 'not available in this version');
  assert.equal(await page.$$eval('#home-drives .hdisk', (els) => els.map((e) => e.textContent).join()), '…');
  assert.equal(await text(page, '#top-title'), 'Início');
  assert.equal(await page.$eval('#ui-error', (e) => e.classList.contains('hidden')), true);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a screen opened while the start-up still loads stays open; untouched, the start-up ends on Início', async () => {
  const programs = machineAnswers().scan_programs;
  const cases = [[null, 'Início', 'view-home'], ['#nav-move', 'Mover Apps', 'view-move'], ['#nav-disk', 'Discos & Pastas', 'view-disk']];
  for (const [opened, title, view] of cases) {
    // The program scan, the start-up's last load, answers only when told.
    const p = await open({ over: { scan_programs: { wait: true } } });
    const { page } = p;
    if (opened) await page.click(opened);
    assert.equal(await page.evaluate((list) => window.__mock.settle('scan_programs', list), programs), true);
    await settle(page);
    assert.equal(await page.evaluate(() => document.querySelectorAll('#list .item').length), programs.length, String(opened));
    assert.equal(await text(page, '#top-title'), title, String(opened));
    const shown = await page.$$eval('section.view', (els) => els.filter((e) => !e.classList.contains('hidden')).map((e) => e.id));
    assert.deepEqual(shown, [view], String(opened));
    assert.deepEqual(p.errors, []);
    await p.close();
  }
});

test('a failing program scan is shown in the program list', async () => {
  const p = await open({ over: { scan_programs: { err: 'lendo o registro: acesso negado' } } });
  assert.equal(await text(p.page, '#list .empty'), 'lendo o registro: acesso negado');
  assert.equal(await text(p.page, '#chip-machine-txt'), 'ESCRITORIO-01 · Windows 11 Pro 23H2');
  await p.close();
});

test('navigation and sub-tabs keep their state and typed values', async () => {
  const p = await open();
  const { page } = p;
  await page.click('#nav-backup');
  await page.click('#bkp-tab-volume');
  await page.click('#nav-clean');
  await page.click('#clean-tab-big');
  await page.click('#nav-migrate');
  await page.click('#mig-tab-bundle');
  await page.click('#bstep-3');
  await page.click('#nav-move');
  await page.fill('#move-to', 'G:\\Jogos');
  await page.click('#nav-home');

  const cases = [
    ['#nav-backup', 'Backup & Perfil', '#bkp-pane-volume', ['#bkp-pane-image', '#bkp-pane-keys']],
    ['#nav-clean', 'Limpeza & Espaço', '#clean-pane-big', ['#clean-pane-junk']],
    ['#nav-migrate', 'Trocar de PC', '#bundle-view-3', ['#mig-pane-lan', '#bundle-view-1', '#bundle-view-2']],
  ];
  for (const [nav, title, shownPane, hiddenPanes] of cases) {
    await page.click(nav);
    assert.equal(await text(page, '#top-title'), title, nav);
    assert.equal(await page.$eval(nav, (e) => e.classList.contains('active')), true, nav);
    assert.equal(await page.$$eval('.nav-item.active', (els) => els.length), 1, nav);
    assert.equal(await visible(page, shownPane), true, nav);
    for (const h of hiddenPanes) assert.equal(await visible(page, h), false, h);
  }
  assert.equal(await page.$eval('#bkp-tab-volume', (e) => e.classList.contains('active')), true);
  assert.equal(await page.$$eval('[data-bkp-tab].active', (els) => els.length), 1);
  await page.click('#nav-move');
  assert.equal(await page.inputValue('#move-to'), 'G:\\Jogos');
  assert.deepEqual(await page.evaluate(() => [state.view, state.bkpTab, state.cleanTab, state.migTab, state.bundleStep]),
    ['move', 'volume', 'big', 'bundle', 3]);
  // An unknown view shows no section and falls back to home's titles.
  await page.evaluate(() => setView('nowhere'));
  assert.equal(await text(page, '#top-title'), 'Início');
  assert.equal(await page.$$eval('section.view:not(.hidden)', (els) => els.length), 0);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('entering a drive view with no drives loaded refreshes them first', async () => {
  const p = await open({ over: { list_drives: [] } });
  const { page } = p;
  const before = (await p.calls()).filter((c) => c.cmd === 'list_drives').length;
  await page.evaluate(() => window.__mock.setAnswer('list_drives', [
    { root: 'C:\\', label: '', filesystem: 'NTFS', kind: 'fixed', total_bytes: 100, free_bytes: 50 }]));
  await page.click('#nav-move');
  await settle(page);
  const after = (await p.calls()).filter((c) => c.cmd === 'list_drives').length;
  assert.equal(after, before + 1);
  assert.equal(await page.evaluate(() => disk.drives.length), 1);
  // Loaded now: entering again makes no further refresh.
  await page.click('#nav-disk');
  await page.click('#nav-move');
  await settle(page);
  assert.equal((await p.calls()).filter((c) => c.cmd === 'list_drives').length, after);
  await p.close();
});

test('a failed drive refresh on entering a view reaches the banner and the view still opens', async () => {
  const p = await open({ over: { list_drives: [] } });
  const { page } = p;
  await page.evaluate(() => window.__mock.setAnswer('list_drives', { err: 'não consegui listar as unidades' }));
  await page.click('#nav-clean');
  await settle(page);
  assert.equal(await page.textContent('#ui-error'), 'Algo quebrou na interface: não consegui listar as unidades');
  assert.equal(await visible(page, '#clean-pane-junk'), true);
  assert.equal(await text(page, '#top-title'), 'Limpeza & Espaço');
  await p.close();
});

test('switching language redraws the frame and keeps view, tabs and values', async () => {
  const p = await open();
  const { page } = p;
  await page.click('#nav-backup');
  await page.click('#bkp-tab-keys');
  await page.evaluate(() => { document.getElementById('move-to').value = 'F:\\Apps'; });
  await page.click('#btn-en');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  assert.equal(await text(page, '#top-title'), 'Backup & Profile');
  assert.equal(await text(page, '#top-sub'), 'Folder .kbi, VSS volumes, Profile v2 & keys');
  assert.equal(await text(page, '#nav-history .nav-label'), 'History & Reports');
  assert.equal(await text(page, '#bkp-tab-keys'), 'PC Keys');
  assert.equal(await visible(page, '#bkp-pane-keys'), true);
  assert.equal(await text(page, '#home-movable-badge'), '17 movable · 42 installed');
  assert.equal(await text(page, '#elev-pill-text'), 'Open as Admin');
  assert.equal(await text(page, '#admin-notice-text'), '2 of 3 programs need administrator so their registry is rewritten correctly.');
  assert.equal(await page.$eval('#btn-en', (e) => e.classList.contains('active')), true);
  assert.equal(await page.$eval('#btn-pt', (e) => e.classList.contains('active')), false);
  assert.equal(await page.inputValue('#move-to'), 'F:\\Apps');
  await page.click('#btn-pt');
  assert.equal(await text(page, '#top-title'), 'Backup & Perfil');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'pt-BR');
  await p.close();
});

test('administrator pill', async (t) => {
  await t.test('already elevated: accent form, no notice, and a click does nothing', async () => {
    const info = { ...machineAnswers().machine_info, elevated: true };
    const p = await open({ over: { machine_info: info, relaunch_elevated: null } });
    const { page } = p;
    assert.equal(await page.$eval('#btn-elevate-pill', (e) => e.classList.contains('is-admin')), true);
    assert.equal(await text(page, '#elev-pill-text'), 'Administrador');
    assert.equal(await page.$eval('#admin-notice', (e) => e.classList.contains('hidden')), true);
    await page.click('#btn-elevate-pill');
    await settle(page);
    assert.equal((await p.calls()).some((c) => c.cmd === 'relaunch_elevated'), false);
    await page.click('#btn-en');
    assert.equal(await text(page, '#elev-pill-text'), 'Administrator');
    await p.close();
  });
  await t.test('refused prompt: the pill is usable again and the banner shows the error', async () => {
    const refused = 'o Windows não abriu como administrador (o aviso do UAC foi cancelado?)';
    const p = await open({ over: { relaunch_elevated: { wait: true } } });
    const { page } = p;
    await page.click('#btn-elevate-pill');
    // While the prompt is open the pill shows it waits, in the page's language.
    assert.deepEqual(await page.$eval('#btn-elevate-pill', (e) => [e.disabled, e.classList.contains('busy')]), [true, true]);
    assert.equal(await text(page, '#elev-pill-text'), 'Aguardando o aviso do Windows…');
    await page.click('#btn-en');
    assert.equal(await text(page, '#elev-pill-text'), 'Waiting for the Windows prompt…');
    await page.click('#btn-pt');
    await page.evaluate((m) => window.__mock.settle('relaunch_elevated', m, true), refused);
    await settle(page);
    assert.deepEqual(await page.$eval('#btn-elevate-pill', (e) => [e.disabled, e.classList.contains('busy')]), [false, false]);
    assert.equal(await text(page, '#elev-pill-text'), 'Abrir como Admin');
    assert.equal(await text(page, '#ui-error'), 'Algo quebrou na interface: ' + refused);
    assert.equal(await visible(page, '#ui-error'), true);
    await p.close();
  });
  await t.test('accepted prompt: the button stays disabled while the process ends', async () => {
    const p = await open({ over: { relaunch_elevated: null } });
    const { page } = p;
    await page.click('#nav-move');
    await page.click('#btn-elevate');
    await settle(page);
    assert.equal((await p.calls()).filter((c) => c.cmd === 'relaunch_elevated').length, 1);
    assert.equal(await page.$eval('#btn-elevate', (e) => e.disabled), true);
    assert.equal(await page.$eval('#ui-error', (e) => e.classList.contains('hidden')), true);
    await p.close();
  });
});

test('updates dialog', async (t) => {
  const status = (over) => ({
    current_version: '0.6.1', latest_version: '0.6.1', update_available: false, managed_by_store: false,
    download_url: '', sha256: '', checksums_url: '', published_at: '', notes: '', ...over,
  });
  async function check(answer) {
    const p = await open({ over: { update_check: answer, open_external: null } });
    await p.page.click('#btn-updates');
    assert.equal(await visible(p.page, '#updates-modal'), true);
    assert.equal(await visible(p.page, '#upd-result'), false);
    await p.page.click('#btn-upd-check');
    await settle(p.page);
    assert.equal(await p.page.$eval('#btn-upd-check', (e) => e.disabled), false);
    assert.equal(await text(p.page, '#btn-upd-check'), 'Verificar atualização');
    return p;
  }
  await t.test('store-managed', async () => {
    const p = await check(status({ managed_by_store: true, latest_version: '9.9.9', update_available: true }));
    assert.equal(await text(p.page, '#upd-result'),
      'Atualizações gerenciadas pela Microsoft Store — abra a Biblioteca da Microsoft Store para atualizar. (v0.6.1)');
    assert.equal(await p.page.$('#btn-upd-open'), null);
    await p.close();
  });
  await t.test('update available with its digest and the site button', async () => {
    const sha = 'a'.repeat(24) + 'b'.repeat(40);
    const p = await check(status({ update_available: true, latest_version: '0.7.0', sha256: sha }));
    assert.equal(await text(p.page, '#upd-result b'), 'Nova versão disponível: v0.7.0');
    assert.match(await text(p.page, '#upd-result'), /\(v0\.6\.1\)/);
    assert.equal(await text(p.page, '#upd-result .mono'), 'SHA-256: ' + 'a'.repeat(24) + '…');
    await p.page.click('#btn-upd-open');
    await settle(p.page);
    const open = (await p.calls()).filter((c) => c.cmd === 'open_external');
    assert.equal(open.length, 1);
    assert.equal(open[0].args.url, 'https://site.test/');
    await p.close();
  });
  await t.test('update available without a digest has no digest line', async () => {
    const p = await check(status({ update_available: true, latest_version: '0.7.0' }));
    assert.equal(await p.page.$('#upd-result .mono'), null);
    await p.close();
  });
  await t.test('up to date', async () => {
    const p = await check(status({}));
    assert.equal(await text(p.page, '#upd-result'), 'Você já está na versão mais recente (v0.6.1).');
    await p.close();
  });
  await t.test('a failed check shows its error text', async () => {
    const p = await check({ err: 'não foi possível consultar atualizações: sem rede' });
    assert.equal(await text(p.page, '#upd-result'), 'não foi possível consultar atualizações: sem rede');
    await p.close();
  });
  await t.test('a version from outside is escaped', async () => {
    const p = await check(status({ update_available: true, latest_version: '<img src=x onerror="window.__pwned=1">' }));
    assert.equal(await p.page.$('#upd-result img'), null);
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    await p.close();
  });
  await t.test('busy while the check runs', async () => {
    const p = await open({ over: { update_check: { wait: true } } });
    await p.page.click('#btn-updates');
    await p.page.click('#btn-upd-check');
    assert.equal(await p.page.$eval('#btn-upd-check', (e) => e.disabled), true);
    assert.equal(await text(p.page, '#btn-upd-check'), 'Consultando…');
    assert.equal(await text(p.page, '#upd-result'), 'Consultando…');
    await p.page.evaluate(() => window.__mock.settle('update_check', 'x', true));
    await settle(p.page);
    assert.equal(await text(p.page, '#btn-upd-check'), 'Verificar atualização');
    await p.close();
  });
  await t.test('closes on Escape wherever the focus is, on the close button and on the backdrop', async () => {
    const p = await open();
    const { page } = p;
    const isOpen = () => page.$eval('#updates-modal', (e) => !e.classList.contains('hidden'));
    await page.click('#btn-updates');
    await page.focus('#btn-upd-check');
    await page.keyboard.press('Escape');
    assert.equal(await isOpen(), false);
    await page.click('#btn-updates');
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Escape');
    assert.equal(await isOpen(), false);
    await page.click('#btn-updates');
    await page.click('#updates-box .upd-box');
    assert.equal(await isOpen(), true);
    await page.mouse.click(5, 5);
    assert.equal(await isOpen(), false);
    await page.click('#btn-updates');
    await page.click('#btn-updates-close');
    assert.equal(await isOpen(), false);
    await p.close();
  });
});

test('error banner and screen error boxes', async () => {
  const p = await open();
  const { page } = p;
  await page.evaluate(() => fail('move', 'falhou: x'));
  assert.equal(await text(page, '#err-move'), 'falhou: x');
  assert.equal(await page.$eval('#move-feedback-wrap', (e) => e.classList.contains('hidden')), false);
  await page.evaluate(() => clearFail('move'));
  assert.equal(await page.$eval('#err-move', (e) => e.classList.contains('hidden')), true);
  await page.evaluate(() => fail('nowhere', 'sem caixa'));
  assert.equal(await text(page, '#ui-error'), 'Algo quebrou na interface: nowhere: sem caixa');
  await page.evaluate(() => { setTimeout(() => { throw new Error('boom'); }); });
  await settle(page);
  assert.equal(await text(page, '#ui-error'), 'Algo quebrou na interface: boom');
  await page.evaluate(() => { Promise.reject('recusado'); });
  await settle(page);
  assert.equal(await text(page, '#ui-error'), 'Algo quebrou na interface: recusado');
  await p.close();
});

test('file dialogs fill their input and fire its handler', async (t) => {
  async function pick(answer) {
    const p = await open({ over: { 'plugin:dialog|open': answer } });
    await p.page.click('#nav-move');
    await p.page.fill('#move-to', '  E:\\Antes  ');
    await p.page.evaluate(() => {
      window.__inputs = 0;
      document.getElementById('move-to').addEventListener('input', () => window.__inputs++);
    });
    await p.page.click('[data-pick="move-to"]');
    await settle(p.page);
    return p;
  }
  await t.test('a chosen folder', async () => {
    const p = await pick('F:\\Apps');
    assert.equal(await p.page.inputValue('#move-to'), 'F:\\Apps');
    assert.equal(await p.page.evaluate(() => window.__inputs), 1);
    const call = (await p.calls()).find((c) => c.cmd === 'plugin:dialog|open');
    assert.deepEqual(call.args, { options: { multiple: false, directory: true, title: 'Escolher', defaultPath: 'E:\\Antes' } });
    await p.close();
  });
  await t.test('a cancelled dialog changes nothing', async () => {
    const p = await pick(null);
    assert.equal(await p.page.inputValue('#move-to'), '  E:\\Antes  ');
    assert.equal(await p.page.evaluate(() => window.__inputs), 0);
    await p.close();
  });
  await t.test('a failing dialog reaches the banner', async () => {
    const p = await pick({ err: 'sem janela' });
    assert.equal(await p.page.$eval('#ui-error', (e) => e.textContent), 'Algo quebrou na interface: dialog: sem janela');
    await p.close();
  });
  await t.test('save dialogs and filters', async () => {
    const p = await open({ over: { 'plugin:dialog|save': 'D:\\x.kbx' } });
    const args = await p.page.evaluate(async () => {
      document.getElementById('journal').value = '';
      await pickInto('journal', { save: true, filters: parseFilters('Kibrax Bundle:kbx|Imagens:kbi, zip') });
      return window.__mock.calls.find((c) => c.cmd === 'plugin:dialog|save').args;
    });
    assert.deepEqual(args, { options: { multiple: false, directory: false, title: 'Escolher',
      filters: [{ name: 'Kibrax Bundle', extensions: ['kbx'] }, { name: 'Imagens', extensions: ['kbi', 'zip'] }] } });
    assert.equal(await p.page.inputValue('#journal'), 'D:\\x.kbx');
    await p.close();
  });
});

test('event handlers are registered once for every progress event', async () => {
  const p = await open();
  const names = await p.page.evaluate(() => Object.keys(window.__mock.listeners).sort()
    .map((k) => [k, window.__mock.listeners[k].length]));
  assert.deepEqual(names, [
    ['bundle-apply-progress', 1], ['bundle-rollback-progress', 1], ['image-progress', 1], ['image-restore-progress', 1],
    ['move-progress', 1], ['net-receive', 1], ['net-send', 1], ['packs-export-progress', 1], ['transfer-progress', 1], ['volume-progress', 1],
    ['volume-restore-progress', 1],
  ]);
  await p.close();
});

// The names the page sends, read from the assembled page, against the names
// the program routes: the dispatcher's table and the shell's dialogs. A name
// nobody routes would fail only at the click, often unseen (stop buttons
// ignore their answer).
test('every command name the page sends is one the program routes', async () => {
  const { readFileSync } = await import('node:fs');
  const path = await import('node:path');
  const { pageFile } = await import('./fixtures/mock-page.mjs');
  const source = process.env.KIBRAX_SOURCE_DIR || path.resolve(import.meta.dirname, '../..');
  const table = readFileSync(path.join(source, 'gui/src/main/dispatcher.cpp'), 'utf8');
  const routed = new Set([...table.matchAll(/\{"([a-z_]+)", K::\w+, cmd_\1\}/g)].map((m) => m[1]));
  const dialogs = readFileSync(path.join(source, 'gui/src/shell/dialogs.cpp'), 'utf8');
  for (const m of dialogs.matchAll(/name == "(plugin:dialog\|\w+)"/g)) routed.add(m[1]);
  assert.ok(routed.has('volume_stop') && routed.has('plugin:dialog|save'), 'the tables were read');
  const script = readFileSync(pageFile, 'utf8');
  const sent = new Set([...script.matchAll(/\b(?:invoke|bkpInvoke)\(\s*(?:[^'(),]*\?\s*)?'([^']+)'(?:\s*:\s*'([^']+)')?/g)]
    .flatMap((m) => m.slice(1).filter(Boolean)));
  assert.ok(sent.size > 40, `the page's calls were read (${sent.size})`);
  assert.deepEqual([...sent].filter((name) => !routed.has(name)).sort(), []);
});

test('each Stop button of a long backup job sends volume_stop', async () => {
  const plan = { items: [{ id: 'vscode', title: 'VS Code', kind: 'Dev', files: 1, bytes: 10 }], warnings: [] };
  const p = await open({ over: { volume_stop: null, packs_inspect: plan } });
  const { page } = p;
  await page.click('.nav-item[data-view="packs"]');
  await page.fill('#pk-res-path', 'D:\\Kibrax Packs');
  await page.click('#btn-pk-inspect');
  await page.waitForSelector('#pk-res-plan:not(.hidden)');
  // Each job's busy state as its start leaves it, so that its Stop shows.
  await page.evaluate(() => {
    pkState.busy = true;
    updatePackButtons();
    pkResState.busy = true;
    updatePackRestoreButtons();
    vol.busy = true;
    vol.restoreBusy = true;
    updateVolButtons();
  });
  const views = { 'btn-pk-stop': 'packs', 'btn-pk-res-stop': 'packs', 'btn-vol-stop': 'backup', 'btn-vol-restore-stop': 'backup' };
  for (const [id, view] of Object.entries(views)) {
    await page.click(`.nav-item[data-view="${view}"]`);
    if (view === 'backup') await page.click('[data-bkp-tab="volume"]');
    const before = (await p.calls()).length;
    await page.click('#' + id);
    await settle(page);
    assert.deepEqual((await p.calls()).slice(before).filter((c) => c.cmd !== 'list_drives'), [{ cmd: 'volume_stop', args: {} }], id);
  }
  assert.equal(await visible(page, '#ui-error'), false);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('the error banner pushes the frame down, leaves the language switch usable and closes', async () => {
  for (const width of [1120, 1000]) {
    const p = await open({ width });
    const { page } = p;
    await page.evaluate(() => showUiError('x'.repeat(400)));
    const r = await page.evaluate(() => {
      const banner = document.querySelector('#ui-error').getBoundingClientRect();
      const lang = document.querySelector('.lang-switch').getBoundingClientRect();
      const title = document.querySelector('#top-title').getBoundingClientRect();
      return { below: lang.top >= banner.bottom && title.top >= banner.bottom, shell: document.querySelector('#app-shell').getBoundingClientRect().bottom };
    });
    assert.deepEqual(r, { below: true, shell: 780 }, String(width));
    await p.screenshot('shell-banner-' + width);
    // A real click: it fails when anything covers the button.
    await page.click('#btn-en');
    assert.equal(await page.textContent('#top-title'), 'Home');
    assert.equal(await page.getAttribute('#btn-ui-error-close', 'title'), 'Close');
    await page.click('#btn-pt');
    assert.equal(await page.textContent('#top-title'), 'Início');
    await page.click('#btn-ui-error-close');
    assert.equal(await visible(page, '#ui-error'), false);
    assert.equal(await page.$eval('header.topbar', (e) => e.getBoundingClientRect().top), 0);
    await page.evaluate(() => showUiError('de novo'));
    assert.equal(await text(page, '#ui-error'), 'Algo quebrou na interface: de novo');
    assert.equal(await visible(page, '#ui-error'), true);
    assert.deepEqual(p.errors, []);
    await p.close();
  }
});

// WCAG contrast of two "rgb(r, g, b)" colours.
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test('drop-downs and check boxes are drawn in the theme, readable on the dark panels', async () => {
  const p = await open();
  const { page } = p;
  const shown = [];
  for (const [view, tab] of [['history'], ['clean', 'big'], ['backup', 'volume'], ['move']]) {
    await page.click(`.nav-item[data-view="${view}"]`);
    if (tab === 'big') await page.click('[data-clean-tab="big"]');
    if (tab === 'volume') await page.click('[data-bkp-tab="volume"]');
    shown.push(...await page.evaluate(() => [...document.querySelectorAll('select, input[type=checkbox]')]
      .filter((e) => e.offsetParent !== null)
      .map((e) => {
        const s = getComputedStyle(e);
        // The colour under the control: the first ancestor that paints one.
        let under = e.parentElement;
        while (under && getComputedStyle(under).backgroundColor === 'rgba(0, 0, 0, 0)') under = under.parentElement;
        return { id: e.id || e.outerHTML.slice(0, 60), kind: e.tagName.toLowerCase(), checked: !!e.checked, appearance: s.appearance,
          color: s.color, bg: s.backgroundColor, border: s.borderTopColor, under: under ? getComputedStyle(under).backgroundColor : 'rgb(8, 13, 22)' };
      })));
  }
  for (const id of ['hist-limit', 'big-drive', 'vol-source', 'vol-block']) assert.ok(shown.some((c) => c.id === id), id);
  assert.ok(shown.some((c) => c.kind === 'input' && !c.checked) && shown.some((c) => c.kind === 'input' && c.checked));
  for (const c of shown) {
    assert.equal(c.appearance, 'none', c.id);
    if (c.kind === 'select') assert.ok(contrast(c.color, c.bg) >= 7, `${c.id}: text ${c.color} on ${c.bg}`);
    // An empty box is seen by its border; a ticked one by its fill.
    else if (!c.checked) assert.ok(contrast(c.border, c.under) >= 3, `${c.id}: border ${c.border} on ${c.under}`);
    else assert.ok(contrast(c.bg, c.under) >= 3, `${c.id}: fill ${c.bg} on ${c.under}`);
  }
  await page.click('.nav-item[data-view="backup"]');
  await page.click('[data-bkp-tab="volume"]');
  await p.screenshot('shell-controls-1120');
  await p.close();
});

test('sidebar labels and subtitles are whole in both languages at 1120 and 1000 px', async () => {
  for (const width of [1120, 1000]) {
    const p = await open({ width });
    const { page } = p;
    for (const lang of ['pt', 'en']) {
      await page.click('#btn-' + lang);
      for (const view of ['home', 'move', 'migrate', 'disk', 'clean', 'packs', 'backup', 'rescue', 'history']) {
        await page.click(`.nav-item[data-view="${view}"]`);
        const r = await page.evaluate(() => {
          const cut = (e) => e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1;
          return { labels: [...document.querySelectorAll('.nav-label')].filter(cut).map((e) => e.textContent),
            sub: cut(document.querySelector('#top-sub')) ? document.querySelector('#top-sub').textContent : '' };
        });
        assert.deepEqual(r, { labels: [], sub: '' }, `${width} ${lang} ${view}`);
      }
      await page.click('.nav-item[data-view="history"]');
      await p.screenshot(`shell-history-${lang}-${width}`);
    }
    // Fonts differ between machines: a label longer than the sidebar in any
    // font is still shown whole, on two lines.
    const long = await page.evaluate(() => {
      const label = document.querySelector('.nav-item.active .nav-label');
      label.textContent = 'Histórico & Relatórios Completos do PC';
      return { cut: label.scrollWidth > label.clientWidth + 1 || label.scrollHeight > label.clientHeight + 1, lines: Math.round(label.clientHeight / 16) };
    });
    assert.deepEqual(long, { cut: false, lines: 2 });
    await p.close();
  }
});

// From 1280 px up a subtitle takes one line of the 52 px bar.
test('subtitles take one line at 1280 px in both languages', async () => {
  const p = await open({ width: 1280 });
  const { page } = p;
  for (const lang of ['pt', 'en']) {
    await page.click('#btn-' + lang);
    for (const view of ['home', 'move', 'migrate', 'disk', 'clean', 'packs', 'backup', 'rescue', 'history']) {
      await page.click(`.nav-item[data-view="${view}"]`);
      const lines = await page.$eval('#top-sub', (e) => Math.round(e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight)));
      assert.equal(lines, 1, `${lang} ${view}`);
    }
  }
  await p.screenshot('shell-topbar-1280');
  await p.close();
});

test('texts a screen draws follow the language switch', async () => {
  const p = await open({ over: {
    rescue_scan: { windows_found: true, os_name: 'Windows 10', windows_key_masked: 'XXXXX', programs: [], notes: [],
      users: [{ name: 'ana', folders: [{ name: 'Documentos', path: 'E:\\Users\\ana\\Documents', bytes: 10 }] }] },
    packs_scan: [{ id: 'vscode', title: 'VS Code', kind: 'Dev', exists: true, bytes: 10, files: 1, path: 'C:\\x' }],
  } });
  const { page } = p;
  await page.click('#nav-rescue');
  await page.fill('#rs-root', 'E:\\');
  await page.click('#btn-rs-scan');
  await page.waitForSelector('[data-rs-src]');
  await page.click('#nav-packs');
  await page.click('#btn-pk-scan');
  await page.waitForSelector('[data-pk-id]');
  const drawn = () => page.evaluate(() => [document.querySelector('[data-rs-src]').textContent, document.querySelector('#pk-sel-badge').textContent]);
  assert.deepEqual(await drawn(), ['Resgatar', '1 selecionado(s)']);
  await page.click('#btn-en');
  assert.deepEqual(await drawn(), ['Rescue', '1 selected']);
  await page.click('#btn-pt');
  assert.deepEqual(await drawn(), ['Resgatar', '1 selecionado(s)']);
  assert.deepEqual(p.errors, []);
  await p.close();
});
