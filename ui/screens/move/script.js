// Move apps: the program list, the target drive, risk check, simulation, the move and its undo.

// The list keeps its "…" until the first scan replaces this array.
const unscannedPrograms = state.programs;
// The results of the last run, for the buttons of their cards.
let moveResults = [];
// Counts selection changes: a risk check or simulation answered after one
// describes programs no longer selected, and is not drawn.
let moveSelectionGen = 0;

function listLength(v) {
  return Array.isArray(v) ? v.length : 0;
}

function programsByKey() {
  const map = new Map();
  for (const p of state.programs) map.set(selectionKey(p), p);
  return map;
}

function programRowHtml(p, selected) {
  const key = selectionKey(p);
  const on = selected.has(key);
  const blocker = p.relocate_blocker ? String(p.relocate_blocker) : '';
  const root = p.root ? String(p.root) : '';
  const tip = blocker ? t('doNotMove') + ': ' + blocker + '\n' + root : p.name + ' — ' + root;
  const hue = hueOf(p.name);
  const avatar = 'background:linear-gradient(135deg,hsl(' + hue + ',58%,44%),hsl(' + ((hue + 50) % 360) + ',62%,30%))';
  return '<label class="item' + (blocker ? ' blocked' : '') + (on ? ' on' : '') + '" title="' + esc(tip) + '">' +
    '<span><input type="checkbox" data-key="' + esc(encodeURIComponent(key)) + '"' + (on ? ' checked' : '') + '></span>' +
    '<span class="mv-prog"><span class="mv-icon"><span class="avatar" style="' + avatar + '">' + esc(initials(p.name)) + '</span>' +
    '<img alt="" data-icon-key="' + esc(iconKey(p)) + '"></span>' +
    '<span class="mv-name-wrap"><span class="mv-name"><b>' + esc(p.name) + '</b>' +
    (p.needs_admin === true ? '<span class="tag tag-admin">' + esc(t('admin')) + '</span>' : '') +
    (blocker ? '<span class="tag tag-block">' + esc(t('doNotMove')) + '</span>' : '') +
    '</span><span class="mv-pub">' + esc(p.publisher || '—') + '</span></span></span>' +
    '<span class="mv-ver">' + esc(p.version || '—') + '</span>' +
    '<span class="mv-arch">' + esc(p.arch || '') + '</span>' +
    '<span class="mv-size" title="' + esc(root) + '">' + esc(bytes(p.size_kb)) + '</span>' +
    '</label>';
}

// Draws the programs that match the filter into container; ticking one
// changes `selected` and calls onChange. Shared with the bundle pane.
function renderProgramRows(container, filterText, selected, onChange) {
  if (!container) return;
  const f = String(filterText || '').toLowerCase();
  const shown = state.programs.filter((p) => !f ||
    String(p.name || '').toLowerCase().includes(f) || String(p.publisher || '').toLowerCase().includes(f));
  if (!shown.length) {
    container.innerHTML = '<div class="empty">' + esc(t('nothing')) + '</div>';
    return;
  }
  container.innerHTML = shown.map((p) => programRowHtml(p, selected)).join('');
  container.querySelectorAll('input[type=checkbox][data-key]').forEach((box) => {
    box.addEventListener('change', () => {
      const key = decodeURIComponent(box.dataset.key);
      if (box.checked) selected.add(key);
      else selected.delete(key);
      box.closest('.item')?.classList.toggle('on', box.checked);
      if (typeof onChange === 'function') onChange();
    });
  });
  paintIcons();
}

function paintIcons() {
  document.querySelectorAll('img[data-icon-key]').forEach((img) => {
    const url = state.icons.get(img.dataset.iconKey);
    if (!url || img.dataset.shown === url) return;
    img.dataset.shown = url;
    const box = img.parentElement;
    img.onload = () => box.classList.add('has-img');
    img.onerror = () => box.classList.remove('has-img');
    img.src = url;
  });
}

