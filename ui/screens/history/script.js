// ---------------------------------------------------------------- history

// The last history_list answer.
const hist = { entries: [], totals: {}, file: '', loads: 0, lastUndo: null };

async function loadHistory() {
  clearFail('history');
  // Only the answer of the last load is drawn: a slow one must not replace
  // what a later limit asked for.
  const mine = ++hist.loads;
  let r;
  try {
    r = await invoke('history_list', { limit: Number($('hist-limit').value) });
  } catch (e) {
    if (mine === hist.loads) failWhy('history', 'hLoadFailed', e);
    return;
  }
  if (mine !== hist.loads) return;
  hist.entries = Array.isArray(r && r.entries) ? r.entries : [];
  hist.totals = (r && r.totals) || {};
  hist.file = (r && r.file) || '';
  renderHistory();
}

// The page's own names of the kinds of entry (the answer's label is Portuguese).
const HIST_KINDS = {
  move: 'hKindMove', unmove: 'hKindUnmove', image: 'hKindImage', volume: 'hKindVolume',
  clean: 'hKindClean', transfer: 'hKindTransfer', profile: 'hKindProfile', keys: 'hKindKeys',
};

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
    const kind = HIST_KINDS[e.kind] ? tspan(HIST_KINDS[e.kind]) : esc(e.kind_label);
    let html = '<div class="hist-item" data-hist-id="' + esc(e.id) + '"><div class="row-between"><div><b>' + kind + '</b>' +
      '<span class="note">' + esc(histWhen(e.ts)) + '</span></div>' +
      '<span class="badge ' + (e.ok ? 'ok' : 'bad') + '">' + tspan(e.ok ? 'hOk' : 'hFailed') + '</span></div>' +
      '<div class="hist-title">' + esc(e.title) + '</div>';
    if (undone.has(e.id)) {
      html += '<div class="note hist-undo">' + esc(t('hAlreadyUndone')) + '</div>';
    } else if (e.undo) {
      html += e.undo.exists
        ? '<div class="hist-undo"><button class="mini" data-hist-undo="' + esc(e.id) + '">' + esc(t('hUndo')) + '</button></div>'
        : '<div class="note hist-undo">' + esc(t('hJournalGone')) + '</div>';
    }
    // The answer of an undo stays under the entry that was clicked.
    if (hist.lastUndo && hist.lastUndo.id === e.id) html += '<div class="hist-undo-result">' + hist.lastUndo.html + '</div>';
    return html + '</div>';
  }).join('');
}

function histResult(html) {
  const line = $('hist-result');
  line.innerHTML = html;
  line.classList.remove('hidden');
}

// A preview counts the references, the user confirms, then the undo. What
// it answered is shown as the move screen shows it: an undo that did not
// finish says so, with its summary and problems, not as done.
async function histUndo(btn, id) {
  clearFail('history');
  hist.lastUndo = null;
  $('hist-result').classList.add('hidden');
  let r;
  try {
    r = await busyWhile(btn, async () => {
      const preview = await invoke('history_undo', { id, apply: false });
      if (!(await Promise.resolve(confirm(t('hConfirmUndo') + '\n' + preview.referencias + ' ' + t('hRefs'))))) return null;
      return invoke('history_undo', { id, apply: true });
    });
  } catch (e) {
    failWhy('history', 'hUndoFailed', e);
    return;
  }
  if (!r) return;
  const problems = Array.isArray(r.problemas) ? r.problemas : [];
  const finished = r.terminado !== false;
  const html = finished
    ? '<div class="ok-msg">' + tspan('hUndone') + ': ' + esc(String(r.referencias)) + ' ' +
      tspan('hRefs') + ' — <span class="mono">' + esc(r.journal) + '</span></div>' + undoOutcomeHtml(r, problems, true)
    : undoOutcomeHtml(r, problems, false);
  hist.lastUndo = { id, html };
  await loadHistory();
  // The programs are not where the other screens last saw them.
  try {
    await hook('moveMachineChanged');
  } catch (e) {
    failWhy('history', 'hReloadFailed', e);
  }
}

async function histClearOld() {
  clearFail('history');
  hist.lastUndo = null;
  $('hist-result').classList.add('hidden');
  if (!(await Promise.resolve(confirm(t('hConfirmClear'))))) return;
  try {
    const r = await busyWhile($('btn-hist-clear30'), () => invoke('history_clear', { olderThanDays: 30 }));
    histResult('<div class="ok-msg">' + esc(String(r.removidas)) + ' ' + tspan('hCleared') + '</div>');
  } catch (e) {
    failWhy('history', 'hClearFailed', e);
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
    if (b) histUndo(b, b.dataset.histUndo);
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
  $('rep-result').classList.add('hidden');
  const out = needField('report', 'rep-out');
  if (!out) return;
  const brand = $('rep-brand').value.trim();
  const passportPath = $('rep-passport').value.trim();
  try {
    const answer = await busyWhile($('btn-rep-gen'), () => invoke('report_generate', {
      out,
      brand: brand || null,
      passportPath: passportPath || null,
      openAfter: $('rep-open').checked,
    }));
    if (!answer) return;
    const box = $('rep-result');
    box.innerHTML = tspan('repSaved') + ' <span class="mono">' + esc(answer.path) + '</span>';
    box.classList.remove('hidden');
  } catch (e) {
    failWhy('report', 'repFailed', e, out);
  }
}

function wireReport() {
  $('btn-rep-gen').addEventListener('click', reportGenerate);
}

wireReport();
