/*
 * Turns the result of an offline disk scan into a passport file, and copies folders off that disk
 * with a second check of what was read. offline_passport assembles the passport from an
 * OfflineScan, using the helpers above it for the programs and the machine id, and writes it as
 * its last step. The copy side does not depend on the scan: rescue_target works out a destination,
 * and rescue_copy_folder copies to whatever destination it is given, so the caller joins the two.
 */
#include "rescue/offline_passport.h"

#include <fmt/format.h>

#include "passport/product_keys.h"
#include "platform/winpath.h"
#include "transfer/file_digest.h"
#include "util/clock.h"
#include "util/digest.h"
#include "util/format.h"

namespace kibrax::rescue {

std::string offline_machine_id(const OfflineScan& scan) {
    // The GUID is hashed behind a "machine:" prefix, which keeps it apart from a root text. With
    // the root as basis, the same disk mounted under another letter gets another id.
    const std::string basis = scan.machine_guid.has_value() ? "machine:" + *scan.machine_guid : scan.root;
    return "offline-" + sha256_bytes_hex(basis).substr(0, 12);
}

std::vector<passport::Program> offline_programs_to_passport(const std::vector<OfflineProgram>& programs) {
    std::vector<passport::Program> out;
    out.reserve(programs.size());
    for (const auto& p : programs)
        out.push_back({p.name, p.version, p.publisher, p.arch, p.install_location, p.estimated_size_kb, false,
                       "Disco offline (PC que não liga): reinstale no PC novo e resgate seus arquivos da pasta Users.",
                       std::nullopt});
    return out;
}

Result<passport::Passport> offline_passport(const OfflineScan& scan, std::string_view out) {
    if (scan.programs.empty())
        return fail("nenhum programa encontrado no registro de {}: um passaporte vazio não poderia ser aberto depois",
                    scan.root);
    passport::Passport p;
    p.programs = offline_programs_to_passport(scan.programs);
    if (scan.windows_key_masked.has_value()) {
        const std::string& k = *scan.windows_key_masked;
        p.keys.push_back({"Windows (hive SOFTWARE offline)",
                          k.size() >= 6 && k.starts_with("XXXXX-") ? k : passport::mask_product_key(k),
                          "Extraído em modo só-leitura do disco do PC antigo (sempre mascarado)."});
    }
    for (size_t i = 0; i < scan.users.size(); ++i) p.user += (i > 0 ? ", " : "") + scan.users[i].name;
    if (scan.users.empty()) p.user = "desconhecido";
    // This assignment replaces the whole list, so the notes for each user have to be added after
    // it.
    p.notes = {fmt::format("Passaporte gerado por resgate offline a partir de {}.", scan.root),
               "Este arquivo DESCREVE o PC antigo; ele não contém os programas nem os seus arquivos.",
               "Chaves de produto entram MASCARADAS de propósito."};
    for (const auto& u : scan.users)
        p.notes.push_back(fmt::format("Usuário offline '{}': {} arquivo(s), {}", u.name, u.total_files,
                                      format_bytes(u.total_bytes)));
    p.schema = std::string(passport::kPassportSchema);
    p.created = unix_now();
    p.host = fmt::format("PC-Offline ({})", scan.root);
    p.os = scan.os_name.value_or("Windows (offline)");
    p.arch = "x86_64";
    p.machine_id = offline_machine_id(scan);
    // Reads the size of p.programs, so the programs must already be filled in.
    p.counts = {p.programs.size(), 0, 0};
    KX_TRY_CTX(passport::passport_write(p, out), "gravar passaporte offline em {}", out);
    return p;
}

std::string rescue_target(std::string_view src, std::string_view dst) {
    const std::string source = winpath::resolve_dots(src);
    std::string target(dst);
    const std::string parent = winpath::parent(source);
    // Either name may be empty, as when src lies near the root of a drive; that step is then left
    // out.
    if (!parent.empty())
        if (std::string name = winpath::file_name(parent); !name.empty()) target = winpath::join(target, name);
    if (std::string name = winpath::file_name(source); !name.empty()) target = winpath::join(target, name);
    return target;
}

Result<transfer::TransferStats> rescue_copy_folder(std::string_view src, std::string_view dst,
                                                   StopToken stop,
                                                   const transfer::ProgressFn& progress) {
    transfer::TransferOptions options{.verify = true, .overwrite = true, .delete_source = false, .resume = true};
    // A failure of the copy as a whole returns here, before the second reading. Failures of single
    // files are in stats, and the loop below adds its own to them.
    transfer::TransferStats stats = KX_TRY(transfer::copy_tree_verified(src, dst, options, stop, progress));
    // A failing disk may hand back other bytes on each read: the copy matches
    // what one read gave, so the source is read once more, and a file whose
    // two reads differ is unreadable, its copy not verified.
    std::vector<transfer::CopiedDigest> confirmed;
    for (size_t i = 0; i < stats.digests.size(); ++i) {
        const transfer::CopiedDigest& d = stats.digests[i];
        if (stop.stopped()) {
            stats.cancelled = true;
            // Files not yet read again cannot count as verified. With ten verified digests, one
            // mismatch among the first four and a stop at i = 4, the count goes 10, 9, then 9 - 6
            // = 3. The min keeps the unsigned count from wrapping below zero.
            stats.verified -= std::min<uint64_t>(stats.verified, stats.digests.size() - i);
            break;
        }
        // Reads the source and not the copy, and compares with the digest recorded while copying.
        auto again = transfer::file_sha256(winpath::join(src, d.rel));
        if (again.has_value() && *again == d.sha256) {
            confirmed.push_back(d);
            continue;
        }
        if (stats.verified > 0) --stats.verified;
        stats.failed.push_back(d.rel);
        stats.errors.push_back(
            again.has_value()
                ? fmt::format("{}: ilegível: duas leituras da origem deram bytes diferentes; a cópia não foi verificada",
                              d.rel)
                : fmt::format("{}: ilegível na segunda leitura da origem: {}; a cópia não foi verificada", d.rel,
                              again.error().message()));
    }
    // Leaves only digests confirmed by both readings; after a stop, the files not reached are
    // missing from the list too.
    stats.digests = std::move(confirmed);
    return stats;
}

}  // namespace kibrax::rescue
