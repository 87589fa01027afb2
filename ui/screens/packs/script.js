// Packs: detection, export, inspection and restore of environment packs.

const pkState = { items: [], chosen: new Set(), tab: 'all', busy: false };
const pkResState = { plan: null, chosen: new Set(), busy: false };

// Size and file count, as markup that follows the language switch.
function pkSizeHtml(bytesN, files) {
  return esc(fmtBytes(bytesN) + ' · ' + files) + ' ' + tspan('dFiles');
}

function renderPackList() {
  if (!pkState.items.length) return;
  const list = $('pk-list');
  const rows = pkState.items.filter((it) => pkState.tab === 'all' || String(it.kind).toLowerCase() === pkState.tab);
  if (!rows.length) {
    list.innerHTML = '<div class="empty">' + esc(t('pkEmpty')) + '</div>';
    return;
  }
  list.innerHTML = rows.map((it) => {
    const notes = it.path
      ? '<div class="cnote mono">' + esc(it.path) + '</div>' + (it.note ? '<div class="cnote">' + esc(it.note) + '</div>' : '')
      : '<div class="cnote">' + esc(it.note || '') + '</div>';
    const size = it.exists ? pkSizeHtml(it.bytes, it.files) : tspan('pkNotFound');
    return '<label class="crow">'
      + '<input type="checkbox" data-pk-id="' + esc(it.id) + '"' + (pkState.chosen.has(it.id) ? ' checked' : '') + (it.exists ? '' : ' disabled') + '>'
      + '<div class="cinfo"><div class="cname">' + esc(it.title) + ' ' + badgeHtml('', it.kind) + '</div>' + notes + '</div>'
      + '<div class="csize">' + size + '</div></label>';
  }).join('');
  list.querySelectorAll('input[data-pk-id]').forEach((box) => {
    box.addEventListener('change', () => {
      if (box.checked) pkState.chosen.add(box.dataset.pkId);
      else pkState.chosen.delete(box.dataset.pkId);
      updatePackButtons();
    });
  });
}

// A selection counter chip: "N selecionado(s)", lit when N is not 0.
function pkCountChip(id, n) {
  const badge = $(id);
  badge.textContent = n + ' ' + t('selected');
  badge.classList.toggle('on', n !== 0);
}

function updatePackButtons() {
  const n = pkState.chosen.size;
  pkCountChip('pk-sel-badge', n);
  // A blank destination is refused with its label when clicked.
  $('btn-pk-export').disabled = !n || pkState.busy;
  $('btn-pk-stop').classList.toggle('hidden', !pkState.busy);
}

async function packScan() {
  clearFail('packs');
  try {
    const items = await busyWhile($('btn-pk-scan'), () => invoke('packs_scan', {}));
    if (!items) return;
    pkState.items = Array.isArray(items) ? items : [];
    pkState.chosen = new Set(pkState.items.filter((it) => it.exists).map((it) => it.id));
    renderPackList();
  } catch (e) {
    failWhy('packs', 'pkScanFailed', e);
  } finally {
    updatePackButtons();
  }
}

// One result row: the outcome badge, its chips, then any further badges.
function packResultRow(badge, chips, extra = '') {
  return '<div class="row pk-bar">' + badge + chips.map((c) => '<span class="chip">' + esc(c) + '</span>').join('') + extra + '</div>';
}

function packErrorBlock(errors) {
  return errors && errors.length ? '<div class="err">' + esc(errors.join('\n')) + '</div>' : '';
}

function packWarnList(warnings) {
  return '<b>' + esc(t('pkResWarnings')) + '</b><ul>' + warnings.map((w) => '<li>' + esc(w) + '</li>').join('') + '</ul>';
}

function packWarnBox(warnings) {
  return warnings && warnings.length ? '<div class="warnbox">' + packWarnList(warnings) + '</div>' : '';
}

// Every ticked item the export did not carry, with why: skipped by the
// export (its note says why), failed (its errors), left out because this PC
// no longer has it, or not reached because the export was stopped.
function packNotExported(ids, r) {
  const byId = new Map((r.results || []).map((x) => [x.id, x]));
  const titles = new Map(pkState.items.map((it) => [it.id, it.title]));
  const out = [];
  for (const id of ids) {
    const res = byId.get(id);
    const title = (res && res.title) || titles.get(id) || id;
    let why;
    if (!res) why = r.cancelled ? tspan('pkNotReached') : tspan('pkNotHere');
    else if ((res.errors || []).length && !(res.files > 0)) why = esc(res.errors.join('; '));
    else if (res.skipped) why = res.note ? esc(res.note) : tspan('pkSkipped');
    else continue;
    out.push('<li><b>' + esc(title) + '</b> — ' + why + '</li>');
  }
  return out.length ? '<div class="warnbox pk-left-out"><b>' + tspan('pkLeftOut') + '</b><ul>' + out.join('') + '</ul></div>' : '';
}

function packExportProgressReset() {
  $('pk-fill').style.width = '0%';
  $('pk-current').textContent = '';
  $('pk-stats').textContent = '';
}

