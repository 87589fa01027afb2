// The bundle pane of the change-PC screen in Chromium against two test
// hosts, through every step: the old PC ticks a program and an extra key,
// reads the plan with its warnings and packs it (a blank path refused by the
// page); the new PC verifies a good bundle and a file that is none,
// simulates, applies for real (after confirming) and rolls it back.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { startHost, openPage, tempDir, recordConfirms, confirmsAnswered, shootWidths } from './lib/harness.mjs';
import { openMockPage, closeBrowser } from './fixtures/mock-page.mjs';
import { machineAnswers } from './fixtures/machine-answers.mjs';
import { settle } from './fixtures/settle.mjs';

after(closeBrowser);

const U = 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall';
const TOOL = 'C:\\Program Files\\Tool';
// A registry key long enough to overflow a card that does not cut it.
const LONG_KEY = 'HKCU\\Software\\MeuApp\\' + Array.from({ length: 12 }, (_, i) => 'Configuracoes' + i).join('\\');

const visible = (page, sel) => page.$eval(sel, (e) => !e.classList.contains('hidden') && e.offsetParent !== null);
const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));

async function openBundle(view) {
  await view.page.click('.nav-item[data-view="migrate"]');
  await view.page.click('#mig-tab-bundle');
  await view.page.waitForFunction(() => !document.querySelector('#mig-pane-bundle').classList.contains('hidden'));
}

// The mock page at the apply step of the bundle pane, with the given answers
// and fields filled.
async function openApplyStep(answers, fields = {}) {
  const p = await openMockPage({ answers: machineAnswers(answers) });
  await settle(p.page);
  await openBundle(p);
  await p.page.click('#bstep-3');
  for (const [sel, value] of Object.entries(fields)) await p.page.fill(sel, value);
  return p;
}
const RUN_FIELDS = { '#bundle-in': 'E:\\tool.kbx', '#journal': 'E:\\kibrax-journal-1.json' };

// Nothing of a card sticks out of it.
const overflowing = (page) => page.$$eval('.appcard', (cards) => cards.filter((c) => c.scrollWidth > c.clientWidth + 1).length);

