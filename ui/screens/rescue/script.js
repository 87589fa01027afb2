// Dead PC rescue: read an old disk offline, write its passport, copy its
// users' folders with verification.

function rsDefaults() {
  // Drawn by the drive refresh, which may answer before the machine: no
  // default before the default folder is known (it would be a driveless path).
  const base = state.info && state.info.default_folder ? String(state.info.default_folder) : '';
  if (!base) return;
  if (!$('rs-pass-out').value) $('rs-pass-out').value = base + '\\kibrax-passaporte-resgate.json';
  if (!$('rs-copy-dest').value) $('rs-copy-dest').value = base + '\\Kibrax Resgate';
}

function rsRootKey(root) {
  return String(root || '').toUpperCase().replace(/\\+$/, '');
}

function renderRescueDriveChips() {
  const box = $('rs-drive-chips');
  if (!box) return;
  rsDefaults();
  const system = rsRootKey(state.info && state.info.system_drive) || 'C:';
  box.innerHTML = disk.drives.filter((d) => rsRootKey(d.root) !== system).map((d, i) =>
    '<button class="dchip" data-rs-drive="' + i + '"><b>' + esc(d.root) + '</b><span class="dfree">' +
    esc((d.label || d.filesystem || '') + ' · ' + fmtBytes(d.total_bytes)) + '</span></button>').join('');
  const shown = disk.drives.filter((d) => rsRootKey(d.root) !== system);
  box.querySelectorAll('[data-rs-drive]').forEach((b) => {
    b.addEventListener('click', () => { $('rs-root').value = shown[Number(b.dataset.rsDrive)].root; });
  });
}

async function rsScan() {
  clearFail('rescue');
  $('rs-result').classList.add('hidden');
  const root = needField('rescue', 'rs-root');
  if (!root) return;
  const button = $('btn-rs-scan');
  try {
    const scan = await busyWhile(button, () => invoke('rescue_scan', { root }));
    if (!scan) return;
    $('rs-empty-state').classList.add('hidden');
    const info = $('rs-info');
    info.classList.remove('hidden');
    if (!scan.windows_found) {
      info.innerHTML = '<div class="warnbox">' + tspan('rsNoWin') + '</div>';
      $('rs-actions').classList.add('hidden');
      return;
    }
    let html = '<div class="kv"><span>' + tspan('rsOs') + '</span><span>' + esc(scan.os_name || 'Windows') + '</span>' +
      '<span>' + tspan('rsKey') + '</span><span class="mono">' + esc(scan.windows_key_masked || '—') + '</span>' +
      '<span>' + tspan('rsPrograms') + '</span><span>' + esc((scan.programs || []).length) + '</span></div>';
    const rows = [];
    for (const u of scan.users || []) {
      for (const f of u.folders || []) {
        rows.push('<div class="crow"><div class="cinfo"><div class="cname">' + esc(u.name + ' / ' + f.name) + '</div>' +
          '<div class="cnote mono">' + esc(f.path) + '</div></div><div class="csize">' + esc(fmtBytes(f.bytes)) + '</div>' +
          '<button class="primary mini" data-rs-src="' + esc(f.path) + '" data-i18n="rsRescueBtn">' + esc(t('rsRescueBtn')) + '</button></div>');
      }
    }
    if (rows.length) html += '<div class="rs-list" id="rs-folders">' + rows.join('') + '</div>';
    if ((scan.notes || []).length) html += '<div class="note" id="rs-notes">' + esc(scan.notes.join(' · ')) + '</div>';
    info.innerHTML = html;
    info.querySelectorAll('[data-rs-src]').forEach((b) => b.addEventListener('click', () => rsRescue(b)));
    $('rs-actions').classList.remove('hidden');
  } catch (e) {
    failWhy('rescue', 'rsScanFailed', e);
  }
}

async function rsRescue(button) {
  clearFail('rescue');
  $('rs-result').classList.add('hidden');
  const dst = needField('rescue', 'rs-copy-dest');
  if (!dst) return;
  try {
    const r = await busyWhile(button, () => invoke('rescue_folder', { src: button.dataset.rsSrc, dst }));
    if (!r) return;
    const errors = Array.isArray(r.errors) ? r.errors : [];
    // A stopped or failed copy says so, and what went wrong.
    let badge = '<span class="badge ok">' + tspan('rsCopied') + '</span>';
    if (r.cancelled) badge = '<span class="badge warn">' + tspan('rsCancelled') + '</span>';
    else if (errors.length) badge = '<span class="badge bad">' + tspan('rsCopyFailed') + '</span>';
    let html = '<div class="row">' + badge + '<span class="chip">' + esc(String(r.files)) + ' ' + tspan('dFiles') + '</span>' +
      '<span class="chip">' + esc(fmtBytes(r.bytes)) + '</span><span class="note mono">' + esc(r.target || '') + '</span></div>';
    if (errors.length) html += '<ul id="rs-errors">' + errors.map((x) => '<li>' + esc(x) + '</li>').join('') + '</ul>';
    const box = $('rs-result');
    box.innerHTML = html;
    box.classList.remove('hidden');
  } catch (e) {
    failWhy('rescue', 'rsRescueFailed', e);
  }
}

async function rsPassport() {
  clearFail('rescue');
  $('rs-result').classList.add('hidden');
  const root = needField('rescue', 'rs-root');
  const out = root && needField('rescue', 'rs-pass-out');
  if (!out) return;
  try {
    const r = await busyWhile($('btn-rs-passport'), () => invoke('rescue_passport', { root, out }));
    if (!r) return;
    const box = $('rs-result');
    box.innerHTML = '<div class="ok-msg">' + tspan('rsPassSaved') + ' <span class="mono">' + esc(r.path) + '</span></div>';
    box.classList.remove('hidden');
  } catch (e) {
    failWhy('rescue', 'rsPassFailed', e);
  }
}

function wireRescue() {
  $('btn-rs-scan').addEventListener('click', rsScan);
  $('btn-rs-passport').addEventListener('click', rsPassport);
}

wireRescue();
