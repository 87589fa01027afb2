// Change PC, LAN pane: receive on this PC, or pair with and send to another.

// This PC's pairing code is fetched once per window and used by every receive.
const netState = { ready: false, busy: false, peers: [], token: '' };

function netErrText(e) {
  return e && typeof e === 'object' && e.message !== undefined ? e.message : String(e);
}

// The pane's own start; the bundle and passport panes get theirs by name.
function onMigrateTab(tab) {
  if (tab === 'lan') {
    if (!netState.ready) {
      netState.ready = true;
      loadNetInfo();
    }
  } else if (tab === 'bundle') {
    hook('onBundlePane');
  } else if (tab === 'passport') {
    hook('onPassportPane');
  }
}

// A port field's leading digits; nothing or 0 is the product's port.
// The port typed (its leading digits; 50506 when none or 0), or null when it
// is out of a port's range: the page says so rather than send what the
// command would refuse in its own words.
function netPortOf(id) {
  const n = parseInt($(id).value, 10);
  if (Number.isNaN(n) || n === 0) return 50506;
  return n >= 1 && n <= 65535 ? n : null;
}

async function loadNetInfo() {
  let info;
  try {
    info = await invoke('net_local', {});
  } catch (e) {
    fail('net', netErrText(e));
    return;
  }
  const base = state.info && state.info.default_folder ? String(state.info.default_folder) : '';
  $('net-folder').value = base + '\\Kibrax recebidos';
  $('net-port').value = String(info.port);
  $('net-port2').value = String(info.port);
  $('net-host').value = '';
  $('net-token2').value = '';
  $('net-me').innerHTML =
    '<div><div class="note" data-i18n="nCodes">' + esc(t('nCodes')) + '</div>' +
    '<div class="net-code" id="net-code">' + esc(info.token) + '</div></div>' +
    '<div class="kv"><span>IP</span><span class="mono">' + esc(info.ip === null || info.ip === undefined ? '—' : info.ip) + '</span>' +
    '<span>PC</span><span>' + esc(info.host) + '</span></div>';
  netState.token = String(info.token || '');
  renderPeers();
  updateNetButtons();
}

function renderPeers() {
  const box = $('net-peers');
  if (!netState.peers.length) {
    box.innerHTML = '<div class="note" data-i18n="nPeersNone">' + esc(t('nPeersNone')) + '</div>';
    return;
  }
  box.innerHTML = netState.peers.map((p, i) =>
    '<div class="peer" role="button" tabindex="0" data-peer="' + i + '">' +
    '<div><div class="peer-name">' + esc(p.name) + '</div><div class="peer-addr mono">' + esc(p.host) + ' · ' + esc(p.port) + '</div></div>' +
    '<span class="badge" data-i18n="nEnterCode">' + esc(t('nEnterCode')) + '</span></div>').join('');
}

function choosePeer(row) {
  const p = netState.peers[Number(row.dataset.peer)];
  if (!p) return;
  $('net-host').value = String(p.host);
  $('net-port2').value = String(p.port);
  document.querySelectorAll('#net-peers .peer').forEach((r) => r.classList.toggle('chosen', r === row));
  $('net-token2').focus();
  updateNetButtons();
}

async function scanPeers() {
  clearFail('net');
  try {
    const list = await busyWhile($('btn-net-scan'), () => invoke('net_discover', { seconds: 4 }));
    netState.peers = Array.isArray(list) ? list : [];
    renderPeers();
  } catch (e) {
    failWhy('net', 'nScanFailed', e);
  }
}

function updateNetButtons() {
  const source = $('net-source').value.trim();
  const host = $('net-host').value.trim();
  const code = $('net-token2').value.trim();
  // Blank fields are refused with their label when clicked.
  $('btn-net-send').disabled = netState.busy;
  $('net-hint').textContent = source ? source + ' → ' + (host || '?') : '';
}

function netChip(text, tone) {
  return '<span class="chip' + (tone ? ' ' + tone : '') + '">' + esc(text) + '</span>';
}

function netList(v) {
  return Array.isArray(v) ? v.map(String) : [];
}

function startReceive() {
  if (!netState.token) return;  // the load failed: its error stays shown
  clearFail('net');
  const folder = needField('net', 'net-folder');
  if (!folder) return;
  const port = netPortOf('net-port');
  if (port === null) {
    fail('net', t('nBadPort'));
    return;
  }
  $('btn-net-listen').disabled = true;
  $('btn-net-stop').classList.remove('hidden');
  $('net-recv-progress').classList.remove('hidden');
  $('net-recv-fill').style.width = '0%';
  $('net-recv-file').textContent = '';
  $('net-recv-stats').innerHTML = '<span class="spin"></span>' + esc(t('nListening'));
  // A new session starts empty: the last one's result goes.
  $('net-recv-result').classList.add('hidden');
  $('net-recv-result').innerHTML = '';
  // Pending for the receiver's whole life; the pane stays usable meanwhile.
  invoke('net_receive', { folder, port, token: netState.token })
    .then((r) => {
      renderReceiveResult(r);
      $('net-recv-stats').textContent = t('nStopped');
    })
    .catch((e) => {
      // Not open any more (or never was: a port in use, a missing folder).
      $('net-recv-progress').classList.add('hidden');
      $('net-recv-stats').textContent = '';
      failWhy('net', 'nReceiveFailed', e);
    })
    .finally(() => {
      $('btn-net-listen').disabled = false;
      $('btn-net-stop').classList.add('hidden');
    });
}

