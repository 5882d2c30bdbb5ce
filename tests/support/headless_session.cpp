/*
 * Runs the headless program in a scratch HOME, writes requests as JSON lines and picks the replies
 * out of its output. A LineCollector gives each output stream a thread that stores lines under a
 * mutex until the stream ends; a line can be taken once, while the full list stays readable.
 * HeadlessSession finds answers by id and other messages by key. Its teardown has a fixed order:
 * end the input, see the process gone, then destroy the collectors, whose destructors wait for end
 * of file.
 */
#include "support/headless_session.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

namespace quon_lumora::test {

ScratchDir::ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quon-lumora-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `pattern` holds the real folder name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, which a destructor must not
    // do.
    std::filesystem::remove_all(path_, ec);
}

LineCollector::LineCollector(int fd) : fd_(fd) {
    reader_ = std::thread([this] {
        std::string pending;
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard lock(mutex_);
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] == '\n') {
                    lines_.push_back(std::move(pending));
                    taken_.push_back(false);
                    // A moved-from string has an unspecified value, so it is cleared before the
                    // next line is gathered.
                    pending.clear();
                } else {
                    pending.push_back(buffer[i]);
                }
            }
            changed_.notify_all();
        }
        std::lock_guard lock(mutex_);
        // An unfinished last line is kept too: "a", newline, "b" gives two lines, while "a" and a
        // newline give one.
        if (!pending.empty()) {
            lines_.push_back(std::move(pending));
            taken_.push_back(false);
        }
        ended_ = true;
        changed_.notify_all();
    });
}

// Blocks until the stream ends. The descriptor belongs to the caller and must stay open until
// then.
LineCollector::~LineCollector() {
    if (reader_.joinable()) reader_.join();
}

std::optional<std::string> LineCollector::take(const std::function<bool(const std::string&)>& match,
                                               std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    // Each line is tested at most once per call, so `match` should depend on the text alone. Lines
    // are only ever appended, which keeps this index valid across waits.
    std::size_t checked = 0;
    for (;;) {
        for (; checked < lines_.size(); ++checked) {
            if (!taken_[checked] && match(lines_[checked])) {
                taken_[checked] = true;
                return lines_[checked];
            }
        }
        if (ended_) return std::nullopt;
        // A time-out counts only when no untested line is left: if five were checked and a sixth
        // came in at the deadline, the loop runs once more to test it.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && checked == lines_.size()) {
            return std::nullopt;
        }
    }
}

std::vector<std::string> LineCollector::all() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

posix::Environment private_environment(const std::filesystem::path& home) {
    posix::Environment env = posix::Environment::current();
    env.set("HOME", home.string());
    // The XDG folders are set as well, because an inherited value would take precedence over the
    // defaults under HOME.
    env.set("XDG_RUNTIME_DIR", home.string());
    env.set("XDG_CONFIG_HOME", (home / ".config").string());
    env.set("XDG_CACHE_HOME", (home / ".cache").string());
    env.remove("HF_ENDPOINT");
    env.remove("HF_DATASETS_SERVER");
    return env;
}

HeadlessSession::HeadlessSession() {
    posix::SpawnOptions options;
    options.program = QUON_LUMORA_HEADLESS_BIN;
    options.env = private_environment(home_.path());
    options.cwd = home_.path();
    options.stdin_mode = posix::Stdio::Pipe;
    auto child = posix::spawn(options);
    if (!child) throw std::runtime_error("could not start the headless program: " + child.error());
    child_ = std::move(*child);
    out_ = std::make_unique<LineCollector>(child_.stdout_pipe.get());
    err_ = std::make_unique<LineCollector>(child_.stderr_pipe.get());
}

HeadlessSession::~HeadlessSession() {
    // End of input ends the program's loop.
    child_.stdin_pipe.reset();
    // A failed wait and a time-out are handled alike: the group is killed, then the child is
    // reaped.
    if (auto status = child_.wait_for(std::chrono::seconds(10)); !status || !*status) {
        (void)child_.signal_group(SIGKILL);
        (void)child_.wait();
    }
    out_.reset();
    err_.reset();
}

void HeadlessSession::send(const Json& line) {
    std::string text = line.dump() + "\n";
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(child_.stdin_pipe.get(), data, left);
        // An interrupted write is simply repeated. After a short one the loop resumes where it
        // stopped: with 60 of 100 bytes written, 40 are left.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the headless program closed its input");
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Sets a fresh id over any the caller gave. Without an answer in time, the test is marked as
// failed but goes on with a null value.
Json HeadlessSession::request(Json line, std::chrono::milliseconds limit) {
    const int id = next_id_++;
    line["id"] = id;
    send(line);
    auto answer = out_->take(
        [id](const std::string& text) {
            // Text that is not JSON parses to a discarded value, which is no object, so such lines
            // are passed over and left untaken.
            auto parsed = Json::parse(text, nullptr, false);
            return parsed.is_object() && parsed.contains("id") && parsed["id"] == id;
        },
        limit);
    if (!answer) {
        ADD_FAILURE() << "no answer to " << line.dump();
        return Json();
    }
    return Json::parse(*answer);
}

// Takes the oldest untaken object that has `key` at its top level. Finding none is not a test
// failure here; the caller decides what it means.
std::optional<Json> HeadlessSession::next_with(const std::string& key, std::chrono::milliseconds limit) {
    auto found = out_->take(
        [&](const std::string& text) {
            auto parsed = Json::parse(text, nullptr, false);
            return parsed.is_object() && parsed.contains(key);
        },
        limit);
    if (!found) return std::nullopt;
    return Json::parse(*found);
}

}  // namespace quon_lumora::test
