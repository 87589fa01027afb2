// Backup and profile: its tabs, the error box and default paths the panes share.

function setBackupTab(tab) {
  state.bkpTab = tab;
  showTab('data-bkp-tab', tab, 'bkp-pane-', ['image', 'volume', 'profile', 'drivers', 'keys']);
  if (tab === 'volume') hook('volDefaults');
}

// The state of the image tab (`images`, `selected`; `profile` is the profile tab's).
const backup = { images: [], selected: null, profile: null, profileApplied: false, creating: false };
// The state of the volume tab.
const vol = { info: null, busy: false, restoreBusy: false };

function bkpVal(id) {
  const el = $(id);
  return el ? el.value.trim() : '';
}

function bkpChip(text, tone) {
  return '<span class="chip' + (tone ? ' ' + tone : '') + '">' + esc(text) + '</span>';
}

// A count with the page's word for it, which follows the language switch.
function bkpCount(n, key) {
  return '<span class="chip">' + esc(String(n)) + ' ' + tspan(key) + '</span>';
}

function bkpErrList(lines) {
  return lines && lines.length ? '<div class="err">' + lines.map(esc).join('\n') + '</div>' : '';
}

function bkpPct(done, total) {
  const d = Number(done) || 0;
  const t = Number(total) || 0;
  return t > 0 ? Math.min(100, (d * 100) / t) : 0;
}

function bkpFill(id, p) {
  const el = $(id);
  if (el) el.style.width = p.toFixed(1) + '%';
}

// Fills each empty default path of the backup, packs and rescue screens.
function backupDefaults() {
  const docs = (state.info && state.info.default_folder) || '';
  const defaults = {
    'img-out': '\\kibrax-imagem.kbi',
    'img-restore-to': '\\Kibrax restaurado',
    'wifi-folder': '\\Kibrax Wi-Fi',
    'pk-dest': '\\Kibrax Packs',
    'rs-pass-out': '\\kibrax-passaporte-resgate.json',
    'rs-copy-dest': '\\Kibrax Resgate',
  };
  for (const [id, tail] of Object.entries(defaults)) {
    const el = $(id);
    if (el && !el.value) el.value = docs + tail;
  }
}

function bkpKv(label, valueHtml) {
  return '<b>' + esc(label) + '</b><span>' + valueHtml + '</span>';
}

// A row whose label is the page's own text, following the language switch.
function bkpKvKey(key, valueHtml) {
  return '<b>' + tspan(key) + '</b><span>' + valueHtml + '</span>';
}

function bkpMono(text) {
  return '<span class="mono">' + esc(text) + '</span>';
}

// A backup command, its rejection shown in the screen's error box: the
// answer, or null when it was refused. `btnId`'s button shows it working;
// `resultId`'s box, the last run's result, goes as it starts.
async function bkpInvoke(cmd, args, btnId, resultId) {
  clearFail('backup');
  if (resultId) {
    $(resultId).innerHTML = '';
    $(resultId).classList.add('hidden');
  }
  try {
    return await busyWhile(btnId ? $(btnId) : null, () => invoke(cmd, args));
  } catch (e) {
    failWhy('backup', '', e);
    return null;
  }
}

function wireBackupTabs() {
  document.querySelectorAll('[data-bkp-tab]').forEach((b) => {
    b.addEventListener('click', () => setBackupTab(b.dataset.bkpTab));
  });
}

wireBackupTabs();
