// The sender's run: connect, introduce, walk, folders, files, END,
// verification, BYE.
#include "net/sender.h"

#include <array>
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
    // Names the wire's UTF-8 commands cannot carry: each such file, or
    // folder with everything below it, is left out and named here.
    std::vector<std::string> unsendable;
    uint64_t unsendable_files = 0;
};

constexpr std::string_view kNotUtf8Text = "{}: o nome não é UTF-8 válido e não pode ir pela rede";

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
        if (name.empty()) return w;
        if (is_valid_utf8(name)) {
            w.files.push_back({name, top->size, source});
        } else {
            w.unsendable.push_back(fmt::format(fmt::runtime(kNotUtf8Text), name));
            w.unsendable_files = 1;
        }
        return w;
    }
    // A folder left out, and the files below it, which the walk lists right
    // after it.
    struct Unsent {
        std::string prefix;  // "folder/"
        uint64_t files = 0;
    };
    std::optional<Unsent> unsent;
    auto close_unsent = [&] {
        if (!unsent) return;
        std::string folder = unsent->prefix.substr(0, unsent->prefix.size() - 1);
        w.unsendable.push_back(fmt::format(fmt::runtime(kNotUtf8Text), folder) +
                               fmt::format(" ({} arquivo(s) nela não enviados)", unsent->files));
        w.unsendable_files += unsent->files;
        unsent.reset();
    };
    // The walk visits a folder before its contents and never follows a link
    // below the root; unreadable entries are passed over.
    (void)fs::walk(source, fs::WalkOptions{}, [&](const fs::WalkEntry& e) {
        std::string rel = relative(e.rel);
        if (rel.empty()) return true;
        if (unsent && rel.starts_with(unsent->prefix)) {
            if (e.kind == fs::Kind::File) unsent->files += 1;
            return true;
        }
        close_unsent();
        if (e.kind != fs::Kind::Dir && e.kind != fs::Kind::File) return true;
        if (!is_valid_utf8(rel)) {
            if (e.kind == fs::Kind::Dir) {
                unsent = Unsent{rel + "/"};
            } else {
                w.unsendable.push_back(fmt::format(fmt::runtime(kNotUtf8Text), rel));
                w.unsendable_files += 1;
            }
            return true;
        }
        if (e.kind == fs::Kind::Dir) w.dirs.push_back(std::move(rel));
        else w.files.push_back({std::move(rel), e.size, join_path(source, e.rel)});
        return true;
    });
    close_unsent();
    return w;
}

class Run {
public:
    Run(SecureChannel& ch, StopToken stop, const SendProgress& progress,
        Clock::time_point& last_report, const std::function<Clock::time_point()>& clock)
        : ch_(ch), stop_(stop), progress_(progress), last_report_(last_report), clock_(clock) {}

    SendStats stats;

    void report() {
        auto now = clock_();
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
        if (stop_.stopped()) stats.cancelled = true;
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
        for (size_t i = 0; i < w.files.size(); ++i) {
            if (stopped()) return true;
            if (!KX_TRY(send_file(w.files[i], i + 1 < w.files.size() ? &w.files[i + 1] : nullptr))) return false;
        }
        return true;
    }

    // A file opened (and, when small, read) ahead of its turn.
    struct Prepared {
        const FileItem* item = nullptr;
        Result<fs::File> file = fail("");
        uint64_t size = 0;
    };

    // A small file's bytes, read whole, and their digest made on a thread
    // of its own. Two take turns, so that one file's digest goes on while
    // the next file is read, sealed and sent.
    struct Small {
        std::vector<uint8_t> buf = std::vector<uint8_t>(kChunk);
        size_t len = 0;
        size_t pos = 0;
        std::optional<Error> error;
        std::string digest;
        bool digesting = false;     // hasher works on buf
        SealedAhead ahead;          // buf's frames, sealed for their place
        std::optional<size_t> owed; // the entry of sent_ waiting for this digest
        // Declared last: it ends, and lets go of buf, first.
        DigestWorker hasher;
    };

    // The file's length as it was opened, without a second look; the walk's
    // when the opening could not tell.
    static uint64_t opened_size(const fs::File& file, const FileItem& item) {
        if (file.opened_stat().kind == fs::Kind::File) return file.opened_stat().size;
        return file.size().value_or(item.size);
    }

    // Opens the next file, and reads and seals it when it is small, while
    // the receiver stores the current one: nothing goes to the receiver
    // until its turn, and a file that fails to open is only counted then.
    void prepare(const FileItem& item) {
        prepared_.emplace();
        prepared_->item = &item;
        prepared_->file = fs::File::open(item.path, fs::File::Mode::Read);
        if (!prepared_->file.has_value()) return;
        prepared_->size = opened_size(*prepared_->file, item);
        if (prepared_->size <= kChunk) {
            take_other_slot();
            read_small(*prepared_->file, prepared_->size);
            seal_ahead(prepared_->size);
        } else {
            prepared_->file->advise_sequential();
        }
    }

