// Error values and Result<T>: how every fallible function of Kibrax reports.
#pragma once

#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kibrax {

// A message with an optional cause beneath it. The user sees message() only;
// the chain is for tests and for debugging.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    // An operating-system error: its text followed by " (os error N)".
    static Error os(int code) {
        char buf[256];
        // GNU strerror_r returns the text, which need not be buf.
        const char* text = strerror_r(code, buf, sizeof buf);
        Error e(fmt::format("{} (os error {})", text, code));
        e.os_code_ = code;
        return e;
    }
    // The same with a context phrase above it ("abrir C:\x").
    static Error os(int code, std::string context) { return Error(std::move(context), os(code)); }

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }
    // The os error code of the innermost os error of the chain, or 0.
    int os_code() const {
        int code = 0;
        for (const Error* e = this; e != nullptr; e = e->cause())
            if (e->os_code_ != 0) code = e->os_code_;
        return code;
    }

    // This error wrapped beneath a context phrase.
    Error context(std::string phrase) const& { return Error(std::move(phrase), *this); }
    Error context(std::string phrase) && { return Error(std::move(phrase), std::move(*this)); }

    // "outer: inner: innermost".
    std::string chain() const {
        std::string out = message_;
        for (const Error* e = cause(); e != nullptr; e = e->cause()) {
            out += ": ";
            out += e->message();
        }
        return out;
    }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    int os_code_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The failure value of a Result, with a formatted message.
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// A Result with its error (if any) wrapped beneath a context phrase.
template <class T>
Result<T> with_context(Result<T> r, std::string phrase) {
    if (!r.has_value()) return std::unexpected(std::move(r.error()).context(std::move(phrase)));
    return r;
}

}  // namespace kibrax

// KX_TRY(expr): the value of a Result, or return its error from the enclosing
// function. KX_TRY_CTX(expr, fmt, args...) wraps the error in a context phrase.
// Both work for Result<void> too (the expression then has type void).
#define KX_TRY(expr)                                                              \
    ({                                                                            \
        auto&& kx_try_r_ = (expr);                                                \
        if (!kx_try_r_.has_value()) return std::unexpected(std::move(kx_try_r_.error())); \
        ::kibrax::detail::take(std::move(kx_try_r_));                             \
    })

#define KX_TRY_CTX(expr, ...)                                                     \
    ({                                                                            \
        auto&& kx_try_r_ = (expr);                                                \
        if (!kx_try_r_.has_value())                                               \
            return std::unexpected(std::move(kx_try_r_.error()).context(fmt::format(__VA_ARGS__))); \
        ::kibrax::detail::take(std::move(kx_try_r_));                             \
    })

namespace kibrax::detail {
template <class T>
T take(std::expected<T, Error>&& r) { return std::move(*r); }
inline void take(std::expected<void, Error>&&) {}
}  // namespace kibrax::detail
