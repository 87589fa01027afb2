// Running a function on the GLib main loop, the program's main thread (the
// window's and the test host's alike).
#pragma once

#include <functional>
#include <utility>

#include <glib.h>

namespace kibrax::gui {

inline void run_on_glib_main(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT,
                               [](gpointer p) -> gboolean {
                                   (*static_cast<std::function<void()>*>(p))();
                                   return G_SOURCE_REMOVE;
                               },
                               heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace kibrax::gui
