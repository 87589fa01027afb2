// The bundle pane of the change-PC screen in Chromium against two test
// hosts: the old PC builds a plan and packs it, the new PC verifies,
// simulates, applies it for real (after confirming) and rolls it back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { startHost, openPage, tempDir, recordConfirms, confirmsAnswered } from './lib/harness.mjs';

const U = 'SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall';
const TOOL = 'C:\\Program Files\\Tool';

const visible = (page, sel) => page.$eval(sel, (e) => !e.classList.contains('hidden') && e.offsetParent !== null);
const text = (page, sel) => page.$eval(sel, (e) => e.textContent);

async function openBundle(view) {
  await view.page.click('.nav-item[data-view="migrate"]');
  await view.page.click('#mig-tab-bundle');
  await view.page.waitForFunction(() => !document.querySelector('#mig-pane-bundle').classList.contains('hidden'));
}

test('a program goes to the new PC through a bundle, and comes off again', async () => {
  const temp = tempDir('kibrax-page-bundle-');
  const shared = temp.dir;
  const bundle = path.join(shared, 'tool.kbx');
  const oldPc = await startHost({ machine: {
    files: [{ path: TOOL + '\\tool.exe', text: 'MZ tool' }, { path: TOOL + '\\data\\a.txt', text: 'alpha' }],
    registry: [{ key: 'HKLM\\' + U + '\\Tool', values: [
      { name: 'DisplayName', data: 'Tool' }, { name: 'DisplayVersion', data: '2.1' },
      { name: 'InstallLocation', data: TOOL }] }],
  } });
  const newPc = await startHost({ machine: {} });
  let oldView;
  let newView;
  try {
    oldView = await openPage(oldPc);
    const page = oldView.page;
    await openBundle(oldView);
    await page.waitForSelector('#bundle-list input[type=checkbox]');
    assert.equal(await page.$eval('#btn-plan', (b) => b.disabled), true);
    await page.check('#bundle-list input[type=checkbox]');
    assert.equal(await page.$eval('#btn-plan', (b) => b.disabled), false);
    await page.click('#btn-plan');
    await page.waitForSelector('#plan-apps .appcard');
    assert.equal(await text(page, '#plan-summary'), '1 programa · 2 arquivos · 12 B');
    assert.match(await text(page, '#plan-apps'), /O programa instalado, com todos os arquivos dele/);
    await oldView.screenshot('bundle-plan-1120');
    await page.fill('#bundle-out', bundle);
    await page.click('#btn-pack');
    await page.waitForFunction(() => !document.querySelector('#pack-result').classList.contains('hidden'));
    assert.match(await text(page, '#pack-result'), /^✓ \.kbx — /);
    assert.match(await text(page, '#pack-result'), /2 arquivos · 1 subárvores de registro · SHA-256: 3 verificados/);
    assert.ok(existsSync(bundle));
    assert.deepEqual(oldView.errors, []);

    newView = await openPage(newPc, { width: 1000 });
    const np = newView.page;
    await openBundle(newView);
    await np.click('#bstep-3');
    await np.fill('#bundle-in', bundle);
    await np.click('#btn-inspect');
    await np.waitForFunction(() => !document.querySelector('#inspect-result').classList.contains('hidden'));
    assert.match(await text(np, '#inspect-result'), /^✓ íntegro — 1 app\(s\), 2 file\(s\)/);
    await np.click('#btn-dry');
    await np.waitForFunction(() => !document.querySelector('#apply-result').classList.contains('hidden'));
    assert.match(await text(np, '#apply-result'), /^simulado: 2 arquivos/);
    const written = path.join(newPc.machine, 'drives', 'C', 'Program Files', 'Tool', 'tool.exe');
    assert.equal(existsSync(written), false);

    // A real apply asks first; "Cancel" writes nothing.
    await recordConfirms(np);
    const journal = path.join(shared, 'kibrax-journal-1.json');
    await np.fill('#journal', journal);
    await newPc.queueDialogs('Cancel');
    await np.click('#btn-apply');
    assert.deepEqual(await confirmsAnswered(np, 1), [false]);
    assert.equal(existsSync(journal), false);
    await newPc.queueDialogs('Ok');
    await np.click('#btn-apply');
    await confirmsAnswered(np, 2);
    await np.waitForFunction(() => /^aplicado:/.test(document.querySelector('#apply-result').textContent));
    assert.equal(readFileSync(written, 'utf8'), 'MZ tool');
    assert.ok(existsSync(journal));
    await newView.screenshot('bundle-apply-1000');

    // A second real apply takes a journal of its own.
    await newPc.queueDialogs('Ok');
    await np.click('#btn-apply');
    await confirmsAnswered(np, 3);
    await np.waitForFunction((j) => document.querySelector('#journal').value !== j && /^aplicado:/.test(document.querySelector('#apply-result').textContent), journal);
    const second = await np.$eval('#journal', (e) => e.value);
    assert.notEqual(second, journal);
    assert.ok(existsSync(second));
    assert.ok(existsSync(journal));

    // Rollback asks too; the first apply's journal undoes what it wrote.
    await np.fill('#journal', journal);
    await newPc.queueDialogs('Ok');
    await np.click('#btn-rollback');
    await confirmsAnswered(np, 4);
    await np.waitForFunction(() => !document.querySelector('#rollback-result').classList.contains('hidden'));
    assert.match(await text(np, '#rollback-result'), /passos desfeitos/);
    assert.equal(await visible(np, '#err-3'), false);
    assert.deepEqual(newView.errors, []);
  } finally {
    await oldView?.close();
    await newView?.close();
    await oldPc.stop();
    await newPc.stop();
    temp.cleanup();
  }
});
