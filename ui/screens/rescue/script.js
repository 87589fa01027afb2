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
  const root = $('rs-root').value.trim();
  if (!root) return;
  const button = $('btn-rs-scan');
  button.disabled = true;
  $('rs-result').classList.add('hidden');
  try {
    const scan = await invoke('rescue_scan', { root });
    $('rs-empty-state').classList.add('hidden');
    const info = $('rs-info');
    info.classList.remove('hidden');
    if (!scan.windows_found) {
      info.innerHTML = '<div class="warnbox">' + esc(t('rsNoWin')) + '</div>';
      $('rs-actions').classList.add('hidden');
      return;
    }
    let html = '<div class="kv"><span>' + esc(t('rsOs')) + '</span><span>' + esc(scan.os_name || 'Windows') + '</span>' +
      '<span>' + esc(t('rsKey')) + '</span><span class="mono">' + esc(scan.windows_key_masked || '—') + '</span>' +
      '<span>' + esc(t('rsPrograms')) + '</span><span>' + esc((scan.programs || []).length) + '</span></div>';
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
    fail('rescue', errText(e));
  } finally {
    button.disabled = false;
  }
}

async function rsRescue(button) {
  clearFail('rescue');
  const dst = $('rs-copy-dest').value.trim();
  if (!dst) return;
  button.disabled = true;
  try {
    const r = await invoke('rescue_folder', { src: button.dataset.rsSrc, dst });
    const errors = Array.isArray(r.errors) ? r.errors : [];
    // A stopped or failed copy says so, and what went wrong.
    let badge = badgeHtml('ok', t('rsCopied'));
    if (r.cancelled) badge = badgeHtml('warn', t('rsCancelled'));
    else if (errors.length) badge = badgeHtml('bad', t('rsCopyFailed'));
    let html = '<div class="row">' + badge + '<span class="chip">' + esc(r.files + ' ' + t('dFiles')) + '</span>' +
      '<span class="chip">' + esc(fmtBytes(r.bytes)) + '</span><span class="note mono">' + esc(r.target || '') + '</span></div>';
    if (errors.length) html += '<ul id="rs-errors">' + errors.map((x) => '<li>' + esc(x) + '</li>').join('') + '</ul>';
    const box = $('rs-result');
    box.innerHTML = html;
    box.classList.remove('hidden');
  } catch (e) {
    fail('rescue', errText(e));
  } finally {
    button.disabled = false;
  }
}

async function rsPassport() {
  clearFail('rescue');
  const root = $('rs-root').value.trim();
  const out = $('rs-pass-out').value.trim();
  if (!root || !out) return;
  try {
    const r = await invoke('rescue_passport', { root, out });
    const box = $('rs-result');
    box.innerHTML = '<div class="ok-msg">' + esc(t('rsPassSaved')) + ' <span class="mono">' + esc(r.path) + '</span></div>';
    box.classList.remove('hidden');
  } catch (e) {
    fail('rescue', errText(e));
  }
}

function wireRescue() {
  $('btn-rs-scan').addEventListener('click', rsScan);
  $('btn-rs-passport').addEventListener('click', rsPassport);
}

wireRescue();
