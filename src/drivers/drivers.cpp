// Driver packages through pnputil.
#include "drivers/drivers.h"

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/machine_queries.h"
#include "platform/process.h"
#include "platform/walk.h"
#include "platform/winpath.h"
#include "util/text.h"

namespace kibrax::drivers {

namespace {

// Runs pnputil.exe in a hidden window and turns its printed text into driver records and reports.
// The context string covers a run that could not happen; a run that ended badly still comes back
// as output, so callers test success() themselves. Output passes through decoding before it is
// parsed or quoted in a message. Export and restore follow one order: trim the folder, gather what
// a dry run can report, return if it is one, require administrator rights, and only then change
// anything.
Result<platform::Output> pnputil(std::vector<std::string> args, std::string_view context) {
    return with_context(platform::run({.program = "pnputil.exe", .args = std::move(args),
                                       .window = platform::Window::Hidden}),
                        std::string(context));
}

// The trim returns a view into the decoded temporary, so the result is copied before that
// temporary dies.
std::string trimmed(std::string_view bytes) { return std::string(trim_unicode(decode_tool_output(bytes))); }

enum class Field { Published, Original, Provider, Class, Version, Signer, None };

// Expects a label already lower-cased and matches by substring, so the first test that fits wins.
// "Driver Version" arrives as "driver version" and gives Version; an unknown label gives None and
// its line is dropped.
Field field_of(std::string_view label) {
    const auto has = [&](std::string_view s) { return label.find(s) != std::string_view::npos; };
    if (has("published name") || has("nome publicado")) return Field::Published;
    if (has("original name") || has("nome original")) return Field::Original;
    if (has("provider name") || has("nome do provedor") || label == "provedor") return Field::Provider;
    if (has("class name") || has("nome da classe")) return Field::Class;
    // The Portuguese label is accepted with and without its accent.
    if (has("driver version") || has("versão do driver") || has("versao do driver")) return Field::Version;
    // The word is cut before its ending, so accented and plain spellings both match.
    if (has("signer name") || has("nome do signat")) return Field::Signer;
    return Field::None;
}

// Joins at most count lines with newlines between them and none at the end: 15 lines with a count
// of 12 give 12 lines and 11 newlines.
std::string first_lines(std::string_view text, size_t count) {
    std::string out;
    size_t n = 0;
    for (std::string_view line : split_lines(text)) {
        if (n == count) break;
        if (n++ > 0) out += '\n';
        out += line;
    }
    return out;
}

}  // namespace

std::string decode_tool_output(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // A byte grows to two at most, so this reservation is enough for the whole result.
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        if (b < 0x80) {
            out += char(b);
        } else {
            // A Latin-1 byte equals its code point, which takes two UTF-8 bytes from 0x80 up. For
            // 0xE3 (ã) the top two bits give 0xC3 and the low six give 0xA3.
            out += char(0xC0 | (b >> 6));
            out += char(0x80 | (b & 0x3F));
        }
    }
    return out;
}

// Collects fields into one pending entry, which is stored at a blank line, at the next published
// name or at the end of the text. Fields that pnputil does not print stay empty.
std::vector<DriverEntry> parse_pnputil_drivers(std::string_view text) {
    std::vector<DriverEntry> out;
    DriverEntry current;
    const auto close = [&] {
        // An entry needs a published name to be stored, so runs of blank lines and leading banner
        // text add nothing.
        if (current.published_name.empty()) return;
        out.push_back(std::move(current));
        // A moved-from string has no guaranteed content, so the entry is reset before the next
        // block fills it.
        current = {};
    };
    for (std::string_view raw : split_lines(text)) {
        const std::string_view line = trim_unicode(raw);
        if (line.empty()) {
            close();
            continue;
        }
        // Splitting at the first colon leaves later colons inside the value.
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string label = winpath::ascii_lower(trim_unicode(line.substr(0, colon)));
        const std::string value(trim_unicode(line.substr(colon + 1)));
        if (value.empty()) continue;
        switch (field_of(label)) {
            case Field::Published:
                // A new published name starts a new package even when no blank line came before
                // it.
                close();
                current.published_name = value;
                break;
            case Field::Original: current.original_name = value; break;
            case Field::Provider: current.provider = value; break;
            case Field::Class: current.class_name = value; break;
            case Field::Version: current.version = value; break;
            case Field::Signer: current.signer = value; break;
            case Field::None: break;
        }
    }
    // The last block may end without a blank line.
    close();
    return out;
}

