// The machine's load for net/spin.h, read from /proc/loadavg.
#include "net/spin.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace kibrax::net {
namespace {

// How often the load of the machine is looked at for spinning.
constexpr std::chrono::milliseconds kLoadLookEvery{50};

// Linux counts the threads ready to run in /proc/loadavg ("ready/all").
bool ready_threads_leave_room() {
    int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char buf[128];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return true;
    buf[n] = '\0';
    double avg[3];
    long ready = 0, all = 0;
    if (std::sscanf(buf, "%lf %lf %lf %ld/%ld", &avg[0], &avg[1], &avg[2], &ready, &all) != 5) return true;
    return ready + 1 < ::get_nprocs();
}

}  // namespace

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    for (int i = 0; i < 16; ++i) __builtin_ia32_pause();
#endif
}

bool cores_to_spare() {
    using Clock = std::chrono::steady_clock;
    static std::atomic<int64_t> next_look{0};
    static std::atomic<bool> spare{true};
    const int64_t now = Clock::now().time_since_epoch().count();
    int64_t due = next_look.load(std::memory_order_relaxed);
    const int64_t every = std::chrono::duration_cast<Clock::duration>(kLoadLookEvery).count();
    if (now < due || !next_look.compare_exchange_strong(due, now + every))
        return spare.load(std::memory_order_relaxed);
    spare.store(ready_threads_leave_room(), std::memory_order_relaxed);
    return spare.load(std::memory_order_relaxed);
}

}  // namespace kibrax::net
