// Writing, reading and naming user-folder move journals.
#include "folders/folder_journal.h"

#include <mutex>
#include <set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/fs.h"
#include "platform/winpath.h"
#include "util/text.h"

namespace kibrax::folders {

Status write_folder_journal(const FolderJournal& journal, std::string_view path) {
    std::string parent = winpath::parent(path);
    if (!parent.empty()) KX_TRY(fs::create_dirs(parent));
    KX_TRY_CTX(fs::write_file_atomic(path, json::write_pretty(journal)), "gravando journal {}", path);
    return {};
}

Result<FolderJournal> deserialize_folder_journal(std::string_view text) { return json::read<FolderJournal>(text); }

std::string folder_slug(std::string_view id) {
    std::string dashed;
    int32_t i = 0;
    const int32_t n = static_cast<int32_t>(id.size());
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(id.data(), i, n, c);
        if (c >= 0 && (u_isalpha(c) || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_isdigit(c) ||
                       u_charType(c) == U_OTHER_NUMBER || u_charType(c) == U_LETTER_NUMBER))
            dashed.append(id.substr(start, i - start));
        else
            dashed += '-';
    }
    size_t b = dashed.find_first_not_of('-');
    if (b == std::string::npos) return {};
    size_t e = dashed.find_last_not_of('-');
    return unicode_lower(std::string_view(dashed).substr(b, e - b + 1));
}

std::string unique_folder_journal_path(std::string_view folder, std::string_view prefix, std::string_view id,
                                       uint64_t seconds) {
    static std::mutex mutex;
    static std::set<std::string> handed_out;
    const std::string stem = fmt::format("{}{}-{}", prefix, folder_slug(id), seconds);
    std::lock_guard lock(mutex);
    for (unsigned n = 1;; ++n) {
        std::string name = n == 1 ? stem + ".json" : fmt::format("{}-{}.json", stem, n);
        std::string path = winpath::join(folder, name);
        if (fs::exists(path) || handed_out.contains(winpath::ascii_lower(path))) continue;
        handed_out.insert(winpath::ascii_lower(path));
        return path;
    }
}

}  // namespace kibrax::folders