test('a program goes to the new PC through a bundle, and comes off again', async () => {
  const temp = tempDir('kibrax-page-bundle-');
  const shared = temp.dir;
  const bundle = path.join(shared, 'tool.kbx');
  const oldPc = await startHost({ machine: {
    files: [{ path: TOOL + '\\tool.exe', text: 'MZ tool' }, { path: TOOL + '\\data\\a.txt', text: 'alpha' }],
    registry: [{ key: 'HKLM\\' + U + '\\Tool', values: [
      { name: 'DisplayName', data: 'Tool' }, { name: 'DisplayVersion', data: '2.1' },
      { name: 'InstallLocation', data: TOOL }, { name: 'EstimatedSize', type: 'REG_DWORD', data: 2048 }] },
    { key: LONG_KEY, values: [{ name: 'tema', data: 'escuro' }] }],
  } });
  const newPc = await startHost({ machine: {} });
  let oldView;
  let newView;
  try {
    oldView = await openPage(oldPc);
    const page = oldView.page;
    const packCalls = [];
    await page.route('**/invoke', async (route) => {
      if (JSON.parse(route.request().postData() || '{}').cmd === 'pack_plan') packCalls.push(1);
      await route.continue();
    });
    await openBundle(oldView);
    await page.waitForSelector('#bundle-list input[type=checkbox]');
    // Step 2 shows a plan: before there is one its pill does nothing.
    await page.click('#bstep-2');
    assert.deepEqual([await visible(page, '#bundle-view-1'), await visible(page, '#bundle-view-2')], [true, false]);
    assert.equal(await page.$eval('#bstep-1', (e) => e.classList.contains('active')), true);
    assert.deepEqual(await texts(page, '.list-head span'), ['', 'Programa', 'Versão', 'Arq', 'Tamanho']);
    assert.equal(await page.$eval('.list-head', (e) => getComputedStyle(e).display), 'grid');
    assert.equal(await text(page, '#bundle-sel-count'), 'nada selecionado');
    assert.equal(await page.$eval('#btn-plan', (b) => b.disabled), true);
    await shootWidths(oldView, 'bundle-empty', []);
    await page.check('#bundle-list input[type=checkbox]');
    assert.equal(await text(page, '#bundle-sel-count'), '1 selecionado(s) · 2 MB');
    assert.equal(await page.$eval('#bundle-sel-count', (e) => e.classList.contains('on')), true);
    assert.equal(await page.$eval('#btn-plan', (b) => b.disabled), false);
    await page.click('.bundle-adv summary');
    await page.fill('#extra-dir', 'D:\\Nada');
    await page.fill('#extra-reg', LONG_KEY);
    await page.click('#btn-plan');
    await page.waitForSelector('#plan-apps .appcard');
    assert.match(await text(page, '#plan-summary'), /^2 programas · /);
    assert.match(await text(page, '#plan-apps'), /O programa instalado, com todos os arquivos dele/);
    assert.deepEqual(await texts(page, '#plan-apps .appcard-name'), ['Tool', 'Pasta e chave extras']);
    assert.equal(await text(page, '#plan-warn b'), 'Antes de criar o pacote');
    // The core's English warning comes with the page's own line before it.
    assert.deepEqual(await texts(page, '#plan-warn li .core-text'), ['extra directory does not exist: D:\\Nada']);
    assert.deepEqual(await texts(page, '#plan-warn li .core-line'), ['a pasta extra não existe: confira o caminho']);
    for (const width of [1120, 1000]) {
      await page.setViewportSize({ width, height: 900 });
      assert.equal(await overflowing(page), 0, String(width));
    }
    await shootWidths(oldView, 'bundle-plan', []);

    // A blank path is the page's own refusal, with the field's label.
    await page.fill('#bundle-out', '   ');
    await page.click('#btn-pack');
    assert.equal(await text(page, '#err-2'), 'Preencha o campo: Onde salvar o pacote (.kbx)');
    assert.equal(await visible(page, '#err-2'), true);
    assert.deepEqual(packCalls, []);

    await page.fill('#bundle-out', bundle);
    await page.click('#btn-pack');
    await page.waitForSelector('#pack-result:not(.hidden) .kv');
    assert.equal(await visible(page, '#err-2'), false);
    assert.equal(await text(page, '#btn-pack'), 'Criar o pacote');
    const grid = await texts(page, '#pack-result .kv > *');
    assert.deepEqual([grid[0], grid[2], grid[4], grid[6], grid[7]], ['arquivos', 'subárvores de registro', 'SHA-256', '.kbx', bundle]);
    assert.equal(grid[1], '2');
    // The check counts the package's parts, more than its files: its words say so.
    assert.match(await text(page, '#pack-result .kv .badge.ok'), /^\d+ partes do pacote conferidas, 0 divergentes$/);
    assert.equal(await visible(page, '#btn-goto3'), true);
    assert.ok(existsSync(bundle));
    await shootWidths(oldView, 'bundle-packed', []);
    assert.deepEqual(oldView.errors, []);

    newView = await openPage(newPc, { width: 1000 });
    const np = newView.page;
    await openBundle(newView);
    await np.click('#bstep-3');
    await np.fill('#bundle-in', bundle);
    await np.click('#btn-inspect');
    await np.waitForSelector('#inspect-result:not(.hidden) .badge');
    assert.match(await text(np, '#inspect-result .badge.ok'), /^íntegro · \d+$/);
    assert.match((await texts(np, '#inspect-result .chip'))[1], /^conteúdo: 2 app\(s\), 2 file\(s\)/);

    // A file that is no bundle: the last result goes, the refusal is in the page's words first.
    const junk = path.join(shared, 'junk.kbx');
    writeFileSync(junk, 'not a zip at all');
    await np.fill('#bundle-in', junk);
    await np.click('#btn-inspect');
    await np.waitForFunction(() => !document.querySelector('#err-3').classList.contains('hidden'));
    assert.equal(await visible(np, '#inspect-result'), false);
    const refused = (await text(np, '#err-3')).split('\n');
    assert.equal(refused[0], 'Não consegui verificar o pacote:');
    assert.match(refused[1], /^not a movable bundle \(zip\)/);
    await shootWidths(newView, 'bundle-verify-bad', []);
    await np.fill('#bundle-in', bundle);
    await np.click('#btn-inspect');
    await np.waitForSelector('#inspect-result:not(.hidden) .badge.ok');
    assert.equal(await visible(np, '#err-3'), false);

    await np.click('#btn-dry');
    await np.waitForSelector('#apply-result:not(.hidden) .badge');
    assert.equal(await text(np, '#apply-result .badge.warn'), 'simulado');
    assert.deepEqual((await texts(np, '#apply-result .chip')).map((c) => c.replace(/^\d+ /, '')), ['arquivos', 'registro', 'passos']);
    assert.match(await text(np, '#apply-result .bundle-journal'), / — criado só ao aplicar de verdade$/);
    const written = path.join(newPc.machine, 'drives', 'C', 'Program Files', 'Tool', 'tool.exe');
    assert.equal(existsSync(written), false);
    await shootWidths(newView, 'bundle-verify-simulate', []);

    // A real apply asks first; "Cancel" writes nothing.
    await recordConfirms(np);
    const events = await newPc.events();
    const journal = path.join(shared, 'kibrax-journal-1.json');
    await np.fill('#journal', journal);
    await newPc.queueDialogs('Cancel');
    await np.click('#btn-apply');
    assert.deepEqual(await confirmsAnswered(np, 1), [false]);
    assert.equal(existsSync(journal), false);
    await newPc.queueDialogs('Ok');
    await np.click('#btn-apply');
    await confirmsAnswered(np, 2);
    await np.waitForSelector('#apply-result:not(.hidden) .badge.ok');
    assert.equal(await text(np, '#apply-result .badge.ok'), 'aplicado');
    assert.equal(await text(np, '#apply-result .bundle-journal'), journal);
    assert.equal(readFileSync(written, 'utf8'), 'MZ tool');
    assert.ok(existsSync(journal));
    // The bar ends on the apply's totals: every item, all 12 bytes of the two
    // files (its last event may come after the answer). The Stop went with the job.
    await np.waitForFunction(() => /^(\d+)\/\1 itens$/.test(document.querySelector('#apply-count').textContent));
    // With the run's total in its events the stats say "of all of it" too.
    const lastApply = (await events.waitFor('bundle-apply-progress', (e) => e.total > 0 && e.done === e.total)).payload;
    assert.equal(await text(np, '#apply-stats'), lastApply.bytesTotal ? '100% · 12 B / 12 B' : '100% · 12 B');
    assert.equal(await np.$eval('#apply-fill', (e) => e.style.width), '100%');
    assert.equal(await visible(np, '#apply-progress'), true);
    assert.equal(await visible(np, '#btn-apply-stop'), false);
    assert.equal(await np.$eval('#btn-apply', (b) => b.disabled), false);
    await shootWidths(newView, 'bundle-apply', []);

    // A second real apply takes a journal of its own.
    await newPc.queueDialogs('Ok');
    await np.click('#btn-apply');
    await confirmsAnswered(np, 3);
    await np.waitForFunction((j) => document.querySelector('#journal').value !== j && document.querySelector('#apply-result .badge.ok'), journal);
    const second = await np.$eval('#journal', (e) => e.value);
    assert.notEqual(second, journal);
    assert.ok(existsSync(second));
    assert.ok(existsSync(journal));

    // Rolling back the second apply takes its card away: it is no longer applied.
    assert.equal(await text(np, '#apply-result .bundle-journal'), second);
    await np.fill('#journal', second);
    await newPc.queueDialogs('Ok');
    await np.click('#btn-rollback');
    await confirmsAnswered(np, 4);
    await np.waitForSelector('#rollback-result:not(.hidden) .badge.ok');
    assert.equal(await visible(np, '#apply-result'), false);

    // Rollback asks too; the first apply's journal undoes what it wrote.
    await np.fill('#journal', journal);
    await newPc.queueDialogs('Ok');
    await np.click('#btn-rollback');
    await confirmsAnswered(np, 5);
    await np.waitForSelector('#rollback-result:not(.hidden) .badge');
    assert.match(await text(np, '#rollback-result .badge.ok'), /^\d+ passos desfeitos$/);
    const undone = (await text(np, '#rollback-result .badge.ok')).split(' ')[0];
    await np.waitForFunction((n) => document.querySelector('#rollback-count').textContent === n + '/' + n + ' passos', undone);
    // This run's last event: an earlier rollback of the session sent its own.
    const ended = (e) => e.total > 0 && e.done === e.total;
    await events.waitFor('bundle-rollback-progress', ended);
    const lastRollback = events.all('bundle-rollback-progress').filter((e) => ended(e.payload)).at(-1).payload;
    const undoneBytes = Number(lastRollback.bytesTotal) || 0;
    assert.equal(await text(np, '#rollback-stats'),
      undoneBytes ? '100% · ' + lastRollback.bytes + ' B / ' + undoneBytes + ' B' : '100%');
    assert.deepEqual([await visible(np, '#rollback-progress'), await visible(np, '#apply-progress')], [true, false]);
    assert.equal(await visible(np, '#err-3'), false);

    // A journal already rolled back, typed by its retired name, is refused
    // by the page before anything is asked or sent, and stays as it was.
    const retired = journal + '.undone';
    assert.deepEqual([existsSync(journal), existsSync(retired)], [false, true]);
    const rollbacks = [];
    await np.route('**/invoke', async (route) => {
      if (JSON.parse(route.request().postData() || '{}').cmd === 'rollback_journal') rollbacks.push(1);
      await route.continue();
    });
    await np.fill('#journal', retired);
    await np.click('#btn-rollback');
    await np.waitForFunction(() => !document.querySelector('#err-3').classList.contains('hidden'));
    assert.deepEqual((await text(np, '#err-3')).split('\n').slice(0, 2),
      ['Não consegui reverter a aplicação:', 'este registro já foi revertido: ' + retired]);
    assert.equal(await visible(np, '#rollback-result'), false);
    assert.deepEqual(rollbacks, []);
    assert.equal((await newPc.dialogs()).asked.filter((d) => /message/.test(d.cmd)).length, 5);
    assert.ok(existsSync(retired));
    assert.equal(existsSync(retired + '.undone'), false);
    await shootWidths(newView, 'bundle-rollback', []);
    assert.deepEqual(newView.errors, []);
  } finally {
    await oldView?.close();
    await newView?.close();
    await oldPc.stop();
    await newPc.stop();
    temp.cleanup();
  }
});

