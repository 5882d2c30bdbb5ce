/*
 * Runs a fake account service as a child process and drives sign-ins against it. An AccountFake
 * and its child share a temporary folder: the scenario goes in as a file and the request log comes
 * back the same way, while the port arrives once on the child's stdout. The fixture keeps one
 * child per suite, clears it before each test and runs each sign-in on its own thread, so a mutex
 * guards what the env callbacks record. A test waits for the opened URL, plays the browser by
 * following it to the callback, and collects the result with finish().
 */
#include "support/account_fake.hpp"

#include "account/browser_sign_in.hpp"
#include "account/session_store.hpp"
#include "base/http_client.hpp"
#include "base/json_strict.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quon_lumora::testing::account_fake {

namespace {

// Shared by the raw client, the idle client and the port probe, so a refused connection reaches
// all three as a failed Result with the errno text.
Result<posix::UniqueFd> connect_loopback(std::uint16_t port) {
    posix::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(posix::errno_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return fail(posix::errno_text(errno));
    }
    return fd;
}

// Collects output until the first newline and returns the text before it: "PORT=8123\n" gives
// "PORT=8123". Empty when the output ends, a read fails or the deadline passes first; part of a
// line is not returned.
std::string port_line(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string pending;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop look at the deadline again while the child is
        // silent.
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        if (auto eol = pending.find('\n'); eol != std::string::npos) return pending.substr(0, eol);
    }
    return {};
}

}  // namespace

AccountFake::AccountFake(Role role) {
    // Comes before the spawn, so the file named by --scenario exists when the child starts.
    set_scenario(Json::object());
    posix::SpawnOptions options;
    options.program = std::string(QUON_LUMORA_FAKES_DIR) + "/account_service";
    options.args = {"--role",       role == Role::Service ? "service" : "avatar",
                    "--scenario",   (dir_.path() / "scenario.json").string(),
                    "--log",        (dir_.path() / "log.jsonl").string(),
                    "--client-key", std::string(TEST_CLIENT_KEY)};
    options.stderr_mode = posix::Stdio::Inherit;
    auto child = posix::spawn(options);
    if (!child) throw std::runtime_error("could not start the fake account service: " + child.error());
    child_ = std::move(*child);
    // A Python start has no limit of its own: the common deadline.
    const std::string line = port_line(child_.stdout_pipe.get(),
                                       std::chrono::steady_clock::now() + EVENTUALLY_DEADLINE);
    // The empty line port_line returns for a child that ended or stayed silent is caught here too.
    // From "PORT=8123", substr(5) leaves "8123".
    if (!line.starts_with("PORT=")) throw std::runtime_error("the fake account service announced no port");
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
    child_.stdout_pipe.reset();
}

// The signal must come before the wait, which would otherwise last as long as the service keeps
// running. Both results are dropped, as a destructor has nobody to report them to.
AccountFake::~AccountFake() {
    (void)child_.signal_group(SIGKILL);
    (void)child_.wait();
}

std::string AccountFake::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void AccountFake::set_scenario(const Json& scenario) {
    // Whole or not at all: the fake reads the file on every request.
    const auto temp = dir_.path() / "scenario.json.tmp";
    write_text(temp, scenario.dump());
    // Both names lie in one folder, so the rename replaces the old scenario in a single step.
    std::filesystem::rename(temp, dir_.path() / "scenario.json");
}

// The process and its port stay, so a base_url() taken earlier still holds. This form of
// resize_file throws when the log does not exist.
void AccountFake::reset() {
    set_scenario(Json::object());
    // The fake appends each record on its own, so the log may be emptied between requests.
    std::filesystem::resize_file(dir_.path() / "log.jsonl", 0);
}

// Reads the whole log anew on each call and keeps the order of its lines. A missing log gives an
// empty list, and lines that do not parse or are not "request" events are skipped.
std::vector<Json> AccountFake::requests(std::string_view path) const {
    std::vector<Json> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir_.path() / "log.jsonl", ec)) return out;
    const std::string text = read_text(dir_.path() / "log.jsonl");
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // a line still being written
        auto record = json::parse_strict(std::string_view(text).substr(start, end - start));
        // Advances before the filters below, whose continue would otherwise meet the same line
        // forever.
        start = end + 1;
        if (!record || record->value("event", "") != "request") continue;
        if (!path.empty() && record->value("path", "") != path) continue;
        out.push_back(std::move(*record));
    }
    return out;
}

// --- the shared fixture -------------------------------------------------------

std::unique_ptr<AccountFake> AccountServiceTest::service_;

// An existing service is kept, so the process is started only when none is held.
void AccountServiceTest::SetUpTestSuite() {
    if (!service_) service_ = std::make_unique<AccountFake>();
}

void AccountServiceTest::TearDownTestSuite() { service_.reset(); }

// Valid only between SetUpTestSuite and TearDownTestSuite; outside them the pointer is null.
AccountFake& AccountServiceTest::service() { return *service_; }

