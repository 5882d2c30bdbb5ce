/*
 * Finds the process id of a live backend for a port from the pid records in one directory. Records
 * named for the port are tried first, in listing order, and the first that survives every check
 * wins. A rejected record only moves the search on to the next one. If none survives, the single
 * lumora.pid record is consulted under stricter rules, where a failed check ends the search with
 * no result. Nothing is cached, so each call reads the directory and the process state afresh.
 */
#include "ownership/preflight/pid_records.hpp"

#include "backend/process_identity.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "diagnostics/backend_home.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "platform/posix/files.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

namespace quon_lumora::ownership::preflight::pid_records {

namespace fs = std::filesystem;
namespace identity = backend::process_identity;

namespace {

constexpr std::uint32_t max_signed_pid = static_cast<std::uint32_t>(INT_MAX);

// from_chars takes no plus sign, so one is stripped first. The whole text must then be digits that
// fit 32 bits: "+42" gives 42, while "42x", "-1", "4294967296" and an empty string give none.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t pid = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return pid;
}

// The names of the entries in listing order; none when the directory
// cannot be read. Names that are not UTF-8 are left out.
std::optional<std::vector<std::string>> entry_names(const fs::path& dir) {
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) return std::nullopt;
    std::vector<std::string> names;
    // An error partway through the listing keeps the names gathered so far, so a result may be
    // partial; only a failed open gives none.
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) break;
        auto name = it->path().filename().string();
        if (utf8::is_valid(name)) names.push_back(std::move(name));
    }
    return names;
}

bool never_a_backend(std::uint32_t pid) { return pid == 0 || pid == 1; }

}  // namespace

std::optional<std::uint32_t> record_pid(std::string_view name, std::string_view prefix, std::string_view suffix) {
    // The length test keeps prefix and suffix from overlapping, which would wrap the subtraction
    // below. With prefix "lumora-8000-" and suffix ".pid", "lumora-8000-4242.pid" leaves 20 - 12 -
    // 4 = 4 characters, "4242".
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return std::nullopt;
    return parse_pid(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

std::optional<std::uint32_t> live_backend_pid_on_port(std::uint16_t port) {
    return live_backend_pid_on_port_in(diagnostics::lumora_dir(), port);
}

std::optional<std::uint32_t> live_backend_pid_on_port_in(const fs::path& lumora, std::uint16_t port) {
    const auto interpreters = identity::interpreters_of(lumora);
    // The closing dash stops port 800 from matching a record of port 8000.
    const auto prefix = "lumora-" + std::to_string(port) + "-";

    if (auto names = entry_names(lumora)) {
        for (const auto& name : *names) {
            auto pid = record_pid(name, prefix, ".pid");
            if (!pid) continue;
            // pid 0 would signal our own process group and pid 1 is init:
            // neither is a backend, whatever the record says.
            if (never_a_backend(*pid)) continue;
            auto recorded = identity::recorded_pid_start_time(lumora / name);
            if (!ownership::desktop_backend_owner::pid_is_not_dead(*pid)) continue;
            if (identity::is_zombie(*pid)) continue;
            // A start time too far from the recorded one means the pid now belongs to another
            // process. When either time is unknown, the origin check alone decides.
            if (*pid <= max_signed_pid && recorded) {
                if (auto started = identity::process_start_time_secs(*pid);
                    started && std::fabs(*started - *recorded) > start_time_tolerance_secs)
                    continue;
            }
            // Unknown origin passes here, unlike for lumora.pid below.
            if (identity::origin_of(*pid, lumora, interpreters) == identity::ProcessOrigin::Foreign) continue;
            return pid;
        }
    }

    auto legacy = posix::read_file(lumora / "lumora.pid", {identity::pid_record_max_bytes, "malformed pid record"});
    if (!legacy) return std::nullopt;
    std::string_view first = *legacy;
    first = first.substr(0, first.find('\n'));
    auto pid = parse_pid(text::trim_ascii(first));
    if (!pid || never_a_backend(*pid)) return std::nullopt;

    // A process with a port record of its own is judged only through it.
    if (auto names = entry_names(lumora)) {
        // The leading dash keeps pid 42 from matching "lumora-8000-142.pid". Records of any port
        // count, so a pid turned down in the loop above cannot return through lumora.pid.
        const auto suffix = "-" + std::to_string(*pid) + ".pid";
        for (const auto& name : *names) {
            if (name.size() > 6 && name.starts_with("lumora-") && name.ends_with(suffix)) return std::nullopt;
        }
    }
    if (!ownership::desktop_backend_owner::pid_is_not_dead(*pid)) return std::nullopt;
    if (identity::is_zombie(*pid)) return std::nullopt;
    switch (identity::origin_of(*pid, lumora, interpreters)) {
        case identity::ProcessOrigin::InsideTree:
        case identity::ProcessOrigin::TreeInterpreter: return pid;
        case identity::ProcessOrigin::Foreign:
        case identity::ProcessOrigin::Unknown: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace quon_lumora::ownership::preflight::pid_records
