// The pid records the backend writes into the backend home while it runs,
// read to answer one question: is a live backend of this install holding a
// port, and which pid is it? The shell never writes these files.
//
//   "lumora-{port}-{pid}.pid"        line 2: the process start time (s)
//   "lumora-starting-{pid}.marker"   line 2: the same (start-up marker)
//   "lumora.pid"                     line 1: the pid (older backends)
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quon_lumora::ownership::preflight::pid_records {

// A recorded start time and the process's own may differ by this much
// before the pid is taken to belong to another process.
inline constexpr double start_time_tolerance_secs = 1.0;

// The live backend pid of this install recorded for `port` in the backend
// home. Never fails: unreadable records are passed over. Pids 0 and 1 are
// never a backend.
std::optional<std::uint32_t> live_backend_pid_on_port(std::uint16_t port);
std::optional<std::uint32_t> live_backend_pid_on_port_in(const std::filesystem::path& lumora_dir, std::uint16_t port);

// The pid of a record name "<prefix><pid><suffix>": an unsigned 32-bit
// decimal with an optional leading "+".
std::optional<std::uint32_t> record_pid(std::string_view name, std::string_view prefix, std::string_view suffix);

}  // namespace quon_lumora::ownership::preflight::pid_records