test('the pack button spins while the bundle is made, in either language', async () => {
  const p = await openMockPage({ answers: machineAnswers({
    build_plan: { plan: { schema: 'kibrax/plan/1' }, friendly: '', summary: '1 app(s), 1 item(s), 0 warning(s)', apps: [], warnings: [], rendered: '' },
    pack_plan: { wait: true },
  }) });
  const { page } = p;
  await settle(page);
  await page.click('#btn-en');
  await openBundle(p);
  await page.check('#bundle-list input[type=checkbox]');
  assert.equal(await text(page, '#bundle-sel-count'), '1 selected');
  await page.click('#btn-plan');
  await page.waitForSelector('#bundle-view-2:not(.hidden)');
  assert.equal(await text(page, '#plan-summary'), '1 app(s), 1 item(s), 0 warning(s)');
  assert.equal(await visible(page, '#plan-warn'), false);
  await page.click('#btn-pack');
  await page.waitForFunction(() => window.__mock.pending.length === 1);
  assert.deepEqual(await page.$eval('#btn-pack', (b) => [b.disabled, b.classList.contains('busy'), b.textContent]),
    [true, true, 'Create package']);
  await p.screenshot('bundle-packing-1120');
  await page.evaluate(() => window.__mock.settle('pack_plan', 'cannot create C:\\x.kbx', true));
  await settle(page);
  assert.deepEqual(await page.$eval('#btn-pack', (b) => [b.disabled, b.classList.contains('busy'), b.textContent]), [false, false, 'Create package']);
  assert.equal(await text(page, '#err-2'), 'Could not create the package:\ncannot create C:\\x.kbx\n' +
    'Check the path: it must name a file (not a folder), written in full, like D:\\Folder\\file.');
  assert.deepEqual(p.errors, []);
  await p.close();
});

