// The English page after a switch: results drawn on the Portuguese page (risk
// findings, plan and result cards, an undo, history entries, the bundle's
// apply and phase line, the packs export, a rescue scan) hold no Portuguese
// text of the page's own. The core's own words in the answers here are
// neutral (names, paths, numbers), so any Portuguese left is the page's.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';

import { openMockPage, closeBrowser } from './fixtures/mock-page.mjs';
import { machineAnswers } from './fixtures/machine-answers.mjs';
import { settle } from './fixtures/settle.mjs';

after(closeBrowser);

const U = 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall';
const GIT = { app: 'Git', old_root: 'C:\\Program Files\\Git', new_root: 'D:\\Apps\\Git', files: 3, bytes: 3 * 1048576,
  registry: [{ where: 'HKLM\\' + U + '\\Git_is1', name: 'InstallLocation', old: 'C:\\Program Files\\Git', new: 'D:\\Apps\\Git' }],
  shortcuts: [], links: [], configs: [], warnings: [] };

const answers = machineAnswers({
  check_risk: { reports: [{ app: 'Git', verdict: 'withcare', findings: [{ level: 'attention', message: 'C:\\Program Files\\Git', advice: '' }] },
    { app: '7-Zip', verdict: 'ready', findings: [] }] },
  move_plan: { plans: [GIT], errors: ['7-Zip: destination is the same as the current folder'], need_bytes: 3 * 1048576,
    need_with_margin: 3303014, free_bytes: 500 * 1048576, fits: true, destination: 'D:\\Apps' },
  move_run: { cancelled: false, results: [{ app: 'Git', old_root: 'C:\\Program Files\\Git', new_root: 'D:\\Apps\\Git', files: 3, verified: 3,
    registry_written: 1, shortcuts_written: 0, configs_written: 0, source_deleted: false, junction_created: false,
    errors: [], warnings: ['C:\\Program Files\\Git\\git.lock'], journal: 'C:\\j\\move-git.json' }] },
  move_undo: { restauradas: 1, nao_encontradas: 0, origem_existe: true, problemas: [], resumo: '1', terminado: true },
  history_list: { file: 'C:\\ProgramData\\Kibrax\\history.jsonl', totals: { total: 4, undoable: 1 }, entries: [
    { id: '4-1', ts: 1700000400, kind: 'unmove', kind_label: 'desfazer mover', title: 'Git', ok: true, detail: null, undo: null },
    { id: '3-1', ts: 1700000300, kind: 'move', kind_label: 'mover programa', title: 'Git  ->  D:\\Apps\\Git', ok: true, detail: null,
      undo: { kind: 'unmove', journal: 'C:\\j\\move-git.json', exists: true } },
    { id: '2-1', ts: 1700000200, kind: 'image', kind_label: 'imagem de pasta', title: 'C:\\Dados', ok: false, detail: null, undo: null },
    { id: '1-1', ts: 1700000100, kind: 'clean', kind_label: 'limpeza', title: 'C:\\Temp', ok: true, detail: null, undo: null },
  ] },
  apply_bundle: { wait: true },
  packs_scan: [
    { id: 'dev-git', kind: 'Dev', title: 'Git config', path: 'C:\\Users\\ana\\.gitconfig', exists: true, bytes: 20, files: 1, note: '' },
    { id: 'dev-gone', kind: 'Dev', title: 'Gone', path: 'C:\\Users\\ana\\.gone', exists: true, bytes: 20, files: 1, note: '' },
  ],
  packs_export: { dst_folder: 'E:\\Packs', manifest_path: 'E:\\Packs\\pack-manifest.json', items_exported: 1, files: 1, bytes: 20,
    verified: 1, resumed: 0, cancelled: false, errors: [], results: [{ id: 'dev-git', title: 'Git config', src: '', dst: 'E:\\Packs\\dev-git',
      files: 1, bytes: 20, verified: 1, resumed: 0, skipped: false, note: '', errors: [] }] },
  rescue_scan: { windows_found: true, os_name: 'Windows 10', windows_key_masked: 'XXXXX', programs: [], notes: [],
    users: [{ name: 'ana', folders: [{ name: 'Documents', path: 'E:\\Users\\ana\\Documents', bytes: 10 }] }] },
});

// The drawn text of the page, hidden screens included, without the script.
const drawnText = (page) => page.evaluate(() => {
  const copy = document.body.cloneNode(true);
  copy.querySelectorAll('script, style, template').forEach((e) => e.remove());
  return copy.textContent.replace(/\s+/g, ' ');
});

