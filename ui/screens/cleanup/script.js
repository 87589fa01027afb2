// Cleanup: safe junk and large files.

function junkLoaded() {
  return typeof cleanState !== 'undefined' && cleanState && Array.isArray(cleanState.groups) && cleanState.groups.length > 0;
}

function setCleanTab(tab) {
  state.cleanTab = tab;
  showTab('data-clean-tab', tab, 'clean-pane-', ['junk', 'big']);
}

function wireCleanTabs() {
  document.querySelectorAll('[data-clean-tab]').forEach((b) => {
    b.addEventListener('click', () => setCleanTab(b.dataset.cleanTab));
  });
}

wireCleanTabs();
