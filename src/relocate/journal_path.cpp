/*
 * Turns a program's name and a time into a journal path that is not in use. slug_name replaces
 * unsuitable characters, journal_slug trims and lower-cases the result, and unique_journal_path
 * sets it between prefix and seconds and looks on disk until a candidate is free.
 */
#include "relocate/journal_path.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/fs.h"
#include "platform/winpath.h"
#include "util/text.h"

namespace kibrax::relocate {

std::string slug_name(std::string_view text) {
    std::string out;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < n;) {
        const int32_t start = i;
        UChar32 c = 0;
        // Moves i past one whole code point and leaves c negative for malformed UTF-8, which
        // therefore also becomes "-".
        U8_NEXT(s, i, n, c);
        const bool keep = c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
                                     u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE);
        if (keep)
            out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        else
            out += '-';
    }
    return out;
}

std::string journal_slug(std::string_view name) {
    std::string slug = slug_name(name);
    const size_t first = slug.find_first_not_of('-');
    // A name such as "++" leaves only dashes and gives an empty slug; "Foo (x64)" becomes
    // "Foo--x64-" and then "foo--x64".
    if (first == std::string::npos) return {};
    const size_t last = slug.find_last_not_of('-');
    return unicode_lower(std::string_view(slug).substr(first, last - first + 1));
}

std::string unique_journal_path(std::string_view folder, std::string_view prefix, std::string_view name,
                                uint64_t seconds) {
    const std::string stem = fmt::format("{}{}-{}", prefix, journal_slug(name), seconds);
    std::string path = winpath::join(folder, stem + ".json");
    for (int n = 2; fs::exists(path) || fs::exists(path + ".files"); ++n)
        path = winpath::join(folder, fmt::format("{}-{}.json", stem, n));
    return path;
}

}  // namespace kibrax::relocate
