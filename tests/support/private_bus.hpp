// A private D-Bus session bus for tests (a real dbus-daemon) and fake
// services on it, served by GDBus on a thread of their own: each call is
// recorded and answered by the test's handler. Header-only: only the tests
// that link GIO (the gtk_* ones) include it.
#pragma once

#include "platform/posix/process.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quon_lumora::testing {

// A dbus-daemon of the test's own, ended with the object; the real session
// bus is never touched. `running()` is false when it could not be started
// or printed no address within 30 s.
class DbusDaemon {
public:
    // Reads the daemon's output until the first newline and keeps the text before it as the
    // address. A failed spawn, an ended output or the deadline leaves address_ empty, which is
    // what running() tests.
    DbusDaemon() {
        posix::SpawnOptions options;
        options.program = "dbus-daemon";
        // --nofork keeps the daemon the direct child, so the signals and waits in the destructor
        // reach it; --print-address=1 writes the address to descriptor 1, the pipe read below.
        options.args = {"--session", "--nofork", "--nopidfile", "--print-address=1"};
        options.stdout_mode = posix::Stdio::Pipe;
        options.stderr_mode = posix::Stdio::Null;
        auto child = posix::spawn(options);
        if (!child) return;
        child_ = std::move(*child);
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd fd{child_.stdout_pipe.get(), POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) continue;
            char buffer[512];
            const ssize_t n = ::read(child_.stdout_pipe.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        if (auto end = text.find('\n'); end != std::string::npos) address_ = text.substr(0, end);
    }
    ~DbusDaemon() {
        if (child_.pid() <= 0) return;
        (void)child_.signal(SIGTERM);
        // Neither an error from the wait nor a missing status after 10 seconds proves that the
        // daemon has ended, so both lead to SIGKILL and a blocking wait.
        if (auto ended = child_.wait_for(std::chrono::seconds(10)); !ended || !*ended) {
            (void)child_.signal(SIGKILL);
            (void)child_.wait();
        }
    }
    DbusDaemon(const DbusDaemon&) = delete;
    DbusDaemon& operator=(const DbusDaemon&) = delete;

    bool running() const { return !address_.empty(); }
    const std::string& address() const { return address_; }

private:
    posix::Child child_;
    std::string address_;
};

struct BusCall {
    std::string path;
    std::string interface;
    std::string method;
    std::string args;  // g_variant_print of the parameters
};

// Calls arrive on the thread that runs loop_, and handlers execute there, while tests use the
// public methods from their own thread. The two sides meet in calls_, which mutex_ guards. own,
// serve and emit work on connection_ and so need ready() to be true.
class PrivateBus {
public:
    // Answers a call: a reply tuple (or nullptr for an empty one), or an
    // error when `error` is set.
    struct Answer {
        // A floating tuple, as g_variant_new returns it, is consumed when the reply is sent, so
        // the handler needs no unref.
        GVariant* reply = nullptr;
        std::string error;
    };
    using Handler = std::function<Answer(const BusCall&)>;

