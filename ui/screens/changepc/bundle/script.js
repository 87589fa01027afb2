// Change PC, bundle pane: build a plan, pack it, and on the new PC verify,
// simulate, apply and roll back.

// A refusal in the step's box: the page's own words first, then the
// command's text, which may be in another language.
function bundleFail(step, headKey, e) {
  fail(step, t(headKey) + '\n' + errText(e));
}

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

function bundleAppCardHtml(a) {
  const extra = a.name === BUNDLE_EXTRA_APP && a.arch === '-';
  const hue = hueOf(a.name);
  const avatar = 'background:linear-gradient(135deg,hsl(' + hue + ',58%,44%),hsl(' + ((hue + 50) % 360) + ',62%,30%))';
  const key = iconKey({ name: a.name, root: a.root || '' });
  const parts = (a.parts || []).map((p) =>
    '<div class="appcard-part"><span class="appcard-kind">' + esc(p.kind) + '</span><span><div>' + esc(p.what) + '</div>' +
    (p.where ? '<div class="appcard-where mono" title="' + esc(p.where) + '">' + esc(p.where) + '</div>' : '') +
    '</span></div>').join('');
  return '<div class="appcard"><div class="appcard-head">' +
    '<span class="mv-icon"><span class="avatar" style="' + avatar + '">' + esc(initials(a.name)) + '</span><img alt="" data-icon-key="' + esc(key) + '"></span>' +
    '<span class="appcard-id"><div><span class="appcard-name">' + esc(extra ? t('bundleExtraApp') : a.name) + '</span> <span class="note">' + esc(a.version || '') + '</span></div>' +
    '<div class="note">' + esc(a.publisher || t('unknownPublisher')) + ' · ' + esc(a.arch) + '</div></span>' +
    '<span class="appcard-size"><b>' + esc(fmtBytes(a.bytes)) + '</b><div class="note">' + esc(String(a.files)) + ' ' + esc(t('dFiles')) + '</div></span>' +
    '</div>' + parts + '</div>';
}

async function bundleMakePlan() {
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
  $('plan-summary').textContent = r.friendly || r.summary;
  $('plan-summary').title = r.summary;
  $('plan-apps').innerHTML = (r.apps || []).map(bundleAppCardHtml).join('');
  const warnings = r.warnings || [];
  bundleShow('plan-warn', warnings.length
    ? '<b>' + esc(t('beforePack')) + '</b><ul>' + warnings.map((w) => '<li>' + esc(w) + '</li>').join('') + '</ul>' : '');
  $('plan-preview').textContent = r.rendered;
  paintIcons();
  bundleShow('pack-result', '');
  $('btn-goto3').classList.add('hidden');
  setBundleStep(2);
}

