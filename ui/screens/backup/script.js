// Backup and profile: its tabs.

function setBackupTab(tab) {
  state.bkpTab = tab;
  showTab('data-bkp-tab', tab, 'bkp-pane-', ['image', 'volume', 'profile', 'drivers', 'keys']);
  if (tab === 'volume') hook('volDefaults');
}

function wireBackupTabs() {
  document.querySelectorAll('[data-bkp-tab]').forEach((b) => {
    b.addEventListener('click', () => setBackupTab(b.dataset.bkpTab));
  });
}

wireBackupTabs();
