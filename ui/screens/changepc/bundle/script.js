// Change PC, bundle pane: build a plan, pack it, and on the new PC verify,
// simulate, apply and roll back.

// A refusal in the step's box: the page's own words first, then the
// command's text, which may be in another language.
function bundleFail(step, headKey, e) {
  failWhy(step, headKey, e);
}

// A journal an undo has already run from is renamed ".undone" (".undone-2",
// ...): a second rollback of it is refused before it is sent.
const BUNDLE_RETIRED_JOURNAL = /\.undone(-\d+)?$/i;
const BUNDLE_RETIRED_TEXT = 'este registro já foi revertido';

// Step 2 shows a plan: without one the pill does nothing.
function setBundleStep(n) {
  const step = Number(n);
  if (step === 2 && !state.plan) return;
  state.bundleStep = step;
  showTab('data-bstep', state.bundleStep, 'bundle-view-', [1, 2, 3]);
  document.querySelectorAll('[data-bstep]').forEach((b) => {
    b.classList.toggle('done', Number(b.dataset.bstep) < state.bundleStep);
  });
  if (state.bundleStep === 1) renderBundleList();
}

function onBundlePane() {
  setBundleStep(state.bundleStep || 1);
}

function renderBundleSelection() {
  const n = state.bundleSelected.size;
  const chip = $('bundle-sel-count');
  let kb = 0;
  for (const p of state.programs) if (state.bundleSelected.has(selectionKey(p))) kb += Number(p.size_kb) || 0;
  chip.textContent = n ? n + ' ' + t('selected') + (kb ? ' · ' + bytes(kb) : '') : t('noneSelected');
  chip.classList.toggle('on', n > 0);
  $('btn-plan').disabled = n === 0;
}

function renderBundleList() {
  renderProgramRows($('bundle-list'), $('bundle-search').value, state.bundleSelected, renderBundleSelection);
  renderBundleSelection();
}

// A result area filled with `html`, or emptied and hidden.
function bundleShow(id, html) {
  const box = $(id);
  box.innerHTML = html || '';
  box.classList.toggle('hidden', !html);
}

function bundleChip(text) {
  return '<span class="chip">' + esc(text) + '</span>';
}

function bundleFold(list) {
  return '<details><summary>' + esc(String(list.length)) + '</summary><pre>' + esc(list.join('\n')) + '</pre></details>';
}

// The plan's own app for the extra folder and key has a name in English
// only: the page names it.
const BUNDLE_EXTRA_APP = 'Extra targets';

// The parts of a planned app come with the core's Portuguese words: the page
// shows its own, in the page's language.
const BUNDLE_PART_KINDS = { pasta: 'partKindTree', arquivo: 'partKindFile', registro: 'partKindReg', 'serviço': 'partKindService' };
const BUNDLE_PART_WHATS = [
  [/^O programa instalado, com todos os arquivos dele$/, 'partTree'],
  [/^Um arquivo específico do programa$/, 'partFile'],
  [/^Configuração guardada no registro do Windows$/, 'partReg'],
  [/^A entrada dele na lista de programas instalados$/, 'partUninstall'],
  [/^O registro que faz o serviço do Windows funcionar$/, 'partServiceReg'],
  [/^Serviço do Windows: /, 'partService'],
];

function bundlePartKindHtml(kind) {
  const key = BUNDLE_PART_KINDS[kind];
  return key ? tspan(key) : esc(kind);
}

function bundlePartWhatHtml(what) {
  for (const [pattern, key] of BUNDLE_PART_WHATS) {
    if (!pattern.test(what)) continue;
    const rest = String(what).replace(pattern, '');
    return tspan(key) + (rest ? ' ' + esc(rest) : '');
  }
  return esc(what);
}

