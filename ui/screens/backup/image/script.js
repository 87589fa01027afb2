// Backup: folder images (create, list, inspect, simulate, restore).

function updateBackupButtons() {
  const source = bkpVal('img-source');
  // A blank field is refused with its label when clicked.
  $('btn-img-create').disabled = backup.creating;
  const none = !backup.selected;
  for (const id of ['btn-img-info', 'btn-img-simulate', 'btn-img-restore']) $(id).disabled = none;
  $('img-hint').textContent = source ? source + ' → ' + bkpVal('img-out') : '';
  hook('updateProfileButtons');
}

function bkpLastName(path) {
  const parts = String(path || '').split('\\');
  return parts[parts.length - 1] || String(path || '');
}

async function loadImageHistory() {
  let list;
  try {
    list = await invoke('image_history', {});
  } catch (e) {
    fail('backup', e);
    return;
  }
  backup.images = Array.isArray(list) ? list : [];
  const box = $('img-history');
  if (!backup.images.length) {
    box.innerHTML = '<div class="empty">' + esc(t('bNoImages')) + '</div>';
    backup.selected = null;
    updateBackupButtons();
    return;
  }
  if (!backup.selected) backup.selected = backup.images[0].path;
  box.innerHTML = '';
  for (const img of backup.images) {
    const row = document.createElement('div');
    row.className = 'crow bkp-row' + (img.path === backup.selected ? ' on' : '');
    row.style.cursor = 'pointer';
    row.dataset.path = img.path;
    row.innerHTML = '<div class="cinfo"><div class="cname">' + esc(bkpLastName(img.path)) + '</div>' +
      '<div class="cnote note">' + esc(img.source || '') + '</div></div>' +
      '<div class="csize note num">' + esc(fmtBytes(img.bytes) + ' · ' + img.files + ' ' + t('dFiles')) + '</div>';
    row.addEventListener('click', () => {
      backup.selected = img.path;
      box.querySelectorAll('.crow').forEach((r) => r.classList.toggle('on', r === row));
      updateBackupButtons();
    });
    box.appendChild(row);
  }
  updateBackupButtons();
}

// The bar of the last image job starts again from nothing.
function imgProgressReset() {
  bkpFill('img-fill', 0);
  $('img-current').textContent = '';
  $('img-stats').textContent = '';
}

async function imgCreate() {
  clearFail('backup');
  $('img-result').innerHTML = '';
  const source = needField('backup', 'img-source');
  const out = source && needField('backup', 'img-out');
  if (!out) return;
  $('img-progress-wrap').classList.remove('hidden');
  imgProgressReset();
  backup.creating = true;
  updateBackupButtons();
  try {
    const r = await busyWhile($('btn-img-create'), () => invoke('image_create', {
      source, out, compress: $('img-compress').checked,
    }));
    const warnings = Array.isArray(r.errors) ? r.errors : [];
    $('img-result').innerHTML = '<div class="row"><span class="badge ' + (warnings.length ? 'warn' : 'ok') + '">' + tspan('bImageDone') + '</span>' +
      bkpCount(r.files, 'dFiles') + bkpChip(fmtBytes(r.bytes)) +
      '<span class="chip">' + esc(fmtBytes(r.on_disk)) + ' ' + tspan('vOnDisk') + '</span></div><div class="note mono">' + esc(r.path) + '</div>' +
      (warnings.length ? '<div class="note">' + tspan('bUnreadable') + '</div>' + bkpErrList(warnings) : '');
    await loadImageHistory();
  } catch (e) {
    $('img-progress-wrap').classList.add('hidden');
    failWhy('backup', 'bImageFailed', e, out);
  }
  backup.creating = false;
  updateBackupButtons();
}

async function imgShowInfo() {
  if (!backup.selected) return;
  clearFail('backup');
  $('img-info').innerHTML = '';
  try {
    const r = await busyWhile($('btn-img-info'), () => invoke('image_info', { path: backup.selected, top: 8 }));
    let h = '<div class="row">' + bkpChip(r.summary) + bkpChip(r.compression) + '</div>';
    h += '<div class="kv">' + bkpKv(t('bSource'), bkpMono(r.source)) + bkpKv('PC', esc(r.host + ' / ' + r.user)) + '</div>';
    for (const e of (r.biggest || []).slice(0, 8))
      h += '<div class="crow"><div class="crow-main mono">' + esc(e.path) + '</div><div class="note num">' + esc(fmtBytes(e.bytes)) + '</div></div>';
    $('img-info').innerHTML = h;
  } catch (e) {
    failWhy('backup', 'bInfoFailed', e);
  }
}

async function imgRestore(forReal) {
  clearFail('backup');
  if (!backup.selected) return;
  // What the last simulation or restore said goes as the next one starts.
  $('img-restore-result').innerHTML = '';
  const target = needField('backup', 'img-restore-to');
  if (!target) return;
  if (forReal) {
    if (!(await confirm(t('bConfirmRestore')))) return;
    $('img-progress-wrap').classList.remove('hidden');
    imgProgressReset();
  }
  try {
    const r = await busyWhile($(forReal ? 'btn-img-restore' : 'btn-img-simulate'), () => invoke('image_apply', {
      path: backup.selected, target, overwrite: true, forReal,
    }));
    const bad = Array.isArray(r.mismatches) && r.mismatches.length > 0;
    const tone = bad ? 'bad' : (r.cancelled ? 'warn' : 'ok');
    const label = r.cancelled ? 'vRestoreCancelled' : (r.dry_run ? 'bWould' : 'bRestored');
    let h = '<div class="row"><span class="badge ' + tone + '">' + tspan(label) + '</span>' + bkpCount(r.files, 'dFiles') + bkpChip(fmtBytes(r.bytes));
    if (r.verified) h += bkpCount(r.verified, 'nVerified');
    h += '</div>';
    if (bad) h += bkpErrList(r.mismatches);
    $('img-restore-result').innerHTML = h;
  } catch (e) {
    if (forReal) $('img-progress-wrap').classList.add('hidden');
    failWhy('backup', 'bRestoreFailed', e, target);
  }
}

function onImageProgress(p) {
  if (!p) return;
  const v = bkpPct(p.bytes_done, p.bytes_total);
  bkpFill('img-fill', v);
  $('img-current').textContent = p.current || '';
  $('img-stats').textContent = v.toFixed(1) + '% · ' + fmtBytes(p.bytes_done) + ' / ' + fmtBytes(p.bytes_total);
}

function onImageRestoreProgress(p) {
  if (!p) return;
  bkpFill('img-fill', bkpPct(p.bytes_done, p.bytes_total));
  $('img-current').textContent = p.current || '';
  $('img-stats').textContent = p.files_done + '/' + p.files_total;
}

function wireBackupImage() {
  for (const id of ['img-source', 'img-out', 'img-restore-to']) $(id).addEventListener('input', updateBackupButtons);
  $('btn-img-create').addEventListener('click', imgCreate);
  $('btn-img-refresh').addEventListener('click', loadImageHistory);
  $('btn-img-info').addEventListener('click', imgShowInfo);
  $('btn-img-simulate').addEventListener('click', () => imgRestore(false));
  $('btn-img-restore').addEventListener('click', () => imgRestore(true));
}

wireBackupImage();
