// Backup: volume images (measure, create, show, restore, stop).

function volDefaults() {
  const sel = $('vol-source');
  const before = sel.value;
  const drives = (disk.drives || []).filter((d) => d.kind === 'fixed' || d.kind === 'removable');
  sel.innerHTML = '';
  for (const d of drives) {
    const o = document.createElement('option');
    o.value = d.root;
    o.textContent = d.root + ' · ' + (d.label || '');
    sel.appendChild(o);
  }
  if (drives.some((d) => d.root === before)) sel.value = before;
  if (!$('vol-out').value) {
    // The drive the move screen would propose, at its root (a folder that
    // exists, unlike its "\Apps"), else the Documents folder.
    const target = (typeof defaultMoveTarget === 'function' && defaultMoveTarget()) || '';
    const base = target.split('\\')[0] || (state.info && state.info.default_folder) || '';
    $('vol-out').value = base ? base.replace(/[\\/]+$/, '') + '\\kibrax-volume.kbi' : '';
  }
  volHint();
}

function volHint() {
  const elevated = vol.info ? !!vol.info.elevated : !!(state.info && state.info.elevated);
  $('vol-hint').textContent = elevated ? '' : t('vNeedAdmin');
  $('btn-vol-elevate').classList.toggle('hidden', elevated);
  updateVolButtons();
}

function updateVolButtons() {
  const source = $('vol-source').value;
  const img = bkpVal('vol-restore-img');
  const target = bkpVal('vol-restore-target');
  $('btn-vol-info').disabled = !source || vol.busy;
  $('btn-vol-create').disabled = !source || vol.busy;
  $('btn-vol-stop').classList.toggle('hidden', !vol.busy);
  // Blank fields are refused with their label when clicked.
  $('btn-vol-show').disabled = vol.busy;
  $('btn-vol-restore-dry').disabled = vol.busy;
  $('btn-vol-restore-real').disabled = vol.busy;
  $('btn-vol-restore-stop').classList.toggle('hidden', !vol.restoreBusy);
}

async function volFacts() {
  clearFail('volume');
  $('vol-info').innerHTML = '';
  try {
    const r = await busyWhile($('btn-vol-info'), () => invoke('volume_info', { source: $('vol-source').value }));
    vol.info = r;
    $('vol-info').innerHTML = '<div class="kv">' + bkpKv(t('vDevice'), bkpMono(r.device)) +
      bkpKv(t('vSize'), esc(fmtBytes(r.size_bytes))) + bkpKv(t('vFs'), esc(r.filesystem || '?')) +
      bkpKv(t('vSector'), esc(r.sector_bytes + ' B · cluster ' + r.cluster_bytes + ' B')) + '</div>';
    volHint();
  } catch (e) {
    failWhy('volume', 'vInfoFailed', e);
  }
}

// The limit is a whole number of MiB: "" or "0" is no limit, "2048" is
// 2048; anything else ("1.5", "2 GB", "-1") is refused by the page with
// what it takes (undefined), never sent.
function volLimit() {
  const text = bkpVal('vol-limit');
  if (!text || /^0+$/.test(text)) return null;
  if (!/^\d+$/.test(text) || !Number.isSafeInteger(Number(text))) return undefined;
  return Number(text);
}

function volProgressReset(prefix) {
  bkpFill(prefix + '-fill', 0);
  $(prefix + '-current').textContent = '';
  $(prefix + '-stats').textContent = '';
}

async function volCreate() {
  clearFail('volume');
  $('vol-result').innerHTML = '';
  $('vol-progress-wrap').classList.add('hidden');
  const out = needField('volume', 'vol-out');
  if (!out) return;
  const limitMb = volLimit();
  if (limitMb === undefined) {
    fail('volume', t('vLimitWhole').replace('{field}', fieldLabel('vol-limit')));
    return;
  }
  vol.busy = true;
  updateVolButtons();
  $('vol-progress-wrap').classList.remove('hidden');
  volProgressReset('vol');
  try {
    const block = Number($('vol-block').value);
    const r = await busyWhile($('btn-vol-create'), () => invoke('volume_create', {
      source: $('vol-source').value, out, blockMb: Number.isNaN(block) ? 4 : block,
      compress: $('vol-compress').checked, limitMb, base: null, snapshot: $('vol-snapshot').checked,
    }));
    $('vol-result').innerHTML = '<div class="row"><b class="mono">' + esc(r.path) + '</b><span class="badge ok">' + tspan('vDone') + '</span></div>' +
      '<div class="kv">' + bkpKvKey('vBlocks', esc(r.blocks)) + bkpKvKey('vSourceSize', esc(fmtBytes(r.bytes))) +
      bkpKvKey('vOnDisk', esc(fmtBytes(r.on_disk))) + bkpKvKey('vSeconds', esc(Number(r.seconds).toFixed(1) + 's')) + '</div>';
    if (r.path) {
      $('vol-restore-img').value = r.path;
      loadImageHistory();
    }
  } catch (e) {
    // The bar of a job that failed is no result: it goes with it.
    $('vol-progress-wrap').classList.add('hidden');
    failWhy('volume', 'vCreateFailed', e, out);
  }
  vol.busy = false;
  updateVolButtons();
}

