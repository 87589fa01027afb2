// The writer's libzip sources: one per member, reading its file or bytes
// while digesting them, and one for the output, handing the temporary file
// (archive/output_file.h) what libzip writes.
//
// Deflate is ours, not libzip's: a member source hands libzip its data
// already compressed (and its CRC-32 once read), so that small members are
// read, digested and compressed on worker threads ahead of the one libzip
// writes, and large ones are cut into blocks compressed side by side. The
// bytes each member is digested from are still the bytes compressed.
#include "archive/zip_writer.h"

#include <zip.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <deque>
#include <list>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "archive/deflate_pool.h"
#include "archive/member_name.h"
#include "archive/output_file.h"
#include "platform/fs.h"
#include "util/clock.h"
#include "util/digest.h"
#include "util/text.h"

namespace kibrax::archive {

namespace {

constexpr size_t kReadBlock = 1024 * 1024;
constexpr uint64_t kProgressStep = 1024 * 1024;
// Files from this size on are compressed block by block as libzip reaches
// them; smaller ones whole, ahead of it.
constexpr uint64_t kBigMember = 2 * 1024 * 1024;
constexpr size_t kDictionary = 32 * 1024;
// How far ahead small members are prepared.
constexpr uint64_t kAheadBytes = 64 * 1024 * 1024;
constexpr size_t kAheadMembers = 512;

size_t worker_count() {
    const unsigned hw = std::thread::hardware_concurrency();
    return std::clamp<size_t>(hw == 0 ? 2 : hw, 1, 8);
}

// A small member read, digested and compressed by a worker.
struct Prepared {
    std::string data;  // raw Deflate
    uint32_t crc = 0;
    uint64_t bytes = 0;
    std::string sha256;
    std::optional<Error> error;  // the read stopped here; data holds what came before
};

Prepared prepare_file(const std::string& path, int level, StopToken stop) {
    Prepared p;
    Result<fs::File> f = fs::File::open(path, fs::File::Mode::Read);
    if (!f.has_value()) {
        p.error = std::move(f.error());
        detail::deflate_block(level, {}, {}, true, p.data);
        return p;
    }
    thread_local std::unique_ptr<char[]> buf(new char[kReadBlock]);
    Sha256 sha;
    detail::Deflater z(level);
    for (;;) {
        if (stop.stopped()) break;
        Result<size_t> n = f->read(buf.get(), kReadBlock);
        if (!n.has_value()) {
            p.error = std::move(n.error());
            break;
        }
        if (*n == 0) break;
        sha.update(buf.get(), *n);
        p.crc = detail::crc32_update(p.crc, buf.get(), *n);
        p.bytes += *n;
        z.add({buf.get(), *n}, p.data);
    }
    z.finish(p.data);
    p.sha256 = sha.finish_hex();
    return p;
}

enum class Source { File, Bytes, Generated, Precompressed, Digested };

}  // namespace

struct Member {
    ZipWriter::Impl* owner = nullptr;
    Source source = Source::File;
    std::string name;
    std::string path;
    std::string bytes;
    std::function<Result<std::string>()> produce;
    std::function<Result<Precompressed>()> produce_deflated;
    std::function<Result<Digested>()> produce_digested;
    uint64_t size_hint = 0;
    MemberOptions options;
    MemberResult result;
    size_t index = 0;
    bool raw = false;         // handed to libzip as raw Deflate of our own
    // While finish() reads it.
    std::optional<fs::File> file;
    size_t offset = 0;        // into bytes (stored members)
    bool stopped = false;     // KeepGoing: the source failed; the member ends here
    bool closed = false;
    std::future<Prepared> ahead;  // small file members, prepared by a worker
    bool scheduled = false;
    // Raw members: compressed data waiting to be handed out, in order.
    std::list<std::future<std::string>> blocks;  // a list: an empty one costs no allocation per member
    std::string chunk;
    size_t chunk_pos = 0;
    bool streamed = false;    // a large file member, compressed block by block
    bool file_done = false;   // large members: the whole file has been read
    bool end_sent = false;
    std::string tail;         // large members: the last bytes read, the next block's dictionary
    uint32_t crc = 0;
    uint64_t comp_size = 0;
    zip_error_t error;
};

struct ZipWriter::Impl {
    WriterOptions options;
    std::string output;
    std::string temp;
    zip_t* za = nullptr;
    std::deque<Member> members;
    uint64_t bytes_total = 0;
    uint64_t bytes_done = 0;
    uint64_t reported = 0;
    size_t members_done = 0;
    bool was_cancelled = false;
    std::optional<Error> failure;  // the first error a source met
    std::unique_ptr<detail::WorkPool> pool;
    size_t next_ahead = 0;       // first member not yet considered for preparing
    uint64_t ahead_bytes = 0;    // sizes of members prepared or being prepared, not yet written
    size_t ahead_members = 0;
    // The shared reading state: members are read one after the other.
    Sha256 sha;
    std::unique_ptr<char[]> block;
    size_t block_len = 0;
    size_t block_pos = 0;
    // The output.
    std::unique_ptr<detail::OutputFile> out;
    zip_error_t out_error;

