/*
 * Decides whether the installed command-line tool can serve the desktop app, mainly by running it.
 * A probe checks the context the tool would run in, starts it with "-h", then takes its capability
 * from a cache file or from a second run that prints JSON. The cache is tied to a fingerprint of
 * the files around the tool, so a change there leads to a fresh run. Failures become short reason
 * codes, and a stale or missing result is finally marked with the state of the runtime lock.
 */
#include "ownership/preflight/managed.hpp"
#include "base/text.hpp"

#include "base/json_fields.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "diagnostics/backend_home.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "ownership/preflight/version.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/modes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace quon_lumora::ownership::preflight::managed {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {

long long millis_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string quoted_path(const fs::path& path) { return text::debug_quoted(path.string()); }

std::string quoted_args(const std::vector<std::string>& args) {
    std::string out = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        out += text::debug_quoted(args[i]);
    }
    return out + "]";
}

// ---- the capability and the cache as JSON ---------------------------------------

constexpr auto capability_fields = json::fields<DesktopCapability>(
    json::field("desktop_protocol_version", &DesktopCapability::desktop_protocol_version, json::optional_u16),
    json::field("desktop_manageability_version", &DesktopCapability::desktop_manageability_version, json::optional_u16),
    json::field("supports_api_only", &DesktopCapability::supports_api_only, json::optional_bool),
    json::field("supports_provision_desktop_auth", &DesktopCapability::supports_provision_desktop_auth,
                json::optional_bool),
    json::field("supports_desktop_backend_ownership", &DesktopCapability::supports_desktop_backend_ownership,
                json::optional_bool),
    json::field("desktop_auth_stale_reason", &DesktopCapability::desktop_auth_stale_reason, json::optional_string),
    json::field("lumora_install_ok", &DesktopCapability::lumora_install_ok, json::optional_bool),
    json::field("lumora_install_reason", &DesktopCapability::lumora_install_reason, json::optional_string),
    json::field("version", &DesktopCapability::version, json::optional_string));

// The readers in capability_fields are strict: a known key of the wrong type fails the whole
// capability instead of leaving that field empty. The cache file reads its capability through the
// same table.
Result<DesktopCapability> capability_from_json(const Json& object) {
    if (!object.is_object()) return fail("the capability is not a JSON object");
    return json::from_object(object, capability_fields);
}

// The cache file: the fingerprint it is trusted for, the versions of the
// file and of the protocol it was written under, and the capability.
struct CapabilityCacheFile {
    // The defaults are the current versions, but all three keys are required on reading, so a file
    // without them cannot pass as current.
    std::uint16_t schema = cache_schema;
    ManagedBinFingerprint fingerprint;
    std::uint16_t desktop_protocol_version = current_desktop_protocol_version;
    std::uint16_t desktop_manageability_version = current_desktop_manageability_version;
    DesktopCapability capability;
};

// The tool's own values are required, as no fingerprint exists without them. The root id and the
// marker values are optional because managed_bin_fingerprint can leave them empty.
constexpr auto fingerprint_fields = json::fields<ManagedBinFingerprint>(
    json::field("bin_path", &ManagedBinFingerprint::bin_path, json::required_string),
    json::field("bin_size", &ManagedBinFingerprint::bin_size, json::required_u64),
    json::field("bin_mtime_ms", &ManagedBinFingerprint::bin_mtime_ms, json::required_u64),
    json::field("lumora_root_id", &ManagedBinFingerprint::lumora_root_id, json::optional_string),
    json::field("marker_path", &ManagedBinFingerprint::marker_path, json::optional_string),
    json::field("marker_size", &ManagedBinFingerprint::marker_size, json::optional_u64),
    json::field("marker_mtime_ms", &ManagedBinFingerprint::marker_mtime_ms, json::optional_u64));

