// Backup, drivers pane: the driver store's packages listed, exported into a
// folder and installed from one, each real run asked first.

const DRV_LISTED = 80;

// A warning (a dry run without administrator rights, say) is no success:
// it goes in an amber box of its own below the success line.
function drvWarnings(list) {
  return Array.isArray(list) && list.length ? '<div class="warnbox">' + esc(list.join(' | ')) + '</div>' : '';
}

async function drvList() {
  const list = await bkpInvoke('drivers_list', {}, 'btn-drv-list', 'drv-list-box');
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
  clearFail('backup');
  $('drv-export-res').innerHTML = '';
  const to = needField('backup', 'drv-out');
  if (!to) return;
  if (forReal && !(await Promise.resolve(confirm(t('drvExportConfirm'))))) return;
  clearFail('backup');
  let r;
  try {
    r = await busyWhile($(forReal ? 'btn-drv-export' : 'btn-drv-dry'), () => invoke('drivers_export', { to, forReal }));
  } catch (e) {
    const text = errText(e);
    if (text.startsWith(DRV_ADMIN_REFUSAL)) fail('backup', text + '\n' + t('drvAdminWhere'));
    else failWhy('backup', '', e);
    return;
  }
  const text = r.driver_count + ' ' + t('drvFound') +
    (r.dry_run ? ' (dry-run)' : ' · ' + r.exported_infs + ' ' + t('drvExported'));
  $('drv-export-res').innerHTML = '<div class="ok-msg">' + esc(text) + '</div>' + drvWarnings(r.warnings);
}

async function drvRestore(forReal) {
  clearFail('backup');
  $('drv-restore-res').innerHTML = '';
  const from = needField('backup', 'drv-in');
  if (!from) return;
  if (forReal && !(await Promise.resolve(confirm(t('drvRestoreConfirm'))))) return;
  const r = await bkpInvoke('drivers_restore', { from, forReal }, forReal ? 'btn-drv-restore' : 'btn-drv-res-dry');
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
