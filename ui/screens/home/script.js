// Home: the drives strip, the migration shortcuts and the tools grid.

function systemDrive() {
  const sys = state.info && state.info.system_drive ? String(state.info.system_drive) : 'C:';
  return sys.toUpperCase().replace(/\\+$/, '');
}

function renderHomeDrives() {
  const strip = $('home-drives');
  if (!strip) return;
  const sys = systemDrive();
  const shown = disk.drives.filter((d) => d && (d.kind === 'fixed' || d.kind === 'removable'));
  if (!shown.length) {
    strip.innerHTML = '<div class="hdisk hdisk-empty">…</div>';
    return;
  }
  strip.innerHTML = shown.map((d) => {
    const letter = String(d.root || '').replace(/\\+$/, '');
    const isSys = letter.toUpperCase() === sys;
    const total = Number(d.total_bytes) || 0;
    const free = Number(d.free_bytes) || 0;
    const pct = total > 0 ? Math.min(100, (total - free) / total * 100) : 0;
    const fillCls = pct >= 92 ? 'fill bad' : pct >= 85 ? 'fill warn' : 'fill';
    const icoCls = pct >= 85 ? 'ico warn' : 'ico';
    const label = d.label ? String(d.label) : (isSys ? t('homeSystemTag') : 'Local Disk');
    const fsTag = d.filesystem ? String(d.filesystem) : 'NTFS';
    const btn = isSys
      ? '<button class="mini" data-home-drive="' + esc(letter) + '" data-home-sys="1">' + esc(t('homeFreeSpaceBtn')) + '</button>'
      : '<button class="mini" data-home-drive="' + esc(letter) + '">' + esc(t('homeMoveHereBtn')) + '</button>';
    return '<div class="hdisk" data-drive="' + esc(letter) + '">' +
      '<div class="hdisk-head"><svg class="' + icoCls + '"><use href="#i-drive"/></svg>' +
      '<span class="hdisk-name" title="' + esc(letter + ' · ' + label) + '">' + esc(letter + ' · ' + label) + '</span>' +
      '<span class="fs-tag">' + esc(fsTag) + '</span></div>' +
      '<div class="bar"><div class="' + fillCls + '" style="width:' + pct.toFixed(1) + '%"></div></div>' +
      '<div class="row-between hdisk-nums"><span><b class="num">' + esc(fmtBytes(free)) + '</b> ' + esc(t('driveFree')) + '</span>' +
      '<span class="muted num">' + esc(pct.toFixed(0) + '% · ' + fmtBytes(total)) + '</span></div>' +
      '<div class="hdisk-act">' + btn + '</div>' +
      '</div>';
  }).join('');
}

function updateHomeRole() {
  $('home-role-old').classList.toggle('active', state.role === 'old');
  $('home-role-new').classList.toggle('active', state.role === 'new');
}

function setRole(role) {
  state.role = role;
  updateHomeRole();
}

function homeDriveAction(btn) {
  const letter = btn.dataset.homeDrive;
  if (btn.dataset.homeSys) {
    state.cleanTab = 'junk';
    setView('clean');
    return;
  }
  const target = letter + '\\Apps';
  const input = $('move-to');
  if (input) input.value = target;
  move.to = target;
  setView('move');
}

function wireHome() {
  $('btn-home-refresh').addEventListener('click', async () => {
    await refreshDrives();
    renderHomeDrives();
  });
  $('btn-home-move').addEventListener('click', () => setView('move'));
  $('home-role-old').addEventListener('click', () => setRole('old'));
  $('home-role-new').addEventListener('click', () => setRole('new'));
  $('home-go-lan').addEventListener('click', () => {
    state.migTab = 'lan';
    setView('migrate');
    setTimeout(() => {
      const target = $(state.role === 'old' ? 'net-source' : 'btn-net-listen');
      if (target) target.focus();
    }, 50);
  });
  $('home-go-bundle').addEventListener('click', () => {
    state.migTab = 'bundle';
    state.bundleStep = state.role === 'old' ? 1 : 3;
    setView('migrate');
  });
  $('home-go-pass').addEventListener('click', () => {
    state.migTab = 'passport';
    setView('migrate');
  });
  $('home-drives').addEventListener('click', (ev) => {
    const btn = ev.target.closest('button[data-home-drive]');
    if (btn) homeDriveAction(btn);
  });
  const tools = {
    'qt-lan': () => { state.migTab = 'lan'; setView('migrate'); },
    'qt-winget': () => { state.migTab = 'passport'; setView('migrate'); },
    'qt-clean': () => { state.cleanTab = 'junk'; setView('clean'); },
    'qt-packs': () => setView('packs'),
    'qt-backup': () => { state.bkpTab = 'image'; setView('backup'); },
    'qt-rescue': () => setView('rescue'),
  };
  for (const [id, action] of Object.entries(tools)) $(id).addEventListener('click', action);
}

wireHome();
