// The history commands through the dispatcher, on a test machine.
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "history/history.h"
#include "platform/faults.h"
#include "platform/fs.h"
#include "scan/installed_program.h"
#include "support/fake_tools.h"
#include "support/test_machine.h"
#include "test_app.h"
#include "util/clock.h"

namespace kibrax::gui {
namespace {

using nlohmann::json;
using testing::TestApp;
using kibrax::testing::FakeTools;
using kibrax::testing::TestMachine;

// Must lie in the folder that KIBRAX_DATA_DIR names in the fixture's machine, or the tests would
// write one log and the commands read another.
constexpr const char* kLog = "C:\\ProgramData\\KibraxTest\\history.jsonl";
// Has no hive, since reg_read_string takes that separately. The same path is spelled out in the
// machine's registry and in the selection strings.
constexpr const char* kToolKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool";

// Gives each test a fresh machine with one installed program, Tool, and a history log that is
// missing until a test writes it or a command adds to it. Tests either write the log by hand from
// made-up entries, to control times and contents, or run a real move and work with the entry it
// records. The app comes from the base class, so it is built before the machine.
class HistoryCommands : public testing::CommandTest {
protected:
    HistoryCommands()
        : m_(TestMachine::create(R"J({
              "elevated": true,
              "env": {"KIBRAX_DATA_DIR": "C:\\ProgramData\\KibraxTest"},
              "files": [{"path": "C:\\Program Files\\Tool\\tool.exe", "size": 100},
                        {"path": "C:\\Program Files\\Tool\\data\\big.bin", "size": 1900}],
              "registry": [{"key": "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool",
                            "view": "64",
                            "values": [{"name": "DisplayName", "data": "Tool"},
                                       {"name": "InstallLocation", "data": "C:\\Program Files\\Tool"}]}]
          })J")) {
        tools_.install("powershell", {});
    }
    // Clears faults here as well as in the tests, because a failed ASSERT leaves the test before
    // its own clear_faults call.
    ~HistoryCommands() override { platform::clear_faults(); }

    // The id is derived from the time alone: 1700000660 gives 1700000660-000000660, so two entries
    // made with the same ts share an id. Each entry is marked ok, whatever its title says.
    static Entry make(uint64_t ts, HistoryKind kind, std::string title, json detail = nullptr,
                      std::optional<Undo> undo = std::nullopt) {
        Entry e;
        e.id = fmt::format("{}-{:09}", ts, ts % 1000);
        e.ts = ts;
        e.kind = kind;
        e.title = std::move(title);
        e.ok = true;
        e.detail = std::move(detail);
        e.undo = std::move(undo);
        return e;
    }
    // Writes the log, oldest first, with extra raw lines after the entries.
    void write_log(const std::vector<Entry>& entries, const std::string& extra = "") {
        std::string text;
        for (const Entry& e : entries) text += entry_line(e) + "\n";
        // The extra text goes in as it is, without an added newline, so callers supply their own.
        m_.write(kLog, text + extra);
    }
    // Moves Tool to D:\Apps; the move's history entry.
    Entry move_tool() {
        json run = ok(app_.call("move_run", R"({"req": {"selection": ["Tool||x64||SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool"], "to": "D:\\Apps"}})"));
        EXPECT_EQ(run["results"][0]["errors"], json::array()) << run;
        // A limit of 0 reads the whole log, newest first. Exactly one entry is expected, so call
        // this before anything else has been recorded.
        std::vector<Entry> h = history_read(0);
        EXPECT_EQ(h.size(), 1u);
        // EXPECT_EQ does not leave the helper when it fails, so an empty log must not be indexed
        // here.
        return h.empty() ? Entry{} : h[0];
    }
    // A missing value reads as an empty string, so a comparison with a path fails instead of
    // throwing.
    std::string install_location() {
        return scan::reg_read_string("HKLM", kToolKey, "64", "InstallLocation").value_or("");
    }

