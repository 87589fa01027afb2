// The language switch: every text of the page follows it.

function applyLang() {
  document.documentElement.lang = lang === 'pt' ? 'pt-BR' : 'en';
  // A line kept for the Portuguese page only (the page's words before a core
  // text in English) is empty on the English page.
  document.querySelectorAll('[data-i18n]').forEach((el) => {
    el.textContent = el.hasAttribute('data-pt-only') && lang !== 'pt' ? '' : t(el.dataset.i18n);
  });
  document.querySelectorAll('[data-i18n-ph]').forEach((el) => { el.placeholder = t(el.dataset.i18nPh); });
  document.querySelectorAll('[data-i18n-title]').forEach((el) => {
    el.title = t(el.dataset.i18nTitle);
    el.setAttribute('aria-label', el.title);
  });
  $('btn-pt').classList.toggle('active', lang === 'pt');
  $('btn-en').classList.toggle('active', lang === 'en');
  updateTopbar();
  updateMachineUI();
  renderHomeDrives();
  hook('renderList');
  hook('renderBundleList');
  hook('renderSelectionCount');
  hook('renderMoveDrives');
  hook('updateMoveButtons');
  hook('renderCleanRun');
  hook('renderCleanLeftOut');
  hook('renderHistory');
  hook('renderMoveRisk');
  hook('renderPassportAgain');
  hook('updatePackButtons');
  hook('renderPackList');
  if (typeof wgState !== 'undefined' && wgState.items.length) hook('renderWingetList');
  if (typeof pkResState !== 'undefined' && pkResState && pkResState.plan) hook('renderPackRestore');
  else hook('updatePackRestoreButtons');
}

function setLang(next) {
  lang = next;
  applyLang();
}
