// Wi-Fi profile export and import through netsh.
#include "profile/wifi.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/winpath.h"
#include "util/text.h"

namespace kibrax::profile {

namespace {

// Moves Wi-Fi profiles between the system and a folder of XML files by running netsh. Export
// creates the folder, lets netsh fill it, then restricts the readers of the XML files found there
// and answers their names. Import lists the same kind of files and hands them to netsh one by one,
// counting those accepted. Both pick files through xml_files, so XML files that were already in
// the folder count too.
Result<platform::Output> netsh(std::vector<std::string> args) {
    return platform::run({.program = "netsh", .args = std::move(args), .window = platform::Window::Shown});
}

// The XML files directly in folder, by name (byte order).
std::vector<std::string> xml_files(const std::vector<fs::DirEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) {
        if (e.kind != fs::Kind::File) continue;
        const size_t dot = e.name.rfind('.');
        // A name without a dot, or whose last dot comes first, has no extension here: ".xml" is
        // skipped, "home.XML" is taken, and "home.xml.bak" fails the test below.
        if (dot == std::string::npos || dot == 0) continue;
        if (winpath::iequals_ascii(std::string_view(e.name).substr(dot + 1), "xml")) names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Answers a trimmed copy, since callers pass temporary text that is gone after the statement; ""
// means that each line was blank, and export uses that to try its next source.
std::string first_non_blank_line(std::string_view text) {
    for (std::string_view line : split_lines(text)) {
        std::string_view t = trim_unicode(line);
        if (!t.empty()) return std::string(t);
    }
    return "";
}

}  // namespace

Result<std::vector<std::string>> export_wifi_profiles(std::string_view folder) {
    KX_TRY_CTX(fs::create_dirs(folder), "criando pasta de perfis Wi-Fi {}", folder);
    // key=clear puts the network keys into the files as plain text, which is why their readers are
    // restricted below.
    auto out = KX_TRY_CTX(netsh({"wlan", "export", "profile", fmt::format("folder={}", folder), "key=clear"}),
                          "executando netsh para exportar perfis Wi-Fi");
    if (!out.success()) {
        std::string line = first_non_blank_line(utf8_lossy(out.err));
        if (line.empty()) line = first_non_blank_line(utf8_lossy(out.out));
        if (line.empty()) line = "serviço WLAN indisponível ou sem adaptador Wi-Fi";
        return fail("falha ao exportar perfis Wi-Fi: {}", line);
    }
    auto entries = fs::list(folder);
    if (!entries.has_value()) return std::vector<std::string>{};
    std::vector<std::string> names = xml_files(*entries);
    for (auto& name : names) {
        const std::string path = winpath::join(folder, name);
        KX_TRY_CTX(fs::set_readers(path, fs::Readers::OwnerOnly), "restringindo a leitura de {}", path);
        // The name is converted only after path was built from the original one; the lossy form
        // may no longer match the file on disk.
        name = utf8_lossy(name);
    }
    return names;
}

Result<uint64_t> import_wifi_profiles(std::string_view folder, bool dry_run) {
    if (!fs::is_dir(folder)) return fail("pasta de perfis Wi-Fi não existe: {}", folder);
    auto entries = KX_TRY_CTX(fs::list(folder), "lendo {}", folder);
    const std::vector<std::string> names = xml_files(entries);
    // A dry run stops before netsh, so its count is files found, not files netsh would accept.
    if (dry_run) return names.size();
    uint64_t imported = 0;
    std::string last_failure;
    for (const auto& name : names) {
        const std::string path = winpath::join(folder, name);
        auto out = netsh({"wlan", "add", "profile", fmt::format("filename={}", path)});
        if (!out.has_value()) {
            last_failure = fmt::format("{}: {}", path, out.error().message());
        } else if (!out->success()) {
            last_failure = fmt::format("{}: {}", path, trim_unicode(utf8_lossy(out->out)));
        } else {
            ++imported;
        }
    }
    // One failing file does not stop the others. With three files and one accepted the answer is
    // 1; with none accepted it is an error quoting only the last failure; an empty folder answers
    // 0.
    if (!names.empty() && imported == 0) return fail("nenhum perfil Wi-Fi foi importado ({})", last_failure);
    return imported;
}

}  // namespace kibrax::profile
