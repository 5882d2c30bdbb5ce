// The process-wide logger. Every module logs through these functions; the
// sinks (standard error and the rotating "tauri.log") are installed once at
// start-up. Records below Info are discarded before they are formatted.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quon_lumora::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

// A sink receives one record at a time; it formats and writes the line itself
// so that it can hold its own lock across the pieces of one record.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(Level level, std::string_view message) = 0;
    // A record from a thread that must never wait on a sink. A sink that
    // could wait without bound (on a terminal or pipe nobody reads, or on
    // its lock held by a writer stuck there) drops the record instead; one
    // whose writes end on their own writes it as usual.
    virtual void write_without_waiting(Level level, std::string_view message) { write(level, message); }
};

// Installs the sinks as the process-wide logger, once per process. A second
// call is a fault of the caller (it may still point at the sinks it hands
// over): it aborts with a message instead of dropping them.
void install(std::vector<std::unique_ptr<Sink>> sinks);

// The maximum level that is formatted at all.
constexpr Level max_level = Level::Info;

void write(Level level, std::string_view message);
// For the signal watcher, whose next step may be a forced exit: a stuck
// terminal must not keep it from reading the next signal.
void write_without_waiting(Level level, std::string_view message);

template <class... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
    write(Level::Error, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
    write(Level::Warn, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
    write(Level::Info, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void info_without_waiting(fmt::format_string<Args...> format, Args&&... args) {
    write_without_waiting(Level::Info, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void warn_without_waiting(fmt::format_string<Args...> format, Args&&... args) {
    write_without_waiting(Level::Warn, fmt::format(format, std::forward<Args>(args)...));
}

// Debug and trace records never reach a sink; the format arguments are not
// even evaluated into a string.
template <class... Args>
void debug(fmt::format_string<Args...>, Args&&...) {}

template <class... Args>
void trace(fmt::format_string<Args...>, Args&&...) {}

// The message with control bytes (other than tab and line feed) and
// ill-formed UTF-8 written as "\xNN", so no log file holds a raw NUL or a
// byte a reader cannot decode.
std::string printable_message(std::string_view message);

// "HH:MM:SS [LEVEL] message\n" with the time of day in UTC, the message
// made printable.
std::string format_line(Level level, std::string_view message);

}  // namespace quon_lumora::log