    ~Impl() {
        if (za != nullptr) zip_discard(za);
        drop_temp();
    }

    void drop_temp() {
        if (out) {
            out->abandon();
            out.reset();
        }
        if (!temp.empty() && fs::exists(temp)) (void)fs::remove_file(temp);
    }

    void record(Error e) {
        if (!failure.has_value()) failure = std::move(e);
    }

    void report(const Member& m, bool force) {
        if (!options.progress) return;
        if (!force && bytes_done - reported < kProgressStep) return;
        reported = bytes_done;
        options.progress(WriteProgress{bytes_done, bytes_total, members_done, members.size(), m.name});
    }

    bool stop_asked() const { return options.stop.stopped(); }

    // ---- member sources

    // Hands small file members to the workers, in order, within the budget.
    void schedule_ahead() {
        if (!pool) return;
        while (next_ahead < members.size() && ahead_bytes < kAheadBytes && ahead_members < kAheadMembers) {
            Member& n = members[next_ahead++];
            if (!n.raw || n.source != Source::File || n.size_hint >= kBigMember) continue;
            n.scheduled = true;
            ahead_bytes += n.size_hint;
            ++ahead_members;
            auto task = std::make_shared<std::packaged_task<Prepared()>>(
                [path = n.path, level = n.options.level, stop = options.stop] { return prepare_file(path, level, stop); });
            n.ahead = task->get_future();
            pool->submit([task] { (*task)(); });
        }
    }

