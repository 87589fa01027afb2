// The bridge script. Both transports carry the same envelope: a call
// {"cmd", "args"} answered by {"ok": ANSWER} or {"err": TEXT}; events arrive
// through window.__kibraxEmit(name, payload).
#include "shell/bridge_script.h"

namespace kibrax::gui {

namespace {

// Opens a function that it does not close: the transport part adds send, subscribe and the closing
// line. A second run in the same page returns at once and keeps the first bridge and its handlers.
// settle tests for the presence of err, so even an empty error text rejects. emit walks a copy of
// the set, so handlers may unsubscribe meanwhile, and it rethrows a handler's error from a timer
// so that the others still run. listen wraps each handler, so one registered twice can be removed
// once.
constexpr const char* kCommon = R"JS(
(function () {
  if (window.nativeBridge) return;
  const handlers = new Map();
  function settle(text) {
    const reply = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
    return reply.ok;
  }
  function invoke(cmd, args) {
    // A dialog is asked in the page's language, so that its buttons speak it.
    if (String(cmd).indexOf('plugin:dialog|') === 0) {
      args = Object.assign({}, args, { lang: document.documentElement.lang || '' });
    }
    const body = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    return send(body).then(settle);
  }
  function emit(event, payload) {
    const set = handlers.get(event);
    if (!set) return;
    for (const h of Array.from(set)) {
      try { h({ event: event, payload: payload }); } catch (e) { setTimeout(function () { throw e; }); }
    }
  }
  function listen(event, handler) {
    let set = handlers.get(event);
    if (!set) { set = new Set(); handlers.set(event, set); subscribe(event); }
    const entry = function (e) { handler(e); };
    set.add(entry);
    return Promise.resolve(function () { set.delete(entry); });
  }
  Object.defineProperty(window, '__kibraxEmit', { value: emit });
  Object.defineProperty(window, 'nativeBridge', {
    value: Object.freeze({ core: Object.freeze({ invoke: invoke }), event: Object.freeze({ listen: listen }) }),
  });
)JS";

// postMessage itself gives the promise of the reply. subscribe has nothing to do, as events are
// pushed in through __kibraxEmit.
constexpr const char* kWebKit = R"JS(
  function send(body) { return window.webkit.messageHandlers.kibrax.postMessage(body); }
  function subscribe(event) {}
})();
)JS";

// listen calls subscribe only for the first handler of a name; that one listener serves them all
// through emit, so no handler runs twice for one event.
constexpr const char* kHttp = R"JS(
  function send(body) {
    return fetch('/invoke', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: body })
      .then(function (r) { return r.text(); });
  }
  // Opened at once, so that events sent right after a listen are not missed.
  const source = new EventSource('/events');
  function subscribe(event) {
    source.addEventListener(event, function (m) { emit(event, JSON.parse(m.data)); });
  }
})();
)JS";

// The dialog facility's page script: alert and confirm become native
// message boxes; confirm answers through a promise.
constexpr const char* kDialogInit = R"JS(
(function () {
  const invoke = window.nativeBridge.core.invoke;
  window.alert = function (message) {
    invoke('plugin:dialog|message', { message: String(message) });
  };
  window.confirm = function (message) {
    return invoke('plugin:dialog|message', { message: String(message), buttons: 'OkCancel' })
      .then(function (answer) { return answer === 'Ok'; });
  };
})();
)JS";

}  // namespace

// Reads nativeBridge as it loads, so it throws when run before the bridge. Page code must await
// confirm: the promise itself is truthy, even on Cancel.
std::string dialog_init_script() { return kDialogInit; }

std::string bridge_script(Transport transport) {
    std::string s = kCommon;
    s += transport == Transport::WebKit ? kWebKit : kHttp;
    return s;
}

}  // namespace kibrax::gui
