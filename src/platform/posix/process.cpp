#include "platform/posix/process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quon_lumora::posix {

std::string errno_text(int error) {
    // Matches the wording of the standard library's io errors:
    // "No such file or directory (os error 2)".
    return fmt::format("{} (os error {})", std::strerror(error), error);
}

Environment Environment::current() {
    Environment env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        auto eq = text.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.vars_.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return env;
}

void Environment::set(const std::string& name, const std::string& value) { vars_[name] = value; }

void Environment::remove(const std::string& name) { vars_.erase(name); }

std::optional<std::string> Environment::get(const std::string& name) const {
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> Environment::entries() const {
    std::vector<std::string> out;
    out.reserve(vars_.size());
    for (const auto& [name, value] : vars_) out.push_back(fmt::format("{}={}", name, value));
    return out;
}

bool ExitStatus::exited() const { return WIFEXITED(raw); }

std::optional<int> ExitStatus::code() const {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
    if (WIFSIGNALED(raw)) return WTERMSIG(raw);
    return std::nullopt;
}

std::string ExitStatus::to_string() const {
    if (auto c = code()) return fmt::format("exit status: {}", *c);
    if (auto s = signal()) {
        const char* abbrev = sigabbrev_np(*s);
        std::string text = abbrev ? fmt::format("signal: {} (SIG{})", *s, abbrev) : fmt::format("signal: {}", *s);
        if (WCOREDUMP(raw)) text += " (core dumped)";
        return text;
    }
    return fmt::format("unknown wait status: {}", raw);
}

namespace {

// The groups a forced exit kills: a fixed table of lock-free atomics (0 is
// a free entry), so the kill needs neither a lock nor an allocation.
constexpr int forced_exit_capacity = 64;
std::atomic<pid_t> forced_exit_groups[forced_exit_capacity];
static_assert(std::atomic<pid_t>::is_always_lock_free);

int join_forced_exit_list(pid_t pgid) {
    for (int i = 0; i < forced_exit_capacity; ++i) {
        pid_t free_entry = 0;
        if (forced_exit_groups[i].compare_exchange_strong(free_entry, pgid)) return i;
    }
    return -1;
}

// The short calls' groups, the same way; the mutex orders their spawns
// against `end_short_calls`, so none is spawned past it unseen.
std::atomic<pid_t> short_call_groups[forced_exit_capacity];
std::mutex short_calls_mutex;
bool short_calls_ended = false;

int join_short_call_list(pid_t pgid) {
    for (int i = 0; i < forced_exit_capacity; ++i) {
        pid_t free_entry = 0;
        if (short_call_groups[i].compare_exchange_strong(free_entry, pgid)) return i;
    }
    return -1;
}

}  // namespace

void kill_groups_on_forced_exit() noexcept {
    for (auto* table : {forced_exit_groups, short_call_groups}) {
        for (int i = 0; i < forced_exit_capacity; ++i) {
            const pid_t pgid = table[i].load();
            if (pgid > 1) (void)::kill(-pgid, SIGKILL);
        }
    }
}

void end_short_calls(std::chrono::milliseconds bound) {
    std::vector<pid_t> killed;
    {
        std::lock_guard lock(short_calls_mutex);
        short_calls_ended = true;
        for (auto& entry : short_call_groups) {
            const pid_t pgid = entry.load();
            if (pgid > 1 && ::kill(-pgid, SIGKILL) == 0) killed.push_back(pgid);
        }
    }
    // A killed process still runs its exit for a moment, longer on a busy
    // machine: the groups are waited for, so none outlives the program.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::erase_if(killed, [](pid_t pgid) { return !process_group_has_live_members(pgid); });
    while (!killed.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::erase_if(killed, [](pid_t pgid) { return !process_group_has_live_members(pgid); });
    }
}

void allow_short_calls() {
    std::lock_guard lock(short_calls_mutex);
    short_calls_ended = false;
}

Child::Child(Child&& other) noexcept
    : stdin_pipe(std::move(other.stdin_pipe)),
      stdout_pipe(std::move(other.stdout_pipe)),
      stderr_pipe(std::move(other.stderr_pipe)),
      pid_(std::exchange(other.pid_, -1)),
      group_leader_(other.group_leader_),
      status_(other.status_),
      forced_exit_slot_(std::exchange(other.forced_exit_slot_, -1)),
      short_call_slot_(std::exchange(other.short_call_slot_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        leave_forced_exit_list();
        stdin_pipe = std::move(other.stdin_pipe);
        stdout_pipe = std::move(other.stdout_pipe);
        stderr_pipe = std::move(other.stderr_pipe);
        pid_ = std::exchange(other.pid_, -1);
        group_leader_ = other.group_leader_;
        status_ = other.status_;
        forced_exit_slot_ = std::exchange(other.forced_exit_slot_, -1);
        short_call_slot_ = std::exchange(other.short_call_slot_, -1);
    }
    return *this;
}

Child::~Child() { leave_forced_exit_list(); }

void Child::leave_forced_exit_list() {
    if (forced_exit_slot_ >= 0) forced_exit_groups[forced_exit_slot_].store(0);
    forced_exit_slot_ = -1;
    if (short_call_slot_ >= 0) short_call_groups[short_call_slot_].store(0);
    short_call_slot_ = -1;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return fail("invalid child process");
    int raw = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == 0) return std::optional<ExitStatus>{};
        if (r == pid_) {
            status_ = ExitStatus{raw};
            return status_;
        }
        if (errno == EINTR) continue;
        return fail(errno_text(errno));
    }
}

