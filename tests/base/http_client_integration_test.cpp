// The HTTP client against real loopback servers: redirects are answers
// unless allowed, loopback-only refuses hosts however the URL disguises
// them, bodies are capped, streamed and timed out when they stall.
#include "base/http_client.hpp"
#include "base/url.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quon_lumora::http {
namespace {

// A one-connection-at-a-time server on 127.0.0.1 that answers every request
// with `answer(request_text)`; an empty answer keeps the connection open
// without a byte until the server stops.
class LoopbackServer {
public:
    explicit LoopbackServer(std::function<std::string(const std::string&)> answer) : answer_(std::move(answer)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroing leaves the port at 0, which asks the kernel for any free one; getsockname below
        // reads back which it chose. Tests can thus run side by side.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 8);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, once the listener and port are set. The socket already listens, so a
        // client may connect as soon as the constructor returns.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        stopping_ = true;
        // Closing a socket does not wake a thread blocked in accept on Linux, but shutting it down
        // does; serve() then returns and the join can finish. A connection held silent must first
        // be ended by its client.
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
    }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::uint16_t port() const { return port_; }

private:
    void serve() {
        while (!stopping_) {
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            // Reads up to the blank line that ends the headers. Content-Length is not followed, so
            // `answer_` may see a request body in part or not at all.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = read(client, buffer, sizeof buffer);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            const std::string reply = answer_(request);
            if (reply.empty()) {
                // Hold the connection silent until the client gives up.
                while (read(client, buffer, sizeof buffer) > 0) {
                }
            } else {
                std::size_t sent = 0;
                while (sent < reply.size()) {
                    // One send may take only part of a large reply, hence the loop. MSG_NOSIGNAL
                    // turns a client that hung up early, as on a capped body, into an error return
                    // instead of a SIGPIPE that would kill the test program.
                    const ssize_t wrote = send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                    if (wrote <= 0) break;
                    sent += static_cast<std::size_t>(wrote);
                }
            }
            close(client);
        }
    }

    // Called on the server thread, so whatever a test captures by reference must be declared
    // before the server and so outlive it.
    std::function<std::string(const std::string&)> answer_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the destructor sets it while the server thread reads it.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

Request get(const std::string& url) {
    Request request;
    request.url = url;
    return request;
}

// `extra` must be whole header lines, each ending in \r\n, as it is inserted verbatim.
// "Connection: close" matches serve(), which closes after every reply.
std::string ok(const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
           "Connection: close\r\n\r\n" + body;
}

TEST(HttpClient, CollectsBodyAndLowerCaseHeaders) {
    LoopbackServer server([](const std::string&) { return ok("hello", "X-Thing: Value\r\n"); });
    auto answer = fetch(get(server.url("/a")));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "hello");
    EXPECT_EQ(answer->header("x-thing"), "Value");
}

TEST(HttpClient, RedirectIsAnAnswerUnlessAllowed) {
    LoopbackServer target([](const std::string&) { return ok("target"); });
    const std::string location = target.url("/t");
    LoopbackServer server([&](const std::string&) {
        return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    });
    // Without an allow_redirect callback the 302 itself is the successful answer, and its target
    // is only reported.
    auto answer = fetch(get(server.url()));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(answer->redirect_url, location);

    Request followed = get(server.url());
    followed.allow_redirect = [](std::string_view url) { return url::is_loopback_url(url); };
    auto after = fetch(followed);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(after->body, "target");

    Request refused = get(server.url());
    // A callback that says no turns the redirect into a failure, unlike having no callback, where
    // the 302 is handed back.
    refused.allow_redirect = [](std::string_view) { return false; };
    auto outcome = perform(refused);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, FailureKind::RefusedHost);
}

