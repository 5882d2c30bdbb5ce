#include "ownership/desktop_backend_owner.hpp"

#include "base/json_strict.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/modes.hpp"
#include "platform/posix/random.hpp"

#include "base/utf8.hpp"

#include "base/text.hpp"

#include "base/encoding.hpp"

#include "backend/managed_cli.hpp"
#include "backend/path_pinning.hpp"
#include "backend/process_identity.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "diagnostics/backend_home.hpp"
#include "diagnostics/records.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quon_lumora::ownership::desktop_backend_owner {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view owner_file = "desktop_backend.json";
constexpr std::string_view root_id_file = "lumora_install_id";
constexpr std::string_view root_id_lock = ".lumora_install_id.lock";
// The id's 64 characters and a line end (CR LF at most).
constexpr std::size_t root_id_file_max_bytes = 66;
// Two model-hub endpoints from the environment (at most 128 KiB each, the
// kernel's limit on one variable), each byte escaped at worst six-fold, and
// a few short values.
constexpr std::size_t owner_file_max_bytes = 2 * 1024 * 1024;

std::string errno_text(int e) { return posix::errno_text(e); }


bool is_lower_hex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Result<std::array<std::uint8_t, 32>> random_32() {
    std::array<std::uint8_t, 32> bytes{};
    QL_TRY(posix::fill_random(bytes));
    return bytes;
}

std::uint64_t now_ms() { return diagnostics::unix_millis(); }

void chmod_quietly(const fs::path& path, mode_t mode) { (void)::chmod(path.c_str(), mode); }

fs::path lumora_under(const fs::path& home) { return home / ".morvane" / "lumora"; }

// Reads a whole file; the errno of a failure is kept for the callers that
// tell not-found and permission-denied apart. What is not a regular file is
// refused, never waited on.
Result<std::string, posix::ReadFailure> read_text(const fs::path& path, const posix::SizeBound& bound) {
    return posix::read_regular_file(path, bound);
}

std::string malformed_root_id_text(const fs::path& path) {
    return fmt::format(
        "the desktop ownership id at {} is not 64 lowercase hex characters; delete that file and reopen Vireth Lumora",
        path.string());
}

posix::SizeBound root_id_bound(const fs::path& path) { return {root_id_file_max_bytes, malformed_root_id_text(path)}; }

}  // namespace

std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    return encoding::hex_lower(std::span<const std::uint8_t>(digest, length));
}

std::optional<fs::path> metadata_path() { return metadata_path(diagnostics::home_dir()); }

std::optional<fs::path> metadata_path(const OptionalHome& home) {
    if (!home) return std::nullopt;
    return lumora_under(*home) / "run" / owner_file;
}

Result<PendingBackendOwner> new_pending_owner() { return new_pending_owner(diagnostics::home_dir()); }

Result<PendingBackendOwner> new_pending_owner(const OptionalHome& home) {
    QL_TRY_ASSIGN(auto bytes, random_32());
    auto token = encoding::hex_lower(bytes);
    if (!home) return fail("could not resolve the home directory");
    const auto path = managed_lumora_root_id_path(*home);
    QL_TRY_ASSIGN(auto id, ensure_lumora_root_id_at(path, true));
    if (!id) return fail(fmt::format("could not create the desktop ownership id at {}", path.string()));
    return PendingBackendOwner{std::move(token), std::move(*id)};
}

void apply_owner_env(posix::SpawnOptions& command, const PendingBackendOwner& owner) {
    if (!command.env) command.env = posix::Environment::current();
    command.env->set(std::string(owner_token_env), owner.token);
    command.env->set(std::string(owner_kind_env), std::string(owner_kind));
    command.env->set(std::string(owner_pid_env), std::to_string(::getpid()));
}

Result<BackendOwnerState> activate_owner(PendingBackendOwner owner, std::uint16_t requested_port,
                                         std::uint64_t generation, std::uint32_t backend_pid) {
    return activate_owner(std::move(owner), requested_port, generation, backend_pid, diagnostics::home_dir());
}