    // Declared before tools_, so the machine exists when the tools are built and outlives them.
    TestMachine m_;
    FakeTools tools_;
};

// ---------------------------------------------------------------- history_list

TEST_F(HistoryCommands, ListCountsTheWholeLogWhateverTheLimit) {
    // Of the two journals named below, this is the only one that exists on disk.
    m_.write("C:\\ProgramData\\KibraxTest\\journal\\kept.json", "{}");
    std::vector<Entry> entries;
    for (uint64_t i = 0; i < 12; ++i) {
        // Entries 2, 9 and 11 can be undone. The journal of entry 2 is missing, which separates
        // having an undo from having its file.
        std::optional<Undo> undo;
        if (i == 2) undo = Undo{"unmove", "C:\\ProgramData\\KibraxTest\\journal\\gone.json"};
        if (i == 9 || i == 11) undo = Undo{"unmove", "C:\\ProgramData\\KibraxTest\\journal\\kept.json"};
        entries.push_back(make(1700000000 + i * 60, i % 2 ? HistoryKind::Image : HistoryKind::Move,
                               fmt::format("t{}", i), i == 11 ? json{{"de", "C:\\A"}} : json(nullptr), undo));
    }
    // Neither the junk line nor the blank one may raise the total above 12.
    write_log(entries, "not an entry\n\n");

    json five = ok(app_.call("history_list", R"({"limit": 5})"));
    // The totals cover all 12 entries although five are returned. Undoable is 3 because it counts
    // entries that carry an undo, including the one whose journal is gone.
    EXPECT_EQ(five["totals"], (json{{"total", 12}, {"undoable", 3}}));
    ASSERT_EQ(five["entries"].size(), 5u);
    EXPECT_EQ(five["entries"][0]["title"], "t11");
    EXPECT_EQ(five["entries"][4]["title"], "t7");
    EXPECT_EQ(five["file"], kLog);
    EXPECT_EQ(five["dir"], "C:\\ProgramData\\KibraxTest");
    // One entry as the page receives it, keys in order.
    EXPECT_EQ(five["entries"][0].dump(),
              R"({"detail":{"de":"C:\\A"},"id":"1700000660-000000660","kind":"image","kind_label":"imagem de pasta",)"
              R"("ok":true,"title":"t11","ts":1700000660,"undo":{"exists":true,"journal":"C:\\ProgramData\\KibraxTest\\journal\\kept.json","kind":"unmove"},)"
              R"("when":"2023-11-14 22:24 UTC"})");
    // This is entry 10: an even number, so a move, and one without an undo, which shows as null
    // and not as a missing key.
    EXPECT_EQ(five["entries"][1]["undo"], nullptr);
    EXPECT_EQ(five["entries"][1]["kind_label"], "mover programa");

    json all = ok(app_.call("history_list", R"({"limit": 0})"));
    ASSERT_EQ(all["entries"].size(), 12u);
    // The newest is at index 0, so index 9 holds entry 2 (11 - 9).
    EXPECT_EQ(all["entries"][9]["undo"]["exists"], false);  // its journal was deleted
}

// "Todos" lists every entry of a log far longer than any tail a listing
// reads, with the totals of the whole log; a limit takes the newest.
TEST_F(HistoryCommands, ListWithoutALimitListsEveryEntryOfALargeLog) {
    constexpr uint64_t kEntries = 120000;  // about 24 MiB
    std::string text;
    for (uint64_t i = 0; i < kEntries; ++i) {
        Entry e = make(1700000000 + i, HistoryKind::Move, fmt::format("Programa {} movido para D:\\Apps\\Programa {}", i, i),
                       json{{"from", fmt::format("C:\\Program Files\\Programa {}", i)}, {"bytes", i}});
        // Replaces the id from make with the entry's number, so that the positions checked below
        // can be read directly.
        e.id = fmt::format("e{}", i);
        // Every tenth entry gets an undo, 12000 in all. None of these journals exists, and they
        // still count as undoable.
        if (i % 10 == 0) e.undo = Undo{"unmove", fmt::format("C:\\ProgramData\\KibraxTest\\journal\\{}.json", i)};
        text += entry_line(e) + "\n";
    }
    // Guards the test's premise: if entries became shorter and the log shrank below 20 MiB, it
    // would no longer stand for a very large one.
    ASSERT_GT(text.size(), size_t(20) << 20);
    m_.write(kLog, text);
    json all = ok(app_.call("history_list", R"({"limit": 0})"));
    EXPECT_EQ(all["totals"], (json{{"total", kEntries}, {"undoable", kEntries / 10}}));
    ASSERT_EQ(all["entries"].size(), kEntries);
    // Newest first: index 0 is e119999 and the last index is e0.
    EXPECT_EQ(all["entries"][0]["id"], fmt::format("e{}", kEntries - 1));
    EXPECT_EQ(all["entries"][kEntries - 1]["id"], "e0");
    json some = ok(app_.call("history_list", R"({"limit": 3})"));
    EXPECT_EQ(some["totals"], all["totals"]);
    ASSERT_EQ(some["entries"].size(), 3u);
    // With a limit of 3 the listing ends at e119997.
    EXPECT_EQ(some["entries"][2]["id"], fmt::format("e{}", kEntries - 3));
}

// A line cut mid-character (a write that failed part-way; the next append
// starts a fresh line) costs that line only: the listing, its totals, the
// undo's lookup, the clearing and the images all read the lines after it.
TEST_F(HistoryCommands, EveryCommandReadsPastATornLine) {
    // All times lie within the last two minutes, so the 30-day clear further down has nothing to
    // remove.
    const uint64_t now = unix_now();
    // The image list shows only entries whose file exists, so the file has to be there.
    m_.write("D:\\Imagens\\musica.kbi", "image");
    std::vector<Entry> before, after;
    for (uint64_t i = 0; i < 5; ++i) before.push_back(make(now - 100 + i, HistoryKind::Move, fmt::format("antes {}", i)));
    for (uint64_t i = 0; i < 4; ++i) after.push_back(make(now - 50 + i, HistoryKind::Clean, fmt::format("depois {}", i)));
    after.push_back(make(now - 10, HistoryKind::Image, "imagem", json{{"path", "D:\\Imagens\\musica.kbi"}}));
    std::string text;
    for (const Entry& e : before) text += entry_line(e) + "\n";
    const std::string torn = entry_line(make(now - 60, HistoryKind::Move, "ação"));
    // The letter "a" takes one byte and "ç" two, so two bytes past the start of the word keeps "a"
    // and the first half of "ç". The rest of the line is lost, closing quote and brace included.
    text += torn.substr(0, torn.find("ação") + 2) + "\n";  // cut inside "ç"
    for (const Entry& e : after) text += entry_line(e) + "\n";
    m_.write(kLog, text);

    json listed = ok(app_.call("history_list", R"({"limit": 0})"));
    // Five entries before the torn line and five after it; the torn one is not counted.
    EXPECT_EQ(listed["totals"]["total"], 10);
    ASSERT_EQ(listed["entries"].size(), 10u);
    EXPECT_EQ(listed["entries"][0]["title"], "imagem");
    EXPECT_EQ(listed["entries"][9]["title"], "antes 0");
    // The limit reaches across the torn line: five entries from after it, then antes 4 and antes
    // 3. The torn line does not use up one of the seven places.
    json newest = ok(app_.call("history_list", R"({"limit": 7})"));
    ASSERT_EQ(newest["entries"].size(), 7u);
    EXPECT_EQ(newest["entries"][6]["title"], "antes 3");
    // The newest entry is found (it has no undo of its own).
    EXPECT_EQ(refusal("history_undo", json{{"id", after.back().id}, {"apply", false}}), "esta entrada não tem desfazer");
    json images = ok(app_.call("image_history"));
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0]["id"], after.back().id);
    EXPECT_EQ(ok(app_.call("history_clear", R"({"olderThanDays": 30})")),
              (json{{"descartadas", 0}, {"removidas", 0}, {"restantes", 10}}));
    // A clear that removes nothing leaves the log byte for byte as it was, torn line included.
    EXPECT_EQ(m_.read(kLog), text);
}