TEST(HttpClient, LoopbackOnlyRefusesDisguisedHosts) {
    LoopbackServer server([](const std::string&) { return ok("x"); });
    const std::string port = std::to_string(server.port());
    // In order: the loopback address as user name in front of the real host, a plain outside host,
    // a private address that is not loopback, and the loopback address as leading labels of a
    // longer host name.
    const std::vector<std::string> disguised = {"http://127.0.0.1@example.com:" + port + "/", "http://example.com/",
                                                "http://10.0.0.1:" + port + "/", "http://127.0.0.1.example.com/"};
    for (const std::string& url : disguised) {
        Request request = get(url);
        request.loopback_only = true;
        auto outcome = perform(request);
        ASSERT_FALSE(outcome) << url;
        EXPECT_EQ(outcome.error().kind, FailureKind::RefusedHost) << url;
    }
    Request local = get("http://localhost:" + port + "/");
    local.loopback_only = true;
    auto allowed = perform(local);
    ASSERT_TRUE(allowed) << allowed.error().text;
    EXPECT_EQ(allowed->body, "x");
    EXPECT_TRUE(url::is_loopback_url("http://[::1]:80/"));
    EXPECT_FALSE(url::is_loopback_url("http://user:pw@example.com/"));
    // The URL names no remote host, yet a scheme other than HTTP does not count as loopback.
    EXPECT_FALSE(url::is_loopback_url("file:///etc/passwd"));
}

TEST(HttpClient, BodyCapAndStreaming) {
    const std::string big(300'000, 'b');
    LoopbackServer server([&](const std::string&) { return ok(big); });
    Request small = get(server.url());
    small.max_body_bytes = 1000;
    auto capped = perform(small);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().kind, FailureKind::TooLarge);

    std::size_t streamed = 0;
    std::uint64_t last_progress = 0;
    std::optional<std::uint64_t> total;
    // The copy keeps the 1000-byte cap, yet all 300,000 bytes arrive below: the cap limits a body
    // collected in memory, not one handed to on_body.
    Request request = small;
    request.on_body = [&](std::string_view chunk) -> Status {
        streamed += chunk.size();
        return {};
    };
    request.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> announced) {
        // `received` is a running total rather than a chunk size, so its last value equals the
        // whole body. `announced` matches the Content-Length sent by ok().
        last_progress = received;
        total = announced;
    };
    auto answer = perform(request);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(streamed, big.size());
    EXPECT_TRUE(answer->body.empty());
    EXPECT_EQ(last_progress, big.size());
    EXPECT_EQ(total, big.size());

    Request aborted = get(server.url());
    // An error returned from on_body stops the transfer, and its text reaches the caller unchanged
    // under the kind Aborted.
    aborted.on_body = [](std::string_view) -> Status { return fail("disk full"); };
    auto stopped = perform(aborted);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, FailureKind::Aborted);
    EXPECT_EQ(stopped.error().text, "disk full");
}

TEST(HttpClient, StalledAnswerEndsAtTheReadTimeout) {
    LoopbackServer server([](const std::string&) { return std::string(); });
    Request request = get(server.url());
    request.total_timeout = std::chrono::milliseconds(0);
    // The server never sends a byte, so only a limit on the client's side can end this request.
    // The client's hang-up then also releases the server thread for its join.
    request.read_timeout = std::chrono::milliseconds(300);
    auto outcome = perform(request);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, FailureKind::Timeout);
}

TEST(HttpClient, PostsBodyAndHeaders) {
    // Written on the server thread before the reply is sent, and read here only after fetch has
    // returned with that reply.
    std::string seen;
    LoopbackServer server([&](const std::string& request) {
        seen = request;
        return ok("{}");
    });
    Request request = get(server.url("/p"));
    request.method = "POST";
    request.headers = {{"apikey", "k"}};
    request.body = "a=b";
    auto answer = fetch(request);
    ASSERT_TRUE(answer) << answer.error();
    // Only the request line and a header are checked, since the server may answer before it has
    // read the body.
    EXPECT_NE(seen.find("POST /p HTTP/1.1"), std::string::npos);
    EXPECT_NE(seen.find("apikey: k"), std::string::npos);
}

TEST(HttpClient, ConnectionRefusedIsAConnectFailure) {
    std::string url;
    {
        // The inner scope destroys the server, which closes its listener. The URL then points at a
        // port that was just in use and has no listener any more.
        LoopbackServer server([](const std::string&) { return ok(""); });
        url = server.url();
    }
    auto outcome = perform(get(url));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, FailureKind::Connect);
}

}  // namespace
}  // namespace quon_lumora::http
