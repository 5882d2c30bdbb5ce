#include "ownership/control_client.hpp"
#include "ownership/desktop_backend_owner.hpp"
#include "ownership/probe.hpp"
#include "support/fake_backend.hpp"
#include "support/live_fake.hpp"
#include "support/scripted_http.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace owner = quon_lumora::ownership::desktop_backend_owner;
namespace fb = quon_lumora::testing::fake_backend;
namespace lf = quon_lumora::testing::live_fake;
using quon_lumora::testing::http_answer;
using quon_lumora::testing::ScriptedAnswer;
using quon_lumora::testing::ScriptedHttpServer;
using Json = fb::Json;

namespace {

TEST(LoopbackClient, WritesTheRequestByteForByte) {
    ScriptedHttpServer server;
    server.push(http_answer(200, "done"));
    auto answer = owner::http_request_blocking(server.port(), "POST", "/api/auth/desktop-login",
                                               "Content-Type: application/json", R"({"secret":"s"})");
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "done");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0],
              "POST /api/auth/desktop-login HTTP/1.1\r\n"
              "Host: 127.0.0.1:" +
                  std::to_string(server.port()) +
                  "\r\n"
                  "Content-Length: 14\r\n"
                  "Connection: close\r\n"
                  "Content-Type: application/json\r\n"
                  "\r\n"
                  R"({"secret":"s"})");
}

TEST(LoopbackClient, WithoutExtraHeaderSendsContentLengthZero) {
    ScriptedHttpServer server;
    server.push(http_answer(404, ""));
    auto answer = owner::http_request_blocking(server.port(), "GET", "/api/liveness", std::nullopt, "");
    ASSERT_TRUE(answer.has_value()) << answer.error().text;
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(server.requests().at(0),
              "GET /api/liveness HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(LoopbackClient, AStalledAnswerEndsAfterTheReadTimeout) {
    ScriptedHttpServer server;
    server.push(ScriptedAnswer{"HTTP/1.1 200 OK\r\n", false});
    owner::ControlClientOptions options;
    options.io_timeout = std::chrono::milliseconds(200);
    const auto started = std::chrono::steady_clock::now();
    auto answer = owner::http_request_blocking(server.port(), "GET", "/api/liveness", std::nullopt, "", options);
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().text.find("timed out"), std::string::npos) << answer.error().text;
    EXPECT_EQ(answer.error().kind, owner::ExchangeFailure::Other) << "something answered: it was not refused";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(LoopbackClient, RefusesAnAnswerLargerThanTheCap) {
    ScriptedHttpServer server;
    server.push(http_answer(200, std::string(5000, 'x')));
    owner::ControlClientOptions options;
    options.max_response_bytes = 4096;
    auto answer = owner::http_request_blocking(server.port(), "GET", "/api/health", std::nullopt, "", options);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text, "HTTP response exceeds 4096 bytes");
    EXPECT_EQ(answer.error().kind, owner::ExchangeFailure::Other);
}

