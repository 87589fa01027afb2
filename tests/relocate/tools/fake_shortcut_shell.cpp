// Stands in for "powershell -Command SCRIPT" running the shortcut script.
// It reads the script it is given (its folder list and its mode) and does what
// the script does, over shortcut files of the tests' own: text files "*.lnk"
// with the lines "target=", "workdir=" and "icon=". A line "locked=1" makes
// saving that shortcut fail, as a read-only shortcut would.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/walk.h"
#include "platform/winpath.h"

using namespace kibrax;

namespace {

struct Shortcut {
    std::string target, workdir, icon;
    bool locked = false;
};

// Lines may come in any order, a repeated key keeps its last value, and lines with other keys are
// ignored.
Shortcut parse(const std::string& text) {
    Shortcut s;
    size_t pos = 0;
    // The test is <= so that a text ending in a newline, or an empty one, gives a last empty line
    // and then leaves through the break.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        if (line.rfind("target=", 0) == 0) s.target = line.substr(7);
        if (line.rfind("workdir=", 0) == 0) s.workdir = line.substr(8);
        if (line.rfind("icon=", 0) == 0) s.icon = line.substr(5);
        if (line == "locked=1") s.locked = true;
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return s;
}

// Writes the fields in a fixed order whatever the input had, so the tests can compare whole files.
// Lines that parse ignored are lost.
std::string render(const Shortcut& s) {
    return "target=" + s.target + "\nworkdir=" + s.workdir + "\nicon=" + s.icon + "\n" +
           (s.locked ? "locked=1\n" : "");
}

// '^' + Escape(old) + '(?=$|[\\/,])', case-insensitive.
bool matches(const std::string& v, const std::string& old) {
    if (v.empty() || !winpath::istarts_with_ascii(v, old)) return false;
    // The length is compared first, so v[old.size()] is read only when a character follows the
    // root.
    return v.size() == old.size() || v[old.size()] == '\\' || v[old.size()] == '/' || v[old.size()] == ',';
}

// The quoted folder expressions of "$roots = @(...)", "$env:NAME" expanded.
std::vector<std::string> roots_of(const std::string& script) {
    std::vector<std::string> roots;
    const size_t start = script.find("$roots = @(");
    if (start == std::string::npos) return roots;
    const size_t end = script.find(")\n", start);
    // 11 is the length of "$roots = @(", so the list begins just after the bracket.
    std::string list = script.substr(start + 11, end - start - 11);
    size_t pos = 0;
    // Quotes are taken in pairs: each turn reads one expression and goes on after its closing
    // quote.
    while ((pos = list.find('"', pos)) != std::string::npos) {
        const size_t close = list.find('"', pos + 1);
        std::string expr = list.substr(pos + 1, close - pos - 1);
        pos = close + 1;
        std::string out;
        for (size_t i = 0; i < expr.size();) {
            if (expr.compare(i, 5, "$env:") == 0) {
                size_t j = i + 5;
                while (j < expr.size() && expr[j] != '\\') ++j;
                // The name runs up to the next backslash: in "$env:PUBLIC\Desktop" it is PUBLIC. A
                // variable that is not set gives an empty text.
                out += platform::env(expr.substr(i + 5, j - i - 5)).value_or("");
                // The backslash itself is not skipped; the next turn copies it as an ordinary
                // character.
                i = j;
            } else {
                out += expr[i++];
            }
        }
        roots.push_back(out);
    }
    return roots;
}

}  // namespace

int main(int argc, char** argv) {
    std::string script;
    // Stops one short of the end, because the script is the argument after "-Command".
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "-Command") script = argv[i + 1];
    const bool apply = script.find("if ('yes' -eq 'yes')") != std::string::npos;

    const char* old_env = std::getenv("KIBRAX_OLD");
    std::string old = old_env != nullptr ? old_env : "";
    if (old.empty()) {
        std::fprintf(stderr, "Write-Error: KIBRAX_OLD nao foi passado\n");
        return 2;
    }
    while (!old.empty() && old.back() == '\\') old.pop_back();
    const char* new_env = std::getenv("KIBRAX_NEW");
    const std::string repl = new_env != nullptr ? new_env : "";

    for (const std::string& root : roots_of(script)) {
        // The paths are collected first and the files changed after the walk, so no folder is
        // written to while it is being walked.
        std::vector<std::string> found;
        fs::WalkOptions opts;
        (void)fs::walk(root, opts, [&](const fs::WalkEntry& e) {
            if (e.kind == fs::Kind::File && e.path.size() > 4 &&
                winpath::iequals_ascii(e.path.substr(e.path.size() - 4), ".lnk"))
                found.push_back(e.path);
            return true;
        });
        for (const std::string& path : found) {
            auto text = fs::read_file(path);
            if (!text.has_value()) continue;
            Shortcut s = parse(*text);
            // One matching field is enough, so a shortcut can be a hit although its target lies
            // elsewhere.
            if (!matches(s.target, old) && !matches(s.workdir, old) && !matches(s.icon, old)) continue;
            if (!apply) {
                std::printf("hit|%s|%s\n", path.c_str(), s.target.c_str());
                continue;
            }
            // Kept because the "fixed" line needs the old target after the field has been
            // overwritten.
            const std::string before = s.target;
            for (std::string* v : {&s.target, &s.workdir, &s.icon})
                if (matches(*v, old)) *v = repl + v->substr(old.size());
            // A locked shortcut fails before anything is written to it. The run ends at once with
            // code 1, and shortcuts saved earlier stay changed.
            if (s.locked || !fs::write_file(path, render(s)).has_value()) {
                std::fprintf(stderr, "Exception calling \"Save\": access denied: %s\n", path.c_str());
                return 1;
            }
            std::printf("fixed|%s|%s|%s\n", path.c_str(), before.c_str(), s.target.c_str());
        }
    }
    return 0;
}
