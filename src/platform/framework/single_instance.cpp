#include "platform/framework/single_instance.hpp"

#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "platform/framework/deep_link.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/modes.hpp"
#include "platform/posix/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>

namespace quon_lumora::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long the listener rests once the descriptor limit is reached.
constexpr std::chrono::milliseconds accept_back_off{100};

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Sends our arguments to the running copy; true when it took them. Every
// step is bounded: a copy that is frozen, or too busy to answer, counts as
// not there.
bool hand_over(const std::filesystem::path& socket_path, const AppHandle& app) {
    auto address = socket_address(socket_path);
    if (!address) return false;
    posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    set_timeouts(fd.get(), hand_over_timeout);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return false;
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    const std::string message = Json{{"args", app.args()}, {"cwd", ec ? "" : cwd.string()}}.dump(
        -1, ' ', false, Json::error_handler_t::replace);
    std::string_view rest(message);
    while (!rest.empty()) {
        ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(fd.get(), SHUT_WR);
    char ack = 0;
    for (;;) {
        ssize_t n = ::recv(fd.get(), &ack, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 1) return true;
        break;
    }
    // Giving up. Once reading is shut, the running copy can no longer write
    // its answer, and it acts only on an answer it could write: one that
    // came before is still read here, so exactly one copy takes the link.
    ::shutdown(fd.get(), SHUT_RD);
    for (;;) {
        ssize_t n = ::recv(fd.get(), &ack, 1, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return n == 1;
    }
}

}  // namespace

Result<HandOver> parse_hand_over(std::string_view text) {
    auto message = json::parse_strict(text);
    if (!message) return fail("the message is not valid JSON: " + message.error());
    if (!message->is_object()) return fail("the message is not an object");
    HandOver out;
    auto args = message->find("args");
    if (args == message->end() || !args->is_array()) return fail("the message has no argument list");
    for (const auto& item : *args) {
        if (!item.is_string()) return fail("an argument is not a string");
        out.args.push_back(item.get<std::string>());
    }
    QL_TRY_ASSIGN(auto cwd, json::optional_string(*message, "cwd"));
    out.cwd = cwd.value_or("");
    return out;
}

namespace {

struct Client {
    posix::UniqueFd fd;
    std::string received;
    Clock::time_point deadline;
};

void deliver(AppHandle app, const SecondInstanceCallback& callback, HandOver hand_over) {
    app.post([app, callback, hand_over = std::move(hand_over)]() mutable {
        deep_link::handle_launch_arguments(app, hand_over.args);
        if (callback) callback(app, hand_over.args, hand_over.cwd);
    });
}

// Reads what one client has sent so far; true when the client is done with
// (answered or dropped).
bool read_client(Client& client, AppHandle& app, const SecondInstanceCallback& callback) {
    char buffer[16384];
    for (;;) {
        ssize_t n = ::recv(client.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n < 0) return true;
        if (n == 0) break;
        client.received.append(buffer, static_cast<std::size_t>(n));
        if (client.received.size() > hand_over_max_bytes) {
            log::warn("single instance: ignored a hand-over larger than {} bytes", hand_over_max_bytes);
            return true;
        }
    }
    auto message = parse_hand_over(client.received);
    if (!message) {
        log::warn("single instance: ignored a hand-over: {}", message.error());
        return true;
    }
    // The answer first: a second launch that has given up (it waited past
    // its time-out, say, while this copy was frozen or at its descriptor
    // limit) runs on its own, and its hand-over must not be acted on twice.
    const char ack = 1;
    ssize_t sent = 0;
    do {
        sent = ::send(client.fd.get(), &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent != 1) {
        log::warn("single instance: dropped a hand-over whose second launch no longer waits for it");
        return true;
    }
    deliver(app, callback, std::move(*message));
    return true;
}

// Serves every client side by side: a client that never finishes is dropped
// at its deadline and holds up no other.
void serve(posix::UniqueFd listener, AppHandle app, const SecondInstanceCallback& callback) {
    std::list<Client> clients;
    // At the descriptor limit the pending connection stays queued and the
    // listener stays readable: accepting again at once would spin a core.
    // The listener rests a while instead; the clients already taken go on.
    Clock::time_point accept_resumes{};
    for (;;) {
        std::vector<pollfd> fds;
        auto now = Clock::now();
        const bool resting = now < accept_resumes;
        fds.push_back(pollfd{resting ? -1 : listener.get(), POLLIN, 0});
        int timeout_ms = -1;
        if (resting) {
            timeout_ms = static_cast<int>(
                std::max<long long>(std::chrono::ceil<std::chrono::milliseconds>(accept_resumes - now).count(), 0));
        }
        for (auto& client : clients) {
            fds.push_back(pollfd{client.fd.get(), POLLIN, 0});
            auto left = std::chrono::ceil<std::chrono::milliseconds>(client.deadline - now).count();
            left = std::max<long long>(left, 0);
            if (timeout_ms < 0 || left < timeout_ms) timeout_ms = static_cast<int>(left);
        }
        int ready = ::poll(fds.data(), fds.size(), timeout_ms);
        if (ready < 0 && errno != EINTR) {
            log::error("single instance: poll failed: {}", posix::errno_text(errno));
            return;
        }
        now = Clock::now();
        std::size_t index = 1;
        for (auto it = clients.begin(); it != clients.end(); ++index) {
            const bool readable = ready > 0 && (fds[index].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            bool done = readable && read_client(*it, app, callback);
            if (!done && now >= it->deadline) {
                log::warn("single instance: dropped a hand-over that did not finish in time");
                done = true;
            }
            it = done ? clients.erase(it) : std::next(it);
        }
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
            posix::UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (client) {
                clients.push_back(Client{std::move(client), {}, Clock::now() + hand_over_timeout});
            } else if (errno == EMFILE || errno == ENFILE) {
                accept_resumes = Clock::now() + accept_back_off;
            } else if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
                log::error("single instance: accept failed: {}", posix::errno_text(errno));
                return;
            }
        }
    }
}

// Binds the socket inside a fresh private folder, gives it mode 0600 there
// and only then moves it into place, so it is never reachable with the
// umask's looser mode.
Result<posix::UniqueFd> listen_private(const std::filesystem::path& socket_path) {
    std::string staging = (socket_path.parent_path() / ".instance-XXXXXX").string();
    if (::mkdtemp(staging.data()) == nullptr) return fail(posix::errno_text(errno));
    const std::filesystem::path staged = std::filesystem::path(staging) / "s";
    auto cleanup = [&] {
        ::unlink(staged.c_str());
        ::rmdir(staging.c_str());
    };
    auto address = socket_address(staged);
    if (!address) {
        cleanup();
        return fail("the runtime folder's path is too long for a socket");
    }
    posix::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::chmod(staged.c_str(), 0600) != 0 || ::listen(listener.get(), 16) != 0 ||
        ::rename(staged.c_str(), socket_path.c_str()) != 0) {
        const int error = errno;
        cleanup();
        return fail(posix::errno_text(error));
    }
    cleanup();
    return listener;
}

}  // namespace