function bundleAppCardHtml(a) {
  const extra = a.name === BUNDLE_EXTRA_APP && a.arch === '-';
  const hue = hueOf(a.name);
  const avatar = 'background:linear-gradient(135deg,hsl(' + hue + ',58%,44%),hsl(' + ((hue + 50) % 360) + ',62%,30%))';
  const key = iconKey({ name: a.name, root: a.root || '' });
  const parts = (a.parts || []).map((p) =>
    '<div class="appcard-part"><span class="appcard-kind">' + bundlePartKindHtml(p.kind) + '</span><span><div>' + bundlePartWhatHtml(p.what) + '</div>' +
    (p.where ? '<div class="appcard-where mono" title="' + esc(p.where) + '">' + esc(p.where) + '</div>' : '') +
    '</span></div>').join('');
  return '<div class="appcard"><div class="appcard-head">' +
    '<span class="mv-icon"><span class="avatar" style="' + avatar + '">' + esc(initials(a.name)) + '</span><img alt="" data-icon-key="' + esc(key) + '"></span>' +
    '<span class="appcard-id"><div><span class="appcard-name">' + (extra ? tspan('bundleExtraApp') : esc(a.name)) + '</span> <span class="note">' + esc(a.version || '') + '</span></div>' +
    '<div class="note">' + (a.publisher ? esc(a.publisher) : tspan('unknownPublisher')) + ' · ' + esc(a.arch) + '</div></span>' +
    '<span class="appcard-size"><b>' + esc(fmtBytes(a.bytes)) + '</b><div class="note">' + esc(String(a.files)) + ' ' + tspan('dFiles') + '</div></span>' +
    '</div>' + parts + '</div>';
}

async function bundleMakePlan() {
  return busyWhile($('btn-plan'), bundleMakePlanNow);
}

async function bundleMakePlanNow() {
  clearFail('1');
  const dir = $('extra-dir').value.trim();
  const reg = $('extra-reg').value.trim();
  let r;
  try {
    r = await invoke('build_plan', {
      selection: Array.from(state.bundleSelected),
      extraDirs: dir ? [dir] : [],
      extraRegs: reg ? [reg] : [],
      definitions: [],
    });
  } catch (e) {
    bundleFail('1', 'bundlePlanFailed', e);
    return;
  }
  state.plan = r.plan;
  const counts = r.friendly ? '' : firstMatch(CORE_LINES, r.summary);
  $('plan-summary').innerHTML = r.friendly ? esc(r.friendly) : counts ? coreHtml(r.summary) : esc(r.summary);
  $('plan-summary').title = r.summary;
  $('plan-apps').innerHTML = (r.apps || []).map(bundleAppCardHtml).join('');
  const warnings = r.warnings || [];
  bundleShow('plan-warn', warnings.length
    ? '<b>' + tspan('beforePack') + '</b><ul>' + warnings.map((w) => '<li>' + coreHtml(w) + '</li>').join('') + '</ul>' : '');
  $('plan-preview').textContent = r.rendered;
  paintIcons();
  bundleShow('pack-result', '');
  $('btn-goto3').classList.add('hidden');
  setBundleStep(2);
}

// The check counts every part of the package (files, registry exports, the
// plan), not only the files above it: its line says so.
function bundlePackResultHtml(r) {
  const bad = Number(r.mismatch) + Number(r.missing);
  let html = '<div class="kv">' +
    '<span>' + tspan('files') + '</span><span>' + esc(String(r.files)) + '</span>' +
    '<span>' + tspan('regs') + '</span><span>' + esc(String(r.registry)) + '</span>' +
    '<span>SHA-256</span><span><span class="badge ' + (bad ? 'bad' : 'ok') + '">' +
      esc(String(r.verified)) + ' ' + tspan('bundlePartsChecked') + ', ' + esc(String(r.mismatch)) + ' ' + tspan('nMismatch') + '</span></span>' +
    '<span>.kbx</span><span class="mono">' + esc(r.path) + '</span></div>';
  const locked = r.locked || [];
  if (locked.length) {
    html += '<div class="warnbox"><b>' + tspan('lockedOut') + ':</b>' + locked.map((l) =>
      '<div class="mono">' + esc(l.rel + ' — ' + ((l.by || []).length ? l.by.join(', ') : '?')) + '</div>').join('') + '</div>';
  }
  if ((r.warnings || []).length) html += bundleFold(r.warnings);
  return html;
}