TEST_F(HistoryCommands, ListOfAMissingLogIsEmpty) {
    // No log was written, and that is an empty history, not an error.
    json a = ok(app_.call("history_list", R"({"limit": 20})"));
    EXPECT_EQ(a["entries"], json::array());
    EXPECT_EQ(a["totals"], (json{{"total", 0}, {"undoable", 0}}));
    // The limit has no default: leaving it out is refused, and listing everything takes an
    // explicit 0.
    EXPECT_EQ(refusal("history_list", json::object()),
              "invalid args `limit` for command `history_list`: command history_list missing required key limit");
}

TEST_F(HistoryCommands, EveryKindHasItsLabel) {
    const std::vector<std::pair<HistoryKind, std::string>> labels = {
        {HistoryKind::Move, "mover programa"},    {HistoryKind::Unmove, "desfazer mover"},
        {HistoryKind::Image, "imagem de pasta"},  {HistoryKind::Volume, "imagem de volume"},
        {HistoryKind::Clean, "limpeza"},          {HistoryKind::Transfer, "envio ou recebimento"},
        {HistoryKind::Profile, "perfil do usuário"}, {HistoryKind::Keys, "chaves do produto"}};
    std::vector<Entry> entries;
    // The times are one second apart, in the table's order, so the listing returns the table
    // reversed. The check below therefore reads from the far end.
    for (size_t i = 0; i < labels.size(); ++i) entries.push_back(make(1700000000 + i, labels[i].first, "x"));
    write_log(entries);
    json a = ok(app_.call("history_list", R"({"limit": 0})"));
    ASSERT_EQ(a["entries"].size(), labels.size());
    for (size_t i = 0; i < labels.size(); ++i)
        EXPECT_EQ(a["entries"][labels.size() - 1 - i]["kind_label"], labels[i].second) << i;
}

