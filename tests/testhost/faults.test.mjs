// The test host's POST /faults: every kind of fault the platform injects,
// each seen by a command that meets it, and the strict reading of a request.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost } from '../page/lib/harness.mjs';

const kEio = 'Input/output error (os error 5)';
const kCases = 11;

let host;

before(async () => {
  // Case i copies D:\cI\src (one file of ten bytes) into D:\cI\dst.
  const files = [];
  for (let i = 0; i < kCases; ++i) files.push({ path: `D:\\c${i}\\src\\f.txt`, text: 'ten bytes!' });
  host = await startHost({ machine: { files } });
});

after(async () => {
  if (host) await host.stop();
});

async function fault(body) {
  const res = await fetch(host.url + 'faults', { method: 'POST', body: JSON.stringify(body) });
  return { status: res.status, body: await res.json() };
}

async function copy(i, { deleteSource = false } = {}) {
  const a = await host.call('start_transfer', {
    src: `D:\\c${i}\\src`, dst: `D:\\c${i}\\dst`, verify: true, overwrite: true, deleteSource, subfolder: false,
  });
  return { files: a.files, errors: a.errors };
}

const names = async (folder) => (await host.call('scan_folder', { path: folder })).map((e) => e.name);

test('every kind of fault reaches the command that meets it', async () => {
  const src = (i) => `D:\\c${i}\\src\\f.txt`;
  const dst = (i) => `D:\\c${i}\\dst\\f.txt`;
  const failed = (text) => ({ files: 0, errors: [`f.txt: ${text}`] });
  const copied = { files: 1, errors: [] };
  const cases = [
    ['open the source', { path: src(0), op: 'open' }, () => copy(0), failed(kEio)],
    ['read the source', { path: src(1), op: 'read' }, () => copy(1), failed(kEio)],
    // Bytes let through first: past the file's ten, nothing breaks; within them, the read does.
    ['read after more bytes than the file', { path: src(2), op: 'read', after_bytes: 11 }, () => copy(2), copied],
    ['read after four bytes', { path: src(3), op: 'read', after_bytes: 4 }, () => copy(3), failed(kEio)],
    ['write after more bytes than the file', { path: dst(4), op: 'write', after_bytes: 10 }, () => copy(4), copied],
    ['write after four bytes', { path: dst(5), op: 'write', after_bytes: 4, errno: 28 }, () => copy(5),
      failed('No space left on device (os error 28)')],
    ['a read-back of other bytes', { path: dst(6), op: 'corrupt' }, () => copy(6),
      { files: 0, errors: ['f.txt: hash mismatch after copy'] }],
    ['rename the copy into place', { path: dst(7), op: 'rename', errno: 13 }, () => copy(7),
      failed('Permission denied (os error 13)')],
    // The copy is done and clean; only the removal of the source fails.
    ['remove the source', { path: src(8), op: 'remove' },
      async () => ({ copy: await copy(8, { deleteSource: true }), left: await names('D:\\c8\\src') }),
      { copy: copied, left: ['f.txt'] }],
    ['stat the folder', { path: 'D:\\c9\\src', op: 'stat' },
      () => host.invoke('scan_folder', { path: 'D:\\c9\\src' }), { err: 'not a folder: D:\\c9\\src' }],
    ['list the folder', { path: 'D:\\c10\\src', op: 'list' },
      () => host.invoke('scan_folder', { path: 'D:\\c10\\src' }), { err: 'reading D:\\c10\\src' }],
  ];
  assert.equal(cases.length, kCases);
  for (const [what, body, run, want] of cases) {
    assert.deepEqual(await fault(body), { status: 200, body: { ok: null } }, what);
    const got = await run();
    assert.deepEqual((await fault({ clear: true })).status, 200);
    assert.deepEqual(got, want, what);
  }
  // Cleared: the same copy now goes through.
  assert.deepEqual(await copy(1), copied);
});

test('a fault request is read strictly and answered 400 with the reason', async () => {
  const afterBytes = /^"after_bytes" deve ser um número inteiro não negativo$/;
  const cases = [
    [{ path: 'C:\\x', op: 'read', after_bytes: -1 }, afterBytes],
    [{ path: 'C:\\x', op: 'read', after_bytes: 1.5 }, afterBytes],
    [{ path: 'C:\\x', op: 'read', after_bytes: '4' }, afterBytes],
    [{ path: 'C:\\x', op: 'write', after_bytes: null }, afterBytes],
    [{ path: 'C:\\x', op: 'open', after_bytes: 4 }, /^"after_bytes" vale só para "read" e "write"$/],
    [{ path: 'C:\\x', op: 'stat', after_bytes: 0 }, /^"after_bytes" vale só para "read" e "write"$/],
    [{ path: 'C:\\x', op: 'Stat' }, /^esperado \{"path", "op"\} ou \{"clear": true\}$/],
    [{ path: 'C:\\x', op: 'delete' }, /^esperado \{"path", "op"\}/],
    [{ op: 'list' }, /^esperado \{"path", "op"\}/],
    [{ path: 'C:\\x', op: 'remove', errno: 0 }, /^"errno" deve ser um número inteiro de 1 a 4095$/],
  ];
  for (const [body, reason] of cases) {
    const { status, body: answer } = await fault(body);
    assert.equal(status, 400, `${JSON.stringify(body)}: ${JSON.stringify(answer)}\n${host.stderr}`);
    assert.match(answer.err, reason, JSON.stringify(body));
  }
  // None of them was added: a copy meets no fault.
  assert.deepEqual(await copy(0), { files: 1, errors: [] });
});
