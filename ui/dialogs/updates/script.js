// The updates dialog.

function openUpdates() {
  $('updates-modal').classList.remove('hidden');
  $('btn-upd-check').focus();
}

function closeUpdates() {
  $('updates-modal').classList.add('hidden');
}

async function checkUpdates() {
  const btn = $('btn-upd-check');
  const out = $('upd-result');
  btn.disabled = true;
  btn.textContent = t('updChecking');
  out.textContent = t('updChecking');
  out.classList.remove('hidden');
  try {
    const s = await invoke('update_check', {});
    if (s.managed_by_store === true) {
      out.textContent = t('updStoreManaged') + ' (v' + s.current_version + ')';
    } else if (s.update_available === true) {
      let html = '<b>' + esc(t('updAvailable') + ' v' + s.latest_version) + '</b> ' +
        esc('(v' + s.current_version + ')');
      if (s.sha256) html += '<div class="mono upd-sha">SHA-256: ' + esc(String(s.sha256).slice(0, 24)) + '…</div>';
      html += '<div class="actions"><button class="primary mini" id="btn-upd-open">' + esc(t('updDownloadBtn')) + '</button></div>';
      out.innerHTML = html;
      $('btn-upd-open').addEventListener('click', () => openExternal(siteUrl('')));
    } else {
      out.textContent = t('updUpToDate') + ' (v' + s.current_version + ').';
    }
  } catch (e) {
    out.textContent = String(e);
  }
  btn.disabled = false;
  btn.textContent = t('updCheckBtn');
}

function wireUpdates() {
  $('btn-updates').addEventListener('click', openUpdates);
  $('btn-updates-close').addEventListener('click', closeUpdates);
  $('updates-modal').addEventListener('click', (ev) => {
    if (ev.target === ev.currentTarget) closeUpdates();
  });
  $('btn-upd-check').addEventListener('click', checkUpdates);
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && !$('updates-modal').classList.contains('hidden')) closeUpdates();
  }, true);
}

wireUpdates();
