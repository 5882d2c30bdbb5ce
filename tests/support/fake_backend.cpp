#include "support/fake_backend.hpp"

#include "support/eventually.hpp"

#include "platform/posix/files.hpp"
#include "platform/posix/process.hpp"

#include <fmt/format.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace quon_lumora::testing::fake_backend {

namespace fs = std::filesystem;

// Without a value the variable is removed. The old value is copied before the change, because
// setenv and unsetenv may invalidate the pointer getenv returned.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

// A variable that was not set before is removed again rather than left empty. Nested scopes on one
// name unwind correctly because they end in reverse order.
ScopedEnv::~ScopedEnv() {
    if (previous_) ::setenv(name_.c_str(), previous_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

fs::path fake_morvane_source() { return fs::path(QUON_LUMORA_FAKES_DIR) / "morvane"; }

void FakeBackend::write_scenario(const Json& value) const {
    auto status = posix::write_file_atomic(scenario, value.dump(2));
    if (!status) throw std::runtime_error("could not write the fake scenario: " + status.error());
}

// A log that does not exist yet cannot be opened, so the loop reads nothing and the list is empty.
std::vector<Json> FakeBackend::records() const {
    std::vector<Json> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        try {
            out.push_back(Json::parse(line));
        } catch (const std::exception&) {
            // A line still being written: the next read sees it whole.
        }
    }
    return out;
}

std::vector<Json> FakeBackend::records(const std::string& event) const {
    std::vector<Json> out;
    for (auto& record : records())
        if (record.value("event", "") == event) out.push_back(std::move(record));
    return out;
}

// Each look reads the whole log again and takes the first match in log order, so a record written
// before the call counts too. Empty when the limit passes without a match.
std::optional<Json> FakeBackend::wait_for_record(const std::function<bool(const Json&)>& match,
                                                 std::chrono::milliseconds limit) const {
    std::optional<Json> found;
    quon_lumora::testing::eventually(
        [&] {
            for (const auto& record : records()) {
                if (match(record)) {
                    found = record;
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

void FakeBackend::write_desktop_secret(const std::string& secret) const {
    fs::create_directories(lumora / "auth");
    auto status = posix::write_private_file_atomic(lumora / "auth" / ".desktop_secret", secret);
    if (!status) throw std::runtime_error("could not write the desktop secret: " + status.error());
}

// With home /tmp/h and Tree::Managed the tool becomes
// /tmp/h/.morvane/lumora/morvane_lumora/bin/morvane; the other tree uses .venv in place of the
// last folder. The steps depend on their order: the environment must exist before the tool is
// written, since creating it makes the bin folder.
Result<FakeBackend> install_fake_backend(const fs::path& home, Tree tree) {
    FakeBackend fake;
    fake.home = home;
    fake.lumora = home / ".morvane" / "lumora";
    fake.tree = fake.lumora / (tree == Tree::Managed ? "morvane_lumora" : ".venv");
    fake.bin = fake.tree / "bin" / "morvane";
    fake.scenario = fake.tree / "fake-scenario.json";
    fake.log = fake.tree / "fake-calls.jsonl";

    std::error_code ec;
    fs::create_directories(fake.lumora, ec);
    if (ec) return fail("could not create " + fake.lumora.string() + ": " + ec.message());

    posix::SpawnOptions venv;
    venv.program = "python3";
    venv.args = {"-m", "venv", "--without-pip", fake.tree.string()};
    venv.stdout_mode = posix::Stdio::Null;
    venv.stderr_mode = posix::Stdio::Inherit;
    auto child = posix::spawn(venv);
    if (!child) return fail("could not run python3 -m venv: " + child.error());
    // The wait is needed before going on, as the environment is complete only when python3 has
    // ended.
    auto status = child->wait();
    if (!status) return fail("could not wait for python3 -m venv: " + status.error());
    if (!status->success()) return fail("python3 -m venv failed: " + status->to_string());

    auto source = posix::read_file(fake_morvane_source(), {64 << 20, "source too large"});
    if (!source) return fail("could not read the fake tool: " + source.error());
    // Run by the environment's own interpreter, as an installed entry point is.
    auto text = *source;
    auto newline = text.find('\n');
    // The source's first line gives way to the new one; substr keeps the old newline, so the line
    // count stays the same.
    text = "#!" + (fake.tree / "bin" / "python3").string() + text.substr(newline);
    posix::WriteOptions executable;
    // The execute bits let the file be started directly as a program.
    executable.mode = 0755;
    auto written = posix::write_file_atomic(fake.bin, text, executable);
    if (!written) return fail("could not install the fake tool: " + written.error());
    return fake;
}

// ASSERT_TRUE works only in a function returning void, so the result goes out through the
// parameter, which is left untouched on failure.
void set_up_fake_backend(const fs::path& home, FakeBackend& fake) {
    auto installed = install_fake_backend(home);
    ASSERT_TRUE(installed) << installed.error();
    fake = *installed;
}

// Binding to port 0 makes the system choose a free port, which getsockname then reports. The
// socket is closed so the caller's server can bind that port; nothing reserves it in between.
// Returns 0 when a step fails.
std::uint16_t free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

namespace {

// libcurl may call this several times for one body, and takes any return value other than the
// number of bytes offered as a failed transfer.
size_t collect_body(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

// An HTTP error status is still an answer; only a transfer that fails gives nullopt. The body is
// sent for POST alone and ignored for other methods.
std::optional<HttpAnswer> loopback_http(std::uint16_t port, const std::string& method, const std::string& path,
                                        const std::vector<std::string>& headers, const std::string& body) {
    CURL* curl = curl_easy_init();
    if (!curl) return std::nullopt;
    HttpAnswer answer;
    const auto url = fmt::format("http://127.0.0.1:{}{}", port, path);
    curl_slist* list = nullptr;
    for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps proxy settings in the environment from diverting a loopback request.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        // The explicit size lets the body hold zero bytes. libcurl does not copy it, but it
        // outlives the transfer below.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    const auto rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    // Freed only after the transfer, because libcurl uses the caller's list without copying it.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return std::nullopt;
    return answer;
}

// Blocks until a whole announcement line has arrived, and returns 0 when the output ends or a read
// fails. What was read stays in seen, so text from an earlier call is searched first.
std::uint16_t read_announced_port(int fd, std::string& seen) {
    char buffer[4096];
    for (;;) {
        const auto at = seen.find("TAURI_PORT=");
        const auto end = at == std::string::npos ? at : seen.find('\n', at);
        // The newline is required because a read may stop inside the number. In
        // "TAURI_PORT=8123\n" the name takes 11 characters and the newline is at 15, which leaves
        // the 4 digits.
        if (end != std::string::npos)
            return static_cast<std::uint16_t>(std::stoul(seen.substr(at + 11, end - at - 11)));
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        seen.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace quon_lumora::testing::fake_backend
