// ---------------------------------------------------------------- history

// The last history_list answer.
const hist = { entries: [], totals: {}, file: '', loads: 0 };

async function loadHistory() {
  clearFail('history');
  // Only the answer of the last load is drawn: a slow one must not replace
  // what a later limit asked for.
  const mine = ++hist.loads;
  let r;
  try {
    r = await invoke('history_list', { limit: Number($('hist-limit').value) });
  } catch (e) {
    if (mine === hist.loads) fail('history', e);
    return;
  }
  if (mine !== hist.loads) return;
  hist.entries = Array.isArray(r && r.entries) ? r.entries : [];
  hist.totals = (r && r.totals) || {};
  hist.file = (r && r.file) || '';
  renderHistory();
}

function renderHistory() {
  $('hist-file').textContent = hist.file;
  $('hist-totals').textContent = (hist.totals.total || 0) + ' ' + t('hEntries') + ' · ' +
    (hist.totals.undoable || 0) + ' ' + t('hUndoable');
  const list = $('hist-list');
  if (!hist.entries.length) {
    list.innerHTML = '<div class="empty">' + esc(t('hEmpty')) + '</div>';
    return;
  }
  const undone = new Set();
  for (const e of hist.entries) {
    if (e.detail && typeof e.detail.desfeito === 'string') undone.add(e.detail.desfeito);
  }
  list.innerHTML = hist.entries.map((e) => {
    let html = '<div class="hist-item"><div class="row-between"><div><b>' + esc(e.kind_label) + '</b>' +
      '<span class="note">' + esc(histWhen(e.ts)) + '</span></div>' +
      (e.ok ? badgeHtml('ok', t('hOk')) : badgeHtml('bad', t('hFailed'))) + '</div>' +
      '<div class="hist-title">' + esc(e.title) + '</div>';
    if (undone.has(e.id)) {
      html += '<div class="note hist-undo">' + esc(t('hAlreadyUndone')) + '</div>';
    } else if (e.undo) {
      html += e.undo.exists
        ? '<div class="hist-undo"><button class="mini" data-hist-undo="' + esc(e.id) + '">' + esc(t('hUndo')) + '</button></div>'
        : '<div class="note hist-undo">' + esc(t('hJournalGone')) + '</div>';
    }
    return html + '</div>';
  }).join('');
}

function histResult(html) {
  const line = $('hist-result');
  line.innerHTML = html;
  line.classList.remove('hidden');
}

// A preview counts the references, the user confirms, then the undo.
async function histUndo(id) {
  clearFail('history');
  try {
    const preview = await invoke('history_undo', { id, apply: false });
    if (!(await Promise.resolve(confirm(t('hConfirmUndo') + '\n' + preview.referencias + ' ' + t('hRefs'))))) return;
    const r = await invoke('history_undo', { id, apply: true });
    histResult('<div class="ok-msg">' + esc(t('hUndone') + ': ' + r.referencias + ' ' + t('hRefs') + ' — ') +
      '<span class="mono">' + esc(r.journal) + '</span></div>');
  } catch (e) {
    fail('history', e);
    return;
  }
  loadHistory();
}

async function histClearOld() {
  clearFail('history');
  if (!(await Promise.resolve(confirm(t('hConfirmClear'))))) return;
  try {
    const r = await invoke('history_clear', { olderThanDays: 30 });
    histResult('<div class="ok-msg">' + esc(r.removidas + ' ' + t('hCleared')) + '</div>');
  } catch (e) {
    fail('history', e);
    return;
  }
  await loadHistory();
}

function wireHistory() {
  $('btn-hist-refresh').addEventListener('click', loadHistory);
  $('hist-limit').addEventListener('change', loadHistory);
  $('btn-hist-clear30').addEventListener('click', histClearOld);
  $('hist-list').addEventListener('click', (ev) => {
    const b = ev.target.closest('button[data-hist-undo]');
    if (b) histUndo(b.dataset.histUndo);
  });
}

wireHistory();

// History and reports: the HTML migration report card.

function reportDefaults() {
  const out = $('rep-out');
  if (out.value) return;
  const base = state.info && state.info.default_folder ? String(state.info.default_folder) : '';
  out.value = base ? base + '\\kibrax-relatorio.html' : 'kibrax-relatorio.html';
}

async function reportGenerate() {
  clearFail('report');
  const out = $('rep-out').value.trim();
  if (!out) return;
  const brand = $('rep-brand').value.trim();
  const passportPath = $('rep-passport').value.trim();
  const button = $('btn-rep-gen');
  button.disabled = true;
  try {
    const answer = await invoke('report_generate', {
      out,
      brand: brand || null,
      passportPath: passportPath || null,
      openAfter: $('rep-open').checked,
    });
    const box = $('rep-result');
    box.innerHTML = esc(t('repSaved')) + ' <span class="mono">' + esc(answer.path) + '</span>';
    box.classList.remove('hidden');
  } catch (e) {
    fail('report', errText(e));
  } finally {
    button.disabled = false;
  }
}

function wireReport() {
  $('btn-rep-gen').addEventListener('click', reportGenerate);
}

wireReport();
