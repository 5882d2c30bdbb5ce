// Every call of the installed backend tool goes through here: where the tool
// is, which working directory its child gets, how its environment is made
// (relative path settings pinned, home overrides removed, the managed
// marker set), and the runtime launch lock that serialises, also against
// other processes, every launch and every spawn of the tool.
#pragma once

#include "base/result.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/process.hpp"

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quon_lumora::backend {

struct ManagedCliInvocation {
    std::filesystem::path program;
    std::vector<std::string> args;
};

// Why no managed context can be built. Shown as the message alone.
struct ManagedContextError {
    enum class Kind { WorkingDirectoryUnavailable, PathSettingUnresolvable };
    Kind kind;
    std::string text;

    const std::string& to_string() const { return text; }
};

// Variables that would point the tool at another install root; they never
// reach a tool child. The backend update pins LUMORA_LOCAL_REPO instead.
inline constexpr std::array<std::string_view, 3> tool_home_overrides = {"MORVANE_LUMORA_HOME", "LUMORA_HOME",
                                                                        "LUMORA_LOCAL_REPO"};
inline constexpr std::array<std::string_view, 2> update_home_overrides = {"MORVANE_LUMORA_HOME", "LUMORA_HOME"};

inline constexpr std::string_view managed_marker = "MORVANE_DESKTOP_MANAGED";

// The installed tool: ".morvane/lumora/morvane_lumora/bin/morvane", else
// ".morvane/lumora/.venv/bin/morvane" in the home; the first whose metadata
// can be read (links followed). None without a home or a tool.
std::optional<std::filesystem::path> find_morvane_binary();
std::optional<std::filesystem::path> find_morvane_binary(const std::optional<std::filesystem::path>& home);

// Our own working directory unless it is unreadable or lies inside
// $APPDIR; then ".morvane" in the home (created when missing).
Result<std::filesystem::path> managed_cli_working_dir();
Result<std::filesystem::path> managed_cli_working_dir(const std::optional<std::filesystem::path>& home);

Result<std::filesystem::path> working_dir_under(const std::optional<std::filesystem::path>& home,
                                                const std::vector<std::string>& windows_dirs, bool require_directory);
Result<std::filesystem::path> usable_home_dir(const std::optional<std::filesystem::path>& home,
                                              const std::vector<std::string>& windows_dirs, bool require_directory);
bool is_inside_windows_dir(std::string_view path, const std::vector<std::string>& windows_dirs);
std::string normalize_windows_path(std::string_view path);

// True when our current directory cannot be read or differs from `dir`
// (component-wise).
bool needs_explicit_cwd(const std::filesystem::path& dir);

// Prepares `command` for a tool child that runs in `working_dir`: pins,
// explicit working directory when it differs from ours, `names` removed and
// MORVANE_DESKTOP_MANAGED=1. The command is left untouched on failure.
Status apply_managed_cli_context_inner(posix::SpawnOptions& command, const std::filesystem::path& working_dir,
                                       std::span<const std::string_view> names);
// The backend update's form: MORVANE_LUMORA_HOME and LUMORA_HOME removed.
Status apply_managed_cli_context(posix::SpawnOptions& command);
// Every other tool call: the three tool_home_overrides removed.
Status apply_managed_cli_context_async(posix::SpawnOptions& command);

// Whether a managed context could be built at all; nothing is changed.
std::optional<ManagedContextError> managed_cli_context_error();

Result<ManagedCliInvocation> resolve_managed_cli_invocation_with(const std::filesystem::path& program,
                                                                 const std::vector<std::string>& args);
// A command for the program and arguments; streams, environment and working
// directory are left to the caller and to the context application. We have
// one kind of command; the two names tell the callers' roads apart.
Result<posix::SpawnOptions> build_managed_cli_command_with(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args);
Result<posix::SpawnOptions> build_managed_cli_command_async(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args);

// ---- The runtime launch lock -------------------------------------------

inline constexpr std::string_view runtime_lock_file = ".lumora-runtime.lock";
inline constexpr std::string_view runtime_lock_busy_text =
    "Vireth Lumora installation is modifying the managed environment. Wait for it to finish, then start the "
    "backend again.";

class RuntimeLaunchGuard;
// A lock held by another guard is `Busy`, with runtime_lock_busy_text;
// any other failure to take it is `Other`.
enum class RuntimeLockErrorKind { Other, Busy };
using RuntimeLockError = Error<RuntimeLockErrorKind>;
using RuntimeLockResult = Result<RuntimeLaunchGuard, RuntimeLockError>;

// The held lock: ".lumora-runtime.lock" (mode 0600) in the backend home
// under an exclusive flock. Released (unlocked and closed) when it goes
// away. The descriptor is O_CLOEXEC: only the installer and the update are
// handed a copy on purpose, so the install stays held while they live, even
// when this process dies under them.
class RuntimeLaunchGuard {
public:
    RuntimeLaunchGuard() = default;
    explicit RuntimeLaunchGuard(posix::UniqueFd fd);
    // A descriptor already counted by `runtime_lock_held_here`.
    struct AlreadyCounted {};
    static constexpr AlreadyCounted already_counted{};
    RuntimeLaunchGuard(posix::UniqueFd fd, AlreadyCounted);
    RuntimeLaunchGuard(RuntimeLaunchGuard&& other) noexcept;
    RuntimeLaunchGuard& operator=(RuntimeLaunchGuard&& other) noexcept;
    ~RuntimeLaunchGuard();
    bool held() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    void release();

private:
    friend RuntimeLockResult acquire_lumora_runtime_launch_guard_in(const std::filesystem::path& lumora_dir);
    posix::UniqueFd fd_;
    // A short guard keeps this process's turn at the lock until it goes.
    bool holds_turn_ = false;
};

// Whether a guard of this process holds the lock now, or is taking it; a
// lock found busy while none does is held by another process.
bool runtime_lock_held_here();

// The answer of an install, update or repair that finds the lock held by
// another process (another shell's installer, update or launch, or an
// installer a killed shell left running).
inline constexpr std::string_view install_changed_elsewhere_text =
    "The Vireth Lumora install is being changed by another process. Wait for it to finish, then try again.";

// Who else holds the lock file open, for a refusal to name: "pid {}: {}"
// with the command line of the first group leader among the holders (an
// installer or update, maybe one a killed shell left running), else of the
// first holder; none when no holder can be seen.
std::optional<std::string> runtime_lock_holder(const std::filesystem::path& lumora_dir);
// install_changed_elsewhere_text, naming the holder when one is seen.
std::string install_changed_elsewhere_message(const std::filesystem::path& lumora_dir);
// runtime_lock_busy_text for a lock held by another process, naming the
// holder when one is seen: the start's refusal.
std::string runtime_lock_busy_elsewhere_message(const std::filesystem::path& lumora_dir);


// How long a short spawn waits for the spawns of this process before it:
// each holds the lock for the moment its spawn takes.
inline constexpr std::chrono::milliseconds runtime_lock_own_turn_wait{3000};

// A short guard, held across one spawn. Waits (up to
// runtime_lock_own_turn_wait) only for the other short guards of this
// process; a lock held by another process, or by an install or update of
// this one, fails at once as `Busy`.
RuntimeLockResult acquire_lumora_runtime_launch_guard();
RuntimeLockResult acquire_lumora_runtime_launch_guard_in(const std::filesystem::path& lumora_dir);

namespace detail {
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};
}  // namespace detail

