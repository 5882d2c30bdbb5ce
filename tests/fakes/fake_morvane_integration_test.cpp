// The fake backend answers what later tests rely on: its calls, its routes
// and the scenario switches.
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"

#include "base/json_strict.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/process.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace quon_lumora::testing::fake_backend {
namespace {

namespace fs = std::filesystem;

// Running, as opposed to gone or a zombie waiting for its reaper.
bool running(pid_t pid) {
    auto stat = posix::read_file(fs::path("/proc") / std::to_string(pid) / "stat", {4096, "stat too large"});
    if (!stat) return false;
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

class FakeMorvane : public ::testing::Test {
protected:
    void SetUp() override {
        set_up_fake_backend(home_.path(), fake_);
        root_id_ = ownership::desktop_backend_owner::new_pending_owner(home_.path()).value().lumora_root_id;
    }

    void TearDown() override {
        for (auto& child : children_) {
            if (child.status()) continue;  // reaped: its group id may be reused
            (void)child.signal_group(SIGKILL);
            (void)child.wait();
        }
    }

    posix::SpawnOptions command(std::vector<std::string> args) {
        posix::SpawnOptions options;
        options.program = fake_.bin.string();
        options.args = std::move(args);
        options.env = posix::Environment::current();
        options.env->set("HOME", home_.path().string());
        return options;
    }

    // Starts the server on a port of the system's choosing.
    std::uint16_t serve(const std::string& token = "owner-token") {
        auto options = command({"lumora", "--api-only", "-H", "127.0.0.1", "-p", "0"});
        options.env->set("MORVANE_LUMORA_DESKTOP_OWNER_TOKEN", token);
        options.env->set("MORVANE_LUMORA_DESKTOP_OWNER_KIND", "tauri");
        auto child = posix::spawn(options);
        EXPECT_TRUE(child) << child.error();
        if (!child) return 0;
        std::string seen;
        const auto port = read_announced_port(child->stdout_pipe.get(), seen);
        children_.push_back(std::move(*child));
        return port;
    }

    struct Run {
        int code = -1;
        std::string out;
        std::string err;
    };
    Run run(std::vector<std::string> args) {
        auto child = posix::spawn(command(std::move(args)));
        if (!child) return {};
        Run r;
        r.out = posix::read_all(child->stdout_pipe.get()).value_or("");
        r.err = posix::read_all(child->stderr_pipe.get()).value_or("");
        auto status = child->wait();
        r.code = status && status->code() ? *status->code() : -1;
        return r;
    }

    TempDir home_;
    FakeBackend fake_;
    std::string root_id_;
    std::vector<posix::Child> children_;
};

TEST_F(FakeMorvane, StatusRoutesReportTheOwnerAndTheInstall) {
    const auto port = serve("tok");
    ASSERT_NE(port, 0);
    auto live = loopback_http(port, "GET", "/api/liveness");
    ASSERT_TRUE(live);
    EXPECT_EQ(live->status, 200);
    auto body = json::parse_strict(live->body).value();
    EXPECT_EQ(body["status"], "alive");
    EXPECT_EQ(body["service"], "Morvane UI Backend");
    EXPECT_EQ(body["lumora_root_id"], root_id_);
    EXPECT_EQ(body["desktop_owner"]["kind"], "tauri");
    EXPECT_EQ(body["desktop_owner"]["token_sha256"], ownership::desktop_backend_owner::sha256_hex("tok"));
    EXPECT_EQ(body["desktop_protocol_version"], 1);

    auto health = json::parse_strict(loopback_http(port, "GET", "/api/health")->body).value();
    EXPECT_EQ(health["status"], "healthy");
    EXPECT_EQ(health["version"], "2026.9.4");
    EXPECT_EQ(health["native_path_leases_supported"], true);

    auto listening = fake_.records("listening");
    ASSERT_EQ(listening.size(), 1u);
    EXPECT_EQ(listening[0]["port"], port);
}

TEST_F(FakeMorvane, LoginTokensAndShutdown) {
    fake_.write_desktop_secret("s3cret\n");
    const auto port = serve();
    ASSERT_NE(port, 0);
    const std::vector<std::string> json_type = {"Content-Type: application/json"};
    EXPECT_EQ(loopback_http(port, "POST", "/api/auth/desktop-login", json_type, R"({"secret":"placeholder"})")->status,
              401);
    auto login = loopback_http(port, "POST", "/api/auth/desktop-login", json_type, R"({"secret":"s3cret"})");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200) << login->body;
    auto tokens = json::parse_strict(login->body).value();
    const auto access = tokens["access_token"].get<std::string>();
    EXPECT_TRUE(tokens["refresh_token"].is_string());

    EXPECT_EQ(loopback_http(port, "GET", "/api/health", {"Authorization: Bearer " + access})->status, 200);
    EXPECT_EQ(loopback_http(port, "GET", "/api/health", {"Authorization: Bearer wrong"})->status, 401);
    EXPECT_EQ(loopback_http(port, "GET", "/api/health", {"X-Desktop-Secret: s3cret"})->status, 200);
    EXPECT_EQ(loopback_http(port, "GET", "/api/health", {"X-Desktop-Secret: nope"})->status, 401);

    auto archive = loopback_http(port, "GET", "/api/settings/debug/logs/export", {"Authorization: Bearer " + access});
    ASSERT_TRUE(archive);
    EXPECT_EQ(archive->status, 200);
    EXPECT_EQ(archive->body.substr(0, 2), "PK");
    EXPECT_EQ(loopback_http(port, "GET", "/api/settings/debug/logs/export")->status, 401);

    EXPECT_EQ(loopback_http(port, "POST", "/api/shutdown", {"Authorization: Bearer wrong"})->status, 401);
    EXPECT_EQ(loopback_http(port, "POST", "/api/shutdown", {"Authorization: Bearer " + access})->status, 200);
    auto status = children_.back().wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(status && *status);
    EXPECT_TRUE((*status)->success());

    auto requests = fake_.records("request");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[1]["body"], R"({"secret":"s3cret"})");
}