// The last event may come after the answer: the bar ends on its numbers.
function onPacksExportProgress(p) {
  if (!p || !pkState.barShown) return;
  const total = Number(p.bytes_total) || 0;
  const done = Number(p.bytes_done) || 0;
  const pct = total > 0 ? Math.min(100, (done * 100) / total) : 0;
  $('pk-fill').style.width = pct.toFixed(1) + '%';
  const title = (pkState.items.find((it) => it.id === p.item) || {}).title || p.item || '';
  $('pk-current').textContent = title + (p.current ? ' · ' + p.current : '');
  $('pk-stats').textContent = pct.toFixed(0) + '% · ' + fmtBytes(done) + ' / ' + fmtBytes(total) +
    ' · ' + (Number(p.items_done) || 0) + '/' + (Number(p.items_total) || 0);
}

async function packExport() {
  clearFail('packs');
  const ids = [...pkState.chosen];
  if (!ids.length) return;
  const dst = needField('packs', 'pk-dest');
  if (!dst) return;
  $('pk-result').classList.add('hidden');
  $('pk-result').innerHTML = '';
  pkState.busy = true;
  pkState.barShown = true;
  packExportProgressReset();
  $('pk-progress').classList.remove('hidden');
  updatePackButtons();
  try {
    const r = await busyWhile($('btn-pk-export'), () => invoke('packs_export', { itemIds: ids, dst }));
    const errors = r.errors || [];
    const tone = errors.length ? 'bad' : (r.cancelled ? 'warn' : 'ok');
    const head = r.cancelled ? tspan('dCancelled') : esc(String(r.items_exported)) + ' ' + tspan('pkExported');
    const out = $('pk-result');
    out.innerHTML = '<div class="row pk-bar"><span class="badge ' + tone + '">' + head + '</span>' +
      '<span class="chip">' + esc(String(r.files)) + ' ' + tspan('dFiles') + '</span><span class="chip">' + esc(fmtBytes(r.bytes)) + '</span></div>' +
      packNotExported(ids, r) + packErrorBlock(errors);
    out.classList.remove('hidden');
    if (!$('pk-res-path').value.trim() && r.dst_folder) {
      $('pk-res-path').value = r.dst_folder;
      updatePackRestoreButtons();
    }
  } catch (e) {
    $('pk-progress').classList.add('hidden');
    failWhy('packs', 'pkExportFailed', e, dst);
  } finally {
    pkState.busy = false;
    updatePackButtons();
  }
}

function updatePackRestoreButtons() {
  const n = pkResState.chosen.size;
  pkCountChip('pk-res-sel-badge', n);
  $('btn-pk-inspect').disabled = pkResState.busy;
  const can = !!pkResState.plan && n > 0 && !pkResState.busy;
  $('btn-pk-res-dry').disabled = !can;
  $('btn-pk-res-run').disabled = !can;
  $('btn-pk-res-stop').classList.toggle('hidden', !pkResState.busy);
}

function packExtLine(labelKey, ids) {
  const shown = ids.slice(0, 6).map((id) => '<span class="chip mono">' + esc(id) + '</span>').join('');
  const more = ids.length > 6 ? '<span class="chip">+' + (ids.length - 6) + '</span>' : '';
  return '<div class="pk-exts-line">' + badgeHtml('info', t(labelKey) + ': ' + ids.length) + shown + more + '</div>';
}

function renderPackRestore() {
  const plan = pkResState.plan;
  const area = $('pk-res-plan');
  const ssh = $('pk-res-ssh-badge');
  if (!plan) {
    area.classList.add('hidden');
    ssh.classList.add('hidden');
    updatePackRestoreButtons();
    return;
  }
  area.classList.remove('hidden');
  const items = plan.items || [];
  ssh.classList.toggle('hidden', !items.some((it) => it.id === 'dev-ssh'));
  let meta = badgeHtml('info', t('pkResFrom') + ': ' + (plan.host || 'PC'));
  if (plan.created) meta += '<span class="chip">' + esc(histWhen(plan.created)) + '</span>';
  meta += '<span class="chip mono">' + esc(plan.pack_dir) + '</span>';
  $('pk-res-meta').innerHTML = meta;

  const vs = plan.vscode_extensions || [];
  const cu = plan.cursor_extensions || [];
  const exts = $('pk-res-exts');
  if (vs.length || cu.length) {
    exts.innerHTML = (vs.length ? packExtLine('pkResVscodeExts', vs) : '') + (cu.length ? packExtLine('pkResCursorExts', cu) : '');
    exts.classList.remove('hidden');
  } else {
    exts.innerHTML = '';
    exts.classList.add('hidden');
  }
  const warns = $('pk-res-warnings');
  const w = plan.warnings || [];
  if (w.length) {
    warns.innerHTML = packWarnList(w);
    warns.classList.remove('hidden');
  } else {
    warns.innerHTML = '';
    warns.classList.add('hidden');
  }
  const list = $('pk-res-list');
  if (!items.length) {
    list.innerHTML = '<div class="empty">' + esc(t('pkResEmpty')) + '</div>';
  } else {
    list.innerHTML = items.map((it) => '<label class="crow">'
      + '<input type="checkbox" data-pk-res-id="' + esc(it.id) + '"' + (pkResState.chosen.has(it.id) ? ' checked' : '') + '>'
      + '<div class="cinfo"><div class="cname">' + esc(it.title) + ' ' + badgeHtml('', it.kind)
      + (it.id === 'dev-ssh' ? ' ' + badgeHtml('ok', t('pkResSshBadge')) : '') + '</div>'
      + '<div class="cnote mono">' + esc(t('pkResTarget') + ': ' + it.target_path) + '</div>'
      + '<div class="cnote">' + esc(it.action_summary || '') + '</div></div>'
      + '<div class="csize">' + pkSizeHtml(it.bytes, it.files) + '</div></label>').join('');
    list.querySelectorAll('input[data-pk-res-id]').forEach((box) => {
      box.addEventListener('change', () => {
        if (box.checked) pkResState.chosen.add(box.dataset.pkResId);
        else pkResState.chosen.delete(box.dataset.pkResId);
        updatePackRestoreButtons();
      });
    });
  }
  updatePackRestoreButtons();
}

