// Backup, keys pane: this PC's product keys, masked until asked, and the
// keys file.

// The core names the places it reads and what each key is good for in
// Portuguese: the page shows its own words for them, in its language.
const KEYS_TEXTS = {
  'Windows (registro da instalação)': 'kSrcInstall',
  'Chave parcial que o Windows reporta': 'kSrcPartial',
  'Windows (firmware OEM)': 'kSrcFirmware',
  'Product ID do Windows': 'kSrcProductId',
  'serve para reinstalar a mesma edição': 'kNoteInstall',
  'este Windows não guarda a chave aqui: é licença digital (a chave está na sua conta Microsoft, ou no firmware em PCs de fábrica)': 'kNoteDigital',
  'os 5 últimos caracteres da chave em uso; serve para identificar a licença no suporte': 'kNotePartial',
  'chave gravada na placa; costuma valer para reinstalar': 'kNoteFirmware',
  'identificador da instalação, não é a chave de ativação': 'kNoteProductId',
  'não encontrado': 'kNotFound',
};

function keysTextHtml(text) {
  const key = KEYS_TEXTS[text];
  return key ? tspan(key) : esc(text);
}

async function keysFind(reveal) {
  clearFail('backup');
  let list;
  try {
    list = await busyWhile($(reveal ? 'btn-keys-show' : 'btn-keys-find'), () => invoke('keys_find', { reveal }));
  } catch (e) {
    failWhy('backup', '', e);
    return;
  }
  const box = $('keys-result');
  box.innerHTML = (Array.isArray(list) ? list : []).map((k) =>
    '<div class="crow' + (k.found ? '' : ' risk') + '"><div class="cinfo"><div class="cname">' + keysTextHtml(k.source) + '</div>' +
    '<div class="cnote">' + keysTextHtml(k.note) + '</div></div><div class="csize mono">' + keysTextHtml(k.value) + '</div></div>').join('');
  box.classList.remove('hidden');
  $('btn-keys-show').classList.remove('hidden');
  $('btn-keys-save').classList.remove('hidden');
}

async function keysSave() {
  clearFail('backup');
  const folder = state.info && state.info.default_folder ? String(state.info.default_folder) : '';
  try {
    const answer = await busyWhile($('btn-keys-save'), () => invoke('keys_save', { folder }));
    $('keys-result').querySelector('.ok-msg')?.remove();
    const line = document.createElement('div');
    line.className = 'ok-msg';
    line.innerHTML = tspan('bKeysSaved') + ' <span class="mono">' + esc(answer.path) + '</span>';
    $('keys-result').appendChild(line);
  } catch (e) {
    failWhy('backup', '', e, folder);
  }
}

function wireKeys() {
  $('btn-keys-find').addEventListener('click', () => keysFind(false));
  $('btn-keys-show').addEventListener('click', () => keysFind(true));
  $('btn-keys-save').addEventListener('click', keysSave);
}

wireKeys();
