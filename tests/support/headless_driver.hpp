// Drives a real `quon-lumora-headless` process through its JSON-lines
// protocol: requests out, answers and events back, with deadlines instead of
// sleeps.
#pragma once

#include "platform/posix/process.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quon_lumora::testing {

using Json = nlohmann::ordered_json;

// The error text of an answer, empty for a success.
inline std::string err(const Json& answer) {
    return answer.contains("err") ? answer["err"].get<std::string>() : std::string();
}
using namespace std::chrono_literals;

struct HeadlessOptions {
    // The test HOME; a fresh temporary one when empty.
    std::filesystem::path home;
    // Extra environment variables (set) and names to remove.
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    std::vector<std::string> args;
    std::string program = QUON_LUMORA_HEADLESS_BIN;
    // Descriptors the program gets from its launcher (as 3, 4, ...), as a
    // careless one may hand them on.
    std::vector<int> inherited_fds;
};

class HeadlessApp {
public:
    explicit HeadlessApp(HeadlessOptions options = {});
    ~HeadlessApp();
    HeadlessApp(const HeadlessApp&) = delete;
    HeadlessApp& operator=(const HeadlessApp&) = delete;

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path lumora_dir() const { return home_ / ".morvane" / "lumora"; }
    pid_t pid() const { return child_.pid(); }
    const std::filesystem::path& runtime_dir() const { return runtime_dir_->path(); }

    // Writes one raw line (a newline is added).
    void send_line(const std::string& line);
    // Writes text as it is.
    void send_raw(const std::string& text);
    // Sends a request and returns its id.
    int send(const std::string& cmd, const std::optional<Json>& args = std::nullopt,
             const std::string& window = "main");
    // Sends a request and waits for its answer line ({"id":..,"ok"|"err"|"bytes_b64":..}).
    Json call(const std::string& cmd, const std::optional<Json>& args = std::nullopt,
              const std::string& window = "main", std::chrono::milliseconds timeout = 20s);
    Json wait_answer(int id, std::chrono::milliseconds timeout = 20s);
    // Sends a whole request object (with `headers` or `body_b64`, say)
    // under a fresh id, which it returns.
    int send_request(Json request);

    // Waits for the next file dialog the program opens (its notice).
    std::optional<Json> wait_file_dialog(std::chrono::milliseconds timeout = 20s);
    // Answers that dialog: `answer` holds `path`, `url`, `cancel` or `close`.
    void answer_file_dialog(const Json& notice, Json answer);

    // Waits for the next event of that name not yet taken; none on time-out.
    std::optional<Json> wait_event(const std::string& name, std::chrono::milliseconds timeout = 20s);
    // Waits for any output line matching `predicate`.
    std::optional<Json> wait_line(const std::function<bool(const Json&)>& predicate,
                                  std::chrono::milliseconds timeout = 20s);
    // How many answer lines with this id were seen so far.
    std::size_t answers_for(int id);
    // Every event of that name seen so far.
    std::vector<Json> events(const std::string& name);

    // Waits until stderr holds a line containing `text`.
    bool wait_stderr(const std::string& text, std::chrono::milliseconds timeout = 20s);
    std::string stderr_text();

    void close_stdin();
    // Waits for the process to end and for its output to be read to the end;
    // none on time-out.
    std::optional<posix::ExitStatus> wait_exit(std::chrono::milliseconds timeout = 20s);
    void signal(int sig);

private:
    void read_stdout();
    void read_stderr();

    std::unique_ptr<TempDir> own_home_;
    std::filesystem::path home_;
    std::unique_ptr<TempDir> runtime_dir_;
    posix::Child child_;
    int next_id_ = 1;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Json> lines_;
    std::vector<bool> taken_;
    std::string stderr_;
    bool stdout_closed_ = false;
    bool stderr_closed_ = false;
    std::thread stdout_reader_;
    std::thread stderr_reader_;
};

// The JSON a page script of the window program logged after `marker` (its
// console reaches standard error as "[webview] ..."); none when it did not
// within `limit` or is no JSON.
std::optional<Json> page_report(HeadlessApp& app, const std::string& marker, std::chrono::milliseconds limit);

// The same report when it came and names no "failure"; otherwise null,
// after a test failure that shows what the page said and the program's log.
Json probe_report(HeadlessApp& app, const std::string& marker, std::chrono::milliseconds limit);

// The page script tests/gui/`probe` with tests/gui/probe_prelude.js (the
// helpers every probe uses) before it, as one file that lasts as long as
// the test program.
std::filesystem::path probe_script(const std::string& probe);

#ifdef QUON_LUMORA_GTK_BIN
// The window program with the page script tests/gui/`probe` run in window
// "main".
inline HeadlessOptions gui_probe_options(const std::string& probe) {
    HeadlessOptions options;
    options.program = QUON_LUMORA_GTK_BIN;
    options.env["QUON_LUMORA_AUTOMATION_SCRIPT"] = probe_script(probe).string();
    return options;
}
#endif

}  // namespace quon_lumora::testing