    PrivateBus() {
        if (!daemon_.running()) return;
        address_ = daemon_.address();
        if (address_.empty()) return;
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        // The thread refers to this local promise, so the constructor must not return before the
        // wait below has ended.
        std::promise<void> ready;
        thread_ = std::thread([this, &ready] {
            // GDBus delivers callbacks through the thread-default context, so context_ has to be
            // in place before the connection is made.
            g_main_context_push_thread_default(context_);
            connection_ = g_dbus_connection_new_for_address_sync(
                address_.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            // Set after a failed connection too, which leaves connection_ null and ready() false
            // instead of blocking the constructor.
            ready.set_value();
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
        ready.get_future().wait();
    }

    ~PrivateBus() {
        if (loop_ != nullptr) {
            g_main_loop_quit(loop_);
            // After the join no handler can run any more; only then may the objects be deleted,
            // because on_call uses them through a raw pointer.
            thread_.join();
            for (auto* object : objects_) delete object;
            if (connection_ != nullptr) {
                g_dbus_connection_close_sync(connection_, nullptr, nullptr);
                g_object_unref(connection_);
            }
            g_main_loop_unref(loop_);
            g_main_context_unref(context_);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ready() const { return connection_ != nullptr; }
    const std::string& address() const { return address_; }

    // Takes `name` on the bus; true when this connection owns it.
    bool own(const std::string& name) {
        GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (reply == nullptr) return false;
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        return result == 1;
    }

    // Serves the interface described by `xml` (one <node> with one
    // <interface>) at `path`.
    bool serve(const std::string& path, const std::string& xml, Handler handler) {
        auto* object = new Object{this, std::move(handler), g_dbus_node_info_new_for_xml(xml.c_str(), nullptr)};
        // Stored before the check, so the destructor frees the object even when the XML did not
        // parse.
        objects_.push_back(object);
        if (object->info == nullptr) return false;
        std::promise<guint> registered;
        auto job = [&] {
            static const GDBusInterfaceVTable vtable{&Object::on_call, nullptr, nullptr, {}};
            registered.set_value(g_dbus_connection_register_object(
                connection_, path.c_str(), object->info->interfaces[0], &vtable, object, nullptr, nullptr));
        };
        // Registration runs on the loop's thread because GDBus dispatches an object's calls to the
        // default context of the thread that registered it. The id it returns is 0 on failure.
        run(job);
        return registered.get_future().get() != 0;
    }

    bool emit(const std::string& path, const std::string& interface, const std::string& signal,
              GVariant* parameters = nullptr) {
        const gboolean sent = g_dbus_connection_emit_signal(connection_, nullptr, path.c_str(), interface.c_str(),
                                                            signal.c_str(), parameters, nullptr);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
        return sent != FALSE;
    }

    // Waits until a recorded call satisfies `test`, and returns it.
    std::optional<BusCall> wait_call(const std::function<bool(const BusCall&)>& test,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        std::optional<BusCall> found;
        // The condition is tested at once and then after each notification, so a call recorded
        // earlier counts as well and the earliest match is returned. The test function runs with
        // mutex_ held and must not call calls() or another waiting method.
        changed_.wait_for(lock, limit, [&] {
            for (const auto& call : calls_) {
                if (test(call)) {
                    found = call;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::optional<BusCall> wait_method(const std::string& method,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return wait_call([&](const BusCall& call) { return call.method == method; }, limit);
    }
    // Waits for the call number `index` (from 0) that satisfies `test`.
    std::optional<BusCall> wait_nth(const std::function<bool(const BusCall&)>& test, std::size_t index,
                                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        std::optional<BusCall> found;
        changed_.wait_for(lock, limit, [&] {
            std::size_t seen = 0;
            for (const auto& call : calls_) {
                // seen grows only on a match. With index 1 and calls A, B, A, a test for A sees 0
                // at the first A, skips B, and returns the last call at 1.
                if (test(call) && seen++ == index) {
                    found = call;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<BusCall> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    // Passed to GDBus as the user data of one registration, so its address must stay valid until
    // the loop has stopped; objects_ owns it.
    struct Object {
        PrivateBus* bus;
        Handler handler;
        GDBusNodeInfo* info;
        ~Object() {
            if (info != nullptr) g_dbus_node_info_unref(info);
        }

        static void on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
                            const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                            gpointer data) {
            auto* self = static_cast<Object*>(data);
            // Without type annotations the parameters of a (su) call may print as ('app', 3); the
            // string from GLib is copied before being freed.
            gchar* printed = g_variant_print(parameters, FALSE);
            BusCall call{path, interface, method, printed};
            g_free(printed);
            // The handler runs before the call is recorded and without the lock, so it may use
            // calls(), and a test woken by a waiting method knows the handler has finished. The
            // reply may still be on its way then.
            Answer answer = self->handler ? self->handler(call) : Answer{};
            {
                std::lock_guard lock(self->bus->mutex_);
                self->bus->calls_.push_back(call);
            }
            self->bus->changed_.notify_all();
            if (!answer.error.empty()) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                           answer.error.c_str());
            } else {
                g_dbus_method_invocation_return_value(invocation, answer.reply);
            }
        }
    };

    // Runs job on the loop's thread and blocks until it is done. task and the promise live on this
    // stack frame and are used by address, so returning earlier would leave the loop with dangling
    // pointers.
    template <class F>
    void run(F& job) {
        std::promise<void> done;
        auto task = [&] {
            job();
            done.set_value();
        };
        using Task = decltype(task);
        g_main_context_invoke(
            context_,
            [](gpointer data) -> gboolean {
                (*static_cast<Task*>(data))();
                return G_SOURCE_REMOVE;
            },
            &task);
        done.get_future().wait();
    }

    // Declared first, so the daemon is started before the constructor body connects and ends after
    // the destructor body has closed the connection.
    DbusDaemon daemon_;
    std::string address_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    std::thread thread_;
    std::vector<Object*> objects_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<BusCall> calls_;
};

}  // namespace quon_lumora::testing
