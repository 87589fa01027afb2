// The passport file: its exact pretty form, reading it back, and every
// refusal of the loader in its order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include <gtest/gtest.h>

#include "passport/passport.h"
#include "platform/faults.h"
#include "platform/fs.h"
#include "test_machine.h"
#include "util/json.h"

namespace kibrax::passport {
namespace {

using testing::TestMachine;

// The two programs mirror each other: each optional field is set in one and absent in the other,
// so both forms go through the writer and the loader. The refusal cases below quote line numbers
// of this sample's pretty form, so adding a field or a list item here shifts them.
Passport sample() {
    Passport p;
    p.created = 1700000000;
    p.host = "PC-ANA";
    p.user = "ana";
    p.os = "Windows 11 Pro 23H2 (build 22631.4460)";
    p.arch = "x86_64";
    p.machine_id = "abc";
    p.disks = {{"C:\\", "Windows", "fixed", 1000, 500}};
    p.counts = {2, 1, 1};
    p.programs = {{"Editor \"Pro\"", "2.1", std::nullopt, "x64", "C:\\Program Files\\Editor", 2048, true, std::nullopt,
                   "Acme.Editor"},
                  {"Jogo\tçã", std::nullopt, "Loja", "x86", std::nullopt, std::nullopt, false,
                   "está numa biblioteca do Steam: quem move é o Steam", std::nullopt}};
    p.keys = {{"Windows (firmware OEM)", std::nullopt, "nota"}};
    p.notes = {"uma nota"};
    return p;
}

TEST(PassportFile, WritesThePrettyFormAndReadsItBack) {
    auto m = TestMachine::create();
    // The test does not create Novo or Fundo; passport_write has to make the missing folders
    // itself.
    const std::string path = "C:\\Users\\ana\\Novo\\Fundo\\p.json";
    ASSERT_TRUE(passport_write(sample(), path).has_value());
    const std::string text = m.read(path);
    // The first 68 characters fix the two-space indent, the line breaks and the order of the first
    // keys.
    EXPECT_EQ(text.substr(0, 68), "{\n  \"schema\": \"kibrax/passport/1\",\n  \"created\": 1700000000,\n  \"host\"");
    // An absent value is written as null and not left out.
    EXPECT_NE(text.find("      \"name\": \"Editor \\\"Pro\\\"\",\n      \"version\": \"2.1\",\n      \"publisher\": null,"),
              std::string::npos);
    // The tab is escaped, while the accented letters stay as plain UTF-8.
    EXPECT_NE(text.find("\"Jogo\\tçã\""), std::string::npos);
    // The text ends at the closing brace, with no line break after it.
    EXPECT_EQ(text.back(), '}');
    auto back = passport_load(path);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, sample());
}

TEST(PassportFile, EmptyListsAndABareFileName) {
    auto m = TestMachine::create();
    Passport p = sample();
    p.disks.clear();
    p.keys.clear();
    p.notes.clear();
    // This is a path of the host, with a forward slash before the name, yet the file must be the
    // one the machine knows as C:\bare.json.
    const std::string path = m.host("C:\\") + "/bare.json";
    ASSERT_TRUE(passport_write(p, path).has_value());
    const std::string text = m.read("C:\\bare.json");
    // An empty list stays on one line as [] instead of opening an indented block.
    EXPECT_NE(text.find("\"disks\": [],"), std::string::npos);
    EXPECT_NE(text.find("\"notes\": []\n}"), std::string::npos);
    EXPECT_EQ(passport_load(path).value(), p);
}

TEST(PassportFile, AFailedSaveKeepsTheEarlierPassportWhole) {
    auto m = TestMachine::create();
    const std::string path = "C:\\Users\\ana\\p.json";
    ASSERT_TRUE(passport_write(sample(), path).has_value());
    const std::string before = m.read(path);
    // 28 is the system's error number for a full disk, the one quoted in the cause below.
    platform::inject_fault(path, platform::FaultOp::Write, 28, 10);
    Passport other = sample();
    other.host = "OUTRO";
    auto r = passport_write(other, path);
    ASSERT_FALSE(r.has_value());
    // The outer message names the step and the file; the system's own text is kept apart as its
    // cause.
    EXPECT_EQ(r.error().message(), "escrever C:\\Users\\ana\\p.json");
    EXPECT_EQ(r.error().cause()->message(), "No space left on device (os error 28)");
    // The old text must survive byte for byte, which a writer that emptied the file before writing
    // could not promise.
    EXPECT_EQ(m.read(path), before);
}

TEST(PassportFile, FolderThatCannotBeMade) {
    auto m = TestMachine::create();
    // A plain file occupies the name that is needed as a folder, so creating the folder fails
    // before any passport is written.
    m.write("C:\\ocupado", "a file");
    auto r = passport_write(sample(), "C:\\ocupado\\p.json");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "criar a pasta de C:\\ocupado");
}

