// The process entry: builder, dialogs, command handler, the context built on
// a thread of its own with an 8 MiB stack, then the window and its loop.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "main/commands.h"
#include "main/context.h"
#include "main/dispatcher.h"
#include "platform/machine.h"
#include "platform/machine_queries.h"
#include "shell/assets.h"
#include "shell/shell.h"

namespace {

using namespace kibrax::gui;

constexpr size_t kContextStack = 8 * 1024 * 1024;
constexpr const char* kContextThread = "kibrax-context";
constexpr int kStartFailure = 101;

struct ContextJob {
    std::span<const Asset> assets;
    std::optional<AppContext> context;
    bool panicked = false;
};

void* build_context(void* p) {
    auto* job = static_cast<ContextJob*>(p);
    pthread_setname_np(pthread_self(), kContextThread);
    try {
        job->context = generate_context(job->assets);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "thread '%s' panicked: %s\n", kContextThread, e.what());
        job->panicked = true;
    } catch (...) {
        std::fprintf(stderr, "thread '%s' panicked\n", kContextThread);
        job->panicked = true;
    }
    return nullptr;
}

[[noreturn]] void start_failure(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    std::_Exit(kStartFailure);
}

}  // namespace

int main() {
    // A machine folder that cannot be loaded is never replaced by the real
    // disk: what was meant for it would land on this PC.
    if (std::optional<kibrax::Error> bad = kibrax::platform::machine_load_error())
        start_failure("failed to start Kibrax: " + bad->chain());
    ShellBuilder builder;
    builder.register_dialogs();
    builder.set_command_handler(invoke_dispatch);

    ContextJob job{embedded_assets(), std::nullopt, false};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    if (int rc = pthread_create(&thread, &attr, build_context, &job); rc != 0)
        start_failure("unable to create thread with 8MiB stack: " + kibrax::Error::os(rc).message());
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (job.panicked || !job.context.has_value())
        start_failure("the generated application context panicked during creation");

    job.context->scripts.push_back(site_settings_script());
    auto app = std::move(builder).build(std::move(*job.context));
    if (!app.has_value()) start_failure("failed to start Kibrax: " + app.error().chain());
    // This copy runs: the copy that asked for the elevation may end now.
    kibrax::platform::announce_elevated_start();
    int code = (*app)->run();
    std::fflush(stdout);
    std::fflush(stderr);
    // Jobs may still run on the pool: end without tearing statics down under them.
    std::_Exit(code);
}