// While a real apply or rollback runs, its bar follows the job's events and
// its Stop sends bundle_stop; an answer that says the job was stopped is
// shown as stopped. A simulation shows neither bar nor Stop.
test('a running apply or rollback shows its progress and stops on Stop', async () => {
  const p = await openApplyStep({
    apply_bundle: { wait: true }, rollback_journal: { wait: true }, bundle_stop: null,
  }, RUN_FIELDS);
  const { page } = p;

  await page.click('#btn-dry');
  await page.waitForFunction(() => window.__mock.pending.length === 1);
  assert.deepEqual([await visible(page, '#btn-apply-stop'), await visible(page, '#apply-progress')], [false, false]);
  await page.evaluate(() => window.__mock.settle('apply_bundle', { dry_run: true, files: 2, registry_values: 1, steps: 3,
    journal: 'E:\\kibrax-journal-1.json', skipped: [], stopped: false, summary: '' }));
  await page.waitForSelector('#apply-result .badge.warn');

  const runs = [
    { button: '#btn-apply', stop: '#btn-apply-stop', bar: 'apply', cmd: 'apply_bundle', event: 'bundle-apply-progress',
      payload: { bytes: 3 * 1048576, done: 2, total: 5 }, count: '2/5 itens', stats: '40% · 3.0 MB', result: '#apply-result',
      answer: { dry_run: false, files: 2, registry_values: 0, steps: 2, journal: 'E:\\kibrax-journal-1.json', skipped: [], stopped: true, summary: '' } },
    { button: '#btn-rollback', stop: '#btn-rollback-stop', bar: 'rollback', cmd: 'rollback_journal', event: 'bundle-rollback-progress',
      payload: { bytes: 0, done: 1, total: 4 }, count: '1/4 passos', stats: '25%', result: '#rollback-result',
      answer: { dry_run: false, not_undone: [], stopped: true, undone: 1 } },
  ];
  for (const run of runs) {
    await page.click(run.button);
    await page.waitForFunction(() => window.__mock.pending.length === 1);
    assert.equal(await visible(page, run.stop), true, run.cmd);
    assert.deepEqual(await page.$$eval('#btn-dry, #btn-apply, #btn-rollback', (bs) => bs.map((b) => b.disabled)), [true, true, true]);
    await page.evaluate(([name, payload]) => window.__mock.emit(name, payload), [run.event, run.payload]);
    assert.equal(await text(page, '#' + run.bar + '-count'), run.count);
    assert.equal(await text(page, '#' + run.bar + '-stats'), run.stats);
    await shootWidths(p, 'bundle-' + run.bar + '-running', []);
    const before = (await p.calls()).length;
    await page.click(run.stop);
    await settle(page);
    assert.deepEqual((await p.calls()).slice(before), [{ cmd: 'bundle_stop', args: {} }], run.cmd);
    await page.evaluate(([cmd, answer]) => window.__mock.settle(cmd, answer), [run.cmd, run.answer]);
    await page.waitForSelector(run.result + ' .badge.warn');
    assert.equal(await text(page, run.result + ' .badge.warn'), 'parado');
    assert.equal(await page.$$eval(run.result + ' .badge.ok', (b) => b.length), 0);
    assert.equal(await visible(page, run.stop), false);
    assert.equal(await text(page, '#' + run.bar + '-count'), run.count);
  }
  assert.equal(await text(page, '#rollback-result .chip'), '1 passos desfeitos');
  await shootWidths(p, 'bundle-stopped', []);
  assert.deepEqual(p.errors, []);
  await p.close();
});