Result<BackendOwnerState> activate_owner(PendingBackendOwner owner, std::uint16_t requested_port,
                                         std::uint64_t generation, std::uint32_t backend_pid,
                                         const OptionalHome& home) {
    auto path = metadata_path(home);
    if (!path) return fail("could not resolve the home directory");
    const auto now = now_ms();
    BackendOwnerState state;
    state.path = *path;
    auto& m = state.metadata;
    m.schema_version = 1;
    m.kind = std::string(owner_kind);
    m.token_sha256 = sha256_hex(owner.token);
    m.token = std::move(owner.token);
    m.app_pid = static_cast<std::uint32_t>(::getpid());
    m.backend_pid = backend_pid;
    m.generation = generation;
    m.requested_port = requested_port;
    m.port = std::nullopt;
    m.lumora_root_id = std::move(owner.lumora_root_id);
    m.started_at_ms = now;
    m.updated_at_ms = now;
    m.hf_endpoint = non_empty_env("HF_ENDPOINT");
    m.hf_datasets_server = non_empty_env("HF_DATASETS_SERVER");
    m.app_start_ticks = backend::process_identity::process_start_ticks(m.app_pid);
    m.backend_start_ticks = backend::process_identity::process_start_ticks(backend_pid);
    if (auto s = state.write(); !s)
        return fail(
            fmt::format("could not write the desktop backend ownership metadata at {}: {}", path->string(), s.error()));
    return state;
}

Result<std::optional<DesktopBackendMetadata>> read_metadata(const fs::path& path) {
    auto text = read_text(path, {owner_file_max_bytes, json::too_large_text(owner_file_max_bytes)});
    if (!text) {
        if (text.error().error == ENOENT) return std::optional<DesktopBackendMetadata>{};
        return fail(text.error().text);
    }
    QL_TRY_ASSIGN(auto metadata, metadata_from_json(*text));
    return std::optional<DesktopBackendMetadata>(std::move(metadata));
}

bool metadata_is_well_formed(const DesktopBackendMetadata& m) {
    return m.schema_version == 1 && m.kind == owner_kind && is_lower_hex64(m.lumora_root_id) &&
           sha256_hex(m.token) == m.token_sha256 && m.backend_pid != 0;
}

std::optional<LiveRecordedBackend> live_recorded_backend() { return live_recorded_backend(diagnostics::home_dir()); }

