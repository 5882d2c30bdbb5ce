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
#include <string_view>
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
    // Descriptors the child keeps although they are close-on-exec here (a
    // lock the child must go on holding), as 3, 4, ... in this order. The
    // child gets these and its standard streams, no other descriptor.
    std::vector<int> inherited_fds;
    // A child whose stop is this process's work (the backend, the installer,
    // the update, pkexec): while its `Child` lives, a forced exit kills its
    // group first (`kill_groups_on_forced_exit`). Only with a new group.
    bool killed_on_forced_exit = false;
    // A short call of the backend tool (the install check, a preflight
    // probe, the desktop secret's provisioning), which nobody stops: while
    // its `Child` lives, `end_short_calls` kills its group, and so does a
    // forced exit; once `end_short_calls` has run, such a spawn is refused.
    // Only with a new group.
    bool short_call = false;
    // A child whose group must not outlive this process however it ends,
    // SIGKILL included (the installer, the update): a watcher joins the
    // group and, once this process is gone, sends the group SIGTERM and,
    // when members remain after this grace, SIGKILL. The watcher ends on
    // its own once the group has no other member. Only with a new group.
    std::optional<std::chrono::milliseconds> group_ends_with_this_process;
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
    // A child is never waited for implicitly; it only leaves the groups a
    // forced exit kills.
    ~Child();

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
    friend Result<Child> spawn(const SpawnOptions& options);
    void leave_forced_exit_list();

    pid_t pid_ = -1;
    bool group_leader_ = false;
    std::optional<ExitStatus> status_;
    int forced_exit_slot_ = -1;
    int short_call_slot_ = -1;
};

Result<Child> spawn(const SpawnOptions& options);

// SIGKILL to the group of every living `Child` spawned with
// `killed_on_forced_exit`: what a process does that ends at once, without
// the stops that would have ended them. Takes no lock and does not wait, so
// it is safe in a signal handler and from any thread.
void kill_groups_on_forced_exit() noexcept;

// The exit's end of the short calls: SIGKILL to the group of every living
// `Child` spawned as a `short_call`, and every later such spawn refused
// with `short_calls_ended_text`, until `allow_short_calls`. Returns once
// the killed groups are gone, or after `bound`.
void end_short_calls(std::chrono::milliseconds bound = std::chrono::seconds(2));
void allow_short_calls();
inline constexpr std::string_view short_calls_ended_text = "Vireth Lumora is quitting, so nothing new is started.";

// The name (/proc/PID/comm) of the watcher of a group that ends with this
// process. It is a member of that group but none of its work: it holds
// nothing of the child's, so no wait for the group counts it.
inline constexpr std::string_view group_watch_name = "ql-group-watch";

// Whether any process of the group still exists (kill(-pgid, 0)).
bool process_group_alive(pid_t pgid);
// Whether a process exists; EPERM counts as existing.
bool process_alive(pid_t pid);
// Whether a process of the group exists that has not ended: zombies, which
// nobody may reap soon, do not count (unlike `process_group_alive`), nor
// does the group's watcher.
bool process_group_has_live_members(pid_t pgid);

// The processes other than this one that hold a descriptor of `file`
// open (its device and inode), in ascending pid order; only the processes
// this user may look at are seen.
std::vector<pid_t> processes_holding(const std::filesystem::path& file);
// A process's command line, its arguments parted by blanks, every byte
// that is not printable ASCII as "?", cut at `limit` bytes; none when it
// cannot be read.
std::optional<std::string> process_command_line(pid_t pid, std::size_t limit = 200);

// Reads everything from a descriptor until end of file.
Result<std::string> read_all(int fd);

// What `read_until` got before end of output, the deadline or an error.
struct DeadlineRead {
    std::string data;         // at most the cap
    bool ended = false;       // end of output was reached
    bool overflowed = false;  // more arrived than the cap; the rest was read and dropped
    bool failed = false;      // a read or poll error ended it
};

// Reads `fd` while a child runs, so the child never blocks on a full pipe,
// until end of output or `deadline`, keeping at most `cap` bytes.
DeadlineRead read_until(int fd, std::chrono::steady_clock::time_point deadline, std::size_t cap);

std::string errno_text(int error);

}  // namespace quon_lumora::posix