// A rollback that did its work but could not retire its journal says both:
// how much it undid, and the warning with what is left to know.
test('a finished rollback shows its warnings beside what it undid', async () => {
  const p = await openApplyStep({ rollback_journal: { wait: true } }, { '#journal': 'E:\\kibrax-journal-1.json' });
  const { page } = p;
  const warning = 'cannot retire journal E:\\kibrax-journal-1.json: Permission denied (os error 13) - it now holds no step to undo';
  await page.click('#btn-rollback');
  await page.waitForFunction(() => window.__mock.pending.length === 1);
  await page.evaluate((w) => window.__mock.settle('rollback_journal',
    { dry_run: false, not_undone: [], stopped: false, undone: 3, warnings: [w] }), warning);
  await page.waitForSelector('#rollback-result .badge');
  assert.equal(await text(page, '#rollback-result .badge.warn'), '3 passos desfeitos');
  assert.match(await text(page, '#rollback-result .warnbox'), /^cannot retire journal E:\\kibrax-journal-1\.json: Permission denied/);
  assert.deepEqual(p.errors, []);
  await p.close();
});

// The bar weighs bytes, not items: the check of the bundle is a phase of its
// own before anything is written, the files move the bar by their bytes, and
// the registry closes it by items. The rollback's phases go the same way.
test('the apply and rollback bars follow bytes through their phases', async () => {
  const p = await openApplyStep({ apply_bundle: { wait: true }, rollback_journal: { wait: true } }, RUN_FIELDS);
  const { page } = p;
  const GiB = 1073741824;
  const MiB = 1048576;
  const runs = [
    { button: '#btn-apply', bar: 'apply', cmd: 'apply_bundle', event: 'bundle-apply-progress', steps: [
      { p: { bytes: 0, done: 0, total: 12, bytesTotal: GiB, phase: 'verify', phaseDone: 512 * MiB, phaseTotal: GiB },
        width: '0%', count: '0/12 itens', stats: '0% · 0 B / 1.0 GB', phase: 'verificando o pacote… 50% · 512 MB / 1.0 GB' },
      { p: { bytes: 256 * MiB, done: 1, total: 12, bytesTotal: GiB, phase: 'files', phaseDone: 256 * MiB, phaseTotal: GiB },
        width: '25%', count: '1/12 itens', stats: '25% · 256 MB / 1.0 GB', phase: 'gravando os arquivos 25% · 256 MB / 1.0 GB' },
      { p: { bytes: GiB, done: 2, total: 12, bytesTotal: GiB, phase: 'registry', phaseDone: 4, phaseTotal: 10 },
        width: '99%', count: '2/12 itens', stats: '99% · 1.0 GB / 1.0 GB', phase: 'aplicando o registro 40% · 4/10' },
      { p: { bytes: GiB, done: 12, total: 12, bytesTotal: GiB, phase: 'registry', phaseDone: 10, phaseTotal: 10 },
        width: '100%', count: '12/12 itens', stats: '100% · 1.0 GB / 1.0 GB', phase: 'aplicando o registro 100% · 10/10' },
    ] },
    { button: '#btn-rollback', bar: 'rollback', cmd: 'rollback_journal', event: 'bundle-rollback-progress', steps: [
      { p: { bytes: 3 * MiB, done: 1, total: 3, bytesTotal: 4 * MiB, phase: 'files', phaseDone: 3 * MiB, phaseTotal: 4 * MiB },
        width: '75%', count: '1/3 passos', stats: '75% · 3.0 MB / 4.0 MB', phase: 'desfazendo os arquivos 75% · 3.0 MB / 4.0 MB' },
      // A rollback with nothing but registry to undo goes by its steps.
      { p: { bytes: 0, done: 2, total: 4, bytesTotal: 0, phase: 'registry', phaseDone: 1, phaseTotal: 2 },
        width: '50%', count: '2/4 passos', stats: '50%', phase: 'desfazendo o registro 50% · 1/2' },
    ] },
  ];
  for (const run of runs) {
    await page.click(run.button);
    await page.waitForFunction(() => window.__mock.pending.length === 1);
    for (const step of run.steps) {
      await page.evaluate(([name, payload]) => window.__mock.emit(name, payload), [run.event, step.p]);
      const drawn = await page.evaluate((bar) => ['fill', 'count', 'stats', 'phase'].map((k) => {
        const e = document.querySelector('#' + bar + '-' + k);
        return k === 'fill' ? e.style.width : e.textContent;
      }), run.bar);
      assert.deepEqual(drawn, [step.width, step.count, step.stats, step.phase], JSON.stringify(step.p));
    }
    await shootWidths(p, 'bundle-' + run.bar + '-phase', []);
    // The phase line follows the language switch while the run goes on.
    await page.click('#btn-en');
    assert.match(await text(page, '#' + run.bar + '-phase'), run.bar === 'apply' ? /^applying the registry / : /^undoing the registry /);
    await page.click('#btn-pt');
    await page.evaluate((cmd) => window.__mock.settle(cmd, 'stopped by the test', true), run.cmd);
    await page.waitForFunction(() => !document.querySelector('#err-3').classList.contains('hidden'));
  }
  assert.deepEqual(p.errors, []);
  await p.close();
});

