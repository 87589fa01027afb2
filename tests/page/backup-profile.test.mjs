// The backup screen's profile, Wi-Fi and drivers tabs against the real
// commands on a test machine, with the generic fake tool standing in for
// schtasks, netsh (which writes its XML into the folder it is given) and
// pnputil.exe (Portuguese output): the real runs ask first, an application
// with values that could not be written shows as failed, and undo puts the
// registry back.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { startHost, openPage, makeMachine, tempDir, testmachinePath, recordConfirms, confirmsAnswered } from './lib/harness.mjs';

const DOCS = 'C:\\Users\\ana\\Documents';
const CHROME = 'C:\\Users\\ana\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\';

const PNPUTIL = 'Utilitário PnP da Microsoft\r\n\r\n' +
  'Nome Publicado:     oem3.inf\r\nNome Original:      netwifi.inf\r\nNome do Provedor:   Intel\r\n' +
  'Nome da Classe:     Net\r\nVersão do Driver:   05/10/2023 22.230.0.8\r\n\r\n' +
  'Nome Publicado:     oem7.inf\r\nNome Original:      audio.inf\r\nNome do Provedor:   Realtek\r\n' +
  'Nome da Classe:     MEDIA\r\nVersão do Driver:   01/02/2022 6.0.9\r\n';

// The generic fake tool under each name, answering from its reply file.
function fakeTools(configs) {
  const { dir } = tempDir('kibrax-fakes-');
  const fake = path.join(path.dirname(testmachinePath()), 'kibrax-fake-tool');
  for (const [name, config] of Object.entries(configs)) {
    writeFileSync(path.join(dir, name + '.json'), JSON.stringify(config));
    writeFileSync(path.join(dir, name), `#!/bin/sh\nexec '${fake}' --dir '${dir}' --tool '${name}' -- "$@"\n`);
    chmodSync(path.join(dir, name), 0o755);
  }
  return {
    dir,
    calls: (name) => {
      const log = path.join(dir, name + '.log');
      return existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l).args) : [];
    },
  };
}

const reply = (args, extra = {}) => ({ args, stdout: '', stderr: '', exit: 0, files: [], ...extra });

let host;
let machineDir;
let tools;
before(async () => {
  machineDir = makeMachine({
    elevated: true,
    env: { KIBRAX_DATA_DIR: 'C:\\ProgramData\\KibraxPage' },
    registry: [
      { key: 'HKCU\\Environment', values: [{ name: 'EDITOR', data: 'vim' }, { name: 'Path', data: 'C:\\Tools' }] },
      { key: 'HKCU\\Control Panel\\International', access: 'denied' },
    ],
    files: [{ path: CHROME + 'Bookmarks', text: '{}' }],
    folders: [CHROME + 'Extensions\\abc', 'D:\\Drivers-velhos\\a'],
  });
  tools = fakeTools({
    schtasks: { default: reply(null, { stdout: '"\\Backup","N/A","Pronto"\r\n' }), replies: [] },
    netsh: {
      default: reply(null),
      replies: [
        reply(['wlan', 'export', 'profile', '*', 'key=clear'], {
          stdout: 'Arquivo salvo.\r\n',
          files: [{ path: '{arg:folder=}\\Wi-Fi-Casa.xml', text: '<WLANProfile><keyMaterial>segredo</keyMaterial></WLANProfile>' }],
        }),
        reply(['wlan', 'add', 'profile', '...'], { stdout: 'O perfil Casa foi adicionado.\r\n' }),
      ],
    },
    'pnputil.exe': {
      default: reply(null, { stdout: PNPUTIL }),
      replies: [
        reply(['/export-driver', '*', 'D:\\Drivers'], { files: [{ path: 'D:\\Drivers\\netwifi.inf_amd64\\netwifi.inf', text: '[Version]' }] }),
        reply(['/add-driver', '...'], { stdout: 'Pacotes de driver adicionados: 1\r\n' }),
      ],
    },
  });
  host = await startHost({ machine: machineDir, env: { PATH: tools.dir + ':' + process.env.PATH } });
});
after(async () => { if (host) await host.stop(); });