// The fingerprint is embedded without a key of its own, so its keys must not clash with the
// version keys or "capability".
constexpr auto cache_fields = json::fields<CapabilityCacheFile>(
    json::field("schema", &CapabilityCacheFile::schema, json::required_u16),
    json::embedded(&CapabilityCacheFile::fingerprint, fingerprint_fields),
    json::field("desktop_protocol_version", &CapabilityCacheFile::desktop_protocol_version, json::required_u16),
    json::field("desktop_manageability_version", &CapabilityCacheFile::desktop_manageability_version,
                json::required_u16),
    json::object_field("capability", &CapabilityCacheFile::capability, capability_fields));

// ---- the fingerprint ----------------------------------------------------------

std::string path_text(const fs::path& path) {
    // Resolving links gives one text for a file reached by different routes. If that fails, the
    // path is used as given, so a fingerprint can still be made.
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    return ec ? path.string() : canonical.string();
}

// Gives nothing for a time before 1970 or one whose milliseconds would overflow. The bound leaves
// room for the up to 999 ms added at the end. For example, 1,700,000,000 s and 250,900,000 ns give
// 1,700,000,000,250.
std::optional<std::uint64_t> modified_ms_of(const struct stat& st) {
    const auto sec = st.st_mtim.tv_sec;
    const auto nsec = st.st_mtim.tv_nsec;
    if (sec < 0) return std::nullopt;
    const auto seconds = static_cast<std::uint64_t>(sec);
    if (seconds > (UINT64_MAX - 999) / 1000) return std::nullopt;
    return seconds * 1000 + static_cast<std::uint64_t>(nsec) / 1000000;
}

// The content hash reveals an edit that leaves size and time unchanged. Files above 64 KiB get
// none and rely on size and time alone. The limit is given to the read as well, since the file may
// have grown after its size was taken.
std::optional<std::uint64_t> file_content_hash(const fs::path& path, std::uint64_t size) {
    constexpr std::size_t hashed_marker_max_bytes = 65536;
    if (size > hashed_marker_max_bytes) return std::nullopt;
    auto bytes = posix::read_file(path, {hashed_marker_max_bytes, "marker too large to hash"});
    if (!bytes) return std::nullopt;
    return fnv1a(fnv_offset, *bytes);
}

// Each name is looked for in both the install root and the tool's directory. Absent ones are
// skipped, so the list can cover different layouts.
constexpr std::string_view marker_names[] = {
    "morvane_install_manifest.json", "pyvenv.cfg", "uv.lock", "requirements.txt", "python.exe", "python"};

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// ---- children -----------------------------------------------------------------

void kill_and_reap(posix::Child& child) {
    // The signal goes to the group so that processes started by the tool end too. It must precede
    // the wait, which would otherwise last as long as the child cares to run.
    may_fail(child.signal_group(SIGKILL), "a group that has already ended needs no signal");
    may_fail(child.wait(), "a child that cannot be waited for is not ours to reap any more");
}

// Bounds the memory a runaway tool can take here: output past 16 MiB makes the probe fail.
constexpr std::size_t capability_output_cap = 16 * 1024 * 1024;

}  // namespace

// ---- ManagedProbe ---------------------------------------------------------------

std::optional<std::string> ManagedProbe::managed_reason() const {
    // Missing and Ready report no reason, whatever the reason field holds.
    if (kind == Kind::Stale || kind == Kind::Unavailable) return reason;
    return std::nullopt;
}

std::string debug_string(const ManagedProbe& probe) {
    switch (probe.kind) {
        case ManagedProbe::Kind::Missing: return "Missing";
        case ManagedProbe::Kind::Ready: return fmt::format("Ready {{ bin: {} }}", quoted_path(probe.bin.value_or("")));
        case ManagedProbe::Kind::Stale:
            return fmt::format("Stale {{ bin: {}, reason: {} }}", quoted_path(probe.bin.value_or("")),
                               text::debug_quoted(probe.reason));
        case ManagedProbe::Kind::Unavailable:
            return fmt::format("Unavailable {{ reason: {} }}", text::debug_quoted(probe.reason));
    }
    return "Missing";
}

