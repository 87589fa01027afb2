// The HTML migration report as a browser sees it: written by report_generate
// on a test machine from its history and an old PC's passport, then opened
// from disk in Chromium. Self-contained, laid out and printable.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { startHost, openPage, makeMachine, artifactsDir } from './lib/harness.mjs';

const entry = (ts, kind, title, ok, detail, journal) => JSON.stringify({
  id: `${ts}-000000000`, ts, kind, title, ok, detail, undo: journal ? { kind: 'unmove', journal } : null,
});

const passport = {
  schema: 'kibrax/passport/1', created: 1700000000, host: 'PC-VELHO', user: 'ana', os: 'Windows 10 Pro',
  arch: 'x86_64', machine_id: 'x', disks: [], counts: { installed: 3, movable: 1, needs_admin: 0 },
  programs: [
    { name: 'Jogo <Online>', version: '1.0', publisher: null, arch: 'x64', root: null, estimated_size_kb: null,
      movable: false, note: 'traz anti-cheat', winget_id: 'Vendor.Game' },
    { name: 'Loja App', version: null, publisher: null, arch: 'x64', root: null, estimated_size_kb: null,
      movable: false, note: null, winget_id: 'MSIX\\Loja.App' },
    { name: 'Editor', version: '2', publisher: null, arch: 'x64', root: null, estimated_size_kb: null,
      movable: true, note: null, winget_id: 'Acme.Editor' },
  ],
  keys: [], notes: [],
};

let host;
let machineDir;
let view;
before(async () => {
  machineDir = makeMachine({
    env: { KIBRAX_DATA_DIR: 'C:\\KibraxData' },
    files: [
      { path: 'C:\\KibraxData\\history.jsonl', text: [
        entry(1700000000, 'move', 'mover Editor para D:\\Apps', true, { files: 120, bytes: 52428800 }, 'C:\\KibraxData\\journal\\m.json'),
        entry(1700003600, 'image', 'imagem de C:\\Users\\ana\\Fotos', false, { arquivos: 3, tamanho: 4096 }),
      ].join('\n') + '\n' },
      { path: 'C:\\Users\\ana\\Documents\\velho.json', text: JSON.stringify(passport, null, 2) },
    ],
  });
  host = await startHost({ machine: machineDir });
  view = await openPage(host);
});
after(async () => { if (view) await view.close(); if (host) await host.stop(); });

test('the written report renders on its own and lays out its figures', async () => {
  const out = 'C:\\Users\\ana\\Documents\\Relatórios\\migração.html';
  const answer = await host.call('report_generate', {
    out, brand: 'Bancada do Zé', passportPath: 'C:\\Users\\ana\\Documents\\velho.json', openAfter: false,
  });
  assert.deepEqual(answer, { path: out });

  const file = path.join(machineDir, 'drives', 'C', 'Users', 'ana', 'Documents', 'Relatórios', 'migração.html');
  const page = await view.browser.newPage({ viewport: { width: 1120, height: 780 } });
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  await page.goto(pathToFileURL(file).href);
  assert.deepEqual(requests, [pathToFileURL(file).href], 'the page loads nothing but itself');
  assert.equal(await page.locator('script, link, img, iframe').count(), 0);
  assert.equal(await page.title(), 'Relatório Pós-Migração — Bancada do Zé');

  const kpis = await page.locator('.kpi').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().top));
  assert.equal(kpis.length, 4);
  assert.ok(kpis.every((t) => t === kpis[0]), `four figures in one row at 1120 px: ${kpis}`);
  assert.deepEqual(await page.locator('.kpi-value').allTextContents(), ['2', '1 / 1', '1', '50.0 MB']);
  assert.equal(await page.locator('tbody tr').count(), 4);  // two history rows, two programs
  assert.equal(await page.locator('.badge-warn').textContent(), 'Instalação manual');
  assert.equal(await page.locator('pre').textContent(),
    'winget install --id Vendor.Game -e --accept-package-agreements --accept-source-agreements --silent');
  assert.equal(await page.locator('strong', { hasText: 'Jogo' }).textContent(), 'Jogo <Online>');
  await page.screenshot({ path: path.join(artifactsDir(), 'report-1120.png'), fullPage: true });

  await page.setViewportSize({ width: 420, height: 780 });
  const narrow = await page.locator('.kpi').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().top));
  assert.ok(new Set(narrow).size === 4, `one figure a row when narrow: ${narrow}`);

  await page.emulateMedia({ media: 'print' });
  const pre = await page.locator('pre').evaluate((e) => getComputedStyle(e).backgroundColor);
  assert.equal(pre, 'rgb(248, 250, 252)');
  await page.close();
});