    zip_int64_t member_open(Member& m) {
        sha.reset();
        block_len = block_pos = 0;
        m.offset = 0;
        m.stopped = m.closed = m.file_done = m.end_sent = m.streamed = false;
        m.chunk.clear();
        m.chunk_pos = 0;
        m.crc = 0;
        m.comp_size = 0;
        m.result = MemberResult{};
        schedule_ahead();
        if (m.source == Source::Generated) {
            Result<std::string> made = m.produce();
            if (!made.has_value()) return member_fail(m, std::move(made.error()), ZIP_ER_INTERNAL);
            m.bytes = std::move(*made);
        }
        if (m.source == Source::Digested) {
            Result<Digested> made = m.produce_digested();
            if (!made.has_value()) return member_fail(m, std::move(made.error()), ZIP_ER_INTERNAL);
            m.bytes = std::move(made->bytes);
            m.result.sha256 = std::move(made->sha256);
        }
        if (m.source == Source::Precompressed) {
            // Compressed by the caller: handed out in one piece, like a prepared member.
            Result<Precompressed> made = m.produce_deflated();
            if (!made.has_value()) return member_fail(m, std::move(made.error()), ZIP_ER_INTERNAL);
            m.chunk = std::move(made->deflated);
            m.crc = made->crc;
            m.result.bytes = made->size;
            m.result.sha256 = std::move(made->sha256);
            bytes_done += made->size;
            return 0;
        }
        if (m.source != Source::File) {
            if (m.raw) {
                sha.update(m.bytes);
                m.crc = detail::crc32_update(0, m.bytes.data(), m.bytes.size());
                detail::deflate_block(m.options.level, {}, m.bytes, true, m.chunk);
                m.result.bytes = m.bytes.size();
                bytes_done += m.bytes.size();
            }
            return 0;
        }
        if (m.scheduled) {
            m.scheduled = false;
            Prepared p = m.ahead.get();
            ahead_bytes -= m.size_hint;
            --ahead_members;
            m.chunk = std::move(p.data);
            m.crc = p.crc;
            m.result.bytes = p.bytes;
            m.result.sha256 = std::move(p.sha256);
            bytes_done += p.bytes;
            if (p.error.has_value()) return member_fail(m, std::move(*p.error), ZIP_ER_READ);
            return 0;
        }
        m.streamed = m.raw;
        Result<fs::File> f = fs::File::open(m.path, fs::File::Mode::Read);
        if (!f.has_value()) return member_fail(m, std::move(f.error()), ZIP_ER_OPEN);
        f->advise_sequential();
        m.file.emplace(std::move(*f));
        return 0;
    }

    // FailArchive: the archive fails; KeepGoing: the member ends here.
    zip_int64_t member_fail(Member& m, Error e, int zip_code) {
        if (m.options.on_read_failure == OnReadFailure::KeepGoing && m.source == Source::File) {
            m.result.error = std::move(e);
            m.stopped = true;
            m.file_done = true;
            m.file.reset();
            return 0;
        }
        record(std::move(e));
        zip_error_set(&m.error, zip_code, 0);
        return -1;
    }

    bool cancel_now(Member& m) {
        if (!stop_asked()) return false;
        was_cancelled = true;
        record(Error("cancelado"));
        zip_error_set(&m.error, ZIP_ER_CANCELLED, 0);
        return true;
    }

    // Large members: reads blocks in order, digests them here and hands them
    // to the workers, keeping a few in flight.
    zip_int64_t top_up(Member& m) {
        const size_t in_flight = 2 * worker_count();
        while (!m.file_done && m.blocks.size() < in_flight) {
            std::string block(kReadBlock, '\0');
            Result<size_t> got = m.file->read(block.data(), block.size());
            if (!got.has_value()) return member_fail(m, std::move(got.error()), ZIP_ER_READ);
            if (*got == 0) {
                m.file_done = true;
                m.file.reset();
                break;
            }
            block.resize(*got);
            sha.update(block);
            m.crc = detail::crc32_update(m.crc, block.data(), block.size());
            m.result.bytes += block.size();
            std::string dict = std::move(m.tail);
            m.tail = dict + block;
            if (m.tail.size() > kDictionary) m.tail.erase(0, m.tail.size() - kDictionary);
            auto task = std::make_shared<std::packaged_task<std::string()>>(
                [level = m.options.level, dict = std::move(dict), block = std::move(block)] {
                    std::string out;
                    detail::deflate_block(level, dict, block, false, out);
                    return out;
                });
            m.blocks.push_back(task->get_future());
            pool->submit([task] { (*task)(); });
            bytes_done += *got;
            report(m, false);
        }
        return 0;
    }

    zip_int64_t member_read(Member& m, char* data, size_t len) {
        if (cancel_now(m)) return -1;
        if (!m.raw) return stored_read(m, data, len);
        while (m.chunk_pos == m.chunk.size()) {
            const int more = next_chunk(m);
            if (more <= 0) return more;
        }
        const size_t n = std::min(len, m.chunk.size() - m.chunk_pos);
        std::memcpy(data, m.chunk.data() + m.chunk_pos, n);
        m.chunk_pos += n;
        m.comp_size += n;
        return zip_int64_t(n);
    }