// Icons of the listed programs not asked for yet, 8 per call, one call at a
// time. A rescan while a pass is still running waits for it, so it asks only
// for what that pass left.
let iconPass = Promise.resolve();
function loadIcons() {
  const pass = iconPass.then(loadIconsPass, loadIconsPass);
  iconPass = pass.catch(() => {});
  return pass;
}

async function loadIconsPass() {
  const todo = [];
  const seen = new Set();
  for (const p of state.programs) {
    const key = iconKey(p);
    if (state.icons.has(key) || seen.has(key)) continue;
    seen.add(key);
    todo.push(p);
  }
  for (let i = 0; i < todo.length; i += 8) {
    const batch = todo.slice(i, i + 8);
    let answer = null;
    try {
      answer = await invoke('app_icons', {
        requests: batch.map((p) => ({ icon: p.icon || '', root: p.root || '', name: p.name })),
      });
    } catch (e) {
      answer = null;
    }
    batch.forEach((p, j) => {
      const url = Array.isArray(answer) ? answer[j] : null;
      state.icons.set(iconKey(p), url ? url : null);
    });
    paintIcons();
  }
}

function renderList() {
  if (state.programs === unscannedPrograms) return;
  renderProgramRows($('list'), $('search').value, state.selected, selectionChanged);
  renderSelectionCount();
}

function renderSelectionCount() {
  const chip = $('sel-count');
  if (!chip) return;
  const n = state.selected.size;
  if (!n) {
    chip.textContent = t('noneSelected');
    chip.title = '';
    chip.classList.remove('on');
    return;
  }
  const byKey = programsByKey();
  let kb = 0;
  let some = false;
  let partial = false;
  for (const key of state.selected) {
    const p = byKey.get(key);
    if (!p || !(Number(p.size_kb) > 0)) {
      partial = true;
      continue;
    }
    kb += Number(p.size_kb);
    some = true;
  }
  let text = n + ' ' + t('selected');
  if (some) text += ' · ' + bytes(kb) + (partial ? '+' : '');
  chip.textContent = text;
  chip.title = partial ? t('sizePartialHint') : '';
  chip.classList.add('on');
}

function selectionChanged() {
  moveSelectionGen++;
  renderSelectionCount();
  move.needBytes = 0;
  if (move.plans) {
    move.plans = null;
    $('move-plan').innerHTML = '';
    $('move-plan').classList.add('hidden');
  }
  $('move-risk').innerHTML = '';
  $('move-risk').classList.add('hidden');
  updateMoveButtons();
  renderMoveDrives();
}

// What the selection needs: measured by the last simulation, else the sum of
// the sizes the programs report (complete only when each one reports one).
function moveNeedBytes() {
  if (move.needBytes) return { bytes: move.needBytes, complete: true, measured: true };
  const byKey = programsByKey();
  let total = 0;
  let complete = state.selected.size > 0;
  for (const key of state.selected) {
    const p = byKey.get(key);
    if (!p) continue;
    if (!(Number(p.size_kb) > 0)) {
      complete = false;
      continue;
    }
    total += Number(p.size_kb) * 1024;
  }
  return { bytes: total, complete, measured: false };
}

function defaultMoveTarget() {
  const sys = systemDrive();
  let best = null;
  for (const d of disk.drives) {
    if (!d || d.kind !== 'fixed') continue;
    const root = String(d.root || '').replace(/\\+$/, '');
    if (root.toUpperCase() === sys) continue;
    if (!best || (Number(d.free_bytes) || 0) > (Number(best.free_bytes) || 0)) best = d;
  }
  return best ? String(best.root).replace(/\\+$/, '') + '\\Apps' : '';
}

function ensureMoveTarget() {
  const input = $('move-to');
  if (!input) return;
  if (!input.value.trim()) {
    const def = defaultMoveTarget();
    if (def) {
      input.value = def;
      move.to = def;
    }
  } else {
    move.to = input.value.trim();
  }
}

