/*
 * Starts the program with its own HOME and runtime folder and talks to it over pipes. Two reader
 * threads fill shared buffers under mutex_, stdout as parsed lines with a taken flag each and
 * stderr as one text, and signal changed_, on which the waiting methods sleep. Answers are matched
 * to requests by id; a line handed to one waiter is not handed to another, though the counting and
 * listing methods still see it. The free functions at the end cut JSON reports out of stderr and
 * put together the page scripts that write them.
 */
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>
#include <unistd.h>

namespace quon_lumora::testing {

HeadlessApp::HeadlessApp(HeadlessOptions options) {
    if (options.home.empty()) {
        // own_home_ stays null when the caller names a HOME, so that folder remains the caller's
        // to remove.
        own_home_ = std::make_unique<TempDir>("ql-home");
        home_ = own_home_->path();
    } else {
        home_ = options.home;
    }
    runtime_dir_ = std::make_unique<TempDir>("ql-run");

    posix::SpawnOptions spawn;
    spawn.program = options.program;
    spawn.args = options.args;
    auto env = posix::Environment::current();
    env.set("HOME", home_.string());
    env.set("XDG_RUNTIME_DIR", runtime_dir_->path().string());
    // Inherited values of these would carry the developer's own folders and endpoints into the
    // test. The options applied below may still set them.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_DOWNLOAD_DIR", "HF_ENDPOINT",
                             "HF_DATASETS_SERVER", "MORVANE_LUMORA_HOME", "LUMORA_HOME"}) {
        env.remove(name);
    }
    // The login-shell PATH rebuild would read the developer's own shell set-up.
    env.set("SHELL", "/bin/false");
    // Removal comes first, so a name listed in both `unset` and `env` ends up set.
    for (const auto& name : options.unset) env.remove(name);
    for (const auto& [name, value] : options.env) env.set(name, value);
    // Whatever PATH a test hands the program, no pkexec but the fake runs.
    env.set("PATH", std::string(QUON_LUMORA_FAKES_DIR) + "/pkexec:" + env.get("PATH").value_or("/usr/bin:/bin"));
    spawn.env = std::move(env);
    spawn.stdin_mode = posix::Stdio::Pipe;
    spawn.stdout_mode = posix::Stdio::Pipe;
    spawn.stderr_mode = posix::Stdio::Pipe;
    spawn.inherited_fds = options.inherited_fds;
    auto child = posix::spawn(spawn);
    if (!child) throw std::runtime_error("could not start " + options.program + ": " + child.error());
    child_ = std::move(*child);
    // The readers use the pipes in child_, so they start only once it has been filled.
    stdout_reader_ = std::thread([this] { read_stdout(); });
    stderr_reader_ = std::thread([this] { read_stderr(); });
}

HeadlessApp::~HeadlessApp() {
    // A program with no known exit status first gets end of input and ten seconds to leave by
    // itself; after that its whole group is killed.
    if (!child_.status()) {
        close_stdin();
        if (!wait_exit(10s)) {
            (void)child_.signal_group(SIGKILL);
            (void)child_.wait();
        }
    }
    // The process group may hold children of the program (backends).
    (void)::killpg(child_.pid(), SIGKILL);
    // A reader stops only at end of file, which comes once every process holding the write end has
    // closed it. Killing the group first keeps a leftover child from blocking these joins.
    if (stdout_reader_.joinable()) stdout_reader_.join();
    if (stderr_reader_.joinable()) stderr_reader_.join();
}

void HeadlessApp::send_line(const std::string& line) { send_raw(line + "\n"); }

void HeadlessApp::send_raw(const std::string& text) {
    std::string_view rest(text);
    while (!rest.empty()) {
        // A pipe may accept only part of the text, so the loop goes on with the remainder. A
        // failed write is not reported here; the caller learns of it from a later wait.
        ssize_t n = ::write(child_.stdin_pipe.get(), rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
    }
}

int HeadlessApp::send(const std::string& cmd, const std::optional<Json>& args, const std::string& window) {
    // Both kinds of request draw from this counter, so ids do not repeat within one session. It
    // has no lock: requests should come from one thread.
    const int id = next_id_++;
    Json request{{"id", id}, {"cmd", cmd}, {"window", window}};
    if (args) request["args"] = *args;
    send_line(request.dump());
    return id;
}

int HeadlessApp::send_request(Json request) {
    const int id = next_id_++;
    // An "id" the caller put in the request is overwritten.
    request["id"] = id;
    send_line(request.dump());
    return id;
}

std::optional<Json> HeadlessApp::wait_file_dialog(std::chrono::milliseconds timeout) {
    return wait_line([](const Json& j) { return j.value("notice", "") == "file_dialog"; }, timeout);
}

void HeadlessApp::answer_file_dialog(const Json& notice, Json answer) {
    answer["control"] = "file_dialog";
    // The id is the one the program gave its dialog, not one from next_id_.
    answer["id"] = notice.at("id");
    send_line(answer.dump());
}

Json HeadlessApp::call(const std::string& cmd, const std::optional<Json>& args, const std::string& window,
                       std::chrono::milliseconds timeout) {
    return wait_answer(send(cmd, args, window), timeout);
}

Json HeadlessApp::wait_answer(int id, std::chrono::milliseconds timeout) {
    // Notices of dialogs carry an "id" of their own: an answer has none.
    auto line = wait_line([id](const Json& j) { return j.contains("id") && j["id"] == id && !j.contains("notice"); },
                          timeout);
    // Only a missing answer throws; an answer that carries "err" is returned like any other.
    if (!line) throw std::runtime_error("no answer for request " + std::to_string(id));
    return *line;
}

// Taken lines count as well, so a test can check for a second answer after call() has consumed the
// first.
std::size_t HeadlessApp::answers_for(int id) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [id](const Json& j) { return j.contains("id") && j["id"] == id; }));
}

