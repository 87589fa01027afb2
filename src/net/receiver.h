// The receiving end of a LAN migration: announces itself, accepts senders one
// at a time, and writes what they send under one target folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "net/channel.h"
#include "net/discovery.h"
#include "net/socket.h"
#include "net/stats.h"
#include "util/error.h"
#include "util/stop_token.h"

namespace kibrax::net {

// Called on the server thread after every file received completely.
using ReceiveProgress = std::function<void(const ReceiveStats&)>;

struct ReceiverOptions {
    // Where the beacon goes; nothing sends none. Tests must aim at loopback.
    std::optional<BeaconTarget> beacon = BeaconTarget{};
    std::string bind_address = "0.0.0.0";
    // Wrong pairing codes tolerated before the run ends: a 6-digit code must
    // not be open to guessing.
    uint64_t max_pairing_refusals = 5;
    Millis handshake_timeout = kServerHandshakeDeadline;  // the whole handshake
    Millis command_timeout = Millis(120'000);   // peer silent between or inside commands
    bool stop_after_first_session = false;
};

inline constexpr std::string_view kPairingLimitText =
    "recepção encerrada após {} tentativas com código incorreto";

// A running receiver. join() waits for the server thread; it ends when the
// stop flag is set (or the pairing limit is reached, or after the first
// session when asked). Destroying an unjoined handle ends the run itself.
class ReceiverHandle {
public:
    ReceiverHandle(ReceiverHandle&&) noexcept;
    ReceiverHandle& operator=(ReceiverHandle&&) noexcept;
    ~ReceiverHandle();

    uint16_t port() const { return port_; }
    // The run's final numbers; an error when the server thread failed abnormally.
    Result<ReceiveStats> join();

private:
    friend Result<ReceiverHandle> start_receiver(std::string_view, uint16_t, std::string_view, StopToken,
                                                 ReceiveProgress, ReceiverOptions);
    ReceiverHandle() = default;
    uint16_t port_ = 0;
    std::shared_ptr<std::atomic<bool>> done_;
    std::future<ReceiveStats> result_;
    std::thread server_;
    std::thread beacon_;
};

// The folder is created when its parent exists. Fails with "pasta não
// existe: {}" when it is not a folder and can't be made one, and
// "não consegui abrir a porta {}" when the port cannot be bound; then nothing
// runs and nothing is announced. Port 0 lets the system choose (see port()).
// The flag behind `stop` must outlive the handle: its threads read it until
// they are joined.
Result<ReceiverHandle> start_receiver(std::string_view folder, uint16_t port, std::string_view code,
                                      StopToken stop, ReceiveProgress progress, ReceiverOptions options = {});

}  // namespace kibrax::net