Result<ExitStatus> Child::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return fail("invalid child process");
    int raw = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &raw, 0);
        if (r == pid_) {
            status_ = ExitStatus{raw};
            return *status_;
        }
        if (errno == EINTR) continue;
        return fail(errno_text(errno));
    }
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        auto done = try_wait();
        if (!done || *done) return done;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::optional<ExitStatus>{};
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

Status Child::signal(int sig) const {
    if (pid_ <= 0) return fail("invalid child process");
    if (status_) return {};  // reaped: the pid may belong to someone else now
    if (::kill(pid_, sig) != 0) return fail(errno_text(errno));
    return {};
}

Status Child::signal_group(int sig) const {
    if (pid_ <= 0) return fail("invalid child process");
    if (!group_leader_) return signal(sig);
    // Reaped: once its last member has gone too, the group's id may be a
    // new group's, so the group is not signalled after its leader's end.
    if (status_) return {};
    if (::killpg(pid_, sig) != 0) return fail(errno_text(errno));
    return {};
}

bool process_group_alive(pid_t pgid) {
    if (pgid <= 0) return false;
    return ::killpg(pgid, 0) == 0 || errno == EPERM;
}

bool process_alive(pid_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

// A process of `pgid` that has not ended and is not its watcher, as its
// /proc/PID/stat ("pid (comm) state ppid pgrp ...") shows; comm may hold
// spaces and ')'. Reads into a buffer of its own and allocates nothing.
bool is_live_member(const char* pid_text, pid_t pgid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) return false;
    buffer[n] = '\0';
    const char* open_paren = std::strchr(buffer, '(');
    const char* close_paren = std::strrchr(buffer, ')');
    if (open_paren == nullptr || close_paren == nullptr || close_paren < open_paren) return false;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(close_paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) return false;
    if (pgrp != pgid || state == 'Z' || state == 'X') return false;
    const std::string_view comm(open_paren + 1, static_cast<std::size_t>(close_paren - open_paren - 1));
    return comm != group_watch_name;
}

}  // namespace

bool process_group_has_live_members(pid_t pgid) {
    if (pgid <= 0) return false;
    if (!process_group_alive(pgid)) return false;
    // While the leader runs, nothing else needs to be looked at.
    char leader[24];
    std::snprintf(leader, sizeof leader, "%d", static_cast<int>(pgid));
    if (is_live_member(leader, pgid)) return true;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return true;  // cannot tell: assume it lives
    bool live = false;
    while (dirent* entry = ::readdir(proc)) {
        const char* name = entry->d_name;
        if (name[0] < '1' || name[0] > '9') continue;
        if (is_live_member(name, pgid)) {
            live = true;
            break;
        }
    }
    ::closedir(proc);
    return live;
}

namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
public:
    SpawnAttr() { posix_spawnattr_init(&attr_); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    posix_spawnattr_t* get() { return &attr_; }

    // The child starts with no blocked signals and default dispositions,
    // even when the spawning thread blocks the termination signals for its
    // watcher; `flags` are the others the spawn asks for.
    void set_flags_with_clean_signals(short flags) {
        sigset_t empty;
        sigemptyset(&empty);
        posix_spawnattr_setsigmask(&attr_, &empty);
        sigset_t defaults;
        sigfillset(&defaults);
        sigdelset(&defaults, SIGKILL);
        sigdelset(&defaults, SIGSTOP);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    }

private:
    posix_spawnattr_t attr_;
};