    // Seals the small file just read for its place after its CHECK and
    // FILE, when it was read whole; otherwise it is sealed after FILE.
    void seal_ahead(uint64_t size) {
        Small& small = *small_;
        small.ahead.clear();
        if (small.error || small.len != size) return;
        for (size_t at = 0; at < small.len; at += kSmallChunk) {
            const std::span<const uint8_t> chunk(small.buf.data() + at, std::min(kSmallChunk, small.len - at));
            if (!ch_.seal_ahead(small.ahead, 2, chunk).has_value()) {
                small.ahead.clear();
                return;
            }
        }
    }

    // One file: CHECK, then FILE and its data only after READY, then its OK.
    // False when the run ended inside the file.
    Result<bool> send_file(const FileItem& item, const FileItem* next) {
        const bool ready = prepared_ && prepared_->item == &item;
        Result<fs::File> opened = ready ? std::move(prepared_->file) : fs::File::open(item.path, fs::File::Mode::Read);
        const uint64_t prepared_size = ready ? prepared_->size : 0;
        prepared_.reset();
        if (!opened.has_value()) {
            stats.errors.push_back(fmt::format("{}: {}", item.rel, opened.error().message()));
            stats.skipped += 1;
            return true;
        }
        fs::File& file = *opened;
        if (!ready) file.advise_sequential();
        const uint64_t size = ready ? prepared_size : opened_size(file, item);
        // The data is read and digested while the receiver answers CHECK and
        // FILE; the reader thread is done with the file before it closes.
        struct EndReader {
            ReadAhead& reader;
            ~EndReader() { (void)reader.end(); }
        } end_reader{reader_};
        const bool small = size <= kChunk;
        if (!small) reader_.begin(file, size, kChunk);
        KX_TRY(ch_.write_frame(fmt::format("CHECK {} {}", size, item.rel)));
        if (small && !ready) {
            take_other_slot();
            read_small(file, size);
        }
        auto answer = KX_TRY(ch_.read_command());
        if (!answer) return fail("conexão encerrada durante CHECK de {}", item.rel);
        Command cmd = split_command(*answer);
        if (cmd.verb == "MATCH") {
            if (cmd.rest == KX_TRY(digest_all(small))) {
                stats.resumed += 1;
                report();
                return true;
            }
            KX_TRY(file.seek(0));
            if (small) read_small(file, size);
            else reader_.begin(file, size, kChunk);
        } else if (cmd.verb != "NEED") {
            return fail("remoto recusou CHECK de {}: {}", item.rel, *answer);
        }

        // A small file prepared whole was sealed while the receiver stored
        // the file before it; another is sealed while READY is on its way.
        // None of it leaves before READY came.
        const bool ahead = ready && small && cmd.verb == "NEED" && small_->ahead.count > 0;
        KX_TRY(ch_.write_frame(fmt::format("FILE {} {}", size, item.rel)));
        const uint64_t sealed = ahead ? small_->len : small ? KX_TRY(seal_small(size)) : 0;
        KX_TRY(expect_ready(item));
        if (ahead) KX_TRY(ch_.write_sealed(small_->ahead));
        // A small file's digest is still being made: its entry takes it
        // when its slot is next used, or before the verification.
        std::string digest;
        Small* owing = small ? small_ : nullptr;
        const uint64_t sent = small ? KX_TRY(send_sealed(sealed)) : KX_TRY(send_data(size, digest));
        if (sent != size) {
            if (!stats.cancelled) stats.errors.push_back(fmt::format("{}: enviado {} de {}", item.rel, sent, size));
            // The receiver still waits for the rest: the connection ends here.
            return false;
        }
        KX_TRY(ch_.flush());
        if (next != nullptr && !stop_.stopped()) prepare(*next);
        KX_TRY(expect_ok());
        stats.files += 1;
        if (owing != nullptr) owing->owed = sent_.size();
        sent_.push_back({item.rel, std::move(digest)});
        report();
        return true;
    }

    // Makes the slot the last file did not use the current one; reading
    // into it settles its digest first.
    void take_other_slot() { small_ = small_ == &smalls_[0] ? &smalls_[1] : &smalls_[0]; }

    // Takes the slot's digest once its worker made it, and hands it to the
    // entry of sent_ that waits for it.
    void settle_digest(Small& small) {
        if (small.digesting) {
            small.digest = small.hasher.result();
            small.digesting = false;
        }
        if (small.owed) sent_[*std::exchange(small.owed, std::nullopt)].digest = small.digest;
    }

    Status expect_ready(const FileItem& item) {
        auto ready = KX_TRY(ch_.read_command());
        if (!ready) return fail("conexão encerrada ao preparar {}", item.rel);
        if (*ready != "READY") return fail("remoto recusou {}: {}", item.rel, *ready);
        return {};
    }

