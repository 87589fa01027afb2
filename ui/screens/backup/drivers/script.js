// Backup, drivers pane: the driver store's packages listed, exported into a
// folder and installed from one, each real run asked first.

const DRV_LISTED = 80;

// A warning (a dry run without administrator rights, say) is no success:
// it goes in an amber box of its own below the success line.
function drvWarnings(list) {
  return Array.isArray(list) && list.length ? '<div class="warnbox">' + esc(list.join(' | ')) + '</div>' : '';
}

async function drvList() {
  const list = await bkpInvoke('drivers_list', {});
  if (!Array.isArray(list)) return;
  const rows = list.slice(0, DRV_LISTED).map((d) =>
    '<div class="crow"><div class="cinfo"><div class="cname"><b class="mono">' + esc(d.published_name) + '</b> · ' +
    esc(d.provider) + '</div><div class="cnote">' + esc(d.class_name + ' · ' + d.original_name + ' · ' + d.version) +
    '</div></div></div>');
  const box = $('drv-list-box');
  box.innerHTML = '<b>' + esc(list.length + ' ' + t('drvFound')) + '</b><div class="clist drv-list">' + rows.join('') + '</div>';
  box.classList.remove('hidden');
}

// The program's refusal of a real export without administrator rights sends
// the user to a button at the top; the page's own line beside it says where
// that button really is.
const DRV_ADMIN_REFUSAL = 'Exportar drivers exige privilégios de Administrador';

async function drvExport(forReal) {
  const to = bkpVal('drv-out');
  if (forReal && !(await Promise.resolve(confirm(t('drvExportConfirm'))))) return;
  clearFail('backup');
  let r;
  try {
    r = await invoke('drivers_export', { to, forReal });
  } catch (e) {
    const text = errText(e);
    fail('backup', text.startsWith(DRV_ADMIN_REFUSAL) ? text + '\n' + t('drvAdminWhere') : text);
    return;
  }
  const text = r.driver_count + ' ' + t('drvFound') +
    (r.dry_run ? ' (dry-run)' : ' · ' + r.exported_infs + ' ' + t('drvExported'));
  $('drv-export-res').innerHTML = '<div class="ok-msg">' + esc(text) + '</div>' + drvWarnings(r.warnings);
}

async function drvRestore(forReal) {
  const from = bkpVal('drv-in');
  if (forReal && !(await Promise.resolve(confirm(t('drvRestoreConfirm'))))) return;
  const r = await bkpInvoke('drivers_restore', { from, forReal });
  if (!r) return;
  const text = r.inf_files_found + ' .inf' + (r.dry_run ? ' (dry-run)' : r.applied ? ' ✓' : '');
  $('drv-restore-res').innerHTML = '<div class="ok-msg">' + esc(text) + '</div>' + drvWarnings(r.warnings);
}

function wireDrivers() {
  $('btn-drv-list').addEventListener('click', drvList);
  $('btn-drv-dry').addEventListener('click', () => drvExport(false));
  $('btn-drv-export').addEventListener('click', () => drvExport(true));
  $('btn-drv-res-dry').addEventListener('click', () => drvRestore(false));
  $('btn-drv-restore').addEventListener('click', () => drvRestore(true));
}

wireDrivers();
