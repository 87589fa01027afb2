// The sending end of a LAN migration: connects to a receiver, pushes one
// folder tree (or one file) with whole-file resume, and verifies every file
// it sent against the receiver's digest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "net/socket.h"
#include "net/stats.h"
#include "util/error.h"
#include "util/stop_token.h"

namespace kibrax::net {

// Called on the sending thread with the current numbers, at most every 150 ms.
using SendProgress = std::function<void(const SendStats&)>;

struct SendOptions {
    Millis handshake_timeout = Millis(30'000);
    Millis reply_timeout = Millis(120'000);  // a receiver silent this long fails the run
    // The time of the last progress report, read and updated in place; by
    // default the first report goes out at once.
    std::chrono::steady_clock::time_point* last_report = nullptr;
    // The clock the reports are timed by; tests give their own.
    std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};

// Sends `source` (a folder, a file, or a drive root whose contents go at the
// top level) to host:port with the pairing code, used exactly as given.
// The stop flag is read before each folder, before each file and after each
// chunk of data; a stop is no error (the result says cancelled). Fails with
// "não existe: {}", "não consegui falar com {}:{}", the handshake's texts and
// the protocol's; problems of single files go to the result's lists.
Result<SendStats> net_send_session(std::string_view source, std::string_view host, uint16_t port,
                                   std::string_view code, StopToken stop,
                                   const SendProgress& progress, const SendOptions& options = {});

}  // namespace kibrax::net
