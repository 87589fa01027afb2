// Reading latest.json and comparing versions.
#include "update/update_check.h"

#include <nlohmann/json.hpp>

#include "update/endpoints.h"
#include "util/json.h"
#include "util/text.h"

namespace kibrax::update {
namespace {

// Removes every leading v, not just one: "vV1.2" gives "1.2".
std::string_view strip_leading_v(std::string_view s) {
    while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    return s;
}

// Trimming comes first, because a blank in front would hide the v: " v1.4 " gives "1.4".
std::string clean_version(std::string_view s) { return std::string(strip_leading_v(trim_unicode(s))); }

// The release descriptor as published; keys not listed are ignored.
struct RemoteNsisArtifact {
    std::string url;
    std::string sha256;

    static constexpr auto json_record() {
        using namespace kibrax::json;
        return record("RemoteNsisArtifact", defaulted("url", &RemoteNsisArtifact::url),
                      defaulted("sha256", &RemoteNsisArtifact::sha256));
    }
};

struct RemoteLatestJson {
    std::string version;
    // Several keys can carry the same value; parse_latest_json takes the first that is not empty,
    // so empty text counts as not given.
    std::string download_url, url, sha256, published, published_at, release_date, notes;
    std::optional<RemoteNsisArtifact> windows_x64_nsis;

    static constexpr auto json_record() {
        using namespace kibrax::json;
        using R = RemoteLatestJson;
        return record("RemoteLatestJson", field("version", &R::version),
                      defaulted("download_url", &R::download_url), defaulted("url", &R::url),
                      defaulted("sha256", &R::sha256), defaulted("published", &R::published),
                      defaulted("published_at", &R::published_at),
                      defaulted("release_date", &R::release_date), defaulted("notes", &R::notes),
                      field("windows_x64_nsis", &R::windows_x64_nsis));
    }
};

}  // namespace

nlohmann::ordered_json to_json(const UpdateStatus& s) {
    // ordered_json keeps insertion order, so the keys are written out in the order assigned here.
    nlohmann::ordered_json j;
    j["current_version"] = s.current_version;
    j["latest_version"] = s.latest_version;
    j["update_available"] = s.update_available;
    j["managed_by_store"] = s.managed_by_store;
    j["download_url"] = s.download_url;
    j["sha256"] = s.sha256;
    j["checksums_url"] = s.checksums_url;
    j["published_at"] = s.published_at;
    j["notes"] = s.notes;
    return j;
}

// Missing parts count as 0 and anything from the first "-" or "+" on is cut: "1.4" gives 1, 4, 0
// and "v1.4.2-beta" gives 1, 4, 2. Text after a third dot is not looked at. An empty part, as in
// "1..2" or "1.", or a part with a non-digit gives nothing.
std::optional<VersionTriple> parse_version_triple(std::string_view text) {
    std::string_view s = strip_leading_v(trim_unicode(text));
    if (size_t cut = s.find_first_of("-+"); cut != std::string_view::npos) s = s.substr(0, cut);
    uint64_t parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        size_t dot = s.find('.');
        // Without a dot, dot is npos and the piece is all that remains.
        std::string_view piece = s.substr(0, dot);
        if (piece.empty()) return std::nullopt;
        uint64_t v = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return std::nullopt;
            uint64_t d = static_cast<uint64_t>(c - '0');
            // Tests whether v * 10 + d would pass the 64-bit maximum before computing it; a
            // wrapped number could make a huge version look old.
            if (v > (UINT64_MAX - d) / 10) return std::nullopt;
            v = v * 10 + d;
        }
        parts[i] = v;
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return VersionTriple{parts[0], parts[1], parts[2]};
}

Result<UpdateStatus> parse_latest_json(std::string_view own_version, std::string_view document) {
    // Byte order marks at the very start are dropped, even several in a row, before the text is
    // trimmed and parsed.
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (document.starts_with(kBom)) document.remove_prefix(kBom.size());
    document = trim_unicode(document);

    Result<RemoteLatestJson> read = json::read<RemoteLatestJson>(document);
    if (!read.has_value()) return fail(Error("interpretando latest.json", std::move(read.error())));
    // r refers into read, and its notes are moved out below, so they must not be used after that.
    RemoteLatestJson& r = *read;

    UpdateStatus s;
    s.current_version = clean_version(own_version);
    s.latest_version = clean_version(r.version);
    // First the general address, then the installer's own, then the plain url key. The site's root
    // page comes last, so the address is never left empty.
    if (!r.download_url.empty())
        s.download_url = r.download_url;
    else if (r.windows_x64_nsis.has_value() && !r.windows_x64_nsis->url.empty())
        s.download_url = r.windows_x64_nsis->url;
    else if (!r.url.empty())
        s.download_url = r.url;
    else
        s.download_url = site_root_url();
    // The general hash goes before the installer's. With neither given, sha256 keeps its initial
    // value.
    if (!r.sha256.empty())
        s.sha256 = r.sha256;
    else if (r.windows_x64_nsis.has_value())
        s.sha256 = r.windows_x64_nsis->sha256;
    // Three keys for one date, tried in this order; the last is taken even when empty.
    if (!r.published.empty())
        s.published_at = r.published;
    else if (!r.published_at.empty())
        s.published_at = r.published_at;
    else
        s.published_at = r.release_date;
    s.notes = std::move(r.notes);
    std::optional<VersionTriple> current = parse_version_triple(s.current_version);
    std::optional<VersionTriple> latest = parse_version_triple(s.latest_version);
    // If either version cannot be read, no update is offered, though both texts are still
    // returned. Suffixes were cut, so 1.4.0-beta and 1.4.0 give the same numbers and neither
    // counts as newer.
    s.update_available = current.has_value() && latest.has_value() && *latest > *current;
    // check_update comes here only after is_store_managed has said no.
    s.managed_by_store = false;
    s.checksums_url = checksums_url();
    return s;
}

}  // namespace kibrax::update
