// Starting a program for a short watch, with small scripts standing in for
// programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "relocate/launch_test.h"
#include "test_machine.h"

namespace kibrax::relocate {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TestMachine;

// Runs launch_test on small shell scripts and checks the outcome, exit code, message and waiting
// time it reports. The fixture's helper writes a script at a Windows path of its machine and hands
// that path back for the launch. The tests cover programs that end within the watch, one still
// open when it is over, and paths that cannot be started. For the one that stays, /proc is read
// afterwards to show that neither a running process nor a zombie is left.
class LaunchTest : public ::testing::Test {
protected:
    LaunchTest() : m_(TestMachine::create()) {}

    // A script at a Windows path of the machine, marked executable.
    std::string program(const std::string& path, const std::string& body, bool executable = true) {
        m_.write(path, "#!/bin/sh\n" + body + "\n");
        // Starting a script takes the execute bit, so 0644 gives a file that exists but cannot be
        // run.
        chmod(m_.host(path).c_str(), executable ? 0755 : 0644);
        return path;
    }

    TestMachine m_;
};

TEST_F(LaunchTest, AProgramThatEndsByItself) {
    const std::string ok = "saiu sozinho com código 0: normal em programa de linha de comando; em programa com "
                           "janela pode ter passado o serviço para outro processo e continuar aberto sem aparecer aqui";
    struct Case {
        const char* body;
        int code;
        std::string detail;
    };
    // Code 0 has a message of its own; the other codes share one text with the number filled in.
    // The 0.3 s sleep makes the last case end during the watch, not at its very start.
    const std::vector<Case> cases = {
        {"exit 0", 0, ok},
        {"exit 1", 1, "saiu sozinho com código 1 — abra na mão para ver o aviso"},
        {"sleep 0.3; exit 42", 42, "saiu sozinho com código 42 — abra na mão para ver o aviso"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string exe = program("D:\\Apps\\tool.exe", c.body);
        const LaunchResult r = launch_test(exe, {}, 5s);
        EXPECT_EQ(r.outcome, LaunchOutcome::exit);
        EXPECT_EQ(r.exe, exe);
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(r.detail, c.detail);
        // The watch is 5 s, so staying below 4000 ms shows that the call returned when the script
        // ended instead of waiting it out.
        EXPECT_LT(r.waited_ms, 4000u);
    }
}

TEST_F(LaunchTest, ArgumentsReachTheProgram) {
    // Exit code 7 needs both arguments intact: were 'a b' split at its blank, $1 would be 'a' and
    // the script would go on to exit 1.
    const std::string exe = program("D:\\Apps\\args.exe", "[ \"$1\" = 'a b' ] && [ \"$2\" = '--x' ] && exit 7; exit 1");
    EXPECT_EQ(launch_test(exe, {"a b", "--x"}, 5s).exit_code, 7);
}

// Processes whose command line holds `text` (zeros between arguments).
// A file of /proc, empty when its process ended meanwhile (a stream would
// throw on the failed read).
std::string read_proc_file(const std::filesystem::path& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return out;
}

std::vector<std::string> processes_with(const std::string& text) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = read_proc_file(entry.path() / "cmdline");
        if (cmdline.find(text) != std::string::npos) found.push_back(entry.path().filename().string());
    }
    return found;
}

// Children of this process that ended and were not waited for.
std::vector<std::string> unreaped_children() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_proc_file(entry.path() / "stat");
        // The program name stands in parentheses and may itself hold blanks or ')', so the fields
        // are read from after the last one: '12 (a) b) Z 34' leaves state Z and parent 34.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (state == "Z" && ppid == getpid()) found.push_back(entry.path().filename().string());
    }
    return found;
}

TEST_F(LaunchTest, AProgramThatStaysIsClosedAfterTheWatch) {
    // Marked by an argument of its own, so that it is found whether the watch
    // ended before or after the script replaced itself with sleep.
    const std::string mark = fmt::format("30.{}", getpid());
    // exec puts sleep in the script's own process, so there is no child that could outlive it.
    // With pid 4821 it would sleep 30.4821 s, far beyond the 700 ms watch.
    const std::string exe = program("D:\\Apps\\gui.exe", "exec sleep " + mark);
    const LaunchResult r = launch_test(exe, {}, 700ms);
    EXPECT_EQ(r.outcome, LaunchOutcome::stay);
    EXPECT_EQ(r.exit_code, std::nullopt);
    EXPECT_GE(r.waited_ms, 700u);
    EXPECT_LT(r.waited_ms, 10000u);
    const std::string seconds = fmt::format("{:.1f}", static_cast<double>(r.waited_ms) / 1000.0);
    EXPECT_EQ(r.detail, "ficou aberto os " + seconds + "s do teste e foi fechado por mim depois");
    // Terminated and reaped: the process is gone.
    EXPECT_EQ(processes_with(mark), std::vector<std::string>{});
    // Before the exec the command line holds the script's path, afterwards just sleep and the
    // mark, so both are searched for.
    EXPECT_EQ(processes_with(m_.host("D:\\Apps\\gui.exe")), std::vector<std::string>{});
    // A zombie has an empty command line, which the two searches above cannot match; its state in
    // /proc gives it away.
    EXPECT_EQ(unreaped_children(), std::vector<std::string>{});
}

TEST_F(LaunchTest, NothingStartsForAMissingFileOrAFolder) {
    m_.write("D:\\Apps\\x\\keep", "");
    for (const std::string path : {"D:\\Apps\\missing.exe", "D:\\Apps\\x"}) {
        const LaunchResult r = launch_test(path, {}, 5s);
        EXPECT_EQ(r.outcome, LaunchOutcome::fail);
        EXPECT_EQ(r.detail, "não encontrei " + path);
        EXPECT_EQ(r.waited_ms, 0u);
        EXPECT_EQ(r.exit_code, std::nullopt);
    }
}

TEST_F(LaunchTest, AFileThatIsNotAProgramIsRefused) {
    const std::string plain = program("D:\\Apps\\data.exe", "exit 0", /*executable=*/false);
    // The literal is split because \x7fE would be read as one hex escape. The length 16 is given
    // because the text holds zeros, and a plain C string would end at the first.
    m_.write("D:\\Apps\\junk.exe", std::string("\x7f" "ELF\x01\x01\x01\0\0\0\0\0\0\0\0\0", 16));
    chmod(m_.host("D:\\Apps\\junk.exe").c_str(), 0755);
    for (const std::string& exe : {plain, std::string("D:\\Apps\\junk.exe")}) {
        SCOPED_TRACE(exe);
        const LaunchResult r = launch_test(exe, {}, 5s);
        EXPECT_EQ(r.outcome, LaunchOutcome::fail);
        EXPECT_TRUE(r.detail.starts_with("o Windows recusou abrir: ")) << r.detail;
        EXPECT_NE(r.detail.find("(os error "), std::string::npos) << r.detail;
        EXPECT_EQ(r.waited_ms, 0u);
        EXPECT_EQ(r.exit_code, std::nullopt);
    }
}

}  // namespace
}  // namespace kibrax::relocate