async function openTab(tab, width = 1120) {
  const p = await openPage(host, { width, height: 900 });
  await p.page.waitForFunction(() => state.info !== null);
  await p.page.click('#nav-backup');
  await p.page.click('#bkp-tab-' + tab);
  await p.page.waitForSelector('#bkp-pane-' + tab, { state: 'visible' });
  await recordConfirms(p.page);
  return p;
}

const hostPath = (win) => path.join(machineDir, 'drives', win[0], ...win.slice(3).split('\\'));
const text = (page, sel) => page.textContent(sel);

test('the profile is saved, compared, applied after asking, shown failed with errors and undone', async () => {
  const p = await openTab('profile');
  const { page } = p;
  for (const id of ['#btn-prof-info', '#btn-prof-apply', '#btn-prof-undo']) assert.equal(await page.isDisabled(id), true);

  await page.click('#btn-prof-export');
  await page.waitForFunction(() => document.querySelector('#prof-result .badge') !== null);
  const saved = DOCS + '\\kibrax-perfil.kprof';
  assert.match(await text(page, '#prof-result'), /criada1 seção\(ões\), 2 valor\(es\)/);
  assert.match(await text(page, '#prof-result'), /kibrax-perfil\.kprof/);
  assert.equal(await page.isDisabled('#btn-prof-apply'), false);

  // Undo before any apply: no journal yet, and the page says so first.
  await page.click('#btn-prof-undo');
  await page.waitForFunction(() => !document.querySelector('#err-backup').classList.contains('hidden'));
  const nothing = await text(page, '#err-backup');
  assert.equal(nothing.split('\n')[0], 'Nada para desfazer ainda: este perfil não foi aplicado neste PC.');
  assert.match(nothing.split('\n')[1], /kibrax-perfil\.kprof\.journal\.json/);

  // The profile as another PC left it: another Path, and a regional format
  // this PC keeps behind a key the user may not write.
  const file = hostPath(saved);
  const doc = JSON.parse(readFileSync(file, 'utf8'));
  doc.sections[0].values[1].bytes_hex = Buffer.from('D:\\Bin\0', 'utf16le').toString('hex');
  doc.sections.push({ id: 'regional', title: 'Formato regional', description: '', hive: 'HKCU', path: 'Control Panel\\International',
    machine_specific: false, values: [{ name: 'sShortDate', vtype: 1, bytes_hex: Buffer.from('dd/MM\0', 'utf16le').toString('hex') }],
    subkeys: [], files: [] });
  writeFileSync(file, JSON.stringify(doc));

  await page.click('#btn-prof-info');
  await page.waitForFunction(() => document.querySelectorAll('#prof-result .crow').length === 2);
  const rows = await page.$$eval('#prof-result .crow', (els) => els.map((e) => e.textContent));
  assert.deepEqual(rows, ['PathEnvironment~', 'sShortDateControl Panel\\International+']);
  assert.match(await text(page, '#prof-result'), /^2 valor\(es\) a mudar1 já iguais/);

  await host.queueDialogs('Cancel');
  await page.click('#btn-prof-apply');
  assert.deepEqual(await confirmsAnswered(page, 1), [false]);
  assert.equal(existsSync(file + '.journal.json'), false, 'a refused application writes nothing');

  await host.queueDialogs('Ok');
  await page.click('#btn-prof-apply');
  await page.waitForFunction(() => document.querySelector('#prof-result .badge.bad') !== null);
  assert.equal(await text(page, '#prof-result .badge.bad'), '1 valor(es) não gravado(s)');
  assert.match(await text(page, '#prof-result .err'), /HKCU\\Control Panel\\International::sShortDate: cannot/);
  assert.match(await text(page, '#prof-result'), /kibrax-perfil\.kprof\.journal\.json/);
  assert.equal((await host.call('profile_info', { path: saved })).changed, 1, 'Path was written');
  for (const width of [1120, 1000]) {
    await page.setViewportSize({ width, height: 900 });
    await p.screenshot('backup-profile-' + width);
  }

  await page.click('#btn-prof-undo');
  await page.waitForFunction(() => /restaurado/.test(document.querySelector('#prof-result').textContent));
  assert.equal(await text(page, '#prof-result'), '2 valor(es) restaurado(s)');
  assert.equal(await page.isHidden('#err-backup'), true);
  assert.equal((await host.call('profile_info', { path: saved })).changed, 2, 'Path is back as it was');
  const { asked } = await host.dialogs();
  assert.equal(asked.length, 2, 'only the application asked');
  await p.close();
});