async function bundlePack() {
  clearFail('2');
  if (!state.plan) {
    setBundleStep(1);
    return;
  }
  const out = needField('2', 'bundle-out');
  if (!out) return;
  bundleShow('pack-result', '');
  let r;
  try {
    r = await busyWhile($('btn-pack'), () => invoke('pack_plan', { planJson: JSON.stringify(state.plan), out }));
  } catch (e) {
    failWhy('2', 'bundlePackFailed', e, out);
    return;
  }
  if (!r) return;
  bundleShow('pack-result', bundlePackResultHtml(r));
  $('bundle-in').value = r.path;
  $('btn-goto3').classList.remove('hidden');
}

// A path or registry key that does not fit breaks after a separator, never
// inside a name.
function bundleBreakAtSeparators(text) {
  return esc(text).replace(/([\\/])/g, '$1<wbr>');
}

function bundleInspectHtml(r) {
  let html = '<div class="row">' + bundleChip(r.source_pc + ' · ' + r.source_user) +
    '<span class="chip">' + tspan('bundleContents') + ': ' + esc(r.summary) + '</span>' +
    '<span class="badge ' + (r.ok ? 'ok' : 'bad') + '">' + tspan(r.ok ? 'ok' : 'fail') + ' · ' + esc(String(r.checked)) + '</span></div>';
  const line = coreLineHtml(r.summary);
  if (line) html += '<div class="note">' + line + '</div>';
  for (const a of r.apps || []) {
    html += '<div class="bundle-app"><b>' + esc(a.name + (a.version ? ' ' + a.version : '')) + '</b>' +
      '<div class="note">' + (a.items || []).map((i) => bundleBreakAtSeparators(i.what)).join('<br>') + '</div></div>';
  }
  return html;
}

// Each run shows its own outcome only: the last one goes as it starts.
async function bundleInspect() {
  clearFail('3');
  bundleShow('inspect-result', '');
  const path = needField('3', 'bundle-in');
  if (!path) return;
  let r;
  try {
    r = await busyWhile($('btn-inspect'), () => invoke('inspect_bundle', { path }));
  } catch (e) {
    failWhy('3', 'bundleVerifyFailed', e, path);
    return;
  }
  if (r) bundleShow('inspect-result', bundleInspectHtml(r));
}

// A real apply or rollback runs as a long job: its bar follows the job's
// events and stays on its last numbers once it ends (the last event may come
// after the answer); its Stop button stops it through bundle_stop, which
// ends bundle runs only. A simulation gets neither.
function bundleShowBar(kind) {
  state.bundleBar = kind;
  $('apply-progress').classList.toggle('hidden', kind !== 'apply');
  $('rollback-progress').classList.toggle('hidden', kind !== 'rollback');
  if (kind) bundleProgress(kind, { done: 0, total: 0, bytes: 0 });
}

// The bar follows bytes written when the run says how many it will write
// (items otherwise, as a registry-only run has no bytes); the line under it
// names the phase with that phase's own progress.
function bundleShare(done, total) {
  return total > 0 ? Math.min(100, (done * 100) / total) : 0;
}

function bundleRunStart(kind) {
  state.bundleRunning = kind;
  bundleShowBar(kind);
  bundleRunButtons();
}

function bundleRunEnd() {
  state.bundleRunning = '';
  bundleRunButtons();
}

function bundleRunButtons() {
  const running = state.bundleRunning || '';
  for (const id of ['btn-dry', 'btn-apply', 'btn-rollback']) $(id).disabled = !!running || !!state.bundleDry;
  $('btn-apply-stop').classList.toggle('hidden', running !== 'apply');
  $('btn-rollback-stop').classList.toggle('hidden', running !== 'rollback');
}

