/*
 * Prepares the spawn of the managed command line tool and guards the install it runs from. A
 * command is built from program and arguments, then given a working directory, pinned path
 * settings and a cleaned environment by the apply functions. The guard is an flock on a file in
 * the Lumora directory, preceded by a turn that this process's own threads take from each other. A
 * short spawn keeps its turn as long as its guard; a long run gives it back right after each flock
 * attempt, so that spawns meanwhile are refused without waiting.
 */
#include "backend/managed_cli.hpp"

#include "platform/posix/files.hpp"
#include "platform/posix/modes.hpp"

#include "backend/path_pinning.hpp"
#include "diagnostics/backend_home.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>

#include <thread>
#include <unistd.h>

namespace quon_lumora::backend {

namespace fs = std::filesystem;

namespace {


// Drops the empty part a trailing slash leaves and every ".", so "/a/./b/" gives "/", "a", "b".
// Links and ".." are not resolved.
std::vector<std::string> components_of(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        auto text = part.string();
        if (text.empty() || text == ".") continue;
        parts.push_back(std::move(text));
    }
    return parts;
}

bool same_directory(const fs::path& a, const fs::path& b) { return components_of(a) == components_of(b); }

// Compares whole components, so "/opt/app2" is not inside "/opt/app"; a directory counts as inside
// itself.
bool lies_inside(const fs::path& path, const fs::path& dir) {
    const auto p = components_of(path);
    const auto d = components_of(dir);
    if (d.size() > p.size()) return false;
    return std::equal(d.begin(), d.end(), p.begin());
}

// The error_code overload keeps a deleted or unreadable current directory from throwing; it comes
// back as none.
std::optional<fs::path> readable_current_dir() {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    return cwd;
}

bool is_dir_following_links(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Changes only the bytes A to Z whatever the locale, so the bytes of multi-byte UTF-8 characters
// stay intact.
std::string lower_ascii(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

std::optional<fs::path> find_morvane_binary() { return find_morvane_binary(diagnostics::home_dir()); }

// The first candidate that exists wins. stat follows links, so a dangling link is passed over;
// whether the file can be executed is not checked.
std::optional<fs::path> find_morvane_binary(const std::optional<fs::path>& home) {
    if (!home) return std::nullopt;
    const auto lumora = *home / ".morvane" / "lumora";
    for (const auto& candidate :
         {lumora / "morvane_lumora" / "bin" / "morvane", lumora / ".venv" / "bin" / "morvane"}) {
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0) return candidate;
    }
    return std::nullopt;
}

Result<fs::path> managed_cli_working_dir() { return managed_cli_working_dir(diagnostics::home_dir()); }

// Stays in the current directory unless that is unreadable or lies inside APPDIR, the mount point
// of a running AppImage: with APPDIR /tmp/m and current directory /tmp/m/usr the answer is
// .morvane under the home. The empty list passed on means that no home is refused as a Windows
// directory.
Result<fs::path> managed_cli_working_dir(const std::optional<fs::path>& home) {
    const char* appdir = std::getenv("APPDIR");
    const auto cwd = readable_current_dir();
    if (cwd) {
        if (appdir == nullptr) return *cwd;
        if (!lies_inside(*cwd, fs::path(appdir))) return *cwd;
    }
    return working_dir_under(home, {}, true);
}

Result<fs::path> working_dir_under(const std::optional<fs::path>& home, const std::vector<std::string>& windows_dirs,
                                   bool require_directory) {
    QL_TRY_ASSIGN(auto usable, usable_home_dir(home, windows_dirs, require_directory));
    const auto dir = usable / ".morvane";
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) {
        QL_TRY_WITH(("Failed to create {}: {}", dir.string()),
                    posix::create_directories_with_modes(dir, posix::private_dir_mode));
    }
    // Checked after the creation as well as for an existing entry: stat also succeeds on a plain
    // file of that name, which must not become a working directory.
    if (!is_dir_following_links(dir)) return fail(fmt::format("{} is not a directory", dir.string()));
    return dir;
}

Result<fs::path> usable_home_dir(const std::optional<fs::path>& home, const std::vector<std::string>& windows_dirs,
                                 bool require_directory) {
    if (!home) return fail("Could not determine the home directory");
    if (is_inside_windows_dir(home->string(), windows_dirs))
        return fail(fmt::format("Home directory {} is inside the Windows directory", home->string()));
    if (require_directory && !is_dir_following_links(*home))
        return fail(fmt::format("Home directory {} is not reachable", home->string()));
    return *home;
}

// Both sides are normalized first. With "C:\Windows" (10 characters) the path
// "c:/windows/system32" matches, as a backslash follows at index 10; "c:\windows.old" has a dot
// there and does not.
bool is_inside_windows_dir(std::string_view path, const std::vector<std::string>& windows_dirs) {
    const auto p = normalize_windows_path(path);
    for (const auto& dir : windows_dirs) {
        const auto w = normalize_windows_path(dir);
        // An empty entry or a bare drive such as "C:\", normalized to "c:", is skipped; otherwise
        // a whole drive would count as the Windows directory.
        if (w.size() <= 2) continue;
        if (p == w) return true;
        if (p.size() > w.size() && p.compare(0, w.size(), w) == 0 && p[w.size()] == '\\') return true;
    }
    return false;
}

std::string normalize_windows_path(std::string_view path) {
    std::string text(path);
    for (auto& c : text)
        if (c == '/') c = '\\';
    // Windows folder names we compare against are ASCII; other characters
    // are kept as they are.
    text = lower_ascii(std::move(text));
    // The slashes and the case are already unified, so one spelling of each prefix is enough. The
    // UNC form goes first because the shorter prefix matches it too: "\\?\UNC\srv\x" becomes
    // "\\srv\x", and "\\?\C:\x" becomes "c:\x".
    if (text.starts_with("\\\\?\\unc\\")) text = "\\\\" + text.substr(8);
    else if (text.starts_with("\\\\?\\")) text = text.substr(4);
    while (!text.empty() && text.back() == '\\') text.pop_back();
    return text;
}

// The comparison is by text, so a link to the same directory gives true; that costs no more than
// setting a directory the child would have had anyway.
bool needs_explicit_cwd(const fs::path& dir) {
    const auto cwd = readable_current_dir();
    if (!cwd) return true;
    return !same_directory(*cwd, dir);
}

Status apply_managed_cli_context_inner(posix::SpawnOptions& command, const fs::path& working_dir,
                                       std::span<const std::string_view> names) {
    // Worked out before the command is touched, so a failure leaves it as the caller passed it.
    QL_TRY_ASSIGN(auto pins, pins_for_move(working_dir, names));
    if (!command.env) command.env = posix::Environment::current();
    for (const auto& pin : pins) command.env->set(pin.name, pin.value);
    if (needs_explicit_cwd(working_dir)) command.cwd = working_dir;
    // Removed after the pins are set, so none of these names reaches the child even if a pin bears
    // one. The marker comes last and stays.
    for (auto name : names) command.env->remove(std::string(name));
    command.env->set(std::string(managed_marker), "1");
    return {};
}

Status apply_managed_cli_context(posix::SpawnOptions& command) {
    QL_TRY_ASSIGN(auto dir, managed_cli_working_dir());
    return apply_managed_cli_context_inner(command, dir, update_home_overrides);
}

// Nothing here is asynchronous; it differs from apply_managed_cli_context only in the list of
// names that are pinned against and removed.
Status apply_managed_cli_context_async(posix::SpawnOptions& command) {
    QL_TRY_ASSIGN(auto dir, managed_cli_working_dir());
    return apply_managed_cli_context_inner(command, dir, tool_home_overrides);
}

// Goes through the same two steps as apply_managed_cli_context_async without a command, to tell
// which of them fails. It can still create the .morvane directory on the way.
std::optional<ManagedContextError> managed_cli_context_error() {
    auto dir = managed_cli_working_dir();
    if (!dir) return ManagedContextError{ManagedContextError::Kind::WorkingDirectoryUnavailable, dir.error()};
    auto pins = pins_for_move(*dir, tool_home_overrides);
    if (!pins) return ManagedContextError{ManagedContextError::Kind::PathSettingUnresolvable, pins.error()};
    return std::nullopt;
}

Result<ManagedCliInvocation> resolve_managed_cli_invocation_with(const fs::path& program,
                                                                 const std::vector<std::string>& args) {
    return ManagedCliInvocation{program, args};
}

// Fills in program and arguments only; environment and working directory come from one of the
// apply functions afterwards.
Result<posix::SpawnOptions> build_managed_cli_command_with(const fs::path& program,
                                                           const std::vector<std::string>& args) {
    QL_TRY_ASSIGN(auto invocation, resolve_managed_cli_invocation_with(program, args));
    posix::SpawnOptions command;
    command.program = invocation.program.string();
    command.args = invocation.args;
    return command;
}

Result<posix::SpawnOptions> build_managed_cli_command_async(const fs::path& program,
                                                            const std::vector<std::string>& args) {
    return build_managed_cli_command_with(program, args);
}

fs::path runtime_lock_dir() { return diagnostics::lumora_dir(); }

namespace {

// Guards of this process that hold the lock or are about to take it: one is
// counted before its flock, so a guard that finds the lock busy while
// another of ours is taking it never blames another process.
std::atomic<int> guards_held_here{0};

// This process's own turn at the lock. flock conflicts between two open
// files of one process as between processes, so two short spawns of ours
// sent together would refuse each other: they wait for their turn here
// instead (bounded), and only another process's lock is refused at once.
// A binary semaphore, as a guard may be let go on another thread.
struct OwnTurn {
    // Guards `taken` and is held just to read or change it, never during an flock.
    std::mutex mutex;
    std::condition_variable freed;
    bool taken = false;
};

OwnTurn& own_turn() {
    static OwnTurn turn;
    return turn;
}

// The predicate is tested before the clock, so a free turn is taken even when the deadline has
// passed.
bool take_own_turn(std::chrono::steady_clock::time_point deadline) {
    auto& turn = own_turn();
    std::unique_lock lock(turn.mutex);
    if (!turn.freed.wait_until(lock, deadline, [&] { return !turn.taken; })) return false;
    turn.taken = true;
    return true;
}

void give_own_turn() {
    auto& turn = own_turn();
    {
        std::lock_guard lock(turn.mutex);
        turn.taken = false;
    }
    // One waiter is enough to wake, since only one can take the turn.
    turn.freed.notify_one();
}

// Takes the count back on every failed way out of try_lock_file; after keep() the count belongs to
// the guard, whose release() lowers it.
struct HereCount {
    HereCount() { guards_held_here.fetch_add(1, std::memory_order_acq_rel); }
    ~HereCount() {
        if (counted) guards_held_here.fetch_sub(1, std::memory_order_acq_rel);
    }
    void keep() { counted = false; }
    bool counted = true;
};

// Opens the lock file and tries its flock once; never waits.
RuntimeLockResult try_lock_file(const fs::path& lumora_dir) {
    QL_TRY_WITH("Could not create the Lumora runtime lock directory: {}",
                posix::create_directories_with_modes(lumora_dir, posix::private_dir_mode));
    const auto path = lumora_dir / runtime_lock_file;
    // Private to the user whatever the umask. O_NONBLOCK and O_NOFOLLOW: a
    // FIFO or a link planted at the name can neither hang nor redirect us.
    posix::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd) return fail(fmt::format("Could not open the Lumora runtime lock: {}", posix::errno_text(errno)));
    // Asks the open descriptor, not the path, so the file checked is the one that gets locked.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return fail(fmt::format("Could not open the Lumora runtime lock: {}", posix::errno_text(errno)));
    if (!S_ISREG(info.st_mode))
        return fail(fmt::format("Could not open the Lumora runtime lock: {} is not a regular file", path.string()));
    // The mode given to open applies only to a new file and is narrowed by the umask; an older
    // file with 0644, say, is brought to 0600 here. Only its owner may do so, and a failure does
    // not stop the lock.
    if ((info.st_mode & 07777) != 0600 && info.st_uid == ::geteuid()) (void)::fchmod(fd.get(), 0600);
    HereCount counted;
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            counted.keep();
            // The tag picks the constructor that does not count, as HereCount has done it already;
            // counting twice would leave runtime_lock_held_here true for good.
            return RuntimeLaunchGuard(std::move(fd), RuntimeLaunchGuard::already_counted);
        }
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return fail(RuntimeLockErrorKind::Busy, std::string(runtime_lock_busy_text));
        return fail(fmt::format("Could not acquire the Lumora runtime lock: {}", posix::errno_text(errno)));
    }
}

}  // namespace