TEST(LoopbackClient, NothingListeningGivesTheConnectMessageAndIsRefused) {
    const auto port = fb::free_loopback_port();
    auto answer = owner::http_request_blocking(port, "GET", "/api/health", std::nullopt, "");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text.rfind("connect to 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
        << answer.error().text;
    EXPECT_EQ(answer.error().kind, owner::ExchangeFailure::Refused);
}

TEST(ExactPortCheck, A500OnLivenessFailsWithoutASecondRequest) {
    ScriptedHttpServer server;
    server.push(http_answer(500, "{}"));
    server.push(http_answer(200, "{}"));
    owner::BackendOwnerState state;
    EXPECT_FALSE(owner::verifies_exact_port_blocking(state, server.port()));
    EXPECT_EQ(server.requests().size(), 1u);
}

// The live fake with this home's owner identity.
class LiveFakeControl : public lf::SuiteFakeTest {
protected:
    static void SetUpTestSuite() { install_suite_fake("control-client"); }

    void SetUp() override {
        reset_suite_fake();
        auto owned = lf::start_owned_fake(*fake_, 1);
        ASSERT_TRUE(owned.has_value()) << owned.error();
        server_.emplace(std::move(owned->server));
        state_ = owned->state;
    }

    std::vector<Json> requests_to(const std::string& path) const {
        std::vector<Json> out;
        for (auto& r : fake_->records("request"))
            if (r["path"] == path) out.push_back(r);
        return out;
    }

    std::optional<lf::RunningFake> server_;
    owner::BackendOwnerState state_;
};

TEST_F(LiveFakeControl, OwnershipCheckTable) {
    struct Case {
        const char* name;
        Json scenario;
        bool verifies;
    };
    const Case cases[] = {
        {"ours", Json::object(), true},
        {"liveness_404_uses_health", {{"routes", {{"/api/liveness", {{"status", 404}}}}}}, true},
        {"liveness_500", {{"routes", {{"/api/liveness", {{"status", 500}}}}}}, false},
        {"both_404", {{"routes", {{"/api/liveness", {{"status", 404}}}, {"/api/health", {{"status", 404}}}}}}, false},
        {"other_install", {{"backend", {{"root_id", "foreign"}}}}, false},
        {"other_token", {{"backend", {{"owner", "wrong_digest"}}}}, false},
        {"upper_digest", {{"backend", {{"owner", "upper_digest"}}}}, false},
        {"no_owner_block", {{"backend", {{"owner", "none"}}}}, false},
        {"other_kind", {{"backend", {{"owner_kind", "electron"}}}}, false},
        {"other_service", {{"backend", {{"fields", {{"service", "Something Else"}}}}}}, false},
        {"not_healthy", {{"backend", {{"fields", {{"status", "starting"}}}}}}, false},
        {"block_reason", {{"backend", {{"fields", {{"desktop_protocol_version", 2}}}}}}, false},
        {"unreadable",
         {{"routes", {{"/api/liveness", {{"raw", "{\"status\": \"alive\", \"status\": \"alive\"}"}}}}}},
         false},
    };
    for (const auto& c : cases) {
        fake_->write_scenario(c.scenario);
        EXPECT_EQ(owner::verifies_exact_port_blocking(state_, server_->port()), c.verifies) << c.name;
    }
}

TEST_F(LiveFakeControl, BearerShutdownStopsTheServer) {
    ASSERT_TRUE(owner::exact_port_http_shutdown_blocking(server_->port(), fake_->home).has_value());
    EXPECT_TRUE(lf::wait_port_closed(server_->port()));
    auto shutdowns = requests_to("/api/shutdown");
    ASSERT_EQ(shutdowns.size(), 1u);
    EXPECT_EQ(shutdowns[0]["headers"]["Authorization"].get<std::string>().rfind("Bearer fake-access-", 0), 0u);
    auto login = requests_to("/api/auth/desktop-login");
    ASSERT_FALSE(login.empty());
    EXPECT_EQ(login.back()["body"], R"({"secret":"the-secret"})");
    EXPECT_EQ(login.back()["headers"]["Content-Type"], "application/json");
}

// Answers of a streaming server stack: chunked login, liveness and shutdown.
TEST_F(LiveFakeControl, ChunkedAnswersVerifyAndStopTheServer) {
    fake_->write_scenario({{"serve", {{"transfer", "chunked"}}}});
    const auto shutdowns_before = requests_to("/api/shutdown").size();
    auto liveness = owner::http_request_blocking(server_->port(), "GET", "/api/liveness", std::nullopt, "");
    ASSERT_TRUE(liveness.has_value()) << liveness.error().text;
    EXPECT_EQ(liveness->status, 200);
    EXPECT_TRUE(owner::parse_desktop_liveness(liveness->body).has_value()) << liveness->body;
    ASSERT_TRUE(owner::exact_port_http_shutdown_blocking(server_->port(), fake_->home).has_value());
    EXPECT_TRUE(lf::wait_port_closed(server_->port()));
    EXPECT_EQ(requests_to("/api/shutdown").size(), shutdowns_before + 1);
}

TEST_F(LiveFakeControl, MultiLoginShutdownUsesTheSecretRoute) {
    fake_->write_scenario({{"login", {{"mode", "multi"}}}});
    ASSERT_TRUE(owner::exact_port_http_shutdown_blocking(server_->port(), fake_->home).has_value());
    EXPECT_TRUE(lf::wait_port_closed(server_->port()));
    auto shutdowns = requests_to("/api/desktop/shutdown");
    ASSERT_EQ(shutdowns.size(), 1u);
    EXPECT_EQ(shutdowns[0]["headers"]["X-Desktop-Secret"], "the-secret");
}

TEST_F(LiveFakeControl, ShutdownFailureTexts) {
    struct Case {
        const char* name;
        Json scenario;
        std::string error;
    };
    const Case cases[] = {
        {"secret_rejected", {{"login", {{"secret", "another"}}}}, "desktop auth secret rejected"},
        {"login_500",
         {{"routes", {{"/api/auth/desktop-login", {{"status", 500}}}}}},
         "desktop login returned HTTP 500"},
        {"login_invalid",
         {{"routes", {{"/api/auth/desktop-login", {{"raw", "{\"ok\":true}"}}}}}},
         "desktop login response invalid: desktop_auth_token_response_invalid"},
        {"shutdown_401", {{"routes", {{"/api/shutdown", {{"status", 401}}}}}}, "shutdown returned HTTP 401"},
    };
    for (const auto& c : cases) {
        fake_->write_scenario(c.scenario);
        auto stopped = owner::exact_port_http_shutdown_blocking(server_->port(), fake_->home);
        ASSERT_FALSE(stopped.has_value()) << c.name;
        EXPECT_EQ(stopped.error(), c.error) << c.name;
        EXPECT_EQ(stopped.error().find("the-secret"), std::string::npos);
    }
}

TEST_F(LiveFakeControl, A202ShutdownCountsAsDoneAndTheTrailingNewlineIsNotSent) {
    fake_->write_desktop_secret("the-secret\n");
    fake_->write_scenario({{"routes", {{"/api/shutdown", {{"status", 202}}}}}});
    ASSERT_TRUE(owner::exact_port_http_shutdown_blocking(server_->port(), fake_->home).has_value());
    EXPECT_EQ(requests_to("/api/auth/desktop-login").back()["body"], R"({"secret":"the-secret"})");
    EXPECT_TRUE(lf::wait_port_closed(server_->port()));
}

TEST_F(LiveFakeControl, NoSecretFile) {
    std::filesystem::remove(fake_->lumora / "auth" / ".desktop_secret");
    auto stopped = owner::exact_port_http_shutdown_blocking(server_->port(), fake_->home);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), "desktop auth secret not found");
    EXPECT_EQ(owner::exact_port_http_shutdown_blocking(server_->port(), std::nullopt).error(),
              "desktop auth secret not found");
}

TEST_F(LiveFakeControl, NothingListening) {
    const auto port = fb::free_loopback_port();
    EXPECT_FALSE(owner::verifies_exact_port_blocking(state_, port));
    auto stopped = owner::exact_port_http_shutdown_blocking(port, fake_->home);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().rfind("connect to 127.0.0.1:", 0), 0u);
}

}  // namespace