// ---------------------------------------------------------------- history_clear

TEST_F(HistoryCommands, ClearRemovesOnlyOldEntries) {
    const uint64_t now = unix_now();
    // One entry is a day old and one is new, so both must survive a 30-day limit.
    const std::vector<Entry> recent = {make(now - 86400, HistoryKind::Move, "new1"), make(now, HistoryKind::Clean, "new2")};
    // One log and one clear. The answer is compared whole; rewritten tells whether the log must
    // equal the recent entries alone or stay byte for byte the same.
    struct Case {
        const char* name;
        uint64_t days;
        bool with_old;
        json answer;
        bool rewritten;
    };
    const Case cases[] = {
        // Nothing is removed: what stays is every entry.
        {"zero days", 0, true, {{"descartadas", 0}, {"removidas", 0}, {"restantes", 4}}, false},
        {"nothing old", 30, false, {{"descartadas", 0}, {"removidas", 0}, {"restantes", 2}}, false},
        {"two old", 30, true, {{"descartadas", 0}, {"removidas", 2}, {"restantes", 2}}, true},
    };
    for (const Case& c : cases) {
        std::vector<Entry> log;
        // Both are past the 30-day limit, one of them by a single day. They go first because the
        // log runs from oldest to newest.
        if (c.with_old) log = {make(now - 40 * 86400, HistoryKind::Move, "old1"), make(now - 31 * 86400, HistoryKind::Image, "old2")};
        log.insert(log.end(), recent.begin(), recent.end());
        write_log(log);
        // Read back from disk, so the later comparison is on the file's exact bytes.
        const std::string before = m_.read(kLog);
        EXPECT_EQ(ok(app_.call("history_clear", json{{"olderThanDays", c.days}}.dump())), c.answer) << c.name;
        if (!c.rewritten) {
            EXPECT_EQ(m_.read(kLog), before) << c.name;
        } else {
            std::string kept;
            // The expected log is built again from the recent entries, so a kept line must be
            // neither reordered nor altered.
            for (const Entry& e : recent) kept += entry_line(e) + "\n";
            EXPECT_EQ(m_.read(kLog), kept) << c.name;
        }
    }
}