function renderReceiveResult(r) {
  const errors = netList(r.errors);
  const files = Number(r.files) || 0;
  let html = '<div class="row">' + badgeHtml(files ? 'ok' : 'warn', t('nReceived'));
  if (r.encrypted === true) html += badgeHtml('ok', t('nEncrypted'));
  html += netChip(files + ' ' + t('dFiles')) + netChip(fmtBytes(r.bytes));
  if (Number(r.pairing_refused) > 0) html += netChip(r.pairing_refused + ' ' + t('nPairRefused'), 'warn');
  html += '</div>';
  if (errors.length) html += '<details open><summary>' + errors.length + '</summary><pre>' + esc(errors.join('\n')) + '</pre></details>';
  const box = $('net-recv-result');
  box.innerHTML = html;
  box.classList.remove('hidden');
}

function onNetReceive(p) {
  if (!p) return;
  $('net-recv-fill').style.width = '100%';
  $('net-recv-file').textContent = p.files + ' ' + t('dFiles');
  $('net-recv-stats').textContent = fmtBytes(p.bytes);
}

async function stopReceive() {
  let stopped;
  try {
    stopped = await invoke('net_stop', {});
  } catch (e) {
    showUiError(netErrText(e));
    return;
  }
  $('net-recv-stats').textContent = stopped === true ? t('nStopped') : '';
}

async function startSend() {
  if (netState.busy) return;
  clearFail('net');
  $('net-send-result').classList.add('hidden');
  const source = needField('net', 'net-source');
  const host = source && needField('net', 'net-host');
  const token = host && needField('net', 'net-token2');
  if (!token) return;
  const port = netPortOf('net-port2');
  if (port === null) {
    fail('net', t('nBadPort'));
    return;
  }
  netState.busy = true;
  updateNetButtons();
  $('net-send-result').classList.add('hidden');
  $('net-send-progress').classList.remove('hidden');
  $('net-send-fill').style.width = '0%';
  $('net-send-stats').textContent = '';
  try {
    renderSendResult(await busyWhile($('btn-net-send'), () => invoke('net_send', { source, host, port, token })));
  } catch (e) {
    failWhy('net', 'nSendFailedHead', e);
  } finally {
    netState.busy = false;
    $('net-send-progress').classList.add('hidden');
    updateNetButtons();
  }
}

// A send with errors did not fully arrive: it reads as failed, never as sent.
function renderSendResult(r) {
  const errors = netList(r.errors);
  const mismatched = netList(r.mismatched);
  const unverified = netList(r.unverified);
  const files = Number(r.files) || 0;
  const bytesSent = Number(r.bytes) || 0;
  const seconds = Number(r.seconds) || 0;
  const failed = errors.length > 0;
  const label = failed ? t('nSendFailed') : r.cancelled ? t('dCancelled') : t('nSent');
  const tone = failed || mismatched.length ? 'bad' : r.cancelled ? 'warn' : 'ok';
  let html = '<div class="row">' + badgeHtml(tone, label);
  if (r.encrypted === true) html += badgeHtml('ok', t('nEncrypted'));
  html += netChip(files + ' ' + t('dFiles')) + netChip(fmtBytes(bytesSent));
  if (Number(r.resumed) > 0) html += netChip(r.resumed + ' ' + t('nResumed'));
  html += netChip(fmtBytes(seconds > 0 ? bytesSent / seconds : 0) + '/s');
  // Files the receiver never confirmed by digest are not counted as checked;
  // a resumed file is one whose digest the receiver matched.
  const resumed = Number(r.resumed) || 0;
  html += netChip(Math.max(0, files + resumed - mismatched.length - unverified.length) + ' ' + t('nVerified'));
  if (mismatched.length) html += netChip(mismatched.length + ' ' + t('nMismatch'), 'bad');
  if (unverified.length) html += netChip(unverified.length + ' ' + t('nUnverified'), 'warn');
  html += '</div>';
  if (errors.length) html += '<div class="err">' + esc(errors.join('\n')) + '</div>';
  if (mismatched.length) html += '<details><summary>' + esc(t('nMismatch')) + '</summary><pre>' + esc(mismatched.join('\n')) + '</pre></details>';
  if (unverified.length) html += '<details><summary>' + esc(t('nUnverified')) + '</summary><pre>' + esc(unverified.join('\n')) + '</pre></details>';
  const box = $('net-send-result');
  box.innerHTML = html;
  box.classList.remove('hidden');
}

function onNetSend(p) {
  if (!p) return;
  $('net-send-stats').textContent = p.files + ' ' + t('dFiles') + ' · ' + fmtBytes(p.bytes);
  // The events carry no total: the bar only shows that bytes are moving.
  $('net-send-fill').style.width = Number(p.bytes) % 100 === 0 ? '65%' : '100%';
}

async function stopSend() {
  try {
    await invoke('net_send_stop', {});
  } catch (e) {
    // The send answers either way.
  }
  $('net-send-stats').textContent = t('nStopping');
}

function wireNet() {
  $('btn-net-scan').addEventListener('click', scanPeers);
  $('btn-net-listen').addEventListener('click', startReceive);
  $('btn-net-stop').addEventListener('click', stopReceive);
  $('btn-net-send').addEventListener('click', startSend);
  $('btn-net-send-stop').addEventListener('click', stopSend);
  for (const id of ['net-source', 'net-host', 'net-port2', 'net-token2']) $(id).addEventListener('input', updateNetButtons);
  const peers = $('net-peers');
  peers.addEventListener('click', (ev) => {
    const row = ev.target.closest('.peer');
    if (row) choosePeer(row);
  });
  peers.addEventListener('keydown', (ev) => {
    const row = ev.target.closest('.peer');
    if (row && (ev.key === 'Enter' || ev.key === ' ')) {
      ev.preventDefault();
      choosePeer(row);
    }
  });
}

wireNet();