// Malformed JSON and JSON that is not an object are errors here. A missing key is not: it leaves
// its field empty, and desktop_capability_stale_reason judges that later.
Result<DesktopCapability> parse_desktop_capability(std::string_view text) {
    QL_TRY_ASSIGN(auto parsed, json::parse_strict(text));
    return capability_from_json(parsed);
}

// ---- the probes ------------------------------------------------------------------

namespace {

// A probe that failed may have failed only because the lock was held, and
// a missing tool may be one an installer is putting in place.
ManagedProbe noting_runtime_lock(ManagedProbe probe) {
    // Only Stale and Missing can be explained by a held lock, so Ready and Unavailable skip the
    // look at it.
    if (probe.kind != ManagedProbe::Kind::Stale && probe.kind != ManagedProbe::Kind::Missing) return probe;
    // Without a lock file nobody holds it; looking must not make one.
    std::error_code error;
    const auto lock_file = backend::runtime_lock_dir() / backend::runtime_lock_file;
    // symlink_status looks at the entry itself, so even a dangling link counts as a lock file. A
    // Stale probe goes on without this test.
    if (probe.kind == ManagedProbe::Kind::Missing && !fs::exists(fs::symlink_status(lock_file, error))) return probe;
    // Trying to take the lock is how its state is learned. A guard obtained here is released when
    // this function returns, and only a Busy error sets the flag; other errors leave it false.
    auto guard = backend::acquire_lumora_runtime_launch_guard();
    probe.runtime_lock_busy = !guard && guard.error().kind == backend::RuntimeLockErrorKind::Busy;
    // Being busy is not enough, since this process may hold the lock itself. In that case busy is
    // true and held_elsewhere stays false.
    probe.runtime_lock_held_elsewhere = probe.runtime_lock_busy && !backend::runtime_lock_held_here();
    if (probe.runtime_lock_held_elsewhere) log::info("Managed preflight: the runtime lock is held by another process");
    return probe;
}

}  // namespace

ManagedProbe probe_managed_install(const ManagedProbeTimings& timings) {
    const auto start = Clock::now();
    ManagedProbe result;
    // Three outcomes: a found tool is probed, and that path notes the lock itself; no tool and no
    // usable home is Unavailable, because the search then proves nothing; no tool but a usable
    // home is truly Missing.
    if (auto bin = backend::find_morvane_binary()) {
        result = probe_managed_bin(*bin, timings);
    } else if (auto home = backend::usable_home_dir(diagnostics::home_dir(), {}, true); !home) {
        log::info("Managed preflight: {}", home.error());
        result = ManagedProbe::unavailable(std::string(reason_working_directory));
    } else {
        result = noting_runtime_lock(ManagedProbe::missing());
    }
    log::info("Managed preflight: install probe result {} in {}ms", debug_string(result), millis_since(start));
    return result;
}

// The check without the note about the lock. It still spawns its children under the launch guard.
ManagedProbe probe_managed_bin_unlocked(const fs::path& bin, const ManagedProbeTimings& timings);

ManagedProbe probe_managed_bin(const fs::path& bin, const ManagedProbeTimings& timings) {
    return noting_runtime_lock(probe_managed_bin_unlocked(bin, timings));
}

