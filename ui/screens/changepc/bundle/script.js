// Change PC, bundle pane: build a plan, pack it, and on the new PC verify,
// simulate, apply and roll back.

function bundleErrText(e) {
  return e && typeof e === 'object' && e.message !== undefined ? e.message : String(e);
}

function setBundleStep(n) {
  state.bundleStep = Number(n);
  showTab('data-bstep', state.bundleStep, 'bundle-view-', [1, 2, 3]);
  document.querySelectorAll('[data-bstep]').forEach((b) => {
    b.classList.toggle('done', Number(b.dataset.bstep) < state.bundleStep);
  });
  if (state.bundleStep === 1) renderBundleList();
}

function onBundlePane() {
  setBundleStep(state.bundleStep || 1);
}

function renderBundleCount() {
  const n = state.bundleSelected.size;
  $('bundle-sel-count').textContent = n ? n + ' ' + t('selected') : t('noneSelected');
  $('btn-plan').disabled = n === 0;
}

function renderBundleList() {
  renderProgramRows($('bundle-list'), $('bundle-search').value, state.bundleSelected, renderBundleCount);
  renderBundleCount();
}

function bundleAppCardHtml(a) {
  const hue = hueOf(a.name);
  const avatar = 'background:linear-gradient(135deg,hsl(' + hue + ',58%,44%),hsl(' + ((hue + 50) % 360) + ',62%,30%))';
  const key = iconKey({ name: a.name, root: a.root || '' });
  const parts = (a.parts || []).map((p) =>
    '<div class="appcard-part"><span class="appcard-kind">' + esc(p.kind) + '</span><span><div>' + esc(p.what) + '</div>' +
    (p.where ? '<div class="appcard-where mono" title="' + esc(p.where) + '">' + esc(p.where) + '</div>' : '') +
    '</span></div>').join('');
  return '<div class="appcard"><div class="appcard-head">' +
    '<span class="mv-icon"><span class="avatar" style="' + avatar + '">' + esc(initials(a.name)) + '</span><img alt="" data-icon-key="' + esc(key) + '"></span>' +
    '<span><div><span class="appcard-name">' + esc(a.name) + '</span> <span class="note">' + esc(a.version || '') + '</span></div>' +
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
    fail('1', bundleErrText(e));
    return;
  }
  state.plan = r.plan;
  $('plan-summary').textContent = r.friendly;
  $('plan-summary').title = r.summary;
  $('plan-apps').innerHTML = (r.apps || []).map(bundleAppCardHtml).join('');
  paintIcons();
  const warn = $('plan-warn');
  warn.innerHTML = (r.warnings || []).map((w) => '<div>⚠ ' + esc(w) + '</div>').join('');
  warn.classList.toggle('hidden', !(r.warnings || []).length);
  $('plan-preview').textContent = r.rendered;
  $('pack-result').classList.add('hidden');
  $('btn-goto3').classList.add('hidden');
  setBundleStep(2);
}

async function bundlePack() {
  clearFail('2');
  if (!state.plan) {
    setBundleStep(1);
    return;
  }
  const btn = $('btn-pack');
  btn.disabled = true;
  let r;
  try {
    r = await invoke('pack_plan', { planJson: JSON.stringify(state.plan), out: $('bundle-out').value.trim() });
  } catch (e) {
    fail('2', bundleErrText(e));
    return;
  } finally {
    btn.disabled = false;
  }
  const bad = Number(r.mismatch) + Number(r.missing);
  const lines = [
    (bad ? '✗ ' + t('fail') : '✓ .kbx') + ' — ' + r.path,
    r.files + ' ' + t('files') + ' · ' + r.registry + ' ' + t('regs') + ' · SHA-256: ' + r.verified + ' ' + t('dVerify') +
      (bad ? ' · ' + bad + ' ' + t('nMismatch') : ''),
  ];
  for (const l of r.locked || []) lines.push('⚠ ' + l.rel + ' — ' + t('lockedOut') + (l.by.length ? ' (' + l.by.join(', ') + ')' : ''));
  for (const w of r.warnings || []) lines.push('· ' + w);
  const box = $('pack-result');
  box.textContent = lines.join('\n');
  box.classList.remove('hidden');
  $('bundle-in').value = r.path;
  $('btn-goto3').classList.remove('hidden');
}

async function bundleInspect() {
  clearFail('3');
  let r;
  try {
    r = await invoke('inspect_bundle', { path: $('bundle-in').value.trim() });
  } catch (e) {
    fail('3', bundleErrText(e));
    return;
  }
  const lines = [(r.ok ? '✓ ' + t('ok') : '✗ ' + t('fail')) + ' — ' + r.summary + ' · SHA-256: ' + r.checked + ' ' + t('dVerify'),
    r.source_pc + ' / ' + r.source_user];
  for (const a of r.apps || []) {
    lines.push(a.name + (a.version ? ' ' + a.version : ''));
    for (const i of a.items || []) lines.push('   ' + i.what);
  }
  const box = $('inspect-result');
  box.textContent = lines.join('\n');
  box.classList.remove('hidden');
}

// A real apply asks first, and takes a journal name of its own, so that a
// second apply never writes over the journal that undoes the first.
async function bundleApply(forReal) {
  clearFail('3');
  const box = $('apply-result');
  box.classList.add('hidden');
  box.textContent = '';
  if (forReal && !(await confirm(t('aboutToApply')))) return;
  if (forReal && $('journal').value.trim() === state.bundleLastJournal) $('journal').value = bundleNextJournal(state.bundleLastJournal);
  const journal = $('journal').value.trim();
  let r;
  try {
    r = await invoke('apply_bundle', { path: $('bundle-in').value.trim(), forReal, journal });
  } catch (e) {
    fail('3', bundleErrText(e));
    return;
  }
  const lines = [(r.dry_run ? t('simulated') : t('applied')) + ': ' + r.files + ' ' + t('files') + ' · ' + r.registry_values + ' ' +
    t('registered') + ' · ' + r.steps + ' ' + t('steps'), r.summary, (r.dry_run ? t('journalOnApply') : r.journal)];
  for (const s of r.skipped || []) lines.push('· ' + s);
  box.textContent = lines.join('\n');
  box.classList.remove('hidden');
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
  const path = $('journal').value.trim();
  if (!(await confirm(t('aboutToRollback')))) return;
  let r;
  try {
    r = await invoke('rollback_journal', { path, forReal: true });
  } catch (e) {
    fail('3', bundleErrText(e));
    return;
  }
  const lines = [r.undone + ' ' + t('undone') + ' — ' + path];
  for (const s of r.not_undone || []) lines.push('· ' + s);
  const box = $('rollback-result');
  box.textContent = lines.join('\n');
  box.classList.remove('hidden');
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
}

wireBundle();
