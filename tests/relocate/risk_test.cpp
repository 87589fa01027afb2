/*
 * Checks how the facts about an installed program become findings and a verdict on moving it, and
 * how those facts are gathered. The rule tests pass hand-made facts to check_relocation_risk, so
 * they need no machine. The gathering test runs on a TestMachine with a fake "sc" command and
 * compares the services, drivers, sizes and holders found there.
 */
#include "relocate/risk.h"

#include <gtest/gtest.h>

#include "support/fake_tools.h"
#include "support/test_machine.h"

namespace kibrax::relocate {
namespace {

// The defaults, HKCU and no publisher, raise no finding by themselves, so a row of the table shows
// only what it sets.
scan::InstalledProgram program(std::string name, std::string hive = "HKCU",
                               std::optional<std::string> publisher = std::nullopt) {
    scan::InstalledProgram p;
    p.name = std::move(name);
    p.hive = std::move(hive);
    p.publisher = std::move(publisher);
    return p;
}

// Takes no total size: that goes to check_relocation_risk as an argument of its own, while the
// file count comes from here.
RiskFacts facts(bool is_admin, std::vector<ServiceHit> services = {}, std::vector<std::string> drivers = {},
                std::vector<std::string> running = {}, uint64_t files = 0) {
    RiskFacts f;
    f.is_admin = is_admin;
    f.services = std::move(services);
    f.kernel_drivers = std::move(drivers);
    f.running = std::move(running);
    f.files = files;
    return f;
}

// "code level: message" of every finding, in order.
std::vector<std::string> findings(const RiskReport& r) {
    std::vector<std::string> out;
    for (const RiskFinding& f : r.findings) {
        // A level that is neither blocker nor attention is printed as info.
        const char* level = f.level == Level::blocker ? "blocker" : f.level == Level::attention ? "attention" : "info";
        out.push_back(fmt::format("{} {}: {}", f.code, level, f.message));
    }
    return out;
}

TEST(RiskRules, WithoutAFolderOnlyNoRoot) {
    // The NVIDIA publisher would give a hardware-vendor finding if the rules went on, so the
    // single finding shows that they stop when the folder is unknown.
    const RiskReport r = check_relocation_risk(program("Tool", "HKLM", "NVIDIA"), std::nullopt, 0, RiskFacts{});
    EXPECT_EQ(findings(r), std::vector<std::string>{"no-root blocker: não sei onde este programa está instalado"});
    EXPECT_EQ(r.findings[0].advice, "use --from <pasta> para dizer onde ele está e eu calculo o resto");
    EXPECT_EQ(r.verdict, MoveVerdict::donotmove);
    EXPECT_EQ(r.root, std::nullopt);
    EXPECT_EQ(risk_verdict_text(r), "não mova: 1 impedimento(s)");
    // The exact text pins the field order, the lower-case verdict and the null root for whoever
    // reads this output.
    EXPECT_EQ(json::write_compact(r),
              R"({"app":"Tool","root":null,"findings":[{"level":"blocker","code":"no-root","message":"não sei onde este programa está instalado","advice":"use --from <pasta> para dizer onde ele está e eu calculo o resto"}],"size_bytes":0,"verdict":"donotmove"})");
}

// The expected findings are compared in order, so the order of the rules counts as well as their
// text. Blockers decide the summary: BattlEye's service gives a blocker and an attention, yet the
// text speaks of 1 impediment. Info is not counted: the row with two attentions and a size says 2.
TEST(RiskRules, Table) {
    // In these rows the third value tells the kinds apart: 1 leads to the kernel-service blocker
    // and 16 to the ordinary service finding. One kernel service among three gives the count 1 but
    // all three names, and no separate service finding.
    const ServiceHit kernel{"ToolDrv", "\\SystemRoot\\tool.sys", 1, false};
    const ServiceHit a{"A", "C:\\X\\a.exe", 16, false}, b{"B", "C:\\X\\b.exe", 16, true};
    struct Case {
        const char* what;
        scan::InstalledProgram p;
        std::string folder;
        // 1536 bytes come out as 1.5 KB because a KB is 1024 bytes here; 0 gives no size finding.
        uint64_t size;
        RiskFacts facts;
        std::vector<std::string> expected;
        const char* summary;
    } cases[] = {
        {"empty folder, nothing found", program("Tool"), "D:\\Apps\\Tool", 0, facts(false), {}, "pode mover"},
        {"store package, rules go on", program("Calc"), "C:\\Program Files\\WindowsApps\\Calc_1.0", 0, facts(true),
         {"store-package blocker: é um aplicativo da Microsoft Store (a pasta é gerenciada pelo Windows)"},
         "não mova: 1 impedimento(s)"},
        {"maker in the publisher", program("Drivers", "HKCU", "NVIDIA Corporation"), "D:\\Razer", 0, facts(true),
         {"hardware-vendor attention: é da nvidia (fabricante de hardware) e esse tipo de programa instala driver"},
         "pode mover, com 1 cuidado(s)"},
        {"no maker as a word part", program("Fire", "HKCU", "Intelligent Systems"), "D:\\Games\\Fire", 0, facts(true),
         {}, "pode mover"},
        {"maker in the folder", program("Synapse"), "D:\\Razer\\Synapse", 0, facts(true),
         {"hardware-vendor attention: é da razer (fabricante de hardware) e esse tipo de programa instala driver"},
         "pode mover, com 1 cuidado(s)"},
        {"anti-cheat folder quoted as written", program("Game"), "D:\\Games\\EasyAntiCheat\\X", 0, facts(true),
         {"anti-cheat blocker: tem anti-cheat instalado (D:\\Games\\EasyAntiCheat\\X)"}, "não mova: 1 impedimento(s)"},
        {"anti-cheat driver", program("Game"), "D:\\Games\\V", 0,
         facts(true, {}, {"D:\\Games\\V\\a.sys", "D:\\Games\\V\\vgk.sys"}),
         {"kernel-driver blocker: traz driver de kernel (2 arquivo(s), ex.: D:\\Games\\V\\a.sys)",
          "anti-cheat blocker: tem anti-cheat instalado (D:\\Games\\V\\vgk.sys)"},
         "não mova: 2 impedimento(s)"},
        {"anti-cheat service", program("Game"), "D:\\Games\\G", 0,
         facts(true, {{"BEService", "C:\\Program Files (x86)\\Common Files\\BattlEye\\BEService.exe", 16, false}}),
         {"anti-cheat blocker: tem anti-cheat instalado (C:\\Program Files (x86)\\Common Files\\BattlEye\\BEService.exe)",
          "service attention: instala 1 serviço(s) do Windows (BEService)"},
         "não mova: 1 impedimento(s)"},
        {"steam library", program("Game"), "D:\\Steam\\steamapps\\common\\Game", 0, facts(true),
         {"steam-library attention: está dentro de uma biblioteca do Steam"}, "pode mover, com 1 cuidado(s)"},
        {"a kernel service among others", program("Tool"), "D:\\Tool", 0, facts(true, {a, kernel, b}),
         {"kernel-service blocker: registra 1 serviço(s) de kernel (A, ToolDrv, B)"}, "não mova: 1 impedimento(s)"},
        {"ordinary services, one running", program("Tool"), "D:\\Tool", 0, facts(true, {a, b}),
         {"service attention: instala 2 serviço(s) do Windows (A, B), 1 rodando agora"}, "pode mover, com 1 cuidado(s)"},
        {"running, elevation and size", program("Tool", "HKCU"), "C:\\Program Files\\Tool", 1536,
         facts(false, {}, {}, {"service 'T'", "tool.exe (pid 4)"}, 3),
         {"running attention: está rodando agora (service 'T', tool.exe (pid 4))",
          "needs-elevation attention: as referências dele ficam em áreas que precisam de administrador",
          "size info: 1.5 KB em 3 arquivo(s)"},
         "pode mover, com 2 cuidado(s)"},
        {"HKCU outside protected folders", program("Tool", "HKCU"), "D:\\Apps\\X", 0, facts(false), {}, "pode mover"},
        {"HKLM needs elevation", program("Tool", "hklm"), "D:\\Apps\\X", 0, facts(false),
         {"needs-elevation attention: as referências dele ficam em áreas que precisam de administrador"},
         "pode mover, com 1 cuidado(s)"},
        {"administrator", program("Tool", "HKLM"), "C:\\Windows\\Tool", 0, facts(true), {}, "pode mover"},
        {"info alone", program("Tool"), "D:\\Apps\\X", 10, facts(true, {}, {}, {}, 1),
         {"size info: 10 B em 1 arquivo(s)"}, "pode mover"},
    };
    for (const Case& c : cases) {
        const RiskReport r = check_relocation_risk(c.p, c.folder, c.size, c.facts);
        EXPECT_EQ(findings(r), c.expected) << c.what;
        EXPECT_EQ(risk_verdict_text(r), c.summary) << c.what;
        // The report must carry the folder exactly as it was given, with no change of case or
        // form.
        EXPECT_EQ(r.root, c.folder);
    }
}

// The key word is a single lower-case word, used to tie services to a program. VS is passed over
// for code, and a name with no usable word, such as 7-Zip's, gives none.
TEST(RiskWords, KeyWordsMakersAndAntiCheat) {
    EXPECT_EQ(name_words("7-Zip 23.01 (x64)"), std::nullopt);
    EXPECT_EQ(name_words("Contoso Sync"), "contoso");
    EXPECT_EQ(name_words("VS Code Insiders"), "code");
    // Makers are matched as whole words, so ASUSTeK is not taken for asus; the same rule keeps
    // "Intelligent" from meaning intel in the table.
    EXPECT_EQ(hardware_vendor_in("ASUSTeK"), std::nullopt);
    EXPECT_EQ(hardware_vendor_in("Micro-Star MSI Center"), "msi");
    // The pair shows that the BE in front is what counts: client.dll alone is an ordinary name.
    EXPECT_TRUE(anti_cheat_in("C:\\X\\BEClient_x64.dll"));
    EXPECT_FALSE(anti_cheat_in("C:\\X\\client.dll"));
}

TEST(RiskFactsGathering, ServicesDriversWalkAndHolders) {
    auto m = testing::TestMachine::create(R"({
      "files": [
        {"path": "D:\\Contoso\\Sync\\sync.exe", "size": 10},
        {"path": "D:\\Contoso\\Sync\\a\\b\\c\\four.bin", "size": 100},
        {"path": "D:\\Contoso\\Sync\\a\\b\\c\\d\\five.sys", "size": 1000}
      ],
      "held": [{"path": "D:\\Contoso\\Sync\\sync.exe", "process": "sync.exe", "pid": 7},
               {"path": "D:\\Contoso\\Sync\\sync.exe", "process": "sync.exe", "pid": 7}]
    })");
    // Fifteen one-byte drivers, more than the ten that are kept, so the limit on the list can be
    // told from the file count.
    for (int i = 0; i < 15; ++i) m.write(fmt::format("D:\\Contoso\\Sync\\drv\\d{:02}.sys", i), "x");
    testing::FakeTools tools;
    // The general answer is STOPPED, and the reply for ContosoHelper overrides it, so each service
    // must be asked about by its own name.
    tools.install("sc", {.out = "SERVICE_NAME: x\r\n        STATE              : 1  STOPPED\r\n"});
    tools.reply("sc", {.args = {"query", "ContosoHelper"}, .out = "        STATE              : 4  RUNNING\r\n"});
    // The first service is tied by its name and the third by its path, in spite of the quotes and
    // the other letter case. MicrosoftContoso is left out although contoso is part of its name.
    const std::vector<std::pair<std::string, std::string>> services = {
        {"ContosoHelper", "C:\\Elsewhere\\helper.exe"},
        {"Unrelated", "C:\\Windows\\x.exe"},
        {"SyncSvc", "\"D:\\CONTOSO\\Sync\\svc.exe\""},
        {"MicrosoftContoso", "C:\\Windows\\m.exe"},
    };
    const RiskFacts deep = gather_risk_facts(program("Contoso Sync"), "D:\\Contoso\\Sync", services, false);
    ASSERT_EQ(deep.services.size(), 2u);
    EXPECT_EQ(deep.services[0].name, "ContosoHelper");
    EXPECT_TRUE(deep.services[0].running);
    EXPECT_EQ(deep.services[1].name, "SyncSvc");
    EXPECT_FALSE(deep.services[1].running);
    // The list of drivers stops at ten, but all fifteen still count in the files and bytes below.
    EXPECT_EQ(deep.kernel_drivers.size(), 10u);
    EXPECT_EQ(deep.files, 17u);  // five.sys lies 5 levels down
    // sync.exe gives 10, four.bin 100 and the fifteen drivers 1 each, which makes 125; the 1000
    // bytes of five.sys are too deep to count.
    EXPECT_EQ(deep.size_bytes, 10u + 100u + 15u);
    // The machine reports the same process and pid twice, and it must be listed once.
    EXPECT_EQ(deep.running, std::vector<std::string>{"sync.exe (pid 7)"});

