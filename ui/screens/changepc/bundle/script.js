// Change PC, bundle pane: its three steps.

function setBundleStep(n) {
  state.bundleStep = Number(n);
  showTab('data-bstep', state.bundleStep, 'bundle-view-', [1, 2, 3]);
}

function wireBundleSteps() {
  document.querySelectorAll('[data-bstep]').forEach((b) => {
    b.addEventListener('click', () => setBundleStep(Number(b.dataset.bstep)));
  });
}

wireBundleSteps();
