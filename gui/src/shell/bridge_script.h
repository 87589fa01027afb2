// The scripts put into the page before its own: the bridge object
// `window.nativeBridge` and the dialog script that replaces alert and confirm.
#pragma once

#include <string>

namespace kibrax::gui {

enum class Transport {
    WebKit,  // window.webkit.messageHandlers.kibrax, answered with a reply
    Http,    // POST /invoke and GET /events of the test host
};

// The bridge over the given transport.
std::string bridge_script(Transport transport);
// The dialog facility's script (after the bridge): alert and confirm as
// "plugin:dialog|message" calls, confirm answering a promise.
std::string dialog_init_script();

}  // namespace kibrax::gui
