// Running programs on a POSIX host with posix_spawn: no shell, streams apart.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "platform/fs.h"
#include "platform/winpath.h"

// Starts programs with posix_spawn and follows them to their end. One internal function, spawn,
// finds the program, builds its arguments and environment, sets up streams, signals and working
// folder, and returns a pid; run, Child and start_detached all go through it. run also feeds the
// input and drains both output pipes in a poll loop before it waits. A pid has one owner that
// reaps it, and after that it must not be signalled or waited for, since the system may reuse the
// number.
extern char** environ;

namespace kibrax::platform {

namespace {

bool is_executable_file(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The name as given, then with ".exe" removed or added.
std::vector<std::string> candidates(const std::string& name) {
    std::vector<std::string> out{name};
    if (name.size() > 4 && winpath::iequals_ascii(std::string_view(name).substr(name.size() - 4), ".exe"))
        out.push_back(name.substr(0, name.size() - 4));
    else
        out.push_back(name + ".exe");
    return out;
}

// Folds a raw wait status into one number: exit(3) gives 3, death by SIGKILL gives -9. Exit codes
// run from 0 to 255, so a negative signal number cannot be mistaken for one.
int exit_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// argv and envp kept alive for posix_spawn.
struct SpawnArgs {
    std::vector<std::string> strings;
    std::vector<std::string> env_strings;
    // These point into the strings above, so a SpawnArgs may be moved but not copied: a copy's
    // pointers would still aim at the source's text.
    std::vector<char*> argv;
    std::vector<char*> envp;
};

SpawnArgs spawn_args(const std::string& program, const Command& cmd) {
    SpawnArgs a;
    a.strings.push_back(program);
    for (const auto& arg : cmd.args) a.strings.push_back(arg);
    // Pointers are taken only once the list is complete; a later push_back could move the strings
    // and leave them dangling.
    for (auto& s : a.strings) a.argv.push_back(s.data());
    a.argv.push_back(nullptr);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        // An entry without '=' counts as all name. Names compare without case, as on Windows, so a
        // Path in cmd.env drops an inherited PATH instead of standing beside it.
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [k, v] : cmd.env)
            if (winpath::iequals_ascii(k, name)) replaced = true;
        if (!replaced) a.env_strings.emplace_back(entry);
    }
    for (const auto& [k, v] : cmd.env) a.env_strings.push_back(k + "=" + v);
    for (auto& s : a.env_strings) a.envp.push_back(s.data());
    a.envp.push_back(nullptr);
    return a;
}

// Index 0 is the read end, 1 the write end, and -1 means not open. Whoever closes an end by hand
// must set it to -1, or the destructor closes that number a second time, perhaps when it belongs
// to another file.
struct Pipes {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    ~Pipes() {
        for (int* p : {in, out, err})
            for (int i = 0; i < 2; ++i)
                if (p[i] >= 0) ::close(p[i]);
    }
};

enum class Streams { Capture, Null };

// Spawns cmd; with Capture, fills pipes (the parent's ends stay open in it).
Result<pid_t> spawn(const Command& cmd, Streams streams, Pipes* pipes, bool new_session) {
    auto program = find_program(cmd.program);
    if (!program.has_value()) return fail(Error::os(ENOENT));
    SpawnArgs args = spawn_args(*program, cmd);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        posix_spawnattr_t* t;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(a);
            posix_spawnattr_destroy(t);
        }
    } cleanup{&actions, &attr};

    // The child starts with default signal handling and mask.
    sigset_t none, all;
    // run may have SIGPIPE blocked on this thread, and a child inherits the mask; the empty set
    // keeps that from the program. SIGKILL and SIGSTOP leave the other set because their handling
    // cannot be changed.
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);

    if (streams == Streams::Capture) {
        if (cmd.stdin_data.has_value()) {
            // O_CLOEXEC keeps the pipe's own descriptors out of the started program, while the
            // copy dup2 makes stays open. Otherwise the child would hold the write end of its own
            // input and never see it end.
            if (::pipe2(pipes->in, O_CLOEXEC) != 0) return fail(Error::os(errno));
            posix_spawn_file_actions_adddup2(&actions, pipes->in[0], 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        if (::pipe2(pipes->out, O_CLOEXEC) != 0 || ::pipe2(pipes->err, O_CLOEXEC) != 0)
            return fail(Error::os(errno));
        posix_spawn_file_actions_adddup2(&actions, pipes->out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipes->err[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::string cwd;
    if (cmd.cwd.has_value()) {
        cwd = KX_TRY(fs::host_path(*cmd.cwd));
        struct stat st;
        if (::stat(cwd.c_str(), &st) != 0) return fail(Error::os(errno));
        if (!S_ISDIR(st.st_mode)) return fail(Error::os(ENOTDIR));
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, args.argv.data(), args.envp.data());
    if (rc != 0) return fail(Error::os(rc));
    if (streams == Streams::Capture) {
        // The child's ends belong to the child now.
        for (int* fd : {&pipes->in[0], &pipes->out[1], &pipes->err[1]}) {
            // While the parent held a write end of out or err, reading that pipe would never reach
            // its end and run would not return.
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }
    return pid;
}

int wait_pid(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace

std::optional<std::string> find_program(const std::string& name) {
    if (name.empty()) return std::nullopt;
    bool has_dir = name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
                   winpath::drive_letter(name).has_value();
    if (has_dir) {
        for (const auto& c : candidates(name)) {
            auto host = fs::host_path(c);
            if (host.has_value() && is_executable_file(*host)) return *host;
        }
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        size_t cut = dirs.find(':');
        std::string dir(dirs.substr(0, cut));
        // An empty entry means the current folder, as POSIX has it: "/a::/b" searches /a, then .,
        // then /b. Both spellings are tried in one folder before the next.
        if (dir.empty()) dir = ".";
        for (const auto& c : candidates(name)) {
            std::string p = dir + "/" + c;
            if (is_executable_file(p)) return p;
        }
        if (cut == std::string_view::npos) break;
        dirs.remove_prefix(cut + 1);
    }
    return std::nullopt;
}

namespace {
// A child that exits without reading its input must not kill us with
// SIGPIPE: the signal is blocked on this thread while we write, and one
// that arrived is taken before the mask comes back.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeBlock() {
        // The zero timeout takes what is pending without waiting. Unblocking first would deliver
        // the signal, which by default ends the process.
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t pipe_, old_;
};
}  // namespace

Result<Output> run(const Command& cmd) {
    std::optional<SigpipeBlock> block;
    if (cmd.stdin_data.has_value()) block.emplace();
    Pipes pipes;
    pid_t pid = KX_TRY(spawn(cmd, Streams::Capture, &pipes, false));
    Output out;
    std::string_view input = cmd.stdin_data ? std::string_view(*cmd.stdin_data) : std::string_view();
    int in_fd = pipes.in[1];
    if (in_fd >= 0) {
        ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
        if (input.empty()) {
            ::close(in_fd);
            in_fd = pipes.in[1] = -1;
        }
    }
    int out_fd = pipes.out[0], err_fd = pipes.err[0];
    char buf[65536];
    // The pipes are served together because writing the whole input first could hang: a child
    // blocked on a full output pipe stops reading, and the parent would then block on a full input
    // pipe. The nonblocking input end lets a write take part of the data and leave the rest for
    // the next round.
    while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (::poll(fds, nfds_t(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            int fd = fds[i].fd;
            if (fd == in_fd) {
                ssize_t w = ::write(fd, input.data(), input.size());
                if (w > 0) input.remove_prefix(size_t(w));
                // Closing after the last byte gives the child its end of input. An error such as
                // EPIPE, from a child that stopped reading, ends only the feeding; output is still
                // collected.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty() ||
                    (fds[i].revents & (POLLERR | POLLHUP))) {
                    ::close(in_fd);
                    in_fd = pipes.in[1] = -1;
                }
                continue;
            }
            ssize_t r = ::read(fd, buf, sizeof buf);
            if (r > 0) {
                (fd == out_fd ? out.out : out.err).append(buf, size_t(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fd);
                if (fd == out_fd) out_fd = pipes.out[0] = -1;
                else err_fd = pipes.err[0] = -1;
            }
        }
    }
    int status = wait_pid(pid);
    // For a child killed by a signal exit_code stays empty, unlike Child, which reports the
    // negative signal number.
    if (status >= 0 && WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
    return out;
}

Result<Child> Child::start(const Command& cmd) {
    pid_t pid = KX_TRY(spawn(cmd, Streams::Null, nullptr, false));
    return Child(pid);
}

Result<Child> Child::start_own_session(const Command& cmd) {
    pid_t pid = KX_TRY(spawn(cmd, Streams::Null, nullptr, true));
    return Child(pid);
}

void Child::release() {
    if (pid_ > 0 && !status_.has_value()) {
        // The thread gets a copy of the pid, not the object, which may be gone before the child
        // ends.
        pid_t pid = pid_;
        std::thread([pid] { wait_pid(pid); }).detach();
    }
    pid_ = -1;
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child held until now is killed and reaped first; its pid would otherwise be lost and
        // the process left running.
        if (pid_ > 0 && !status_) {
            kill();
            wait();
        }
        pid_ = other.pid_;
        status_ = other.status_;
        other.pid_ = -1;
    }
    return *this;
}

Child::~Child() {
    if (pid_ > 0 && !status_.has_value()) {
        kill();
        wait();
    }
}

std::optional<int> Child::poll() {
    if (status_.has_value() || pid_ <= 0) return status_;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) status_ = exit_of(status);
    return status_;
}

void Child::kill() {
    // A stored status means the pid is already reaped, and the number may belong to another
    // process by now.
    if (pid_ > 0 && !status_.has_value()) ::kill(pid_, SIGKILL);
}

std::optional<int> Child::wait() {
    if (status_.has_value() || pid_ <= 0) return status_;
    int status = wait_pid(pid_);
    if (status >= 0) status_ = exit_of(status);
    return status_;
}

Status start_detached(const Command& cmd) {
    pid_t pid = KX_TRY(spawn(cmd, Streams::Null, nullptr, true));
    // Reaped in the background so it never lingers as a zombie.
    std::thread([pid] { wait_pid(pid); }).detach();
    return {};
}

}  // namespace kibrax::platform