ManagedProbe probe_managed_bin_unlocked(const fs::path& bin, const ManagedProbeTimings& timings) {
    const auto t1 = Clock::now();
    // The context is checked before any process starts, so a bad setting is reported under its own
    // reason and not as a broken tool.
    if (auto error = backend::managed_cli_context_error()) {
        log::info("Managed preflight: no usable managed context for {}: {}", quoted_path(bin), error->text);
        return ManagedProbe::stale(bin, context_reason(*error));
    }
    // For a context that failed after the check above had passed. It asks again for the precise
    // reason and falls back to the working directory code if the context has recovered by then.
    auto context_stale = [&] {
        log::info("Managed preflight: no usable managed context for {} in {}ms", quoted_path(bin), millis_since(t1));
        return ManagedProbe::stale(bin, working_directory_reason().value_or(std::string(reason_working_directory)));
    };

    // This run comes before the cache lookup, so a cached capability never makes a tool that no
    // longer starts look ready.
    auto help = run_cli_probe(bin, {"-h"}, timings.help_limit);
    if (std::holds_alternative<backend::ManagedContextError>(help)) return context_stale();
    if (!std::get<bool>(help)) {
        log::info("Managed preflight: cli unusable for {} in {}ms", quoted_path(bin), millis_since(t1));
        // A context that broke during the run takes the blame before the tool does; only with a
        // sound context is the tool called unusable. The capability failure below follows the same
        // rule.
        return ManagedProbe::stale(bin, working_directory_reason().value_or(std::string(reason_cli_unusable)));
    }

    if (auto fingerprint = managed_bin_fingerprint(bin)) {
        // A hit is enough for Ready, because read_cached_capability returns only capabilities that
        // pass desktop_capability_ready.
        if (read_cached_capability(*fingerprint)) {
            log::info("Managed preflight: using cached desktop capability for {} in {}ms", quoted_path(bin),
                      millis_since(t1));
            return ManagedProbe::ready(bin);
        }
    }

    auto probed = probe_cli_capability(bin, timings.capability_limit);
    if (std::holds_alternative<backend::ManagedContextError>(probed)) return context_stale();
    if (std::holds_alternative<CapabilityProbeFailed>(probed)) {
        log::info("Managed preflight: desktop capability probe failed for {} in {}ms", quoted_path(bin),
                  millis_since(t1));
        return ManagedProbe::stale(bin,
                                   working_directory_reason().value_or(std::string(reason_capability_probe_failed)));
    }
    const auto& capability = std::get<DesktopCapability>(probed);
    // The fingerprint is taken anew, so the entry describes the files as they stand after the run.
    // A capability that is not ready is written as well, but reading ignores it, so a stale tool
    // is asked again on each probe.
    if (auto fingerprint = managed_bin_fingerprint(bin)) write_cached_capability(*fingerprint, capability);
    if (desktop_capability_ready(capability)) {
        log::info("Managed preflight: cli ready for {} in {}ms", quoted_path(bin), millis_since(t1));
        return ManagedProbe::ready(bin);
    }
    log::info("Managed preflight: cli stale for {} in {}ms", quoted_path(bin), millis_since(t1));
    // Not being ready means that a reason exists, so the empty fallback only satisfies the
    // optional.
    return ManagedProbe::stale(bin, desktop_capability_stale_reason(capability).value_or(""));
}

std::variant<bool, backend::ManagedContextError> run_cli_probe(const fs::path& bin,
                                                               const std::vector<std::string>& args,
                                                               std::chrono::milliseconds limit) {
    // The result has three meanings: true for a successful exit, false for a tool that could not
    // start, failed or ran too long, and an error for a missing working directory. Callers need
    // the last one apart, as it is not the tool's doing.
    const auto start = Clock::now();
    auto command = backend::build_managed_cli_command_async(bin, args);
    if (!command) {
        log::info("Managed preflight probe {} has no managed interpreter to run", quoted_args(args));
        return false;
    }
    // Only the exit status matters here. Discarding the output also means that the child cannot
    // block on a pipe nobody reads.
    command->stdin_mode = posix::Stdio::Null;
    command->stdout_mode = posix::Stdio::Null;
    command->stderr_mode = posix::Stdio::Null;
    command->short_call = true;
    if (auto applied = backend::apply_managed_cli_context_async(*command); !applied) {
        log::info("Managed preflight probe {} has no usable working directory: {}", quoted_args(args), applied.error());
        return backend::ManagedContextError{backend::ManagedContextError::Kind::WorkingDirectoryUnavailable,
                                            applied.error()};
    }
    // Only the spawn runs inside the guard; the wait of up to the full limit comes after it.
    auto child = backend::with_lumora_runtime_launch_guard([&] { return posix::spawn(*command); });
    if (!child) {
        log::info("Managed preflight probe {} failed to spawn in {}ms", quoted_args(args), millis_since(start));
        return false;
    }
    bool usable = false;
    auto waited = child->wait_for(limit);
    // An error and a time-out both end in the kill below; only a child that exited in time has a
    // status to read.
    if (waited && *waited) {
        usable = (*waited)->success();
    } else {
        kill_and_reap(*child);
    }
    log::info("Managed preflight probe {} finished ok={} in {}ms", quoted_args(args), usable ? "true" : "false",
              millis_since(start));
    return usable;
}