std::optional<LiveRecordedBackend> live_recorded_backend(const OptionalHome& home) {
    // Slack for the boot time in whole seconds that start times are built on.
    constexpr double start_time_slack_secs = 1.0;
    auto path = metadata_path(home);
    if (!path) return std::nullopt;
    auto read = read_metadata(*path);
    if (!read || !*read || !metadata_is_well_formed(**read)) return std::nullopt;
    const auto& m = **read;
    const auto pid = m.backend_pid;
    // 1 is init; beyond the signed range no process can be named.
    if (pid <= 1 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    if (!pid_is_not_dead(pid) || backend::process_identity::is_zombie(pid)) return std::nullopt;
    // The recorded start ticks name the very process; a file without them
    // is judged by the wall clock: it is written just after the spawn, so a
    // process that started later took over the pid of a backend that ended.
    if (m.backend_start_ticks) {
        if (backend::process_identity::process_start_ticks(pid) != m.backend_start_ticks) return std::nullopt;
    } else if (auto started = backend::process_identity::process_start_time_secs(pid);
               !started || *started > static_cast<double>(m.started_at_ms) / 1000.0 + start_time_slack_secs) {
        return std::nullopt;
    }
    // A backend this user started can always be read; a foreign or
    // unreadable executable is another program on the reused pid.
    const auto lumora = lumora_under(*home);
    switch (backend::process_identity::origin_of(pid, lumora, backend::process_identity::interpreters_of(lumora))) {
        case backend::process_identity::ProcessOrigin::InsideTree:
        case backend::process_identity::ProcessOrigin::TreeInterpreter: break;
        case backend::process_identity::ProcessOrigin::Foreign:
        case backend::process_identity::ProcessOrigin::Unknown: return std::nullopt;
    }
    return LiveRecordedBackend{pid, m.port.value_or(m.requested_port), m.app_pid};
}

std::string live_recorded_backend_text(const LiveRecordedBackend& backend, OrphanRemedy remedy) {
    switch (remedy) {
        case OrphanRemedy::Reopen:
            return fmt::format(
                "A Vireth Lumora backend that this app does not control is still running (pid {}, port {}). Quit and "
                "reopen Vireth Lumora to use it, or end that process, then start the backend again.",
                backend.backend_pid, backend.port);
        case OrphanRemedy::QuitOtherApp:
            return fmt::format(
                "A Vireth Lumora backend that another Vireth Lumora app controls is still running (pid {}, port {}). "
                "Quit the other desktop app instance, then start the backend again.",
                backend.backend_pid, backend.port);
        case OrphanRemedy::EndProcessWithoutSecret:
            return fmt::format(
                "A Vireth Lumora backend that this app does not control is still running (pid {}, port {}), and "
                "without a desktop secret this app cannot take it over. End that process, then start the backend "
                "again.",
                backend.backend_pid, backend.port);
        case OrphanRemedy::EndProcess: break;
    }
    return fmt::format(
        "A Vireth Lumora backend that this app does not control is still running (pid {}, port {}), and this app "
        "cannot take it over. End that process, then start the backend again.",
        backend.backend_pid, backend.port);
}

std::vector<std::string> recorded_hf_endpoints() { return recorded_hf_endpoints(diagnostics::home_dir()); }

std::vector<std::string> recorded_hf_endpoints(const OptionalHome& home) {
    std::vector<std::string> out;
    auto path = metadata_path(home);
    if (!path) return out;
    auto metadata = read_metadata(*path);
    if (!metadata || !*metadata) return out;
    if ((*metadata)->hf_endpoint) out.push_back(*(*metadata)->hf_endpoint);
    if ((*metadata)->hf_datasets_server) out.push_back(*(*metadata)->hf_datasets_server);
    return out;
}

std::optional<std::string> non_empty_env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    std::string_view text(value);
    if (!utf8::is_valid(text)) return std::nullopt;
    text = text::trim_ascii(text);
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

bool pid_is_not_dead(std::uint32_t pid) {
    if (pid > static_cast<std::uint32_t>(INT_MAX)) return true;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno != ESRCH;
}

fs::path managed_lumora_root_id_path(const fs::path& home) { return lumora_under(home) / "share" / root_id_file; }

Result<std::optional<std::string>> read_lumora_root_id_file(const fs::path& path) {
    auto text = read_text(path, root_id_bound(path));
    // Another creator may still be setting the file's mode; a short retry
    // sees it once it is readable.
    for (int retry = 0; retry < 4 && !text && text.error().error == EACCES; ++retry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = read_text(path, root_id_bound(path));
    }
    if (!text) {
        if (text.error().error == ENOENT) return std::optional<std::string>{};
        if (text.error().too_large()) return fail(std::move(text.error().text));
        return fail(fmt::format("could not read the desktop ownership id at {}: {}", path.string(), text.error().text));
    }
    const auto id = text::trim_ascii(*text);
    if (id.empty()) return std::optional<std::string>{};
    if (!is_lower_hex64(id)) return fail(malformed_root_id_text(path));
    return std::optional<std::string>(std::string(id));
}

Result<std::optional<std::string>> create_lumora_root_id_file(const fs::path& path) {
    if (!path.has_parent_path()) return fail(fmt::format("desktop ownership id path {} has no parent", path.string()));
    QL_TRY_ASSIGN(auto bytes, random_32());
    const auto id = encoding::hex_lower(bytes);
    const auto temp = path.parent_path() / fmt::format(".lumora_install_id.{}.tmp", id.substr(0, 16));
    (void)::unlink(temp.c_str());
    if (auto s = write_private_file(temp, id); !s) {
        (void)::unlink(temp.c_str());
        return fail(s.error());
    }
    // A hard link publishes the complete file or nothing, and refuses to
    // replace an id another process published first.
    bool created = false;
    if (::link(temp.c_str(), path.c_str()) == 0) {
        chmod_quietly(path, 0600);
        created = true;
    } else if (errno == EEXIST) {
        created = false;
    } else {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0) {
            created = false;
        } else {
            if (::rename(temp.c_str(), path.c_str()) != 0) {
                const int e = errno;
                (void)::unlink(temp.c_str());
                return fail(fmt::format("could not publish {}: {}", path.string(), errno_text(e)));
            }
            chmod_quietly(path, 0600);
            created = true;
        }
    }
    (void)::unlink(temp.c_str());
    if (!created) return std::optional<std::string>{};
    return std::optional<std::string>(id);
}

