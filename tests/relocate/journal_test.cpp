/*
 * Checks how a move journal is written, merged with the one already stored, and read back. Each
 * test first creates a TestMachine, which serves the Windows paths that write_move_journal and the
 * fault functions use, though it is not passed to them. A write reads the stored journal first: it
 * merges into a good one, writes over an empty file, and refuses to touch one it cannot parse. The
 * strict reader decides which of these applies, so its rules also protect the stored data.
 */
#include "relocate/journal.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/faults.h"
#include "platform/fs.h"
#include "support/test_machine.h"

namespace kibrax::relocate {
namespace {

constexpr const char* kPath = "C:\\Users\\ana\\AppData\\Local\\Kibrax\\journal\\move-app-1.json";

// One registry entry and one shortcut, with the roots filled in and the other fields left at their
// defaults. The merge test depends on these exact values.
MoveJournal sample() {
    MoveJournal j;
    j.app = "App";
    j.old_root = "C:\\Program Files\\App";
    j.new_root = "D:\\Apps\\App";
    j.registry = {{"HKLM", "SOFTWARE\\App", "InstallLocation", "x64", "C:\\A", "D:\\A"}};
    j.shortcuts = {{"C:\\Users\\ana\\Desktop\\App.lnk", "C:\\A\\app.exe", "D:\\A\\app.exe"}};
    return j;
}

TEST(MoveJournal, FirstWriteIsThePrettyFormOfTheIncomingJournal) {
    auto m = testing::TestMachine::create();
    MoveJournal j;
    j.app = "Ação \"1\"";
    j.old_root = "C:\\A";
    ASSERT_TRUE(write_move_journal(j, kPath).has_value());
    // The whole text is compared, so the field order, the two-space indent, the missing final
    // newline and the unescaped non-ASCII letters are all part of the format.
    EXPECT_EQ(m.read(kPath),
              "{\n"
              "  \"app\": \"Ação \\\"1\\\"\",\n"
              "  \"old_root\": \"C:\\\\A\",\n"
              "  \"new_root\": \"\",\n"
              "  \"registry\": [],\n"
              "  \"shortcuts\": [],\n"
              "  \"links\": [],\n"
              "  \"configs\": [],\n"
              "  \"junction_created\": false,\n"
              "  \"files\": [],\n"
              "  \"removing\": \"\",\n"
              "  \"copying_back\": false\n"
              "}");
    // Writing the same journal again leaves the same file.
    const std::string once = m.read(kPath);
    // The second write goes through the merge with the stored journal, which must add nothing when
    // both are equal.
    ASSERT_TRUE(write_move_journal(j, kPath).has_value());
    EXPECT_EQ(m.read(kPath), once);
}

TEST(MoveJournal, MergeKeepsOldValuesAndAppendsWhatIsNew) {
    auto m = testing::TestMachine::create();
    ASSERT_TRUE(write_move_journal(sample(), kPath).has_value());

    MoveJournal later;
    // The app and both roots differ from the stored ones, and the stored ones must win.
    later.app = "Other";
    later.old_root = "C:\\Elsewhere";
    later.new_root = "";
    // The first entry matches the stored one in hive, key, name and view: it keeps the old value
    // C:\A and takes the new value E:\A. The second differs in view and the third only in the case
    // of the hive, which is compared exactly, so both are appended, making three.
    later.registry = {{"HKLM", "SOFTWARE\\App", "InstallLocation", "x64", "X", "E:\\A"},
                      {"HKLM", "SOFTWARE\\App", "InstallLocation", "x86", "C:\\A", "D:\\A"},
                      {"hklm", "SOFTWARE\\App", "InstallLocation", "x64", "C:\\A", "D:\\A"}};
    later.shortcuts = {{"C:\\Users\\ana\\Desktop\\App.lnk", "changed", "changed"}};
    // Duplicates within the incoming list are merged as well: the first entry for a file wins, so
    // occurrences stays 2 and not 9.
    later.configs = {{"D:\\Apps\\App\\app.ini", 2, "C:\\j.files\\app.ini"},
                     {"D:\\Apps\\App\\app.ini", 9, "dup"}};
    later.junction_created = true;
    ASSERT_TRUE(write_move_journal(later, kPath).has_value());

    auto stored = deserialize_move_journal(m.read(kPath));
    ASSERT_TRUE(stored.has_value()) << stored.error().chain();
    EXPECT_EQ(stored->app, "App");
    EXPECT_EQ(stored->old_root, "C:\\Program Files\\App");
    EXPECT_EQ(stored->new_root, "D:\\Apps\\App");
    ASSERT_EQ(stored->registry.size(), 3u);
    EXPECT_EQ(stored->registry[0].old_value, "C:\\A");
    EXPECT_EQ(stored->registry[0].new_value, "E:\\A");
    EXPECT_EQ(stored->registry[1].view, "x86");
    EXPECT_EQ(stored->registry[2].hive, "hklm");
    ASSERT_EQ(stored->shortcuts.size(), 1u);
    // The shortcut is matched by its own path, and the target recorded first is kept, as the old
    // registry value is.
    EXPECT_EQ(stored->shortcuts[0].old_target, "C:\\A\\app.exe");
    ASSERT_EQ(stored->configs.size(), 1u);
    EXPECT_EQ(stored->configs[0].occurrences, 2u);
    EXPECT_TRUE(stored->junction_created);
}

TEST(MoveJournal, StoredExtraKeysAreReadAndDropped) {
    auto m = testing::TestMachine::create();
    // Besides the unknown key, this text lacks junction_created, files, removing and copying_back.
    // The reader accepts that, and a missing junction_created counts as false.
    m.write(kPath, R"({"extra": {"a": [1]}, "app": "App", "old_root": "C:\\A", "new_root": "D:\\A",
        "registry": [], "shortcuts": [], "links": [], "configs": []})");
    MoveJournal in = sample();
    in.junction_created = false;
    ASSERT_TRUE(write_move_journal(in, kPath).has_value());
    const std::string text = m.read(kPath);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_FALSE(deserialize_move_journal(text)->junction_created);
}

TEST(MoveJournal, AnUnreadableStoredJournalIsNeverReplaced) {
    auto m = testing::TestMachine::create();
    // The three texts are no JSON at all, an object without the required configs, and a null where
    // a string is needed.
    const char* bad[] = {
        "not json",
        R"({"app": "A", "old_root": "C:\\A", "new_root": "", "registry": [], "shortcuts": [], "links": []})",
        R"({"app": null, "old_root": "C:\\A", "new_root": "", "registry": [], "shortcuts": [], "links": [], "configs": []})",
    };
    for (const char* text : bad) {
        m.write(kPath, text);
        auto r = write_move_journal(sample(), kPath);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().message(), fmt::format("cannot read journal {}", kPath));
        // The stored text must stay byte for byte, since it may be the sole record of the old
        // values.
        EXPECT_EQ(m.read(kPath), text);
    }
}

