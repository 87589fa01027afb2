/*
 * Gathers a description of this PC into one Passport value: programs, drives, product keys and the
 * names of the machine and its user. The installed list and the winget table are read first, then
 * joined entry by entry, and the totals are taken from the finished program list. Sources that
 * give nothing are replaced by an empty list or a fixed text, so a passport always comes back. The
 * identity, the winget table and the default file path can also be asked for separately, and no
 * state is kept between calls.
 */
#include "passport/builder.h"

#include <algorithm>

#include "passport/product_keys.h"
#include "platform/env_text.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/machine_queries.h"
#include "platform/process.h"
#include "platform/winpath.h"
#include "scan/installed_program.h"
#include "util/clock.h"
#include "util/digest.h"
#include "util/name_order.h"
#include "util/text.h"

namespace kibrax::passport {
namespace {

// Shown to the user in Portuguese and copied into each passport in this order. Neighbouring
// literals without a comma between them form one note, so a lost comma would silently merge two.
const char* const kNotes[] = {
    "Este arquivo DESCREVE o PC; ele não contém os programas nem os seus dados.",
    "Para levar os programas de verdade, use o pacote (.kbx) ou o mover entre PCs.",
    "Chaves de produto entram MASCARADAS de propósito: um arquivo que circula por pendrive e nuvem acaba em print "
    "de tela e em conversa de suporte.",
    "Tamanhos marcados como estimados vêm do registro do Windows e podem estar vazios.",
    "Nenhuma análise profunda foi feita aqui: para saber se um programa traz driver de kernel ou anti-cheat, use "
    "`kibrax risk \"<nome>\"` ou o Simular da janela.",
};

}  // namespace

// The prefixes keep the two sources apart: a computer name equal to some machine id still gives
// another digest. Changing either prefix changes the identifier of every PC that uses it. In the
// fallback, PCs with the same name share one identifier.
std::string machine_identity() {
    if (auto guid = platform::machine_guid()) return sha256_bytes_hex("machine:" + *guid);
    // Without an id of its own the computer name is all that is left to tell PCs apart.
    return sha256_bytes_hex("host:" + platform::env_text("COMPUTERNAME").value_or("PC"));
}

std::vector<WingetEntry> winget_list_here() {
    platform::Command cmd{.program = "winget", .args = {"list", "--accept-source-agreements"},
                          .window = platform::Window::Shown};
    auto out = platform::run(cmd);
    if (!out.has_value()) return {};
    // A failing exit code alone does not discard the run: whatever was printed is still parsed.
    if (!out->success() && out->out.empty()) return {};
    return parse_winget_list(utf8_lossy(out->out));
}

Passport passport_build() {
    const std::vector<scan::InstalledProgram> installed = scan::list_installed_programs();
    const std::vector<WingetEntry> winget = winget_list_here();

    Passport p;
    uint64_t needs_admin = 0;
    // Walks by index because the movable test below compares positions within installed, which
    // therefore must keep its order until the loop ends.
    for (size_t i = 0; i < installed.size(); ++i) {
        const scan::InstalledProgram& e = installed[i];
        Program prog;
        prog.name = e.name;
        prog.version = e.version;
        prog.publisher = e.publisher;
        prog.arch = e.arch;
        prog.root = scan::find_install_dir(e);
        prog.estimated_size_kb = e.estimated_size_kb;
        // Decided for this entry: an update or system component that shares
        // its name with a program stays not movable, and so does one the move
        // screen refuses (a Store app, a Steam game), so that both count alike.
        prog.note = scan::relocate_blocker_text(e);
        prog.movable = scan::next_movable_program(installed, i) == i && !prog.note.has_value();
        // Counted only among movable programs, so this total cannot exceed counts.movable. It is
        // taken here because the test needs the scanned entry, not the Program built from it.
        if (prog.movable && scan::needs_admin_to_move(e)) ++needs_admin;
        prog.winget_id = find_winget_id(e.name, winget);
        p.programs.push_back(std::move(prog));
    }
    // Stable, so entries whose names compare equal keep the order of the scan.
    std::stable_sort(p.programs.begin(), p.programs.end(),
                     [](const Program& a, const Program& b) { return is_less_name_nocase(a.name, b.name); });

    for (const auto& d : platform::list_drives())
        p.disks.push_back({d.root, d.label, d.kind, d.total_bytes, d.free_bytes});
    p.keys = to_key_lines(product_keys());

    p.counts.installed = p.programs.size();
    p.counts.movable = static_cast<uint64_t>(
        std::count_if(p.programs.begin(), p.programs.end(), [](const Program& x) { return x.movable; }));
    p.counts.needs_admin = needs_admin;

    p.schema = std::string(kPassportSchema);
    p.created = unix_now();
    p.host = platform::env_text("COMPUTERNAME").value_or("PC");
    p.user = platform::env_text("USERNAME").value_or("usuario");
    p.os = platform::windows_name().value_or("Windows");
    p.arch = "x86_64";
    p.machine_id = machine_identity();
    p.notes.assign(std::begin(kNotes), std::end(kNotes));
    return p;
}

std::string default_passport_path() {
    std::string profile = platform::env_text("USERPROFILE").value_or("C:\\");
    std::string docs = winpath::join(profile, "Documents");
    // The folder is only tested, never created. The reference binds to one of the two local
    // strings, so no copy is made.
    const std::string& base = fs::is_dir(docs) ? docs : profile;
    return winpath::join(base, kPassportFileName);
}

}  // namespace kibrax::passport
