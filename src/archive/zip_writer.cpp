// The writer's libzip sources: one per member, reading its file or bytes
// while digesting them, and one for the output, writing the temporary file.
#include "archive/zip_writer.h"

#include <zip.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "archive/member_name.h"
#include "platform/fs.h"
#include "util/clock.h"
#include "util/digest.h"

namespace kibrax::archive {

namespace {

constexpr size_t kReadBlock = 1024 * 1024;
constexpr size_t kWriteBlock = 1024 * 1024;
constexpr uint64_t kProgressStep = 1024 * 1024;

enum class Source { File, Bytes, Generated, Precompressed };

}  // namespace

struct Member {
    ZipWriter::Impl* owner = nullptr;
    Source source = Source::File;
    std::string name;
    std::string path;
    std::string bytes;
    std::function<Result<std::string>()> produce;
    std::function<Result<Precompressed>()> produce_deflated;
    std::optional<Precompressed> deflated;  // while finish() writes it: its stream moved to bytes
    uint64_t deflated_size = 0;
    bool deflated_read = false;             // the whole stream has been handed to libzip
    uint64_t size_hint = 0;
    MemberOptions options;
    MemberResult result;
    // While finish() reads it.
    std::optional<fs::File> file;
    size_t offset = 0;        // into bytes
    bool stopped = false;     // KeepGoing: the source failed; the member ends here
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
    // The shared reading state: members are read one after the other.
    Sha256 sha;
    std::unique_ptr<char[]> block;
    size_t block_len = 0;
    size_t block_pos = 0;
    // The output.
    std::optional<fs::File> out;
    std::string out_buf;
    uint64_t out_pos = 0;     // logical write position
    uint64_t out_len = 0;     // bytes the file holds
    uint64_t out_file_pos = 0;
    zip_error_t out_error;

    ~Impl() {
        if (za != nullptr) zip_discard(za);
        drop_temp();
    }

