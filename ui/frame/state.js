// The page's state shared by the frame and the screens.

let lang = 'pt';

const state = {
  view: 'home',
  migTab: 'lan',
  bundleStep: 1,
  cleanTab: 'junk',
  bkpTab: 'image',
  role: 'old',
  info: null,
  programs: [],
  selected: new Set(),
  bundleSelected: new Set(),
  // The bundle pane's long job now ('apply', 'rollback' or ''), and whose bar it shows.
  bundleRunning: '',
  bundleBar: '',
  plan: null,
  paths: {},
  icons: new Map(),
};

// Shared with the screens that show drives; `drives` is the DriveInfo list.
const disk = { drives: [] };
// The move screen's state; the home shortcuts write its target.
const move = { to: '', plans: null, busy: false, needBytes: 0 };