// A run that fails ends on the page as one that succeeds does: its Stop goes
// and the buttons come back, so the user can try again.
test('a failed apply or rollback ends its run on the page', async () => {
  const p = await openApplyStep({ apply_bundle: { wait: true }, rollback_journal: { wait: true } }, RUN_FIELDS);
  const { page } = p;
  for (const [button, stop, cmd, head] of [
    ['#btn-apply', '#btn-apply-stop', 'apply_bundle', 'Não consegui aplicar o pacote:'],
    ['#btn-rollback', '#btn-rollback-stop', 'rollback_journal', 'Não consegui reverter a aplicação:'],
  ]) {
    await page.click(button);
    await page.waitForFunction(() => window.__mock.pending.length === 1);
    assert.equal(await visible(page, stop), true, cmd);
    await page.evaluate((c) => window.__mock.settle(c, 'cannot write C:\\Program Files\\Tool\\tool.exe: Permission denied', true), cmd);
    await page.waitForFunction(() => !document.querySelector('#err-3').classList.contains('hidden'));
    assert.deepEqual((await text(page, '#err-3')).split('\n'), [head,
      'cannot write C:\\Program Files\\Tool\\tool.exe: Permission denied',
      'Sem permissão: feche o programa que usa o arquivo ou abra o Kibrax como administrador.'], cmd);
    assert.equal(await visible(page, stop), false, cmd);
    assert.deepEqual(await page.$$eval('#btn-dry, #btn-apply, #btn-rollback', (bs) => bs.map((b) => b.disabled)), [false, false, false], cmd);
  }
  assert.deepEqual(p.errors, []);
  await p.close();
});

