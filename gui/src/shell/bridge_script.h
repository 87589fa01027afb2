// The scripts put into the page before its own: the bridge object
// `window.nativeBridge` and the dialog script that replaces alert and confirm.
#pragma once

#include <string>

namespace kibrax::gui {

enum class Transport {
    WebKit,  // window.webkit.messageHandlers.kibrax, answered with a reply
    Http,    // POST /invoke and GET /events of the test host
};

// One script: the bridge over the given transport, then the dialog script.
std::string bridge_script(Transport transport);

}  // namespace kibrax::gui
