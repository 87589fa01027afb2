// Steam's own files read as text.
#include "packs/steam_files.h"

#include <algorithm>
#include <limits>
#include <set>

#include "platform/winpath.h"

namespace kibrax::packs {

std::string steam_vdf_path(std::string_view root) { return winpath::join(root, kLibraryFoldersRel); }

// Works in two passes: the text becomes a flat list of tokens, then neighbouring string tokens are
// paired. Braces stay in the list so that a section name is not taken as a key: in "0" { "path"
// "D:\\Games" } the "0" meets an Open token and is skipped, and "path" pairs with its value.
std::vector<std::pair<std::string, std::string>> parse_vdf_pairs(std::string_view text) {
    enum class T { Str, Open, Close };
    std::vector<std::pair<T, std::string>> toks;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            std::string s;
            ++i;
            while (i < text.size() && text[i] != '"') {
                // Both characters of an escape are consumed together. In "D:\\" the second
                // backslash would otherwise join the closing quote as \" and the text would run on
                // into the next entry. Pairs other than \" keep their backslash, so doubled
                // separators reach the caller still doubled.
                if (text[i] == '\\' && i + 1 < text.size()) {
                    if (text[i + 1] == '"') s += '"';
                    else {
                        s += '\\';
                        s += text[i + 1];
                    }
                    i += 2;
                } else {
                    s += text[i++];
                }
            }
            ++i;  // the closing quote (or past the end)
            toks.emplace_back(T::Str, std::move(s));
        } else if (c == '{') {
            toks.emplace_back(T::Open, "");
            ++i;
        } else if (c == '}') {
            toks.emplace_back(T::Close, "");
            ++i;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n') ++i;
        } else {
            ++i;
        }
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t k = 0; k < toks.size();) {
        if (k + 1 < toks.size() && toks[k].first == T::Str && toks[k + 1].first == T::Str) {
            pairs.emplace_back(toks[k].second, toks[k + 1].second);
            // A value is consumed with its key, so it can never serve as the key of the next pair.
            k += 2;
        } else {
            ++k;
        }
    }
    return pairs;
}

std::string to_backslash_path(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] == '/' ? '\\' : text[i];
        if (c == '\\' && text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
            continue;
        }
        out += c;
    }
    while (!out.empty() && out.back() == '\\') out.pop_back();
    return out;
}

std::vector<std::string> steam_library_paths(std::string_view vdf_text) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& [k, v] : parse_vdf_pairs(vdf_text)) {
        // The empty check is needed because all_of holds for an empty key. The drive test drops
        // digit keys with plain values: "1" "D:\\Games" passes, "228980" "1024" does not.
        const bool numbered = !k.empty() && std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                              (v.find(":\\") != std::string::npos || v.find(":/") != std::string::npos);
        if (!winpath::iequals_ascii(k, "path") && !numbered) continue;
        std::string p = to_backslash_path(v);
        if (p.empty()) continue;
        // Only the set holds the folded form; the answer keeps the spelling met first.
        if (!seen.insert(winpath::ascii_lower(p)).second) continue;
        out.push_back(std::move(p));
    }
    return out;
}

std::pair<std::optional<std::string>, uint64_t> read_acf_game_name(std::string_view text) {
    std::optional<std::string> name;
    uint64_t size = 0;
    for (const auto& [k, v] : parse_vdf_pairs(text)) {
        if (winpath::iequals_ascii(k, "name")) {
            name = v;
        } else if (winpath::iequals_ascii(k, "sizeondisk")) {
            std::string_view s = v;
            if (s.starts_with('+')) s.remove_prefix(1);
            if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
            uint64_t n = 0;
            bool overflow = false;
            for (char c : s) {
                const uint64_t digit = static_cast<uint64_t>(c - '0');
                // Tested before multiplying, since unsigned arithmetic would wrap silently. With n
                // at 1844674407370955161 a digit 5 still fits the 64-bit maximum, and a 6 sets
                // overflow, which leaves the earlier size in place.
                if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
                    overflow = true;
                    break;
                }
                n = n * 10 + digit;
            }
            if (!overflow) size = n;
        }
    }
    return {name, size};
}

bool vdf_has_library(std::string_view vdf_text, std::string_view folder) {
    // The folder gets the same normalising as the listed paths, so d:/games/ matches D:\\Games.
    // One made only of separators ends up empty and matches nothing.
    const std::string want = winpath::ascii_lower(to_backslash_path(folder));
    if (want.empty()) return false;
    for (const auto& p : steam_library_paths(vdf_text))
        if (winpath::ascii_lower(p) == want) return true;
    return false;
}

}  // namespace kibrax::packs