function bundleProgress(kind, p) {
  if (!p || state.bundleBar !== kind) return;
  const done = Number(p.done) || 0;
  const total = Number(p.total) || 0;
  const written = Number(p.bytes) || 0;
  const bytesTotal = Number(p.bytesTotal) || 0;
  const byBytes = bytesTotal > 0;
  // A run with bytes to write ends only when its items are done too.
  let pct = byBytes ? bundleShare(written, bytesTotal) : bundleShare(done, total);
  if (byBytes && pct >= 100 && total > 0 && done < total) pct = 99;
  $(kind + '-fill').style.width = pct.toFixed(1) + '%';
  const unit = kind === 'apply' ? 'bundleItems' : 'steps';
  $(kind + '-count').innerHTML = esc(done + '/' + total) + ' ' + tspan(unit);
  $(kind + '-stats').textContent = pct.toFixed(0) + '%' +
    (byBytes ? ' · ' + fmtBytes(written) + ' / ' + fmtBytes(bytesTotal) : kind === 'apply' ? ' · ' + fmtBytes(written) : '');
  $(kind + '-phase').innerHTML = bundlePhaseHtml(kind, p);
}

const BUNDLE_PHASES = {
  apply: { verify: 'phaseVerify', files: 'phaseFiles', registry: 'phaseRegistry' },
  rollback: { files: 'phaseUndoFiles', registry: 'phaseUndoRegistry' },
};

function bundlePhaseHtml(kind, p) {
  const key = BUNDLE_PHASES[kind][p.phase];
  if (!key) return '';
  const done = Number(p.phaseDone) || 0;
  const total = Number(p.phaseTotal) || 0;
  const count = p.phase === 'registry' ? done + '/' + total : fmtBytes(done) + ' / ' + fmtBytes(total);
  return tspan(key) + ' <span class="num">' + esc(bundleShare(done, total).toFixed(0) + '% · ' + count) + '</span>';
}

function onBundleApplyProgress(p) {
  bundleProgress('apply', p);
}

function onBundleRollbackProgress(p) {
  bundleProgress('rollback', p);
}

function bundleStop() {
  invoke('bundle_stop', {}).catch(() => {});
}

function bundleCountChip(n, key) {
  return '<span class="chip">' + esc(String(n)) + ' ' + tspan(key) + '</span>';
}

function bundleApplyHtml(r) {
  const badge = r.stopped ? '<span class="badge warn">' + tspan('dCancelled') + '</span>'
    : '<span class="badge ' + (r.dry_run ? 'warn' : 'ok') + '">' + tspan(r.dry_run ? 'simulated' : 'applied') + '</span>';
  let html = '<div class="row">' + badge +
    bundleCountChip(r.files, 'files') + bundleCountChip(r.registry_values, 'registered') +
    bundleCountChip(r.steps, 'steps') + '</div>' +
    '<div class="mono bundle-journal">' + esc(r.journal) + (r.dry_run ? ' — ' + tspan('journalOnApply') : '') + '</div>';
  if ((r.skipped || []).length) html += bundleFold(r.skipped);
  return html;
}

// A real apply asks first, and takes a journal name of its own, so that a
// second apply never writes over the journal that undoes the first.
async function bundleApply(forReal) {
  if (state.bundleRunning || state.bundleDry) return;
  clearFail('3');
  bundleShow('apply-result', '');
  bundleShow('inspect-result', '');
  const path = needField('3', 'bundle-in');
  if (!path) return;
  if (forReal && !(await confirm(t('aboutToApply')))) return;
  if (forReal && $('journal').value.trim() === state.bundleLastJournal) $('journal').value = bundleNextJournal(state.bundleLastJournal);
  const journal = $('journal').value.trim();
  if (forReal) bundleRunStart('apply');
  else bundleShowBar('');
  let r;
  try {
    r = forReal ? await invoke('apply_bundle', { path, forReal, journal })
      : await bundleDryRun(() => invoke('apply_bundle', { path, forReal, journal }));
  } catch (e) {
    failWhy('3', 'bundleApplyFailed', e, path);
    return;
  } finally {
    if (forReal) bundleRunEnd();
  }
  if (!r) return;
  bundleShow('apply-result', bundleApplyHtml(r));
  state.bundleShownJournal = r.dry_run ? '' : r.journal;
  if (!r.dry_run) {
    state.bundleLastJournal = r.journal;
    bundleShow('rollback-result', '');
  }
}

