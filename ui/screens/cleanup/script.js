// Cleanup: safe junk and large files.

// The last list_junk groups (biggest first) and the places it left out, the
// ticked paths, a cleaning running.
const cleanState = { groups: [], leftOut: [], chosen: new Set(), busy: false };

function junkLoaded() {
  return Array.isArray(cleanState.groups) && cleanState.groups.length > 0;
}

function setCleanTab(tab) {
  state.cleanTab = tab;
  showTab('data-clean-tab', tab, 'clean-pane-', ['junk', 'big']);
}

// The places a row is shown for: never an empty one, the risky ones only
// with the risk box ticked, each path once.
function cleanShown() {
  const risk = $('clean-risk').checked;
  const seen = new Set();
  const out = [];
  for (const g of cleanState.groups) {
    if (!(Number(g.bytes) > 0)) continue;
    if (!risk && !g.enabled_by_default) continue;
    if (seen.has(g.path)) continue;
    seen.add(g.path);
    out.push(g);
  }
  return out;
}

function resetCleanTicks() {
  cleanState.chosen = new Set(cleanState.groups.filter((g) => g.enabled_by_default && Number(g.bytes) > 0).map((g) => g.path));
}

function renderCleanList() {
  const box = $('clean-list');
  const shown = cleanShown();
  if (!shown.length) {
    box.innerHTML = '<div class="empty">' + esc(t('cEmpty')) + '</div>';
    return;
  }
  box.innerHTML = shown.map((g, i) => {
    const on = cleanState.chosen.has(g.path);
    const cls = 'crow' + (g.enabled_by_default ? '' : ' risk') + (on ? ' on' : '');
    return '<label class="' + cls + '"><input type="checkbox" data-clean-row="' + i + '" aria-label="' + esc(g.name) + '"' +
      (on ? ' checked' : '') + '><div class="cinfo"><div class="cname">' + esc(g.name) + '</div>' +
      (g.note ? '<div class="cnote">' + esc(g.note) + '</div>' : '') + '</div>' +
      '<div class="csize">' + esc(fmtBytes(g.bytes) + ' · ' + g.files + ' ' + t('dFiles')) + '</div></label>';
  }).join('');
  box.querySelectorAll('[data-clean-row]').forEach((input) => {
    input.dataset.path = shown[Number(input.dataset.cleanRow)].path;
    input.addEventListener('change', () => {
      if (input.checked) cleanState.chosen.add(input.dataset.path);
      else cleanState.chosen.delete(input.dataset.path);
      input.closest('.crow').classList.toggle('on', input.checked);
      renderCleanRun();
    });
  });
}

// The places the program would not call junk, each with its reason: shown
// for what they are, never to be ticked (their paths are not in groups, so
// a cleaning never gets them).
function renderCleanLeftOut() {
  const list = cleanState.leftOut;
  $('clean-left').classList.toggle('hidden', !list.length);
  $('clean-left-list').innerHTML = list.map((l) =>
    '<div class="crow left-out"><input type="checkbox" disabled aria-label="' + esc(l.name) + '">' +
    '<div class="cinfo"><div class="cname">' + esc(l.name) + '</div>' +
    '<div class="cnote mono" title="' + esc(l.path) + '">' + esc(l.path) + '</div>' +
    '<div class="creason">' + esc(t('cLeftOutReason').replace('{}', () => l.reason)) + '</div></div></div>').join('');
}

function renderCleanRun() {
  const counted = cleanShown().filter((g) => cleanState.chosen.has(g.path));
  let size = 0;
  let files = 0;
  for (const g of counted) {
    size += Number(g.bytes) || 0;
    files += Number(g.files) || 0;
  }
  if (counted.length) {
    $('clean-summary').textContent = fmtBytes(size) + ' · ' + files + ' ' + t('dFiles');
    $('clean-detail').textContent = counted.length + ' ' + t('placeMarked') + ($('clean-risk').checked ? '' : ' · ' + t('cSafeOnly'));
  } else {
    $('clean-summary').textContent = t('cIdle');
    $('clean-detail').textContent = t('cIdleHint');
  }
  const button = $('btn-clean');
  button.disabled = !counted.length || cleanState.busy;
  button.textContent = size !== 0 ? t('cFreeUpTo') + ' ' + fmtBytes(size) : t('cFree');
}

async function loadJunk() {
  const box = $('clean-list');
  box.innerHTML = '<div class="empty">…</div>';
  try {
    const answer = await invoke('list_junk', {});
    cleanState.groups = answer && Array.isArray(answer.groups) ? answer.groups : [];
    cleanState.leftOut = answer && Array.isArray(answer.left_out) ? answer.left_out : [];
    resetCleanTicks();
  } catch (e) {
    fail('clean', errText(e));
  }
  renderCleanList();
  renderCleanLeftOut();
  renderCleanRun();
}

