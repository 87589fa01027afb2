// The bridge to the program: commands, events, and the hooks screens define.

const bridge = window.nativeBridge;
const invoke = bridge && bridge.core && typeof bridge.core.invoke === 'function'
  ? bridge.core.invoke.bind(bridge.core)
  : () => Promise.reject('nativeBridge indisponível');
const listen = bridge && bridge.event && typeof bridge.event.listen === 'function'
  ? bridge.event.listen.bind(bridge.event)
  : null;

// Screens that are not part of this page yet simply do not define their
// functions; the frame calls them by name when they exist.
function hook(name, ...args) {
  const f = window[name];
  return typeof f === 'function' ? f(...args) : undefined;
}