function bundlePackResultHtml(r) {
  const bad = Number(r.mismatch) + Number(r.missing);
  let html = '<div class="kv">' +
    '<span>' + esc(t('files')) + '</span><span>' + esc(String(r.files)) + '</span>' +
    '<span>' + esc(t('regs')) + '</span><span>' + esc(String(r.registry)) + '</span>' +
    '<span>SHA-256</span><span>' + badgeHtml(bad ? 'bad' : 'ok',
      r.verified + ' ' + t('dVerify') + ', ' + r.mismatch + ' ' + t('nMismatch')) + '</span>' +
    '<span>.kbx</span><span class="mono">' + esc(r.path) + '</span></div>';
  const locked = r.locked || [];
  if (locked.length) {
    html += '<div class="warnbox"><b>' + esc(t('lockedOut') + ':') + '</b>' + locked.map((l) =>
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
  const out = $('bundle-out').value.trim();
  if (!out) {
    fail('2', t('bundlePath'));
    return;
  }
  bundleShow('pack-result', '');
  const btn = $('btn-pack');
  btn.disabled = true;
  btn.innerHTML = '<span class="spin"></span> ' + esc(t('pack') + '…');
  let r;
  try {
    r = await invoke('pack_plan', { planJson: JSON.stringify(state.plan), out });
  } catch (e) {
    bundleFail('2', 'bundlePackFailed', e);
    return;
  } finally {
    btn.disabled = false;
    btn.textContent = t('pack');
  }
  bundleShow('pack-result', bundlePackResultHtml(r));
  $('bundle-in').value = r.path;
  $('btn-goto3').classList.remove('hidden');
}

function bundleInspectHtml(r) {
  let html = '<div class="row">' + bundleChip(r.source_pc + ' · ' + r.source_user) + bundleChip(t('bundleContents') + ': ' + r.summary) +
    badgeHtml(r.ok ? 'ok' : 'bad', (r.ok ? t('ok') : t('fail')) + ' · ' + r.checked) + '</div>';
  for (const a of r.apps || []) {
    html += '<div class="bundle-app"><b>' + esc(a.name + (a.version ? ' ' + a.version : '')) + '</b>' +
      '<div class="note">' + (a.items || []).map((i) => esc(i.what)).join('<br>') + '</div></div>';
  }
  return html;
}

// Each run shows its own outcome only: the last one goes as it starts.
async function bundleInspect() {
  clearFail('3');
  bundleShow('inspect-result', '');
  let r;
  try {
    r = await invoke('inspect_bundle', { path: $('bundle-in').value.trim() });
  } catch (e) {
    bundleFail('3', 'bundleVerifyFailed', e);
    return;
  }
  bundleShow('inspect-result', bundleInspectHtml(r));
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
  for (const id of ['btn-dry', 'btn-apply', 'btn-rollback']) $(id).disabled = !!running;
  $('btn-apply-stop').classList.toggle('hidden', running !== 'apply');
  $('btn-rollback-stop').classList.toggle('hidden', running !== 'rollback');
}

function bundleProgress(kind, p) {
  if (!p || state.bundleBar !== kind) return;
  const done = Number(p.done) || 0;
  const total = Number(p.total) || 0;
  const pct = total > 0 ? Math.min(100, (done * 100) / total) : 0;
  $(kind + '-fill').style.width = pct.toFixed(1) + '%';
  const unit = kind === 'apply' ? t('bundleItems') : t('steps');
  $(kind + '-count').textContent = done + '/' + total + ' ' + unit;
  $(kind + '-stats').textContent = pct.toFixed(0) + '%' + (kind === 'apply' ? ' · ' + fmtBytes(p.bytes) : '');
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

function bundleApplyHtml(r) {
  const badge = r.stopped ? badgeHtml('warn', t('dCancelled'))
    : badgeHtml(r.dry_run ? 'warn' : 'ok', r.dry_run ? t('simulated') : t('applied'));
  let html = '<div class="row">' + badge +
    bundleChip(r.files + ' ' + t('files')) + bundleChip(r.registry_values + ' ' + t('registered')) +
    bundleChip(r.steps + ' ' + t('steps')) + '</div>' +
    '<div class="mono bundle-journal">' + esc(r.journal + (r.dry_run ? ' — ' + t('journalOnApply') : '')) + '</div>';
  if ((r.skipped || []).length) html += bundleFold(r.skipped);
  return html;
}

// A real apply asks first, and takes a journal name of its own, so that a
// second apply never writes over the journal that undoes the first.
async function bundleApply(forReal) {
  clearFail('3');
  bundleShow('apply-result', '');
  if (forReal && !(await confirm(t('aboutToApply')))) return;
  if (forReal && $('journal').value.trim() === state.bundleLastJournal) $('journal').value = bundleNextJournal(state.bundleLastJournal);
  const journal = $('journal').value.trim();
  if (forReal) bundleRunStart('apply');
  else bundleShowBar('');
  let r;
  try {
    r = await invoke('apply_bundle', { path: $('bundle-in').value.trim(), forReal, journal });
  } catch (e) {
    bundleFail('3', 'bundleApplyFailed', e);
    return;
  } finally {
    if (forReal) bundleRunEnd();
  }
  bundleShow('apply-result', bundleApplyHtml(r));
  if (!r.dry_run) state.bundleLastJournal = r.journal;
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
  clearFail('3');
  bundleShow('rollback-result', '');
  const path = $('journal').value.trim();
  if (!(await confirm(t('aboutToRollback')))) return;
  bundleRunStart('rollback');
  let r;
  try {
    r = await invoke('rollback_journal', { path, forReal: true });
  } catch (e) {
    bundleFail('3', 'bundleRollbackFailed', e);
    return;
  } finally {
    bundleRunEnd();
  }
  const left = r.not_undone || [];
  const badge = r.stopped ? badgeHtml('warn', t('dCancelled')) + bundleChip(r.undone + ' ' + t('undone'))
    : badgeHtml(left.length ? 'warn' : 'ok', r.undone + ' ' + t('undone'));
  bundleShow('rollback-result', '<div class="row">' + badge + '</div>' +
    (left.length ? '<div class="warnbox">' + left.map(esc).join('<br>') + '</div>' : ''));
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
