// Captures the process-wide log of a test executable: the first use installs
// a sink that keeps every record's line.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace quon_lumora::testing {

std::vector<std::string> captured_log();
std::size_t count_log_lines(const std::string& text);
// Whether a captured record holds `text`: now, or within `limit`.
bool log_holds(const std::string& text);
bool wait_for_log(const std::string& text, std::chrono::milliseconds limit);
void clear_captured_log();
// Installs the capturing sink; called by the functions above as well.
void capture_log();

}  // namespace quon_lumora::testing