// Verify and simulate show that they work and take no second click; a blank
// field is refused with its label before anything is sent.
test('verify and simulate are busy while they run, and blank fields are refused', async () => {
  const p = await openApplyStep({ inspect_bundle: { wait: true }, apply_bundle: { wait: true } });
  const { page } = p;
  for (const [button, field, label] of [
    ['#btn-inspect', '#bundle-in', 'Pacote (.kbx)'], ['#btn-dry', '#bundle-in', 'Pacote (.kbx)'],
    ['#btn-apply', '#bundle-in', 'Pacote (.kbx)'], ['#btn-rollback', '#journal', 'Registro para reversão (.json)'],
  ]) {
    await page.fill(field, '  ');
    await page.click(button);
    assert.equal(await text(page, '#err-3'), 'Preencha o campo: ' + label, button);
  }
  assert.deepEqual((await p.calls()).filter((c) => ['inspect_bundle', 'apply_bundle', 'rollback_journal'].includes(c.cmd)), []);

  await page.fill('#bundle-in', 'E:\\tool.kbx');
  for (const [button, cmd, answer, shown] of [
    ['#btn-inspect', 'inspect_bundle', { source_pc: 'PC-ANA', source_user: 'ana', summary: '1 app(s), 2 file(s) (1.0 KB), 1 registry subtree(s)', ok: true, checked: 2, apps: [] }, '#inspect-result .badge.ok'],
    ['#btn-dry', 'apply_bundle', { dry_run: true, files: 2, registry_values: 1, steps: 3, journal: 'E:\\j.json', skipped: [], stopped: false }, '#apply-result .badge.warn'],
  ]) {
    await page.click(button);
    await page.waitForFunction(() => window.__mock.pending.length === 1);
    assert.deepEqual(await page.$eval(button, (b) => [b.disabled, b.classList.contains('busy')]), [true, true], button);
    await page.click(button, { force: true });
    await page.dispatchEvent(button, 'click');
    assert.equal((await p.calls()).filter((c) => c.cmd === cmd).length, 1, button);
    await page.evaluate(([c, a]) => window.__mock.settle(c, a), [cmd, answer]);
    await page.waitForSelector(shown);
    assert.deepEqual(await page.$eval(button, (b) => [b.disabled, b.classList.contains('busy')]), [false, false], button);
    await settle(page);
    assert.equal((await p.calls()).filter((c) => c.cmd === cmd).length, 1, button);
  }
  // The core's counts in English get the page's own line on the Portuguese
  // page only; a long registry key breaks after a separator, not in a name.
  const key = 'HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\' +
    Array.from({ length: 8 }, (_, i) => 'VideoProducer' + i).join('\\');
  await page.click('#btn-inspect');
  await page.evaluate((what) => window.__mock.settle('inspect_bundle', { source_pc: 'PC-ANA', source_user: 'ana',
    summary: '1 app(s), 2 file(s) (1.0 KB), 1 registry subtree(s)', ok: true, checked: 2,
    apps: [{ name: 'Video', version: '1', items: [{ what }] }] }), key);
  await page.waitForSelector('#inspect-result .badge.ok');
  const split = await page.$eval('#inspect-result .bundle-app .note', (note) => {
    const lines = [...note.childNodes].filter((n) => n.nodeType === 3).map((n) => {
      const r = document.createRange();
      r.selectNodeContents(n);
      return new Set([...r.getClientRects()].map((c) => Math.round(c.top))).size;
    });
    return { pieces: lines.length, broken: lines.filter((n) => n > 1).length, height: note.getBoundingClientRect().height };
  });
  assert.equal(split.broken, 0, JSON.stringify(split));
  assert.ok(split.height > 30, 'the key takes more than one line: ' + JSON.stringify(split));
  assert.equal(await text(page, '#inspect-result .bundle-app .note'), key);
  assert.equal(await text(page, '#inspect-result .core-line'), 'programas, arquivos e subárvores de registro do pacote');
  await page.click('#btn-en');
  assert.equal(await text(page, '#inspect-result .core-line'), '');
  assert.match(await text(page, '#inspect-result .badge.ok'), /^intact · 2$/);
  assert.deepEqual(p.errors, []);
  await p.close();
});
