/*
 * Builds the file name of a run's journal from a slug and a time, optionally reserves it on disk,
 * and later drops or renames that file. run_journal_path picks between naming and claiming, and
 * both number their candidates through numbered(). The file system is the only shared state: an
 * empty file marks a claimed name, and an ".undone" suffix marks a journal that was undone.
 */
#include "history/journal_path.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "history/data_dir.h"
#include "platform/fs.h"
#include "platform/winpath.h"
#include "util/text.h"

namespace kibrax {

std::string slug_name(std::string_view text) {
    std::string out;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    // U8_NEXT moves i past a whole character, so the loop has no step of its own. An ill-formed
    // sequence gives a negative c and becomes a dash like any other rejected character.
    for (int32_t i = 0; i < n;) {
        const int32_t start = i;
        UChar32 c = 0;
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

// Inner runs of dashes are not merged: "(Foo) 2.0" becomes "-Foo--2-0" and then "foo--2-0".
std::string journal_slug(std::string_view name) {
    std::string slug = slug_name(name);
    const size_t first = slug.find_first_not_of('-');
    // A name without a letter or digit gives an empty slug, so prefix "move-" and second 5 make
    // the stem "move--5".
    if (first == std::string::npos) return {};
    const size_t last = slug.find_last_not_of('-');
    return unicode_lower(std::string_view(slug).substr(first, last - first + 1));
}

namespace {

std::string numbered(std::string_view folder, const std::string& stem, int n) {
    return winpath::join(folder, n < 2 ? stem + ".json" : fmt::format("{}-{}.json", stem, n));
}

}  // namespace

std::string unique_journal_path(std::string_view folder, std::string_view prefix, std::string_view name,
                                uint64_t seconds) {
    const std::string stem = fmt::format("{}{}-{}", prefix, journal_slug(name), seconds);
    std::string path = numbered(folder, stem, 1);
    // This only looks and creates nothing, so the name is free just at the moment of the check.
    for (int n = 2; fs::exists(path) || fs::exists(path + ".files"); ++n) path = numbered(folder, stem, n);
    return path;
}

Result<std::string> claim_journal_path(std::string_view folder, std::string_view prefix, std::string_view name,
                                       uint64_t seconds) {
    const std::string stem = fmt::format("{}{}-{}", prefix, journal_slug(name), seconds);
    for (int n = 1;; ++n) {
        const std::string path = numbered(folder, stem, n);
        // Tested before the create, so that no empty journal is left beside another run's ".files"
        // folder.
        if (fs::exists(path + ".files")) continue;
        auto made = fs::File::open(path, fs::File::Mode::CreateNew);
        if (made.has_value()) {
            KX_TRY(made->close());
            return path;
        }
        // Only a taken name moves on to the next number. Any other error, such as a missing
        // folder, could repeat for every n and the loop would not end.
        if (made.error().os_code() != EEXIST) return fail(std::move(made.error()));
    }
}

std::string run_journal_path(std::string_view kind, std::string_view name, std::string_view fallback,
                             uint64_t seconds, JournalClaim claim) {
    const std::string prefix = fmt::format("{}-", kind);
    const std::string fallback_prefix = fmt::format("kibrax-{}-", kind);
    const Result<std::string> dir = journal_dir();
    if (claim == JournalClaim::Claim) {
        if (dir.has_value())
            if (Result<std::string> claimed = claim_journal_path(*dir, prefix, name, seconds); claimed.has_value())
                return std::move(*claimed);
        if (Result<std::string> claimed = claim_journal_path(fallback, fallback_prefix, name, seconds);
            claimed.has_value())
            return std::move(*claimed);
    }
    // Reached for NameOnly, or when neither folder accepted a claim.
    if (dir.has_value()) return unique_journal_path(*dir, prefix, name, seconds);
    return unique_journal_path(fallback, fallback_prefix, name, seconds);
}

void release_journal_claim(std::string_view path) {
    auto st = fs::stat(path);
    // The size test keeps a journal that already has content. A failed stat or removal is ignored,
    // since the caller gets no result.
    if (st.has_value() && st->kind == fs::Kind::File && st->size == 0) (void)fs::remove_file(path);
}

Result<std::string> retire_journal(std::string_view journal) {
    constexpr int kMaxRetired = 1000;
    for (int n = 1; n <= kMaxRetired; ++n) {
        std::string to = n == 1 ? fmt::format("{}.undone", journal) : fmt::format("{}.undone-{}", journal, n);
        // The rename itself reports a taken name as EEXIST, so there is no separate existence
        // check that another process could slip past.
        Status moved = fs::rename_new(journal, to);
        if (moved.has_value()) return to;
        if (moved.error().os_code() != EEXIST) return fail(std::move(moved.error()));
    }
    return fail("{} journals desfeitos já guardados", kMaxRetired);
}

bool is_retired_journal_name(std::string_view path) {
    if (path.ends_with(".undone")) return true;
    const size_t at = path.rfind(".undone-");
    if (at == std::string_view::npos) return false;
    // 8 is the length of ".undone-", so "a.json.undone-12" leaves "12". One to nine ASCII digits
    // are accepted.
    const std::string_view n = path.substr(at + 8);
    return !n.empty() && n.size() <= 9 && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool was_retired(std::string_view journal, const Error& read_error) {
    // Testing the unnumbered name is enough because retire_journal tries it before any numbered
    // one.
    return read_error.os_code() == ENOENT && fs::exists(fmt::format("{}.undone", journal));
}

std::optional<std::string> retire_or_warn(std::string_view journal, const std::function<Status()>& save_left) {
    auto retired = retire_journal(journal);
    if (retired.has_value()) return std::nullopt;
    std::string text = fmt::format("não consegui retirar o registro {}: {}", journal, retired.error().chain());
    // save_left runs only after the rename failed, while the journal is still under its old name.
    // Its own failure is added to the warning and does not replace it.
    if (save_left)
        if (Status saved = save_left(); !saved.has_value()) text += "; " + saved.error().chain();
    return text;
}

}  // namespace kibrax