std::variant<DesktopCapability, CapabilityProbeFailed, backend::ManagedContextError> probe_cli_capability(
    const fs::path& bin, std::chrono::milliseconds limit) {
    // The limit is counted from here, so building the command, spawning, reading and exiting share
    // it. In run_cli_probe the limit covers just the wait after the spawn.
    const auto start = Clock::now();
    auto command = backend::build_managed_cli_command_async(bin, {"lumora", "desktop-capabilities", "--json"});
    if (!command) {
        log::info("Managed desktop-capabilities probe has no managed interpreter to run");
        return CapabilityProbeFailed{};
    }
    command->stdin_mode = posix::Stdio::Null;
    command->stdout_mode = posix::Stdio::Pipe;
    command->stderr_mode = posix::Stdio::Null;
    command->short_call = true;
    if (auto applied = backend::apply_managed_cli_context_async(*command); !applied) {
        log::info("Managed desktop-capabilities probe has no usable working directory: {}", applied.error());
        return backend::ManagedContextError{backend::ManagedContextError::Kind::WorkingDirectoryUnavailable,
                                            applied.error()};
    }
    auto child = backend::with_lumora_runtime_launch_guard([&] { return posix::spawn(*command); });
    if (!child) {
        log::info("Managed desktop-capabilities probe failed to spawn in {}ms", millis_since(start));
        return CapabilityProbeFailed{};
    }
    // Without the pipe there is no answer to read, and the child would be left running, so it is
    // ended before giving up.
    if (!child->stdout_pipe) {
        kill_and_reap(*child);
        return CapabilityProbeFailed{};
    }

    // The output is read while the child runs: a tool that prints more than
    // a pipe holds would otherwise block on its write until the limit.
    const auto deadline = start + limit;
    auto read = posix::read_until(child->stdout_pipe.get(), deadline, capability_output_cap);
    // A failed read is only remembered at this point, because the child must still be waited for
    // or killed before the function returns.
    const bool read_ok = !read.failed && !read.overflowed;
    std::string output = std::move(read.data);
    // Closing the reading end before the wait matters when reading stopped early: a child still
    // writing then gets a broken pipe instead of blocking on a full one.
    child->stdout_pipe.reset();
    // With a limit of 10 s and a read that took 4 s, 6 s remain for the exit. The clamp turns a
    // deadline already passed into zero, so the wait gets no negative time.
    const auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
    auto waited = child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(left));
    // A wait that succeeded without a status means that the child is still running at the
    // deadline.
    if (waited && !*waited) {
        kill_and_reap(*child);
        log::info("Managed desktop-capabilities probe timed out in {}ms", millis_since(start));
        return CapabilityProbeFailed{};
    }
    // The order of the tests matters: a failed wait has no status to look at. Such a child is
    // killed as well, while one that exited needs nothing more.
    if (!waited || !(*waited)->success()) {
        if (!waited) kill_and_reap(*child);
        log::info("Managed desktop-capabilities probe exited unsuccessfully in {}ms", millis_since(start));
        return CapabilityProbeFailed{};
    }
    // A good exit status does not make up for broken or oversized output, which may be cut off in
    // the middle.
    if (!read_ok) return CapabilityProbeFailed{};
    auto capability = parse_desktop_capability(output);
    log::info("Managed desktop-capabilities probe finished ok={} in {}ms", capability ? "true" : "false",
              millis_since(start));
    if (!capability) return CapabilityProbeFailed{};
    return std::move(*capability);
}

// ---- fingerprint and cache --------------------------------------------------------