async function packInspect() {
  clearFail('packs-restore');
  $('pk-res-result').classList.add('hidden');
  const path = needField('packs-restore', 'pk-res-path');
  if (!path) return;
  const btn = $('btn-pk-inspect');
  try {
    const plan = await busyWhile(btn, () => invoke('packs_inspect', { path }));
    if (!plan) return;
    pkResState.plan = plan;
    pkResState.chosen = new Set((plan.items || []).map((it) => it.id));
  } catch (e) {
    pkResState.plan = null;
    pkResState.chosen = new Set();
    failWhy('packs-restore', 'pkInspectFailed', e, path);
  }
  renderPackRestore();
  updatePackRestoreButtons();
}

async function packRestore(forReal) {
  clearFail('packs-restore');
  const path = $('pk-res-path').value.trim();
  const ids = [...pkResState.chosen];
  if (!path || !ids.length) return;
  if (forReal && !(await Promise.resolve(confirm(t('pkResConfirm'))))) return;
  $('pk-res-result').classList.add('hidden');
  pkResState.busy = true;
  updatePackRestoreButtons();
  try {
    const r = await invoke('packs_restore', { path, ids, forReal });
    const errors = r.errors || [];
    const tone = errors.length ? 'bad' : (r.dry_run ? 'warn' : 'ok');
    const text = r.dry_run ? t('pkResSimulated') : r.items_restored + ' ' + t('pkResRestored');
    const chips = [r.files + ' ' + t('dFiles'), fmtBytes(r.bytes)];
    if (r.verified) chips.push(r.verified + ' ' + t('dVerify'));
    let extra = '';
    if (r.ssh_acl_applied) extra += badgeHtml('ok', t('pkResSshApplied'));
    if (r.extensions_installed) extra += badgeHtml('ok', r.extensions_installed + ' ' + t('pkResExtInstalled'));
    // A library still missing from libraryfolders.vdf is a warning below:
    // no green OK above it.
    const vdfWarned = (r.warnings || []).some((w) => /libraryfolders\.vdf/.test(w));
    if (r.steam_registered) {
      extra += vdfWarned ? '<span class="badge warn">' + tspan('pkResSteamPartly') + '</span>'
        : '<span class="badge ok">' + tspan('pkResSteamOk') + '</span>';
    }
    const html = packResultRow(badgeHtml(tone, text), chips, extra) + packWarnBox(r.warnings) + packErrorBlock(errors);
    const out = $('pk-res-result');
    out.innerHTML = html;
    out.classList.remove('hidden');
  } catch (e) {
    failWhy('packs-restore', 'pkRestoreFailed', e);
  } finally {
    pkResState.busy = false;
    updatePackRestoreButtons();
  }
}

function packStop() {
  invoke('volume_stop', {}).catch(() => {});
}

function wirePacks() {
  $('btn-pk-scan').addEventListener('click', packScan);
  document.querySelectorAll('.pack-tab[data-pk-tab]').forEach((b) => {
    b.addEventListener('click', () => {
      pkState.tab = b.dataset.pkTab;
      document.querySelectorAll('.pack-tab[data-pk-tab]').forEach((x) => x.classList.toggle('active', x === b));
      renderPackList();
    });
  });
  $('pk-dest').addEventListener('input', updatePackButtons);
  $('btn-pk-export').addEventListener('click', packExport);
  $('btn-pk-stop').addEventListener('click', packStop);
  $('pk-res-path').addEventListener('input', updatePackRestoreButtons);
  $('btn-pk-inspect').addEventListener('click', packInspect);
  $('btn-pk-res-dry').addEventListener('click', () => packRestore(false));
  $('btn-pk-res-run').addEventListener('click', () => packRestore(true));
  $('btn-pk-res-stop').addEventListener('click', packStop);
}

wirePacks();
