// Packs: detection, export, inspection and restore of environment packs.

const pkState = { items: [], chosen: new Set(), tab: 'all', busy: false };
const pkResState = { plan: null, chosen: new Set(), busy: false };

function pkSizeText(bytesN, files) {
  return fmtBytes(bytesN) + ' · ' + files + ' ' + t('dFiles');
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
    const size = it.exists ? pkSizeText(it.bytes, it.files) : t('pkNotFound');
    return '<label class="crow">'
      + '<input type="checkbox" data-pk-id="' + esc(it.id) + '"' + (pkState.chosen.has(it.id) ? ' checked' : '') + (it.exists ? '' : ' disabled') + '>'
      + '<div class="cinfo"><div class="cname">' + esc(it.title) + ' ' + badgeHtml('', it.kind) + '</div>' + notes + '</div>'
      + '<div class="csize">' + esc(size) + '</div></label>';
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
  $('btn-pk-export').disabled = !n || !$('pk-dest').value.trim() || pkState.busy;
  $('btn-pk-stop').classList.toggle('hidden', !pkState.busy);
}

async function packScan() {
  clearFail('packs');
  const btn = $('btn-pk-scan');
  btn.disabled = true;
  try {
    const items = await invoke('packs_scan', {});
    pkState.items = Array.isArray(items) ? items : [];
    pkState.chosen = new Set(pkState.items.filter((it) => it.exists).map((it) => it.id));
    renderPackList();
  } catch (e) {
    fail('packs', errText(e));
  } finally {
    btn.disabled = false;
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

async function packExport() {
  clearFail('packs');
  const dst = $('pk-dest').value.trim();
  const ids = [...pkState.chosen];
  if (!dst || !ids.length) return;
  pkState.busy = true;
  updatePackButtons();
  try {
    const r = await invoke('packs_export', { itemIds: ids, dst });
    const errors = r.errors || [];
    const tone = errors.length ? 'bad' : (r.cancelled ? 'warn' : 'ok');
    const text = r.cancelled ? t('dCancelled') : r.items_exported + ' ' + t('pkExported');
    const out = $('pk-result');
    out.innerHTML = packResultRow(badgeHtml(tone, text), [r.files + ' ' + t('dFiles'), fmtBytes(r.bytes)]) + packErrorBlock(errors);
    out.classList.remove('hidden');
    if (!$('pk-res-path').value.trim() && r.dst_folder) {
      $('pk-res-path').value = r.dst_folder;
      updatePackRestoreButtons();
    }
  } catch (e) {
    fail('packs', errText(e));
  } finally {
    pkState.busy = false;
    updatePackButtons();
  }
}

function updatePackRestoreButtons() {
  const n = pkResState.chosen.size;
  pkCountChip('pk-res-sel-badge', n);
  $('btn-pk-inspect').disabled = !$('pk-res-path').value.trim() || pkResState.busy;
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
      + '<div class="csize">' + esc(pkSizeText(it.bytes, it.files)) + '</div></label>').join('');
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
  const path = $('pk-res-path').value.trim();
  if (!path) return;
  const btn = $('btn-pk-inspect');
  btn.disabled = true;
  $('pk-res-result').classList.add('hidden');
  try {
    const plan = await invoke('packs_inspect', { path });
    pkResState.plan = plan;
    pkResState.chosen = new Set((plan.items || []).map((it) => it.id));
  } catch (e) {
    pkResState.plan = null;
    pkResState.chosen = new Set();
    fail('packs-restore', errText(e));
  }
  renderPackRestore();
  btn.disabled = false;
  updatePackRestoreButtons();
}

async function packRestore(forReal) {
  clearFail('packs-restore');
  const path = $('pk-res-path').value.trim();
  const ids = [...pkResState.chosen];
  if (!path || !ids.length) return;
  if (forReal && !(await Promise.resolve(confirm(t('pkResConfirm'))))) return;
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
    if (r.steam_registered) extra += badgeHtml('ok', t('pkResSteamOk'));
    const html = packResultRow(badgeHtml(tone, text), chips, extra) + packWarnBox(r.warnings) + packErrorBlock(errors);
    const out = $('pk-res-result');
    out.innerHTML = html;
    out.classList.remove('hidden');
  } catch (e) {
    fail('packs-restore', errText(e));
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