function renderMoveDrives() {
  const box = $('move-drives');
  if (!box) return;
  const need = moveNeedBytes();
  const withRoom = Math.round(need.bytes * 1.05);
  const to = String(move.to || '').toUpperCase();
  const anySelected = state.selected.size > 0;
  box.innerHTML = disk.drives.filter((d) => d && (d.kind === 'fixed' || d.kind === 'removable')).map((d) => {
    const root = String(d.root || '');
    const letter = root.replace(/\\+$/, '');
    const free = Number(d.free_bytes) || 0;
    let fit = '';
    if (anySelected && need.complete) {
      fit = free >= withRoom
        ? '<span class="fit ok">' + esc(t('fitsHere')) + '</span>'
        : '<span class="fit bad">' + esc(t('missingSpace') + ' ' + fmtBytes(withRoom - free)) + '</span>';
    } else if (anySelected) {
      fit = '<span class="fit dim">' + esc(t('mvClickSimulate')) + '</span>';
    }
    const active = root && to.startsWith(root.toUpperCase());
    return '<button class="drive-chip' + (active ? ' active' : '') + '" data-move-drive="' + esc(letter) + '">' +
      '<b>' + esc(letter) + '</b><span class="num">' + esc(fmtBytes(free)) + '</span>' + fit + '</button>';
  }).join('');
}

function blockedSelection() {
  const byKey = programsByKey();
  const blocked = [];
  for (const key of state.selected) {
    const p = byKey.get(key);
    if (p && p.relocate_blocker) blocked.push(p.name + ': ' + p.relocate_blocker);
  }
  return blocked;
}

function updateMoveButtons() {
  if (!$('btn-move-run')) return;
  const blocked = blockedSelection();
  const anySelected = state.selected.size > 0;
  const target = String(move.to || '').trim();
  $('btn-move-unblock').classList.toggle('hidden', !blocked.length);
  $('btn-move-risk').disabled = !anySelected || move.busy;
  const ready = anySelected && target.length > 2 && !move.busy && !blocked.length;
  $('btn-move-plan').disabled = !ready;
  $('btn-move-run').disabled = !ready;
  let hint = '';
  if (blocked.length) {
    hint = t('doNotMove') + ' — ' + blocked.join(' | ');
  } else if (anySelected) {
    const need = moveNeedBytes();
    hint = '→ ' + (target || '?') +
      (need.complete ? ' · ' + (need.measured ? '' : '≈') + fmtBytes(need.bytes) : ' · ' + t('mvWillMeasure'));
  }
  $('move-hint').textContent = hint;
}

function setMoveBusy(busy) {
  move.busy = busy;
  updateMoveButtons();
}

function openMoveFeedback() {
  $('move-feedback-wrap')?.classList.remove('hidden');
}

function moveRequest() {
  return {
    selection: [...state.selected],
    to: $('move-to').value.trim(),
    verify: $('mv-verify').checked,
    fix_configs: $('mv-configs').checked,
    delete_source: $('mv-delete').checked,
    resume: $('mv-resume').checked,
    create_junction: $('mv-junction').checked,
  };
}

// A row whose label is the page's own text, following the language switch.
function kvRowKey(key, valueHtml) {
  return '<span>' + tspan(key) + '</span><span>' + valueHtml + '</span>';
}

function kvRow(label, valueHtml) {
  return '<span>' + esc(label) + '</span><span>' + valueHtml + '</span>';
}

function monoHtml(text) {
  return '<span class="mono">' + esc(text === undefined || text === null ? '' : text) + '</span>';
}

function foldHtml(summary, body) {
  return '<details><summary>' + esc(summary) + '</summary><pre>' + esc(body) + '</pre></details>';
}

// The plan's refusal of a program, "Name: reason", by the program's name.
function movePlanRefusals(errors) {
  const byApp = new Map();
  for (const e of Array.isArray(errors) ? errors : []) {
    const text = String(e);
    for (const p of state.programs) {
      const prefix = p.name + ': ';
      if (text.startsWith(prefix)) byApp.set(p.name, text.slice(prefix.length));
    }
  }
  return byApp;
}

