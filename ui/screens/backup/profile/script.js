// Backup, profile and Wi-Fi pane: the settings profile saved in this page's
// life, what applying it would change, applying and undoing it; the browsers
// and tasks to carry by hand; the Wi-Fi profiles through a folder.

function updateProfileButtons() {
  const none = !backup.profile;
  for (const id of ['btn-prof-info', 'btn-prof-apply', 'btn-prof-undo']) $(id).disabled = none;
}

function profRow(name, note, size, nameMono) {
  return '<div class="crow"><div class="cinfo"><div class="cname' + (nameMono ? ' mono' : '') + '">' + name + '</div>' +
    (note ? '<div class="cnote">' + note + '</div>' : '') + '</div>' +
    (size !== undefined ? '<div class="csize">' + size + '</div>' : '') + '</div>';
}

function profShow(id, html) {
  const box = $(id);
  box.innerHTML = html;
  box.classList.remove('hidden');
}

async function profExport() {
  const outFolder = (state.info && state.info.default_folder) || '';
  const r = await bkpInvoke('profile_export', { outFolder, all: false });
  if (!r) return;
  backup.profile = r.path;
  backup.profileApplied = false;
  hook('updateBackupButtons');
  updateProfileButtons();
  const head = '<div class="row">' + badgeHtml('ok', t('bCreated')) + bkpChip(r.summary) + '</div>' +
    '<div class="note mono">' + esc(r.path) + '</div>';
  const rows = (r.sections || []).map((s) =>
    profRow(esc(s.title), s.machine_specific ? 'machine-specific' : '', esc(s.values)));
  profShow('prof-result', head + rows.join(''));
}

async function profInfo() {
  if (!backup.profile) return;
  const r = await bkpInvoke('profile_info', { path: backup.profile });
  if (!r) return;
  const head = '<div class="row">' + bkpChip(r.changed + ' ' + t('profToChange')) + bkpChip(r.unchanged + ' ' + t('profSame')) + '</div>';
  const rows = (r.changes || []).map((c) => profRow(esc(c.name), '<span class="mono">' + esc(c.path) + '</span>', c.new ? '+' : '~'));
  profShow('prof-result', head + rows.join(''));
}

async function profApply() {
  if (!backup.profile) return;
  if (!(await Promise.resolve(confirm(t('bProfileConfirm'))))) return;
  const r = await bkpInvoke('profile_import', { path: backup.profile, forReal: true, all: false });
  if (!r) return;
  backup.profileApplied = true;
  const errors = Array.isArray(r.errors) ? r.errors : [];
  // Values that could not be written make the application a failure, not a success.
  const badge = errors.length
    ? badgeHtml('bad', errors.length + ' ' + t('bProfileFailed'))
    : badgeHtml(r.changed ? 'ok' : 'warn', r.changed + ' ' + t('bApplied'));
  profShow('prof-result', '<div class="row">' + badge + bkpChip(r.unchanged + ' ' + t('profSame')) + '</div>' +
    '<div class="note mono">' + esc(r.journal) + '</div>' + bkpErrList(errors));
}

// Before any apply in this window there is most likely no journal: a refusal
// then says so in the page's words, the command's text below it.
async function profUndo() {
  if (!backup.profile) return;
  clearFail('backup');
  let r;
  try {
    r = await invoke('profile_undo', { journal: backup.profile + '.journal.json', forReal: true });
  } catch (e) {
    fail('backup', backup.profileApplied ? errText(e) : t('profNothingToUndo') + '\n' + errText(e));
    return;
  }
  // Values left as the user has them since, and what could not be done beside the undo.
  const left = (Array.isArray(r.not_undone) ? r.not_undone : []).concat(Array.isArray(r.warnings) ? r.warnings : []);
  profShow('prof-result', '<div class="row">' + badgeHtml(left.length ? 'warn' : 'ok', r.undone + ' ' + t('profUndone')) +
    '</div>' + bkpErrList(left));
}

async function profExtras() {
  const r = await bkpInvoke('profile_extras', {});
  if (!r) return;
  const browsers = Array.isArray(r.browsers) ? r.browsers : [];
  const tasks = Array.isArray(r.user_tasks) ? r.user_tasks : [];
  let html = '<div class="row">' + badgeHtml('', browsers.length + ' ' + t('profBrowsers')) +
    badgeHtml('', tasks.length + ' ' + t('profTasks')) + '</div>';
  if (browsers.length) {
    html += browsers.map((b) => profRow(esc(b.browser + ' · ' + b.profile_name),
      esc((b.has_bookmarks ? t('profBookmarks') + ' · ' : '') + b.extensions_count + ' ' + t('profExtensions')))).join('');
    if (browsers[0].dpapi_note) html += '<div class="note">' + esc(browsers[0].dpapi_note) + '</div>';
  } else {
    html += '<div class="note">' + esc(t('profNoBrowsers')) + '</div>';
  }
  profShow('prof-extras', html);
}

async function wifiExport() {
  const folder = bkpVal('wifi-folder');
  if (!folder) return;
  const r = await bkpInvoke('profile_wifi_export', { folder });
  if (!r) return;
  profShow('wifi-result', '<div class="row">' + badgeHtml('ok', r.count + ' ' + t('wifiExported')) + '</div>' +
    '<div class="note mono">' + esc(r.folder) + '</div>');
}

async function wifiImport(forReal) {
  const folder = bkpVal('wifi-folder');
  if (!folder) return;
  if (forReal && !(await Promise.resolve(confirm(t('wifiConfirm'))))) return;
  const r = await bkpInvoke('profile_wifi_import', { folder, forReal });
  if (!r) return;
  const text = r.count + ' ' + t(forReal ? 'wifiImported' : 'wifiWouldImport');
  profShow('wifi-result', '<div class="row">' + badgeHtml(forReal ? 'ok' : 'warn', text) + '</div>');
}

function wireProfile() {
  $('btn-prof-export').addEventListener('click', profExport);
  $('btn-prof-info').addEventListener('click', profInfo);
  $('btn-prof-apply').addEventListener('click', profApply);
  $('btn-prof-undo').addEventListener('click', profUndo);
  $('btn-prof-extras').addEventListener('click', profExtras);
  $('btn-wifi-export').addEventListener('click', wifiExport);
  $('btn-wifi-dry').addEventListener('click', () => wifiImport(false));
  $('btn-wifi-import').addEventListener('click', () => wifiImport(true));
}

wireProfile();
