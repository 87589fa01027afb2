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

// "D:\x", "D:\" and "\\server\share" name one place; "Projetos" or "D:x"
// depend on where the program stands.
function diskFullPath(path) {
  return /^[A-Za-z]:[\\/]/.test(path) || /^\\\\[^\\]+\\[^\\]+/.test(path);
}

async function diskNavigate(side, path) {
  if (!path) return;
  disk[side] = path;
  disk.err[side] = '';
  $(side + '-path-in').value = path;
  $(side + '-list').innerHTML = '<div class="empty">…</div>';
  let entries = [];
  let error = '';
  if (!diskFullPath(path)) {
    error = t('dNeedFullPath').replace('{path}', path);
  } else {
    try {
      const list = await invoke('scan_folder', { path });
      entries = Array.isArray(list) ? list : [];
      if (side === 'dst') entries = entries.filter((e) => e.is_dir);
    } catch (e) {
      const text = errText(e);
      const hint = firstMatch(ERROR_HINTS, text);
      error = text + (hint ? '\n' + t(hint) : '');
    }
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
  // The last event may come after the answer: the bar ends on its numbers,
  // but no file is being copied any more.
  if (!disk.copyEnded) $('xfer-file').textContent = t('dCopying') + ' ' + (p.current || '');
  $('xfer-stats').textContent = pct.toFixed(1) + '% · ' + fmtBytes(p.bytes_done) + ' / ' + fmtBytes(p.bytes_total) +
    ' · ' + p.files_done + '/' + p.files_total + ' ' + t('dFiles');
}

function renderTransferResult(r) {
  const errors = Array.isArray(r.errors) ? r.errors : [];
  const tone = errors.length ? 'bad' : r.cancelled ? 'warn' : 'ok';
  const word = errors.length ? 'dFailed' : r.cancelled ? 'dCancelled' : 'dDone';
  const count = (n, key) => '<span class="chip">' + esc(String(n)) + ' ' + tspan(key) + '</span>';
  let chips = count(r.files, 'dFiles') + '<span class="chip">' + esc(fmtBytes(r.bytes)) + '</span>';
  if (r.verified) chips += count(r.verified, 'dVerify');
  if (r.skipped) chips += count(r.skipped, 'dSkipped');
  chips += '<span class="chip">' + esc(fmtBytes(r.bytes_per_second) + '/s') + '</span>';
  chips += '<span class="chip">' + esc(Number(r.seconds).toFixed(1) + 's') + '</span>';
  let html = '<div class="xfer-row"><span class="badge ' + tone + '">' + tspan(word) + '</span>' + chips + '</div>' +
    '<div class="kv"><span>' + tspan('dTarget') + '</span><span class="mono">' + esc(r.target) + '</span></div>';
  if (errors.length) {
    html += '<details open><summary>' + errors.length + ' ' + tspan('dErrors') + '</summary><pre>' +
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
  result.innerHTML = '';
  result.classList.add('hidden');
  $('xfer-progress').classList.remove('hidden');
  disk.copyEnded = false;
  $('xfer-fill').style.width = '0%';
  $('xfer-file').textContent = '';
  $('xfer-stats').textContent = '';
  try {
    const r = await busyWhile($('btn-transfer'), () => invoke('start_transfer', {
      src: disk.src,
      dst: disk.dst,
      verify: $('opt-verify').checked,
      overwrite: $('opt-overwrite').checked,
      deleteSource,
      subfolder: $('opt-sub').checked,
    }));
    result.innerHTML = renderTransferResult(r || {});
    diskNavigate('dst', disk.dst);
  } catch (e) {
    const text = errText(e);
    const hint = firstMatch(ERROR_HINTS, text);
    result.innerHTML = '<div class="err">' + tspan('dCopyFailed') + '\n' + esc(text) + (hint ? '\n' + tspan(hint) : '') + '</div>';
  }
  // The file being copied is no longer being copied: the line under the bar
  // says how the copy ended, and the result comes into view.
  disk.copyEnded = true;
  $('xfer-file').innerHTML = tspan('dCopyEnded');
  result.classList.remove('hidden');
  result.scrollIntoView({ block: 'nearest' });
  disk.busy = false;
  updateTransferButton();
  renderRunBar();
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

// The last folders_list answer, drawn again in the page's language.
let kfFolders = [];

async function loadKnownFolders() {
  try {
    const list = await invoke('folders_list', {});
    kfFolders = Array.isArray(list) ? list : [];
    $('kf-list').innerHTML = kfRowsHtml(kfFolders);
  } catch (e) {
    failWhy('kf', 'kfListFailed', e);
  }
}

function kfNotes(r) {
  return [].concat(r.warnings || [], r.errors || []).join('\n');
}

async function kfRun(btn, id, forReal) {
  clearFail('kf');
  $('kf-result').innerHTML = '';
  const to = needField('kf', 'kf-dest');
  if (!to) return;
  if (forReal && !(await confirm(t('kfConfirm')))) return;
  let r;
  try {
    r = await busyWhile(btn, () => invoke('folders_move', { id, to, forReal, deleteSource: $('kf-delete').checked }));
  } catch (e) {
    failWhy('kf', forReal ? 'kfMoveFailed' : 'kfSimFailed', e);
    return;
  }
  if (!r) return;
  const line = $('kf-result');
  if (r.dry_run) {
    line.innerHTML = '<div class="ok-msg">' + esc(t('kfSimOk') + ' ' + r.old_path + ' → ' + r.new_path + ' (' +
      r.files + ' ' + t('dFiles') + ', ' + fmtBytes(r.bytes) + ')') + '</div>';
  } else if (r.moved) {
    line.innerHTML = '<div class="ok-msg row-between"><span>' + esc(t('kfMovedOk') + ' ' + r.new_path + ' (' + r.verified +
      '/' + r.files + ' SHA-256)') + '</span>' +
      (r.journal ? '<button class="mini" id="btn-kf-undo-last">' + esc(t('kfUndo')) + '</button>' : '') + '</div>';
    const undo = $('btn-kf-undo-last');
    if (undo) undo.addEventListener('click', () => kfUndo(undo, r.journal));
  } else {
    fail('kf', kfNotes(r));
  }
  if (forReal) await loadKnownFolders();
}

async function kfUndo(btn, journal) {
  clearFail('kf');
  let u;
  try {
    u = await busyWhile(btn, () => invoke('folders_undo', { journal, forReal: true }));
  } catch (e) {
    failWhy('kf', 'kfUndoFailed', e);
    return;
  }
  if (!u) return;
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
    if (b) kfRun(b, b.dataset.id, b.dataset.kfRun === 'move');
  });
  // The composed texts and the folder rows follow a language switch (after
  // the switch itself has run).
  for (const id of ['btn-pt', 'btn-en']) {
    $(id).addEventListener('click', () => setTimeout(() => {
      renderDrives();
      renderFiles();
      renderSuggest();
      if (kfFolders.length) $('kf-list').innerHTML = kfRowsHtml(kfFolders);
    }, 0));
  }
  renderDrives();
  renderSuggest();
}

wireDiskScreen();
