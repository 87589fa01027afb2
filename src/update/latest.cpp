// Reading latest.json and comparing versions.
#include "update/update_check.h"

#include <set>

#include <nlohmann/json.hpp>

#include "update/endpoints.h"
#include "util/text.h"

namespace kibrax::update {
namespace {

using nlohmann::json;

std::string_view strip_leading_v(std::string_view s) {
    while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    return s;
}

std::string clean_version(std::string_view s) { return std::string(strip_leading_v(trim_unicode(s))); }

struct Artifact {
    std::string url;
    std::string sha256;
};

struct Remote {
    std::optional<std::string> version;
    std::string download_url, url, sha256, published, published_at, release_date, notes;
    std::optional<Artifact> nsis;
};

// A strict reader of the descriptor on nlohmann's SAX events: listed keys may
// appear once and must have their type; unknown keys are skipped with their
// value, whatever it holds.
class RemoteReader final : public nlohmann::json_sax<json> {
public:
    Remote remote;
    std::optional<std::string> error;

    bool null() override { return value("null", nullptr); }
    bool boolean(bool v) override { return value(fmt::format("boolean `{}`", v), nullptr); }
    bool number_integer(number_integer_t v) override { return value(fmt::format("integer `{}`", v), nullptr); }
    bool number_unsigned(number_unsigned_t v) override { return value(fmt::format("integer `{}`", v), nullptr); }
    bool number_float(number_float_t v, const string_t&) override {
        return value(fmt::format("floating point `{}`", v), nullptr);
    }
    bool string(string_t& v) override { return value(fmt::format("string {}", json(v).dump()), &v); }
    bool binary(binary_t&) override { return value("bytes", nullptr); }

    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            depth_ = 1;
            return true;
        }
        if (depth_ == 1 && top_ == Field::Nsis) {
            remote.nsis.emplace();
            in_nsis_ = true;
            depth_ = 2;
            return true;
        }
        if (expects_text()) return type_error("map");
        ++depth_;
        return true;
    }
    bool end_object() override {
        if (depth_ == 2 && in_nsis_) {
            in_nsis_ = false;
            top_ = Field::None;
            depth_ = 1;
            return true;
        }
        if (depth_ == 1) {
            depth_ = 0;
            if (!remote.version.has_value()) return set_error("missing field `version`");
            return true;
        }
        --depth_;
        if (depth_ == 1) top_ = Field::None;
        if (depth_ == 2 && in_nsis_) nsis_ = Field::None;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) return set_error("invalid type: sequence, expected struct RemoteLatestJson");
        if (depth_ == 1 && top_ == Field::Nsis) return type_error("sequence");
        if (expects_text()) return type_error("sequence");
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        if (depth_ == 1) top_ = Field::None;
        if (depth_ == 2 && in_nsis_) nsis_ = Field::None;
        return true;
    }
    bool key(string_t& k) override {
        if (depth_ == 1) return pick(k, top_fields_seen_, top_, kTopFields);
        if (depth_ == 2 && in_nsis_) return pick(k, nsis_fields_seen_, nsis_, kNsisFields);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        if (!error.has_value()) error = ex.what();
        return false;
    }