void AccountServiceTest::SetUp() {
    service().reset();
    env.config_dir = dir.path() / "config" / "ai.quon.lumora";
    env.service = {service().base_url(), std::string(TEST_CLIENT_KEY)};
    env.clock = [] { return NOW; };
    // A test that fails half-way still ends its sign-in soon.
    env.timings.sign_in_limit = std::chrono::seconds(20);
    // Called on the sign-in's thread while the test may sit in wait_opened, hence the lock and the
    // notification. The callbacks hold this, so env must not be used after the fixture is gone.
    env.open_url = [this](const std::string& url) {
        std::lock_guard lock(mutex);
        opened.push_back(url);
        changed.notify_all();
        return Status{};
    };
    env.focus_main_window = [this] {
        std::lock_guard lock(mutex);
        ++focused;
    };
}

// Needs the config_dir that SetUp puts into env.
std::filesystem::path AccountServiceTest::session_file() const { return *env.config_dir / "vireth-account.json"; }

account::StoredSession AccountServiceTest::stored(std::string refresh, std::uint64_t expires_at,
                                                  std::uint64_t verified_at) const {
    account::StoredSession s;
    s.access_token = "at-stored";
    s.refresh_token = std::move(refresh);
    s.expires_at = expires_at;
    s.user_id = "user-1";
    s.email = "ana.souza@example.com";
    s.name = "Ana Souza";
    s.verified_at = verified_at;
    return s;
}

// A failed ASSERT leaves only this helper; the calling test goes on unless it checks for the
// failure itself.
void AccountServiceTest::write_session(const account::StoredSession& session) {
    ASSERT_TRUE(account::save_session(env, session));
}

// The index counts from 0, so index 1 waits until two URLs are recorded. The copy is made while
// the lock is still held, since a later push_back may move the strings.
std::string AccountServiceTest::wait_opened(std::size_t index) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, EVENTUALLY_DEADLINE, [&] { return opened.size() > index; })) return {};
    return opened[index];
}

// std::launch::async forces a thread of its own; a deferred run would not begin until finish(),
// and wait_opened would wait in vain. The future's destructor blocks until the sign-in has ended.
std::future<Result<account::AccountStatus>> AccountServiceTest::start_sign_in() {
    return std::async(std::launch::async, [this] { return account::sign_in(state, env); });
}

std::chrono::milliseconds AccountServiceTest::sign_in_budget() const {
    return env.timings.sign_in_limit + 3 * env.timings.request_timeout + env.timings.callback_read_timeout +
           EVENTUALLY_DEADLINE;
}

// get() empties the future, so a run can be finished successfully only once. After a time-out the
// future stays valid and still belongs to the caller.
Result<account::AccountStatus> AccountServiceTest::finish(std::future<Result<account::AccountStatus>>& run) const {
    if (run.wait_for(sign_in_budget()) != std::future_status::ready) return fail("the sign-in did not end");
    return run.get();
}

// --- the test browser -----------------------------------------------------------

Result<std::string> authorize_redirect(const std::string& authorize_url) {
    http::Request request;
    request.url = authorize_url;
    request.loopback_only = true;
    auto authorize = http::fetch(request);
    if (!authorize) return fail("authorize page: " + authorize.error());
    auto location = authorize->header("location");
    // Only a 302 that names a location counts; a 200 page or a 302 without the header becomes an
    // error quoting the status.
    if (authorize->status != 302 || !location) {
        return fail("the authorize page answered " + std::to_string(authorize->status) + " without a redirect");
    }
    return *location;
}

// Only a failed fetch becomes an error at the callback. Its status is handed on unchecked, so
// tests can look at refusals as well.
Result<BrowserVisit> follow_authorize(const std::string& authorize_url) {
    auto location = authorize_redirect(authorize_url);
    if (!location) return fail(location.error());
    BrowserVisit visit;
    visit.callback_url = *location;
    http::Request request;
    request.url = *location;
    request.loopback_only = true;
    auto callback = http::fetch(request);
    if (!callback) return fail("callback: " + callback.error());
    visit.status = callback->status;
    visit.body = callback->body;
    return visit;
}

// stoi stops at the first character that is not a digit, so "5000%2Fcallback" after the marker
// gives 5000. A URL without the marker gives 0.
std::uint16_t callback_port(const std::string& authorize_url) {
    const std::string marker = "redirect_to=http%3A%2F%2F127.0.0.1%3A";
    const auto at = authorize_url.find(marker);
    if (at == std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::stoi(authorize_url.substr(at + marker.size())));
}

Result<std::string> raw_exchange(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds limit) {
    auto fd = connect_loopback(port);
    if (!fd) return fail(fd.error());
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program. send may take only part of the bytes, so the rest goes
        // round again.
        const ssize_t n = ::send(fd->get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return fail(posix::errno_text(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string answer;
    // The limit covers reading only; it starts once everything has been sent.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd->get(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
        if (n < 0) return fail(posix::errno_text(errno));
        // The server's close is the one successful end, even with an empty answer. At the deadline
        // the bytes read so far are dropped and an error is returned.
        if (n == 0) return answer;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return fail("the server did not close the connection in time");
}

Result<posix::UniqueFd> idle_connection(std::uint16_t port) { return connect_loopback(port); }

// The probe is a real connection, so a listener sees a client that sends nothing.
bool port_accepts(std::uint16_t port) { return static_cast<bool>(connect_loopback(port)); }

}  // namespace quon_lumora::testing::account_fake