uint64_t count_inf_files(std::string_view folder) {
    if (!fs::exists(folder)) return 0;
    uint64_t n = 0;
    (void)fs::walk(folder, {}, [&](const fs::WalkEntry& e) {
        if (e.kind == fs::Kind::Dir || e.kind == fs::Kind::Link || e.kind == fs::Kind::Missing) return true;
        const std::string name = winpath::file_name(e.path);
        const size_t dot = name.rfind('.');
        // The last dot decides: "oem1.INF" counts, "oem1.inf.bak" does not, and neither does a
        // file named just ".inf", whose only dot is at position 0.
        if (dot != std::string::npos && dot != 0 && winpath::iequals_ascii(std::string_view(name).substr(dot + 1), "inf"))
            ++n;
        return true;
    });
    return n;
}

Result<std::vector<DriverEntry>> list_drivers() {
    const platform::Output out = KX_TRY(pnputil({"/enum-drivers"}, "executando pnputil /enum-drivers"));
    const std::string text = decode_tool_output(out.out);
    // A bad exit code alone is not fatal: if anything was printed, it is parsed like a normal
    // listing.
    if (!out.success() && trim_unicode(text).empty()) return fail("pnputil falhou: {}", trimmed(out.err));
    return parse_pnputil_drivers(text);
}

Result<DriversExportReport> export_drivers(std::string_view folder_text, bool dry_run) {
    const std::string folder(trim_unicode(folder_text));
    if (folder.empty()) return fail("informe uma pasta de destino para exportar os drivers");
    DriversExportReport report;
    report.drivers = KX_TRY(list_drivers());
    report.out_dir = folder;
    report.dry_run = dry_run;
    report.driver_count = report.drivers.size();
    report.manifest_path = winpath::join(folder, kManifestName);
    const bool admin = platform::is_admin();
    if (dry_run) {
        // A dry run needs no rights for its report, so lacking them is only a warning here.
        if (!admin) report.warnings.push_back("Exportar drivers exige executar o Kibrax como Administrador (UAC).");
        return report;
    }
    // Checked before the folder is created, so a refused export leaves nothing on disk.
    if (!admin) return fail("Exportar drivers exige privilégios de Administrador (clique no botão UAC no topo).");
    KX_TRY_CTX(fs::create_dirs(folder), "criando pasta de drivers {}", folder);
    const platform::Output out = KX_TRY(pnputil({"/export-driver", "*", folder}, "executando pnputil /export-driver"));
    if (!out.success()) {
        // The error stream is preferred for the reason; standard output stands in when it is
        // empty.
        std::string why = trimmed(out.err);
        if (why.empty()) why = trimmed(out.out);
        return fail("pnputil /export-driver falhou: {}", why);
    }
    // Counts what the folder holds now, including .inf files from before this export, so it can
    // differ from driver_count.
    report.exported_infs = count_inf_files(folder);
    // Written last, so a failed export writes no manifest. Its content is the listing taken before
    // the export.
    KX_TRY_CTX(fs::write_file_atomic(report.manifest_path, json::write_pretty(report.drivers)),
               "gravando manifesto de drivers {}", report.manifest_path);
    return report;
}

Result<DriversRestoreReport> restore_drivers(std::string_view folder_text, bool dry_run) {
    const std::string folder(trim_unicode(folder_text));
    if (folder.empty() || !fs::exists(folder)) return fail("pasta de drivers não encontrada: {}", folder);
    DriversRestoreReport report;
    report.src_dir = folder;
    report.dry_run = dry_run;
    report.inf_files_found = count_inf_files(folder);
    // An empty folder ends in a report with applied still false, before rights are checked and
    // without starting pnputil.
    if (report.inf_files_found == 0) {
        report.warnings.push_back("Nenhum arquivo .inf encontrado na pasta selecionada.");
        return report;
    }
    const bool admin = platform::is_admin();
    if (dry_run) {
        if (!admin) report.warnings.push_back("Instalar drivers exige executar o Kibrax como Administrador (UAC).");
        return report;
    }
    if (!admin) return fail("Instalar drivers exige privilégios de Administrador (UAC).");
    // Trailing backslashes go so that the pattern has a single separator: both "D:\drv" and
    // "D:\drv\" give "D:\drv\*.inf".
    std::string_view base = folder;
    while (!base.empty() && base.back() == '\\') base.remove_suffix(1);
    const std::string pattern = fmt::format("{}\\*.inf", base);
    const platform::Output out =
        KX_TRY(pnputil({"/add-driver", pattern, "/subdirs", "/install"}, "executando pnputil /add-driver"));
    const std::string both = trimmed(out.out) + "\n" + trimmed(out.err);
    // Trimming the joined text removes the newline left over when one of the two streams was
    // empty.
    report.output_summary = first_lines(trim_unicode(both), 12);
    report.applied = out.success();
    if (!report.applied)
        report.warnings.push_back("Alguns drivers já podem estar atualizados ou incompatíveis com o hardware atual.");
    return report;
}

}  // namespace kibrax::drivers