// Lines this version cannot read stay in the log, so no clear counts them as
// discarded, however often it runs.
TEST_F(HistoryCommands, ClearCountsWhatItRemoves) {
    const uint64_t now = unix_now();
    // Neither extra line is an entry: one is plain text, the other is valid JSON with only an id.
    write_log({make(now - 40 * 86400, HistoryKind::Move, "old"), make(now, HistoryKind::Move, "new")},
              "not an entry\n{\"id\":\"x\"}\n");
    // The old entry is removed and the new one remains. The two unreadable lines appear in none of
    // the three numbers.
    EXPECT_EQ(ok(app_.call("history_clear", R"({"olderThanDays": 30})")),
              (json{{"descartadas", 0}, {"removidas", 1}, {"restantes", 1}}));
    const std::string after = m_.read(kLog);
    // The kept lines hold their order, with the unreadable ones still after the entry they
    // followed.
    EXPECT_EQ(after, entry_line(make(now, HistoryKind::Move, "new")) + "\nnot an entry\n{\"id\":\"x\"}\n");
    // A second run finds nothing old: it reports no removal and changes nothing.
    EXPECT_EQ(ok(app_.call("history_clear", R"({"olderThanDays": 30})")),
              (json{{"descartadas", 0}, {"removidas", 0}, {"restantes", 1}}));
    EXPECT_EQ(m_.read(kLog), after);
}

// The log is replaced whole through a file beside it: a rewrite cut short
// leaves the log as it was.
TEST_F(HistoryCommands, AFailedClearLeavesTheLogWhole) {
    const uint64_t now = unix_now();
    // The 90-day-old entry is needed: without something to remove, the clear would leave the log
    // alone and never meet the fault.
    write_log({make(now - 90 * 86400, HistoryKind::Move, "old"), make(now, HistoryKind::Move, "new")});
    const std::string before = m_.read(kLog);
    platform::inject_fault(kLog, platform::FaultOp::Write, ENOSPC, 20);  // cut short after 20 bytes
    EXPECT_EQ(refusal("history_clear", {{"olderThanDays", 30}}), "reescrever o histórico");
    platform::clear_faults();
    EXPECT_EQ(m_.read(kLog), before);
    // Both entries can still be read, the old one included, so the failed clear removed nothing.
    EXPECT_EQ(history_read(0).size(), 2u);
}

// ---------------------------------------------------------------- image_history

TEST_F(HistoryCommands, ImageHistoryKeepsEntriesWhoseFileExists) {
    m_.write("D:\\img\\a.kimg", "x");
    m_.write("D:\\img\\p.kprof", "x");
    // Makes D:\img\folder a folder that exists, to show that existing is not enough: the path must
    // be a file.
    m_.write("D:\\img\\folder\\inside", "x");
    // Only the entries titled a and p qualify. The others fail in turn on a missing file, a
    // folder, a kind that is not listed, a path that is a number, and no detail at all; the last
    // two must be skipped without an error.
    write_log({
        make(1700000001, HistoryKind::Image, "a", {{"path", "D:\\img\\a.kimg"}, {"bytes", 10}, {"source", "C:\\src"}}),
        make(1700000002, HistoryKind::Image, "moved away", {{"path", "D:\\img\\gone.kimg"}}),
        make(1700000003, HistoryKind::Volume, "a folder", {{"path", "D:\\img\\folder"}}),
        make(1700000004, HistoryKind::Profile, "p", {{"path", "D:\\img\\p.kprof"}, {"created", 5}, {"files", 2}}),
        make(1700000005, HistoryKind::Move, "other kind", {{"path", "D:\\img\\a.kimg"}}),
        make(1700000006, HistoryKind::Image, "path not text", {{"path", 7}}),
        make(1700000007, HistoryKind::Image, "no detail"),
    });
    // Compared as raw text, which fixes the key order and shows that fields absent from the detail
    // come back as null. The newer entry, p, is listed first.
    testing::Outcome out = app_.call("image_history");
    ASSERT_TRUE(out.ok.has_value()) << out.err.value_or("");
    EXPECT_EQ(*out.ok,
              R"([{"bytes":null,"created":5,"files":2,"id":"1700000004-000000004","kind":"profile","path":"D:\\img\\p.kprof","source":null,"when":"2023-11-14 22:13 UTC"},)"
              R"({"bytes":10,"created":null,"files":null,"id":"1700000001-000000001","kind":"image","path":"D:\\img\\a.kimg","source":"C:\\src","when":"2023-11-14 22:13 UTC"}])");
}