// Each wake-up scans from the oldest line, and lines that do not match stay for other waiters, so
// an event that arrives before an awaited answer is not lost. The predicate runs with mutex_ held
// and must not call methods of this object that lock it.
std::optional<Json> HeadlessApp::wait_line(const std::function<bool(const Json&)>& predicate,
                                           std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (!taken_[i] && predicate(lines_[i])) {
                taken_[i] = true;
                return lines_[i];
            }
        }
        // Tested after the scan, so lines that came just before the end of output are still found.
        if (stdout_closed_) return std::nullopt;
        // A wake-up before the deadline, be it spurious or caused by stderr, leads to another
        // scan.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
    }
}

std::optional<Json> HeadlessApp::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
    auto line = wait_line([&](const Json& j) { return j.contains("event") && j["event"] == name; }, timeout);
    if (!line) return std::nullopt;
    return (*line)["payload"];
}

std::vector<Json> HeadlessApp::events(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& line : lines_) {
        if (line.contains("event") && line["event"] == name) out.push_back(line["payload"]);
    }
    return out;
}

bool HeadlessApp::wait_stderr(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The search covers all of stderr so far and consumes nothing: text logged before the call
    // matches at once, and again on the next call.
    return changed_.wait_for(lock, timeout, [&] { return stderr_.find(text) != std::string::npos; });
}

std::string HeadlessApp::stderr_text() {
    std::lock_guard lock(mutex_);
    return stderr_;
}

void HeadlessApp::close_stdin() { child_.stdin_pipe.reset(); }

std::optional<posix::ExitStatus> HeadlessApp::wait_exit(std::chrono::milliseconds timeout) {
    // One deadline covers both waits: with a limit of 20 s and an exit after 15 s, the readers
    // have 5 s left to finish.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto status = child_.wait_for(timeout);
    if (!status || !*status) return std::nullopt;
    // The readers may still hold the last lines: once the process is gone,
    // everything it wrote is read to the end before the caller looks at it.
    // (A child of the program that kept a stream open only delays this until
    // the deadline.)
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return stdout_closed_ && stderr_closed_; });
    return **status;
}

void HeadlessApp::signal(int sig) { (void)child_.signal(sig); }

void HeadlessApp::read_stdout() {
    std::string pending;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(child_.stdout_pipe.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        std::size_t pos;
        // A read may end in the middle of a line. From {"a":1}, a newline and {"b" the first
        // object is stored, and {"b" waits in `pending` for the next read.
        while ((pos = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, pos);
            pending.erase(0, pos + 1);
            Json parsed = Json::parse(line, nullptr, false);
            // Parsing without exceptions matters here, since one leaving this thread would end the
            // test program. Other output is kept under "unparsed", where wait_line can still find
            // it.
            if (parsed.is_discarded()) parsed = Json{{"unparsed", line}};
            std::lock_guard lock(mutex_);
            // Both vectors grow under the same lock, because wait_line relies on taken_[i]
            // belonging to lines_[i].
            lines_.push_back(std::move(parsed));
            taken_.push_back(false);
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    stdout_closed_ = true;
    changed_.notify_all();
}

void HeadlessApp::read_stderr() {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(child_.stderr_pipe.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        stderr_.append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    stderr_closed_ = true;
    changed_.notify_all();
}

std::optional<Json> page_report(HeadlessApp& app, const std::string& marker, std::chrono::milliseconds limit) {
    if (!app.wait_stderr(marker, limit)) return std::nullopt;
    const std::string log = app.stderr_text();
    // The report runs from just after the first marker to the end of that line: for marker "R:"
    // and the line "[webview] R:{"a":1}" the cut is {"a":1}.
    const auto at = log.find(marker) + marker.size();
    Json report = Json::parse(log.substr(at, log.find('\n', at) - at), nullptr, false);
    if (report.is_discarded()) return std::nullopt;
    return report;
}

std::filesystem::path probe_script(const std::string& probe) {
    // One folder for the whole test program. The file of a probe is
    // written anew each time and moved into place whole, so a program
    // started earlier with it never reads half a script.
    static const TempDir scripts("ql-probes");
    const std::filesystem::path source = std::filesystem::path(QUON_LUMORA_SOURCE_DIR) / "tests" / "gui";
    const std::string prelude = read_text(source / "probe_prelude.js");
    const std::string body = read_text(source / probe);
    // An empty file is treated like an absent one, so a mistyped probe name fails here and not as
    // a time-out later.
    if (prelude.empty() || body.empty()) throw std::runtime_error("no page probe " + probe + " or no prelude");
    const auto script = scripts.path() / probe;
    const auto fresh = scripts.path() / (probe + ".new");
    write_text(fresh, prelude + "\n" + body);
    std::filesystem::rename(fresh, script);
    return script;
}

Json probe_report(HeadlessApp& app, const std::string& marker, std::chrono::milliseconds limit) {
    auto found = page_report(app, marker, limit);
    if (!found) {
        // ADD_FAILURE does not stop the test, so callers have to expect the null that follows.
        ADD_FAILURE() << "the page never reported " << marker << "; log:\n" << app.stderr_text();
        return nullptr;
    }
    if (!found->is_object() || found->contains("failure")) {
        ADD_FAILURE() << found->dump() << "\n" << app.stderr_text();
        return nullptr;
    }
    return *found;
}

}  // namespace quon_lumora::testing
