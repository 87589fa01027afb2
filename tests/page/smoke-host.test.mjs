// The embedded page in Chromium against the test host: the bridge object,
// a command round trip, rejections, dialogs and events.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, openPage } from './lib/harness.mjs';

let host;
let view;

before(async () => {
  host = await startHost({ machine: {} });
  view = await openPage(host);
});

after(async () => {
  if (view) await view.close();
  if (host) await host.stop();
});

test('the page gets the bridge before its own script runs', async () => {
  const shape = await view.page.evaluate(() => ({
    invoke: typeof window.nativeBridge?.core?.invoke,
    listen: typeof window.nativeBridge?.event?.listen,
  }));
  assert.deepEqual(shape, { invoke: 'function', listen: 'function' });
  await view.screenshot('smoke-host');
});

test('a command answers through the page bridge and from outside alike', async () => {
  const viaPage = await view.invoke('suggest_paths', { folder: 'D:\\Migra' });
  assert.match(viaPage.ok.plan, /^D:\\Migra\\kibrax-plano-\d+\.json$/);
  const outside = await host.call('suggest_paths', { folder: 'D:\\Migra' });
  assert.deepEqual(Object.keys(outside), ['bundle', 'journal', 'plan']);
});

test('rejections reach the page as their plain text', async () => {
  const cases = [
    ['list_drive', {}, 'Command list_drive not found'],
    ['open_external', {}, 'invalid args `url` for command `open_external`: command open_external missing required key url'],
    ['net_receive', { folder: 'C:\\x', port: 70000, token: 't' },
      'invalid args `port` for command `net_receive`: invalid value: integer `70000`, expected u16'],
    ['plugin:window|set_size', {}, 'Command plugin:window|set_size not allowed by ACL'],
  ];
  for (const [cmd, args, text] of cases) {
    assert.deepEqual(await view.invoke(cmd, args), { err: text }, cmd);
  }
});

test('confirm answers through a promise, true exactly on Ok; alert is a message box', async () => {
  await host.queueDialogs('Ok', 'Cancel');
  const answers = await view.page.evaluate(async () => [await window.confirm('Apagar?'), await window.confirm('De novo?'), await window.confirm('Sem resposta?')]);
  assert.deepEqual(answers, [true, false, false]);
  // alert does not wait for its box: wait for the host to have been asked.
  await view.page.evaluate(() => window.alert('Pronto'));
  const { asked } = await host.until('the alert\'s message box', async () => {
    const d = await host.dialogs();
    return d.asked.length === 4 && d;
  });
  assert.equal(asked.length, 4);
  assert.deepEqual(asked.at(-1), { cmd: 'plugin:dialog|message', args: { message: 'Pronto', lang: 'pt-BR' } });
  assert.deepEqual(asked[0].args, { message: 'Apagar?', buttons: 'OkCancel', lang: 'pt-BR' });
});

test('events reach the listeners of the page until they unlisten', async () => {
  await view.page.evaluate(async () => {
    window.__got = [];
    window.__all = [];
    window.__unlisten = await window.nativeBridge.event.listen('transfer-progress', (e) => window.__got.push(e));
    await window.nativeBridge.event.listen('transfer-progress', (e) => window.__all.push(e));
  });
  const outside = await host.events();
  await fetch(host.url + 'emit', { method: 'POST', body: JSON.stringify({ event: 'transfer-progress', payload: { files_done: 1 } }) });
  await outside.waitFor('transfer-progress', (p) => p.files_done === 1);
  await view.page.waitForFunction(() => window.__got.length === 1);
  const got = await view.page.evaluate(() => window.__got);
  assert.deepEqual(got, [{ event: 'transfer-progress', payload: { files_done: 1 } }]);
  await view.page.evaluate(() => window.__unlisten());
  await fetch(host.url + 'emit', { method: 'POST', body: JSON.stringify({ event: 'transfer-progress', payload: { files_done: 2 } }) });
  // The listener that stayed proves the event reached the page.
  await view.page.waitForFunction(() => window.__all.length === 2);
  assert.equal(await view.page.evaluate(() => window.__got.length), 1);
});

test('another origin may not call commands', async () => {
  const res = await fetch(host.url + 'invoke', {
    method: 'POST', headers: { Origin: 'http://example.invalid' }, body: JSON.stringify({ cmd: 'cancel_transfer', args: {} }),
  });
  assert.equal(res.status, 403);
  assert.deepEqual(await res.json(), { err: 'Command cancel_transfer not allowed by ACL' });
});

// A body nested this deep overflowed the stack when it was copied or written.
const deepArrays = (n) => '['.repeat(n) + ']'.repeat(n);
const deepObjects = (n) => '{"a":'.repeat(n) + '1' + '}'.repeat(n);

test('malformed requests are answered 400 with the reason, and the host keeps serving', async () => {
  const cases = [
    ['invoke', `{"cmd":"suggest_paths","args":${deepArrays(150000)}}`, /^pedido inválido: recursion limit exceeded at line 1 column \d+$/],
    ['invoke', `{"cmd":"suggest_paths","args":${deepObjects(100000)}}`, /^pedido inválido: recursion limit exceeded/],
    ['invoke', `{"cmd":"plugin:dialog|message","args":{"message":${deepArrays(100000)}}}`, /^pedido inválido: recursion limit exceeded/],
    ['emit', `{"event":"transfer-progress","payload":${deepArrays(100000)}}`, /^pedido inválido: recursion limit exceeded/],
    ['dialogs', `{"answers":[${deepObjects(100000)}]}`, /^pedido inválido: recursion limit exceeded/],
    ['invoke', '{"cmd":', /^pedido inválido: /],
    ['faults', '{"path":"C:\\\\x","op":"read","errno":"five"}', /^"errno" deve ser um número inteiro de 1 a 4095$/],
    ['faults', '{"path":"C:\\\\x","op":"read","errno":null}', /^"errno" deve ser/],
    ['faults', '{"path":"C:\\\\x","op":"read","errno":{}}', /^"errno" deve ser/],
    ['faults', '{"path":"C:\\\\x","op":"read","errno":0}', /^"errno" deve ser/],
    ['faults', '{"clear":"yes"}', /^"clear" deve ser true ou false$/],
    ['faults', '{"clear":1}', /^"clear" deve ser true ou false$/],
    ['faults', '{"path":"C:\\\\x","op":7}', /^esperado \{"path", "op"\} ou \{"clear": true\}$/],
    ['faults', '{"path":"C:\\\\x","op":"erase"}', /^esperado \{"path", "op"\}/],
  ];
  for (const [route, body, reason] of cases) {
    const res = await fetch(host.url + route, { method: 'POST', body });
    const text = await res.text();
    assert.equal(res.status, 400, `${route} ${body.slice(0, 60)}: ${text.slice(0, 200)}\n${host.stderr}`);
    assert.match(JSON.parse(text).err, reason, `${route} ${body.slice(0, 60)}`);
  }
  // Nesting well past any real call still reaches the command.
  const nested = JSON.parse(deepArrays(100));
  assert.deepEqual(await host.invoke('suggest_paths', { folder: nested }),
    { err: 'invalid args `folder` for command `suggest_paths`: invalid type: sequence, expected a string' });
  assert.equal(host.child.exitCode, null);
  assert.match((await host.call('suggest_paths', { folder: 'D:\\Migra' })).plan, /^D:\\Migra\\/);
});