// ---------------------------------------------------------------- history_undo

TEST_F(HistoryCommands, UndoRefusesEntriesItCannotUndo) {
    // This journal exists, so the entries that point to it are refused for their undo kind and not
    // for a missing file.
    m_.write("C:\\ProgramData\\KibraxTest\\journal\\j.json", "{}");
    const std::string j = "C:\\ProgramData\\KibraxTest\\journal\\j.json";
    write_log({
        make(1700000001, HistoryKind::Move, "failed move"),
        make(1700000002, HistoryKind::Profile, "profile", nullptr, Undo{"reprofile", j}),
        make(1700000003, HistoryKind::Move, "case", nullptr, Undo{"Unmove", j}),
        make(1700000004, HistoryKind::Move, "gone", nullptr, Undo{"unmove", "C:\\ProgramData\\KibraxTest\\journal\\x.json"}),
    });
    // The checks go from the id to the undo, then its kind, then its journal. The kind is matched
    // exactly, so Unmove with a capital is unknown, and the message repeats the word as logged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"9-000000009", "entrada não encontrada no histórico"},
        {"1700000001-000000001", "esta entrada não tem desfazer"},
        {"1700000002-000000002", "desfazer 'reprofile' ainda não é suportado"},
        {"1700000003-000000003", "desfazer 'Unmove' ainda não é suportado"},
        {"1700000004-000000004",
         "o registro C:\\ProgramData\\KibraxTest\\journal\\x.json não existe mais: sem ele não há como voltar"},
    };
    for (const auto& [id, text] : cases) EXPECT_EQ(refusal("history_undo", {{"id", id}, {"apply", true}}), text) << id;
    // A refused undo adds no line, even with apply set.
    EXPECT_EQ(history_read(0).size(), 4u);
    EXPECT_EQ(refusal("history_undo", {{"id", "x"}}),
              "invalid args `apply` for command `history_undo`: command history_undo missing required key apply");
}

TEST_F(HistoryCommands, UndoOfAMovePreviewsThenUndoesOnce) {
    const Entry moved = move_tool();
    ASSERT_TRUE(moved.undo.has_value());
    ASSERT_EQ(install_location(), "D:\\Apps\\Tool");

    // With apply false the answer names the journal and counts the references, but the registry
    // and the log stay as they were.
    json preview = ok(app_.call("history_undo", json{{"id", moved.id}, {"apply", false}}.dump()));
    EXPECT_EQ(preview["aplicado"], false);
    EXPECT_EQ(preview["journal"], moved.undo->journal);
    // At least one, since InstallLocation itself now points to the new folder.
    EXPECT_GE(preview["referencias"].get<int>(), 1);
    EXPECT_EQ(history_read(0).size(), 1u);  // a preview records nothing
    EXPECT_EQ(install_location(), "D:\\Apps\\Tool");

    testing::Outcome real = app_.call("history_undo", json{{"id", moved.id}, {"apply", true}}.dump());
    json a = ok(real);
    // The whole reply is compared, key order included. The summary is taken from the reply itself,
    // so its wording is not checked here. The references restored must equal the number the
    // preview announced.
    EXPECT_EQ(*real.ok, json({{"aplicado", true}, {"journal", moved.undo->journal}, {"nao_encontradas", 0},
                              {"origem_existe", true}, {"problemas", json::array()},
                              {"referencias", preview["referencias"]}, {"resumo", a["resumo"]}})
                            .dump());
    EXPECT_EQ(install_location(), "C:\\Program Files\\Tool");
    const std::vector<Entry> h = history_read(0);
    // The move's entry stays in the log; the undo is added as a second entry, on top.
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(h[0].kind, HistoryKind::Unmove);
    EXPECT_EQ(h[0].title, fmt::format("{} ({})", a["resumo"].get<std::string>(), moved.title));
    EXPECT_TRUE(h[0].ok);
    EXPECT_FALSE(h[0].undo.has_value());
    // The desfeito field holds the id of the undone move, which ties the two entries together. The
    // count called referencias in the reply is stored here as restauradas.
    EXPECT_EQ(h[0].detail.dump(),
              json({{"desfeito", moved.id}, {"journal", moved.undo->journal}, {"nao_encontradas", 0},
                    {"origem_existe", true}, {"problemas", json::array()}, {"restauradas", a["referencias"]}})
                  .dump());

    // Undone once: neither a preview nor a second undo passes.
    for (bool apply : {false, true})
        EXPECT_EQ(refusal("history_undo", {{"id", moved.id}, {"apply", apply}}), "esta entrada já foi desfeita");
    // Refused attempts are not recorded, so the move and its one undo are still the only entries.
    EXPECT_EQ(history_read(0).size(), 2u);
}