// The risk check's findings come in the core's Portuguese; on the English
// page each known one reads in the page's words, with the detail the core
// put in parentheses.
const RISK_ENGLISH = {
  'no-root': 'riskNoRoot', 'store-package': 'riskStore', 'hardware-vendor': 'riskHardware', 'kernel-driver': 'riskKernelDriver',
  'anti-cheat': 'riskAntiCheat', 'steam-library': 'riskSteam', 'kernel-service': 'riskKernelService', service: 'riskService',
  running: 'riskRunning', 'needs-elevation': 'riskElevation',
};

function riskMessageHtml(f) {
  const text = String(f.message || '');
  if (lang === 'pt' || f.plan) return coreHtml(text);
  if (f.code === 'size') return esc(text.replace(' em ', ' in ').replace('arquivo(s)', 'file(s)'));
  const key = RISK_ENGLISH[f.code];
  if (!key) return esc(text);
  const detail = f.code === 'hardware-vendor' ? (/^é da (.+?) \(/.exec(text) || [])[1] : (/\(([^()]*)\)\s*$/.exec(text) || [])[1];
  return esc(t(key).replace('{detail}', detail || ''));
}

// What the risk box last showed, drawn again in the page's language.
let moveRiskShown = null;

function renderMoveRisk() {
  if (moveRiskShown && !$('move-risk').classList.contains('hidden')) renderRiskReports(moveRiskShown.reports, moveRiskShown.planErrors);
}

// A risk check beside a plan that refuses a program must not say it can go:
// the plan's refusal becomes the program's blocker there.
function renderRiskReports(reports, planErrors) {
  moveRiskShown = { reports, planErrors };
  const refusals = movePlanRefusals(planErrors);
  if (Array.isArray(reports) && refusals.size) {
    reports = reports.map((r) => {
      const why = refusals.get(r.app);
      if (!why) return r;
      const findings = [{ level: 'blocker', message: why, plan: true }, ...(Array.isArray(r.findings) ? r.findings : [])];
      return { ...r, verdict: 'donotmove', findings };
    });
  }
  const box = $('move-risk');
  if (!Array.isArray(reports) || !reports.length) {
    box.innerHTML = '';
    box.classList.add('hidden');
    return;
  }
  openMoveFeedback();
  const tag = (tone, key) => '<span class="badge' + (tone ? ' ' + tone : '') + '">' + tspan(key) + '</span>';
  let html = '<div class="mv-box"><div class="mv-box-title">' + tspan('mvRiskTitle') + '</div>';
  for (const r of reports) {
    const verdict = r.verdict === 'donotmove' ? tag('bad', 'mvRiskBlock')
      : r.verdict === 'withcare' ? tag('warn', 'mvRiskCare') : tag('ok', 'mvRiskReady');
    html += '<div class="mv-risk-app"><div class="row"><b>' + esc(r.app) + '</b>' + verdict + '</div>';
    const findings = Array.isArray(r.findings) ? r.findings : [];
    if (!findings.length) html += '<div class="note">' + tspan('mvRiskNone') + '</div>';
    for (const f of findings) {
      const level = f.level === 'blocker' ? tag('bad', f.plan ? 'mvRiskPlanBlock' : 'mvRiskBlocker')
        : f.level === 'attention' ? tag('warn', 'mvRiskAttention') : tag('', 'mvRiskInfo');
      const advice = lang !== 'pt' && RISK_ENGLISH[f.code] ? t(RISK_ENGLISH[f.code] + 'Advice') : f.advice;
      html += riskItemOpen(f.level) + level + ' <span>' + riskMessageHtml(f) + '</span>' +
        (advice ? '<div class="risk-advice">' + esc(advice) + '</div>' : '') + '</div>';
    }
    html += '</div>';
  }
  box.innerHTML = html + '</div>';
  box.classList.remove('hidden');
}

// A new run takes the cards of the last one away.
function clearMoveResults() {
  moveResults = [];
  $('move-result').innerHTML = '';
  $('move-result').classList.add('hidden');
}

async function runRiskCheck() {
  clearFail('move');
  clearMoveResults();
  setMoveBusy(true);
  const gen = moveSelectionGen;
  try {
    const answer = await moveBusyButton('btn-move-risk', () => invoke('check_risk', { selection: [...state.selected], from: null }));
    if (gen === moveSelectionGen) renderRiskReports(answer && answer.reports, move.plans && move.plans.errors);
  } catch (e) {
    failWhy('move', 'mvRiskFailed', e);
  }
  setMoveBusy(false);
}

// The button that started the screen's work spins until it ends; the
// screen's own busy state keeps every button off meanwhile.
function moveBusyButton(id, work) {
  const btn = $(id);
  btn.classList.add('busy');
  return Promise.resolve().then(work).finally(() => btn.classList.remove('busy'));
}

function planCardHtml(p) {
  let h = '<div class="mv-card"><div class="row-between"><b>' + esc(p.app) + '</b><span class="chip">' +
    esc(String(p.files)) + ' ' + tspan('dFiles') + ' · ' + esc(fmtBytes(p.bytes)) + '</span></div>';
  h += '<div class="kv">' + kvRowKey('mvFrom', monoHtml(p.old_root)) + kvRowKey('mvTo2', monoHtml(p.new_root)) + '</div>';
  if (listLength(p.registry)) {
    h += foldHtml(p.registry.length + ' ' + t('mvRegs'),
      p.registry.map((r) => r.where + ' :: ' + r.name + '\n  - ' + r.old + '\n  + ' + r.new).join('\n'));
  }
  if (listLength(p.shortcuts)) {
    h += foldHtml(p.shortcuts.length + ' ' + t('mvShort'), p.shortcuts.map((s) => s.lnk + '\n  -> ' + s.new).join('\n'));
  }
  if (listLength(p.links)) {
    h += foldHtml(p.links.length + ' PATH link(s)', p.links.map((l) => l.link + '\n  -> ' + l.new).join('\n'));
  }
  if (listLength(p.configs)) {
    h += foldHtml(p.configs.length + ' config(s)', p.configs.map((c) => c.file + ' (' + c.occurrences + ')').join('\n'));
  }
  if (listLength(p.warnings)) h += '<div class="err">' + esc(p.warnings.join('\n')) + '</div>';
  return h + '</div>';
}

// A plan with programs the native side refused cannot run as asked: its
// summary says so first, and no figure of it is shown as good news.
function renderMovePlan(answer) {
  const a = answer || {};
  openMoveFeedback();
  const box = $('move-plan');
  move.needBytes = Number(a.need_bytes) || 0;
  const plans = Array.isArray(a.plans) ? a.plans : [];
  const errors = Array.isArray(a.errors) ? a.errors : [];
  const margin = Number(a.need_with_margin) || 0;
  const fits = a.fits !== false;
  const runnable = fits && !errors.length && plans.length > 0;
  let kv = kvRow(t('mvTo2'), monoHtml(a.destination));
  if (plans.length) {
    kv += kvRow(t('mvWillOccupy'), esc(fmtBytes(margin) + ' ' + t('mvWithMargin')));
    if (typeof a.free_bytes === 'number') {
      const left = Math.abs(a.free_bytes - margin);
      kv += kvRow(t('mvFreeThere'), esc(fmtBytes(a.free_bytes)));
      kv += kvRow(t('mvLeftAfter'), '<span class="' + (fits ? (runnable ? 'mv-good' : '') : 'mv-bad') + '">' +
        esc(fmtBytes(left) + (fits ? '' : ' ' + t('missingSpace'))) + '</span>');
    } else {
      kv += kvRow(t('mvFreeThere'), esc(t('mvUnknown')));
    }
  }
  let regs = 0, shortcuts = 0, links = 0, configs = 0;
  for (const p of plans) {
    regs += listLength(p.registry);
    shortcuts += listLength(p.shortcuts);
    links += listLength(p.links);
    configs += listLength(p.configs);
  }
  if (plans.length) {
    kv += kvRow(t('mvRewrite'), esc([regs + ' ' + t('mvRegs'), shortcuts + ' ' + t('mvShort'),
      links + ' link(s)', configs + ' config(s)'].join(' · ')));
  }
  let html = '<div class="mv-box' + (runnable ? '' : ' mv-box-bad') + '"><div class="mv-box-title row">' + tspan('mvSummary') +
    (runnable ? '' : '<span class="badge bad">' + tspan('mvCannotRun') + '</span>') + '</div>';
  if (errors.length) {
    html += '<div class="err mv-plan-errors"><b>' + tspan('mvRefused') + '</b>' +
      errors.map((e) => '<div class="mv-plan-error">' + coreHtml(e) + '</div>').join('') + '</div>';
  }
  html += '<div class="kv">' + kv + '</div>';
  if (!fits) html += '<div class="err">' + esc(t('mvNoSpace')) + '</div>';
  const warnings = [];
  for (const p of plans) for (const w of (Array.isArray(p.warnings) ? p.warnings : [])) warnings.push(p.app + ': ' + w);
  if (warnings.length) html += '<div class="err">' + esc(t('mvCloseThese') + '\n' + warnings.join('\n')) + '</div>';
  if (plans.length) html += '<div class="note" style="margin-top:8px">' + esc(t('mvUndoNote')) + '</div>';
  html += '</div>';
  for (const p of plans) html += planCardHtml(p);
  box.innerHTML = html;
  box.classList.remove('hidden');
}

async function runSimulation() {
  clearFail('move');
  clearMoveResults();
  setMoveBusy(true);
  const req = moveRequest();
  const gen = moveSelectionGen;
  // The risk check beside the plan is a bonus: its failure is not shown.
  const risk = invoke('check_risk', { selection: req.selection, from: null }).catch(() => null);
  try {
    const plan = await moveBusyButton('btn-move-plan', () => invoke('move_plan', { req }));
    const reports = await risk;
    if (gen !== moveSelectionGen) {
      setMoveBusy(false);
      return;
    }
    move.plans = plan;
    if (reports) renderRiskReports(reports.reports, plan && plan.errors);
    renderMovePlan(plan);
    renderMoveDrives();
  } catch (e) {
    failWhy('move', 'mvPlanFailed', e);
  }
  setMoveBusy(false);
}

// A copy that did not finish is a failed move even when no error names it.
const INCOMPLETE_COPY = 'cópia incompleta: nada foi alterado na origem';

function resultCardHtml(r, i) {
  const failed = listLength(r.errors) > 0 || (Array.isArray(r.warnings) && r.warnings.includes(INCOMPLETE_COPY));
  let h = '<div class="mv-card" data-result="' + i + '"><div class="row"><b>' + esc(r.app) + '</b>' +
    '<span class="badge ' + (failed ? 'bad' : 'ok') + ' mv-result-badge">' + tspan(failed ? 'fail' : 'mvDone') + '</span></div>';
  if (r.new_root) {
    const source = r.junction_created ? 'mvJunctionCreated' : r.source_deleted ? 'mvDeleted' : 'mvKept';
    h += '<div class="kv">' + kvRowKey('mvFrom', monoHtml(r.old_root)) + kvRowKey('mvTo2', monoHtml(r.new_root)) +
      kvRowKey('dFiles', esc(r.files + ' (' + r.verified) + ' ' + tspan('dVerify') + ')') +
      kvRowKey('mvRegs', esc(String(r.registry_written))) + kvRowKey('mvShort', esc(String(r.shortcuts_written))) +
      kvRow('configs', esc(String(r.configs_written))) + kvRowKey('mvSource', tspan(source)) + '</div>';
  }
  if (failed) h += '<div class="err">' + esc(r.errors.join('\n')) + '</div>';
  if (listLength(r.warnings)) {
    h += '<div class="warnbox"><b>' + tspan('mvRunWarnings') + '</b><ul>' +
      r.warnings.map((w) => '<li>' + coreHtml(w) + '</li>').join('') + '</ul></div>';
  }
  let buttons = '';
  if (!failed && r.new_root) buttons += '<button class="primary mini" data-mv-launch="' + i + '" data-i18n="mvTestLaunch">' + esc(t('mvTestLaunch')) + '</button>';
  if (r.journal) buttons += '<button class="mini" data-mv-undo="' + i + '" data-i18n="mvUndo">' + esc(t('mvUndo')) + '</button>';
  if (buttons) h += '<div class="actions">' + buttons + '</div>';
  return h + '<div class="mv-undo-problems"></div><div class="mv-launch hidden"></div></div>';
}

// The results take the place of the simulation and of the risk check they
// followed, and come into view.
function renderMoveResults(answer) {
  const a = answer || {};
  moveResults = Array.isArray(a.results) ? a.results : [];
  let html = a.cancelled === true ? '<div class="warnbox">' + tspan('dCancelled') + '</div>' : '';
  html += moveResults.map(resultCardHtml).join('');
  move.plans = null;
  move.needBytes = 0;
  for (const id of ['move-plan', 'move-risk']) {
    $(id).innerHTML = '';
    $(id).classList.add('hidden');
  }
  const box = $('move-result');
  box.innerHTML = html;
  box.classList.remove('hidden');
  box.scrollIntoView({ block: 'nearest' });
}

async function reloadAfterChange() {
  await loadPrograms();
  await refreshDrives();
  renderMoveDrives();
}

async function runMove() {
  clearFail('move');
  if (!(await Promise.resolve(confirm(t('mvConfirm'))))) return;
  clearMoveResults();
  setMoveBusy(true);
  openMoveFeedback();
  $('move-result').classList.add('hidden');
  $('move-fill').style.width = '0%';
  $('move-current').textContent = '';
  $('move-stats').textContent = '';
  $('move-progress-wrap').classList.remove('hidden');
  try {
    const answer = await moveBusyButton('btn-move-run', () => invoke('move_run', { req: moveRequest() }));
    renderMoveResults(answer);
    await reloadAfterChange();
  } catch (e) {
    failWhy('move', 'mvRunFailed', e);
  }
  $('move-progress-wrap').classList.add('hidden');
  setMoveBusy(false);
}

function onMoveProgress(p) {
  if (!p) return;
  const total = Number(p.bytes_total) || 0;
  const done = Number(p.bytes_done) || 0;
  const pct = total > 0 ? Math.min(100, done * 100 / total) : 0;
  $('move-fill').style.width = pct.toFixed(1) + '%';
  $('move-current').textContent = p.app ? p.app + ' · ' + (p.current || '') : '';
  $('move-stats').textContent = pct.toFixed(1) + '% · ' + fmtBytes(done) + ' / ' + fmtBytes(total);
}

function stopMove() {
  invoke('cancel_move', {}).catch(() => {});
  $('move-stats').textContent = t('nStopping');
}

async function testLaunch(btn, r) {
  const out = btn.closest('.mv-card').querySelector('.mv-launch');
  btn.disabled = true;
  btn.classList.add('busy');
  btn.dataset.i18n = 'mvTestingLaunch';
  btn.textContent = t('mvTestingLaunch');
  try {
    const a = await invoke('launch_app', { appName: r.app, root: r.new_root });
    const badge = a.outcome === 'stayed' ? '<span class="badge ok">' + tspan('mvLaunchStayed') + '</span>'
      : a.outcome === 'exited' ? '<span class="badge warn">' + tspan('mvLaunchExited') + '</span>'
        : '<span class="badge bad">' + tspan('mvLaunchFailed') + '</span>';
    out.innerHTML = '<div class="row">' + badge + '<span>' + esc(a.detail || '') + '</span></div>' +
      '<div class="mono note">' + esc(a.exe || '') + '</div>';
  } catch (e) {
    out.innerHTML = badgeHtml('bad', String(e));
  }
  out.classList.remove('hidden');
  btn.classList.remove('busy');
  btn.dataset.i18n = 'mvTestLaunch';
  btn.textContent = t('mvTestLaunch');
  // A program undone meanwhile is not where the test would look.
  btn.disabled = btn.closest('.mv-card').classList.contains('mv-undone');
}

// An undo that finished turns the card into an undone one: its badge says
// so, and neither a test launch nor a second undo is offered. One that did
// not finish shows why and keeps its Undo for the retry.
async function undoMove(btn, r) {
  const card = btn.closest('.mv-card');
  clearFail('move');
  let a;
  try {
    a = await busyWhile(btn, () => invoke('move_undo', { journal: r.journal, forReal: true }));
  } catch (e) {
    failWhy('move', 'mvUndoFailed', e);
    return;
  }
  if (!a) return;
  const problems = Array.isArray(a.problemas) ? a.problemas : [];
  const finished = a.terminado !== false;
  card.querySelector('.mv-undo-problems').innerHTML = undoOutcomeHtml(a, problems, finished);
  if (finished) {
    card.classList.add('mv-undone');
    const badge = card.querySelector('.mv-result-badge');
    if (badge) {
      badge.className = 'badge info mv-result-badge';
      badge.innerHTML = tspan('mvUndoneBadge');
    }
    btn.disabled = true;
    delete btn.dataset.i18n;
    btn.innerHTML = esc(String(a.restauradas)) + ' ' + tspan('mvUndone');
    card.querySelectorAll('button[data-mv-launch]').forEach((b) => { b.disabled = true; });
  }
  try {
    await reloadAfterChange();
  } catch (e) {
    failWhy('move', 'mvReloadFailed', e);
  }
}

// What an undo answered, for the move card and the history alike: the
// summary when it did not finish, and its problems.
function undoOutcomeHtml(a, problems, finished) {
  if (finished && !problems.length) return '';
  let html = '<div class="warnbox">';
  if (!finished) html += '<b>' + tspan('mvUndoUnfinished') + '</b><div class="mono">' + esc(a.resumo || '') + '</div>';
  if (problems.length) html += problems.map(esc).join('<br>');
  return html + '</div>';
}

// The machine changed outside this screen (an undo from the history): the
// list is read again and what the screen showed of it goes.
async function moveMachineChanged() {
  move.plans = null;
  move.needBytes = 0;
  for (const id of ['move-plan', 'move-risk']) {
    $(id).innerHTML = '';
    $(id).classList.add('hidden');
  }
  clearMoveResults();
  await reloadAfterChange();
}

function wireMove() {
  $('search').addEventListener('input', renderList);
  $('btn-all').addEventListener('click', () => {
    const f = $('search').value.toLowerCase();
    for (const p of state.programs) {
      if (!f || String(p.name || '').toLowerCase().includes(f)) state.selected.add(selectionKey(p));
    }
    renderList();
    selectionChanged();
  });
  $('btn-none').addEventListener('click', () => {
    state.selected.clear();
    renderList();
    selectionChanged();
  });
  $('btn-move-unblock').addEventListener('click', () => {
    for (const p of state.programs) if (p.relocate_blocker) state.selected.delete(selectionKey(p));
    renderList();
    selectionChanged();
  });
  $('move-drives').addEventListener('click', (ev) => {
    const chip = ev.target.closest('button[data-move-drive]');
    if (!chip) return;
    const target = chip.dataset.moveDrive + '\\Apps';
    $('move-to').value = target;
    move.to = target;
    renderMoveDrives();
    updateMoveButtons();
  });
  $('move-to').addEventListener('input', () => {
    move.to = $('move-to').value;
    updateMoveButtons();
    renderMoveDrives();
  });
  for (const id of ['mv-verify', 'mv-configs', 'mv-delete', 'mv-resume']) $(id).addEventListener('change', updateMoveButtons);
  $('btn-move-risk').addEventListener('click', runRiskCheck);
  $('btn-move-plan').addEventListener('click', runSimulation);
  $('btn-move-run').addEventListener('click', runMove);
  $('btn-move-cancel').addEventListener('click', stopMove);
  $('btn-move-feedback-close').addEventListener('click', () => $('move-feedback-wrap').classList.add('hidden'));
  $('move-result').addEventListener('click', (ev) => {
    const launch = ev.target.closest('button[data-mv-launch]');
    if (launch) testLaunch(launch, moveResults[Number(launch.dataset.mvLaunch)]);
    const undo = ev.target.closest('button[data-mv-undo]');
    if (undo) undoMove(undo, moveResults[Number(undo.dataset.mvUndo)]);
  });
}

wireMove();