// Connects a standard stream of the child that is not a pipe.
Status wire_plain_stream(FileActions& actions, Stdio mode, int target, bool child_reads) {
    if (mode != Stdio::Null) return {};
    int flags = child_reads ? O_RDONLY : O_WRONLY;
    if (posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", flags, 0) != 0)
        return fail("could not prepare /dev/null for the child");
    return {};
}

// The watch over a group that must end with this process. A pipe whose
// write end only this process holds (close-on-exec, and no child gets an
// undeclared descriptor) reaches end of file when this process is gone,
// however it went; the watcher that reads it is a member of the group, so
// the group id cannot be taken by another group while it waits. It is this
// program again (/proc/self/exe) started by posix_spawn: a fork of this
// process, whose threads may hold any lock, could run nearly nothing, and
// a parent-death signal would follow the spawning thread, not the process.
constexpr std::string_view group_watch_grace_variable = "QUON_LUMORA_GROUP_WATCH_GRACE_MS=";
constexpr int group_watch_check_ms = 200;
constexpr int group_watch_step_ms = 100;
constexpr auto group_watch_start_limit = std::chrono::seconds(10);

long monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// The watcher proper: waits for the end of this process's pipe, checking
// meanwhile whether the group still has work of its own; then ends it.
[[noreturn]] void watch_group(long grace_ms) {
    const pid_t group = ::getpgrp();
    for (;;) {
        pollfd pipe_end{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&pipe_end, 1, group_watch_check_ms);
        if (ready <= 0) {
            if (ready < 0 && errno == EINTR) continue;
            // The job ended normally: nothing is left to guard.
            if (!process_group_has_live_members(group)) ::_exit(0);
            continue;
        }
        char buffer[64];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) continue;
        break;
    }
    // The process that started the group is gone.
    if (!process_group_has_live_members(group)) ::_exit(0);
    (void)::killpg(group, SIGTERM);
    const long deadline = monotonic_ms() + grace_ms;
    while (monotonic_ms() < deadline) {
        (void)::poll(nullptr, 0, group_watch_step_ms);
        if (!process_group_has_live_members(group)) ::_exit(0);
    }
    // This ends the watcher too.
    (void)::killpg(group, SIGKILL);
    ::_exit(0);
}

// Before anything else of the program runs, a process started as a watcher
// (its only argument its name, its only variable the grace) becomes one:
// no option of the program leads here. It watches only a group it joined,
// never one it leads, and leaves its starter at once, so that no process
// of this program has to reap it; its starter's exit says it runs.
__attribute__((constructor)) void become_group_watch_when_started_as_one(int argc, char** argv, char** envp) {
    if (argc != 1 || argv == nullptr || argv[0] == nullptr || std::string_view(argv[0]) != group_watch_name) return;
    if (envp == nullptr || envp[0] == nullptr || envp[1] != nullptr) return;
    const std::string_view variable(envp[0]);
    if (!variable.starts_with(group_watch_grace_variable)) return;
    long grace_ms = 0;
    for (char c : variable.substr(group_watch_grace_variable.size())) {
        if (c < '0' || c > '9' || grace_ms > 86'400'000) ::_exit(64);
        grace_ms = grace_ms * 10 + (c - '0');
    }
    (void)::prctl(PR_SET_NAME, group_watch_name.data(), 0, 0, 0);
    if (::getpgrp() == ::getpid()) ::_exit(64);
    // The signals sent to the group on a stop are for its work; only
    // SIGKILL, which ends the group, ends the watcher.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2}) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        (void)::sigaction(sig, &ignore, nullptr);
    }
    // Whatever the program's libraries opened while loading is none of its.
    (void)::close_range(3, ~0U, 0);
    const pid_t watcher = ::fork();
    if (watcher < 0) ::_exit(71);
    if (watcher > 0) ::_exit(0);
    watch_group(grace_ms);
}

// The write ends of the watches this process started; one whose watcher
// has ended (its read end is closed) is closed at the next start. They are
// never closed at the exit: the end of the process closes them, after
// every stop of the exit and whatever thread still runs.
std::mutex group_watches_mutex;
std::vector<UniqueFd>& group_watches() {
    static auto* write_ends = new std::vector<UniqueFd>;
    return *write_ends;
}

void forget_ended_group_watches() {
    std::erase_if(group_watches(), [](const UniqueFd& write_end) {
        pollfd probe{write_end.get(), 0, 0};
        return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    });
}