    // The next piece of a raw member's compressed data into m.chunk: 1, or 0
    // at its end, or -1 on failure. Memory and prepared members come in one
    // piece, set when they were opened.
    int next_chunk(Member& m) {
        m.chunk.clear();
        m.chunk_pos = 0;
        if (!m.streamed || m.end_sent) return 0;
        if (!m.file_done && top_up(m) < 0) return -1;
        if (!m.blocks.empty()) {
            m.chunk = m.blocks.front().get();
            m.blocks.pop_front();
            return 1;
        }
        m.chunk = std::string(detail::kDeflateEnd);
        m.end_sent = true;
        return 1;
    }

    zip_int64_t stored_read(Member& m, char* data, size_t len) {
        if (m.stopped) return 0;
        size_t n = 0;
        if (m.source == Source::File) {
            if (block_pos == block_len) {
                if (!block) block = std::make_unique<char[]>(kReadBlock);
                Result<size_t> got = m.file->read(block.get(), kReadBlock);
                if (!got.has_value()) return member_fail(m, std::move(got.error()), ZIP_ER_READ);
                block_len = *got;
                block_pos = 0;
            }
            n = std::min(len, block_len - block_pos);
            std::memcpy(data, block.get() + block_pos, n);
            block_pos += n;
        } else {
            n = std::min(len, m.bytes.size() - m.offset);
            std::memcpy(data, m.bytes.data() + m.offset, n);
            m.offset += n;
        }
        if (m.source != Source::Digested) sha.update(data, n);
        m.result.bytes += n;
        bytes_done += n;
        report(m, false);
        return zip_int64_t(n);
    }

    void member_close(Member& m) {
        m.file.reset();
        m.blocks.clear();
        std::string().swap(m.chunk);
        std::string().swap(m.tail);
        if (!m.stopped) {
            if (m.result.sha256.empty()) m.result.sha256 = sha.finish_hex();
            m.result.done = true;
        }
        if (m.source != Source::Bytes) std::string().swap(m.bytes);
        m.closed = true;
        ++members_done;
        report(m, true);
        schedule_ahead();
    }

    // ---- the output