// The empty file that claimed the name for a move holds nothing to keep.
TEST(MoveJournal, TheEmptyClaimOfANameIsWrittenOver) {
    auto m = testing::TestMachine::create();
    // An empty file is no valid JSON either, yet it must not be treated like the unreadable
    // journals above.
    m.write(kPath, "");
    ASSERT_TRUE(write_move_journal(sample(), kPath).has_value());
    auto stored = deserialize_move_journal(m.read(kPath));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->app, "App");
}

TEST(MoveJournal, StrictReaderMessages) {
    // The cases are a repeated field, a missing one, a negative count where only unsigned numbers
    // fit, and text after the closing brace.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"app": "A", "app": "B"})", "duplicate field `app`"},
        {R"({"app": "A"})", "missing field `old_root`"},
        {R"({"app": "A", "old_root": "x", "new_root": "", "registry": [], "shortcuts": [], "links": [],
             "configs": [{"file": "f", "occurrences": -1, "backup": "b"}]})", "invalid value"},
        {R"({"app": "A", "old_root": "x", "new_root": "", "registry": [], "shortcuts": [], "links": [],
             "configs": []} x)", "trailing characters"},
    };
    for (const auto& [text, start] : cases) {
        auto r = deserialize_move_journal(text);
        ASSERT_FALSE(r.has_value()) << text;
        // rfind with position 0 tests for a prefix, so the reader may add details after the
        // expected words.
        EXPECT_EQ(r.error().message().rfind(start, 0), 0u) << r.error().message();
    }
}

TEST(MoveJournal, WriteFailuresNameTheirObject) {
    // C:\blocker is a file, so no folder can be made below it and the write fails before it
    // reaches the journal.
    auto m = testing::TestMachine::create(R"({"files": [{"path": "C:\\blocker", "text": "x"}]})");
    auto no_dir = write_move_journal(sample(), "C:\\blocker\\journal\\j.json");
    ASSERT_FALSE(no_dir.has_value());
    EXPECT_EQ(no_dir.error().message(), "criar a pasta do journal C:\\blocker\\journal");

    // Both operations are made to fail, so the test does not depend on which of them the writer
    // meets first.
    platform::inject_fault(kPath, platform::FaultOp::Write, ENOSPC);
    platform::inject_fault(kPath, platform::FaultOp::Open, ENOSPC);
    auto no_space = write_move_journal(sample(), kPath);
    ASSERT_FALSE(no_space.has_value());
    EXPECT_EQ(no_space.error().message(), fmt::format("writing journal {}", kPath));
}

}  // namespace
}  // namespace kibrax::relocate