// Runs `step` while the lock is held and answers its result; when the lock
// cannot be taken the step does not run and the lock's text is the answer.
// A step that answers Result<T> gives Result<T>; one that answers a plain T
// gives Result<T> (void gives Status).
template <class Step>
auto with_lumora_runtime_launch_guard_in(const std::filesystem::path& lumora_dir, Step&& step) {
    using R = std::invoke_result_t<Step&>;
    if constexpr (detail::is_result<R>::value) {
        auto guard = acquire_lumora_runtime_launch_guard_in(lumora_dir);
        if (!guard) return R(std::unexpect, guard.error().text);
        return R(step());
    } else if constexpr (std::is_void_v<R>) {
        auto guard = acquire_lumora_runtime_launch_guard_in(lumora_dir);
        if (!guard) return Status(std::unexpect, guard.error().text);
        step();
        return Status{};
    } else {
        auto guard = acquire_lumora_runtime_launch_guard_in(lumora_dir);
        if (!guard) return Result<R>(std::unexpect, guard.error().text);
        return Result<R>(step());
    }
}

std::filesystem::path runtime_lock_dir();  // the backend home

// The installer's and the update's way in: the others hold the lock only to
// spawn a tool call (moments), so a busy lock is tried again for up to
// `patience` before it counts as another install or update at work.
inline constexpr std::chrono::milliseconds runtime_lock_patience{1500};
RuntimeLockResult acquire_lumora_runtime_guard_for_run(const std::filesystem::path& lumora_dir,
                                                       std::chrono::milliseconds patience = runtime_lock_patience);

template <class Step>
auto with_lumora_runtime_launch_guard(Step&& step) {
    return with_lumora_runtime_launch_guard_in(runtime_lock_dir(), std::forward<Step>(step));
}

}  // namespace quon_lumora::backend
