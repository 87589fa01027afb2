// The reader's libzip source reads the archive through the platform file
// layer, so the drive map and injected faults apply to it.
#include "archive/zip_reader.h"

#include <zip.h>

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "archive/member_name.h"
#include "platform/fs.h"

namespace kibrax::archive {

namespace {

// Reads ZIP archives through libzip, with the file itself read by FileSource, which answers
// libzip's source commands. ZipReader::open() builds that source, opens the archive on it and
// copies the directory into entries plus a name index. open_member() then gives a MemberStream
// that inflates one member and holds it to its declared size, and read_all() collects such a
// stream under a limit. Streams read through the reader's archive and source, so the reader must
// outlive them.
struct FileSource {
    fs::File file;
    uint64_t size = 0;
    uint64_t pos = 0;
    zip_error_t error;
    std::optional<Error> failure;

    // Follows libzip's convention: -1 for failure with the details in error, otherwise 0, a byte
    // count or a position, depending on the command.
    zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                pos = 0;
                return 0;
            case ZIP_SOURCE_READ: {
                // Reads at an explicit offset, so pos alone decides where the next read starts;
                // fewer bytes than asked are fine, and 0 means the end.
                Result<size_t> n = file.pread(static_cast<char*>(data), size_t(len), pos);
                if (!n.has_value()) {
                    // Kept beside libzip's code so that open() can report the platform's own error
                    // instead of a general read error.
                    failure = std::move(n.error());
                    zip_error_set(&error, ZIP_ER_READ, failure->os_code());
                    return -1;
                }
                pos += *n;
                return zip_int64_t(*n);
            }
            case ZIP_SOURCE_CLOSE:
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error);
                if (st == nullptr) return -1;
                zip_stat_init(st);
                st->size = size;
                st->valid |= ZIP_STAT_SIZE;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_SEEK: {
                // libzip works out the target from the offset and origin in data, and refuses one
                // outside 0 to size.
                zip_int64_t to = zip_source_seek_compute_offset(pos, size, data, len, &error);
                if (to < 0) return -1;
                pos = uint64_t(to);
                return 0;
            }
            case ZIP_SOURCE_TELL:
                return zip_int64_t(pos);
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&error, data, len);
            case ZIP_SOURCE_FREE:
                // Nothing is freed here because ZipReader::Impl owns this object; deleting it
                // would free it twice.
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                // The list ends with -1. Seek and tell must be in it, since libzip finds the
                // directory at the end of the archive and jumps from there.
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                      ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                      ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
            default:
                zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }

    static zip_int64_t callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        return static_cast<FileSource*>(ud)->command(data, len, cmd);
    }
};

}  // namespace

// Held by pointer, so moving a ZipReader leaves the source and entries where they are. libzip
// keeps the address of the first, and the index keys are views into the names of the second.
struct ZipReader::Impl {
    std::unique_ptr<FileSource> source;
    zip_t* za = nullptr;
    std::vector<ZipEntry> entries;
    std::unordered_map<std::string_view, size_t> by_name;

    ~Impl() {
        // Runs before the members are destroyed, while libzip can still call into source.
        // Discarding closes the archive without writing.
        if (za != nullptr) zip_discard(za);
        if (source) zip_error_fini(&source->error);
    }
};

struct MemberStream::Impl {
    zip_file_t* file = nullptr;
    std::string name;
    uint64_t declared = 0;  // the central directory's uncompressed size
    uint64_t done = 0;
    ~Impl() {
        if (file != nullptr) zip_fclose(file);
    }
};

MemberStream::MemberStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MemberStream::MemberStream(MemberStream&&) noexcept = default;
MemberStream& MemberStream::operator=(MemberStream&&) noexcept = default;
MemberStream::~MemberStream() = default;

// Returns 0 at the end of the member, or when len is 0, so a caller looping until 0 must pass a
// real buffer size.
Result<size_t> MemberStream::read(char* buf, size_t len) {
    if (len == 0) return size_t(0);
    // One byte more than the member may still hold is asked for, so that a
    // stream inflating past its declared size is caught at once instead of
    // after the caller has written whatever it pours out.
    const uint64_t left = impl_->declared - impl_->done;
    // With 100 bytes declared and 100 read, left is 0 and one byte is asked for: getting 0 is the
    // proper end, getting 1 is refused below.
    const size_t ask = size_t(std::min<uint64_t>(len, left + 1));
    zip_int64_t n = zip_fread(impl_->file, buf, ask);
    if (n < 0) return fail("{}: {}", impl_->name, zip_file_strerror(impl_->file));
    if (uint64_t(n) > left)
        return fail("{}: more bytes than the {} its entry declares", impl_->name, impl_->declared);
    // The opposite case, a stream that ends early, is an error too, so a 0 from here means the
    // member was complete.
    if (n == 0 && impl_->done < impl_->declared)
        return fail("{}: {} bytes where its entry declares {}", impl_->name, impl_->done, impl_->declared);
    impl_->done += uint64_t(n);
    return size_t(n);
}

ZipReader::ZipReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