TEST_F(FakeMorvane, ScenarioChangesTakeEffectWhileServing) {
    fake_.write_desktop_secret("s");
    const auto port = serve();
    ASSERT_NE(port, 0);

    fake_.write_scenario({{"routes", {{"/api/liveness", {{"status", 404}}}, {"/api/health", {{"raw", "not json"}}}}}});
    EXPECT_EQ(loopback_http(port, "GET", "/api/liveness")->status, 404);
    EXPECT_EQ(loopback_http(port, "GET", "/api/health")->body, "not json");

    fake_.write_scenario({{"routes", {{"/api/health", {{"repeat_keys", {"status"}}}}}}});
    auto repeated = loopback_http(port, "GET", "/api/health")->body;
    EXPECT_FALSE(json::parse_strict(repeated)) << repeated;

    fake_.write_scenario(
        {{"backend",
          {{"root_id", "foreign"},
           {"owner", "wrong_digest"},
           {"fields", {{"service", "Other"}, {"version", "2026.8.3"}, {"supports_desktop_auth", false}}},
           {"remove", {"desktop_manageability_version"}}}}});
    auto shaped = json::parse_strict(loopback_http(port, "GET", "/api/health")->body).value();
    EXPECT_NE(shaped["lumora_root_id"], root_id_);
    EXPECT_EQ(shaped["lumora_root_id"].get<std::string>().size(), 64u);
    EXPECT_NE(shaped["desktop_owner"]["token_sha256"], ownership::desktop_backend_owner::sha256_hex("owner-token"));
    EXPECT_EQ(shaped["service"], "Other");
    EXPECT_EQ(shaped["version"], "2026.8.3");
    EXPECT_FALSE(shaped.contains("desktop_manageability_version"));

    fake_.write_scenario(
        {{"routes", {{"/api/health", {{"credential_status", 403}, {"credential_fields", {{"version", ""}}}}}}}});
    EXPECT_EQ(loopback_http(port, "GET", "/api/health")->status, 200);
    auto authed = loopback_http(port, "GET", "/api/health", {"X-Desktop-Secret: s"});
    EXPECT_EQ(authed->status, 403);
    EXPECT_EQ(json::parse_strict(authed->body).value()["version"], "");

    fake_.write_scenario({{"login", {{"mode", "multi"}}}});
    auto multi = loopback_http(port, "POST", "/api/auth/desktop-login", {}, R"({"secret":"s"})");
    EXPECT_EQ(json::parse_strict(multi->body).value(),
              json::parse_strict(R"({"login_required":true,"login_mode":"multi"})").value());

    fake_.write_scenario({{"routes", {{"/api/desktop/shutdown", {{"status", 503}}}}}});
    EXPECT_EQ(loopback_http(port, "POST", "/api/desktop/shutdown", {"X-Desktop-Secret: s"})->status, 503);
    fake_.write_scenario(Json::object());
    EXPECT_EQ(loopback_http(port, "POST", "/api/desktop/shutdown", {"X-Desktop-Secret: s"})->status, 200);
    auto status = children_.back().wait_for(std::chrono::seconds(10));
    EXPECT_TRUE(status && *status);
}

