// The fake backend tool in a test HOME: a real virtual environment at
// ".morvane/lumora/morvane_lumora" (or ".venv") whose bin/morvane is
// tests/fakes/morvane run by the environment's own interpreter. The
// scenario file steers it; its call log tells what the shell passed.
#pragma once

#include "support/temp_dir.hpp"

#include "base/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quon_lumora::testing::fake_backend {

using Json = nlohmann::ordered_json;

// Sets an environment variable for the life of the object, then puts the
// earlier value back (or unsets it).
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

enum class Tree { Managed, Venv };

struct FakeBackend {
    std::filesystem::path home;
    std::filesystem::path lumora;    // home/.morvane/lumora
    std::filesystem::path tree;      // the virtual environment
    std::filesystem::path bin;       // tree/bin/morvane
    std::filesystem::path scenario;  // tree/fake-scenario.json
    std::filesystem::path log;       // tree/fake-calls.jsonl

    // Replaces the scenario; the fake reads it on every call and request.
    void write_scenario(const Json& scenario) const;
    // Every line of the log, in order; an absent log is empty.
    std::vector<Json> records() const;
    // The records whose "event" is the given one ("call", "request", ...).
    std::vector<Json> records(const std::string& event) const;
    // Waits until a record satisfies `match` or the time is up.
    std::optional<Json> wait_for_record(const std::function<bool(const Json&)>& match,
                                        std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // Writes HOME/.morvane/lumora/auth/.desktop_secret (0600).
    void write_desktop_secret(const std::string& secret) const;
};

// The fake's source: tests/fakes/morvane.
std::filesystem::path fake_morvane_source();

// Builds the environment in `home` and installs the fake as its tool.
Result<FakeBackend> install_fake_backend(const std::filesystem::path& home, Tree tree = Tree::Managed);

// The same for a fixture's SetUp: the installed fake in `fake`, or a fatal
// test failure (the test body does not run) with the reason.
void set_up_fake_backend(const std::filesystem::path& home, FakeBackend& fake);

// A loopback port that was free a moment ago (bound to port 0 and closed).
std::uint16_t free_loopback_port();

// One plain HTTP request to 127.0.0.1 (libcurl, no proxy, 5 s limit); none
// when no answer arrived.
struct HttpAnswer {
    long status = 0;
    std::string body;
};
std::optional<HttpAnswer> loopback_http(std::uint16_t port, const std::string& method, const std::string& path,
                                        const std::vector<std::string>& headers = {}, const std::string& body = {});

// Reads a child's standard output until "TAURI_PORT=<n>" appears; 0 when the
// output ends first. Everything read is appended to `seen`.
std::uint16_t read_announced_port(int fd, std::string& seen);

}  // namespace quon_lumora::testing::fake_backend