    // A file of one chunk is read here at once, while the receiver looks at
    // its CHECK: a hand-off to the reader thread would cost more than it saves.
    void read_small(fs::File& file, uint64_t size) {
        Small& small = *small_;
        settle_digest(small);  // the buffer is digested no more
        small.ahead.clear();
        small.len = 0;
        small.pos = 0;
        small.error.reset();
        while (small.len < size) {
            auto got = file.read(reinterpret_cast<char*>(small.buf.data() + small.len), size - small.len);
            if (!got.has_value()) {
                small.error = std::move(got.error());
                break;
            }
            if (*got == 0) break;
            small.len += *got;
        }
        small.hasher.start(std::span<const uint8_t>(small.buf.data(), small.len));
        small.digesting = true;
    }

    // The digest of the current small file, once its worker made it.
    const std::string& small_digest() {
        settle_digest(*small_);
        return small_->digest;
    }

    // The next chunk of the file being sent: empty at its end.
    Result<std::span<const uint8_t>> next_chunk(bool small) {
        if (!small) return reader_.next();
        Small& s = *small_;
        if (s.pos == s.len && s.error) return fail(*std::exchange(s.error, std::nullopt));
        const size_t n = std::min(kSmallChunk, s.len - s.pos);
        std::span<const uint8_t> out(s.buf.data() + s.pos, n);
        s.pos += n;
        return out;
    }

    // Queues a large file's data in chunks; the bytes sent, fewer than size
    // when the file ended early or the stop flag was seen, and the digest of
    // what was sent.
    Result<uint64_t> send_data(uint64_t size, std::string& digest) {
        uint64_t sent = 0;
        while (sent < size) {
            const std::span<const uint8_t> chunk = KX_TRY(next_chunk(false));
            const size_t n = chunk.size();
            if (n == 0) break;
            KX_TRY(ch_.queue_frame(chunk));
            sent += n;
            stats.bytes += n;
            if (stopped()) break;
            // A long file shows its progress before it ends.
            if (sent < size) report();
        }
        digest = reader_.end();
        return sent;
    }

    // Seals a small file's frames into the send buffer, held there until
    // the next flush; the bytes sealed, fewer than size when it ended early.
    // Smaller frames than its one chunk let the receiver store the first
    // while the rest still travel.
    Result<uint64_t> seal_small(uint64_t size) {
        const uint64_t frames = (size + kSmallChunk - 1) / kSmallChunk;
        ch_.reserve_send(static_cast<size_t>(size + frames * SecureChannel::frame_overhead()));
        uint64_t sealed = 0;
        while (sealed < size) {
            const std::span<const uint8_t> chunk = KX_TRY(next_chunk(true));
            if (chunk.empty()) break;
            KX_TRY(ch_.queue_frame(chunk));
            sealed += chunk.size();
        }
        return sealed;
    }

    // Sends a small file's sealed frames, its one chunk, at once; the stop
    // flag is looked at after it.
    Result<uint64_t> send_sealed(uint64_t sealed) {
        KX_TRY(ch_.flush());
        stats.bytes += sealed;
        (void)stopped();
        return sealed;
    }

    // The digest of the whole file, for a resume: every chunk is read, none sent.
    Result<std::string> digest_all(bool small) {
        if (small) return small_->error ? fail(*std::exchange(small_->error, std::nullopt)) : Result<std::string>(small_digest());
        return reader_.digest_rest();
    }

    // Asks for the digest of every file sent, one question at a time. A
    // receiver that goes away leaves the rest unverified.
    Status verify() {
        for (Small& small : smalls_) settle_digest(small);
        for (size_t i = 0; i < sent_.size(); ++i) {
            // A reset or an end here both mean the receiver went away.
            if (!ch_.write_frame("HASH " + sent_[i].rel).has_value()) return unverified_from(i);
            auto reply = ch_.read_command();
            if (!reply.has_value() || !*reply) return unverified_from(i);
            Command cmd = split_command(**reply);
            std::string theirs = "-";
            if (cmd.verb == "HASH") theirs = std::string(cmd.rest.substr(0, cmd.rest.find(' ')));
            if (theirs != sent_[i].digest) stats.mismatched.push_back(sent_[i].rel);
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
        std::string digest;
    };
    SecureChannel& ch_;
    const StopToken stop_;
    const SendProgress& progress_;
    Clock::time_point& last_report_;
    const std::function<Clock::time_point()>& clock_;
    std::vector<Sent> sent_;
    std::optional<Prepared> prepared_;
    ReadAhead reader_{16, kChunk};
    std::array<Small, 2> smalls_;
    Small* small_ = &smalls_[0];
};

}  // namespace

Result<SendStats> net_send_session(std::string_view source_text, std::string_view host_text, uint16_t port,
                                   std::string_view code, StopToken stop,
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

    Clock::time_point local_clock = options.clock() - std::chrono::seconds(1);
    Run run(ch, stop, progress, options.last_report ? *options.last_report : local_clock, options.clock);
    KX_TRY(ch.write_frame("HELLO " + computer_name()));
    KX_TRY(run.expect_ok());

    Walked walked = walk_source(source);
    run.stats.errors = std::move(walked.unsendable);
    run.stats.skipped = walked.unsendable_files;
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
