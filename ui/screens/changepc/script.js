// Change PC: the LAN, bundle and passport tabs.

function setMigrateTab(tab) {
  state.migTab = tab;
  showTab('data-mig-tab', tab, 'mig-pane-', ['lan', 'bundle', 'passport']);
  if (tab === 'bundle') setBundleStep(state.bundleStep || 1);
  hook('onMigrateTab', tab);
}

function wireChangePcTabs() {
  document.querySelectorAll('[data-mig-tab]').forEach((b) => {
    b.addEventListener('click', () => setMigrateTab(b.dataset.migTab));
  });
}

wireChangePcTabs();
