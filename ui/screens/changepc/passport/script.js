// Change PC, passport pane: this PC's passport, an old PC's passport and its
// winget reinstall checklist.

const pass = { ultimo: null };
const wgState = { items: [], chosen: new Set(), busy: false };

function onPassportPane() {
  if (!pass.ultimo) passPreview();
}

// The passport's own text is written in Portuguese, as in its file: on the
// English page it stays folded under the page's words for it.
function renderPassportAgain() {
  if (pass.ultimo && !$('pass-result').classList.contains('hidden')) renderPassport(pass.ultimo, pass.extra);
}

function renderPassport(answer, extra) {
  pass.ultimo = answer;
  pass.extra = extra;
  const c = answer.counts || {};
  const n = (v) => (typeof v === 'number' ? v : 0);
  const count = (tone, v, key) => '<span class="badge' + (tone ? ' ' + tone : '') + '">' + esc(String(n(v))) + ' ' + tspan(key) + '</span>';
  let html = '<div class="pass-badges">' + count('', c.installed, 'pPrograms') + count('ok', c.movable, 'pMovable');
  if (n(c.needs_admin) !== 0) html += count('warn', c.needs_admin, 'pAdmin');
  if (extra && extra.de_outro_pc === true) html += '<span class="badge info">' + tspan('pOtherPc') + '</span>';
  html += '</div>';
  if (extra && typeof extra.ja_existem_aqui === 'number') {
    html += '<div class="ok-msg" id="pass-here">' + esc(String(extra.ja_existem_aqui)) + ' ' + tspan('pAlreadyHere') + '</div>';
  }
  const body = '<pre class="pass-text" id="pass-text">' + esc(answer.text || '') + '</pre>';
  html += lang === 'pt' ? body : '<details class="pass-text-fold"><summary>' + tspan('pTextInPt') + '</summary>' + body + '</details>';
  if (answer.path) html += '<div class="note">' + tspan('pSavedAt') + ' <span class="mono">' + esc(answer.path) + '</span></div>';
  const box = $('pass-result');
  box.innerHTML = html;
  box.classList.remove('hidden');
}

async function passPreview() {
  clearFail('passport');
  try {
    const answer = await busyWhile($('btn-pass-preview'), () => invoke('passport_preview', {}));
    if (!answer) return;
    if (answer.suggested_path && !$('pass-out').value.trim()) $('pass-out').value = answer.suggested_path;
    renderPassport(answer);
  } catch (e) {
    failWhy('passport', 'pPreviewFailed', e);
  }
}

async function passSave() {
  clearFail('passport');
  const out = needField('passport', 'pass-out');
  if (!out) return;
  try {
    const answer = await busyWhile($('btn-pass-create'), () => invoke('passport_save', { out }));
    if (answer) renderPassport(answer);
  } catch (e) {
    failWhy('passport', 'pSaveFailed', e, out);
  }
}

async function passOpen() {
  clearFail('passport');
  const path = needField('passport', 'pass-file');
  if (!path) return;
  let answer;
  try {
    answer = await busyWhile($('btn-pass-open'), () => invoke('passport_open', { path }));
  } catch (e) {
    failWhy('passport', 'pOpenFailed', e, path);
    return;
  }
  if (!answer) return;
  renderPassport(answer, answer);
  await loadWingetPlan(path);
}

async function loadWingetPlan(path) {
  $('wg-result').classList.add('hidden');
  let rows;
  try {
    rows = await invoke('passport_winget_plan', { path });
  } catch (e) {
    // A plan that failed is said, not just left out.
    $('winget-wrap').classList.add('hidden');
    fail('passport', t('wgPlanFail') + ' ' + errText(e));
    return;
  }
  wgState.items = Array.isArray(rows) ? rows : [];
  wgState.chosen = new Set(wgState.items.filter((r) => !r.already_installed).map((r) => r.winget_id));
  $('winget-wrap').classList.remove('hidden');
  renderWingetList();
}

function updateWingetButtons() {
  const off = wgState.chosen.size === 0 || wgState.busy || wgState.items.length === 0;
  $('btn-wg-dry').disabled = off;
  $('btn-wg-run').disabled = off;
}

function renderWingetList() {
  const items = wgState.items;
  $('wg-count').textContent = items.filter((r) => !r.already_installed).length + ' ' + t('wgCount');
  const list = $('wg-list');
  if (!items.length) {
    list.innerHTML = '<div class="empty">' + esc(t('wgEmpty')) + '</div>';
    updateWingetButtons();
    return;
  }
  list.innerHTML = items.map((r, i) => {
    let detail;
    if (r.already_installed) detail = t('wgInstalled');
    else if (!r.movable) detail = t('wgBlocked') + (r.reason ? ' · ' + r.reason : '');
    else detail = r.winget_id;
    const badge = r.already_installed ? badgeHtml('ok', t('wgInstalled')) : badgeHtml(r.movable ? '' : 'warn', 'winget');
    return '<label class="crow"><input type="checkbox" data-wg="' + i + '"' +
      (wgState.chosen.has(r.winget_id) ? ' checked' : '') + (r.already_installed ? ' disabled' : '') + '>' +
      '<div class="cinfo"><div class="cname">' + esc(r.name) + '</div>' +
      '<div class="cnote mono">' + esc(r.winget_id + ' · ' + detail) + '</div></div>' + badge + '</label>';
  }).join('');
  list.querySelectorAll('[data-wg]').forEach((box) => {
    box.addEventListener('change', () => {
      const id = wgState.items[Number(box.dataset.wg)].winget_id;
      if (box.checked) wgState.chosen.add(id);
      else wgState.chosen.delete(id);
      updateWingetButtons();
    });
  });
  updateWingetButtons();
}

async function runWinget(forReal) {
  clearFail('passport');
  const ids = wgState.items.filter((r) => wgState.chosen.has(r.winget_id)).map((r) => [r.winget_id, r.name]);
  if (!ids.length) return;
  if (forReal && !(await confirm(t('wgConfirm')))) return;
  wgState.busy = true;
  updateWingetButtons();
  // The last run's rows go; while winget works the box says so.
  const box = $('wg-result');
  box.innerHTML = '<div class="crow"><span class="spin"></span><div class="cinfo"><div class="cname">' +
    esc(forReal ? t('wgRunning') : t('wgSimulating')) + '</div></div></div>';
  box.classList.remove('hidden');
  try {
    const results = await invoke('passport_winget_reinstall', { ids, forReal });
    box.innerHTML = (Array.isArray(results) ? results : []).map((r) =>
      '<div class="crow">' + (r.ok ? badgeHtml('ok', forReal ? t('wgRunOk') : t('wgSimOk')) : badgeHtml('bad', t('fail'))) +
      '<div class="cinfo"><div class="cname">' + esc(r.name) + '</div>' +
      '<div class="cnote mono wrap">' + esc(r.detail) + '</div></div></div>').join('');
    box.classList.remove('hidden');
  } catch (e) {
    box.classList.add('hidden');
    box.innerHTML = '';
    fail('passport', errText(e));
  } finally {
    wgState.busy = false;
    updateWingetButtons();
  }
}

function wirePassport() {
  $('btn-pass-preview').addEventListener('click', passPreview);
  $('btn-pass-create').addEventListener('click', passSave);
  $('btn-pass-open').addEventListener('click', passOpen);
  $('btn-wg-dry').addEventListener('click', () => runWinget(false));
  $('btn-wg-run').addEventListener('click', () => runWinget(true));
}

wirePassport();
