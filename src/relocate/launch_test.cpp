/*
 * Opens a program, watches it until it ends or the limit passes, and reports which came first.
 * launch_test checks the file, starts the child and polls it in a loop; failed builds the result
 * for each way of not getting started, and innermost picks the system's message out of the error
 * chain.
 */
#include "relocate/launch_test.h"

#include <thread>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/process.h"

namespace kibrax::relocate {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t ms_since(Clock::time_point start) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The system's own text of a failure, without the context phrases above it.
std::string innermost(const Error& e) {
    const Error* last = &e;
    while (last->cause() != nullptr) last = last->cause();
    return last->message();
}

LaunchResult failed(const std::string& exe, std::string detail) {
    LaunchResult r;
    r.exe = exe;
    r.detail = std::move(detail);
    // waited_ms and exit_code keep their defaults, as no run took place.
    r.outcome = LaunchOutcome::fail;
    return r;
}

}  // namespace

LaunchResult launch_test(const std::string& exe, const std::vector<std::string>& args,
                         std::chrono::nanoseconds limit) {
    auto st = fs::stat_follow(exe);
    // Checked before the start so that a missing file or a folder gets its own message instead of
    // the system's refusal.
    if (!st.has_value() || st->kind != fs::Kind::File) return failed(exe, fmt::format("não encontrei {}", exe));
    auto host = fs::host_path(exe);
    if (!host.has_value()) return failed(exe, fmt::format("não encontrei {}", exe));

    platform::Command cmd;
    cmd.program = *host;
    cmd.args = args;
    cmd.window = platform::Window::Shown;

    const auto first = Clock::now();
    auto child = platform::Child::start(cmd);
    if (!child.has_value())
        return failed(exe, fmt::format("o Windows recusou abrir: {}", innermost(child.error())));
    // The limit counts from here, after the start returned, so a slow start does not use up the
    // watching time; waited_ms counts from first and includes it.
    const auto second = Clock::now();

    while (Clock::now() - second < limit) {
        if (auto code = child->poll()) {
            LaunchResult r;
            r.exe = exe;
            r.outcome = LaunchOutcome::exit;
            r.exit_code = *code;
            r.waited_ms = ms_since(first);
            r.detail = *code == 0
                           ? "saiu sozinho com código 0: normal em programa de linha de comando; em "
                             "programa com janela pode ter passado o serviço para outro processo e "
                             "continuar aberto sem aparecer aqui"
                           : fmt::format("saiu sozinho com código {} — abra na mão para ver o aviso", *code);
            return r;
        }
        // The last sleep can run past the limit by about one interval, so waited_ms may exceed the
        // limit.
        std::this_thread::sleep_for(kLaunchPollInterval);
    }

    // A limit of zero skips the loop and comes straight here, giving a stay result.
    child->kill();
    (void)child->wait();
    LaunchResult r;
    r.exe = exe;
    r.outcome = LaunchOutcome::stay;
    r.waited_ms = ms_since(first);
    r.detail = fmt::format("ficou aberto os {:.1f}s do teste e foi fechado por mim depois",
                           static_cast<double>(r.waited_ms) / 1000.0);
    return r;
}

}  // namespace kibrax::relocate