Result<std::optional<std::string>> ensure_lumora_root_id_at(const fs::path& path, bool create) {
    return ensure_lumora_root_id_at(path, create, root_id_lock_wait);
}

Result<std::optional<std::string>> ensure_lumora_root_id_at(const fs::path& path, bool create,
                                                            std::chrono::milliseconds lock_wait) {
    if (!path.has_parent_path()) return fail(fmt::format("desktop ownership id path {} has no parent", path.string()));
    const auto dir = path.parent_path();
    if (!create) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return std::optional<std::string>{};
    }
    QL_TRY_ASSIGN(auto first, read_lumora_root_id_file(path));
    if (first) {
        chmod_quietly(dir, 0700);
        return first;
    }
    QL_TRY_WITH(("could not create {}: {}", dir.string()),
                posix::create_directories_with_modes(dir, posix::private_dir_mode));
    chmod_quietly(dir, 0700);

    const auto lock_path = dir / root_id_lock;
    posix::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return fail(fmt::format("could not open {}: {}", lock_path.string(), errno_text(errno)));
    // Its holder only reads or writes one small file; one that keeps it
    // longer is stuck, and the caller (a launch, holding the runtime lock)
    // must answer rather than wait for it.
    const auto deadline = std::chrono::steady_clock::now() + lock_wait;
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK)
            return fail(fmt::format("could not lock {}: {}", lock_path.string(), errno_text(errno)));
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail(fmt::format("another process has held {} for more than {} ms; try again in a moment",
                                    lock_path.string(), lock_wait.count()));
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    (void)::fchmod(lock.get(), 0600);  // the file opened, never a link's target

    QL_TRY_ASSIGN(auto second, read_lumora_root_id_file(path));
    if (second) return second;
    if (!create) return std::optional<std::string>{};

    if (auto text = read_text(path, root_id_bound(path)); text && text::trim_ascii(*text).empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return fail(fmt::format("could not replace the blank desktop ownership id at {}: {}", path.string(),
                                    errno_text(errno)));
    }
    QL_TRY_ASSIGN(auto created, create_lumora_root_id_file(path));
    if (created) return created;
    QL_TRY_ASSIGN(auto winner, read_lumora_root_id_file(path));
    if (winner) return winner;
    return fail(fmt::format(
        "could not create the desktop ownership id at {}; delete that file and reopen Vireth Lumora", path.string()));
}

std::optional<std::string> read_expected_lumora_root_id() {
    return read_expected_lumora_root_id(diagnostics::home_dir());
}

std::optional<std::string> read_expected_lumora_root_id(const OptionalHome& home) {
    if (!home) return std::nullopt;
    const auto path = managed_lumora_root_id_path(*home);
    auto text = read_text(path, root_id_bound(path));
    if (!text) return std::nullopt;
    const auto id = text::trim_ascii(*text);
    if (!is_lower_hex64(id)) return std::nullopt;
    return std::string(id);
}

Result<std::optional<std::string>> ensure_installed_lumora_root_id() {
    return ensure_installed_lumora_root_id(diagnostics::home_dir());
}

Result<std::optional<std::string>> ensure_installed_lumora_root_id(const OptionalHome& home) {
    if (!home) return fail("could not resolve the home directory");
    const bool installed = backend::find_morvane_binary(home).has_value();
    return ensure_lumora_root_id_at(managed_lumora_root_id_path(*home), installed);
}

}  // namespace quon_lumora::ownership::desktop_backend_owner
