// The sender's run: connect, introduce, walk, folders, files, END,
// verification, BYE.
#include "net/sender.h"

#include <memory>
#include <string>
#include <vector>

#include "net/channel.h"
#include "net/chunk_worker.h"
#include "net/discovery.h"
#include "net/paths.h"
#include "platform/fs.h"
#include "platform/walk.h"
#include "platform/winpath.h"
#include "util/digest.h"
#include "util/text.h"

namespace kibrax::net {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 262'144;
constexpr auto kReportEvery = std::chrono::milliseconds(150);
// MKDIR and HASH commands in flight at once; their replies are small, so this
// many never fill the socket buffers of either end.
constexpr size_t kWindow = 64;
constexpr size_t kSmallChunk = 32 * 1024;

struct FileItem {
    std::string rel;   // slash form
    uint64_t size = 0;
    std::string path;
};

struct Walked {
    std::vector<std::string> dirs;
    std::vector<FileItem> files;
};

std::string slash_form(std::string s) {
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// Relative paths start with the source's own name; a drive root has none, so
// its contents go at the top level.
Walked walk_source(const std::string& source) {
    Walked w;
    const std::string name = winpath::file_name(winpath::trim_trailing_separators(source));
    auto relative = [&](const std::string& rel) {
        if (name.empty()) return slash_form(rel);
        return slash_form(rel.empty() ? name : name + "\\" + rel);
    };
    auto top = fs::stat_follow(source);
    if (top.has_value() && top->kind == fs::Kind::File) {
        if (!name.empty()) w.files.push_back({name, top->size, source});
        return w;
    }
    // The walk visits a folder before its contents and never follows a link
    // below the root; unreadable entries are passed over.
    (void)fs::walk(source, fs::WalkOptions{}, [&](const fs::WalkEntry& e) {
        std::string rel = relative(e.rel);
        if (rel.empty()) return true;
        if (e.kind == fs::Kind::Dir) w.dirs.push_back(std::move(rel));
        else if (e.kind == fs::Kind::File) w.files.push_back({std::move(rel), e.size, join_path(source, e.rel)});
        return true;
    });
    return w;
}

class Run {
public:
    Run(SecureChannel& ch, const std::atomic<bool>& stop, const SendProgress& progress,
        Clock::time_point& last_report)
        : ch_(ch), stop_(stop), progress_(progress), last_report_(last_report) {}

    SendStats stats;

    void report() {
        auto now = Clock::now();
        if (now - last_report_ < kReportEvery) return;
        last_report_ = now;
        if (progress_) progress_(stats);
    }

    // "OK..." or an error.
    Result<std::string> expect_ok() {
        auto reply = KX_TRY(ch_.read_command());
        if (!reply) return fail("conexão encerrada pelo receptor");
        std::string trimmed(trim_ascii(*reply));
        if (reply->size() >= 2 && reply->starts_with("OK")) return trimmed;
        return fail("remoto recusou: {}", trimmed);
    }

    bool stopped() {
        if (stop_.load()) stats.cancelled = true;
        return stats.cancelled;
    }

    // Sends the walk; false when the run ended inside a file (no END, no BYE).
    // Folders go a window at a time; the first refusal ends the run.
    Result<bool> send_tree(const Walked& w) {
        size_t asked = 0, answered = 0;
        while (answered < w.dirs.size()) {
            while (asked < w.dirs.size() && asked - answered < kWindow && !stopped())
                KX_TRY(ch_.queue_frame("MKDIR " + w.dirs[asked++]));
            KX_TRY(ch_.flush());
            if (answered == asked) return true;  // stopped
            KX_TRY(expect_ok());
            ++answered;
            stats.dirs += 1;
        }
        std::optional<Opened> next = KX_TRY(open_next(w.files, Flush::Now));
        while (next) {
            Opened current = std::move(*next);
            next.reset();
            bool go_on = KX_TRY(send_file(w.files, current, next));
            if (!go_on) return false;
            if (!next && !stats.cancelled) next = KX_TRY(open_next(w.files, Flush::Now));
        }
        return true;
    }

    struct Opened {
        size_t index = 0;
        fs::File file;
        uint64_t size = 0;
    };
    enum class Flush { Now, Later };

    // Opens the next file of the list that can be opened (the others are
    // counted as skipped) and asks the receiver whether it holds it. Nothing
    // when the list ends or the stop flag is seen.
    Result<std::optional<Opened>> open_next(const std::vector<FileItem>& files, Flush flush) {
        for (; cursor_ < files.size(); ++cursor_) {
            if (stopped()) return std::optional<Opened>();
            const size_t i = cursor_;
            auto file = fs::File::open(files[i].path, fs::File::Mode::Read);
            if (!file.has_value()) {
                stats.errors.push_back(fmt::format("{}: {}", files[i].rel, file.error().message()));
                stats.skipped += 1;
                continue;
            }
            file->advise_sequential();
            const uint64_t size = file->size().value_or(files[i].size);
            KX_TRY(ch_.queue_frame(fmt::format("CHECK {} {}", size, files[i].rel)));
            if (flush == Flush::Now) KX_TRY(ch_.flush());
            ++cursor_;
            return std::optional<Opened>(Opened{i, std::move(*file), size});
        }
        return std::optional<Opened>();
    }

    // One file whose CHECK is already on its way. While its data leaves, the
    // next file's CHECK goes with it (into `next`), so the receiver's answers
    // overlap with the sending instead of costing a round trip each.
    Result<bool> send_file(const std::vector<FileItem>& files, Opened& f, std::optional<Opened>& next) {
        const FileItem& item = files[f.index];
        // A stop seen after the question went out: its answer is dropped, so
        // that END's reply is END's, and the file is not sent.
        if (stopped()) return ch_.read_command().has_value();
        auto answer = KX_TRY(ch_.read_command());
        if (!answer) return fail("conexão encerrada durante CHECK de {}", item.rel);
        Command cmd = split_command(*answer);
        if (cmd.verb == "MATCH") {
            Sha256 sha;
            KX_TRY(digest_rest(f.file, sha));
            if (cmd.rest == sha.finish_hex()) {
                stats.resumed += 1;
                report();
                return true;
            }
            KX_TRY(f.file.seek(0));
        } else if (cmd.verb != "NEED") {
            return fail("remoto recusou CHECK de {}: {}", item.rel, *answer);
        }

        // A file of one frame follows its FILE command without waiting for
        // READY: the receiver just answered CHECK for the same path, so only a
        // stop (after which it reads nothing more) can make it refuse, and
        // the answer is still checked before the file counts. Larger files
        // wait, so a refusal never meets a stream of data.
        const bool wait_ready = f.size > kChunk;
        KX_TRY(ch_.queue_frame(fmt::format("FILE {} {}", f.size, item.rel)));
        // The command leaves now, so the receiver prepares the file while
        // this end reads and encrypts it.
        KX_TRY(ch_.flush());
        if (wait_ready) KX_TRY(expect_ready(item));

        const uint64_t sent = KX_TRY(send_data(f.file, f.size));
        if (sent != f.size) {
            if (!stats.cancelled) stats.errors.push_back(fmt::format("{}: enviado {} de {}", item.rel, sent, f.size));
            // The receiver still waits for the rest: the connection ends here.
            return false;
        }
        auto digest = std::make_shared<std::string>();
        digests_.end([digest](std::string hex) { *digest = std::move(hex); });
        next = KX_TRY(open_next(files, Flush::Later));
        KX_TRY(ch_.flush());
        if (!wait_ready) KX_TRY(expect_ready(item));
        KX_TRY(expect_ok());
        stats.files += 1;
        sent_.push_back({item.rel, std::move(digest)});
        report();
        return true;
    }

    Status expect_ready(const FileItem& item) {
        auto ready = KX_TRY(ch_.read_command());
        if (!ready) return fail("conexão encerrada ao preparar {}", item.rel);
        if (*ready != "READY") return fail("remoto recusou {}: {}", item.rel, *ready);
        return {};
    }

    // Queues the file's data in chunks; the bytes sent, fewer than size when
    // the file ended early or the stop flag was seen. Each chunk is read into
    // a buffer of the digest worker, which hashes it while this thread
    // encrypts and sends; the digest is only needed by the verification pass.
    Result<uint64_t> send_data(fs::File& file, uint64_t size) {
        // A file of one chunk goes in smaller frames, each sent at once, so the
        // receiver stores one frame while this end prepares the next: with one
        // frame per file the two ends would take turns.
        const bool small = size <= kChunk;
        const size_t chunk = small ? kSmallChunk : kChunk;
        digests_.begin();
        uint64_t sent = 0;
        while (sent < size) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(size - sent, chunk));
            std::span<uint8_t> buf = digests_.acquire();
            auto got = file.read(reinterpret_cast<char*>(buf.data()), want);
            if (!got.has_value()) {
                digests_.submit(0);
                return fail(std::move(got.error()));
            }
            const size_t n = *got;
            if (n == 0) {
                digests_.submit(0);
                break;
            }
            // The worker only reads the buffer, as the encryption does.
            digests_.submit(n);
            KX_TRY(ch_.queue_frame(std::span<const uint8_t>(buf.data(), n)));
            if (small && sent + n < size) KX_TRY(ch_.flush());
            sent += n;
            stats.bytes += n;
            if (stopped()) break;
        }
        return sent;
    }

