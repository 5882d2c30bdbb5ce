// Captures the process-wide log of a test executable: the first use installs
// a sink that keeps every record's line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quon_lumora::testing {

std::vector<std::string> captured_log();
std::size_t count_log_lines(const std::string& text);
void clear_captured_log();
// Installs the capturing sink; called by the functions above as well.
void capture_log();

}  // namespace quon_lumora::testing
