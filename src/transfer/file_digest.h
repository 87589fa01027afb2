// The one digest of a file's content (SHA-256, 64 lowercase hex characters)
// and the one answer to whether two files hold the same bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "transfer/file_copy.h"
#include "util/digest.h"
#include "util/error.h"
#include "util/stop_token.h"

namespace kibrax::transfer {

// The digest of a file's content, read through long_path. Fails with the
// operating system's error, no context added: callers name the file.
Result<std::string> file_sha256(std::string_view path);

// The same for the copy engine: read through buf (len bytes at a time) into
// sha, which is reset first; the path is used as given. A set cancel flag,
// looked at between blocks, ends the reading with nothing (no error).
Result<std::optional<std::string>> file_sha256(std::string_view path, char* buf, size_t len, Sha256& sha,
                                               StopToken cancel);

// The digest of what an open file holds from where it stands to its end
// (a file held while it is checked); fails with the read's error.
Result<std::string> file_sha256(fs::File& file);

// Whether two files hold the same bytes: the same size and the same digest.
// A file that cannot be read holds nothing the same.
bool same_content(std::string_view a, std::string_view b);

enum class Sameness { Same, Differ, Cancelled };

struct ContentCheck {
    Sameness answer = Sameness::Differ;
    std::string digest;  // of both, when Same
};

// The same for the copy engine, for two files both known to be size bytes
// long (paths used as given): both digests read through buffers, side by
// side when larger than a block; cancel is looked at between blocks.
ContentCheck same_content(std::string_view a, std::string_view b, uint64_t size, CopyBuffers& buffers,
                          StopToken cancel);

}  // namespace kibrax::transfer