RuntimeLaunchGuard::RuntimeLaunchGuard(posix::UniqueFd fd) : fd_(std::move(fd)) {
    if (fd_) guards_held_here.fetch_add(1, std::memory_order_acq_rel);
}

RuntimeLaunchGuard::RuntimeLaunchGuard(posix::UniqueFd fd, AlreadyCounted) : fd_(std::move(fd)) {}

RuntimeLaunchGuard::RuntimeLaunchGuard(RuntimeLaunchGuard&& other) noexcept
    : fd_(std::move(other.fd_)), holds_turn_(std::exchange(other.holds_turn_, false)) {}

// Lets go of its own lock and turn before taking over the other's. Without the self test, a guard
// moved onto itself would drop its lock.
RuntimeLaunchGuard& RuntimeLaunchGuard::operator=(RuntimeLaunchGuard&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        holds_turn_ = std::exchange(other.holds_turn_, false);
    }
    return *this;
}

RuntimeLaunchGuard::~RuntimeLaunchGuard() { release(); }

// The order matters: closing the descriptor frees the flock, then the count falls, so it never
// reads zero while the lock is held. The turn goes last, or the next thread could try the flock
// too early and be refused. A second call does nothing.
void RuntimeLaunchGuard::release() {
    if (fd_) {
        fd_.reset();
        guards_held_here.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (holds_turn_) {
        holds_turn_ = false;
        give_own_turn();
    }
}

bool runtime_lock_held_here() { return guards_held_here.load(std::memory_order_acquire) > 0; }

RuntimeLockResult acquire_lumora_runtime_launch_guard() {
    return acquire_lumora_runtime_launch_guard_in(runtime_lock_dir());
}

RuntimeLockResult acquire_lumora_runtime_guard_for_run(const fs::path& lumora_dir, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        // The turn only for the flock: an install holds the lock for
        // minutes, and a short spawn of ours meanwhile is refused at once.
        if (!take_own_turn(deadline)) return fail(RuntimeLockErrorKind::Busy, std::string(runtime_lock_busy_text));
        auto guard = try_lock_file(lumora_dir);
        give_own_turn();
        // Only Busy is worth another try; other errors return at once. The clock is read after the
        // attempt, so even a patience of 0 gets one flock if the turn is free.
        if (guard || guard.error().kind != RuntimeLockErrorKind::Busy || std::chrono::steady_clock::now() >= deadline)
            return guard;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

RuntimeLockResult acquire_lumora_runtime_launch_guard_in(const fs::path& lumora_dir) {
    // Held with the lock until the guard goes: the other short spawns of
    // this process wait their turn for the moment a spawn takes.
    if (!take_own_turn(std::chrono::steady_clock::now() + runtime_lock_own_turn_wait))
        return fail(RuntimeLockErrorKind::Busy, std::string(runtime_lock_busy_text));
    auto guard = try_lock_file(lumora_dir);
    if (!guard) {
        // No guard exists to give the turn back later, so it must happen here, or this process's
        // later attempts would wait in vain.
        give_own_turn();
        return guard;
    }
    guard->holds_turn_ = true;
    return guard;
}

// Prefers a holder that leads its process group, as the others may be children that inherited the
// descriptor: of 4100 and 4098, with 4098 the leader, 4098 is named. Without a leader it is the
// first found, and "?" stands for an unreadable command line.
std::optional<std::string> runtime_lock_holder(const fs::path& lumora_dir) {
    const auto holders = posix::processes_holding(lumora_dir / runtime_lock_file);
    if (holders.empty()) return std::nullopt;
    pid_t named = holders.front();
    for (pid_t pid : holders) {
        if (::getpgid(pid) == pid) {
            named = pid;
            break;
        }
    }
    const auto command = posix::process_command_line(named);
    return fmt::format("pid {}: {}", named, command.value_or("?"));
}

std::string install_changed_elsewhere_message(const fs::path& lumora_dir) {
    // The holder is looked up now, not when the lock was refused; if it has let go since, the
    // general text is used.
    const auto holder = runtime_lock_holder(lumora_dir);
    if (!holder) return std::string(install_changed_elsewhere_text);
    return fmt::format(
        "The Vireth Lumora install is being changed by another process ({}). Wait for it to finish or end that "
        "process, then try again.",
        *holder);
}

std::string runtime_lock_busy_elsewhere_message(const fs::path& lumora_dir) {
    const auto holder = runtime_lock_holder(lumora_dir);
    if (!holder) return std::string(runtime_lock_busy_text);
    return fmt::format(
        "Vireth Lumora installation is modifying the managed environment ({}). Wait for it to finish or end that "
        "process, then start the backend again.",
        *holder);
}

}  // namespace quon_lumora::backend
