// The passport: the inventory of one PC in a "kibrax/passport/1" file (its
// identity, drives, installed programs and masked product keys). It describes
// the PC and carries none of its programs or data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace kibrax::passport {

inline constexpr std::string_view kPassportSchema = "kibrax/passport/1";

struct Program {
    std::string name;
    std::optional<std::string> version;
    std::optional<std::string> publisher;
    std::string arch;  // "x64" or "x86"
    std::optional<std::string> root;
    std::optional<uint64_t> estimated_size_kb;
    bool movable = false;
    std::optional<std::string> note;
    std::optional<std::string> winget_id;

    bool operator==(const Program&) const = default;
    static constexpr auto json_record() {
        using namespace json;
        return record("Program", field("name", &Program::name), field("version", &Program::version),
                      field("publisher", &Program::publisher), field("arch", &Program::arch),
                      field("root", &Program::root), field("estimated_size_kb", &Program::estimated_size_kb),
                      field("movable", &Program::movable), field("note", &Program::note),
                      field("winget_id", &Program::winget_id));
    }
};

struct DiskLine {
    std::string root;
    std::string label;
    std::string kind;
    uint64_t total_bytes = 0;
    uint64_t free_bytes = 0;

    bool operator==(const DiskLine&) const = default;
    static constexpr auto json_record() {
        using namespace json;
        return record("DiskLine", field("root", &DiskLine::root), field("label", &DiskLine::label),
                      field("kind", &DiskLine::kind), field("total_bytes", &DiskLine::total_bytes),
                      field("free_bytes", &DiskLine::free_bytes));
    }
};

struct KeyLine {
    std::string source;
    std::optional<std::string> masked;  // never a key in clear
    std::string note;

    bool operator==(const KeyLine&) const = default;
    static constexpr auto json_record() {
        using namespace json;
        return record("KeyLine", field("source", &KeyLine::source), field("masked", &KeyLine::masked),
                      field("note", &KeyLine::note));
    }
};

struct Counts {
    uint64_t installed = 0;
    uint64_t movable = 0;
    uint64_t needs_admin = 0;  // movable programs whose move needs administrator rights

    bool operator==(const Counts&) const = default;
    static constexpr auto json_record() {
        using namespace json;
        return record("Counts", field("installed", &Counts::installed), field("movable", &Counts::movable),
                      field("needs_admin", &Counts::needs_admin));
    }
};

struct Passport {
    std::string schema{kPassportSchema};
    uint64_t created = 0;
    std::string host;
    std::string user;
    std::string os;
    std::string arch;
    std::string machine_id;
    std::vector<DiskLine> disks;
    Counts counts;
    std::vector<Program> programs;
    std::vector<KeyLine> keys;
    std::vector<std::string> notes;

    bool operator==(const Passport&) const = default;
    static constexpr auto json_record() {
        using namespace json;
        return record("Passport", field("schema", &Passport::schema), field("created", &Passport::created),
                      field("host", &Passport::host), field("user", &Passport::user), field("os", &Passport::os),
                      field("arch", &Passport::arch), field("machine_id", &Passport::machine_id),
                      field("disks", &Passport::disks), field("counts", &Passport::counts),
                      field("programs", &Passport::programs), field("keys", &Passport::keys),
                      field("notes", &Passport::notes));
    }
};

// Stores the passport at path in its pretty JSON form, creating the missing
// folders above it. The file is written beside path and renamed over it, so a
// failed save leaves any earlier passport whole. Errors: "criar a pasta de {}",
// "montar o passaporte", "escrever {}" (the first and last over the OS error).
Status passport_write(const Passport& passport, std::string_view path);


// Reads a passport back. Errors, first failure wins: "{} is not a file" (a
// device, pipe or folder) and "{} is larger than {} bytes", both before any
// read; "abrir {}" (unreadable or not UTF-8); "{} não é um passaporte do Kibrax (...): {}" with the reader's
// text; "{} é de outra versão do Kibrax ({}), ..." for another schema;
// "{} está vazio: ..." with no programs and an installed count of 0.
Result<Passport> passport_load(std::string_view path);

}  // namespace kibrax::passport
