// Program icons for the page: the icon of a file as a PNG data URL, cached
// for the life of the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "icons/icon_resource.h"

namespace kibrax::icons {

// "data:image/png;base64,..." of the file's icon, or nothing. Every answer,
// a failure included, is cached by the exact path text and never dropped;
// an empty path gives nothing and is not cached. Safe from any thread: the
// cache lock is never held while an icon is extracted.
std::optional<std::string> icon_data_url(const std::string& path);

// The icon of a program file (its PE resources) or of an .ico file, as the
// bytes of a PNG image of the image nearest 32 px (a larger one scaled down
// to 32 px, as the shell shows it); nothing for a file that is
// missing, unreadable or without icons. One extraction at a time across the
// process.
std::optional<std::string> extract_icon_png(const std::string& path);

// The same PNG from a file's contents, read through read (or held in memory).
std::optional<std::string> icon_png_from(const ReadAt& read);
std::optional<std::string> icon_png_from(std::string_view file);

// Standard Base64 (RFC 4648), padded, without line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace kibrax::icons