    const RiskFacts shallow =
        gather_risk_facts(program("Contoso Sync"), "D:\\Contoso\\Sync", {}, true, RiskWalk::Shallow);
    EXPECT_EQ(shallow.files, 0u);
    // The shallow walk still reaches the drivers one folder down, giving 10 + 15 = 25, but not
    // four.bin three folders down. The file count stays 0, so it cannot be used after this walk.
    EXPECT_EQ(shallow.size_bytes, 10u + 15u);
    EXPECT_EQ(shallow.kernel_drivers.size(), 10u);
    EXPECT_TRUE(shallow.is_admin);

    // A program named after Microsoft ties only services inside its folder.
    const RiskFacts teams = gather_risk_facts(program("Microsoft Teams"), "D:\\Teams",
                                              {{"MicrosoftTeamsUpdate", "C:\\Windows\\u.exe"},
                                               {"MicrosoftTeamsHelper", "D:\\Teams\\h.exe"}},
                                              true);
    ASSERT_EQ(teams.services.size(), 1u);
    EXPECT_EQ(teams.services[0].name, "MicrosoftTeamsHelper");

    // A blank folder (a "from" given empty) is not a path every service lies in.
    for (const char* blank : {"", "  "}) {
        // Zeta shares no word with the service's name, so only a wrong folder match could tie the
        // two.
        const RiskFacts none = gather_risk_facts(program("Zeta"), blank, {{"Unrelated", "C:\\Windows\\x.exe"}}, true);
        EXPECT_TRUE(none.services.empty()) << '"' << blank << '"';
    }
}

}  // namespace
}  // namespace kibrax::relocate
