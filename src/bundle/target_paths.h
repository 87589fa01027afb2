// Where a bundle's files land: a tree member's path joined below its item's
// destination, the destination itself checked, and the outermost folder an
// apply makes for a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kibrax::bundle {

// The destination of an item once its folder tokens are expanded. Errors:
// transfer::require_full_destination's ("o destino precisa ser um caminho
// completo: {dest}"), "path too long in bundle: {dest}".
Result<std::string> item_destination(std::string_view dest);

// A tree member's relative path below root. Errors: "unsafe path refused in
// bundle: {rel}" (empty, rooted or a drive), "unsafe path component refused
// in bundle: {rel}" (a "." or ".." step, a colon), "path too long in bundle:
// {rel}" (the whole path or one name past what Windows takes).
Result<std::string> safe_join(std::string_view root, std::string_view rel);

// The outermost folder of path that does not exist, found with a number of
// looks that grows with the logarithm of the depth; none when path exists.
std::optional<std::string> outermost_missing(std::string_view path);

}  // namespace kibrax::bundle
