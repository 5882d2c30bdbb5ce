// The port sweep's health read against answers a listener on a candidate
// port can give: any local user can listen there.
#include "ownership/preflight/backend_answers.hpp"
#include "support/scripted_http.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quon_lumora::ownership::preflight::backend_answers {
namespace {

using namespace std::chrono_literals;

const std::string healthy_body =
    R"({"status":"healthy","service":"Morvane UI Backend","version":"1.2.3","supports_desktop_auth":true})";

TEST(SweepHealthRead, DeeplyNestedAnswerIsNoBackend) {
    testing::ScriptedHttpServer server;
    const std::string deep = std::string(48'000, '[') + std::string(48'000, ']');
    server.push(testing::http_answer(200, deep));
    server.push(testing::http_answer(200, R"({"status":"healthy","service":"Morvane UI Backend","x":)" + deep + "}"));
    EXPECT_FALSE(backend_health(server.port(), 5s));
    EXPECT_FALSE(backend_health(server.port(), 5s));
    server.push(testing::http_answer(200, healthy_body));
    auto health = backend_health(server.port(), 5s);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->version, "1.2.3");
}

}  // namespace
}  // namespace quon_lumora::ownership::preflight::backend_answers
