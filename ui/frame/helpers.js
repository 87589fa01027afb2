// Helpers every screen uses: lookups, texts, formatting, errors, dialogs.

const $ = (id) => document.getElementById(id);

function t(key) {
  const table = STR[lang] || STR.pt;
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key;
}

function esc(value) {
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function fmtBytes(n) {
  if (n === null || n === undefined || n === '' || Number.isNaN(Number(n))) return '—';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = Number(n);
  let u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  const text = (v >= 100 || u === 0) ? v.toFixed(0) : v.toFixed(1);
  return text + ' ' + units[u];
}

function bytes(kb) {
  if (!kb) return '—';
  const mb = Number(kb) / 1024;
  if (!(mb >= 0)) return '—';
  return mb >= 1024 ? (mb / 1024).toFixed(1) + ' GB' : mb.toFixed(0) + ' MB';
}

function badgeHtml(tone, text) {
  const cls = ['ok', 'warn', 'bad', 'info'].includes(tone) ? 'badge ' + tone : 'badge';
  return '<span class="' + cls + '">' + esc(text) + '</span>';
}

function riskItemOpen(level) {
  const cls = level === 'blocker' || level === 'attention' ? level : 'info';
  return '<div class="risk-item risk-' + cls + '">';
}

function selectionKey(p) {
  return p.name + '||' + p.arch + '||' + p.key_path;
}

function iconKey(p) {
  return p.name + '||' + (p.root || '');
}

function initials(name) {
  const parts = String(name || '').split(/[^A-Za-z0-9]+/).filter(Boolean);
  if (!parts.length) return '?';
  return (parts[0][0] + (parts.length > 1 ? parts[1][0] : '')).toUpperCase();
}

function hueOf(name) {
  let h = 7;
  for (const ch of String(name || '')) h = (h * 31 + ch.charCodeAt(0)) % 360;
  return h;
}

function histWhen(ts) {
  try {
    const d = new Date(Number(ts) * 1000);
    if (Number.isNaN(d.getTime())) return String(ts);
    return d.toLocaleString();
  } catch (e) {
    return String(ts);
  }
}

function showUiError(message) {
  const text = String(message);
  console.error(text);
  const el = $('ui-error');
  if (!el) return;
  $('ui-error-text').textContent = t('uiBroke') + ' ' + text;
  el.classList.remove('hidden');
}

// The text of a rejected command (a text, or an Error from the bridge).
function errText(e) {
  return e && typeof e === 'object' && e.message !== undefined ? e.message : String(e);
}

function fail(where, message) {
  if (where === 'move') {
    if (typeof openMoveFeedback === 'function') openMoveFeedback();
    else $('move-feedback-wrap')?.classList.remove('hidden');
  }
  const box = $('err-' + where);
  if (!box) {
    showUiError(where + ': ' + message);
    return;
  }
  box.textContent = String(message);
  box.classList.remove('hidden');
}

function clearFail(where) {
  $('err-' + where)?.classList.add('hidden');
}

async function refreshDrives() {
  const list = await invoke('list_drives', {});
  disk.drives = Array.isArray(list) ? list : [];
  hook('renderDrives');
  renderHomeDrives();
  hook('renderRescueDriveChips');
}

// Fills input `inputId` with a path chosen in a native dialog.
async function pickInto(inputId, opts = {}) {
  const input = $(inputId);
  if (!input) return;
  const options = {
    multiple: false,
    directory: !!opts.folder,
    title: t('pickTitle'),
  };
  if (opts.filters && opts.filters.length) options.filters = opts.filters;
  const current = input.value.trim();
  if (current) options.defaultPath = current;
  let chosen;
  try {
    chosen = await invoke(opts.save ? 'plugin:dialog|save' : 'plugin:dialog|open', { options });
  } catch (e) {
    showUiError('dialog: ' + (e && e.message !== undefined ? e.message : String(e)));
    return;
  }
  if (chosen === null || chosen === undefined) return;
  input.value = String(chosen);
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

// "Kibrax Bundle:kbx|Imagem:kbi,zip" -> [{name, extensions}]
function parseFilters(spec) {
  if (!spec) return [];
  return spec.split('|').filter(Boolean).map((part) => {
    const colon = part.indexOf(':');
    const name = colon < 0 ? part : part.slice(0, colon);
    const exts = colon < 0 ? '' : part.slice(colon + 1);
    return { name, extensions: exts.split(',').map((x) => x.trim()).filter(Boolean) };
  });
}

// A page of the product's site: its root comes from the program (the same
// setting that decides which links open_external accepts).
function siteUrl(page) {
  return String(window.__kibraxSiteRoot || '') + page;
}

function openExternal(url) {
  return invoke('open_external', { url }).catch((e) => showUiError(String(e)));
}

// A text of the page drawn inside a result: it follows the language switch
// even after the result is drawn (applyLang rewrites every data-i18n).
function tspan(key) {
  return '<span data-i18n="' + esc(key) + '">' + esc(t(key)) + '</span>';
}

// Runs `work` with `btn` shown working: disabled and spinning until it ends,
// so a click made meanwhile starts nothing. A button already working ignores
// the call. What `work` answers is answered.
async function busyWhile(btn, work) {
  if (!btn) return work();
  if (btn.classList.contains('busy')) return undefined;
  btn.classList.add('busy');
  btn.disabled = true;
  btn.setAttribute('aria-busy', 'true');
  try {
    return await work();
  } finally {
    btn.classList.remove('busy');
    btn.removeAttribute('aria-busy');
    btn.disabled = false;
    // A screen whose buttons depend on its fields sets them again.
    btn.dispatchEvent(new CustomEvent('kx-idle', { bubbles: true }));
  }
}

// The label a field is shown with, without a trailing colon.
function fieldLabel(inputId) {
  const label = document.querySelector('label[for="' + inputId + '"]');
  const text = label ? label.textContent : (($(inputId) && $(inputId).placeholder) || inputId);
  return String(text).trim().replace(/:$/, '');
}

// The trimmed value of a field the command needs; a blank one is refused in
// `where`'s error box with the field's label, and answers null.
function needField(where, inputId) {
  const value = String(($(inputId) && $(inputId).value) || '').trim();
  if (value) return value;
  const label = document.querySelector('label[for="' + inputId + '"][data-i18n]');
  const box = $('err-' + where);
  if (box) {
    if (where === 'move') openMoveFeedback();
    box.innerHTML = tspan('fieldEmpty') + ' ' + (label ? tspan(label.dataset.i18n) : esc(fieldLabel(inputId)));
    box.classList.remove('hidden');
  } else {
    fail(where, t('fieldEmpty') + ' ' + fieldLabel(inputId));
  }
  $(inputId)?.focus();
  return null;
}

// Texts the core writes in English, each with the page's own line, shown
// before it on the Portuguese page; matched on their fixed part.
const CORE_LINES = [
  [/destination is the same as the current folder/, 'coreSameFolder'],
  [/extra directory does not exist/, 'coreExtraDirMissing'],
  [/its former content was not kept/, 'coreFormerNotKept'],
  [/is outside the standard Windows roots/, 'coreOutsideRoots'],
  [/^\d+ app\(s\), \d+ file\(s\)/, 'coreBundleCounts'],
];

// What the user can do about an error, by its cause: the page's own line,
// in either language.
const ERROR_HINTS = [
  [/^abrir .*\.kbx$/i, 'hintKbxNotPassport'],
  [/^(escrever|gravar|gravar relatório em|cannot create) /, 'hintWritePath'],
  [/^cannot open /, 'hintOpenPath'],
  [/File exists|os error 17|EEXIST/, 'hintFileInWay'],
  [/Is a directory|is a directory|os error 21|EISDIR/, 'hintIsFolder'],
  [/not a folder|Not a directory|os error 20|ENOTDIR/, 'hintNotFolder'],
  [/No such file or directory|os error 2\b|does not exist|não existe/, 'hintMissing'],
  [/Permission denied|Access is denied|os error 13|os error 5\b|EACCES/, 'hintDenied'],
  [/No space left|os error 28|ENOSPC/, 'hintNoSpace'],
  [/not a movable bundle|not a zip|zip/, 'hintNotBundle'],
  [/journal is not readable|cannot read journal|not a journal/, 'hintNotJournal'],
  [/not a passport|passport/, 'hintNotPassport'],
];

function firstMatch(table, text) {
  for (const [pattern, key] of table) if (pattern.test(String(text))) return key;
  return '';
}

// A core text drawn in a result: the page's own line first when the page is
// in Portuguese and has one (it follows the switch), then the text itself.
function coreHtml(text) {
  return coreLineHtml(text) + '<span class="core-text">' + esc(text) + '</span>';
}

// The page's own line for a core text in English alone ('' when none).
function coreLineHtml(text) {
  const key = firstMatch(CORE_LINES, text);
  return key ? '<span class="core-line" data-i18n="' + key + '" data-pt-only>' + esc(lang === 'pt' ? t(key) : '') + '</span>' : '';
}

// A refusal in `where`'s box: the page's words (`headKey`), the command's
// text with its cause and object, and what the user can do about it. A
// text that names no path at all gets the one the command was given
// (`object`).
function failWhy(where, headKey, e, object) {
  let text = errText(e);
  if (object && !/[A-Za-z]:\\|\\\\|\//.test(text)) text += ' — ' + object;
  const hint = firstMatch(ERROR_HINTS, text);
  const box = $('err-' + where);
  if (!box) {
    fail(where, t(headKey) + ' ' + text);
    return;
  }
  if (where === 'move') openMoveFeedback();
  box.innerHTML = (headKey ? tspan(headKey) + '\n' : '') + esc(text) + (hint ? '\n' + tspan(hint) : '');
  box.classList.remove('hidden');
}
