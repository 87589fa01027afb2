// A machine folder that cannot be loaded never gives way to the real disk:
// the program, the test host and the machine tools refuse to start, naming
// the folder and the cause.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const programs = [
  ['the program', process.env.KIBRAX_PROGRAM, [], 101, 'failed to start Kibrax: '],
  ['the test host', process.env.KIBRAX_TESTHOST, ['--port', '0'], 101, 'failed to start Kibrax: '],
  ['the fake tool', process.env.KIBRAX_FAKE_TOOL, ['--dir', '.', '--tool', 'x', '--'], 125, 'kibrax-fake-tool: '],
  ['the machine builder', process.env.KIBRAX_TESTMACHINE, ['-', 'built'], 1, 'kibrax-testmachine: '],
];

test('an unloadable machine folder stops every program before it starts', (t) => {
  const root = mkdtempSync(path.join(tmpdir(), 'kibrax-bad-machine-'));
  t.after(() => rmSync(root, { recursive: true, force: true }));
  const missing = path.join(root, 'tipo');
  const damaged = path.join(root, 'damaged');
  mkdirSync(damaged);
  writeFileSync(path.join(damaged, 'machine.json'), '{"drives": [');
  const folders = [
    [missing, `machine ${missing}/machine.json: No such file or directory (os error 2)`],
    [damaged, `machine ${damaged}/machine.json: [json.exception.parse_error.101]`],
  ];
  for (const [name, program, args, code, prefix] of programs) {
    assert.ok(program, `${name}: its path is given`);
    for (const [folder, cause] of folders) {
      const work = mkdtempSync(path.join(root, 'cwd-'));
      const run = spawnSync(program, args, {
        cwd: work, input: '{}', encoding: 'utf8', timeout: 20000,
        env: { ...process.env, KIBRAX_MACHINE: folder },
      });
      assert.equal(run.status, code, `${name} on ${folder}: ${run.stderr}`);
      assert.ok(run.stderr.startsWith(prefix + cause), `${name} on ${folder}: ${run.stderr}`);
      assert.equal(run.stdout, '', name);
      assert.deepEqual(readdirSync(work), [], `${name} wrote nothing`);
    }
  }
});