private:
    enum class Field { None, Skip, Version, DownloadUrl, Url, Sha256, Published, PublishedAt, ReleaseDate, Notes, Nsis };
    struct Named {
        std::string_view name;
        Field field;
    };
    static constexpr Named kTopFields[] = {
        {"version", Field::Version},     {"download_url", Field::DownloadUrl},
        {"url", Field::Url},             {"sha256", Field::Sha256},
        {"published", Field::Published}, {"published_at", Field::PublishedAt},
        {"release_date", Field::ReleaseDate}, {"notes", Field::Notes},
        {"windows_x64_nsis", Field::Nsis},
    };
    static constexpr Named kNsisFields[] = {{"url", Field::Url}, {"sha256", Field::Sha256}};

    template <size_t N>
    bool pick(const std::string& k, std::set<std::string>& seen, Field& slot, const Named (&table)[N]) {
        slot = Field::Skip;
        for (const Named& n : table) {
            if (n.name != k) continue;
            if (!seen.insert(k).second) return set_error(fmt::format("duplicate field `{}`", k));
            slot = n.field;
        }
        return true;
    }

    // The field whose value comes next, at the level being read.
    Field current() const {
        if (depth_ == 1) return top_;
        if (depth_ == 2 && in_nsis_) return nsis_;
        return Field::Skip;
    }
    bool expects_text() const {
        Field f = current();
        return f != Field::None && f != Field::Skip && f != Field::Nsis;
    }

    bool set_error(std::string message) {
        if (!error.has_value()) error = std::move(message);
        return false;
    }
    bool type_error(std::string_view got) {
        const char* expected = current() == Field::Nsis ? "struct RemoteNsisArtifact" : "a string";
        return set_error(fmt::format("invalid type: {}, expected {}", got, expected));
    }

    bool value(std::string what, std::string* text) {
        if (depth_ == 0) return set_error(fmt::format("invalid type: {}, expected struct RemoteLatestJson", what));
        Field f = current();
        if (f == Field::Skip || f == Field::None) return true;
        if (f == Field::Nsis) {
            if (text == nullptr && what == "null") {
                remote.nsis.reset();
                top_ = Field::None;
                return true;
            }
            return type_error(what);
        }
        if (text == nullptr) return type_error(what);
        if (depth_ == 2) {
            (f == Field::Url ? remote.nsis->url : remote.nsis->sha256) = std::move(*text);
            nsis_ = Field::None;
            return true;
        }
        switch (f) {
            case Field::Version: remote.version = std::move(*text); break;
            case Field::DownloadUrl: remote.download_url = std::move(*text); break;
            case Field::Url: remote.url = std::move(*text); break;
            case Field::Sha256: remote.sha256 = std::move(*text); break;
            case Field::Published: remote.published = std::move(*text); break;
            case Field::PublishedAt: remote.published_at = std::move(*text); break;
            case Field::ReleaseDate: remote.release_date = std::move(*text); break;
            case Field::Notes: remote.notes = std::move(*text); break;
            default: break;
        }
        top_ = Field::None;
        return true;
    }

    int depth_ = 0;
    bool in_nsis_ = false;
    Field top_ = Field::None;
    Field nsis_ = Field::None;
    std::set<std::string> top_fields_seen_, nsis_fields_seen_;
};

Result<Remote> read_remote(std::string_view text) {
    RemoteReader reader;
    bool ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true);
    if (!ok || reader.error.has_value())
        return fail(Error(reader.error.value_or("unreadable document")));
    return std::move(reader.remote);
}

}  // namespace

nlohmann::ordered_json to_json(const UpdateStatus& s) {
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

std::optional<VersionTriple> parse_version_triple(std::string_view text) {
    std::string_view s = strip_leading_v(trim_unicode(text));
    if (size_t cut = s.find_first_of("-+"); cut != std::string_view::npos) s = s.substr(0, cut);
    uint64_t parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        size_t dot = s.find('.');
        std::string_view piece = s.substr(0, dot);
        if (piece.empty()) return std::nullopt;
        uint64_t v = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return std::nullopt;
            uint64_t d = static_cast<uint64_t>(c - '0');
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
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (document.starts_with(kBom)) document.remove_prefix(kBom.size());
    document = trim_unicode(document);

    Result<Remote> read = read_remote(document);
    if (!read.has_value()) return fail(Error("interpretando latest.json", std::move(read.error())));
    Remote& r = *read;

    UpdateStatus s;
    s.current_version = clean_version(own_version);
    s.latest_version = clean_version(*r.version);
    if (!r.download_url.empty())
        s.download_url = r.download_url;
    else if (r.nsis.has_value() && !r.nsis->url.empty())
        s.download_url = r.nsis->url;
    else if (!r.url.empty())
        s.download_url = r.url;
    else
        s.download_url = site_root_url();
    if (!r.sha256.empty())
        s.sha256 = r.sha256;
    else if (r.nsis.has_value())
        s.sha256 = r.nsis->sha256;
    if (!r.published.empty())
        s.published_at = r.published;
    else if (!r.published_at.empty())
        s.published_at = r.published_at;
    else
        s.published_at = r.release_date;
    s.notes = std::move(r.notes);
    std::optional<VersionTriple> current = parse_version_triple(s.current_version);
    std::optional<VersionTriple> latest = parse_version_triple(s.latest_version);
    s.update_available = current.has_value() && latest.has_value() && *latest > *current;
    s.managed_by_store = false;
    s.checksums_url = checksums_url();
    return s;
}

}  // namespace kibrax::update
