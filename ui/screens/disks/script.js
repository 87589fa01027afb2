// Disks and folders: a verified copy between two folders, and the user folders moved to another drive.

Object.assign(disk, { src: '', dst: '', srcEntries: [], dstEntries: [], busy: false, err: { src: '', dst: '' } });

const FILE_ICON = '<svg class="ico" viewBox="0 0 24 24"><path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/></svg>';

// "C:\Users" -> "C:\", "C:\" -> "" (no parent), "x" -> "".
function diskParent(path) {
  const p = String(path || '').replace(/\\+$/, '');
  const i = p.lastIndexOf('\\');
  if (i <= 0) return '';
  const parent = p.slice(0, i);
  return parent.endsWith(':') ? parent + '\\' : parent;
}

// The last folder name of a path the way the copy takes it: none for a drive root.
function diskLastName(path) {
  const p = String(path || '').replace(/[\\/]+$/, '');
  const i = Math.max(p.lastIndexOf('\\'), p.lastIndexOf('/'));
  const name = p.slice(i + 1);
  if (i < 0 && /^[A-Za-z]:$/.test(name)) return '';
  return name;
}

function diskLanding() {
  const name = diskLastName(disk.src);
  if ($('opt-sub').checked && name) return disk.dst.replace(/\\+$/, '') + '\\' + name;
  return disk.dst;
}

function diskTotals() {
  let size = 0;
  let files = 0;
  let partial = false;
  for (const e of disk.srcEntries) {
    size += Number(e.bytes) || 0;
    files += Number(e.files) || 0;
    partial = partial || !!e.partial;
  }
  return { size, files, partial };
}

function diskDriveOf(path) {
  const p = String(path || '').toUpperCase();
  if (!p) return null;
  return disk.drives.find((d) => p.startsWith(String(d.root).toUpperCase())) || null;
}

function renderDriveChips(side) {
  const box = $(side + '-drives');
  if (!box) return;
  const current = String(disk[side] || '').toUpperCase();
  box.innerHTML = disk.drives.map((d) => {
    const root = String(d.root);
    const total = Number(d.total_bytes) || 0;
    const used = total > 0 ? (total - (Number(d.free_bytes) || 0)) / total : 0;
    const pct = Math.min(100, Math.max(0, Math.round(used * 100)));
    const on = current && current.startsWith(root.toUpperCase()) ? ' on' : '';
    const tip = (d.label || '') + ' · ' + (d.filesystem || '?');
    return '<button class="dchip' + on + '" data-side="' + side + '" data-root="' + esc(root) + '" title="' + esc(tip) + '">' +
      esc(root.replace('\\', '')) +
      '<span class="bar' + (used > 0.85 ? ' warn' : '') + '"><span class="fill" style="width:' + pct + '%"></span></span>' +
      '<span class="dfree">' + esc(fmtBytes(d.free_bytes)) + '</span></button>';
  }).join('');
}

function renderRoute() {
  const tot = diskTotals();
  $('src-route-path').textContent = disk.src || '—';
  if (disk.src) {
    let meta = '<b>' + esc(fmtBytes(tot.size) + (tot.partial ? '+' : '')) + '</b> · ' + tot.files + ' ' + esc(t('dFiles'));
    if ($('opt-sub').checked) meta += ' · ' + esc(t('dSubfolderOn'));
    $('src-route-meta').innerHTML = meta;
  } else {
    $('src-route-meta').textContent = t('dPickFrom');
  }
  $('dst-route-path').textContent = disk.dst || '—';
  const drive = diskDriveOf(disk.dst);
  if (drive) $('dst-route-meta').innerHTML = '<b>' + esc(fmtBytes(drive.free_bytes)) + '</b> ' + esc(t('driveFree'));
  else $('dst-route-meta').textContent = t('dPickTo');
}

