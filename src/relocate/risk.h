// The relocation risk check: facts gathered from the machine, then fixed
// rules that turn them into findings and one verdict.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scan/installed_program.h"
#include "util/json.h"

namespace kibrax::relocate {

enum class Level { blocker, attention, info };
enum class MoveVerdict { ready, withcare, donotmove };

constexpr std::array<json::EnumName<Level>, 3> json_enum_names(Level) {
    return {{{Level::blocker, "blocker"}, {Level::attention, "attention"}, {Level::info, "info"}}};
}
constexpr std::array<json::EnumName<MoveVerdict>, 3> json_enum_names(MoveVerdict) {
    return {{{MoveVerdict::ready, "ready"}, {MoveVerdict::withcare, "withcare"}, {MoveVerdict::donotmove, "donotmove"}}};
}

struct RiskFinding {
    Level level = Level::info;
    std::string code;
    std::string message;
    std::string advice;

    static constexpr auto json_record() {
        using namespace json;
        return record("RiskFinding", field("level", &RiskFinding::level), field("code", &RiskFinding::code),
                      field("message", &RiskFinding::message), field("advice", &RiskFinding::advice));
    }
};

struct RiskReport {
    std::string app;
    std::optional<std::string> root;
    std::vector<RiskFinding> findings;  // in the order the rules fired
    uint64_t size_bytes = 0;
    MoveVerdict verdict = MoveVerdict::ready;

    static constexpr auto json_record() {
        using namespace json;
        return record("RiskReport", field("app", &RiskReport::app), field("root", &RiskReport::root),
                      field("findings", &RiskReport::findings), field("size_bytes", &RiskReport::size_bytes),
                      field("verdict", &RiskReport::verdict));
    }
};

struct ServiceHit {
    std::string name;
    std::string image_path;
    uint32_t service_type = 0;  // 1 kernel driver, 2 file-system driver
    bool running = false;
};

struct RiskFacts {
    std::vector<ServiceHit> services;
    std::vector<std::string> running;         // holders of the main executable
    std::vector<std::string> kernel_drivers;  // at most ten .sys paths
    uint64_t files = 0;
    uint64_t size_bytes = 0;
    bool is_admin = false;
};

// How far the folder walk goes: Deep is 4 levels with a file count (the risk
// check command); Shallow is 2 levels and counts bytes only (the pre-check of
// a move run).
enum class RiskWalk { Deep, Shallow };

// Reads the services (HKLM, 64-bit view) and the administrator state, then
// gathers the rest. Never fails.
RiskFacts risk_facts(const scan::InstalledProgram& program, std::string_view folder,
                     RiskWalk walk = RiskWalk::Deep);
RiskFacts gather_risk_facts(const scan::InstalledProgram& program, std::string_view folder,
                            const std::vector<std::pair<std::string, std::string>>& services, bool is_admin,
                            RiskWalk walk = RiskWalk::Deep);

// The rules; never touches the machine. Without a folder: the one "no-root" blocker.
RiskReport check_relocation_risk(const scan::InstalledProgram& program, const std::optional<std::string>& folder,
                                 uint64_t size_bytes, const RiskFacts& facts);
std::string risk_verdict_text(const RiskReport& report);

void push_finding(RiskReport& report, Level level, std::string code, std::string message, std::string advice);
// The first word (ASCII letters and digits) of at least 4 characters, lower-cased.
std::optional<std::string> name_words(std::string_view name);
// The first whole word of the text that is a hardware maker's name.
std::optional<std::string> hardware_vendor_in(std::string_view text);
bool anti_cheat_in(std::string_view text);
bool contains_any(std::string_view text, const std::vector<std::string_view>& words);
std::optional<std::string> anti_cheat_service_in(const std::vector<ServiceHit>& services);

}  // namespace kibrax::relocate