async function runClean() {
  clearFail('clean');
  const paths = cleanState.groups.filter((g) => cleanState.chosen.has(g.path)).map((g) => g.path);
  if (!paths.length) return;
  if (!(await Promise.resolve(confirm(t('cConfirm'))))) return;
  $('clean-result').classList.add('hidden');
  cleanState.busy = true;
  renderCleanRun();
  try {
    const r = await busyWhile($('btn-clean'), () => invoke('clean_junk', { paths, forReal: true }));
    let html = '<div class="row"><span class="badge ' + (Number(r.bytes) !== 0 ? 'ok' : 'warn') + '">' + esc(fmtBytes(r.bytes)) + ' ' + tspan('cDone') + '</span>' +
      '<span class="chip">' + esc(String(r.files)) + ' ' + tspan('dFiles') + '</span>';
    if (Number(r.locked) !== 0) html += '<span class="chip warn">' + esc(String(r.locked)) + ' ' + tspan('cLocked') + '</span>';
    if (Number(r.refused) !== 0) html += '<span class="chip bad">' + esc(String(r.refused)) + ' ' + tspan('cRefused') + '</span>';
    const box = $('clean-result');
    box.innerHTML = html + '</div>';
    box.classList.remove('hidden');
    await loadJunk();
    await refreshDrives();
  } catch (e) {
    failWhy('clean', 'cCleanFailed', e);
  } finally {
    cleanState.busy = false;
    renderCleanRun();
  }
}

function onCleanRisk() {
  if (!$('clean-risk').checked) {
    for (const g of cleanState.groups) if (!g.enabled_by_default) cleanState.chosen.delete(g.path);
  }
  renderCleanList();
  renderCleanRun();
}

// The drive selector: fixed and removable drives, the earlier choice kept.
function bigDefaults() {
  const select = $('big-drive');
  const before = select.value;
  const drives = disk.drives.filter((d) => d.kind === 'fixed' || d.kind === 'removable');
  select.innerHTML = drives.map((d) =>
    '<option value="' + esc(d.root) + '">' + esc(d.root + ' · ' + (d.label || '') + ' (' + fmtBytes(d.free_bytes) + ' ' + t('driveFree') + ')') +
    '</option>').join('');
  if (drives.some((d) => d.root === before)) select.value = before;
}

// The minimum in MB: a field that reads as no number, or 0, searches from 500; never under 10.
function bigMinimum() {
  const n = parseInt($('big-min').value, 10);
  if (Number.isNaN(n) || n === 0) return 500;
  return n < 10 ? 10 : n;
}

async function bigScan() {
  clearFail('big');
  const drive = String($('big-drive').value || '').trim();
  if (!drive) return;
  const minMb = bigMinimum();
  const button = $('btn-big-scan');
  const status = $('big-status');
  const list = $('big-list');
  status.innerHTML = tspan('cBigScanning');
  list.classList.add('hidden');
  try {
    const files = await busyWhile(button, () => invoke('find_big', { drive, minMb, seconds: 10, limit: 30 }));
    const found = Array.isArray(files) ? files : [];
    list.classList.remove('hidden');
    if (!found.length) {
      status.textContent = '';
      list.innerHTML = '<div class="empty">' + esc(t('cBigEmpty')) + '</div>';
    } else {
      status.textContent = found.length + ' ' + t('cBigFound');
      list.innerHTML = found.map((f) =>
        '<div class="crow' + (f.system ? ' risk' : '') + '"><div class="cinfo"><div class="cname mono" title="' + esc(f.path) + '">' +
        esc(f.path) + '</div></div>' + (f.system ? badgeHtml('warn', t('cBigSystem')) : '') +
        '<div class="csize">' + esc(fmtBytes(f.bytes)) + '</div></div>').join('');
    }
  } catch (e) {
    status.textContent = '';
    failWhy('big', 'cBigFailed', e);
  }
}

function wireClean() {
  document.querySelectorAll('[data-clean-tab]').forEach((b) => {
    b.addEventListener('click', () => setCleanTab(b.dataset.cleanTab));
  });
  $('btn-clean-rescan').addEventListener('click', () => { clearFail('clean'); loadJunk(); });
  $('btn-clean').addEventListener('click', runClean);
  $('clean-risk').addEventListener('change', onCleanRisk);
  $('btn-big-scan').addEventListener('click', bigScan);
  renderCleanRun();
}

wireClean();