Status start_group_watch(pid_t group, std::chrono::milliseconds grace) {
    QL_TRY_ASSIGN(auto pipe, make_pipe());
    FileActions actions;
    SpawnAttr attr;
    if (posix_spawn_file_actions_adddup2(actions.get(), pipe.read.get(), STDIN_FILENO) != 0 ||
        posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
        posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
        posix_spawn_file_actions_addclosefrom_np(actions.get(), 3) != 0 ||
        posix_spawn_file_actions_addchdir_np(actions.get(), "/") != 0)
        return fail("could not prepare the watcher's descriptors");
    posix_spawnattr_setpgroup(attr.get(), group);
    attr.set_flags_with_clean_signals(POSIX_SPAWN_SETPGROUP);

    std::string name(group_watch_name);
    char* argv[] = {name.data(), nullptr};
    std::string variable = fmt::format("{}{}", group_watch_grace_variable, std::max<long long>(grace.count(), 0));
    char* envp[] = {variable.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/proc/self/exe", actions.get(), attr.get(), argv, envp);
    pipe.read.reset();
    if (rc != 0) return fail(errno_text(rc));
    Child starter(pid, false);
    QL_TRY_ASSIGN(const auto started,
                  starter.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(group_watch_start_limit)));
    if (!started) {
        (void)::kill(pid, SIGKILL);
        (void)starter.wait();
        return fail("the watcher did not start in time");
    }
    if (!started->success()) return fail(fmt::format("the watcher ended with {}", started->to_string()));
    std::lock_guard lock(group_watches_mutex);
    forget_ended_group_watches();
    group_watches().push_back(std::move(pipe.write));
    return {};
}

}  // namespace

Result<Child> spawn(const SpawnOptions& options) {
    FileActions actions;
    SpawnAttr attr;

    // Child ends of the pipes must stay open until posix_spawn has run.
    std::vector<UniqueFd> child_ends;
    UniqueFd our_stdin, our_stdout, our_stderr;

    auto wire = [&](Stdio mode, int target, bool child_reads, UniqueFd& ours) -> Status {
        if (mode != Stdio::Pipe) return wire_plain_stream(actions, mode, target, child_reads);
        QL_TRY_ASSIGN(auto pipe, make_pipe());
        UniqueFd& child_end = child_reads ? pipe.read : pipe.write;
        if (posix_spawn_file_actions_adddup2(actions.get(), child_end.get(), target) != 0)
            return fail("could not prepare a pipe for the child");
        child_ends.push_back(std::move(child_end));
        ours = std::move(child_reads ? pipe.write : pipe.read);
        return {};
    };

    QL_TRY(wire(options.stdin_mode, STDIN_FILENO, true, our_stdin));
    QL_TRY(wire(options.stdout_mode, STDOUT_FILENO, false, our_stdout));
    QL_TRY(wire(options.stderr_mode, STDERR_FILENO, false, our_stderr));

    // A hand-over reaches the child as 3, 4, ... in the order given. The
    // sources are first moved (close-on-exec, here) above those numbers, so
    // no dup2 of the child overwrites a source it still has to copy.
    const int first_undeclared = 3 + static_cast<int>(options.inherited_fds.size());
    for (std::size_t i = 0; i < options.inherited_fds.size(); ++i) {
        UniqueFd slot(::fcntl(options.inherited_fds[i], F_DUPFD_CLOEXEC, first_undeclared));
        if (!slot) return fail(fmt::format("could not prepare an inherited descriptor: {}", errno_text(errno)));
        if (posix_spawn_file_actions_adddup2(actions.get(), slot.get(), 3 + static_cast<int>(i)) != 0)
            return fail("could not prepare an inherited descriptor for the child");
        child_ends.push_back(std::move(slot));
    }
    // Whatever else is open here without close-on-exec (descriptors the
    // libraries of a desktop process open carelessly, or ones our own
    // parent left us) is no business of the child's.
    if (posix_spawn_file_actions_addclosefrom_np(actions.get(), first_undeclared) != 0)
        return fail("could not prepare the child's descriptors");

    if (options.cwd) {
        if (posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd->c_str()) != 0)
            return fail("could not prepare the working directory for the child");
    }

    short flags = 0;
    if (options.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(attr.get(), 0);
    }
    attr.set_flags_with_clean_signals(flags);

    std::vector<std::string> argv_storage;
    argv_storage.reserve(options.args.size() + 1);
    argv_storage.push_back(options.program);
    for (const auto& a : options.args) argv_storage.push_back(a);
    std::vector<char*> argv;
    argv.reserve(argv_storage.size() + 1);
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    char** env_ptr = environ;
    if (options.env) {
        env_storage = options.env->entries();
        for (auto& e : env_storage) envp.push_back(e.data());
        envp.push_back(nullptr);
        env_ptr = envp.data();
    }

    std::unique_lock<std::mutex> short_calls;
    if (options.short_call) {
        short_calls = std::unique_lock(short_calls_mutex);
        if (short_calls_ended) return fail(std::string(short_calls_ended_text));
    }

    pid_t pid = -1;
    const bool search = options.program.find('/') == std::string::npos;
    int rc = search ? posix_spawnp(&pid, options.program.c_str(), actions.get(), attr.get(), argv.data(), env_ptr)
                    : posix_spawn(&pid, options.program.c_str(), actions.get(), attr.get(), argv.data(), env_ptr);
    child_ends.clear();
    if (rc != 0) return fail(errno_text(rc));
    if (options.group_ends_with_this_process && options.new_process_group) {
        if (auto watched = start_group_watch(pid, *options.group_ends_with_this_process); !watched) {
            // Unwatched, the group could outlive this process: it does not run.
            (void)::kill(-pid, SIGKILL);
            int raw = 0;
            while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
            }
            return fail(fmt::format("could not watch the child's process group: {}", watched.error()));
        }
    }

    Child child(pid, options.new_process_group);
    // Its group outlives the leader's exit while members live, so the entry
    // stays until the owner lets go of the child (after its stop).
    if (options.killed_on_forced_exit && options.new_process_group)
        child.forced_exit_slot_ = join_forced_exit_list(pid);
    if (options.short_call && options.new_process_group) child.short_call_slot_ = join_short_call_list(pid);
    child.stdin_pipe = std::move(our_stdin);
    child.stdout_pipe = std::move(our_stdout);
    child.stderr_pipe = std::move(our_stderr);
    return child;
}

