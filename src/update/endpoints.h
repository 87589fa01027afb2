// The product's two web addresses: its site and its download server. Both
// hosts are settings (environment variables), so a build can point them
// elsewhere without code changes.
#pragma once

#include <string>

namespace kibrax::update {

// Host of the product's web site: KIBRAX_SITE_HOST, else the built-in value.
// A value that is not a plain host name (letters, digits, "-", "." and an
// optional ":port") is ignored, since the host ends up inside a script and
// inside links.
std::string site_host();
// Host of the download server: KIBRAX_DOWNLOAD_HOST, else the built-in value,
// checked the same way.
std::string download_host();

// "https://{site}/": the site's root page, the download address of last
// resort and one of the two prefixes external links may start with.
std::string site_root_url();
// "https://{site}/suporte": the support page, linked from the HTML report.
std::string support_url();
// "https://{download}/download/": the other allowed link prefix.
std::string download_root_url();
// "https://{download}/download/latest.json".
std::string latest_json_url();
// "https://{download}/download/SHA256SUMS.txt".
std::string checksums_url();

// True when text is a host name as accepted from the settings above.
bool is_plain_host(const std::string& text);

}  // namespace kibrax::update
