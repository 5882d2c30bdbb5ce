/*
 * Hands log records to the installed sinks and renders messages as printable lines. `install`
 * publishes one list through an atomic pointer that writers read without a lock, so the list must
 * not change afterwards. Records written before that are dropped. Rendering is separate: sinks get
 * the raw message.
 */
#include "base/log.hpp"

#include "base/utf8.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quon_lumora::log {

namespace {

struct Logger {
    std::vector<std::unique_ptr<Sink>> sinks;
};

std::atomic<Logger*> installed{nullptr};

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    // Reached only by a value outside the enumerators.
    return "INFO";
}

void install(std::vector<std::unique_ptr<Sink>> sinks) {
    // The logger lives until the process ends: records may still be written by
    // detached threads while static destructors run.
    auto* logger = new Logger{std::move(sinks)};
    Logger* expected = nullptr;
    // Of two racing calls only one can replace the null. The exchange also releases the filled
    // list to the acquire load in `to_every_sink`.
    if (!installed.compare_exchange_strong(expected, logger)) {
        std::fputs("log::install: a logger is already installed\n", stderr);
        std::abort();
    }
}

namespace {

void to_every_sink(void (Sink::*write)(Level, std::string_view), Level level, std::string_view message) {
    // Higher numbers are less severe: Debug (4) exceeds Info (3) and is dropped.
    if (level > max_level) return;
    Logger* logger = installed.load(std::memory_order_acquire);
    if (logger == nullptr) return;
    // The call through the member pointer is still virtual, so a sink's override runs.
    for (auto& sink : logger->sinks) ((*sink).*write)(level, message);
}

}  // namespace

void write(Level level, std::string_view message) { to_every_sink(&Sink::write, level, message); }

void write_without_waiting(Level level, std::string_view message) {
    to_every_sink(&Sink::write_without_waiting, level, message);
}

std::string printable_message(std::string_view message) {
    std::string out;
    std::size_t clean = 0;  // bytes of `message` already in `out`
    for (std::size_t at = 0; at < message.size();) {
        const auto byte = static_cast<unsigned char>(message[at]);
        std::string escape;
        std::size_t consumed = 1;
        if (byte < 0x80) {
            if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f) escape = fmt::format("\\x{:02x}", byte);
        } else {
            std::size_t invalid = 0;
            consumed = utf8::sequence_length(message, at, invalid);
            // A zero length marks ill-formed bytes, each escaped on its own; `invalid` must then
            // be at least 1 or the loop would not advance.
            if (consumed == 0) {
                consumed = invalid;
                for (std::size_t i = 0; i < invalid; ++i) {
                    escape += fmt::format("\\x{:02x}", static_cast<unsigned char>(message[at + i]));
                }
            }
        }
        if (!escape.empty()) {
            if (out.empty()) out.reserve(message.size() + 16);
            // Unchanged text is copied in runs. For the bytes a, 0x01, b this appends "a", then
            // `\x01`, and sets `clean` to 2; the "b" follows after the loop.
            out.append(message.substr(clean, at - clean));
            out += escape;
            clean = at + consumed;
        }
        at += consumed;
    }
    // Any escape moves `clean` past 0, so zero means nothing was replaced.
    if (clean == 0) return std::string(message);
    out.append(message.substr(clean));
    return out;
}

std::string format_line(Level level, std::string_view message) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto seconds_of_day = duration_cast<seconds>(now.time_since_epoch()).count() % 86400;
    // The remainder keeps its sign for a clock before 1970: -1 becomes 86399, or 23:59:59.
    const auto day_seconds = seconds_of_day < 0 ? seconds_of_day + 86400 : seconds_of_day;
    return fmt::format("{:02}:{:02}:{:02} [{}] {}\n", day_seconds / 3600, day_seconds / 60 % 60, day_seconds % 60,
                       level_name(level), printable_message(message));
}

}  // namespace quon_lumora::log
