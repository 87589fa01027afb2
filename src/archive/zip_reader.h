// Reading ZIP archives over libzip: the member list, lookups by exact name
// and members streamed out (their CRC-32 checked at the end by libzip).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kibrax::archive {

struct ZipEntry {
    std::string name;             // its bytes as stored, whatever the encoding flag says
    uint64_t size = 0;             // uncompressed
    uint64_t compressed_size = 0;
    uint32_t crc = 0;
};

// What went wrong opening an archive, for callers that name each case.
enum class OpenFailure {
    Open,        // the file could not be opened or read (the OS error)
    NotZip,      // not a readable ZIP archive (the archive library's message)
    UnsafeName,  // a member name that could leave its folder ("unsafe member name: {}")
};

struct OpenError {
    OpenFailure what;
    Error error;
};

enum class NameCheck { Refuse, Allow };

class ZipReader;

// One member being read; reads end with libzip's CRC-32 check.
class MemberStream {
public:
    MemberStream(MemberStream&&) noexcept;
    MemberStream& operator=(MemberStream&&) noexcept;
    ~MemberStream();
    // Up to len bytes; 0 at the end. A damaged member fails with the archive
    // library's message (a CRC error, a broken compressed stream).
    Result<size_t> read(char* buf, size_t len);

    struct Impl;

private:
    friend class ZipReader;
    explicit MemberStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class ZipReader {
public:
    // Opens path (through the platform file layer) and reads its central
    // directory. With NameCheck::Refuse every member name must pass
    // check_member_name, before any member is read.
    static std::expected<ZipReader, OpenError> open(std::string_view path, NameCheck check = NameCheck::Refuse);
    ZipReader(ZipReader&&) noexcept;
    ZipReader& operator=(ZipReader&&) noexcept;
    ~ZipReader();

    // The members in the order of the central directory.
    const std::vector<ZipEntry>& entries() const;
    // The index of the member named exactly name (case-sensitive).
    std::optional<size_t> find(std::string_view name) const;
    Result<MemberStream> open_member(size_t index) const;
    // A whole member in memory; refused when it is larger than max_bytes.
    Result<std::string> read_all(size_t index, uint64_t max_bytes) const;

    struct Impl;

private:
    explicit ZipReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kibrax::archive
