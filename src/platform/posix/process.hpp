// Child processes: every child is started with posix_spawn from an argument
// vector (never a shell line), by default as the leader of a new process
// group so that it and everything it starts can be signalled together.
#pragma once

#include "base/result.hpp"
#include "platform/posix/fd.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quon_lumora::posix {

// A copy of an environment that can be edited before it is handed to a child.
class Environment {
public:
    static Environment current();
    void set(const std::string& name, const std::string& value);
    void remove(const std::string& name);
    std::optional<std::string> get(const std::string& name) const;
    const std::map<std::string, std::string>& variables() const { return vars_; }
    std::vector<std::string> entries() const;  // "NAME=value"

private:
    std::map<std::string, std::string> vars_;
};

enum class Stdio { Null, Pipe, Inherit };

struct SpawnOptions {
    // A program without "/" is looked up in PATH of the spawning process.
    std::string program;
    std::vector<std::string> args;  // argv[1..]
    std::optional<std::filesystem::path> cwd;
    std::optional<Environment> env;  // none: inherit
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Pipe;
    Stdio stderr_mode = Stdio::Pipe;
    bool new_process_group = true;
    // Descriptors the child keeps (under other numbers) although they are
    // close-on-exec here: a lock the child must go on holding.
    std::vector<int> inherited_fds;
};

// How a child ended, in the words the logs and diagnostics use:
// "exit status: 0", "signal: 9 (SIGKILL)".
struct ExitStatus {
    int raw = 0;  // as waitpid reports it

    bool exited() const;
    std::optional<int> code() const;
    std::optional<int> signal() const;
    bool success() const { return code() == 0; }
    std::string to_string() const;
};

class Child {
public:
    Child() = default;
    Child(pid_t pid, bool group_leader) : pid_(pid), group_leader_(group_leader) {}
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() = default;  // a child is never waited for implicitly

    pid_t pid() const { return pid_; }
    bool is_group_leader() const { return group_leader_; }

    UniqueFd stdin_pipe;
    UniqueFd stdout_pipe;
    UniqueFd stderr_pipe;

    // Reaps the child if it has ended; nothing while it runs.
    Result<std::optional<ExitStatus>> try_wait();
    Result<ExitStatus> wait();
    // Polls until the child ends or the time is up.
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
    std::optional<ExitStatus> status() const { return status_; }

    // Signals the child alone, or its whole process group.
    Status signal(int sig) const;
    Status signal_group(int sig) const;

private:
    pid_t pid_ = -1;
    bool group_leader_ = false;
    std::optional<ExitStatus> status_;
};

Result<Child> spawn(const SpawnOptions& options);

// Whether any process of the group still exists (kill(-pgid, 0)).
bool process_group_alive(pid_t pgid);
// Whether a process exists; EPERM counts as existing.
bool process_alive(pid_t pid);
// Whether a process of the group exists that has not ended: zombies, which
// nobody may reap soon, do not count (unlike `process_group_alive`).
bool process_group_has_live_members(pid_t pgid);

// Reads everything from a descriptor until end of file.
Result<std::string> read_all(int fd);

// What `read_until` got before end of output, the deadline or an error.
struct DeadlineRead {
    std::string data;          // at most the cap
    bool ended = false;        // end of output was reached
    bool overflowed = false;   // more arrived than the cap; the rest was read and dropped
    bool failed = false;       // a read or poll error ended it
};

// Reads `fd` while a child runs, so the child never blocks on a full pipe,
// until end of output or `deadline`, keeping at most `cap` bytes.
DeadlineRead read_until(int fd, std::chrono::steady_clock::time_point deadline, std::size_t cap);

std::string errno_text(int error);

}  // namespace quon_lumora::posix
