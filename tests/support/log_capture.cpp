/*
 * Keeps log records as text lines in one process-wide list that the sink fills and the query
 * functions copy or clear, all under one mutex. Reading or clearing installs the sink first, so
 * records written before the first such call are absent.
 */
#include "support/log_capture.hpp"

#include "base/log.hpp"
#include "support/eventually.hpp"

#include <memory>
#include <mutex>

namespace quon_lumora::testing {

namespace {

struct Captured {
    std::mutex mutex;
    std::vector<std::string> lines;
};

Captured& captured() {
    static Captured c;
    return c;
}

class CaptureSink final : public log::Sink {
public:
    void write(log::Level level, std::string_view message) override {
        std::lock_guard lock(captured().mutex);
        // Level name, one space, then the message, so a search text may include the level.
        captured().lines.push_back(std::string(log::level_name(level)) + " " + std::string(message));
    }
};

}  // namespace

void capture_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::vector<std::unique_ptr<log::Sink>> sinks;
        sinks.push_back(std::make_unique<CaptureSink>());
        log::install(std::move(sinks));
    });
}

std::vector<std::string> captured_log() {
    capture_log();
    std::lock_guard lock(captured().mutex);
    // The copy is made under the lock, so callers can search it while other threads go on logging.
    return captured().lines;
}

std::size_t count_log_lines(const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : captured_log()) {
        if (line.find(text) != std::string::npos) ++n;
    }
    return n;
}

bool log_holds(const std::string& text) { return count_log_lines(text) > 0; }

bool wait_for_log(const std::string& text, std::chrono::milliseconds limit) {
    return eventually([&] { return log_holds(text); }, limit);
}

void clear_captured_log() {
    capture_log();
    std::lock_guard lock(captured().mutex);
    captured().lines.clear();
}

}  // namespace quon_lumora::testing
