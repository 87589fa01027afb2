// Writing ZIP archives (Deflate, ZIP64) over libzip, member by member, with
// the SHA-256 of each member's bytes taken from the very read that feeds the
// archive.
//
//     ZipWriter w = KX_TRY(ZipWriter::create("D:\\out.zip"));
//     MemberId a = KX_TRY(w.add_file("payload/a.txt", "C:\\a.txt", 12));
//     KX_TRY(w.add_generated("manifest.json", [&]() -> Result<std::string> {
//         return w.result(a).sha256;       // a has been read by now
//     }));
//     KX_TRY(w.finish());
//
// Members are only recorded by the add_* calls; their sources are read, in
// the order added, inside finish(). The archive is written to a temporary
// file beside the output (created by create(), so a folder that cannot take
// the output fails there) and renamed over the output only when it is
// complete and synced: a failed or cancelled write, or a writer dropped
// without finish(), leaves the output path as it was and no temporary file.
//
// Every local header carries the ZIP64 extra field with the sizes, so members
// of any size and archives of any member count are written alike.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/stop_token.h"

namespace kibrax::archive {

// 1980-01-01 00:00:00, the earliest DOS date and time.
inline constexpr uint16_t kDosDate1980 = 0x0021;
inline constexpr uint16_t kDosTime0 = 0x0000;

// What happens when a member's source cannot be opened or read inside finish().
enum class OnReadFailure {
    FailArchive,  // finish() fails with that error; nothing is left behind
    KeepGoing,    // the member ends where reading stopped (empty when the
                  // source did not open); result().error says why
};

struct MemberOptions {
    int level = 6;                     // 0: stored; 1 to 9: Deflate at that level
    uint16_t dos_date = kDosDate1980;
    uint16_t dos_time = kDosTime0;
    uint32_t unix_mode = 0100644;      // a regular file, rw-r--r--
    OnReadFailure on_read_failure = OnReadFailure::FailArchive;
};

// What finish() found of one member; filled once the member has been read.
struct MemberResult {
    bool done = false;           // read to its end and written
    uint64_t bytes = 0;          // bytes read from the source
    std::string sha256;          // of those bytes, when done
    std::optional<Error> error;  // KeepGoing: why the read stopped
};

// A member's content already in raw Deflate form (made by the caller, on
// threads of its own), with what the archive needs of the original bytes.
struct Precompressed {
    std::string deflated;  // raw Deflate stream (no zlib header)
    uint64_t size = 0;     // bytes before compression
    uint32_t crc = 0;      // CRC-32 of those bytes
    std::string sha256;    // their digest, handed back in result()
};

// A stored member's bytes with their SHA-256, both made by the caller (on
// threads of its own); the digest must be of exactly these bytes.
struct Digested {
    std::string bytes;
    std::string sha256;  // handed back in result()
};

struct WriteProgress {
    uint64_t bytes_done = 0;
    uint64_t bytes_total = 0;    // the sizes given to add_file, plus memory members
    size_t members_done = 0;
    size_t members_total = 0;
    std::string_view current;    // member being read
};

struct WriterOptions {
    // Called from inside finish() as sources are read (every 1 MiB at most
    // and after each member); the caller throttles.
    std::function<void(const WriteProgress&)> progress;
    // Looked at between reads: when set, finish() fails with "cancelado".
    StopToken stop;
};

using MemberId = size_t;

class ZipWriter {
public:
    // Creates the temporary file beside output. Fails with the operating
    // system's error (the caller adds "cannot create {}").
    static Result<ZipWriter> create(std::string_view output, WriterOptions options = {});
    ZipWriter(ZipWriter&&) noexcept;
    ZipWriter& operator=(ZipWriter&&) noexcept;
    ~ZipWriter();

    // A member read from a file inside finish(); size is what progress counts
    // for it. Names use "/" separators and are stored as their bytes (UTF-8
    // marked as such, other bytes as they are); an unsafe name (see
    // member_name.h) or one already added is refused.
    Result<MemberId> add_file(std::string_view name, std::string_view path, uint64_t size,
                              const MemberOptions& options = {});
    Result<MemberId> add_bytes(std::string_view name, std::string bytes, const MemberOptions& options = {});
    // A member whose content is made when finish() reaches it, after every
    // member added before it has been read; an error from produce fails finish().
    Result<MemberId> add_generated(std::string_view name, std::function<Result<std::string>()> produce,
                                   const MemberOptions& options = {});

    // A Deflate member whose compressed stream is made when finish() reaches
    // it (options.level must not be 0); it is written as it is, with the ZIP64
    // form like every other member. progress counts its uncompressed size.
    Result<MemberId> add_precompressed(std::string_view name, std::function<Result<Precompressed>()> produce,
                                       const MemberOptions& options = {});

    // A stored member (options.level must be 0) whose bytes and digest are
    // made when finish() reaches it; the writer does not digest them again.
    Result<MemberId> add_digested(std::string_view name, std::function<Result<Digested>()> produce,
                                  const MemberOptions& options = {});

    const MemberResult& result(MemberId id) const;
    // The temporary file being written, until finish() renames it.
    const std::string& temp_path() const;

    // Writes every member, the central directory and the end records, syncs
    // and renames the temporary file over the output. Needs one member at
    // least. On failure the error of the source or output that failed, or the
    // archive library's message; nothing stays behind.
    Status finish();

    // True when the stop flag ended finish().
    bool cancelled() const;

    struct Impl;

private:
    explicit ZipWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kibrax::archive