TEST_F(FakeMorvane, StubbornServerAndGrandchildNeedTheGroupKill) {
    fake_.write_scenario({{"serve", {{"ignore_sigterm", true}, {"grandchild", true}}}});
    const auto port = serve();
    ASSERT_NE(port, 0);
    auto grandchild = fake_.wait_for_record([](const Json& r) { return r.value("event", "") == "grandchild"; });
    ASSERT_TRUE(grandchild);
    const auto grandchild_pid = (*grandchild)["grandchild_pid"].get<pid_t>();
    auto& leader = children_.back();
    ASSERT_TRUE(leader.signal_group(SIGTERM));
    EXPECT_EQ(loopback_http(port, "GET", "/api/health")->status, 200);  // still serving
    ASSERT_TRUE(leader.signal_group(SIGKILL));
    ASSERT_TRUE(leader.wait());
    // The grandchild was killed with the group; it is reparented to init,
    // which may take its time to reap it.
    EXPECT_TRUE(quon_lumora::testing::eventually([&] { return !running(grandchild_pid); }))
        << "the grandchild still runs";
}

TEST_F(FakeMorvane, OutputShapesAndNoAnnouncement) {
    fake_.write_scenario({{"serve",
                           {{"announce", false},
                            {"cr_progress", true},
                            {"long_line", 20000},
                            {"stderr_lines", {"warming up"}},
                            {"exit_after_ms", 0},
                            {"exit_code", 3}}}});
    auto r = run({"lumora", "--api-only", "-H", "127.0.0.1", "-p", "0"});
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out.find("TAURI_PORT="), std::string::npos);
    EXPECT_NE(r.out.find("step 10%\rstep 20%\r\n"), std::string::npos);
    EXPECT_NE(r.out.find("\n" + std::string(20000, 'x') + "\n"), std::string::npos);
    EXPECT_EQ(r.err, "warming up\n");
}

TEST_F(FakeMorvane, ToolCalls) {
    EXPECT_EQ(run({"-h"}).code, 0);
    fake_.write_scenario({{"help", {{"exit", 1}}}});
    EXPECT_EQ(run({"-h"}).code, 1);

    fake_.write_scenario({{"capabilities", {{"fields", {{"version", "2026.9.3"}}}}}});
    auto caps = run({"lumora", "desktop-capabilities", "--json"});
    EXPECT_EQ(caps.code, 0);
    auto capability = json::parse_strict(caps.out).value();
    EXPECT_EQ(capability["version"], "2026.9.3");
    EXPECT_EQ(capability["supports_provision_desktop_auth"], true);

    fake_.write_scenario({{"provision", {{"secret", "fresh"}}}});
    EXPECT_EQ(run({"lumora", "provision-desktop-auth"}).code, 0);
    const auto secret_file = fake_.lumora / "auth" / ".desktop_secret";
    EXPECT_EQ(posix::read_file(secret_file, {4096, "secret too large"}).value(), "fresh\n");
    EXPECT_EQ(fs::status(secret_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    fake_.write_scenario({{"provision", {{"write", false}, {"stderr", "no keychain\n"}, {"exit", 2}}}});
    auto refused = run({"lumora", "provision-desktop-auth"});
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.err, "no keychain\n");

    auto update = run({"lumora", "update"});
    EXPECT_EQ(update.code, 0);
    EXPECT_NE(update.out.find("[TAURI:STEP] "), std::string::npos);
    EXPECT_EQ(run({"lumora", "bogus"}).code, 2);

    auto calls = fake_.records("call");
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls[2]["argv"], Json::array({"lumora", "desktop-capabilities", "--json"}));
    EXPECT_EQ(calls[0]["pgid"], calls[0]["pid"]);  // spawned as a group leader
}

}  // namespace
}  // namespace quon_lumora::testing::fake_backend