TEST_F(HistoryCommands, AnUndoFromTheMoveScreenCountsAsDone) {
    const Entry moved = move_tool();
    ASSERT_TRUE(moved.undo.has_value());
    // The move screen passes a journal path and no entry id, so the entry it closes has to be
    // found through that journal.
    ok(app_.call("move_undo", json{{"journal", moved.undo->journal}, {"forReal", true}}.dump()));
    EXPECT_EQ(refusal("history_undo", {{"id", moved.id}, {"apply", true}}), "esta entrada já foi desfeita");
    json list = ok(app_.call("history_list", R"({"limit": 0})"));
    // The new line carries the same desfeito id that an undo from the history writes.
    EXPECT_EQ(list["entries"][0]["detail"]["desfeito"], moved.id);
}

TEST_F(HistoryCommands, TwoUndosOfOneEntryAtOnceUndoItOnce) {
    const Entry moved = move_tool();
    const std::string args = json{{"id", moved.id}, {"apply", true}}.dump();
    auto first = std::make_shared<testing::Outcome>();
    auto second = std::make_shared<testing::Outcome>();
    // Both calls are dispatched before either is waited for, so the second cannot count on the
    // first one's line being in the log.
    ASSERT_TRUE(invoke_dispatch(TestApp::make_call("history_undo", args, first), app_));
    ASSERT_TRUE(invoke_dispatch(TestApp::make_call("history_undo", args, second), app_));
    ASSERT_TRUE(app_.pump_until([&] { return first->done() && second->done(); }));
    // Adding the two flags gives 1 only if exactly one call succeeded. Which one wins is left
    // open.
    EXPECT_EQ(first->ok.has_value() + second->ok.has_value(), 1);
    // The winner contributes an empty string, so the joined text is the loser's message in either
    // order.
    EXPECT_EQ(first->err.value_or("") + second->err.value_or(""), "esta entrada já foi desfeita");
    EXPECT_EQ(history_read(0).size(), 2u);
}