// Tells three failures apart: the file cannot be opened or read, it is not a usable ZIP, or a name
// was refused. One bad name refuses the whole archive when the check is on.
std::expected<ZipReader, OpenError> ZipReader::open(std::string_view path, NameCheck check) {
    auto refuse = [](OpenFailure what, Error e) { return std::unexpected(OpenError{what, std::move(e)}); };
    Result<fs::File> file = fs::File::open(path, fs::File::Mode::Read);
    if (!file.has_value()) return refuse(OpenFailure::Open, std::move(file.error()));
    Result<uint64_t> size = file->size();
    if (!size.has_value()) return refuse(OpenFailure::Open, std::move(size.error()));

    auto impl = std::make_unique<Impl>();
    impl->source = std::make_unique<FileSource>(FileSource{std::move(*file), *size, 0, {}, {}});
    zip_error_init(&impl->source->error);
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_function_create(&FileSource::callback, impl->source.get(), &err);
    if (src != nullptr) {
        impl->za = zip_open_from_source(src, ZIP_RDONLY, &err);
        // libzip takes over the source only when opening succeeds; after a failure it is still
        // ours to free.
        if (impl->za == nullptr) zip_source_free(src);
    }
    if (impl->za == nullptr) {
        std::string text = zip_error_strerror(&err);
        zip_error_fini(&err);
        // A failed read makes libzip give up as well, but it says nothing about the format, so it
        // is reported as Open rather than NotZip.
        if (impl->source->failure.has_value()) return refuse(OpenFailure::Open, std::move(*impl->source->failure));
        return refuse(OpenFailure::NotZip, Error(text));
    }
    zip_error_fini(&err);

    const zip_int64_t count = zip_get_num_entries(impl->za, 0);
    impl->entries.reserve(size_t(std::max<zip_int64_t>(count, 0)));
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        // Names as stored: one without the UTF-8 flag keeps its bytes rather
        // than being taken as code page 437 and converted.
        if (zip_stat_index(impl->za, zip_uint64_t(i), ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0)
            return refuse(OpenFailure::NotZip, Error(zip_strerror(impl->za)));
        // A field libzip does not mark as valid becomes 0. For a size this means that read()
        // refuses the member at its first byte.
        ZipEntry e{st.name, (st.valid & ZIP_STAT_SIZE) ? st.size : 0,
                   (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0, (st.valid & ZIP_STAT_CRC) ? st.crc : 0};
        if (check == NameCheck::Refuse) {
            if (Status ok = check_member_name(e.name); !ok.has_value())
                return refuse(OpenFailure::UnsafeName, std::move(ok.error()));
        }
        impl->entries.push_back(std::move(e));
    }
    // Built after the vector is complete, because the keys point into its strings. emplace keeps
    // the first of two equal names, so find() answers the earlier member; the later one can be
    // reached by index only.
    for (size_t i = 0; i < impl->entries.size(); ++i) impl->by_name.emplace(impl->entries[i].name, i);
    return ZipReader(std::move(impl));
}

const std::vector<ZipEntry>& ZipReader::entries() const { return impl_->entries; }

std::optional<size_t> ZipReader::find(std::string_view name) const {
    auto it = impl_->by_name.find(name);
    if (it == impl_->by_name.end()) return std::nullopt;
    return it->second;
}

Result<MemberStream> ZipReader::open_member(size_t index) const {
    if (index >= impl_->entries.size()) return fail("no member {} in the archive", index);
    // Entries were stored one for one in libzip's order, so the same index serves both.
    zip_file_t* f = zip_fopen_index(impl_->za, zip_uint64_t(index), 0);
    const std::string& name = impl_->entries[index].name;
    if (f == nullptr) {
        std::string text = zip_strerror(impl_->za);
        // The text is copied first, then the error is cleared so that it does not linger in the
        // archive shared by later calls.
        zip_error_clear(impl_->za);
        return fail("{}: {}", name, text);
    }
    auto s = std::make_unique<MemberStream::Impl>();
    s->file = f;
    s->name = name;
    s->declared = impl_->entries[index].size;
    return MemberStream(std::move(s));
}

// The limit is applied to the declared size before memory is reserved: with a limit of 100, an
// entry declaring 200 is refused without reading a byte.
Result<std::string> ZipReader::read_all(size_t index, uint64_t max_bytes) const {
    MemberStream s = KX_TRY(open_member(index));
    const ZipEntry& e = impl_->entries[index];
    if (e.size > max_bytes) return fail("{}: {} bytes is more than the {} this member may hold", e.name, e.size, max_bytes);
    std::string out;
    out.reserve(size_t(e.size));
    char buf[64 * 1024];
    for (;;) {
        size_t n = KX_TRY(s.read(buf, sizeof buf));
        if (n == 0) return out;
        // Tested before appending, so out never holds more than max_bytes.
        if (out.size() + n > max_bytes)
            return fail("{}: more than the {} bytes this member may hold", e.name, max_bytes);
        out.append(buf, n);
    }
}

}  // namespace kibrax::archive