test('browsers and tasks are detected; Wi-Fi is exported owner-only, simulated and imported after asking', async () => {
  const p = await openTab('profile');
  const { page } = p;
  await page.click('#btn-prof-extras');
  await page.waitForFunction(() => !document.querySelector('#prof-extras').classList.contains('hidden'));
  assert.match(await text(page, '#prof-extras'), /^1 Navegadores detectados1 tarefa\(s\) agendada\(s\) do usuário/);
  assert.match(await text(page, '#prof-extras .crow'), /Google Chrome · Defaultfavoritos · 1 extensão\(ões\)/);
  assert.match(await text(page, '#prof-extras'), /DPAPI/);

  const folder = DOCS + '\\Kibrax Wi-Fi';
  assert.equal(await page.inputValue('#wifi-folder'), folder);
  await page.click('#btn-wifi-export');
  await page.waitForFunction(() => document.querySelector('#wifi-result .badge') !== null);
  assert.equal(await text(page, '#wifi-result'), '1 perfil(is) Wi-Fi exportado(s)' + folder);
  assert.equal(statSync(hostPath(folder + '\\Wi-Fi-Casa.xml')).mode & 0o077, 0, 'the keys are readable by their owner only');
  assert.deepEqual(tools.calls('netsh')[0], ['wlan', 'export', 'profile', 'folder=' + folder, 'key=clear']);

  await page.click('#btn-wifi-dry');
  await page.waitForFunction(() => /seriam/.test(document.querySelector('#wifi-result').textContent));
  assert.equal(await text(page, '#wifi-result .badge.warn'), '1 perfil(is) seriam importados');

  await host.queueDialogs('Cancel');
  await page.click('#btn-wifi-import');
  assert.deepEqual(await confirmsAnswered(page, 1), [false]);
  assert.equal(tools.calls('netsh').length, 1);
  await host.queueDialogs('Ok');
  await page.click('#btn-wifi-import');
  await page.waitForFunction(() => document.querySelector('#wifi-result .badge.ok') !== null);
  assert.equal(await text(page, '#wifi-result'), '1 perfil(is) Wi-Fi importado(s)');
  assert.deepEqual(tools.calls('netsh')[1], ['wlan', 'add', 'profile', 'filename=' + folder + '\\Wi-Fi-Casa.xml']);

  await page.fill('#wifi-folder', '  ');
  await page.click('#btn-wifi-export');
  await page.click('#btn-wifi-dry');
  assert.equal(tools.calls('netsh').length, 2, 'an empty folder does nothing');
  await p.close();
});

