// Backup: folder images (create, list, inspect, simulate, restore).

function updateBackupButtons() {
  const source = bkpVal('img-source');
  $('btn-img-create').disabled = !source || backup.creating;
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

async function imgCreate() {
  clearFail('backup');
  $('img-progress-wrap').classList.remove('hidden');
  bkpFill('img-fill', 0);
  $('img-current').textContent = '';
  $('img-stats').textContent = '';
  backup.creating = true;
  updateBackupButtons();
  try {
    const r = await invoke('image_create', {
      source: bkpVal('img-source'), out: bkpVal('img-out'), compress: $('img-compress').checked,
    });
    const warnings = Array.isArray(r.errors) ? r.errors : [];
    $('img-result').innerHTML = '<div class="row">' + badgeHtml(warnings.length ? 'warn' : 'ok', t('bImageDone')) +
      bkpChip(r.files + ' ' + t('dFiles')) + bkpChip(fmtBytes(r.bytes)) +
      bkpChip(fmtBytes(r.on_disk) + ' ' + t('vOnDisk')) + '</div><div class="note mono">' + esc(r.path) + '</div>' +
      (warnings.length ? '<div class="note">' + esc(t('bUnreadable')) + '</div>' + bkpErrList(warnings) : '');
    await loadImageHistory();
  } catch (e) {
    fail('backup', e);
  }
  backup.creating = false;
  updateBackupButtons();
}

async function imgShowInfo() {
  if (!backup.selected) return;
  clearFail('backup');
  try {
    const r = await invoke('image_info', { path: backup.selected, top: 8 });
    let h = '<div class="row">' + bkpChip(r.summary) + bkpChip(r.compression) + '</div>';
    h += '<div class="kv">' + bkpKv(t('bSource'), bkpMono(r.source)) + bkpKv('PC', esc(r.host + ' / ' + r.user)) + '</div>';
    for (const e of (r.biggest || []).slice(0, 8))
      h += '<div class="crow"><div class="crow-main mono">' + esc(e.path) + '</div><div class="note num">' + esc(fmtBytes(e.bytes)) + '</div></div>';
    $('img-info').innerHTML = h;
  } catch (e) {
    fail('backup', e);
  }
}

async function imgRestore(forReal) {
  clearFail('backup');
  if (!backup.selected) return;
  if (forReal) {
    if (!(await confirm(t('bConfirmRestore')))) return;
    $('img-progress-wrap').classList.remove('hidden');
    bkpFill('img-fill', 0);
  }
  try {
    const r = await invoke('image_apply', {
      path: backup.selected, target: bkpVal('img-restore-to'), overwrite: true, forReal,
    });
    const bad = Array.isArray(r.mismatches) && r.mismatches.length > 0;
    const tone = bad ? 'bad' : (r.cancelled ? 'warn' : 'ok');
    const label = r.cancelled ? t('vRestoreCancelled') : (r.dry_run ? t('bWould') : t('bRestored'));
    let h = '<div class="row">' + badgeHtml(tone, label) + bkpChip(r.files + ' ' + t('dFiles')) + bkpChip(fmtBytes(r.bytes));
    if (r.verified) h += bkpChip(r.verified + ' ' + t('nVerified'));
    h += '</div>';
    if (bad) h += bkpErrList(r.mismatches);
    $('img-restore-result').innerHTML = h;
  } catch (e) {
    fail('backup', e);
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