function renderRunBar() {
  const summary = $('run-summary');
  const detail = $('run-detail');
  const btn = $('btn-transfer');
  detail.classList.remove('bad');
  if (!disk.src || !disk.dst) {
    summary.textContent = t('dIdle');
    detail.textContent = t('dIdleHint');
    btn.textContent = t('dStart');
  } else {
    const tot = diskTotals();
    const size = fmtBytes(tot.size) + (tot.partial ? '+' : '');
    summary.textContent = size + ' · ' + tot.files + ' ' + t('dFiles');
    const drive = diskDriveOf(disk.dst);
    const fits = !drive || Number(drive.free_bytes) >= tot.size;
    detail.textContent = (fits ? t('dGoesTo') : t('dNoSpace')) + ' ' + diskLanding();
    detail.classList.toggle('bad', !fits);
    btn.textContent = t('dStart') + ' · ' + size;
  }
  updateTransferButton();
}

function updateTransferButton() {
  $('btn-transfer').disabled = !disk.src || !disk.dst || disk.busy;
  $('btn-xcancel').classList.toggle('hidden', !disk.busy);
}

function renderDrives() {
  renderDriveChips('src');
  renderDriveChips('dst');
  renderRoute();
  renderRunBar();
}

function renderSideList(side) {
  const box = $(side + '-list');
  if (!box) return;
  if (disk.err[side]) {
    box.innerHTML = '<div class="empty">' + esc(disk.err[side]) + '</div>';
    return;
  }
  const all = disk[side + 'Entries'];
  const filter = $(side + '-filter').value.toLowerCase();
  const rows = filter ? all.filter((e) => String(e.name).toLowerCase().includes(filter)) : all;
  if (!rows.length) {
    box.innerHTML = '<div class="empty">' + esc(t(all.length ? 'nothing' : 'dEmpty')) + '</div>';
    return;
  }
  box.innerHTML = rows.map((e) => {
    let size = fmtBytes(e.bytes);
    if (e.is_dir) size += ' · ' + e.files + ' ' + t('dFiles');
    if (e.partial) size += ' +';
    const icon = e.is_dir ? '<svg class="ico"><use href="#i-folder"/></svg>' : FILE_ICON;
    return '<div class="frow" data-side="' + side + '" data-path="' + esc(e.path) + '">' +
      '<span class="mark">' + icon + '</span><span class="fname">' + esc(e.name) + '</span>' +
      '<span class="fsize">' + esc(size) + '</span></div>';
  }).join('');
}

function renderFiles() {
  renderSideList('src');
  renderSideList('dst');
}

function renderSuggest() {
  const box = $('src-suggest');
  if (!box) return;
  const base = state.info && state.info.default_folder ? String(state.info.default_folder) : '';
  const home = base.replace(/[\\/]Documents$/, '');
  const join = (name) => (!home ? name : /[\\/]$/.test(home) ? home + name : home + '\\' + name);
  const items = [['shDocuments', 'Documents'], ['shDownloads', 'Downloads'], ['shPictures', 'Pictures'],
    ['shVideos', 'Videos'], ['shDesktop', 'Desktop']];
  box.innerHTML = items.map(([key, name]) =>
    '<button data-suggest="' + esc(join(name)) + '">' + esc(t(key)) + '</button>').join('');
}

async function diskNavigate(side, path) {
  if (!path) return;
  disk[side] = path;
  disk.err[side] = '';
  $(side + '-path-in').value = path;
  $(side + '-list').innerHTML = '<div class="empty">…</div>';
  let entries = [];
  let error = '';
  try {
    const list = await invoke('scan_folder', { path });
    entries = Array.isArray(list) ? list : [];
    if (side === 'dst') entries = entries.filter((e) => e.is_dir);
  } catch (e) {
    error = String(e);
  }
  // A later navigation of the same side wins over an answer that arrives late.
  if (disk[side] !== path) return;
  disk[side + 'Entries'] = entries;
  disk.err[side] = error;
  renderFiles();
  renderDrives();
  renderSuggest();
  updateTransferButton();
}

async function defaultDiskSides() {
  if (!disk.src) {
    let best = null;
    for (const d of disk.drives) {
      if (d.kind === 'fixed' && (!best || Number(d.free_bytes) > Number(best.free_bytes))) best = d;
    }
    if (best) await diskNavigate('src', best.root);
  }
  if (!disk.dst && state.info && state.info.default_folder) await diskNavigate('dst', state.info.default_folder);
  renderSuggest();
}