test('the English page holds no Portuguese text of its own after a switch, results included', async () => {
  const p = await openMockPage({ answers, width: 1120, height: 900 });
  const { page } = p;
  try {
    await settle(page);
    // Move: risk, plan, move, undo.
    await page.click('#nav-move');
    await page.check('#list .item:nth-child(1) input');
    await page.check('#list .item:nth-child(2) input');
    await page.click('#btn-move-plan');
    await page.waitForSelector('#move-plan .mv-card');
    await page.waitForSelector('#move-risk .mv-risk-app');
    await page.click('#btn-move-run');
    await page.waitForSelector('#move-result [data-mv-undo="0"]');
    await page.click('#move-result [data-mv-undo="0"]');
    await page.waitForSelector('#move-result .mv-undone');
    await page.click('#btn-move-risk');
    await page.waitForSelector('#move-risk .mv-risk-app');
    // History.
    await page.click('#nav-history');
    await page.waitForSelector('#hist-list .hist-item');
    // Bundle: a real apply in its registry phase, answered.
    await page.click('.nav-item[data-view="migrate"]');
    await page.click('#mig-tab-bundle');
    await page.click('#bstep-3');
    await page.fill('#bundle-in', 'E:\\tool.kbx');
    await page.fill('#journal', 'E:\\kibrax-journal-1.json');
    await page.click('#btn-apply');
    await page.waitForFunction(() => window.__mock.pending.length === 1);
    await page.evaluate(() => window.__mock.emit('bundle-apply-progress',
      { bytes: 10, done: 2, total: 3, bytesTotal: 10, phase: 'registry', phaseDone: 1, phaseTotal: 2 }));
    await page.evaluate(() => window.__mock.settle('apply_bundle', { dry_run: false, files: 2, registry_values: 1, steps: 3,
      journal: 'E:\\kibrax-journal-1.json', skipped: [], stopped: false }));
    await page.waitForSelector('#apply-result .badge.ok');
    // Packs: one exported, one left out.
    await page.click('#nav-packs');
    await page.click('#btn-pk-scan');
    await page.waitForSelector('[data-pk-id="dev-gone"]');
    await page.fill('#pk-dest', 'E:\\Packs');
    await page.click('#btn-pk-export');
    await page.waitForSelector('#pk-result .pk-left-out');
    // Rescue.
    await page.click('#nav-rescue');
    await page.fill('#rs-root', 'E:\\');
    await page.click('#btn-rs-scan');
    await page.waitForSelector('[data-rs-src]');
    // An error box with the page's head and hint.
    await page.fill('#rs-copy-dest', '  ');
    await page.click('[data-rs-src]');
    await page.waitForSelector('#err-rescue:not(.hidden)');

    const portuguese = await drawnText(page);
    await page.click('#btn-en');
    const english = await drawnText(page);
    // Every text of the page whose two languages differ, long enough not to
    // be a word both languages share.
    const own = await page.evaluate(() => Object.keys(STR.pt)
      .filter((k) => STR.pt[k] !== STR.en[k] && STR.pt[k].length >= 6)
      .map((k) => [k, STR.pt[k].replace(/\s+/g, ' ')]));
    const shownInPt = own.filter(([, text]) => portuguese.includes(text));
    // The check sees what it checks: many of the page's texts were drawn.
    assert.ok(shownInPt.length >= 40, String(shownInPt.length));
    const left = own.filter(([, text]) => english.includes(text)).map(([k, text]) => k + ': ' + text);
    assert.deepEqual(left, []);
    await p.screenshot('language-en-after-switch');
    assert.deepEqual(p.errors, []);
  } finally {
    await p.close();
  }
});

// A refusal says, in the page's words, what failed, names the path it was
// about when the core's text does not, and says what to do.
test('errors name their object and what the user can do', async () => {
  const cases = [
    { open: async (page) => { await page.click('.nav-item[data-view="migrate"]'); await page.click('#mig-tab-bundle'); await page.click('#bstep-3'); },
      field: '#bundle-in', value: 'C:\\Users\\ana\\Documents', button: '#btn-inspect', cmd: 'inspect_bundle', err: 'Is a directory (os error 21)',
      box: '#err-3', lines: ['Não consegui verificar o pacote:', 'Is a directory (os error 21) — C:\\Users\\ana\\Documents',
        'O caminho é uma pasta: escolha ou digite um arquivo.'] },
    { open: async (page) => { await page.click('.nav-item[data-view="migrate"]'); await page.click('#mig-tab-passport'); },
      field: '#pass-file', value: 'D:\\Migracao\\pc-ana.kbx', button: '#btn-pass-open', cmd: 'passport_open', err: 'abrir D:\\Migracao\\pc-ana.kbx',
      box: '#err-passport', lines: ['Não consegui abrir o passaporte:', 'abrir D:\\Migracao\\pc-ana.kbx',
        'Este arquivo é um pacote .kbx, não um passaporte: abra-o em Trocar de PC → Pacote .kbx.'] },
    { open: async (page) => { await page.click('#nav-history'); },
      field: '#rep-out', value: 'D:\\Fotos', button: '#btn-rep-gen', cmd: 'report_generate', err: 'gravar relatório em D:\\Fotos',
      box: '#err-report', lines: ['Não consegui gerar o relatório:', 'gravar relatório em D:\\Fotos',
        'Confira o caminho: ele deve nomear um arquivo (não uma pasta), com o caminho completo, como D:\\Pasta\\arquivo.'] },
  ];
  for (const c of cases) {
    const p = await openMockPage({ answers: machineAnswers({ [c.cmd]: { err: c.err }, history_list: { entries: [], totals: {}, file: '' },
      passport_preview: { counts: {}, text: '' } }) });
    const { page } = p;
    try {
      await settle(page);
      await c.open(page);
      await page.fill(c.field, c.value);
      await page.click(c.button);
      await page.waitForSelector(c.box + ':not(.hidden)');
      assert.deepEqual((await page.textContent(c.box)).split('\n'), c.lines, c.cmd);
      // The page's lines follow the switch; the core's text stays as it came.
      await page.click('#btn-en');
      const english = (await page.textContent(c.box)).split('\n');
      assert.equal(english[1], c.lines[1], c.cmd);
      assert.notEqual(english[0], c.lines[0], c.cmd);
      assert.notEqual(english[2], c.lines[2], c.cmd);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  }
});
