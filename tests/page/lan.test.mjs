// The LAN pane of the change-PC screen: two test hosts on loopback (the new
// PC receiving, the old PC finding it and sending), and, with the mock
// bridge, the results the real side cannot be made to give on demand.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createSocket } from 'node:dgram';
import { createServer } from 'node:net';
import { readFileSync } from 'node:fs';
import path from 'node:path';

import { startHost, openPage } from './lib/harness.mjs';
import { openMockPage, closeBrowser } from './fixtures/mock-page.mjs';
import { machineAnswers } from './fixtures/machine-answers.mjs';
import { settle } from './fixtures/settle.mjs';

after(closeBrowser);

// A port free on 127.0.0.1 right now.
function freeUdpPort() {
  return new Promise((resolve) => {
    const s = createSocket('udp4');
    s.bind(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}
function freeTcpPort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const visible = (page, sel) => page.$eval(sel, (e) => !e.classList.contains('hidden') && e.offsetParent !== null);
const disabled = (page, sel) => page.$eval(sel, (e) => e.disabled);

async function openLan(view) {
  await view.page.click('.nav-item[data-view="migrate"]');
  await view.page.waitForFunction(() => /\d{6}/.test(document.querySelector('#net-me')?.textContent || ''));
}

const SOURCE = 'C:\\Users\\ana\\Documents\\Projeto';

test('a folder goes from the old PC to the new one through the pane', async () => {
  const beaconPort = await freeUdpPort();
  const tcpPort = await freeTcpPort();
  const inbox = 'C:\\Users\\ana\\Documents\\Kibrax recebidos';
  // Both hosts stay on loopback: the receiver listens there and aims its
  // beacon at the sender's listener.
  const newPc = await startHost({ machine: {
    env: { COMPUTERNAME: 'PC-NOVO', KIBRAX_NET_BIND: '127.0.0.1', KIBRAX_NET_BEACON: `127.0.0.1:${beaconPort}` },
    folders: [inbox],
  } });
  const oldPc = await startHost({ machine: {
    env: { KIBRAX_NET_BIND: '127.0.0.1', KIBRAX_NET_BEACON: 'off', KIBRAX_NET_DISCOVERY: `127.0.0.1:${beaconPort}` },
    files: [
      { path: SOURCE + '\\leia-me.txt', text: 'olá' },
      { path: SOURCE + '\\vazio.txt', text: '' },
      { path: SOURCE + '\\fotos\\praia.bin', size: 200000 },
    ],
  } });
  const rx = await openPage(newPc);
  const tx = await openPage(oldPc);
  try {
    await openLan(rx);
    const code = (await text(rx.page, '#net-code')).trim();
    assert.match(code, /^\d{6}$/);
    assert.match(await text(rx.page, '#net-me'), /PC-NOVO/);
    assert.equal(await rx.page.inputValue('#net-folder'), inbox);
    assert.equal(await rx.page.inputValue('#net-port'), '50506');
    await rx.page.fill('#net-port', String(tcpPort));
    await rx.page.click('#btn-net-listen');
    assert.equal(await text(rx.page, '#net-recv-stats'), 'Aberto, esperando o outro PC');
    assert.equal(await disabled(rx.page, '#btn-net-listen'), true);
    assert.equal(await visible(rx.page, '#btn-net-stop'), true);
    await rx.screenshot('lan-receiving-1120');

    await openLan(tx);
    assert.equal(await text(tx.page, '#net-peers'), 'Nenhum PC esperando na rede local; abra "Receber" no outro PC.');
    // With the fields blank the send is the page's own refusal, naming the first blank field.
    await tx.page.click('#btn-net-send');
    assert.equal(await text(tx.page, '#err-net'), 'Preencha o campo: ' + (await text(tx.page, 'label[for="net-source"]')));
    await tx.page.click('#btn-net-scan');
    await tx.page.waitForSelector('#net-peers .peer', { timeout: 15000 });
    assert.equal(await disabled(tx.page, '#btn-net-scan'), false);
    const row = await tx.page.$eval('#net-peers .peer', (e) => e.textContent);
    assert.equal(row, `PC-NOVO127.0.0.1 · ${tcpPort}digite o código`);
    await tx.page.click('#net-peers .peer');
    assert.equal(await tx.page.inputValue('#net-host'), '127.0.0.1');
    assert.equal(await tx.page.inputValue('#net-port2'), String(tcpPort));
    assert.equal(await tx.page.evaluate(() => document.activeElement.id), 'net-token2');
    assert.equal(await tx.page.$eval('#net-peers .peer', (e) => e.classList.contains('chosen')), true);
    // Address and port are in, but not the code or the source yet: the
    // page names the missing field.
    await tx.page.fill('#net-source', SOURCE);
    assert.equal(await text(tx.page, '#net-hint'), SOURCE + ' → 127.0.0.1');
    await tx.page.click('#btn-net-send');
    assert.equal(await text(tx.page, '#err-net'), 'Preencha o campo: ' + (await text(tx.page, 'label[for="net-token2"]')));

    // A wrong code is refused in the handshake and shown as it is.
    await tx.page.fill('#net-token2', code === '000000' ? '000001' : '000000');
    await tx.page.click('#btn-net-send');
    await tx.page.waitForFunction(() => !document.querySelector('#err-net').classList.contains('hidden'));
    assert.equal(await text(tx.page, '#err-net'), 'Não consegui enviar:\ncódigo incorreto (handshake recusado pelo receptor)');
    assert.equal(await visible(tx.page, '#net-send-progress'), false);

    await tx.page.fill('#net-token2', code);
    await tx.page.click('#btn-net-send');
    await tx.page.waitForSelector('#net-send-result:not(.hidden)', { timeout: 15000 });
    assert.equal(await visible(tx.page, '#err-net'), false);
    const sent = await tx.page.$$eval('#net-send-result .badge, #net-send-result .chip', (els) => els.map((e) => e.textContent));
    assert.deepEqual(sent.filter((s) => !s.endsWith('/s')), ['enviado', 'criptografado (ChaCha20-Poly1305)', '3 arquivos',
      '195 KB', '3 conferidos por hash']);
    assert.equal(await tx.page.$eval('#net-send-result .badge', (e) => e.className), 'badge ok');
    assert.equal(await disabled(tx.page, '#btn-net-send'), false);
    await tx.screenshot('lan-sent-1120');

    await rx.page.waitForFunction(() => document.querySelector('#net-recv-file').textContent === '3 arquivos');
    assert.equal(await rx.page.$eval('#net-recv-fill', (e) => e.style.width), '100%');
    await rx.page.click('#btn-net-stop');
    await rx.page.waitForSelector('#net-recv-result:not(.hidden)');
    const got = await rx.page.$$eval('#net-recv-result .badge, #net-recv-result .chip', (els) => els.map((e) => e.textContent));
    assert.deepEqual(got, ['recebido', 'criptografado (ChaCha20-Poly1305)', '3 arquivos', '195 KB',
      '1 código(s) errado(s) recusado(s)']);
    assert.equal(await text(rx.page, '#net-recv-stats'), 'Parado');
    assert.equal(await disabled(rx.page, '#btn-net-listen'), false);
    assert.equal(await visible(rx.page, '#btn-net-stop'), false);
    const arrived = path.join(newPc.machine, 'drives', 'C', 'Users', 'ana', 'Documents', 'Kibrax recebidos', 'Projeto');
    assert.equal(readFileSync(path.join(arrived, 'leia-me.txt'), 'utf8'), 'olá');
    assert.equal(readFileSync(path.join(arrived, 'fotos', 'praia.bin')).length, 200000);
    assert.deepEqual(rx.errors, []);
    assert.deepEqual(tx.errors, []);
    await rx.screenshot('lan-received-1120');
    await rx.page.setViewportSize({ width: 1000, height: 780 });
    await rx.screenshot('lan-received-1000');
    await tx.page.setViewportSize({ width: 1000, height: 780 });
    await tx.screenshot('lan-sent-1000');
  } finally {
    await rx.close();
    await tx.close();
    await newPc.stop();
    await oldPc.stop();
  }
});

// The pane on the mock bridge: net_local answers at once, the rest as set.
async function mockLan(over = {}) {
  const p = await openMockPage({ answers: machineAnswers({
    net_local: { host: 'PC-NOVO', ip: null, port: 50506, token: '004217' },
    net_discover: [],
    ...over,
  }) });
  await settle(p.page);
  await p.page.click('.nav-item[data-view="migrate"]');
  await settle(p.page);
  return p;
}

const sendArgs = (calls) => calls.filter((c) => c.cmd === 'net_send').map((c) => c.args);
const resultTexts = (page) => page.$$eval('#net-send-result .badge, #net-send-result .chip',
  (els) => els.map((e) => [e.textContent, e.className]));

async function sendWith(p, answer) {
  await p.page.evaluate((a) => window.__mock.setAnswer('net_send', a), answer);
  await p.page.fill('#net-source', SOURCE);
  await p.page.fill('#net-host', '10.0.0.9');
  await p.page.fill('#net-token2', ' 123456 ');
  await p.page.click('#btn-net-send');
  await settle(p.page);
}

const base = { files: 5, bytes: 1048576, dirs: 1, resumed: 0, encrypted: true, mismatched: [], errors: [],
  unverified: [], cancelled: false, seconds: 2 };

test('send results: failed, mismatched, stopped and all resumed read as what they are', async () => {
  const cases = [
    { name: 'errors', answer: { ...base, files: 4, errors: ['Projeto/a.txt: enviado 10 de 20'] },
      want: [['falhou', 'badge bad'], ['criptografado (ChaCha20-Poly1305)', 'badge ok'], ['4 arquivos', 'chip'],
        ['1.0 MB', 'chip'], ['512 KB/s', 'chip'], ['4 conferidos por hash', 'chip']],
      err: 'Projeto/a.txt: enviado 10 de 20' },
    { name: 'mismatched', answer: { ...base, mismatched: ['Projeto/b.txt'] },
      want: [['enviado', 'badge bad'], ['criptografado (ChaCha20-Poly1305)', 'badge ok'], ['5 arquivos', 'chip'],
        ['1.0 MB', 'chip'], ['512 KB/s', 'chip'], ['4 conferidos por hash', 'chip'], ['1 divergentes', 'chip bad']] },
    { name: 'stopped', answer: { ...base, files: 2, cancelled: true, unverified: ['Projeto/a', 'Projeto/b'], seconds: 0 },
      want: [['parado', 'badge warn'], ['criptografado (ChaCha20-Poly1305)', 'badge ok'], ['2 arquivos', 'chip'],
        ['1.0 MB', 'chip'], ['0 B/s', 'chip'], ['0 conferidos por hash', 'chip'], ['2 não conferidos', 'chip warn']] },
    { name: 'all resumed', answer: { ...base, files: 0, bytes: 0, resumed: 5 },
      want: [['enviado', 'badge ok'], ['criptografado (ChaCha20-Poly1305)', 'badge ok'], ['0 arquivos', 'chip'],
        // A resumed file is one the receiver matched by its digest.
        ['0 B', 'chip'], ['5 retomado(s)', 'chip'], ['0 B/s', 'chip'], ['5 conferidos por hash', 'chip']] },
  ];
  for (const c of cases) {
    const p = await mockLan();
    await sendWith(p, c.answer);
    assert.deepEqual(await resultTexts(p.page), c.want, c.name);
    const box = await p.page.$eval('#net-send-result', (e) => e.querySelector('.err')?.textContent ?? null);
    assert.equal(box, c.err ?? null, c.name);
    assert.deepEqual(sendArgs(await p.calls()), [{ source: SOURCE, host: '10.0.0.9', port: 50506, token: '123456' }], c.name);
    assert.equal(await visible(p.page, '#net-send-progress'), false, c.name);
    if (c.name === 'mismatched') await p.screenshot('lan-mismatched-1120');
    assert.deepEqual(p.errors, [], c.name);
    await p.close();
  }
});

test('port fields that give no number or 0 use 50506; other text keeps its leading digits', async () => {
  for (const [typed, port] of [['abc', 50506], ['0', 50506], ['', 50506], ['6000x', 6000]]) {
    const p = await mockLan({ net_receive: { wait: true } });
    await p.page.fill('#net-port', typed);
    await p.page.click('#btn-net-listen');
    await p.page.fill('#net-port2', typed);
    await sendWith(p, base);
    const calls = await p.calls();
    assert.deepEqual(calls.filter((c) => c.cmd === 'net_receive').map((c) => c.args),
      [{ folder: 'C:\\Users\\ana\\Documents\\Kibrax recebidos', port, token: '004217' }], typed);
    assert.equal(sendArgs(calls)[0].port, port, typed);
    await p.close();
  }
});

test('live progress, a stop that finds no receiver, and a receive that fails', async () => {
  const p = await mockLan({ net_receive: { wait: true }, net_stop: false, net_send: { wait: true }, net_send_stop: true });
  await p.page.click('#btn-net-listen');
  await p.page.evaluate(() => window.__mock.emit('net-receive', { files: 2, bytes: 2048, dirs: 0, encrypted: true, refused: [], errors: [] }));
  assert.equal(await text(p.page, '#net-recv-file'), '2 arquivos');
  assert.equal(await text(p.page, '#net-recv-stats'), '2.0 KB');
  await p.page.click('#btn-net-stop');
  await settle(p.page);
  assert.equal(await text(p.page, '#net-recv-stats'), '');
  await p.page.evaluate(() => window.__mock.settle('net_receive', 'não consegui abrir a porta 50506', true));
  await settle(p.page);
  assert.equal(await text(p.page, '#err-net'), 'Não consegui receber:\nnão consegui abrir a porta 50506');
  assert.equal(await disabled(p.page, '#btn-net-listen'), false);
  assert.equal(await visible(p.page, '#btn-net-stop'), false);

  await p.page.fill('#net-source', SOURCE);
  await p.page.fill('#net-host', '10.0.0.9');
  await p.page.fill('#net-token2', '123456');
  await p.page.click('#btn-net-send');
  await settle(p.page);
  assert.equal(await visible(p.page, '#err-net'), false);
  assert.equal(await disabled(p.page, '#btn-net-send'), true);
  await p.page.evaluate(() => window.__mock.emit('net-send', { files: 3, bytes: 300, dirs: 1, skipped: 0, resumed: 0 }));
  assert.equal(await text(p.page, '#net-send-stats'), '3 arquivos · 300 B');
  assert.equal(await p.page.$eval('#net-send-fill', (e) => e.style.width), '65%');
  await p.page.evaluate(() => window.__mock.emit('net-send', { files: 4, bytes: 301 }));
  assert.equal(await p.page.$eval('#net-send-fill', (e) => e.style.width), '100%');
  await p.page.click('#btn-net-send-stop');
  await settle(p.page);
  assert.equal(await text(p.page, '#net-send-stats'), 'Parando…');
  await p.page.evaluate((a) => window.__mock.settle('net_send', a), { ...base, cancelled: true });
  await settle(p.page);
  assert.equal(await p.page.$eval('#net-send-result .badge', (e) => e.textContent), 'parado');
  assert.equal(await disabled(p.page, '#btn-net-send'), false);
  assert.deepEqual(p.errors, []);
  await p.close();
});

test('a receive that fails to start shows the failure, not a pane still open', async () => {
  for (const [err, hint] of [['não consegui abrir a porta 50506', []],
    ['pasta não existe: D:\\Nada\\Aqui', ['Confira se o caminho existe e está escrito por inteiro (como D:\\Pasta\\arquivo).']]]) {
    const p = await mockLan({ net_receive: { err } });
    await p.page.click('#btn-net-listen');
    await settle(p.page);
    assert.deepEqual((await text(p.page, '#err-net')).split('\n'), ['Não consegui receber:', err, ...hint]);
    assert.equal(await visible(p.page, '#err-net'), true);
    assert.equal(await visible(p.page, '#net-recv-progress'), false);
    assert.notEqual(await text(p.page, '#net-recv-stats'), 'Aberto, esperando o outro PC');
    assert.equal(await disabled(p.page, '#btn-net-listen'), false);
    assert.equal(await visible(p.page, '#btn-net-stop'), false);
    assert.deepEqual(p.errors, []);
    await p.close();
  }
});

test('a pane whose load failed cannot start a receiver', async () => {
  const p = await mockLan({ net_local: { err: 'falha de rede' } });
  assert.equal(await text(p.page, '#err-net'), 'falha de rede');
  assert.equal(await text(p.page, '#net-me'), '');
  await p.page.click('#btn-net-listen');
  await settle(p.page);
  assert.deepEqual((await p.calls()).filter((c) => c.cmd === 'net_receive'), []);
  assert.equal(await text(p.page, '#err-net'), 'falha de rede');
  // Going back to the pane does not load it again.
  await p.page.click('#mig-tab-bundle');
  await p.page.click('#mig-tab-lan');
  await settle(p.page);
  assert.equal((await p.calls()).filter((c) => c.cmd === 'net_local').length, 1);
  await p.close();
});

test('a receiver that ended on wrong codes lists why', async () => {
  const p = await mockLan({ net_receive: { wait: true } });
  await p.page.click('#btn-net-listen');
  await p.page.evaluate(() => window.__mock.settle('net_receive', { files: 0, bytes: 0, dirs: 0, encrypted: false,
    refused: [], pairing_refused: 5, errors: ['recepção encerrada após 5 tentativas com código incorreto'] }));
  await settle(p.page);
  const got = await p.page.$$eval('#net-recv-result .badge, #net-recv-result .chip', (els) => els.map((e) => [e.textContent, e.className]));
  assert.deepEqual(got, [['recebido', 'badge warn'], ['0 arquivos', 'chip'], ['0 B', 'chip'],
    ['5 código(s) errado(s) recusado(s)', 'chip warn']]);
  const details = await p.page.$eval('#net-recv-result details', (e) => [e.open, e.querySelector('summary').textContent, e.querySelector('pre').textContent]);
  assert.deepEqual(details, [true, '1', 'recepção encerrada após 5 tentativas com código incorreto']);
  assert.equal(await text(p.page, '#net-recv-stats'), 'Parado');
  await p.close();
});

test('a receiver opened again starts empty and shows it listens; a port out of range is refused by the page', async () => {
  const p = await mockLan({ net_receive: { wait: true } });
  const { page } = p;
  await page.click('#btn-net-listen');
  await page.evaluate(() => window.__mock.settle('net_receive', { files: 3, bytes: 300, dirs: 0, encrypted: true, pairing_refused: 0, errors: [] }));
  await settle(page);
  assert.match(await text(page, '#net-recv-result'), /3 arquivos/);
  await page.click('#btn-net-listen');
  assert.equal(await visible(page, '#net-recv-result'), false);
  assert.equal(await text(page, '#net-recv-result'), '');
  assert.equal(await text(page, '#net-recv-stats'), 'Aberto, esperando o outro PC');
  assert.equal(await page.$$eval('#net-recv-stats .spin', (e) => e.length), 1);
  await p.screenshot('lan-listening-again-1120');
  await page.evaluate(() => window.__mock.settle('net_receive', { files: 0, bytes: 0, dirs: 0, encrypted: true, pairing_refused: 0, errors: [] }));
  await settle(page);

  for (const lang of ['pt', 'en']) {
    await page.click('#btn-' + lang);
    await page.fill('#net-port', '70000');
    const before = (await p.calls()).length;
    await page.click('#btn-net-listen');
    await settle(page);
    assert.deepEqual((await p.calls()).slice(before).filter((c) => c.cmd === 'net_receive'), []);
    assert.equal(await text(page, '#err-net'), lang === 'pt' ? 'Porta inválida: use um número de 1 a 65535.' : 'Invalid port: use a number from 1 to 65535.');
  }
  assert.deepEqual(p.errors, []);
  await p.close();
});
