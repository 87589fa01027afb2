/*
 * Builds the web addresses of the site and the download server. Each host comes from an
 * environment variable if its value passes is_plain_host, and otherwise from a built-in constant.
 * The longer addresses are put together from the root ones, which end in a slash, so a changed
 * host reaches them all.
 */
#include "update/endpoints.h"

#include <string_view>

#include "platform/machine.h"

namespace kibrax::update {
namespace {

constexpr std::string_view kDefaultSiteHost = "www.kibrax.app";
constexpr std::string_view kDefaultDownloadHost = "dl.kibrax.app";

std::string host_setting(std::string_view name, std::string_view fallback) {
    std::optional<std::string> v = platform::env(name);
    // A refused value is replaced without any message.
    if (v.has_value() && is_plain_host(*v)) return *v;
    return std::string(fallback);
}

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool is_plain_host(const std::string& text) {
    std::string_view host = text;
    std::string_view port;
    // The split is at the first colon, so a second one falls into the port and is refused as a
    // non-digit.
    if (size_t colon = host.find(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
        if (port.empty() || port.size() > 5) return false;
        for (char c : port)
            if (c < '0' || c > '9') return false;
    }
    // 253 characters for a name and 63 for a label are the limits of DNS.
    if (host.empty() || host.size() > 253) return false;
    // Labels of letters, digits and inner hyphens, joined by single dots.
    size_t label = 0;
    for (size_t i = 0; i < host.size(); ++i) {
        char c = host[i];
        if (c == '.') {
            // label counts the characters since the last dot; 0 here means a leading or doubled
            // dot. Otherwise i is at least 1, so host[i - 1] exists.
            if (label == 0 || host[i - 1] == '-') return false;
            label = 0;
        } else if (c == '-') {
            if (label == 0) return false;
            ++label;
        } else if (is_alnum(c)) {
            ++label;
        } else {
            return false;
        }
        if (label > 63) return false;
    }
    // No dot follows the last label, so its end is checked here: "a." and "a-" are refused.
    return label != 0 && host.back() != '-';
}

std::string site_host() { return host_setting("KIBRAX_SITE_HOST", kDefaultSiteHost); }
std::string download_host() { return host_setting("KIBRAX_DOWNLOAD_HOST", kDefaultDownloadHost); }

std::string site_root_url() { return "https://" + site_host() + "/"; }
std::string support_url() { return site_root_url() + "suporte"; }
std::string download_root_url() { return "https://" + download_host() + "/download/"; }
std::string latest_json_url() { return download_root_url() + "latest.json"; }
std::string checksums_url() { return download_root_url() + "SHA256SUMS.txt"; }

}  // namespace kibrax::update
