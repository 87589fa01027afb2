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
  await view.page.evaluate(() => window.alert('Pronto'));
  const { asked } = await host.dialogs();
  assert.deepEqual(asked.at(-1), { cmd: 'plugin:dialog|message', args: { message: 'Pronto' } });
  assert.deepEqual(asked[0].args, { message: 'Apagar?', buttons: 'OkCancel' });
});

test('events reach the listeners of the page until they unlisten', async () => {
  await view.page.evaluate(async () => {
    window.__got = [];
    window.__unlisten = await window.nativeBridge.event.listen('transfer-progress', (e) => window.__got.push(e));
  });
  const outside = await host.events();
  await fetch(host.url + 'emit', { method: 'POST', body: JSON.stringify({ event: 'transfer-progress', payload: { files_done: 1 } }) });
  await outside.waitFor('transfer-progress', (p) => p.files_done === 1);
  await view.page.waitForFunction(() => window.__got.length === 1);
  const got = await view.page.evaluate(() => window.__got);
  assert.deepEqual(got, [{ event: 'transfer-progress', payload: { files_done: 1 } }]);
  await view.page.evaluate(() => window.__unlisten());
  await fetch(host.url + 'emit', { method: 'POST', body: JSON.stringify({ event: 'transfer-progress', payload: { files_done: 2 } }) });
  await outside.waitFor('transfer-progress', (p) => p.files_done === 2);
  assert.equal(await view.page.evaluate(() => window.__got.length), 1);
});

test('another origin may not call commands', async () => {
  const res = await fetch(host.url + 'invoke', {
    method: 'POST', headers: { Origin: 'http://example.invalid' }, body: JSON.stringify({ cmd: 'cancel_transfer', args: {} }),
  });
  assert.equal(res.status, 403);
  assert.deepEqual(await res.json(), { err: 'Command cancel_transfer not allowed by ACL' });
});
