// Where the commands write: every output the user types must be a full
// path, refused before anything is written; an output whose folder is
// missing gets it made.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "support/fake_tools.h"
#include "support/test_machine.h"
#include "test_app.h"

namespace kibrax::gui {
namespace {

using nlohmann::json;
using kibrax::testing::FakeTools;
using kibrax::testing::TestMachine;

TestMachine outputs_machine() {
    return TestMachine::create(R"J({
        "elevated": true,
        "env": {"KIBRAX_DATA_DIR": "C:\\ProgramData\\KibraxTest"},
        "folders": ["D:\\img", "C:\\ProgramData\\KibraxTest"],
        "drives": [{"letter": "F", "label": "Backup", "filesystem": "NTFS", "kind": "fixed",
                    "total_bytes": 1048576, "device_size": 1048576}],
        "files": [{"path": "C:\\Users\\ana\\Documents\\Fotos\\a.txt", "text": "olá"}]
    })J");
}

// What the process's working folder holds.
std::set<std::string> working_folder() {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::current_path()))
        names.insert(e.path().filename().string());
    return names;
}

class Outputs : public testing::CommandTest {
protected:
    // The tests run in an empty working folder of their own, so that what a
    // relative output would write there is seen, and removed whatever happens.
    Outputs() : m_(outputs_machine()), previous_(std::filesystem::current_path()),
                here_("kibrax-outputs-cwd") {
        std::filesystem::current_path(here_.path());
        tools_.install("netsh", {});
        tools_.install("pnputil", {});
        tools_.install("rundll32", {});
    }
    ~Outputs() override { std::filesystem::current_path(previous_); }
    TestMachine m_;
    FakeTools tools_;
    std::filesystem::path previous_;
    kibrax::testing::TempFolder here_;
};

// One table of every output a command writes to: a relative one is refused
// with the same words before anything is written, on the machine or in the
// process's working folder, and the relative forms Windows has are all
// relative.
TEST_F(Outputs, EveryOutputPathMustBeAFullPath) {
    // A real folder image to restore and a volume image, for the restores.
    ASSERT_TRUE(ok("image_create", {{"source", "C:\\Users\\ana\\Documents\\Fotos"}, {"out", "D:\\img\\f.kbi"}, {"compress", false}})
                    .is_object());
    ASSERT_TRUE(ok("volume_create", {{"source", "F:"}, {"out", "D:\\img\\v.kbi"}, {"blockMb", 1}, {"compress", false},
                                     {"limitMb", nullptr}, {"base", nullptr}, {"snapshot", false}})
                    .is_object());
    struct Case {
        const char* command;
        const char* key;
        json args;
    };
    const Case cases[] = {
        {"image_create", "out", {{"source", "C:\\Users\\ana\\Documents\\Fotos"}, {"compress", true}}},
        {"image_apply", "target", {{"path", "D:\\img\\f.kbi"}, {"overwrite", true}, {"forReal", true}}},
        {"volume_create", "out", {{"source", "F:"}, {"blockMb", 1}, {"compress", false}, {"limitMb", nullptr},
                                  {"base", nullptr}, {"snapshot", false}}},
        {"volume_restore", "target", {{"image", "D:\\img\\v.kbi"}, {"forReal", true}}},
        {"passport_save", "out", json::object()},
        {"rescue_passport", "out", {{"root", "D:\\"}}},
        {"report_generate", "out", {{"brand", nullptr}, {"passportPath", nullptr}, {"openAfter", false}}},
        {"profile_export", "outFolder", {{"all", true}}},
        {"profile_wifi_export", "folder", json::object()},
        {"drivers_export", "to", {{"forReal", true}}},
        {"keys_save", "folder", json::object()},
        {"packs_export", "dst", {{"itemIds", {"vscode"}}}},
        {"rescue_folder", "dst", {{"src", "C:\\Users\\ana\\Documents\\Fotos"}}},
        {"start_transfer", "dst", {{"src", "C:\\Users\\ana\\Documents\\Fotos"}, {"verify", true}, {"overwrite", true},
                                   {"deleteSource", false}, {"subfolder", false}}},
        {"net_receive", "folder", {{"port", 0}, {"token", "123456"}}},
        {"apply_bundle", "journal", {{"path", "D:\\img\\f.kbi"}, {"forReal", true}}},
    };
    const auto before = m_.state();
    for (const Case& c : cases) {
        for (const std::string path : {"saida-relativa\\x.out", "\\sem-unidade\\x.out", "D:sem-barra"}) {
            json args = c.args;
            args[c.key] = path;
            EXPECT_EQ(refusal(c.command, args), "o destino precisa ser um caminho completo: " + path) << c.command;
        }
    }
    EXPECT_EQ(kibrax::testing::state_diff(before, m_.state()), std::vector<std::string>{});
    EXPECT_EQ(working_folder(), std::set<std::string>{});
}

// A missing output folder is made, with its missing parents, for every
// output file: the image, the volume image, the passport, the report, the
// profile and the keys file all land where the user said.
TEST_F(Outputs, AMissingOutputFolderIsMade) {
    struct Case {
        const char* command;
        json args;
        const char* written;
    };
    const Case cases[] = {
        {"image_create", {{"source", "C:\\Users\\ana\\Documents\\Fotos"}, {"out", "D:\\novo\\imagens\\f.kbi"}, {"compress", true}},
         "D:\\novo\\imagens\\f.kbi"},
        {"volume_create", {{"source", "F:"}, {"out", "D:\\img\\v.kbi"}, {"blockMb", 1}, {"compress", false},
                           {"limitMb", nullptr}, {"base", nullptr}, {"snapshot", false}},
         "D:\\img\\v.kbi"},
        {"volume_create", {{"source", "F:"}, {"out", "D:\\novo\\volumes\\v.kbi"}, {"blockMb", 1}, {"compress", false},
                           {"limitMb", nullptr}, {"base", nullptr}, {"snapshot", false}},
         "D:\\novo\\volumes\\v.kbi"},
        {"passport_save", {{"out", "D:\\novo\\passaporte\\p.json"}}, "D:\\novo\\passaporte\\p.json"},
        {"report_generate", {{"out", "D:\\novo\\relatorio\\r.html"}, {"brand", nullptr}, {"passportPath", nullptr},
                             {"openAfter", false}},
         "D:\\novo\\relatorio\\r.html"},
        {"profile_export", {{"outFolder", "D:\\novo\\perfil"}, {"all", false}}, "D:\\novo\\perfil\\kibrax-perfil.kprof"},
        {"keys_save", {{"folder", "D:\\novo\\chaves"}}, "D:\\novo\\chaves\\kibrax-chaves.txt"},
        {"volume_restore", {{"image", "D:\\img\\v.kbi"}, {"target", "D:\\novo\\restauro\\v.bin"}, {"forReal", true}},
         "D:\\novo\\restauro\\v.bin"},
    };
    for (const Case& c : cases) {
        ok(c.command, c.args);
        EXPECT_TRUE(fs::is_file(c.written)) << c.command;
    }
}

}  // namespace
}  // namespace kibrax::gui
