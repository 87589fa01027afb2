// A run killed part-way, as a user ending the program or a power cut would:
// the run goes on in a child process, which a thread of its own kills the
// moment a temporary file of the run ("…kibrax-….tmp") in a given host
// folder holds at least some bytes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace kibrax::testing {

// Runs `run` in a child killed once a temporary file directly in `folder`
// (a host path) holds at least `bytes` bytes; answers the child's id, or 0
// when the run ended before that.
inline pid_t run_killed_when_temp_holds(const std::string& folder, uint64_t bytes, const std::function<void()>& run) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::thread([folder, bytes] {
            for (;;) {
                std::error_code ec;
                for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
                    const std::string name = it->path().filename().string();
                    if (name.find("kibrax-") == std::string::npos || !name.ends_with(".tmp")) continue;
                    std::error_code size_ec;
                    const uintmax_t size = std::filesystem::file_size(it->path(), size_ec);
                    if (!size_ec && size >= bytes) ::raise(SIGKILL);
                }
            }
        }).detach();
        run();
        ::_exit(0);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return 0;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? child : 0;
}

}  // namespace kibrax::testing