// A copy back that the disk refuses leaves the program whole in the new
// folder: the answer says so, the entry stays open, and its retry, from the
// history or the move screen, finishes the undo.
TEST_F(HistoryCommands, AnUndoWhoseCopyBackFailedCanBeRunAgain) {
    // Deleting the source without a junction leaves nothing at the old path, so the undo has to
    // copy the files back and can fail while doing so.
    json run = ok(app_.call("move_run", R"({"req": {"selection": ["Tool||x64||SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tool"], "to": "D:\\Apps", "delete_source": true, "create_junction": false}})"));
    ASSERT_EQ(run["results"][0]["errors"], json::array()) << run;
    // Uses at(0), which throws on an empty log and so fails the test at this line.
    const Entry moved = history_read(0).at(0);
    ASSERT_TRUE(moved.undo.has_value());
    ASSERT_FALSE(fs::exists("C:\\Program Files\\Tool"));

    // Once from the move screen, once from the history: neither closes the entry.
    const std::vector<std::pair<std::string, json>> attempts = {
        {"move_undo", {{"journal", moved.undo->journal}, {"forReal", true}}},
        {"history_undo", {{"id", moved.id}, {"apply", true}}},
    };
    for (const auto& [command, args] : attempts) {
        SCOPED_TRACE(command);
        platform::inject_fault("C:\\Program Files\\Tool\\data\\big.bin", platform::FaultOp::Write, ENOSPC);
        // The command still answers ok: the failure is told in the summary, not through the error
        // channel.
        json failed = ok(app_.call(command, args.dump()));
        platform::clear_faults();
        EXPECT_EQ(failed["resumo"],
                  "0 referência(s) restauradas ATENÇÃO: o desfazer não terminou; o programa continua em D:\\Apps\\Tool e "
                  "pode ser desfeito de novo");
        // The registry must keep pointing to the new folder, because that is where the whole
        // program still is.
        EXPECT_EQ(install_location(), "D:\\Apps\\Tool");
        EXPECT_TRUE(fs::is_file("D:\\Apps\\Tool\\data\\big.bin"));
        const Entry attempt = history_read(0).at(0);
        EXPECT_EQ(attempt.kind, HistoryKind::Unmove);
        EXPECT_FALSE(attempt.ok);
        // The attempt is logged as failed and without the desfeito id. With that id in it, the
        // entry would count as undone and the retry below would be refused.
        EXPECT_FALSE(attempt.detail.contains("desfeito")) << attempt.detail;
    }

    // With no fault set, the same call now completes, despite two failed attempts in the log.
    json again = ok(app_.call("history_undo", json{{"id", moved.id}, {"apply", true}}.dump()));
    EXPECT_EQ(again["problemas"], json::array());
    EXPECT_EQ(again["origem_existe"], true);
    EXPECT_EQ(install_location(), "C:\\Program Files\\Tool");
    EXPECT_TRUE(fs::is_file("C:\\Program Files\\Tool\\data\\big.bin"));
    // Only the attempt that finished carries the id, and from then on the entry is closed.
    EXPECT_EQ(history_read(0).at(0).detail["desfeito"], moved.id);
    EXPECT_EQ(refusal("history_undo", {{"id", moved.id}, {"apply", true}}), "esta entrada já foi desfeita");
}

// The undo is carried out; a log that cannot take its line must not make the
// page believe it was not.
TEST_F(HistoryCommands, AnUndoWhoseLineCannotBeWrittenSucceedsWithAWarning) {
    const Entry moved = move_tool();
    // Set only after the move, whose own line has to reach the log for there to be an entry to
    // undo.
    platform::inject_fault(kLog, platform::FaultOp::Write, EIO);
    ::testing::internal::CaptureStderr();
    testing::Outcome out = app_.call("history_undo", json{{"id", moved.id}, {"apply", true}}.dump());
    const std::string err = ::testing::internal::GetCapturedStderr();
    platform::clear_faults();
    json a = ok(out);
    EXPECT_EQ(a["aplicado"], true);
    // The warning travels in the list of problems while the undo is still reported as applied. The
    // same text goes to stderr, followed by a newline.
    EXPECT_EQ(a["problemas"], json::array({"não consegui registrar no histórico: gravar no histórico"}));
    EXPECT_EQ(err, "não consegui registrar no histórico: gravar no histórico\n");
    EXPECT_EQ(install_location(), "C:\\Program Files\\Tool");
    // Only the move's entry is there, so the undo's success shows in the registry and in the
    // reply, not in the log.
    EXPECT_EQ(history_read(0).size(), 1u);
}

}  // namespace
}  // namespace kibrax::gui
