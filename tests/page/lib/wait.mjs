// Bounded waits for page and process tests: wait for a state, never for a
// time, and when the bound passes or a watched program ends, fail with what
// the programs wrote.
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A program a wait watches: {name, child, output: () => text}.
function ended(program) {
  const { child } = program;
  return child.exitCode !== null || child.signalCode !== null;
}

function outputs(programs) {
  return programs.map((p) => `--- ${p.name} (pid ${p.child.pid}${ended(p) ? `, ended with ${p.child.exitCode ?? p.child.signalCode}` : ''}):\n${p.output()}`).join('\n');
}

// Polls `probe` until it answers a truthy value, and answers that value.
// Throws at once when a watched program has ended, and after `timeoutMs`
// with the probe's last error; both with the programs' output.
export async function until(what, probe, { timeoutMs = 30000, programs = [], intervalMs = 50 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lastError = null;
  for (;;) {
    const gone = programs.find(ended);
    if (gone) throw new Error(`${gone.name} ended while waiting for ${what}\n${outputs(programs)}`);
    try {
      const v = await probe();
      if (v) return v;
      lastError = null;
    } catch (e) {
      lastError = e;
    }
    if (Date.now() > deadline) {
      const why = lastError ? `; last error: ${lastError.stack || lastError}` : '';
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${why}\n${outputs(programs)}`);
    }
    await sleep(intervalMs);
  }
}

// True when process `pid` itself holds a TCP socket listening on 127.0.0.1:port
// (not merely someone on that port).
export function listensOn(pid, port) {
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try { text = readFileSync(table, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || f[3] !== '0A') continue;  // LISTEN
      if (parseInt(f[1].split(':')[1], 16) === port) inodes.add(f[9]);
    }
  }
  if (!inodes.size) return false;
  let fds = [];
  try { fds = readdirSync(`/proc/${pid}/fd`); } catch { return false; }
  for (const fd of fds) {
    let link = '';
    try { link = readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { continue; }
    const m = /^socket:\[(\d+)\]$/.exec(link);
    if (m && inodes.has(m[1])) return true;
  }
  return false;
}