function onTransferProgress(p) {
  if (!p) return;
  const total = Number(p.bytes_total) || 0;
  const pct = total > 0 ? Math.min(100, (Number(p.bytes_done) || 0) * 100 / total) : 0;
  $('xfer-fill').style.width = pct.toFixed(1) + '%';
  $('xfer-file').textContent = t('dCopying') + ' ' + (p.current || '');
  $('xfer-stats').textContent = pct.toFixed(1) + '% · ' + fmtBytes(p.bytes_done) + ' / ' + fmtBytes(p.bytes_total) +
    ' · ' + p.files_done + '/' + p.files_total + ' ' + t('dFiles');
}

function renderTransferResult(r) {
  const errors = Array.isArray(r.errors) ? r.errors : [];
  const tone = errors.length ? 'bad' : r.cancelled ? 'warn' : 'ok';
  const word = errors.length ? t('dFailed') : r.cancelled ? t('dCancelled') : t('dDone');
  const chips = [r.files + ' ' + t('dFiles'), fmtBytes(r.bytes)];
  if (r.verified) chips.push(r.verified + ' ' + t('dVerify'));
  if (r.skipped) chips.push(r.skipped + ' ' + t('dSkipped'));
  chips.push(fmtBytes(r.bytes_per_second) + '/s');
  chips.push(Number(r.seconds).toFixed(1) + 's');
  let html = '<div class="xfer-row">' + badgeHtml(tone, word) +
    chips.map((c) => '<span class="chip">' + esc(c) + '</span>').join('') + '</div>' +
    '<div class="kv"><span>' + esc(t('dTarget')) + '</span><span class="mono">' + esc(r.target) + '</span></div>';
  if (errors.length) {
    html += '<details open><summary>' + errors.length + ' ' + esc(t('dErrors')) + '</summary><pre>' +
      esc(errors.join('\n')) + '</pre></details>';
  }
  return html;
}

async function diskTransfer() {
  if (!disk.src || !disk.dst || disk.busy) return;
  const deleteSource = $('opt-delete').checked;
  // Taking files away from the source is the one step a copy cannot undo.
  if (deleteSource && !(await confirm(t('dConfirmDelete')))) return;
  disk.busy = true;
  updateTransferButton();
  const result = $('xfer-result');
  result.classList.add('hidden');
  $('xfer-progress').classList.remove('hidden');
  $('xfer-fill').style.width = '0%';
  $('xfer-file').textContent = '';
  $('xfer-stats').textContent = '';
  try {
    const r = await invoke('start_transfer', {
      src: disk.src,
      dst: disk.dst,
      verify: $('opt-verify').checked,
      overwrite: $('opt-overwrite').checked,
      deleteSource,
      subfolder: $('opt-sub').checked,
    });
    result.innerHTML = renderTransferResult(r || {});
    diskNavigate('dst', disk.dst);
  } catch (e) {
    result.innerHTML = badgeHtml('bad', String(e));
  }
  result.classList.remove('hidden');
  disk.busy = false;
  updateTransferButton();
}

function kfRowsHtml(list) {
  return list.map((f) => {
    const label = lang === 'en' ? f.label_en : f.label_pt;
    const note = f.path + ' · ' + f.files + ' ' + t('dFiles') + ' · ' + fmtBytes(f.bytes);
    return '<div class="crow" data-kf="' + esc(f.id) + '"><div class="crow-main"><div class="row"><b>' + esc(label) + '</b>' +
      badgeHtml(f.on_system_drive ? 'warn' : 'ok', f.drive || '—') + '</div><div class="note mono">' + esc(note) + '</div></div>' +
      '<div class="crow-act"><button class="mini" data-kf-run="sim" data-id="' + esc(f.id) + '">' + esc(t('kfSimulate')) + '</button>' +
      '<button class="mini primary" data-kf-run="move" data-id="' + esc(f.id) + '">' + esc(t('kfMove')) + '</button></div></div>';
  }).join('');
}

async function loadKnownFolders() {
  try {
    const list = await invoke('folders_list', {});
    $('kf-list').innerHTML = kfRowsHtml(Array.isArray(list) ? list : []);
  } catch (e) {
    fail('kf', String(e));
  }
}

function kfNotes(r) {
  return [].concat(r.warnings || [], r.errors || []).join('\n');
}

