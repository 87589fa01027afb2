// Wi-Fi profiles as the XML files of the WLAN service, written and read by
// netsh. The files hold the network keys in clear: the export leaves them
// readable by their owner only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kibrax::profile {

// netsh writes every saved profile into folder; answers the names of the
// folder's XML files afterwards, in byte order. Errors: "criando pasta de
// perfis Wi-Fi {}", "executando netsh para exportar perfis Wi-Fi", "falha
// ao exportar perfis Wi-Fi: {}", "restringindo a leitura de {}".
Result<std::vector<std::string>> export_wifi_profiles(std::string_view folder);

// Hands each XML file of folder to netsh (none in a dry run) and answers how
// many it accepted (found, in a dry run). Errors: "pasta de perfis Wi-Fi não
// existe: {}", "lendo {}", "nenhum perfil Wi-Fi foi importado ({})".
Result<uint64_t> import_wifi_profiles(std::string_view folder, bool dry_run);

}  // namespace kibrax::profile
