// Start-up: the frame's own wiring, error and event hooks, the first loads.

function wire() {
  document.querySelectorAll('.nav-item[data-view]').forEach((b) => {
    b.addEventListener('click', () => setView(b.dataset.view));
  });
  document.querySelectorAll('[data-pick]').forEach((b) => {
    b.addEventListener('click', () => pickInto(b.dataset.pick, {
      folder: b.hasAttribute('data-folder'),
      save: b.hasAttribute('data-save'),
      filters: parseFilters(b.dataset.filter),
    }));
  });
  document.querySelectorAll('[data-site-page]').forEach((b) => {
    b.addEventListener('click', () => openExternal(siteUrl(b.dataset.sitePage)));
  });

  $('btn-ui-error-close').addEventListener('click', () => $('ui-error').classList.add('hidden'));
  $('btn-pt').addEventListener('click', () => setLang('pt'));
  $('btn-en').addEventListener('click', () => setLang('en'));
  $('btn-elevate-pill').addEventListener('click', (ev) => doElevate(ev.currentTarget));
  $('btn-elevate').addEventListener('click', (ev) => doElevate(ev.currentTarget));
}

function installErrorHooks() {
  window.addEventListener('error', (ev) => {
    const err = ev.error;
    showUiError(err && err.message !== undefined ? err.message : (ev.message || String(err)));
  });
  window.addEventListener('unhandledrejection', (ev) => {
    const r = ev.reason;
    showUiError(r && typeof r === 'object' && r.message !== undefined ? r.message : String(r));
  });
}

const EVENTS = {
  'move-progress': 'onMoveProgress',
  'net-send': 'onNetSend',
  'net-receive': 'onNetReceive',
  'transfer-progress': 'onTransferProgress',
  'image-progress': 'onImageProgress',
  'image-restore-progress': 'onImageRestoreProgress',
  'volume-progress': 'onVolumeProgress',
  'volume-restore-progress': 'onVolumeRestoreProgress',
  'bundle-apply-progress': 'onBundleApplyProgress',
  'bundle-rollback-progress': 'onBundleRollbackProgress',
  'packs-export-progress': 'onPacksExportProgress',
};

function registerEvents() {
  if (!listen) return;
  for (const [name, handler] of Object.entries(EVENTS)) {
    Promise.resolve(listen(name, (ev) => hook(handler, ev ? ev.payload : undefined)))
      .catch((e) => showUiError(String(e)));
  }
}

async function start() {
  // A screen the user opens while the start-up still loads stays open.
  const openedOn = state.view;
  applyLang();
  try {
    // The first failure ends the wait; the other loads still finish and apply.
    await Promise.all([loadMachine(), refreshDrives(), startKnownFolders()]);
    await loadPrograms();
  } catch (e) {
    const list = $('list');
    if (list) list.innerHTML = '<div class="empty">' + esc(String(e)) + '</div>';
  }
  hook('ensureMoveTarget');
  hook('renderMoveDrives');
  hook('updateMoveButtons');
  if (state.view === openedOn) setView('home');
}

wire();
installErrorHooks();
registerEvents();
start();