TEST(PassportLoad, RefusalsInOrder) {
    auto m = TestMachine::create();
    const std::string good = json::write_pretty(sample());
    // Takes its text by value, so good stays intact for the next case, and changes only the first
    // match. If from is absent, the expectation reports it and std::string::replace then throws,
    // because npos lies past the end.
    auto replace = [&](std::string text, std::string_view from, std::string_view to) {
        size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    const std::string p = "C:\\p.json";
    const std::string nap = "C:\\p.json não é um passaporte do Kibrax (é outro tipo de arquivo, como um pacote .kbx "
                            "ou uma imagem?): ";
    struct Case {
        const char* what;
        std::string text;
        std::string message;  // empty: loads
    };
    const Case cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF" + good, nap + "syntax error while parsing value - byte-order mark not allowed at line 1 column 1"},
        {"not UTF-8", "PK\x03\x04\xff\xfe", "abrir C:\\p.json"},
        {"a plan", R"({"schema": "kibrax/plan/1", "source": {}, "apps": [], "warnings": []})",
         nap + "missing field `created` at line 1 column 69"},
        {"version 2", replace(good, "kibrax/passport/1", "kibrax/passport/2"),
         "C:\\p.json é de outra versão do Kibrax (kibrax/passport/2), estas são as chaves conhecidas: kibrax/passport/1"},
        {"empty", R"({"schema":"kibrax/passport/1","created":0,"host":"","user":"","os":"","arch":"","machine_id":"",
          "disks":[],"counts":{"installed":0,"movable":0,"needs_admin":0},"programs":[],"keys":[],"notes":[]})",
         "C:\\p.json está vazio: não tem nenhum programa registrado"},
        {"empty list, count 3", R"({"schema":"kibrax/passport/1","created":0,"host":"","user":"","os":"","arch":"",
          "machine_id":"","disks":[],"counts":[3,0,0],"programs":[],"keys":[],"notes":[],"extra":{"x":[1]}})",
         ""},
        {"version null", replace(good, "\"version\": \"2.1\"", "\"version\": null"), ""},
        {"name null", replace(good, "\"name\": \"Editor \\\"Pro\\\"\"", "\"name\": null"),
         nap + "invalid type: null, expected a string at line 25 column 18"},
        {"duplicate", replace(good, "\"host\": \"PC-ANA\",", "\"host\": \"PC-ANA\", \"host\": \"B\","),
         nap + "duplicate field `host` at line 4 column 26"},
        {"negative size", replace(good, "\"total_bytes\": 1000", "\"total_bytes\": -1"),
         nap + "invalid value: integer `-1`, expected u64 at line 14 column 23"},
        {"fraction", replace(good, "\"created\": 1700000000", "\"created\": 1.5"),
         nap + "invalid type: floating point `1.5`, expected u64 at line 3 column 16"},
        {"trailing text", good + " x", nap + "trailing characters at line 57 column 3"},
        {"trailing blanks", good + " \r\n\t", ""},
    };
    // Each case overwrites the same file, so the expected messages can share one path. The error
    // in the success branch is read only if the expectation fails, since gtest evaluates the
    // streamed text only then.
    for (const auto& c : cases) {
        m.write(p, c.text);
        auto r = passport_load(p);
        if (c.message.empty()) {
            EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value()) << c.what;
            EXPECT_EQ(r.error().message(), c.message) << c.what;
        }
    }
    auto missing = passport_load("C:\\nada.json");
    ASSERT_FALSE(missing.has_value());
    // The same outer message as for text that is not UTF-8; the cause tells that the file was not
    // found.
    EXPECT_EQ(missing.error().message(), "abrir C:\\nada.json");
    EXPECT_EQ(missing.error().cause()->message(), "No such file or directory (os error 2)");
}

TEST(Passport, WhatIsNoDocumentIsRefusedBeforeItIsRead) {
    auto m = TestMachine::create();
    const std::string pipe = m.host("C:\\cano.json");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Held open both ways, so that a reader opening it would fail, not wait.
    const int held = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(held, 0);
    // Created empty and then stretched to one byte over the limit, so the test never has to write
    // 64 MiB itself.
    m.write("C:\\enorme.json", "");
    // Writing a file inside it is what makes C:\pasta exist as a folder.
    m.write("C:\\pasta\\x.json", "{}");
    std::filesystem::resize_file(m.host("C:\\enorme.json"), fs::kPassportLimit + 1);
    // The device files never reach an end, so reading them first and judging afterwards would not
    // finish. The pipe is empty and would fail with a different error if it were read.
    const std::pair<std::string, std::string> cases[] = {
        {"/dev/zero", "/dev/zero is not a file"},
        {"/dev/urandom", "/dev/urandom is not a file"},
        {"C:\\cano.json", "C:\\cano.json is not a file"},
        {"C:\\pasta", "C:\\pasta is not a file"},
        {"C:\\enorme.json", "C:\\enorme.json is larger than 67108864 bytes"},
    };
    for (const auto& [path, message] : cases) {
        auto r = passport_load(path);
        ASSERT_FALSE(r.has_value()) << path;
        // The refusal is the outer message itself, without the "abrir" text that a failed opening
        // gives.
        EXPECT_EQ(r.error().message(), message);
    }
    ::close(held);
}

}  // namespace
}  // namespace kibrax::passport