async function kfRun(id, forReal) {
  clearFail('kf');
  const to = $('kf-dest').value.trim();
  if (!to) {
    fail('kf', t('kfDest'));
    return;
  }
  if (forReal && !(await confirm(t('kfConfirm')))) return;
  let r;
  try {
    r = await invoke('folders_move', { id, to, forReal, deleteSource: $('kf-delete').checked });
  } catch (e) {
    fail('kf', String(e));
    return;
  }
  const line = $('kf-result');
  if (r.dry_run) {
    line.innerHTML = '<div class="ok-msg">' + esc(t('kfSimOk') + ' ' + r.old_path + ' → ' + r.new_path + ' (' +
      r.files + ' ' + t('dFiles') + ', ' + fmtBytes(r.bytes) + ')') + '</div>';
  } else if (r.moved) {
    line.innerHTML = '<div class="ok-msg row-between"><span>' + esc(t('kfMovedOk') + ' ' + r.new_path + ' (' + r.verified +
      '/' + r.files + ' SHA-256)') + '</span>' +
      (r.journal ? '<button class="mini" id="btn-kf-undo-last">' + esc(t('kfUndo')) + '</button>' : '') + '</div>';
    const undo = $('btn-kf-undo-last');
    if (undo) undo.addEventListener('click', () => kfUndo(r.journal));
  } else {
    fail('kf', kfNotes(r));
  }
  if (forReal) await loadKnownFolders();
}

async function kfUndo(journal) {
  clearFail('kf');
  let u;
  try {
    u = await invoke('folders_undo', { journal, forReal: true });
  } catch (e) {
    fail('kf', String(e));
    return;
  }
  await loadKnownFolders();
  if (Array.isArray(u.errors) && u.errors.length) fail('kf', kfNotes(u));
  else $('kf-result').innerHTML = '<div class="ok-msg">' + esc(u.old_path + ' ✓') + '</div>';
}

function wireDiskScreen() {
  for (const side of ['src', 'dst']) {
    $(side + '-drives').addEventListener('click', (ev) => {
      const chip = ev.target.closest('button.dchip');
      if (chip) diskNavigate(side, chip.dataset.root);
    });
    $(side + '-list').addEventListener('click', (ev) => {
      const row = ev.target.closest('.frow');
      if (row) diskNavigate(side, row.dataset.path);
    });
    $(side + '-up').addEventListener('click', () => {
      const parent = diskParent(disk[side]);
      if (parent) diskNavigate(side, parent);
    });
    const input = $(side + '-path-in');
    input.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter') diskNavigate(side, input.value.trim());
    });
    input.addEventListener('blur', () => {
      const v = input.value.trim();
      if (v && v !== disk[side]) diskNavigate(side, v);
    });
    $(side + '-filter').addEventListener('input', renderFiles);
  }
  $('src-suggest').addEventListener('click', (ev) => {
    const b = ev.target.closest('button[data-suggest]');
    if (b) diskNavigate('src', b.dataset.suggest);
  });
  for (const id of ['opt-verify', 'opt-overwrite', 'opt-sub', 'opt-delete']) {
    $(id).addEventListener('change', () => { renderRoute(); renderRunBar(); });
  }
  $('btn-transfer').addEventListener('click', diskTransfer);
  $('btn-xcancel').addEventListener('click', () => {
    invoke('cancel_transfer', {}).catch(() => {});
    $('xfer-stats').textContent = t('dStop') + '…';
  });
  $('btn-kf-refresh').addEventListener('click', () => { clearFail('kf'); loadKnownFolders(); });
  $('kf-list').addEventListener('click', (ev) => {
    const b = ev.target.closest('button[data-kf-run]');
    if (b) kfRun(b.dataset.id, b.dataset.kfRun === 'move');
  });
  // The composed texts follow a language switch (after the switch itself has
  // run); the folder rows wait for the next load.
  for (const id of ['btn-pt', 'btn-en']) {
    $(id).addEventListener('click', () => setTimeout(() => { renderDrives(); renderFiles(); renderSuggest(); }, 0));
  }
  renderDrives();
  renderSuggest();
}

wireDiskScreen();