// A simulation keeps the other two from starting while it runs.
async function bundleDryRun(work) {
  state.bundleDry = true;
  bundleRunButtons();
  try {
    return await busyWhile($('btn-dry'), work);
  } finally {
    state.bundleDry = false;
    bundleRunButtons();
  }
}

// "...\kibrax-journal-1700000000.json" -> the same name with the time now;
// a name without a number gets one before its extension.
function bundleNextJournal(used) {
  const now = String(Math.floor(Date.now() / 1000));
  const m = /^(.*?)(\d+)(\.json)?$/i.exec(used);
  const next = m ? m[1] + now + (m[3] || '') : used.replace(/(\.json)?$/i, '-' + now + '$1');
  return next === used ? used.replace(/(\.json)?$/i, '-2$1') : next;
}

async function bundleRollback() {
  if (state.bundleRunning || state.bundleDry) return;
  clearFail('3');
  bundleShow('rollback-result', '');
  const path = needField('3', 'journal');
  if (!path) return;
  if (BUNDLE_RETIRED_JOURNAL.test(path)) {
    failWhy('3', 'bundleRollbackFailed', BUNDLE_RETIRED_TEXT + ': ' + path);
    return;
  }
  if (!(await confirm(t('aboutToRollback')))) return;
  bundleRunStart('rollback');
  let r;
  try {
    r = await invoke('rollback_journal', { path, forReal: true });
  } catch (e) {
    failWhy('3', 'bundleRollbackFailed', e, path);
    return;
  } finally {
    bundleRunEnd();
  }
  const left = (r.not_undone || []).concat(r.warnings || []);
  const badge = r.stopped ? '<span class="badge warn">' + tspan('dCancelled') + '</span>' + bundleCountChip(r.undone, 'undone')
    : '<span class="badge ' + (left.length ? 'warn' : 'ok') + '">' + esc(String(r.undone)) + ' ' + tspan('undone') + '</span>';
  bundleShow('rollback-result', '<div class="row">' + badge + '</div>' +
    (left.length ? '<div class="warnbox">' + left.map(esc).join('<br>') + '</div>' : ''));
  // What the apply card said is no longer true once its journal is undone.
  if (path === state.bundleShownJournal) bundleShow('apply-result', '');
}

function wireBundle() {
  document.querySelectorAll('[data-bstep]').forEach((b) => {
    b.addEventListener('click', () => setBundleStep(Number(b.dataset.bstep)));
  });
  $('bundle-search').addEventListener('input', renderBundleList);
  $('btn-b-all').addEventListener('click', () => {
    const f = $('bundle-search').value.toLowerCase();
    for (const p of state.programs) if (String(p.name || '').toLowerCase().includes(f)) state.bundleSelected.add(selectionKey(p));
    renderBundleList();
  });
  $('btn-b-none').addEventListener('click', () => {
    state.bundleSelected.clear();
    renderBundleList();
  });
  $('btn-plan').addEventListener('click', bundleMakePlan);
  $('btn-back1').addEventListener('click', () => setBundleStep(1));
  $('btn-pack').addEventListener('click', bundlePack);
  $('btn-goto3').addEventListener('click', () => setBundleStep(3));
  $('btn-inspect').addEventListener('click', bundleInspect);
  $('btn-dry').addEventListener('click', () => bundleApply(false));
  $('btn-apply').addEventListener('click', () => bundleApply(true));
  $('btn-rollback').addEventListener('click', bundleRollback);
  $('btn-apply-stop').addEventListener('click', bundleStop);
  $('btn-rollback-stop').addEventListener('click', bundleStop);
}

wireBundle();