    void drop_temp() {
        if (out.has_value()) {
            (void)out->close();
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

    bool stop_asked() const { return options.stop != nullptr && options.stop->load(std::memory_order_relaxed); }

    // ---- member sources

    zip_int64_t member_open(Member& m) {
        sha.reset();
        block_len = block_pos = 0;
        m.offset = 0;
        m.stopped = false;
        m.result = MemberResult{};
        if (m.source == Source::Generated) {
            Result<std::string> made = m.produce();
            if (!made.has_value()) return member_fail(m, std::move(made.error()), ZIP_ER_INTERNAL);
            m.bytes = std::move(*made);
        } else if (m.source == Source::Precompressed) {
            Result<Precompressed> made = m.produce_deflated();
            if (!made.has_value()) return member_fail(m, std::move(made.error()), ZIP_ER_INTERNAL);
            m.bytes = std::move(made->deflated);
            m.deflated = std::move(*made);
            m.deflated_size = m.bytes.size();
            m.deflated_read = false;
        } else if (m.source == Source::File) {
            Result<fs::File> f = fs::File::open(m.path, fs::File::Mode::Read);
            if (!f.has_value()) return member_fail(m, std::move(f.error()), ZIP_ER_OPEN);
            f->advise_sequential();
            m.file.emplace(std::move(*f));
        }
        return 0;
    }

    // FailArchive: the archive fails; KeepGoing: the member ends here.
    zip_int64_t member_fail(Member& m, Error e, int zip_code) {
        if (m.options.on_read_failure == OnReadFailure::KeepGoing && m.source == Source::File) {
            m.result.error = std::move(e);
            m.stopped = true;
            m.file.reset();
            return 0;
        }
        record(std::move(e));
        zip_error_set(&m.error, zip_code, 0);
        return -1;
    }

    zip_int64_t member_read(Member& m, char* data, size_t len) {
        if (stop_asked()) {
            was_cancelled = true;
            record(Error("cancelado"));
            zip_error_set(&m.error, ZIP_ER_CANCELLED, 0);
            return -1;
        }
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
        // A compressed stream is no content: its member counts at its end.
        if (m.source == Source::Precompressed) {
            if (m.offset == m.bytes.size()) m.deflated_read = true;
            return zip_int64_t(n);
        }
        sha.update(data, n);
        m.result.bytes += n;
        bytes_done += n;
        report(m, false);
        return zip_int64_t(n);
    }

    void member_close(Member& m) {
        m.file.reset();
        if (m.source == Source::Precompressed && m.deflated.has_value()) {
            m.result.bytes = m.deflated->size;
            m.result.sha256 = m.deflated->sha256;
            m.result.done = true;
            bytes_done += m.deflated->size;
        } else if (!m.stopped) {
            m.result.sha256 = sha.finish_hex();
            m.result.done = true;
        }
        if (m.source != Source::Bytes) std::string().swap(m.bytes);
        ++members_done;
        report(m, true);
    }

    // ---- the output

    bool out_flush() {
        if (out_buf.empty()) return true;
        if (Status w = out->write_all(out_buf.data(), out_buf.size()); !w.has_value()) {
            record(std::move(w.error()));
            zip_error_set(&out_error, ZIP_ER_WRITE, 0);
            return false;
        }
        out_file_pos += out_buf.size();
        out_len = std::max(out_len, out_file_pos);
        out_buf.clear();
        return true;
    }

    zip_int64_t out_command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
            case ZIP_SOURCE_STAT:
                // A new archive: nothing to read from the target.
                zip_error_set(&out_error, ZIP_ER_READ, ENOENT);
                return -1;
            case ZIP_SOURCE_BEGIN_WRITE: {
                if (Status t = out->truncate(0); !t.has_value()) return out_os_fail(std::move(t.error()));
                if (Status s = out->seek(0); !s.has_value()) return out_os_fail(std::move(s.error()));
                out_pos = out_len = out_file_pos = 0;
                out_buf.clear();
                out_buf.reserve(kWriteBlock);
                return 0;
            }
            case ZIP_SOURCE_WRITE: {
                out_buf.append(static_cast<const char*>(data), size_t(len));
                out_pos += len;
                if (out_buf.size() >= kWriteBlock && !out_flush()) return -1;
                return zip_int64_t(len);
            }
            case ZIP_SOURCE_SEEK_WRITE: {
                if (!out_flush()) return -1;
                zip_int64_t to = zip_source_seek_compute_offset(out_pos, out_len, data, len, &out_error);
                if (to < 0) return -1;
                if (Status s = out->seek(uint64_t(to)); !s.has_value()) return out_os_fail(std::move(s.error()));
                out_pos = out_file_pos = uint64_t(to);
                return 0;
            }
            case ZIP_SOURCE_TELL_WRITE:
                return zip_int64_t(out_pos);
            case ZIP_SOURCE_COMMIT_WRITE: {
                if (!out_flush()) return -1;
                if (Status s = out->sync(); !s.has_value()) return out_os_fail(std::move(s.error()));
                if (Status c = out->close(); !c.has_value()) return out_os_fail(std::move(c.error()));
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
        zip_int64_t index = zip_file_add(za, slot.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(src);
            std::string text = zip_strerror(za);
            zip_error_clear(za);
            return drop(fmt::format("{}: {}", slot.name, text));
        }
        const auto idx = zip_uint64_t(index);
        const MemberOptions& o = slot.options;
        const bool ok = zip_set_file_compression(za, idx, o.level == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                                 zip_uint32_t(o.level)) == 0 &&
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
                // No size given: libzip then writes the ZIP64 extra field in
                // every local header, whatever the member's size.
                auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &m.error);
                if (st == nullptr) return -1;
                zip_stat_init(st);
                if (m.source == Source::Precompressed) {
                    // Written as it is. Its sizes are only told once it has
                    // been read, so that libzip keeps the ZIP64 form here too.
                    st->comp_method = ZIP_CM_DEFLATE;
                    st->valid |= ZIP_STAT_COMP_METHOD;
                    if (m.deflated.has_value() && m.deflated_read) {
                        st->size = m.deflated->size;
                        st->comp_size = m.deflated_size;
                        st->crc = m.deflated->crc;
                        st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC;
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
            impl->out.emplace(std::move(*f));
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

const MemberResult& ZipWriter::result(MemberId id) const { return impl_->members.at(id).result; }
size_t ZipWriter::member_count() const { return impl_->members.size(); }
bool ZipWriter::cancelled() const { return impl_->was_cancelled; }

Status ZipWriter::finish() {
    Impl& w = *impl_;
    if (w.za == nullptr) return fail("the archive was already written");
    if (w.members.empty()) return fail("an archive needs one member at least");
    const int rc = zip_close(w.za);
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