function onVolumeProgress(p) {
  if (!p) return;
  const v = bkpPct(p.bytes_done, p.bytes_total);
  bkpFill('vol-fill', v);
  $('vol-current').textContent = p.blocks_done + '/' + p.blocks_total + ' ' + t('vBlocks2');
  $('vol-stats').textContent = v.toFixed(1) + '% · ' + fmtBytes(p.bytes_done) + ' / ' + fmtBytes(p.bytes_total) +
    ' · ' + t('vChanged') + ' ' + fmtBytes(p.changed_bytes);
}

async function volShow() {
  clearFail('volume');
  $('vol-show-result').innerHTML = '';
  const path = needField('volume', 'vol-restore-img');
  if (!path) return;
  try {
    const r = await busyWhile($('btn-vol-show'), () => invoke('volume_show', { path }));
    $('vol-show-result').innerHTML = '<div class="row"><b>' + esc(r.source) + '</b>' + badgeHtml('', r.kind) + '</div>' +
      '<div class="note">' + esc(r.summary) + '</div><div class="kv">' + bkpKv(t('vCreatedAt'), esc(r.created_utc)) +
      bkpKv(t('vBlocks'), esc(r.blocks + ' (' + r.changed_blocks + ' ' + t('vChanged') + ')')) +
      bkpKv(t('vSourceSize'), esc(fmtBytes(r.total_bytes))) + bkpKv(t('vStored'), esc(fmtBytes(r.stored_bytes))) + '</div>';
  } catch (e) {
    failWhy('volume', 'vShowFailed', e, path);
  }
}

async function volRestore(forReal) {
  clearFail('volume');
  $('vol-restore-result').innerHTML = '';
  const image = needField('volume', 'vol-restore-img');
  const target = image && needField('volume', 'vol-restore-target');
  if (!target) return;
  if (forReal && !(await confirm(t('vRestoreConfirm') + '\n' + target))) return;
  vol.busy = true;
  vol.restoreBusy = forReal;
  if (forReal) {
    $('vol-restore-progress').classList.remove('hidden');
    volProgressReset('vol-restore');
  }
  updateVolButtons();
  try {
    const r = await busyWhile($(forReal ? 'btn-vol-restore-real' : 'btn-vol-restore-dry'), () => invoke('volume_restore', { image, target, forReal }));
    const bad = (r.errors && r.errors.length) || (r.mismatches && r.mismatches.length);
    const tone = bad ? 'bad' : (r.cancelled || r.dry_run ? 'warn' : 'ok');
    const label = r.cancelled ? t('vRestoreCancelled') : (r.dry_run ? t('vRestoreWould') : t('vRestoreDone'));
    let h = '<div class="row">' + badgeHtml(tone, label) + bkpChip(r.blocks_written + ' ' + t('vBlocks2')) + bkpChip(fmtBytes(r.bytes));
    if (r.blocks_skipped) h += bkpChip(r.blocks_skipped + ' ' + t('vRestoreSkipped'));
    if (r.verified) h += bkpChip(r.verified + ' ' + t('vRestoreVerified'));
    h += '</div>' + bkpErrList(r.mismatches) + bkpErrList(r.errors);
    $('vol-restore-result').innerHTML = h;
  } catch (e) {
    failWhy('volume', 'vRestoreFailed', e);
  }
  vol.busy = false;
  vol.restoreBusy = false;
  $('vol-restore-progress').classList.add('hidden');
  updateVolButtons();
}

function onVolumeRestoreProgress(p) {
  if (!p) return;
  const v = bkpPct(p.blocks_done, p.blocks_total);
  bkpFill('vol-restore-fill', v);
  $('vol-restore-current').textContent = p.blocks_done + '/' + p.blocks_total + ' ' + t('vBlocks2');
  $('vol-restore-stats').textContent = v.toFixed(1) + '%';
}

function volStop() {
  invoke('volume_stop', {}).catch(() => {});
}

function wireBackupVolume() {
  $('vol-out').addEventListener('input', updateVolButtons);
  // A new image or target makes what the right card showed about the old
  // one stale.
  for (const id of ['vol-restore-img', 'vol-restore-target']) {
    $(id).addEventListener('input', () => {
      $('vol-show-result').innerHTML = '';
      $('vol-restore-result').innerHTML = '';
      updateVolButtons();
    });
  }
  // The facts shown are those of the drive chosen before.
  $('vol-source').addEventListener('change', () => {
    vol.info = null;
    $('vol-info').innerHTML = '';
    volHint();
  });
  $('btn-vol-info').addEventListener('click', volFacts);
  $('btn-vol-create').addEventListener('click', volCreate);
  $('btn-vol-show').addEventListener('click', volShow);
  $('btn-vol-restore-dry').addEventListener('click', () => volRestore(false));
  $('btn-vol-restore-real').addEventListener('click', () => volRestore(true));
  $('btn-vol-stop').addEventListener('click', volStop);
  $('btn-vol-restore-stop').addEventListener('click', volStop);
  $('btn-vol-elevate').addEventListener('click', (ev) => doElevate(ev.currentTarget));
}

wireBackupVolume();
