// The receiver's threads, its command loop and the path rule.
#include "net/receiver.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <unordered_map>

#include "net/channel.h"
#include "net/chunk_worker.h"
#include "net/paths.h"
#include "platform/fs.h"
#include "util/digest.h"

namespace kibrax::net {
namespace {

constexpr Millis kAcceptIdle{120};
constexpr Millis kStopGrace{2'000};

// The digest of a file this run wrote, valid while its size and time stay.
struct WrittenDigest {
    std::shared_ptr<std::string> digest;  // filled in by the digest worker
    uint64_t size = 0;
    int64_t mtime_ns = 0;
};
constexpr size_t kDigestCacheMax = 1'000'000;
// Files up to this size are written and digested on the connection's thread.
constexpr uint64_t kInlineMax = 1 << 20;

struct Context {
    std::string target;
    std::string code;
    StopFlag stop;
    std::shared_ptr<std::atomic<bool>> done;
    ReceiveProgress progress;
    ReceiverOptions options;
    ReceiveStats stats;
    std::unordered_map<std::string, WrittenDigest> written;
    bool stopping() const { return stop->load() || done->load(); }
};

enum class Outcome { Completed, Refused };

// Where a relative path lands under the target, and what is there now.
struct Resolved {
    std::string path;
    fs::Stat last;              // the last component, links not followed (Missing: nothing)
    bool parent_exists = false; // every folder on the way is already there
};

// The full path of rel under the target, or nothing when an existing folder
// on the way is a link or junction: received paths never leave the target
// through one. The last component may be a link only when `last_may_be_link`
// (a file written there replaces the link, it does not follow it).
std::optional<Resolved> resolve(const Context& ctx, const std::string& rel, bool last_may_be_link) {
    Resolved out{ctx.target, {}, false};
    size_t start = 0;
    for (;;) {
        size_t end = rel.find('\\', start);
        if (end == std::string::npos) end = rel.size();
        const bool last = end == rel.size();
        out.path = join_path(out.path, rel.substr(start, end - start));
        auto st = fs::stat(out.path);
        if (!st.has_value() || st->kind == fs::Kind::Missing) {
            // Nothing exists from here on; what is created is ours.
            out.path = join_path(ctx.target, rel);
            out.parent_exists = last;
            return out;
        }
        if (st->kind == fs::Kind::Link && !(last && last_may_be_link)) return std::nullopt;
        if (last) {
            out.last = *st;
            out.parent_exists = true;
            return out;
        }
        start = end + 1;
    }
}

// The file path minus its last component.
std::string parent_of(const std::string& path) {
    size_t cut = path.find_last_of(path.front() == '/' ? "/" : "\\/");
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// Beside the target, so the rename stays on one file system; short, so a
// target whose name is already near the limit still gets one.
std::string temp_name_for(const std::string& path) {
    uint8_t r[8];
    random_bytes(r, sizeof r);
    return join_path(parent_of(path), ".kibrax-" + to_hex(r, sizeof r) + ".part");
}

std::optional<uint64_t> parse_size(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

struct SizedPath {
    uint64_t size = 0;
    std::string_view path;
};
enum class SizedError { NoSpace, BadSize };
std::expected<SizedPath, SizedError> split_sized(std::string_view rest) {
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return std::unexpected(SizedError::NoSpace);
    auto size = parse_size(rest.substr(0, sp));
    if (!size) return std::unexpected(SizedError::BadSize);
    return SizedPath{*size, rest.substr(sp + 1)};
}

class Session {
public:
    Session(Context& ctx, SecureChannel& ch) : ctx_(ctx), ch_(ch) {}

    Status run() {
        // First command: HELLO.
        auto first = KX_TRY(ch_.read_command());
        if (!first) return {};
        if (split_command(*first).verb != "HELLO") return reply("ERR hello");
        KX_TRY(reply(fmt::format("OK {}", kProtocolId)));
        for (;;) {
            const WaitPolicy idle{ctx_.options.command_timeout, ctx_.stop.get(), Millis(0)};
            switch (ch_.wait_readable(idle)) {
                case WaitResult::Stopped:
                    (void)ch_.write_frame("ERR cancelled");
                    ch_.stream().shutdown_both();
                    return {};
                case WaitResult::TimedOut:
                    return fail("remetente inativo por {} s; conexão encerrada",
                                ctx_.options.command_timeout.count() / 1000.0);
                case WaitResult::Ready: break;
            }
            auto text = KX_TRY(ch_.read_command());
            if (!text) {
                (void)ch_.flush();
                ch_.stream().shutdown_both();
                return {};
            }
            if (trim_line_end(*text).empty()) continue;
            Command cmd = split_command(*text);
            if (cmd.verb == "BYE") {
                (void)ch_.flush();
                ch_.stream().shutdown_both();
                return {};
            }
            KX_TRY(dispatch(cmd));
        }
    }

private:
    Status reply(std::string_view text) { return ch_.write_frame(text); }

    Status refuse_path(std::string_view as_received) {
        ctx_.stats.refused.emplace_back(as_received);
        return reply("ERR path");
    }

    Status dispatch(const Command& cmd) {
        if (cmd.verb == "MKDIR") return mkdir(cmd.rest);
        if (cmd.verb == "FILE") return file(cmd.rest);
        if (cmd.verb == "CHECK") return check(cmd.rest);
        if (cmd.verb == "HASH") return hash(cmd.rest);
        if (cmd.verb == "END") return reply(fmt::format("OK {} {}", ctx_.stats.files, ctx_.stats.bytes));
        return reply("ERR unknown");
    }

    Status mkdir(std::string_view rest) {
        auto rel = check_relative_path(rest);
        if (!rel.has_value()) return refuse_path(rest);
        auto full = resolve(ctx_, *rel, false);
        if (!full) return refuse_path(rest);
        KX_TRY(fs::create_dirs(full->path));
        ctx_.stats.dirs += 1;
        return reply("OK");
    }

    Status check(std::string_view rest) {
        auto sized = split_sized(rest);
        if (!sized.has_value()) return reply(sized.error() == SizedError::NoSpace ? "ERR check" : "ERR size");
        auto rel = check_relative_path(sized->path);
        if (!rel.has_value()) return refuse_path(sized->path);
        auto full = resolve(ctx_, *rel, true);
        if (!full) return refuse_path(sized->path);
        // A link is never followed to answer for what lies outside the target.
        if (full->last.kind == fs::Kind::File && full->last.size == sized->size) {
            auto digest = digest_of(full->path, full->last);
            if (digest.has_value()) return reply("MATCH " + *digest);
        }
        return reply("NEED");
    }

    Status hash(std::string_view rest) {
        auto rel = check_relative_path(rest);
        if (rel.has_value()) {
            auto full = resolve(ctx_, *rel, true);
            if (full && full->last.kind == fs::Kind::File) {
                auto digest = digest_of(full->path, full->last);
                if (digest.has_value()) return reply(fmt::format("HASH {} {}", *digest, rest));
            }
        }
        return reply(fmt::format("HASH - {}", rest));
    }

    // A file this run wrote and nobody changed since has the digest taken
    // while it was written; anything else is read again.
    Result<std::string> digest_of(const std::string& path, const fs::Stat& st) {
        auto it = ctx_.written.find(path);
        if (it != ctx_.written.end() && it->second.size == st.size && it->second.mtime_ns == st.mtime_ns) {
            digests_.wait_idle();
            if (!it->second.digest->empty()) return *it->second.digest;
        }
        return sha256_file(path);
    }

    void remember(const std::string& path, std::shared_ptr<std::string> digest) {
        auto st = fs::stat(path);
        if (!st.has_value() || st->kind != fs::Kind::File) return;
        if (ctx_.written.size() >= kDigestCacheMax) ctx_.written.clear();
        ctx_.written[path] = WrittenDigest{std::move(digest), st->size, st->mtime_ns};
    }

    Status file(std::string_view rest) {
        auto sized = split_sized(rest);
        if (!sized.has_value()) return reply(sized.error() == SizedError::NoSpace ? "ERR file" : "ERR size");
        const std::string as_received(sized->path);
        auto rel = check_relative_path(as_received);
        if (!rel.has_value()) return refuse_path(as_received);
        auto resolved = resolve(ctx_, *rel, true);
        if (!resolved) return refuse_path(as_received);
        const std::string& full = resolved->path;
        if (!resolved->parent_exists) KX_TRY(fs::create_dirs(parent_of(full)));

        // The data goes to a temporary file that replaces the target only when
        // complete, so an interrupted transfer keeps the previous copy.
        const std::string temp = temp_name_for(full);
        auto out = fs::File::open(temp, fs::File::Mode::CreateNew);
        if (!out.has_value()) return fail(Error(fmt::format("criando {}", full), std::move(out.error())));
        ctx_.written.erase(full);
        auto digest = std::make_shared<std::string>();
        auto received = receive_data(*out, digest, sized->size, as_received);
        if (received.has_value()) received = out->close();
        if (received.has_value()) received = fs::rename(temp, full);
        if (!received.has_value()) {
            (void)out->close();
            (void)fs::remove_file(temp);
            return received;
        }
        remember(full, std::move(digest));
        ctx_.stats.files += 1;
        if (ctx_.progress) ctx_.progress(ctx_.stats);
        return reply("OK");
    }

    // Decrypts here; the digest worker hashes each frame meanwhile, and nobody
    // waits for the digest until it is asked for. Large files are written on
    // the writer thread as well, so decryption, writing and hashing overlap.
    Status receive_data(fs::File& out, const std::shared_ptr<std::string>& digest, uint64_t size,
                        const std::string& as_received) {
        KX_TRY(reply("READY"));
        // Data keeps flowing after a stop; a sender that goes quiet then is dropped.
        ch_.set_read_policy(WaitPolicy{ctx_.options.command_timeout, ctx_.stop.get(), kStopGrace});
        auto store = [&out](std::span<const uint8_t> chunk) -> Status {
            return out.write_all(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        };
        // Small files are written here: a hand-off per frame would cost more than it saves.
        const bool pipelined = size > kInlineMax;
        if (pipelined) writer_.begin(store);
        ChunkWorker::Guard guard{writer_};
        digests_.begin();
        uint64_t got = 0;
        while (got < size) {
            // Large files are decrypted straight into the writer's buffer.
            auto frame = KX_TRY(pipelined ? ch_.read_frame_into(writer_.acquire().data()) : ch_.read_frame());
            if (!frame)
                return fail("conexão encerrada antes do fim de {} (faltaram {} bytes)", as_received, size - got);
            if (frame->size() > size - got) return fail("quadro de dados excedeu o tamanho declarado de {}", as_received);
            if (pipelined) {
                writer_.submit(frame->size());
            } else {
                KX_TRY(store(*frame));
            }
            digests_.add(*frame);
            got += frame->size();
            ctx_.stats.bytes += frame->size();
        }
        KX_TRY(writer_.finish());
        digests_.end([digest](std::string hex) { *digest = std::move(hex); });
        return {};
    }

    Context& ctx_;
    SecureChannel& ch_;
    ChunkWorker writer_{16, kMaxPlaintext};
    DigestWorker digests_{16, kMaxPlaintext};
};

Result<Outcome> receiver_session(Context& ctx, TcpStream stream) {
    auto hs = KX_TRY(server_handshake(std::move(stream), ctx.code, ctx.stop.get(), ctx.options.handshake_timeout));
    if (!hs) return Outcome::Refused;
    SecureChannel& ch = *hs;
    ctx.stats.encrypted = true;
    ch.set_read_policy(WaitPolicy{ctx.options.command_timeout, ctx.stop.get(), kStopGrace});
    Session session(ctx, ch);
    KX_TRY(session.run());
    return Outcome::Completed;
}

// Anyone on the network can open connections that fail; the list they fill
// stays bounded.
constexpr size_t kMaxErrors = 1000;
void add_error(ReceiveStats& stats, std::string text) {
    if (stats.errors.size() < kMaxErrors) stats.errors.push_back(std::move(text));
    else if (stats.errors.size() == kMaxErrors) stats.errors.push_back("(outros erros omitidos)");
}

// A session that ended because the stop flag was set while it waited (in the
// handshake, or for HELLO) ended as asked: no error.
bool ended_by_stop(const Context& ctx, const Error& e) {
    if (!ctx.stopping()) return false;
    for (const Error* c = &e; c != nullptr; c = c->cause())
        if (c->message() == kStoppedText) return true;
    return false;
}

ReceiveStats receive_server_loop(Context& ctx, TcpListener listener) {
    while (!ctx.stopping()) {
        auto accepted = listener.accept();
        if (!accepted.has_value()) {
            add_error(ctx.stats, accepted.error().message());
            // An accept that keeps failing must not spin.
            std::this_thread::sleep_for(kAcceptIdle);
            continue;
        }
        if (!*accepted) {
            std::this_thread::sleep_for(kAcceptIdle);
            continue;
        }
        auto outcome = receiver_session(ctx, std::move(**accepted));
        if (!outcome.has_value()) {
            if (!ended_by_stop(ctx, outcome.error())) add_error(ctx.stats, outcome.error().message());
        } else if (*outcome == Outcome::Refused) {
            ctx.stats.pairing_refused += 1;
            if (ctx.stats.pairing_refused >= ctx.options.max_pairing_refusals) {
                ctx.stats.errors.push_back(fmt::format(fmt::runtime(kPairingLimitText), ctx.stats.pairing_refused));
                break;
            }
            continue;
        }
        if (ctx.options.stop_after_first_session && outcome.has_value()) break;
    }
    listener.close();
    return ctx.stats;
}

}  // namespace

Result<std::string> check_relative_path(std::string_view text) {
    auto refuse = [&] { return fail("caminho recusado: {}", text); };
    if (text.empty()) return refuse();
    if (text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return refuse();
    std::string s(text);
    for (char& c : s)
        if (c == '\\') c = '/';
    if (s.front() == '/') return refuse();
    if (s.find(':') != std::string::npos) return refuse();
    size_t start = 0;
    for (;;) {
        size_t end = s.find('/', start);
        std::string_view part = std::string_view(s).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..") return refuse();
        if (end == std::string::npos) break;
        start = end + 1;
    }
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

ReceiverHandle::ReceiverHandle(ReceiverHandle&&) noexcept = default;
ReceiverHandle& ReceiverHandle::operator=(ReceiverHandle&& other) noexcept {
    if (this != &other) {
        if (server_.joinable()) (void)join();
        port_ = other.port_;
        done_ = std::move(other.done_);
        result_ = std::move(other.result_);
        server_ = std::move(other.server_);
        beacon_ = std::move(other.beacon_);
    }
    return *this;
}

ReceiverHandle::~ReceiverHandle() {
    if (server_.joinable()) {
        done_->store(true);
        (void)join();
    }
}

Result<ReceiveStats> ReceiverHandle::join() {
    if (!server_.joinable()) return fail("o receptor já terminou");
    server_.join();
    // The beacon ends with the server thread, whatever ended that.
    done_->store(true);
    if (beacon_.joinable()) beacon_.join();
    try {
        return result_.get();
    } catch (const std::exception& e) {
        return fail("o receptor terminou de forma anormal: {}", e.what());
    } catch (...) {
        return fail("o receptor terminou de forma anormal");
    }
}

Result<ReceiverHandle> start_receiver(std::string_view folder, uint16_t port, std::string_view code,
                                      StopFlag stop, ReceiveProgress progress, ReceiverOptions options) {
    const std::string target(folder);
    if (!fs::is_dir(target)) return fail("pasta não existe: {}", folder);
    auto listener = TcpListener::bind(options.bind_address, port);
    if (!listener.has_value())
        return fail(Error(fmt::format("não consegui abrir a porta {}", port), std::move(listener.error())));
    KX_TRY(listener->set_nonblocking());
    uint16_t bound = listener->local_port().value_or(port);

    ReceiverHandle h;
    h.port_ = bound;
    h.done_ = std::make_shared<std::atomic<bool>>(false);
    if (options.beacon) h.beacon_ = spawn_beacon_thread(bound, stop, h.done_, *options.beacon);

    auto ctx = std::make_shared<Context>();
    ctx->target = target;
    ctx->code = std::string(code);
    ctx->stop = std::move(stop);
    ctx->done = h.done_;
    ctx->progress = std::move(progress);
    ctx->options = std::move(options);
    std::packaged_task<ReceiveStats()> task(
        [ctx, l = std::make_shared<TcpListener>(std::move(*listener))]() mutable {
            return receive_server_loop(*ctx, std::move(*l));
        });
    h.result_ = task.get_future();
    h.server_ = std::thread(std::move(task));
    return h;
}

}  // namespace kibrax::net
