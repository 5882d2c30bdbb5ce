/*
 * Lets the first launch keep running and passes later launches' arguments to it. The file lock,
 * not the socket, decides who is first, so its holder can unlink a left-over socket file that
 * would make bind fail. A launch that finds the lock busy connects, sends one JSON message and
 * exits only after an acknowledging byte. The holder's thread reads each message, acknowledges it
 * and posts the callback to the app. Whenever the handover fails, the launch goes on as a normal
 * start.
 */
#include "platform/single_instance.hpp"

#include "log.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/process.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace quon_lumora::platform {

namespace {

// None when the path and its terminating zero do not fit sun_path: with the 108 bytes Linux has
// there, 107 characters pass and 108 do not.
std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Sends our arguments to the running copy; true when it took them.
bool hand_over(const std::filesystem::path& socket_path, const AppHandle& app) {
    auto address = socket_address(socket_path);
    if (!address) return false;
    posix::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return false;
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    std::string message = Json{{"args", app.args()}, {"cwd", ec ? "" : cwd.string()}}.dump() + "\n";
    std::string_view rest(message);
    while (!rest.empty()) {
        // MSG_NOSIGNAL turns a peer that has closed into an error return; otherwise SIGPIPE would
        // end this process instead of letting it start normally.
        ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(fd.get(), SHUT_WR);
    // The write side is shut down first because serve reads until end of file before it answers;
    // without that, both ends would wait for each other. A connection closed without the byte
    // makes recv return 0, which counts as not taken.
    char ack = 0;
    return ::recv(fd.get(), &ack, 1, 0) == 1;
}

// Handles one client at a time on its own thread, for as long as accept works. The callback is not
// run here but posted through the app handle.
void serve(int listener, AppHandle app, SecondInstanceCallback callback) {
    for (;;) {
        posix::UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            log::error("single instance: accept failed: {}", posix::errno_text(errno));
            return;
        }
        auto text = posix::read_all(client.get());
        if (!text) continue;
        // With exceptions off, bad JSON gives a discarded value, which is not an object. The
        // launch is then still acknowledged and posted, with no arguments and an empty cwd.
        Json message = Json::parse(*text, nullptr, false);
        std::vector<std::string> args;
        std::string cwd;
        if (message.is_object()) {
            if (auto a = message.find("args"); a != message.end() && a->is_array()) {
                for (const auto& item : *a) {
                    if (item.is_string()) args.push_back(item.get<std::string>());
                }
            }
            if (auto c = message.find("cwd"); c != message.end() && c->is_string()) cwd = c->get<std::string>();
        }
        const char ack = 1;
        (void)::send(client.get(), &ack, 1, MSG_NOSIGNAL);
        app.post([app, callback, args = std::move(args), cwd = std::move(cwd)]() mutable {
            callback(app, args, cwd);
        });
    }
}

}  // namespace

Plugin single_instance_plugin(SecondInstanceCallback callback) {
    return Plugin{"single-instance", [callback](AppHandle& app) -> Status {
                      const auto& dir = app.paths().runtime_dir;
                      std::error_code ec;
                      std::filesystem::create_directories(dir, ec);
                      const auto lock_path = dir / (app.context().identifier + ".instance.lock");
                      const auto socket_path = dir / (app.context().identifier + ".instance.sock");

                      auto lock = posix::try_lock_exclusive(lock_path);
                      if (!lock) {
                          // Only a busy lock means that another copy may be there; any other lock
                          // failure skips the handover and starts normally.
                          if (lock.error().kind == posix::LockFailure::Busy && hand_over(socket_path, app)) {
                              // _exit does not flush stdio buffers, so pending output is written
                              // out first.
                              std::fflush(stdout);
                              ::_exit(0);
                          }
                          // No running copy could take over: start normally.
                          return {};
                      }
                      // The lock is held for the life of the process.
                      static posix::FileLock held;
                      // Moved into a static because the local lock would end with this function,
                      // and the next launch would then find it free.
                      held = std::move(*lock);

                      auto address = socket_address(socket_path);
                      if (!address) return {};
                      ::unlink(socket_path.c_str());
                      posix::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
                      if (!listener ||
                          ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
                          ::listen(listener.get(), 8) != 0) {
                          // The start still succeeds with the lock held: later launches find it
                          // busy, fail to connect and start normally.
                          log::warn("single instance: could not listen for a second launch: {}",
                                    posix::errno_text(errno));
                          return {};
                      }
                      // The descriptor must outlast this function, so it is released from its
                      // owner and handed to the serving thread as a plain number.
                      const int fd = listener.release();
                      return start_named_thread("single-instance",
                                                [fd, app, callback] { serve(fd, app, callback); });
                  }};
}

}  // namespace quon_lumora::platform
