// A loopback server that answers each connection with the next scripted
// answer, byte for byte, and keeps every request it received. For the cases
// a real backend cannot be made to show: broken answers, stalls, a login
// that fails only for the real secret.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quon_lumora::testing {

struct ScriptedAnswer {
    std::string bytes;         // written as they stand
    bool close_after = true;   // false: keep the connection open (a stall)
    bool read_request = true;  // false: answer without reading the request
};

// "HTTP/1.1 {status} X\r\nContent-Length: n\r\n\r\n{body}".
ScriptedAnswer http_answer(int status, const std::string& body);

class ScriptedHttpServer {
public:
    ScriptedHttpServer();
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Answers are used in order; with none left a connection is closed at once.
    void push(ScriptedAnswer answer);
    // The raw requests, in order of arrival.
    std::vector<std::string> requests() const;
    // Waits until `count` requests have arrived; false on time-out.
    bool wait_requests(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    void run();
    void serve(int fd, const ScriptedAnswer& answer);

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::deque<ScriptedAnswer> answers_;
    std::vector<std::string> requests_;
    std::vector<int> held_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace quon_lumora::testing
