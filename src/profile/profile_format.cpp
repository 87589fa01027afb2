// The settings profile file and its section catalogue.
#include "profile/profile_format.h"

#include <fmt/format.h>

#include "platform/fs.h"

namespace kibrax::profile {

// Holds the fixed catalogue of registry sections and converts between a profile file and a
// ProfileImage. Reading goes in stages: read_picked_file loads the text under a size limit and
// adds context to system errors, json::read turns it into records, and read_profile then compares
// the schema, so a caller gets an image only when all three succeed. Writing is a plain
// serialisation of the image. The catalogue is a constant shared by its callers, and nothing here
// touches the registry.
ProfileSection make_profile_section(std::string id, std::string title, std::string description, std::string path,
                                    uint32_t subkey_depth, bool machine_specific) {
    // The hive is fixed here, so each catalogue entry lies under HKCU. Values go by position in
    // the order ProfileSection declares its members; five of them are strings, so a swapped pair
    // would still compile.
    return {std::move(id), std::move(title), std::move(description), "HKCU", std::move(path), subkey_depth,
            machine_specific};
}

const std::vector<ProfileSection>& profile_sections() {
    // Built on the first call, with the initialisation guarded by the language against concurrent
    // callers, and kept until the program ends, so the returned reference stays valid.
    static const std::vector<ProfileSection> sections = {
        make_profile_section("env", "Variáveis de ambiente do usuário",
                             "Seus caminhos e variáveis (PATH, TEMP, o que você criou)", "Environment", 0, false),
        make_profile_section("regional", "Formato regional", "Idioma, moeda, data, hora, separadores",
                             "Control Panel\\International", 0, false),
        make_profile_section("keyboard", "Teclados instalados", "Quais layouts de teclado estão ativos e a ordem deles",
                             "Keyboard Layout\\Preload", 0, false),
        make_profile_section("desktop", "Área de trabalho", "Papel de parede, tamanho dos ícones, protetor de tela",
                             "Control Panel\\Desktop", 0, false),
        make_profile_section("explorer", "Comportamento do Explorer",
                             "Mostrar extensões, arquivos ocultos, itens recentes",
                             "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced", 0, false),
        make_profile_section("wallpaper", "Pasta do papel de parede", "A imagem em si, quando está numa pasta sua",
                             "Control Panel\\Desktop\\WallpaperLookup", 0, true),
        make_profile_section("mouse", "Mouse", "Velocidade e botões (depende do hardware)", "Control Panel\\Mouse", 0,
                             true),
        make_profile_section("taskbar", "Barra de tarefas e menu iniciar",
                             "Posição, ícones fixados (depende da tela e da máquina)",
                             "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Taskband", 0, true),
        make_profile_section("mapped-drives", "Unidades de rede mapeadas",
                             "Letras de rede mapeadas (SMB/NAS) do usuário atual", "Network", 1, false),
        make_profile_section("user-fonts", "Fontes instaladas pelo usuário",
                             "Fontes em %LOCALAPPDATA%\\Microsoft\\Windows\\Fonts e seu registro",
                             "Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts", 0, false),
        make_profile_section("printers", "Impressoras de rede",
                             "Conexões de impressora de rede do usuário (depende da rede/driver)",
                             "Printers\\Connections", 1, true),
    };
    return sections;
}

// Takes the error by value so it can be moved under the new message: the text on top becomes
// "abrir " plus the path, and the original error stays beneath it.
Error open_context(std::string_view path, Error cause) {
    return std::move(cause).context(fmt::format("abrir {}", path));
}

Result<std::string> read_picked_file(std::string_view path, uint64_t max_bytes) {
    auto text = fs::read_document(path, max_bytes);
    if (text.has_value()) return text;
    // A refusal of the file's kind or size says so itself; only what the
    // system answered goes beneath "abrir".
    if (text.error().os_code() == 0) return text;
    return std::unexpected(open_context(path, std::move(text.error())));
}

// A text that cannot be parsed into the records returns the JSON reader's message and never
// reaches the schema test.
Result<ProfileImage> read_profile(std::string_view path) {
    const std::string text = KX_TRY(read_picked_file(path, fs::kProfileLimit));
    ProfileImage image = KX_TRY(json::read<ProfileImage>(text));
    // The whole schema string must match, version included: "kibrax/profile/2" is refused just
    // like an unrelated name.
    if (image.schema != kProfileSchema) return fail("arquivo não é um perfil Kibrax (schema {})", image.schema);
    return image;
}

// The schema is written as the image holds it, without a check; an image keeping its default
// schema is one that read_profile accepts.
std::string profile_text(const ProfileImage& image) { return json::write_pretty(image); }

// The suffix is added after the extension instead of replacing it: "a.json" gives "a.json.files",
// so "a.json" and "a.txt" in one folder do not share a companion folder.
std::string companion_folder(std::string_view profile_path) { return std::string(profile_path) + ".files"; }

}  // namespace kibrax::profile