std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
    // Takes the running hash as input, so calls can be chained over several values, beginning with
    // fnv_offset. The loop variable is unsigned because a signed byte such as 0xE9 would be
    // sign-extended and alter the upper bits too.
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= fnv_prime;
    }
    return hash;
}

std::uint64_t fnv1a_u64(std::uint64_t hash, std::uint64_t value) {
    // Feeds the lowest byte first on every machine, always eight bytes: 0x0102 goes in as 02, 01
    // and six zeros.
    for (int i = 0; i < 8; ++i) {
        hash ^= (value >> (8 * i)) & 0xff;
        hash *= fnv_prime;
    }
    return hash;
}

std::optional<std::uint64_t> modified_ms(const fs::path& path) {
    struct stat st {};
    // stat follows symbolic links, so the time is that of the target, not of the link.
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return modified_ms_of(st);
}

// Builds a path for each entry of lib without checking that it exists; lib/python3.12 gives
// lib/python3.12/site-packages. Callers skip those that cannot be read. Sorting is needed because
// directory order is unspecified, while the fingerprint's hash depends on the order.
std::vector<fs::path> site_packages_dirs(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(root / "lib", ec), end;
    for (; !ec && it != end; it.increment(ec)) out.push_back(it->path() / "site-packages");
    out.push_back(root / "Lib" / "site-packages");
    std::sort(out.begin(), out.end());
    return out;
}

std::optional<ManagedBinFingerprint> managed_bin_fingerprint(const fs::path& bin) {
    struct stat st {};
    // Size and time come from this one call, so they describe the same moment. If it fails there
    // is no fingerprint, and the caller then neither reads nor writes the cache.
    if (::stat(bin.c_str(), &st) != 0) return std::nullopt;
    auto bin_mtime = modified_ms_of(st);
    if (!bin_mtime) return std::nullopt;

    ManagedBinFingerprint out;
    out.bin_path = path_text(bin);
    out.bin_size = static_cast<std::uint64_t>(st.st_size);
    out.bin_mtime_ms = *bin_mtime;
    // Making the root id part of the fingerprint means that a capability cached under another id
    // does not match.
    out.lumora_root_id = ownership::desktop_backend_owner::read_expected_lumora_root_id();

    const fs::path tool_dir = bin.parent_path();
    const fs::path root = tool_dir.parent_path();
    std::error_code ec;
    // For /x/bin/tool the directories are /x/bin and /x. A bare file name has an empty parent and
    // "/" is its own parent, so both are refused here. The fingerprint then rests on the tool and
    // the root id, with the marker fields empty.
    const bool have_dirs = !tool_dir.empty() && !root.empty() && tool_dir != bin && root != tool_dir &&
                           fs::exists(tool_dir, ec) && fs::exists(root, ec);
    if (!have_dirs) return out;

    const auto site_packages = site_packages_dirs(root);
    std::vector<fs::path> candidates;
    candidates.reserve(site_packages.size() + 2 * std::size(marker_names));
    for (const auto& d : site_packages) candidates.push_back(d / "morvane_cli" / "commands" / "lumora.py");
    for (auto name : marker_names) {
        candidates.push_back(root / name);
        candidates.push_back(tool_dir / name);
    }

    std::vector<MarkerFingerprint> markers;
    for (const auto& candidate : candidates) {
        struct stat mst {};
        // An absent candidate leaves no trace. If it appears later, both the count and the hash
        // change.
        if (::stat(candidate.c_str(), &mst) != 0) continue;
        auto mtime = modified_ms_of(mst);
        if (!mtime) continue;
        const auto size = static_cast<std::uint64_t>(mst.st_size);
        markers.push_back({path_text(candidate), size, *mtime, file_content_hash(candidate, size)});
    }
    // Sorting by resolved path makes the hash independent of the order in which the candidates
    // were listed.
    std::stable_sort(markers.begin(), markers.end(),
                     [](const MarkerFingerprint& a, const MarkerFingerprint& b) { return a.path < b.path; });

    std::uint64_t h = fnv_offset;
    std::uint64_t n = markers.size();
    for (const auto& marker : markers) {
        h = fnv1a(h, marker.path);
        h = fnv1a_u64(h, marker.size);
        h = fnv1a_u64(h, marker.mtime_ms);
        if (marker.content_hash) h = fnv1a_u64(h, *marker.content_hash);
    }
    // Installed packages count through the names of their metadata directories, which carry the
    // version: an upgrade turns foo-1.0.dist-info into foo-1.1.dist-info and so changes the hash,
    // without any package file being read.
    for (const auto& d : site_packages) {
        std::error_code list_error;
        fs::directory_iterator it(d, list_error), end;
        // A directory that cannot be listed adds neither to the hash nor to the count.
        if (list_error) continue;
        std::vector<std::string> names;
        for (; !list_error && it != end; it.increment(list_error)) {
            auto name = it->path().filename().string();
            if (ends_with(name, ".dist-info") || ends_with(name, ".egg-info")) names.push_back(std::move(name));
        }
        // Listing order can differ between runs over the same directory, so the names are sorted
        // before hashing.
        std::sort(names.begin(), names.end());
        // Each directory gets a hash of its own, which then enters the total after its path. One
        // without any metadata names still contributes its path and the start value.
        std::uint64_t d_hash = fnv_offset;
        for (const auto& name : names) d_hash = fnv1a(d_hash, name);
        h = fnv1a(h, d.string());
        h = fnv1a_u64(h, d_hash);
        ++n;
    }
    // The three marker fields hold a summary, not one file: the path is a fixed word, the size is
    // a count and the time field carries the combined hash. Three marker files and one listed
    // directory give a marker_size of 4. Don't read marker_mtime_ms as a time.
    if (n > 0) {
        out.marker_path = "markers";
        out.marker_size = n;
        out.marker_mtime_ms = h;
    }
    return out;
}