    Status digest_rest(fs::File& file, Sha256& sha) {
        buf_.resize(kChunk);
        for (;;) {
            size_t n = KX_TRY(file.read(buf_.data(), buf_.size()));
            if (n == 0) return {};
            sha.update(buf_.data(), n);
        }
    }

    // Asks for the digest of every file sent, a window of questions at a
    // time. A receiver that goes away leaves the rest unverified.
    Status verify() {
        digests_.wait_idle();
        size_t asked = 0, answered = 0;
        auto unverified_from = [&](size_t i) {
            for (; i < sent_.size(); ++i) stats.unverified.push_back(sent_[i].rel);
            stats.errors.push_back(fmt::format("o receptor encerrou a verificação; {} arquivo(s) não verificados",
                                               stats.unverified.size()));
            return Status{};
        };
        while (answered < sent_.size()) {
            while (asked < sent_.size() && asked - answered < kWindow) {
                KX_TRY(ch_.queue_frame("HASH " + sent_[asked].rel));
                ++asked;
            }
            if (!ch_.flush().has_value()) return unverified_from(answered);
            // A reset or an end here both mean the receiver went away.
            auto reply = ch_.read_command();
            if (!reply.has_value() || !*reply) return unverified_from(answered);
            Command cmd = split_command(**reply);
            std::string theirs = "-";
            if (cmd.verb == "HASH") theirs = std::string(cmd.rest.substr(0, cmd.rest.find(' ')));
            if (theirs != *sent_[answered].digest) stats.mismatched.push_back(sent_[answered].rel);
            ++answered;
        }
        return {};
    }

