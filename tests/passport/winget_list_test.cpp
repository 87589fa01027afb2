// Reading winget's console table and matching program names to its ids.
#include <gtest/gtest.h>

#include "passport/winget_list.h"

namespace kibrax::passport {
namespace {

// Pads text with spaces to a width counted in characters, as a console does.
std::string pad(const std::string& text, size_t width) {
    size_t chars = 0;
    // UTF-8 continuation bytes have 10 as their top bits and are not counted, so "Versão" is 7
    // bytes but 6 characters.
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80 ? 1 : 0;
    // Text as wide as its column or wider still gets one space, which pushes what follows to the
    // right.
    return text + std::string(width > chars ? width - chars : 1, ' ');
}

// The 23 characters for the version cover the header's version column of 12 and the 11 of
// "Disponível" with its space, so the source begins under "Origem".
std::string row(const std::string& name, const std::string& id, const std::string& version,
                const std::string& source) {
    return pad(name, 39) + pad(id, 28) + pad(version, 23) + source + "\r\n";
}

// What "winget list" prints on a Portuguese console: a spinner redrawn with
// carriage returns, colour codes, a row wider than its column, a local ARP
// entry, a cut id and a Store id.
const std::string kTable =
    "\r   - \r   \\ \r   | \r                                                  \r"
    "\x1b[1m" + pad("Nome", 39) + pad("ID", 28) + pad("Versão", 12) + "Disponível Origem\x1b[0m\r\n" +
    std::string(101, '-') + "\r\n" +
    row("Mozilla Firefox (x64 pt-BR)", "Mozilla.Firefox", "128.0.3", "winget") +
    row("Git", "Git.Git", "2.45.2", "winget") +
    row("git (again)", "git.git", "2.45.2", "winget") +
    row("Microsoft Visual Studio Code (User)", "Microsoft.VisualStudioCode", "1.91.1      1.92.0", "winget") +
    pad("Microsoft Edge Update", 39) + "ARP\\Machine\\X86\\Microsoft Edge Update  1.3.187.41\r\n" +
    row("NVIDIA Control Panel", "MSIX\\NVIDIACorp.NVIDIAContr…", "8.1.966.0", "") +
    row("WhatsApp", "9NKSQGP7F2NH", "2.2428.10.0", "msstore") +
    "Um programa de nome comprido demais WideCo.Wide  1.0      winget\r\n" +
    pad("Zoom", 39) + "\x1b[32mZoom.Zoom\x1b[0m" + std::string(19, ' ') + pad("6.1.1", 23) + "winget\r\n" +
    "\r\n" + std::string(101, '-') + "\r\n"
    "2 atualizações disponíveis.\r\n";

// The second Git row is dropped because its id differs only in case from one already taken. The
// ARP entry, the cut id and the closing sentence give no row. The long name puts its id at
// character 36, ahead of the column at 39, yet both fields come out whole.
TEST(WingetTable, ReadsTheRowsOfARealConsoleTable) {
    const std::vector<WingetEntry> want = {
        {"Mozilla Firefox (x64 pt-BR)", "Mozilla.Firefox"},
        {"Git", "Git.Git"},
        {"Microsoft Visual Studio Code (User)", "Microsoft.VisualStudioCode"},
        {"WhatsApp", "9NKSQGP7F2NH"},
        {"Um programa de nome comprido demais", "WideCo.Wide"},
        {"Zoom", "Zoom.Zoom"},
    };
    EXPECT_EQ(parse_winget_list(kTable), want);
}

TEST(WingetTable, NeedsASeparatorWithAHeaderAndTwoColumns) {
    struct Case {
        const char* what;
        std::string text;
        size_t rows;
    };
    // Nine dashes are too few and ten are enough. Column titles must stand at least two spaces
    // apart: "Name Id" reads as a single title, so there is no id column to cut at. Blank lines
    // above the dashes do not count as a header.
    const Case cases[] = {
        {"no dashes", "Name   Id\nGit    Git.Git\n", 0},
        {"nine dashes", "Name   Id\n---------\nGit    Git.Git\n", 0},
        {"ten dashes", "Name   Id\n----------\nGit    Git.Git\n", 1},
        {"separator first", "\n  \n----------\nGit    Git.Git\n", 0},
        {"one title", "Name\n----------\nGit    Git.Git\n", 0},
        {"single space merges titles", "Name Id\n----------\nGit  Git.Git\n", 0},
        {"row shorter than the id column", "Name   Id\n----------\nGit\n", 0},
        {"blank id stretch", "Name   Id    Version\n----------\nGit          2.0\n", 0},
        {"empty output", "", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_winget_list(c.text).size(), c.rows) << c.what;
}

TEST(WingetTable, ConsoleLinesKeepWhatWasDrawnLast) {
    // The carriage return that belongs to a line ending must not wipe the line before it.
    EXPECT_EQ(split_console_lines("a\r\nb"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(split_console_lines("x\n"), (std::vector<std::string>{"x", ""}));
    // The last redraw holds only blanks, so the text drawn before it stays. Leading spaces are
    // kept, since column positions depend on them, and trailing ones go.
    EXPECT_EQ(split_console_lines("  10%\r  55%\r   \r"), (std::vector<std::string>{"  55%"}));
    EXPECT_EQ(split_console_lines("\x1b[31m  red\x1b[0m  "), (std::vector<std::string>{"  red"}));
}

TEST(WingetTable, StripsControlSequencesOnly) {
    EXPECT_EQ(strip_ansi("\x1b[1;32mok\x1b[0m"), "ok");
    // An escape character not followed by a bracket starts no control sequence and stays in the
    // text.
    EXPECT_EQ(strip_ansi("a\x1bXb"), "a\x1bXb");
    // The first escape stays and only the second starts a sequence. The expected literal is split
    // in two because a "b" directly after \x1b would be read as another hex digit.
    EXPECT_EQ(strip_ansi("a\x1b\x1b[2Kb"), "a\x1b" "b");
    EXPECT_EQ(strip_ansi("end\x1b"), "end\x1b");
    // A sequence cut off by the end of the text is removed up to that end.
    EXPECT_EQ(strip_ansi("cut\x1b[12"), "cut");
}

TEST(WingetId, AcceptsDottedAndStoreIdsOnly) {
    struct Case {
        const char* id;
        bool valid;
    };
    // Two shapes pass: dotted ids with no empty part, and Store ids of 12 characters that begin
    // with 9 and contain a letter. Digits and dots alone, as in 1.2.3, look like a version and are
    // refused, as are spaces, slashes and the ellipsis of a cut id.
    const Case cases[] = {
        {"Microsoft.VisualStudioCode", true},
        {"9NKSQGP7F2NH", true},
        {"9NKSQGP7F2N", false},           // 11 characters
        {"8NKSQGP7F2NH", false},          // not a 9
        {"999999999999", false},          // no letter
        {"MSIX\\NVIDIACorp.Panel", false},
        {"Vendor/App", false},
        {"Microsoft.Visual…", false},
        {"Microsoft..Code", false},
        {".Git", false},
        {"Git.", false},
        {"1.2.3", false},
        {"-Git.Git", false},
        {"Git. Git", false},
        {"", false},
        {"Git", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_winget_id(c.id), c.valid) << c.id;
}

TEST(WingetMatch, NameKeysDropArchitectureLanguageAndVersionTail) {
    struct Case {
        const char* name;
        const char* key;
    };
    // A version is dropped only as a tail, so a name that is nothing but "2024" keeps it, while
    // "USER" leaves an empty key. Lower-casing touches ASCII letters only: "App" changes and the
    // "Ü" does not.
    const Case cases[] = {
        {"Mozilla Firefox (x64 pt-BR)", "mozilla firefox"},
        {"Mozilla Firefox 128.0.3 (x64)", "mozilla firefox"},
        {"7-Zip 23.01 (x64)", "7-zip"},
        {"2024", "2024"},
        {"USER", ""},
        {"Notepad++ v8.6.4 [64-bit]", "notepad++"},
        {"  «Ünïcode»  App ", "Ünïcode app"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_program_name(c.name), c.key) << c.name;
    // Brackets are trimmed from the ends, but the # belongs to the name and stays.
    EXPECT_EQ(trim_name_token("(C#)"), "C#");
    EXPECT_EQ(trim_name_token("!!"), "");
}

TEST(WingetMatch, PassesRunInOrder) {
    // The entry named "Other" can only be reached through its id, and "Vis Tool" is there to tempt
    // the short name "Vis".
    const std::vector<WingetEntry> list = {
        {"Visual Studio Code", "Microsoft.VisualStudioCode"},
        {"Mozilla Firefox", "Mozilla.Firefox"},
        {"Zoom Workplace", "Zoom.Zoom"},
        {"Git", "Git.Git"},
        {"Obs", "OBSProject.OBSStudio"},
        {"Other", "Foo.Bar"},
        {"Vis Tool", "Vis.Tool"},
    };
    struct Case {
        const char* program;
        std::optional<std::string> id;
    };
    // Pass 1 compares the text without regard to case or outer blanks, and pass 2 compares the
    // normalized keys. Pass 3 accepts a prefix in either direction: "Zoom" begins "Zoom
    // Workplace", which in turn begins "Zoom Workplace Beta". Pass 4 reads the dots of an id as
    // spaces. "Git 2.45.2" needs only pass 2, since its key is "git".
    const Case cases[] = {
        {"  mozilla firefox ", "Mozilla.Firefox"},                  // pass 1, name
        {"microsoft.visualstudiocode", "Microsoft.VisualStudioCode"},  // pass 1, id
        {"Mozilla Firefox (x64 pt-BR)", "Mozilla.Firefox"},          // pass 2
        {"Zoom", "Zoom.Zoom"},                                       // pass 3, whole-word prefix
        {"Vis", std::nullopt},                                       // key of 3 bytes: no pass 3
        {"Zoom Workplace Beta", "Zoom.Zoom"},                        // pass 3, prefix
        {"Foo Bar", "Foo.Bar"},                                      // pass 4, id as name
        {"Git 2.45.2", "Git.Git"},
        {"   ", std::nullopt},
        {"Nothing Alike", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_winget_id(c.program, list), c.id) << c.program;
}

TEST(WingetMatch, AnIdEqualToTheNameWinsOverAnEarlierKeyMatch) {
    // The first entry equals the name only once "x64" is dropped, in pass 2; the second has the
    // exact id, in pass 1. Pass 1 must go through the whole list before pass 2 begins, or the
    // earlier entry would win.
    const std::vector<WingetEntry> list = {{"Tool.Tool x64", "Other.Tool"}, {"Something", "Tool.Tool"}};
    // Checks the setup itself: if the keys stopped being equal, the test would pass without
    // proving anything about the order.
    ASSERT_EQ(normalize_program_name(list[0].name), normalize_program_name("tool.tool"));
    EXPECT_EQ(find_winget_id("tool.tool", list), "Tool.Tool");
}

}  // namespace
}  // namespace kibrax::passport