std::filesystem::path instance_socket_path(const Paths& paths, const AppContext& context) {
    return paths.runtime_dir / (context.identifier + ".instance.sock");
}

Plugin single_instance_plugin(SecondInstanceCallback callback) {
    return Plugin{"single-instance", [callback = std::move(callback)](AppHandle& app) -> Status {
                      const auto& dir = app.paths().runtime_dir;
                      may_fail(posix::create_directories_with_modes(dir, posix::private_dir_mode),
                               "a folder that cannot be made fails the lock's open just below");
                      const auto lock_path = dir / (app.context().identifier + ".instance.lock");
                      const auto socket_path = instance_socket_path(app.paths(), app.context());

                      auto lock = posix::try_lock_exclusive(lock_path);
                      if (!lock) {
                          if (lock.error().kind == posix::LockFailure::Busy && hand_over(socket_path, app)) {
                              std::fflush(stdout);
                              ::_exit(0);
                          }
                          // No running copy could take over: start normally.
                          return {};
                      }
                      // The lock is held for the life of the process.
                      static posix::FileLock held;
                      held = std::move(*lock);

                      // Only the lock holder replaces a socket left by a copy
                      // that ended without removing it.
                      auto listener = listen_private(socket_path);
                      if (!listener) {
                          log::warn("single instance: could not listen for a second launch: {}", listener.error());
                          return {};
                      }
                      auto fd = std::make_shared<posix::UniqueFd>(std::move(*listener));
                      return start_named_thread("single-instance",
                                                [fd, app, callback] { serve(std::move(*fd), app, callback); });
                  }};
}

}  // namespace quon_lumora::platform
