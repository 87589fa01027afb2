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
