/*
 * Accepts loopback connections on one background thread and plays the queued answers back to them,
 * one connection at a time. run() takes the next answer when it accepts a connection, and serve()
 * reads the request, records it and then writes the answer. The test's thread and the server's
 * share the queue, the recorded requests and the stop flag under mutex_. Answers must be pushed
 * before the client connects.
 */
#include "support/scripted_http.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace quon_lumora::testing {

ScriptedAnswer http_answer(int status, const std::string& body) {
    return ScriptedAnswer{
        fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status, body.size(), body)};
}

ScriptedHttpServer::ScriptedHttpServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in `addr` is still zero, so bind lets the system choose one, and getsockname writes
    // the choice back into `addr`.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("scripted server: could not listen");
    port_ = ntohs(addr.sin_port);
    // The thread starts last, once the socket listens and port_ is set.
    thread_ = std::thread([this] { run(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The join comes before any close, so the thread cannot use a descriptor that is gone. After
    // it held_ has no other user and needs no lock.
    thread_.join();
    ::close(listen_fd_);
    for (int fd : held_) ::close(fd);
}

void ScriptedHttpServer::push(ScriptedAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
}

std::vector<std::string> ScriptedHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool ScriptedHttpServer::wait_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void ScriptedHttpServer::run() {
    for (;;) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 50 ms limit makes the loop look at stopping_ regularly even when nobody connects.
        int rc = ::poll(&p, 1, 50);
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        if (rc <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ScriptedAnswer answer;
        bool have = false;
        {
            std::lock_guard lock(mutex_);
            if (!answers_.empty()) {
                answer = std::move(answers_.front());
                answers_.pop_front();
                have = true;
            }
        }
        // A connection that finds no answer queued is not recorded in requests_, so wait_requests
        // does not count it.
        if (!have) {
            ::close(fd);
            continue;
        }
        serve(fd, answer);
    }
}

void ScriptedHttpServer::serve(int fd, const ScriptedAnswer& answer) {
    std::string request;
    if (answer.read_request) {
        char buffer[4096];
        std::size_t wanted = std::string::npos;
        // `wanted` is unknown until the blank line has arrived, then it is the size of the whole
        // request. With 80 bytes before the blank line and a Content-Length of 5 it is 80 + 4 + 5
        // = 89. Without that header the request ends at the blank line.
        while (wanted == std::string::npos || request.size() < wanted) {
            pollfd p{fd, POLLIN, 0};
            // Two seconds of silence end the read, and whatever has arrived is still recorded and
            // answered.
            if (::poll(&p, 1, 2000) <= 0) break;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
            auto end = request.find("\r\n\r\n");
            if (end != std::string::npos && wanted == std::string::npos) {
                std::size_t length = 0;
                auto at = request.find("Content-Length: ");
                if (at != std::string::npos && at < end) length = std::stoul(request.substr(at + 16));
                wanted = end + 4 + length;
            }
        }
    }
    {
        std::lock_guard lock(mutex_);
        // Recorded before the answer goes out, so a client that has its answer can rely on finding
        // its request here. With read_request false an empty string is stored, which still counts.
        requests_.push_back(request);
    }
    arrived_.notify_all();
    std::size_t sent = 0;
    while (sent < answer.bytes.size()) {
        // MSG_NOSIGNAL turns a client that hung up into an error return. Without it SIGPIPE would
        // end the whole test process.
        ssize_t n = ::send(fd, answer.bytes.data() + sent, answer.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    if (answer.close_after) {
        ::close(fd);
    } else {
        std::lock_guard lock(mutex_);
        held_.push_back(fd);
    }
}

}  // namespace quon_lumora::testing
