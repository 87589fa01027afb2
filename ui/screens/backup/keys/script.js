// Backup, keys pane: this PC's product keys, masked until asked, and the
// keys file.

async function keysFind(reveal) {
  clearFail('backup');
  let list;
  try {
    list = await invoke('keys_find', { reveal });
  } catch (e) {
    fail('backup', errText(e));
    return;
  }
  const box = $('keys-result');
  box.innerHTML = (Array.isArray(list) ? list : []).map((k) =>
    '<div class="crow' + (k.found ? '' : ' risk') + '"><div class="cinfo"><div class="cname">' + esc(k.source) + '</div>' +
    '<div class="cnote">' + esc(k.note) + '</div></div><div class="csize mono">' + esc(k.value) + '</div></div>').join('');
  box.classList.remove('hidden');
  $('btn-keys-show').classList.remove('hidden');
  $('btn-keys-save').classList.remove('hidden');
}

async function keysSave() {
  clearFail('backup');
  const folder = state.info && state.info.default_folder ? String(state.info.default_folder) : '';
  try {
    const answer = await invoke('keys_save', { folder });
    const line = document.createElement('div');
    line.className = 'ok-msg';
    line.innerHTML = esc(t('bKeysSaved')) + ' <span class="mono">' + esc(answer.path) + '</span>';
    $('keys-result').appendChild(line);
  } catch (e) {
    fail('backup', errText(e));
  }
}

function wireKeys() {
  $('btn-keys-find').addEventListener('click', () => keysFind(false));
  $('btn-keys-show').addEventListener('click', () => keysFind(true));
  $('btn-keys-save').addEventListener('click', keysSave);
}

wireKeys();