    zip_int64_t out_command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
            case ZIP_SOURCE_STAT:
                // A new archive: nothing to read from the target.
                zip_error_set(&out_error, ZIP_ER_READ, ENOENT);
                return -1;
            case ZIP_SOURCE_BEGIN_WRITE:
                if (Status b = out->begin(); !b.has_value()) return out_os_fail(std::move(b.error()));
                return 0;
            case ZIP_SOURCE_WRITE:
                if (Status w = out->write(static_cast<const char*>(data), size_t(len)); !w.has_value())
                    return out_os_fail(std::move(w.error()));
                return zip_int64_t(len);
            case ZIP_SOURCE_SEEK_WRITE: {
                // The thread seeks when a buffer's offset asks it to.
                if (Status f = out->flush(); !f.has_value()) return out_os_fail(std::move(f.error()));
                zip_int64_t to = zip_source_seek_compute_offset(out->position(), out->length(), data, len, &out_error);
                if (to < 0) return -1;
                out->move_to(uint64_t(to));
                return 0;
            }
            case ZIP_SOURCE_TELL_WRITE:
                return zip_int64_t(out->position());
            case ZIP_SOURCE_COMMIT_WRITE: {
                if (Status c = out->commit(); !c.has_value()) return out_os_fail(std::move(c.error()));
                out.reset();
                if (Status r = fs::rename(temp, output); !r.has_value()) {
                    record(std::move(r.error()));
                    zip_error_set(&out_error, ZIP_ER_RENAME, 0);
                    return -1;
                }
                temp.clear();
                return 0;
            }
            case ZIP_SOURCE_ROLLBACK_WRITE:
                drop_temp();
                return 0;
            case ZIP_SOURCE_REMOVE:
                // An archive left without members: the output is never touched.
                return 0;
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&out_error, data, len);
            case ZIP_SOURCE_FREE:
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(
                    ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
                    ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
                    ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE,
                    ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
            default:
                zip_error_set(&out_error, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }

    zip_int64_t out_os_fail(Error e) {
        record(std::move(e));
        zip_error_set(&out_error, ZIP_ER_WRITE, 0);
        return -1;
    }

    Result<MemberId> add(Member m) {
        if (za == nullptr) return fail("the archive was already written");
        KX_TRY(check_member_name(m.name));
        if (m.options.level < 0 || m.options.level > 9) return fail("compression level {} out of range", m.options.level);
        Member& slot = members.emplace_back(std::move(m));
        slot.owner = this;
        slot.index = members.size() - 1;
        slot.raw = slot.options.level > 0;
        zip_error_init(&slot.error);
        auto drop = [&](std::string message) {
            members.pop_back();
            return fail(Error(std::move(message)));
        };
        zip_error_t err;
        zip_error_init(&err);
        zip_source_t* src = zip_source_function_create(&member_callback, &slot, &err);
        if (src == nullptr) {
            std::string text = zip_error_strerror(&err);
            zip_error_fini(&err);
            return drop(text);
        }
        zip_error_fini(&err);
        // A name is stored as its bytes; only valid UTF-8 is marked as such
        // (libzip sets the language-encoding flag on non-ASCII UTF-8), so a
        // name made on another system comes back exactly as it was.
        const zip_flags_t encoding = is_valid_utf8(slot.name) ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_CP437;
        zip_int64_t index = zip_file_add(za, slot.name.c_str(), src, encoding);
        if (index < 0) {
            zip_source_free(src);
            std::string text = zip_strerror(za);
            zip_error_clear(za);
            return drop(fmt::format("{}: {}", slot.name, text));
        }
        const auto idx = zip_uint64_t(index);
        const MemberOptions& o = slot.options;
        // A raw member keeps libzip's default method, so that libzip takes
        // its Deflate as it is instead of compressing it again.
        const bool ok = (slot.raw || zip_set_file_compression(za, idx, ZIP_CM_STORE, 0) == 0) &&
                        zip_file_set_dostime(za, idx, o.dos_time, o.dos_date, 0) == 0 &&
                        zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, o.unix_mode << 16) == 0;
        if (!ok) {
            // The entry stays in libzip's list; the writer is no longer usable.
            std::string text = zip_strerror(za);
            zip_discard(za);
            za = nullptr;
            return fail("{}: {}", slot.name, text);
        }
        bytes_total += slot.source == Source::File ? slot.size_hint : slot.bytes.size();
        return MemberId(members.size() - 1);
    }

