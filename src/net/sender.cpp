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
    // Every command waits for its reply before the next one leaves, so a
    // refusal stops what would have followed it.
    Result<bool> send_tree(const Walked& w) {
        for (const std::string& dir : w.dirs) {
            if (stopped()) return true;
            KX_TRY(ch_.write_frame("MKDIR " + dir));
            KX_TRY(expect_ok());
            stats.dirs += 1;
        }
        for (const FileItem& item : w.files) {
            if (stopped()) return true;
            if (!KX_TRY(send_file(item))) return false;
        }
        return true;
    }

    // One file: CHECK, then FILE and its data only after READY, then its OK.
    // False when the run ended inside the file.
    Result<bool> send_file(const FileItem& item) {
        auto opened = fs::File::open(item.path, fs::File::Mode::Read);
        if (!opened.has_value()) {
            stats.errors.push_back(fmt::format("{}: {}", item.rel, opened.error().message()));
            stats.skipped += 1;
            return true;
        }
        fs::File& file = *opened;
        file.advise_sequential();
        const uint64_t size = file.size().value_or(item.size);

        KX_TRY(ch_.write_frame(fmt::format("CHECK {} {}", size, item.rel)));
        auto answer = KX_TRY(ch_.read_command());
        if (!answer) return fail("conexão encerrada durante CHECK de {}", item.rel);
        Command cmd = split_command(*answer);
        if (cmd.verb == "MATCH") {
            Sha256 sha;
            KX_TRY(digest_rest(file, sha));
            if (cmd.rest == sha.finish_hex()) {
                stats.resumed += 1;
                report();
                return true;
            }
            KX_TRY(file.seek(0));
        } else if (cmd.verb != "NEED") {
            return fail("remoto recusou CHECK de {}: {}", item.rel, *answer);
        }

        KX_TRY(ch_.write_frame(fmt::format("FILE {} {}", size, item.rel)));
        KX_TRY(expect_ready(item));
        const uint64_t sent = KX_TRY(send_data(file, size));
        if (sent != size) {
            if (!stats.cancelled) stats.errors.push_back(fmt::format("{}: enviado {} de {}", item.rel, sent, size));
            // The receiver still waits for the rest: the connection ends here.
            return false;
        }
        auto digest = std::make_shared<std::string>();
        digests_.end([digest](std::string hex) { *digest = std::move(hex); });
        KX_TRY(ch_.flush());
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

    // Asks for the digest of every file sent, one question at a time. A
    // receiver that goes away leaves the rest unverified.
    Status verify() {
        digests_.wait_idle();
        for (size_t i = 0; i < sent_.size(); ++i) {
            // A reset or an end here both mean the receiver went away.
            if (!ch_.write_frame("HASH " + sent_[i].rel).has_value()) return unverified_from(i);
            auto reply = ch_.read_command();
            if (!reply.has_value() || !*reply) return unverified_from(i);
            Command cmd = split_command(**reply);
            std::string theirs = "-";
            if (cmd.verb == "HASH") theirs = std::string(cmd.rest.substr(0, cmd.rest.find(' ')));
            if (theirs != *sent_[i].digest) stats.mismatched.push_back(sent_[i].rel);
        }
        return {};
    }

    Status unverified_from(size_t i) {
        for (; i < sent_.size(); ++i) stats.unverified.push_back(sent_[i].rel);
        stats.errors.push_back(
            fmt::format("o receptor encerrou a verificação; {} arquivo(s) não verificados", stats.unverified.size()));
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
