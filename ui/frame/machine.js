// This PC: its name and version in the frame, the administrator pill, the first loads.

function updateMachineUI() {
  const info = state.info;
  if (!info) return;
  const os = info.os ? String(info.os) : 'Windows';
  const paren = os.indexOf('(');
  const shortOs = (paren >= 0 ? os.slice(0, paren) : os).trim();
  $('chip-machine-txt').textContent = info.host + ' · ' + shortOs;
  $('chip-machine').title = info.host + ' (' + info.user + ') · ' + os;

  const ver = $('chip-ver');
  if (info.engine) {
    ver.textContent = 'v' + String(info.engine).split('.').slice(0, 2).join('.');
    ver.title = 'Kibrax v' + info.engine;
  }
  const movable = Number(info.movable) || 0;
  const installed = Number(info.installed) || 0;
  $('nav-move-count').textContent = String(movable);
  $('home-movable-badge').textContent =
    movable + ' ' + t('movableChip') + ' · ' + installed + ' ' + t('installedChip');

  const pill = $('btn-elevate-pill');
  const pillText = $('elev-pill-text');
  const admin = info.elevated === true;
  pill.classList.toggle('is-admin', admin);
  pillText.dataset.i18n = admin ? 'adminLabel' : pill.classList.contains('busy') ? 'elevWaiting' : 'openAsAdminShort';
  pillText.textContent = t(pillText.dataset.i18n);
  renderAdminNotice();
}

// While the system's prompt is open the pill shows it waits for it, and
// neither it nor the other elevate button asks a second time.
async function doElevate(btn) {
  if (state.info && state.info.elevated === true) return;
  const buttons = [btn, $('btn-elevate-pill')];
  if (buttons.some((b) => b.classList.contains('busy'))) return;
  for (const b of buttons) {
    b.disabled = true;
    b.classList.add('busy');
  }
  const pillText = $('elev-pill-text');
  pillText.dataset.i18n = 'elevWaiting';
  pillText.textContent = t('elevWaiting');
  try {
    await invoke('relaunch_elevated', {});
    // The native side starts an elevated copy and ends this process.
  } catch (e) {
    for (const b of buttons) {
      b.disabled = false;
      b.classList.remove('busy');
    }
    pillText.dataset.i18n = 'openAsAdminShort';
    pillText.textContent = t('openAsAdminShort');
    showUiError(String(e));
  }
}

function renderAdminNotice() {
  const box = $('admin-notice');
  if (!box) return;
  const programs = Array.isArray(state.programs) ? state.programs : [];
  const need = programs.filter((p) => p && p.needs_admin === true).length;
  const elevated = !!(state.info && state.info.elevated === true);
  if (elevated || need === 0) {
    box.classList.add('hidden');
    return;
  }
  $('admin-notice-text').textContent =
    t('adminNotice').replace('{n}', String(need)).replace('{m}', String(programs.length));
  box.classList.remove('hidden');
}

async function loadMachine() {
  const info = await invoke('machine_info', {});
  state.info = info;
  updateMachineUI();
  hook('rsDefaults');
  const paths = await invoke('suggest_paths', { folder: info.default_folder });
  state.paths = paths || {};
  if ($('bundle-out')) $('bundle-out').value = state.paths.bundle || '';
  if ($('bundle-in')) $('bundle-in').value = state.paths.bundle || '';
  if ($('journal')) $('journal').value = state.paths.journal || '';
}

async function startKnownFolders() {
  // The disk screen's user-folder list reports its own failure in its own box.
  try {
    await hook('loadKnownFolders');
  } catch (e) {
    /* shown by that screen */
  }
}

async function loadPrograms() {
  const list = await invoke('scan_programs', { movableOnly: true });
  state.programs = Array.isArray(list) ? list : [];
  hook('renderList');
  hook('renderBundleList');
  renderAdminNotice();
  const icons = hook('loadIcons');
  if (icons && typeof icons.catch === 'function') icons.catch((e) => showUiError(String(e)));
}
