#include "passport/passport.h"

#include "platform/fs.h"
#include "platform/winpath.h"
#include "util/text.h"

namespace kibrax::passport {

Status passport_write(const Passport& passport, std::string_view path) {
    const std::string folder = winpath::parent(path);
    if (!folder.empty()) KX_TRY_CTX(fs::create_dirs(folder), "criar a pasta de {}", folder);
    std::string text;
    try {
        text = json::write_pretty(passport);
    } catch (const std::exception&) {
        return fail("montar o passaporte");
    }
    KX_TRY_CTX(fs::write_file_atomic(path, text), "escrever {}", path);
    return {};
}

Result<Passport> passport_load(std::string_view path) {
    auto read = fs::read_document(path, fs::kPassportLimit);
    // A device, a pipe, a folder or an oversized file is refused before any
    // read, and says so itself; an unreadable file is "abrir {}".
    if (!read.has_value() && read.error().os_code() == 0) return fail(std::move(read.error()));
    std::string text = KX_TRY_CTX(std::move(read), "abrir {}", path);
    // A bundle or an image picked by mistake: the cause says what it is.
    if (!is_valid_utf8(text))
        return fail(Error(fmt::format("abrir {}", path),
                          Error("não é texto UTF-8 (é outro tipo de arquivo, como um pacote .kbx ou uma imagem?)")));
    auto parsed = json::read<Passport>(text);
    if (!parsed.has_value())
        return fail(
            "{} não é um passaporte do Kibrax (é outro tipo de arquivo, como um pacote .kbx ou uma imagem?): {}",
            path, parsed.error().message());
    Passport p = std::move(*parsed);
    if (p.schema != kPassportSchema)
        return fail("{} é de outra versão do Kibrax ({}), estas são as chaves conhecidas: {}", path, p.schema,
                    kPassportSchema);
    if (p.programs.empty() && p.counts.installed == 0)
        return fail("{} está vazio: não tem nenhum programa registrado", path);
    return p;
}

}  // namespace kibrax::passport