std::vector<pid_t> processes_holding(const std::filesystem::path& file) {
    std::vector<pid_t> holders;
    struct stat target {};
    if (::stat(file.c_str(), &target) != 0) return holders;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return holders;
    const pid_t self = ::getpid();
    while (dirent* entry = ::readdir(proc)) {
        const char* name = entry->d_name;
        if (name[0] < '1' || name[0] > '9') continue;
        const auto pid = static_cast<pid_t>(std::atol(name));
        if (pid == self) continue;
        const std::string fd_dir = fmt::format("/proc/{}/fd", name);
        DIR* fds = ::opendir(fd_dir.c_str());
        if (fds == nullptr) continue;
        bool holds = false;
        while (dirent* fd = ::readdir(fds)) {
            if (fd->d_name[0] < '0' || fd->d_name[0] > '9') continue;
            struct stat info {};
            if (::stat(fmt::format("{}/{}", fd_dir, fd->d_name).c_str(), &info) == 0 && info.st_dev == target.st_dev &&
                info.st_ino == target.st_ino) {
                holds = true;
                break;
            }
        }
        ::closedir(fds);
        if (holds) holders.push_back(pid);
    }
    ::closedir(proc);
    std::sort(holders.begin(), holders.end());
    return holders;
}

std::optional<std::string> process_command_line(pid_t pid, std::size_t limit) {
    const std::string path = fmt::format("/proc/{}/cmdline", pid);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string raw(limit + 1, '\0');
    ssize_t n = 0;
    do {
        n = ::read(fd.get(), raw.data(), raw.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    raw.resize(static_cast<std::size_t>(n));
    while (!raw.empty() && raw.back() == '\0') raw.pop_back();
    if (raw.size() > limit) raw.resize(limit);
    for (auto& c : raw) {
        if (c == '\0') c = ' ';
        else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
    }
    return raw;
}

Result<std::string> read_all(int fd) {
    std::string out;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) return out;
        if (errno == EINTR) continue;
        return fail(errno_text(errno));
    }
}

DeadlineRead read_until(int fd, std::chrono::steady_clock::time_point deadline, std::size_t cap) {
    using Clock = std::chrono::steady_clock;
    DeadlineRead result;
    char buffer[16384];
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) return result;
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(wait + 1, 1000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            result.failed = true;
            return result;
        }
        if (ready == 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            const auto room = cap - result.data.size();
            const auto count = static_cast<std::size_t>(n);
            if (count > room) result.overflowed = true;
            result.data.append(buffer, std::min(count, room));
            continue;
        }
        if (n == 0) {
            result.ended = true;
            return result;
        }
        if (errno == EINTR || errno == EAGAIN) continue;
        result.failed = true;
        return result;
    }
}

}  // namespace quon_lumora::posix
