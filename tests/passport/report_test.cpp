// The HTML migration report: the whole page against a golden file, and the
// figures, escaping and failures that matter.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "history/history.h"
#include "passport/passport.h"
#include "passport/report.h"
#include "platform/faults.h"
#include "platform/fs.h"
#include "test_machine.h"

namespace kibrax::passport {
namespace {

using nlohmann::json;
using testing::TestMachine;

// Seeds a simulated machine with history entries and a passport, renders the report, and compares
// either the whole page or the fragments that carry a figure. Tests that touch history or files
// create the machine first, because add_entry, passport_write and write_report then work on its
// files. Whole pages go through without_time before expect_golden, since the time of making
// differs on each run.
TestMachine report_machine() {
    return TestMachine::create(json{{"env", {{"KIBRAX_SITE_HOST", "www.kibrax.test"}}}});
}

// The id is derived from ts, and each entry within a test gets its own timestamp. A failed append
// ends only this helper, because ASSERT_TRUE returns from the function it stands in; that is also
// why the helper returns void.
void add_entry(uint64_t ts, HistoryKind kind, std::string title, bool ok, json detail,
               std::optional<std::string> journal = {}) {
    Entry e;
    e.id = history_entry_id(ts);
    e.ts = ts;
    e.kind = kind;
    e.title = std::move(title);
    e.ok = ok;
    e.detail = std::move(detail);
    // Without a journal path the entry keeps no undo record, so the same helper covers both kinds
    // of history row.
    if (journal) e.undo = Undo{"unmove", *journal};
    ASSERT_TRUE(history_append(e).has_value());
}

// Version, note and id are optional so that a test can tell a missing value from an empty or blank
// one.
Program prog(std::string name, bool movable, std::optional<std::string> version, std::optional<std::string> note,
             std::optional<std::string> id) {
    Program p;
    p.name = std::move(name);
    p.arch = "x64";
    p.movable = movable;
    p.version = std::move(version);
    p.note = std::move(note);
    p.winget_id = std::move(id);
    return p;
}

// The page with its one moving part, the time it was made, fixed.
std::string without_time(std::string page) {
    const std::string mark = "<strong>Gerado em:</strong> ";
    size_t at = page.find(mark);
    EXPECT_NE(at, std::string::npos);
    // The search starts at the label, so it finds the tag that closes the time and not an earlier
    // span.
    size_t end = page.find("</span>", at);
    // Only the text between label and closing tag is replaced; both stay in the page and are still
    // compared.
    return page.replace(at + mark.size(), end - at - mark.size(), "2026-01-01 00:00 UTC");
}

std::string golden_path(const char* name) { return std::string(KIBRAX_PASSPORT_GOLDEN_DIR) + "/" + name; }

void expect_golden(const std::string& page, const char* name) {
    const std::string path = golden_path(name);
    // The temporary stream closes at the end of this statement, so the read below sees the
    // complete file. With the variable set, the page is therefore compared with what was just
    // written.
    if (std::getenv("KIBRAX_UPDATE_GOLDEN") != nullptr) std::ofstream(path, std::ios::binary) << page;
    // Binary mode keeps line endings as they are. A golden file that cannot be opened reads as
    // empty text, which fails the comparison for a page with content.
    std::ifstream in(path, std::ios::binary);
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(page, want.str()) << "compare with " << path << " (KIBRAX_UPDATE_GOLDEN=1 rewrites it)";
}

TEST(HtmlReport, HistoryAndPassportPageMatchesTheGoldenFile) {
    auto m = report_machine();
    // The title carries angle brackets, an ampersand and quotes, so the golden file also pins the
    // escaping.
    add_entry(1700000000, HistoryKind::Move, "mover <Editor> & \"cia\"", true,
              json{{"files", 3}, {"arquivos", 5}, {"bytes", 1536}}, "C:\\Users\\ana\\AppData\\Local\\Kibrax\\journal\\m1.json");
    // Here the file count is a string, not a number, and the size sits under another key than in
    // the first entry.
    add_entry(1700003600, HistoryKind::Image, "imagem de D:\\Fotos", false, json{{"arquivos", "7"}, {"tamanho", 1024}});
    add_entry(1700007200, HistoryKind::Keys, "chaves", true, nullptr);

    Passport p;
    p.host = "PC-VELHO";
    p.user = "ana";
    p.os = "Windows 10 Pro";
    // The stored counts agree with the list below: five programs, of which only Editor is movable.
    p.counts = {5, 1, 0};
    // The programs that cannot move vary in what they lack: a padded id, a blank note, an empty
    // version, or no id at all.
    p.programs = {
        prog("Jogo 'Online'", false, "1.0", "traz anti-cheat", " Vendor.Game "),
        prog("Loja App", false, std::nullopt, "   ", "MSIX\\Loja.App_8.…"),  // an id winget cannot take
        prog("Sem versão", false, "", std::nullopt, std::nullopt),
        prog("Editor", true, "2", std::nullopt, "Acme.Editor"),
        prog("Driver <b>", false, std::nullopt, "kernel", "Acme.Driver"),
    };
    ASSERT_TRUE(passport_write(p, "C:\\Users\\ana\\Documents\\velho.json").has_value());

    ReportRequest req;
    req.brand = "  Bancada do Zé  ";
    req.passport_path = "C:\\Users\\ana\\Documents\\velho.json";
    // Nothing above makes the folder "novo", so write_report has to create it before writing.
    auto out = write_report(req, "C:\\Users\\ana\\Relatórios\\novo\\r.html");
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, "C:\\Users\\ana\\Relatórios\\novo\\r.html");
    expect_golden(without_time(m.read(*out)), "report_full.html");
}

TEST(HtmlReport, EmptyHistoryDefaultBrandNoPassport) {
    auto m = report_machine();
    ReportRequest req;
    // A brand or passport path of blanks counts as not given: the title falls back to Kibrax, and
    // no attempt to open a passport fails the call.
    req.brand = "   ";
    req.passport_path = " ";
    auto page = render_report_html(req);
    ASSERT_TRUE(page.has_value());
    expect_golden(without_time(*page), "report_empty.html");
    EXPECT_NE(page->find("<title>Relatório Pós-Migração — Kibrax v0.6.1</title>"), std::string::npos);
    EXPECT_EQ(page->find("<span class=\"powered\">"), std::string::npos);
}

TEST(HtmlReport, FiguresSaturateAndCountOnlyIntegers) {
    auto m = report_machine();
    // The largest 64-bit value plus the 10 bytes of the next entry would wrap round to 9. The
    // total stays at the maximum instead, which prints as 16777216.0 TB.
    add_entry(1, HistoryKind::Transfer, "a", true, json{{"bytes", std::numeric_limits<uint64_t>::max()}, {"files", -4}});
    // Neither 1.5 nor true is an integer, so the lookup moves on to files_copied and finds 2. The
    // negative count above adds nothing, which leaves a total of 2 files.
    add_entry(2, HistoryKind::Transfer, "b", true, json{{"bytes", 10}, {"files", 1.5}, {"arquivos", true}, {"files_copied", 2}});
    auto page = render_report_html({});
    ASSERT_TRUE(page.has_value());
    EXPECT_NE(page->find("<div class=\"kpi-value\">16777216.0 TB</div><div class=\"kpi-sub\">2 arquivo(s) movidos/salvos</div>"),
              std::string::npos);
    ReportRequest two;
    // A limit of one keeps the entry with the later timestamp, so the size shown is its 10 B and
    // not the saturated total.
    two.history_limit = 1;
    auto newest = render_report_html(two);
    EXPECT_NE(newest->find("<div class=\"kpi-value\">1</div><div class=\"kpi-sub\">registradas neste relatório</div>"),
              std::string::npos);
    EXPECT_NE(newest->find("10 B"), std::string::npos);
}

TEST(HtmlReport, DetailCountTriesTheKeysInOrder) {
    const char* const keys[3] = {"files", "arquivos", "files_copied"};
    // The first key with a usable number wins and the counts are not added: 3, not 8.
    EXPECT_EQ(detail_count(json{{"files", 3}, {"arquivos", 5}}, keys), 3u);
    EXPECT_EQ(detail_count(json{{"files", "3"}}, keys), 0u);
    // A null value is passed over like a missing key, so the search reaches files_copied.
    EXPECT_EQ(detail_count(json{{"files", nullptr}, {"files_copied", 9}}, keys), 9u);
    // A detail that is no JSON object, here null and then an array, counts as zero and does not
    // throw.
    EXPECT_EQ(detail_count(json(nullptr), keys), 0u);
    EXPECT_EQ(detail_count(json::array({1}), keys), 0u);
    // The ampersands that the escapes themselves bring in must not be escaped a second time.
    EXPECT_EQ(html_escape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

TEST(HtmlReport, FailuresWriteNothing) {
    auto m = report_machine();
    ReportRequest req;
    // The passport does not exist, so the call fails before a report file appears.
    req.passport_path = "C:\\nada.json";
    auto r = write_report(req, "C:\\r.html");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "abrir C:\\nada.json");
    EXPECT_FALSE(fs::exists("C:\\r.html"));

    // A plain file stands where the report's parent folder would have to be, so creating that
    // folder fails.
    m.write("C:\\arquivo", "x");
    auto folder = write_report({}, "C:\\arquivo\\r.html");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().message(), "criar pasta do relatório C:\\arquivo");

    m.write("C:\\r.html", "relatório antigo");
    // The third argument is the OS error code to report, and 5 is EIO on Linux. The check at the
    // end shows that a failed write leaves the earlier report whole.
    platform::inject_fault("C:\\r.html", platform::FaultOp::Write, 5, 100);
    auto write = write_report({}, "C:\\r.html");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().message(), "gravar relatório em C:\\r.html");
    EXPECT_EQ(m.read("C:\\r.html"), "relatório antigo");
}

}  // namespace
}  // namespace kibrax::passport