// Without a home there is no cache. Reading then counts as a miss and writing does nothing.
std::optional<fs::path> capability_cache_path() {
    auto home = diagnostics::home_dir();
    if (!home) return std::nullopt;
    return *home / ".morvane" / "lumora" / std::string(capability_cache_file);
}

std::string cache_to_json(const ManagedBinFingerprint& fingerprint, const DesktopCapability& capability) {
    const CapabilityCacheFile file{cache_schema, fingerprint, current_desktop_protocol_version,
                                   current_desktop_manageability_version, capability};
    // The replace handler keeps dump from throwing on a path that is not UTF-8. Such a path reads
    // back changed, so the entry does not match and the tool is simply asked again.
    return json::to_object(file, cache_fields).dump(2, ' ', false, Json::error_handler_t::replace);
}

// Every obstacle, from an absent file to a wrong version, is the same quiet miss, and the caller
// answers it by running the tool.
std::optional<DesktopCapability> read_cached_capability(const ManagedBinFingerprint& fingerprint) {
    // Seven fingerprint values (two paths among them) and a capability of
    // short texts and flags.
    constexpr std::size_t capability_cache_max_bytes = 1024 * 1024;
    auto path = capability_cache_path();
    if (!path) return std::nullopt;
    auto text = posix::read_file(*path, {capability_cache_max_bytes, json::too_large_text(capability_cache_max_bytes)});
    if (!text) return std::nullopt;
    auto parsed = json::parse_strict(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto file = json::from_object(*parsed, cache_fields);
    if (!file) return std::nullopt;
    // An entry written under another schema, protocol or manageability version is dropped even
    // when the tool's files are unchanged, because its capability was gathered under other rules.
    if (file->schema != cache_schema || file->desktop_protocol_version != current_desktop_protocol_version ||
        file->desktop_manageability_version != current_desktop_manageability_version)
        return std::nullopt;
    // The fingerprint must match as a whole; there is no partial trust when, say, only the hash
    // differs.
    if (!(file->fingerprint == fingerprint)) return std::nullopt;
    // The capability is judged again on reading, so the current rules apply and an entry stored as
    // not ready is never returned.
    if (!desktop_capability_ready(file->capability)) return std::nullopt;
    return std::move(file->capability);
}

// Best effort: a failure costs another run of the tool at the next probe, so nothing is reported
// to the caller.
void write_cached_capability(const ManagedBinFingerprint& fingerprint, const DesktopCapability& capability) {
    auto path = capability_cache_path();
    if (!path) return;
    if (!posix::create_directories_with_modes(path->parent_path(), posix::private_dir_mode)) return;
    const auto text = cache_to_json(fingerprint, capability);
    // The atomic write means that a concurrent reader finds the old file or the new one, not half
    // of one.
    if (auto written = posix::write_file_atomic(*path, text); !written)
        log::warn("Managed preflight: could not write capability cache: {}", written.error());
}

// ---- verdicts ------------------------------------------------------------------------

std::optional<std::string> desktop_capability_stale_reason(const DesktopCapability& c) {
    // The first failing check gives the reason, so the order decides what is reported. Absent
    // values compare unequal and fail. The protocol must match exactly, while manageability is a
    // minimum that higher versions pass. Where the tool gave its own reason for missing auth or an
    // incomplete install, that text replaces the general code. The version is judged last, and
    // even an absent one is passed on.
    if (c.desktop_protocol_version != current_desktop_protocol_version) return "desktop_protocol_incompatible";
    if (c.supports_api_only != true) return "desktop_api_only_unsupported";
    if (c.supports_provision_desktop_auth != true)
        return c.desktop_auth_stale_reason.value_or("desktop_auth_unsupported");
    if (!c.desktop_manageability_version || *c.desktop_manageability_version < current_desktop_manageability_version)
        return "desktop_manageability_unsupported";
    if (c.supports_desktop_backend_ownership != true) return "desktop_backend_ownership_unsupported";
    if (c.lumora_install_ok != true) return c.lumora_install_reason.value_or("lumora_install_incomplete");
    return version::managed_backend_version_stale_reason(c.version);
}

// Ready is defined as having no stale reason, so the two cannot disagree.
bool desktop_capability_ready(const DesktopCapability& capability) {
    return !desktop_capability_stale_reason(capability).has_value();
}

std::optional<std::string> working_directory_reason() {
    // The context is evaluated at each call, which lets the probes ask again after a failure and
    // see what has changed meanwhile.
    auto error = backend::managed_cli_context_error();
    if (!error) return std::nullopt;
    log::info("Managed preflight: managed context unavailable: {}", error->text);
    return context_reason(*error);
}

std::string context_reason(const backend::ManagedContextError& error) {
    // A missing working directory has a fixed code. For other errors the first word of the text is
    // taken as the name of the setting at fault and appended to the path setting code.
    if (error.kind == backend::ManagedContextError::Kind::WorkingDirectoryUnavailable)
        return std::string(reason_working_directory);
    const auto& m = error.text;
    const auto begin = m.find_first_not_of(" \t\r\n\f\v");
    // A blank text names no setting, so the plain code is returned.
    if (begin == std::string::npos) return std::string(reason_path_setting);
    const auto end = m.find_first_of(" \t\r\n\f\v", begin);
    // If no whitespace follows the word, end is npos, and as a count that takes the rest of the
    // text.
    const std::string_view word = std::string_view(m).substr(begin, end == std::string::npos ? end : end - begin);
    // Only capitals, digits and underscores pass as a name, which keeps ordinary prose out of the
    // code. "TOOL_DIR must be absolute" appends ":TOOL_DIR", whereas "The path is relative" fails
    // on its lowercase letters and gives the plain code.
    const bool name_like = std::all_of(
        word.begin(), word.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
    if (!name_like) return std::string(reason_path_setting);
    return fmt::format("{}:{}", reason_path_setting, word);
}

bool is_context_reason(std::string_view reason) {
    // Cuts off the setting name that context_reason may have appended. Without a colon, find
    // returns npos and the whole reason is compared.
    const auto head = reason.substr(0, reason.find(':'));
    return head == reason_working_directory || head == reason_path_setting;
}

}  // namespace quon_lumora::ownership::preflight::managed
