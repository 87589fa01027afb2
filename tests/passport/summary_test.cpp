// The one-line summary and the text report of a passport.
#include <gtest/gtest.h>

#include "passport/summary.h"

namespace kibrax::passport {
namespace {

// Compares the exact text of passport_summary and passport_report for passports that all start
// from this one and change only the fields a test is about. The summary is also the first line of
// the report, so a change in its wording shows in both groups of tests. The creation time starts
// at zero, which prints as the first minute of 1970.
Passport base() {
    Passport p;
    p.created = 0;
    p.host = "PC-ANA";
    p.user = "ana";
    p.os = "Windows 11";
    p.machine_id = "id-1";
    return p;
}

TEST(PassportSummary, AdminPartOnlyWhenSomeNeedIt) {
    Passport p = base();
    // The values are total, movable and needing administrator rights; a zero in the last one drops
    // its whole part from the line.
    p.counts = {5, 3, 0};
    EXPECT_EQ(passport_summary(p), "PC-ANA · ana · Windows 11 · 5 programa(s), 3 migrável(is)");
    p.counts.needs_admin = 2;
    EXPECT_EQ(passport_summary(p),
              "PC-ANA · ana · Windows 11 · 5 programa(s), 3 migrável(is) · 2 dos migráveis precisam de administrador");
}

TEST(PassportReport, EmptyPassportHasFourLines) {
    EXPECT_EQ(passport_report(base()),
              "passaporte : PC-ANA · ana · Windows 11 · 0 programa(s), 0 migrável(is)\n"
              "de         : PC-ANA (ana) · Windows 11 · 1970-01-01 00:00 UTC\n"
              "máquina    : id-1\n"
              "programas  : 0 listados, 0 migráveis, 0 não migráveis (0 com reinstalação via winget)");
}

TEST(PassportReport, DisksKeysProgramsAndNotes) {
    Passport p = base();
    // This second is 22:13:20 UTC, and the report cuts the seconds.
    p.created = 1700000000;
    p.counts = {9, 99, 0};  // as stored, even when the lists disagree
    // The last two numbers are total and free bytes, while the report prints free first: 512 B of
    // 1.5 KB.
    p.disks = {{"C:\\", "Windows", "fixed", 1536, 512}};
    // A key without a value is still listed, as not found.
    p.keys = {{"Windows (firmware OEM)", std::nullopt, "n"}, {"Chave parcial", "XXXXX-XXXXX-XXXXX-XXXXX-T83GX", "n"}};
    // Twelve programs that cannot move are two more than the report names, which brings out the
    // line for the rest.
    for (int i = 0; i < 12; ++i) {
        Program x;
        x.name = "P" + std::to_string(i);
        x.movable = false;
        if (i == 0) x.note = "motivo";
        if (i < 3) x.winget_id = "A.B" + std::to_string(i);
        p.programs.push_back(x);
    }
    Program ok;
    ok.name = "Movable";
    ok.movable = true;
    // The movable program has an id too, so the winget count is 3 + 1 = 4 and not limited to
    // programs that stay behind.
    ok.winget_id = "M.M";
    p.programs.push_back(ok);
    p.notes = {"primeira"};
    const std::string r = passport_report(p);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = r.find('\n', start)) != std::string::npos; start = nl + 1) lines.push_back(r.substr(start, nl - start));
    // The report does not end in a newline, so the last line is added after the loop.
    lines.push_back(r.substr(start));
    // Four fixed lines, one disk, two keys, ten named programs, the line for the rest and one note
    // make 19.
    ASSERT_EQ(lines.size(), 4u + 1 + 2 + 10 + 1 + 1);
    EXPECT_EQ(lines[1], "de         : PC-ANA (ana) · Windows 11 · 2023-11-14 22:13 UTC");
    EXPECT_EQ(lines[3], "disco      : C:\\ Windows — 512 B livres de 1.5 KB (fixed)");
    EXPECT_EQ(lines[4], "chave      : Windows (firmware OEM) = não encontrada");
    EXPECT_EQ(lines[5], "chave      : Chave parcial = XXXXX-XXXXX-XXXXX-XXXXX-T83GX");
    // The 13, the 12 and the 4 are counted from the list; only the 99 comes from the stored
    // counts.
    EXPECT_EQ(lines[6], "programas  : 13 listados, 99 migráveis, 12 não migráveis (4 com reinstalação via winget)");
    EXPECT_EQ(lines[7], "  não leva : P0 (motivo)");
    EXPECT_EQ(lines[8], "  não leva : P1 (sem motivo declarado)");
    EXPECT_EQ(lines[16], "  não leva : P9 (sem motivo declarado)");
    EXPECT_EQ(lines[17], "  ... e mais 2 assim");
    EXPECT_EQ(lines[18], "nota       : primeira");
    // The ten programs left all fit, so the line for the rest must disappear.
    p.programs.resize(10);
    EXPECT_EQ(passport_report(p).find("... e mais"), std::string::npos);
}

}  // namespace
}  // namespace kibrax::passport