    static zip_int64_t member_callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto& m = *static_cast<Member*>(ud);
        Impl& w = *m.owner;
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                return w.member_open(m);
            case ZIP_SOURCE_READ:
                return w.member_read(m, static_cast<char*>(data), size_t(len));
            case ZIP_SOURCE_CLOSE:
                w.member_close(m);
                return 0;
            case ZIP_SOURCE_STAT: {
                // No size given before the member is written: libzip then
                // writes the ZIP64 extra field in every local header,
                // whatever the member's size.
                auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &m.error);
                if (st == nullptr) return -1;
                zip_stat_init(st);
                if (m.raw) {
                    st->valid |= ZIP_STAT_COMP_METHOD;
                    st->comp_method = ZIP_CM_DEFLATE;
                    if (m.closed) {
                        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE;
                        st->size = m.result.bytes;
                        st->crc = m.crc;
                        st->comp_size = m.comp_size;
                    }
                }
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&m.error, data, len);
            case ZIP_SOURCE_FREE:
                zip_error_fini(&m.error);
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                      ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                      ZIP_SOURCE_SUPPORTS, -1);
            default:
                zip_error_set(&m.error, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }

    static zip_int64_t out_callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        return static_cast<Impl*>(ud)->out_command(data, len, cmd);
    }
};

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::create(std::string_view output, WriterOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->output = std::string(output);
    zip_error_init(&impl->out_error);
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0;; ++attempt) {
        std::string temp = fmt::format("{}.{}-{}.tmp", output, clock_subsec_nanos(), counter++);
        Result<fs::File> f = fs::File::open(temp, fs::File::Mode::CreateNew);
        if (f.has_value()) {
            impl->temp = std::move(temp);
            impl->out = std::make_unique<detail::OutputFile>(std::move(*f));
            break;
        }
        if (f.error().os_code() != EEXIST || attempt == 8) return fail(std::move(f.error()));
    }
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_function_create(&Impl::out_callback, impl.get(), &err);
    if (src != nullptr) {
        impl->za = zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &err);
        if (impl->za == nullptr) zip_source_free(src);
    }
    if (impl->za == nullptr) {
        std::string text = zip_error_strerror(&err);
        zip_error_fini(&err);
        return fail(Error(text));
    }
    zip_error_fini(&err);
    return ZipWriter(std::move(impl));
}

Result<MemberId> ZipWriter::add_file(std::string_view name, std::string_view path, uint64_t size,
                                     const MemberOptions& options) {
    Member m;
    m.source = Source::File;
    m.name = std::string(name);
    m.path = std::string(path);
    m.size_hint = size;
    m.options = options;
    return impl_->add(std::move(m));
}

Result<MemberId> ZipWriter::add_bytes(std::string_view name, std::string bytes, const MemberOptions& options) {
    Member m;
    m.source = Source::Bytes;
    m.name = std::string(name);
    m.bytes = std::move(bytes);
    m.options = options;
    return impl_->add(std::move(m));
}

Result<MemberId> ZipWriter::add_generated(std::string_view name, std::function<Result<std::string>()> produce,
                                          const MemberOptions& options) {
    Member m;
    m.source = Source::Generated;
    m.name = std::string(name);
    m.produce = std::move(produce);
    m.options = options;
    return impl_->add(std::move(m));
}

Result<MemberId> ZipWriter::add_precompressed(std::string_view name, std::function<Result<Precompressed>()> produce,
                                              const MemberOptions& options) {
    if (options.level == 0) return fail("{}: a compressed member needs a Deflate level", name);
    Member m;
    m.source = Source::Precompressed;
    m.name = std::string(name);
    m.produce_deflated = std::move(produce);
    m.options = options;
    return impl_->add(std::move(m));
}

Result<MemberId> ZipWriter::add_digested(std::string_view name, std::function<Result<Digested>()> produce,
                                         const MemberOptions& options) {
    if (options.level != 0) return fail("{}: a member digested by its caller is stored", name);
    Member m;
    m.source = Source::Digested;
    m.name = std::string(name);
    m.produce_digested = std::move(produce);
    m.options = options;
    return impl_->add(std::move(m));
}

const MemberResult& ZipWriter::result(MemberId id) const { return impl_->members.at(id).result; }
const std::string& ZipWriter::temp_path() const { return impl_->temp; }
bool ZipWriter::cancelled() const { return impl_->was_cancelled; }

Status ZipWriter::finish() {
    Impl& w = *impl_;
    if (w.za == nullptr) return fail("the archive was already written");
    if (w.members.empty()) return fail("an archive needs one member at least");
    w.pool = std::make_unique<detail::WorkPool>(worker_count());
    const int rc = zip_close(w.za);
    w.pool.reset();
    if (rc == 0) {
        w.za = nullptr;
        return {};
    }
    std::string text = zip_strerror(w.za);
    zip_discard(w.za);
    w.za = nullptr;
    w.drop_temp();
    if (w.failure.has_value()) return fail(std::move(*w.failure));
    return fail(Error(text));
}

}  // namespace kibrax::archive
