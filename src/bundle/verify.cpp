// Bundle opening and verification.
#include "bundle/verify.h"

#include <memory>

#include <fmt/format.h>

#include "util/digest.h"
#include "util/format.h"

namespace kibrax::bundle {

namespace {

constexpr size_t kVerifyBuffer = 256 * 1024;

Error opening_error(std::string_view path, archive::OpenError e) {
    switch (e.what) {
        case archive::OpenFailure::Open: return Error(fmt::format("cannot open {}", path), std::move(e.error));
        case archive::OpenFailure::NotZip: return Error("not a movable bundle (zip)", std::move(e.error));
        case archive::OpenFailure::UnsafeName: break;
    }
    return std::move(e.error);
}

Result<Bundle> read_manifest(const archive::ZipReader& zip) {
    std::optional<size_t> index = zip.find(kManifestName);
    if (!index.has_value()) return fail(Error("bundle has no manifest.json", Error("no member manifest.json")));
    std::string text = KX_TRY(zip.read_all(*index, kDocumentLimit));
    return with_context(deserialize_bundle(text), "manifest.json is not readable");
}

}  // namespace

Result<archive::ZipReader> open_bundle_zip(std::string_view path) {
    auto zip = archive::ZipReader::open(path);
    if (!zip.has_value()) return fail(opening_error(path, std::move(zip.error())));
    return std::move(*zip);
}

Result<Bundle> open_bundle(std::string_view path) {
    archive::ZipReader zip = KX_TRY(open_bundle_zip(path));
    return read_manifest(zip);
}

Result<BundleCheck> bundle_info(std::string_view path) {
    BundleCheck check;
    check.bundle = KX_TRY(open_bundle(path));
    auto reopened = archive::ZipReader::open(path);
    if (!reopened.has_value()) return fail(std::move(reopened.error().error));
    const archive::ZipReader& zip = *reopened;

    auto buffer = std::make_unique<char[]>(kVerifyBuffer);
    Sha256 sha;
    auto verify = [&](const std::string& name, const std::string& expected) -> Status {
        std::optional<size_t> index = zip.find(name);
        if (!index.has_value()) {
            check.missing.push_back(name);
            return {};
        }
        archive::MemberStream member = KX_TRY(zip.open_member(*index));
        sha.reset();
        for (;;) {
            size_t n = KX_TRY(member.read(buffer.get(), kVerifyBuffer));
            if (n == 0) break;
            sha.update(buffer.get(), n);
        }
        ++check.checked;
        if (sha.finish_hex() != expected) check.mismatched.push_back(name);
        return {};
    };
    for (const BundleFile& f : check.bundle.files) KX_TRY(verify(payload_entry_name(f), f.sha256));
    for (const BundleFile& r : check.bundle.registry) KX_TRY(verify(registry_entry_name(r.item_id), r.sha256));
    return check;
}

std::string bundle_summary(const Bundle& bundle) {
    uint64_t bytes = 0;
    for (const BundleFile& f : bundle.files) bytes += f.size;
    return fmt::format("{} app(s), {} file(s) ({}), {} registry subtree(s)", bundle.plan.apps.size(),
                       bundle.files.size(), format_bytes(bytes), bundle.registry.size());
}

}  // namespace kibrax::bundle
