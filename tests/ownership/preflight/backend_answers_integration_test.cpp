// The port sweep's health read against answers a listener on a candidate
// port can give: any local user can listen there.
#include "ownership/preflight/backend_answers.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/loopback.hpp"
#include "support/fake_backend.hpp"
#include "support/scripted_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// A socket listening on a free loopback port that never accepts: the
// connection completes in the kernel's queue and nothing ever answers.
struct SilentListener {
    posix::UniqueFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    std::uint16_t port = 0;
    SilentListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket.get(), 4) != 0 ||
            ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "could not listen on loopback";
            return;
        }
        port = ntohs(address.sin_port);
    }
};

TEST(SweepHealthRead, OnlyPortsThatDoNotRefuseAreLeftForTheHealthRead) {
    SilentListener silent;
    ASSERT_NE(silent.port, 0);
    const auto closed_a = testing::fake_backend::free_loopback_port();
    const auto closed_b = testing::fake_backend::free_loopback_port();
    const std::vector<std::uint16_t> ports = {closed_a, silent.port, closed_b};
    const auto candidates = posix::loopback_ports_not_refused(ports, 5s);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates.front().port, silent.port);
    // The kernel completes the connection in the listener's queue: it is
    // handed over for the request.
    EXPECT_TRUE(candidates.front().connected);
}

TEST(SweepHealthRead, TheSweepReadsTheBackendBesideClosedPorts) {
    testing::ScriptedHttpServer server;
    // One answer: the sweep's look at the port and its health read are one
    // connection.
    server.push(testing::http_answer(200, healthy_body));
    SweepOptions options;
    options.timeout = 5s;
    options.ports = {testing::fake_backend::free_loopback_port(), server.port(),
                     testing::fake_backend::free_loopback_port()};
    const auto found = probe_backend_ports(options);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().first, server.port());
    EXPECT_EQ(found.front().second.version, "1.2.3");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests.front().starts_with("GET /api/health HTTP/1.1\r\n")) << requests.front();
}

}  // namespace
}  // namespace quon_lumora::ownership::preflight::backend_answers