test('drivers are listed, exported and installed, the real runs after asking', async () => {
  const p = await openTab('drivers');
  const { page } = p;
  // A blank folder is refused by the page with its label, before it asks.
  await page.click('#btn-drv-export');
  await page.waitForFunction(() => !document.querySelector('#err-backup').classList.contains('hidden'));
  assert.equal(await text(page, '#err-backup'), 'Preencha o campo: ' + (await text(page, 'label[for="drv-out"]')));
  assert.deepEqual(await page.evaluate(() => window.__confirmAnswers), []);

  await page.click('#btn-drv-list');
  await page.waitForFunction(() => !document.querySelector('#drv-list-box').classList.contains('hidden'));
  assert.equal(await page.isHidden('#err-backup'), true);
  assert.match(await text(page, '#drv-list-box'), /^2 driver\(s\) OEM encontrado\(s\)oem3\.inf · IntelNet · netwifi\.inf · 05\/10\/2023 22\.230\.0\.8/);

  await page.fill('#drv-out', ' D:\\Drivers ');
  await page.click('#btn-drv-dry');
  await page.waitForFunction(() => /dry-run/.test(document.querySelector('#drv-export-res').textContent));
  assert.equal(await text(page, '#drv-export-res'), '2 driver(s) OEM encontrado(s) (dry-run)');
  await host.queueDialogs('Cancel');
  await page.click('#btn-drv-export');
  assert.deepEqual(await confirmsAnswered(page, 1), [false]);
  assert.equal(tools.calls('pnputil.exe').filter((a) => a[0] === '/export-driver').length, 0);
  await host.queueDialogs('Ok');
  await page.click('#btn-drv-export');
  await page.waitForFunction(() => /exportado/.test(document.querySelector('#drv-export-res').textContent));
  assert.equal(await text(page, '#drv-export-res'), '2 driver(s) OEM encontrado(s) · 1 arquivo(s) .inf exportado(s)');
  assert.equal(JSON.parse(readFileSync(hostPath('D:\\Drivers\\kibrax-drivers-manifest.json'), 'utf8'))[1].provider, 'Realtek');

  await page.fill('#drv-in', 'D:\\Drivers');
  await page.click('#btn-drv-res-dry');
  await page.waitForFunction(() => /dry-run/.test(document.querySelector('#drv-restore-res').textContent));
  assert.equal(await text(page, '#drv-restore-res'), '1 .inf (dry-run)');
  await host.queueDialogs('Ok');
  await page.click('#btn-drv-restore');
  await page.waitForFunction(() => /✓/.test(document.querySelector('#drv-restore-res').textContent));
  assert.equal(await text(page, '#drv-restore-res'), '1 .inf ✓');
  assert.deepEqual(tools.calls('pnputil.exe').at(-1), ['/add-driver', 'D:\\Drivers\\*.inf', '/subdirs', '/install']);

  await page.fill('#drv-in', 'D:\\Drivers-velhos');
  await page.click('#btn-drv-res-dry');
  await page.waitForFunction(() => /Nenhum/.test(document.querySelector('#drv-restore-res').textContent));
  assert.equal(await text(page, '#drv-restore-res'), '0 .inf (dry-run)Nenhum arquivo .inf encontrado na pasta selecionada.');
  // A warning is no success: the green line holds the count only, the warning its own amber box.
  assert.equal(await text(page, '#drv-restore-res .ok-msg'), '0 .inf (dry-run)');
  assert.equal(await text(page, '#drv-restore-res .warnbox'), 'Nenhum arquivo .inf encontrado na pasta selecionada.');
  for (const width of [1120, 1000]) {
    await page.setViewportSize({ width, height: 900 });
    await p.screenshot('backup-drivers-' + width);
  }
  assert.deepEqual(p.errors, []);
  await p.close();
});

// Without administrator rights a real export is refused in the program's
// words, which send the user to the top of the window; the page's own line
// below them, in the page's language, says where the button is.
test('a real export refused for lack of rights says where the administrator button is', async () => {
  const plain = await startHost({ machine: makeMachine({ elevated: false }), env: { PATH: tools.dir + ':' + process.env.PATH } });
  const p = await openPage(plain, { width: 1000, height: 900 });
  try {
    const { page } = p;
    await page.waitForFunction(() => state.info !== null);
    await page.click('#nav-backup');
    await page.click('#bkp-tab-drivers');
    await recordConfirms(page);
    const refusal = 'Exportar drivers exige privilégios de Administrador (clique no botão UAC no topo).';
    await page.fill('#drv-out', 'D:\\Drivers');
    for (const [button, where] of [['#btn-pt', 'O botão de administrador fica no fim da barra lateral.'],
      ['#btn-en', 'The administrator button is at the bottom of the sidebar.']]) {
      await page.click(button);
      await plain.queueDialogs('Ok');
      await page.click('#btn-drv-export');
      await page.waitForFunction(() => !document.querySelector('#err-backup').classList.contains('hidden'));
      assert.deepEqual((await text(page, '#err-backup')).split('\n'), [refusal, where]);
      assert.equal(await page.isVisible('#btn-elevate-pill'), true);
      assert.equal(await page.$eval('#btn-elevate-pill', (b) => b.closest('aside .side-foot') !== null), true);
      for (const width of [1120, 1000]) {
        await page.setViewportSize({ width, height: 900 });
        await p.screenshot('backup-drivers-admin-' + button.slice(5) + '-' + width);
      }
      await page.evaluate(() => clearFail('backup'));
    }
    assert.equal(existsSync(path.join(plain.machine, 'drives', 'D', 'Drivers')), false);
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
    await plain.stop();
  }
});
