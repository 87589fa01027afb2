// The receiver's threads and its command loop.
#include "net/receiver.h"

#include <chrono>
#include <cerrno>
#include <cstring>
#include <exception>
#include <condition_variable>
#include <deque>
#include <utility>
#include <mutex>

#include "net/channel.h"
#include "net/chunk_worker.h"
#include "net/paths.h"
#include "net/read_back.h"
#include "platform/fs.h"
#include "platform/winpath.h"
#include "transfer/file_digest.h"

namespace kibrax::net {
namespace {

constexpr Millis kAcceptIdle{120};
constexpr Millis kStopGrace{2'000};
// Files up to this size are written at once by the connection's thread:
// they come in a frame or two, and a hand-off would cost more than it saves.
// Larger ones are written on the writer thread while the next frame is
// decrypted.
constexpr uint64_t kWriteHereMax = 64 << 10;
// Files up to this size are read back whole once in place; larger ones are
// digested from the bytes written while they arrive.
constexpr uint64_t kReadWholeMax = 1 << 20;
// Files from this size are read ahead of their digest.
constexpr uint64_t kReadAheadFrom = 4 << 20;
constexpr size_t kReadAheadChunk = 1 << 20;
// Within a file, progress goes out at most this often.
constexpr auto kInFileReportEvery = std::chrono::milliseconds(150);
// The longest command worth reading: the verb, a size and the longest
// Windows path (32,767 UTF-16 units) in UTF-8.
constexpr size_t kMaxCommandBytes = 32 + 4 * 32'767;
// Handshakes served at once; further connections wait in the listen queue.
constexpr size_t kMaxPendingHandshakes = 8;
constexpr Millis kHandshakePoll{2};

// Anyone on the network can open connections that fail or send paths that
// are refused; the lists they fill stay bounded in count and in size.
constexpr size_t kMaxListed = 1000;
constexpr size_t kMaxListedBytes = 1 << 20;
struct BoundedList {
    std::vector<std::string>& list;
    std::string_view omitted;  // the last entry once the list is full
    size_t& bytes;
    void add(std::string text) {
        if (!list.empty() && list.back() == omitted) return;
        if (list.size() < kMaxListed && bytes + text.size() <= kMaxListedBytes) {
            bytes += text.size();
            list.push_back(std::move(text));
        } else {
            list.emplace_back(omitted);
        }
    }
};

struct Context {
    std::string target;
    std::string code;
    StopToken stop;
    std::shared_ptr<std::atomic<bool>> done;
    ReceiveProgress progress;
    ReceiverOptions options;
    ReceiveStats stats;
    size_t error_bytes = 0;
    size_t refused_bytes = 0;
    bool stopping() const { return stop.stopped() || done->load(); }
    void add_error(std::string text) { BoundedList{stats.errors, "(outros erros omitidos)", error_bytes}.add(std::move(text)); }
    void add_refused(std::string_view text) {
        BoundedList{stats.refused, "(outros caminhos omitidos)", refused_bytes}.add(std::string(text));
    }
};

enum class Outcome { Completed, Refused };

// The file path minus its last component.
std::string parent_of(const std::string& path) {
    size_t cut = path.find_last_of(path.front() == '/' ? "/" : "\\/");
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

// Decimal digits after an optional "+": a minus, a space or anything else is
// no size.
std::optional<uint64_t> parse_size(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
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
    ~Session() { drop_prepared(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Status run() {
        // First command: HELLO.
        auto first = KX_TRY(ch_.read_command());
        if (!first) return {};
        if (split_command(*first).verb != "HELLO") return reply("ERR hello");
        KX_TRY(reply(fmt::format("OK {}", kProtocolId)));
        for (;;) {
            // A command that is already there when the flag is set is not served.
            const WaitPolicy idle{ctx_.options.command_timeout, ctx_.stop, Millis(0)};
            const WaitResult waited = ctx_.stopping() ? WaitResult::Stopped : ch_.wait_readable(idle);
            if (waited == WaitResult::Stopped || ctx_.stopping()) {
                (void)ch_.write_frame("ERR cancelled");
                ch_.stream().shutdown_both();
                return {};
            }
            if (waited == WaitResult::TimedOut)
                return fail("remetente inativo por {} s; conexão encerrada",
                            ctx_.options.command_timeout.count() / 1000.0);
            auto text = KX_TRY(ch_.read_command());
            if (!text) {
                (void)ch_.flush();
                ch_.stream().shutdown_both();
                return {};
            }
            if (trim_line_end(*text).empty()) continue;
            if (text->size() > kMaxCommandBytes) {
                size_t cut = 64;
                while (cut > 0 && (static_cast<uint8_t>((*text)[cut]) & 0xC0) == 0x80) --cut;  // whole characters
                ctx_.add_refused(fmt::format("{}… ({} bytes)", text->substr(0, cut), text->size()));
                KX_TRY(reply("ERR path"));
                continue;
            }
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
        ctx_.add_refused(as_received);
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
        auto full = land_without_links(ctx_.target, *rel, LastLink::Refused);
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
        auto full = land_without_links(ctx_.target, *rel, LastLink::Allowed);
        if (!full) return refuse_path(sized->path);
        // A link is never followed to answer for what lies outside the target.
        if (full->last.kind == fs::Kind::File && full->last.size == sized->size) {
            auto digest = digest_on_disk(full->path, full->last.size);
            if (digest.has_value()) return reply("MATCH " + *digest);
        }
        // Its FILE comes next: the temporary file is made on the writer
        // thread while NEED and that command travel. Whatever fails there is
        // met again, and reported, by FILE.
        drop_prepared();
        if (!full->blocked && full->parent_exists && full->last.kind != fs::Kind::Dir) {
            writer_.post([this, path = full->path] {
                auto out = fs::File::create_beside(path);
                if (!out.has_value()) return;
                auto reader = out->reopen_read();
                prepared_.emplace(Prepared{path, std::move(*out), std::move(reader)});
            });
        }
        return reply("NEED");
    }

    // Removes a temporary file made for a FILE that did not come.
    void drop_prepared() {
        writer_.settle();
        if (!prepared_) return;
        const std::string temp = prepared_->out.path();
        (void)prepared_->out.close();
        prepared_.reset();
        (void)fs::remove_file(temp);
    }

    Status hash(std::string_view rest) {
        auto rel = check_relative_path(rest);
        if (rel.has_value()) {
            // A file this connection wrote and read back: its digest holds
            // while the path leads to the very version read, and no other
            // file has that version, wherever the way to it goes.
            if (auto kept = read_back_.digest_of(*rel, join_path(ctx_.target, *rel)))
                return reply(fmt::format("HASH {} {}", *kept, rest));
            auto full = land_without_links(ctx_.target, *rel, LastLink::Allowed);
            if (full && full->last.kind == fs::Kind::File) {
                auto digest = digest_on_disk(full->path, full->last.size);
                if (digest.has_value()) return reply(fmt::format("HASH {} {}", *digest, rest));
            }
        }
        return reply(fmt::format("HASH - {}", rest));
    }

    // The digest of what the file holds now, read from the disk every time.
    // A large file is read and digested on two threads, so the copy from
    // the disk cache overlaps the digest.
    Result<std::string> digest_on_disk(const std::string& path, uint64_t size_seen) {
        if (size_seen < kReadAheadFrom) return transfer::file_sha256(path);
        auto file = KX_TRY(fs::File::open(path, fs::File::Mode::Read));
        file.advise_sequential();
        reader_.begin(file, UINT64_MAX, kReadAheadChunk);
        return reader_.digest_rest();
    }

    Status file(std::string_view rest) {
        auto sized = split_sized(rest);
        if (!sized.has_value()) return reply(sized.error() == SizedError::NoSpace ? "ERR file" : "ERR size");
        const std::string as_received(sized->path);
        auto rel = check_relative_path(as_received);
        if (!rel.has_value()) return refuse_path(as_received);
        auto landing = land_without_links(ctx_.target, *rel, LastLink::Allowed);
        if (!landing) return refuse_path(as_received);
        const std::string& full = landing->path;

        // The data goes to a temporary file that replaces the target only when
        // complete, so an interrupted transfer keeps the previous copy. What
        // can't be created (a file where a folder should be, a folder where
        // the file goes, a name too long) is refused before any data comes,
        // and the session goes on.
        // What is written is read back through a handle of its own, for the
        // digest a verification asks for; without one, it reads the disk then.
        Result<fs::File> reader = fail("");
        auto out = [&]() -> Result<fs::File> {
            if (landing->blocked) return fail(*landing->blocked);
            if (landing->last.kind == fs::Kind::Dir) return fail(Error::os(EISDIR));
            writer_.settle();
            if (prepared_ && prepared_->full == full) {
                fs::File made = std::move(prepared_->out);
                reader = std::move(prepared_->reader);
                prepared_.reset();
                return made;
            }
            drop_prepared();
            if (!landing->parent_exists) KX_TRY(fs::create_dirs(parent_of(full)));
            auto made = KX_TRY(fs::File::create_beside(full));
            reader = made.reopen_read();
            return made;
        }();
        drop_prepared();
        if (!out.has_value()) {
            ctx_.add_error(Error(fmt::format("criando {}", full), std::move(out.error())).chain());
            return reply("ERR file");
        }
        const std::string temp = out->path();
        const bool growing = digested_while_written(sized->size) && reader.has_value();
        if (growing) read_back_.begin_growing();
        // The reading thread lets go of the file before it closes, however this ends.
        struct DropGrowing {
            ReadBack& read_back;
            ~DropGrowing() { read_back.drop_growing(); }
        } drop_growing{read_back_};
        auto received = receive_data(*out, sized->size, as_received, growing);
        if (received.has_value()) received = out->close();
        std::optional<ReadBack::Grown> grown;
        if (growing) {
            if (received.has_value()) grown = read_back_.finish_growing();
            else read_back_.drop_growing();
        }
        if (received.has_value()) received = put_in_place(temp, full, landing->last.kind == fs::Kind::Missing);
        if (!received.has_value()) {
            (void)out->close();
            (void)fs::remove_file(temp);
            return received;
        }
        // The version once in place: the digest stands for that version only.
        Result<fs::FileVersion> version = reader.has_value() ? fs::version_of(*reader) : fail("");
        ctx_.stats.files += 1;
        if (ctx_.progress) ctx_.progress(ctx_.stats);
        // The sender goes on at the reply; the reading back follows it.
        Status replied = reply("OK");
        if (version.has_value() && grown) {
            read_back_.queue_confirm(*rel, std::move(*reader), *version, std::move(*grown));
        } else if (version.has_value() && !growing) {
            read_back_.queue_whole(*rel, std::move(*reader), *version);
        }
        return replied;
    }

    // The complete file over its target. Where nothing was there, the
    // rename looks at nothing first; what appeared there meanwhile is
    // replaced, as an existing file is.
    static Status put_in_place(const std::string& temp, const std::string& full, bool was_missing) {
        if (was_missing) {
            Status placed = fs::rename_new(temp, full);
            if (placed.has_value() || placed.error().os_code() != EEXIST) return placed;
        }
        return fs::rename(temp, full);
    }

    static bool digested_while_written(uint64_t size) { return size > kReadWholeMax; }

    // Decrypts here; all but the smallest files are written on the writer
    // thread, so decryption and writing overlap, and the largest are
    // digested as they are written.
    Status receive_data(fs::File& out, uint64_t size, const std::string& as_received, bool read_back) {
        KX_TRY(reply("READY"));
        // Data keeps flowing after a stop; a sender that goes quiet then is
        // dropped, and the file it left unfinished is named.
        ch_.set_read_policy(WaitPolicy{ctx_.options.command_timeout, ctx_.stop, kStopGrace});
        uint64_t stored = 0;
        auto store = [&](std::span<const uint8_t> chunk) -> Status {
            KX_TRY(out.write_all(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
            stored += chunk.size();
            if (read_back) read_back_.fed(chunk);
            return {};
        };
        // The smallest files are gathered here and written at once, with
        // one system call.
        const bool pipelined = size > kWriteHereMax;
        if (!pipelined && gather_.empty()) gather_.resize(kWriteHereMax + kMaxPlaintext);
        if (pipelined) writer_.begin(store);
        ChunkWorker::Guard guard{writer_};
        uint64_t got = 0;
        auto last_report = std::chrono::steady_clock::now();
        while (got < size) {
            // Frames are decrypted straight into the writer's buffer, or
            // behind the small file's bytes before them.
            auto frame = ch_.read_frame_into(pipelined ? writer_.acquire().data() : gather_.data() + got);
            if (!frame.has_value() && ctx_.stopping() && frame.error().message() == kStoppedText)
                return fail("recepção parada antes do fim de {} (faltaram {} bytes)", as_received, size - got);
            if (!frame.has_value()) return fail(std::move(frame.error()));
            if (!*frame)
                return fail("conexão encerrada antes do fim de {} (faltaram {} bytes)", as_received, size - got);
            if ((*frame)->size() > size - got)
                return fail("quadro de dados excedeu o tamanho declarado de {}", as_received);
            if (pipelined) writer_.submit((*frame)->size());
            got += (*frame)->size();
            ctx_.stats.bytes += (*frame)->size();
            // A long file shows its progress before it ends.
            if (pipelined && ctx_.progress && got < size) {
                const auto now = std::chrono::steady_clock::now();
                if (now - last_report >= kInFileReportEvery) {
                    last_report = now;
                    ctx_.progress(ctx_.stats);
                }
            }
        }
        if (!pipelined && size > 0) KX_TRY(store(std::span<const uint8_t>(gather_.data(), size)));
        return writer_.finish();
    }

    // The temporary file made after a NEED, for the FILE expected next.
    struct Prepared {
        std::string full;
        fs::File out;
        Result<fs::File> reader;
    };
    std::optional<Prepared> prepared_;
    Context& ctx_;
    SecureChannel& ch_;
    ChunkWorker writer_{16, kMaxPlaintext};
    std::vector<uint8_t> gather_;  // a small file's bytes, written at once
    ReadAhead reader_{8, kReadAheadChunk};
    ReadBack read_back_;
};

Status receiver_session(Context& ctx, SecureChannel& ch) {
    ctx.stats.encrypted = true;
    ch.set_read_policy(WaitPolicy{ctx.options.command_timeout, ctx.stop, kStopGrace});
    Session session(ctx, ch);
    return session.run();
}

// Handshakes run on threads of their own, each within one deadline, so that
// strangers who are slow to shake hands cannot keep a paired PC waiting;
// the sessions they open are served one at a time on the server thread.
class Handshakes {
public:
    using Done = Result<std::optional<SecureChannel>>;

    Handshakes(std::string code, Millis deadline) : state_(std::make_shared<State>()) {
        state_->code = std::move(code);
        state_->deadline = deadline;
    }
    // Ends what still runs (within a tenth of a second) and waits for it.
    ~Handshakes() {
        state_->quit.store(true);
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, [&] { return state_->running == 0; });
    }
    Handshakes(const Handshakes&) = delete;
    Handshakes& operator=(const Handshakes&) = delete;

    size_t running() {
        std::lock_guard lock(state_->mu);
        return state_->running;
    }

    void start(TcpStream stream) {
        {
            std::lock_guard lock(state_->mu);
            state_->running += 1;
        }
        std::thread([state = state_, s = std::move(stream)]() mutable {
            Done done = [&]() -> Done {
                try {
                    return server_handshake(std::move(s), state->code, state->quit, state->deadline);
                } catch (const std::exception& e) {
                    return fail("{}", e.what());
                }
            }();
            std::lock_guard lock(state->mu);
            state->finished.push_back(std::move(done));
            state->running -= 1;
            state->cv.notify_all();
        }).detach();
    }

    // Ends what still runs and hands back every handshake that finished.
    std::deque<Done> finish() {
        state_->quit.store(true);
        std::unique_lock lock(state_->mu);
        state_->cv.wait(lock, [&] { return state_->running == 0; });
        return std::exchange(state_->finished, {});
    }

    // A finished handshake, waiting at most `limit` for one.
    std::optional<Done> take(Millis limit) {
        std::unique_lock lock(state_->mu);
        state_->cv.wait_for(lock, limit, [&] { return !state_->finished.empty(); });
        if (state_->finished.empty()) return std::nullopt;
        Done done = std::move(state_->finished.front());
        state_->finished.pop_front();
        return done;
    }

private:
    struct State {
        std::string code;
        Millis deadline{};
        std::atomic<bool> quit{false};
        std::mutex mu;
        std::condition_variable cv;
        size_t running = 0;
        std::deque<Done> finished;
    };
    std::shared_ptr<State> state_;
};

// A session that ended because the stop flag was set while it waited ended
// as asked: no error.
bool ended_by_stop(const Context& ctx, const Error& e) {
    if (!ctx.stopping()) return false;
    for (const Error* c = &e; c != nullptr; c = c->cause())
        if (c->message() == kStoppedText) return true;
    return false;
}

ReceiveStats receive_server_loop(Context& ctx, TcpListener listener) {
    Handshakes handshakes(ctx.code, ctx.options.handshake_timeout);
    while (!ctx.stopping()) {
        if (auto done = handshakes.take(Millis(0))) {
            if (!done->has_value()) {
                if (!ended_by_stop(ctx, done->error())) ctx.add_error(done->error().message());
                continue;
            }
            if (!**done) {
                ctx.stats.pairing_refused += 1;
                if (ctx.stats.pairing_refused >= ctx.options.max_pairing_refusals) {
                    ctx.stats.errors.push_back(
                        fmt::format(fmt::runtime(kPairingLimitText), ctx.stats.pairing_refused));
                    break;
                }
                continue;
            }
            auto served = receiver_session(ctx, ***done);
            if (!served.has_value() && !ended_by_stop(ctx, served.error())) ctx.add_error(served.error().message());
            if (ctx.options.stop_after_first_session && served.has_value()) break;
            continue;
        }
        if (handshakes.running() < kMaxPendingHandshakes) {
            auto accepted = listener.accept();
            if (!accepted.has_value()) {
                ctx.add_error(accepted.error().message());
                // An accept that keeps failing must not spin.
                std::this_thread::sleep_for(kAcceptIdle);
                continue;
            }
            if (*accepted) {
                handshakes.start(std::move(**accepted));
                continue;
            }
        }
        // Nothing to do yet: wait for a handshake to finish or a sender to come.
        if (handshakes.running() > 0) {
            listener.wait_acceptable(kHandshakePoll);
        } else {
            listener.wait_acceptable(kAcceptIdle);
        }
    }
    // A handshake that failed before the stop is still reported; those the
    // stop itself ended are no error.
    if (ctx.stopping()) {
        for (Handshakes::Done& done : handshakes.finish())
            if (!done.has_value() && !ended_by_stop(ctx, done.error())) ctx.add_error(done.error().message());
    }
    listener.close();
    return ctx.stats;
}

}  // namespace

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
                                      StopToken stop, ReceiveProgress progress, ReceiverOptions options) {
    const std::string target(folder);
    // The receive folder is made on the first receive, but only inside a
    // folder that is there: a mistyped drive or parent stays an error.
    const bool make = !fs::is_dir(target);
    if (make) {
        const std::string parent = winpath::parent(target);
        if (fs::exists(target) || parent.empty() || !fs::is_dir(parent)) return fail("pasta não existe: {}", folder);
    }
    auto listener = TcpListener::bind(options.bind_address, port);
    if (!listener.has_value())
        return fail(Error(fmt::format("não consegui abrir a porta {}", port), std::move(listener.error())));
    if (make) {
        auto made = fs::create_dir(target);
        if (!made.has_value()) return fail(Error(fmt::format("pasta não existe: {}", folder), std::move(made.error())));
    }
    KX_TRY(listener->set_nonblocking());
    uint16_t bound = listener->local_port().value_or(port);

    ReceiverHandle h;
    h.port_ = bound;
    h.done_ = std::make_shared<std::atomic<bool>>(false);
    if (options.beacon) h.beacon_ = spawn_beacon_thread(bound, stop, h.done_, *options.beacon);

    auto ctx = std::make_shared<Context>();
    ctx->target = target;
    ctx->code = std::string(code);
    ctx->stop = stop;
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