    void mark_all_unverified() {
        for (const auto& s : sent_) stats.unverified.push_back(s.rel);
    }

private:
    struct Sent {
        std::string rel;
        std::shared_ptr<std::string> digest;  // filled in by the digest worker
    };
    SecureChannel& ch_;
    const std::atomic<bool>& stop_;
    const SendProgress& progress_;
    Clock::time_point& last_report_;
    std::vector<Sent> sent_;
    size_t cursor_ = 0;  // the next file of the list to open
    std::vector<char> buf_;
    // Last, so it finishes before what its callbacks fill goes away.
    DigestWorker digests_{16, kChunk};
};

}  // namespace

Result<SendStats> net_send_session(std::string_view source_text, std::string_view host_text, uint16_t port,
                                   std::string_view code, const std::atomic<bool>& stop,
                                   const SendProgress& progress, const SendOptions& options) {
    const std::string source(source_text);
    const std::string host(host_text);
    if (!fs::exists(source) || !fs::stat_follow(source).has_value()) return fail("não existe: {}", source);
    const auto started = Clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };

    auto stream = TcpStream::connect(host, port);
    if (!stream.has_value())
        return fail(Error(fmt::format("não consegui falar com {}:{}", host, port), std::move(stream.error())));
    auto ch = KX_TRY(client_handshake(std::move(*stream), code, options.handshake_timeout));
    ch.set_read_policy(WaitPolicy{options.reply_timeout});

    Clock::time_point local_clock = Clock::now() - std::chrono::seconds(1);
    Run run(ch, stop, progress, options.last_report ? *options.last_report : local_clock);
    KX_TRY(ch.write_frame("HELLO " + computer_name()));
    KX_TRY(run.expect_ok());

    Walked walked = walk_source(source);
    run.report();

    bool whole = KX_TRY(run.send_tree(walked));
    if (!whole) {
        run.mark_all_unverified();
        run.stats.seconds = seconds();
        return run.stats;
    }
    KX_TRY(ch.write_frame("END"));
    (void)run.expect_ok();
    if (run.stats.cancelled) {
        run.mark_all_unverified();
    } else {
        KX_TRY(run.verify());
    }
    (void)ch.write_frame("BYE");
    run.stats.seconds = seconds();
    return run.stats;
}

}  // namespace kibrax::net
