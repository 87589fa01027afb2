/*
 * Builds errors from operating-system codes and walks an error's causes from the outermost inward,
 * to find a code or to join the messages.
 */
#include "util/error.h"

#include <cstring>

namespace kibrax {

Error Error::os(int code) {
    char buf[256];
    // GNU strerror_r returns the text, which may not be buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    Error e(fmt::format("{} (os error {})", text, code));
    e.os_code_ = code;
    return e;
}

int Error::os_code() const {
    int code = 0;
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        // Overwriting at each match leaves the innermost nonzero code.
        if (e->os_code_ != 0) code = e->os_code_;
    }
    return code;
}

std::string Error::chain() const {
    std::string out = message_;
    for (const Error* e = cause(); e != nullptr; e = e->cause()) {
        out += ": ";
        out += e->message();
    }
    return out;
}

}  // namespace kibrax
