#include "packs/records.h"

namespace kibrax::packs {

std::vector<std::string> manifest_notes() {
    return {"Exportado pelo Kibrax com verificação SHA-256 e retomada.",
            "Para .ssh: ajuste permissões restritas (icacls) ao restaurar no PC novo.",
            "Para WSL2: use `wsl --export` e `wsl --import` conforme listado nos itens."};
}

std::string write_manifest(const PackManifest& m) { return json::write_pretty(m); }

Result<PackManifest> read_manifest(std::string_view text) { return json::read<PackManifest>(text); }

std::string extension_list_text(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) {
        out += id;
        out += '\n';
    }
    return out;
}

bool is_valid_extension_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    bool dot = false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
        dot = dot || c == '.';
    }
    if (!dot) return false;
    if (id.front() == '-' || id.front() == '.' || id.back() == '.') return false;
    return id.find("..") == std::string_view::npos;
}

}  // namespace kibrax::packs
