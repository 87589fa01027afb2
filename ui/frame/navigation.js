// Moving between screens: the top bar, each screen's entry, the tabs.

const VIEW_META = {
  home: ['navHome', 'subHome'],
  move: ['navMove', 'subMove'],
  migrate: ['navMigrate', 'subMigrate'],
  disk: ['navDisk', 'subDisk'],
  clean: ['navClean', 'subClean'],
  packs: ['navPacks', 'subPacks'],
  backup: ['navBackup', 'subBackup'],
  rescue: ['navRescue', 'subRescue'],
  history: ['navHistory', 'subHistory'],
};

function updateTopbar() {
  const meta = VIEW_META[state.view] || VIEW_META.home;
  $('top-title').textContent = t(meta[0]);
  $('top-sub').textContent = t(meta[1]);
  $('top-sub').title = t(meta[1]);
}

function setView(name) {
  state.view = name;
  document.querySelectorAll('.nav-item[data-view]').forEach((b) => {
    b.classList.toggle('active', b.dataset.view === name);
  });
  for (const v of Object.keys(VIEW_META)) {
    $('view-' + v)?.classList.toggle('hidden', v !== name);
  }
  updateTopbar();
  const entry = VIEW_ENTRY[name];
  if (entry) entry();
}

const VIEW_ENTRY = {
  home() {
    renderHomeDrives();
    updateHomeRole();
  },
  async move() {
    if (!disk.drives.length) await refreshDrives();
    hook('ensureMoveTarget');
    hook('renderMoveDrives');
    hook('updateMoveButtons');
  },
  migrate() {
    setMigrateTab(state.migTab || 'lan');
  },
  async disk() {
    if (!disk.drives.length) {
      await refreshDrives();
    } else {
      hook('renderDrives');
      hook('renderFiles');
    }
    hook('defaultDiskSides');
  },
  async clean() {
    setCleanTab(state.cleanTab || 'junk');
    if (!junkLoaded()) hook('loadJunk');
    if (!disk.drives.length) await refreshDrives();
    hook('bigDefaults');
  },
  packs() {
    hook('backupDefaults');
    hook('updatePackButtons');
    hook('updatePackRestoreButtons');
  },
  backup() {
    hook('backupDefaults');
    setBackupTab(state.bkpTab || 'image');
    hook('loadImageHistory');
    hook('updateBackupButtons');
    hook('volDefaults');
  },
  rescue() {
    hook('backupDefaults');
    hook('renderRescueDriveChips');
  },
  history() {
    hook('reportDefaults');
    hook('loadHistory');
  },
};

// Marks the button whose attribute matches and shows the matching pane.
function showTab(attr, value, panePrefix, values) {
  document.querySelectorAll('[' + attr + ']').forEach((b) => {
    b.classList.toggle('active', b.getAttribute(attr) === String(value));
  });
  for (const v of values) $(panePrefix + v)?.classList.toggle('hidden', String(v) !== String(value));
}
