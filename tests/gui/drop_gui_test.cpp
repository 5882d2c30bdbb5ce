// A file dragged onto the GTK window under Xvfb: the test plays the drag
// source of the X drag-and-drop protocol (XDND) against the real window,
// so GTK's own drop handling runs. The page sees a drag enter (with the
// dragged path), move and leave, then another enter, move and drop with the
// dropped path, and the
// interface registers the file with the shell, which accepts it only
// because it came from a drop.
#include "support/headless_driver.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <dlfcn.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <string>

// Last: Xlib's macros must not reach other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quon_lumora::testing {
namespace {

// libX11 is opened at run time so that the test links nothing of X itself.
struct Xlib {
    void* library = nullptr;
    Display* (*open)(const char*) = nullptr;
    int (*close)(Display*) = nullptr;
    Atom (*intern)(Display*, const char*, int) = nullptr;
    Window (*root)(Display*) = nullptr;
    Window (*create_window)(Display*, Window, int, int, unsigned, unsigned, unsigned, unsigned long,
                            unsigned long) = nullptr;
    int (*destroy_window)(Display*, Window) = nullptr;
    int (*set_selection_owner)(Display*, Atom, Window, Time) = nullptr;
    int (*send_event)(Display*, Window, int, long, XEvent*) = nullptr;
    int (*flush)(Display*) = nullptr;
    int (*pending)(Display*) = nullptr;
    int (*next_event)(Display*, XEvent*) = nullptr;
    int (*change_property)(Display*, Window, Atom, Atom, int, int, const unsigned char*, int) = nullptr;
    int (*translate)(Display*, Window, Window, int, int, int*, int*, Window*) = nullptr;
    int (*connection)(Display*) = nullptr;

    Xlib() {
        library = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return;
        bool all = true;
        auto load = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
            all = all && function != nullptr;
        };
        load(open, "XOpenDisplay");
        load(close, "XCloseDisplay");
        load(intern, "XInternAtom");
        load(root, "XDefaultRootWindow");
        load(create_window, "XCreateSimpleWindow");
        load(destroy_window, "XDestroyWindow");
        load(set_selection_owner, "XSetSelectionOwner");
        load(send_event, "XSendEvent");
        load(flush, "XFlush");
        load(pending, "XPending");
        load(next_event, "XNextEvent");
        load(change_property, "XChangeProperty");
        load(translate, "XTranslateCoordinates");
        load(connection, "XConnectionNumber");
        if (!all) open = nullptr;
    }
    ~Xlib() {
        if (library != nullptr) ::dlclose(library);
    }
    Xlib(const Xlib&) = delete;
    Xlib& operator=(const Xlib&) = delete;
};

// Drags `uri_list` from a window of our own onto the point (x, y) of the
// screen: enter and two positions, then a drop (answering the target's
// requests for the data until it says the drop is finished) or, without
// `drop`, a leave. Returns why it could not, or an empty text.
std::string drag_over(int x, int y, const std::string& uri_list, bool drop) {
    Xlib x11;
    if (x11.open == nullptr) return "libX11 is not usable";
    Display* display = x11.open(nullptr);
    if (display == nullptr) return "no X display";
    const Window root = x11.root(display);
    auto atom = [&](const char* name) { return x11.intern(display, name, 0); };
    const Atom xdnd_selection = atom("XdndSelection");
    const Atom uri_type = atom("text/uri-list");
    const Atom targets = atom("TARGETS");
    const Atom copy = atom("XdndActionCopy");

    std::string why;
    const Window source = x11.create_window(display, root, 0, 0, 1, 1, 0, 0, 0);
    int local_x = 0;
    int local_y = 0;
    Window target = 0;
    x11.translate(display, root, root, x, y, &local_x, &local_y, &target);
    if (target == 0) why = "no window at the drop point";
    x11.set_selection_owner(display, xdnd_selection, source, CurrentTime);

    auto send = [&](const char* message, long l1, long l2, long l3, long l4) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.display = display;
        event.xclient.window = target;
        event.xclient.message_type = atom(message);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(source);
        event.xclient.data.l[1] = l1;
        event.xclient.data.l[2] = l2;
        event.xclient.data.l[3] = l3;
        event.xclient.data.l[4] = l4;
        x11.send_event(display, target, False, NoEventMask, &event);
        x11.flush(display);
    };
    // The target asks for the data while the pointer moves (the webview's
    // own look) and on the drop: each request is answered at once.
    auto answer = [&](const XSelectionRequestEvent& request) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = display;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        const Atom property = request.property != None ? request.property : request.target;
        reply.xselection.property = property;
        if (request.target == uri_type) {
            x11.change_property(display, request.requestor, property, uri_type, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(uri_list.data()),
                                static_cast<int>(uri_list.size()));
        } else if (request.target == targets) {
            const Atom offered[] = {targets, uri_type};
            x11.change_property(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered), 2);
        } else {
            reply.xselection.property = None;
        }
        x11.send_event(display, request.requestor, False, NoEventMask, &reply);
        x11.flush(display);
    };
    // Handles events until a client message named `message` comes, within
    // a deadline.
    auto wait_for = [&](const char* message) -> bool {
        const Atom wanted = atom(message);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            x11.flush(display);
            if (x11.pending(display) == 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                pollfd fd{x11.connection(display), POLLIN, 0};
                ::poll(&fd, 1, static_cast<int>(std::max<long long>(1, left.count())));
                continue;
            }
            XEvent event{};
            x11.next_event(display, &event);
            if (event.type == SelectionRequest) answer(event.xselectionrequest);
            if (event.type == ClientMessage && event.xclient.message_type == wanted) return true;
        }
        return false;
    };

    if (why.empty()) {
        const long point = (static_cast<long>(x) << 16) | (y & 0xFFFF);
        send("XdndEnter", 5L << 24, static_cast<long>(uri_type), None, None);
        send("XdndPosition", 0, point, CurrentTime, static_cast<long>(copy));
        if (!wait_for("XdndStatus")) why = "no status for the first position";
    }
    if (why.empty()) {
        const long point = (static_cast<long>(x + 1) << 16) | ((y + 1) & 0xFFFF);
        send("XdndPosition", 0, point, CurrentTime, static_cast<long>(copy));
        if (!wait_for("XdndStatus")) why = "no status for the second position";
    }
    if (why.empty() && !drop) send("XdndLeave", 0, 0, 0, 0);
    if (why.empty() && drop) {
        send("XdndDrop", 0, CurrentTime, 0, 0);
        if (!wait_for("XdndFinished")) why = "the drop never finished";
    }
    x11.destroy_window(display, source);
    x11.close(display);
    return why;
}

TEST(DropGui, AFileDraggedOntoTheWindowReachesThePageAndIsRegistered) {
    TempDir home("ql-home");
    const auto dropped = home.path() / "notes.txt";
    write_text(dropped, "dropped notes\n");
    auto options = gui_probe_options("drop_probe.js");
    options.home = home.path();
    HeadlessApp app(options);
    auto ready = page_report(app, "[webview] QUON_DROP_READY ", std::chrono::seconds(90));
    ASSERT_TRUE(ready.has_value()) << "the page never got ready; log:\n" << app.stderr_text();
    const int width = (*ready)["size"]["width"];
    const int height = (*ready)["size"]["height"];
    const int x = (*ready)["position"]["x"].get<int>() + width / 2;
    const int y = (*ready)["position"]["y"].get<int>() + height / 2;

    const std::string uri_list = "file://" + dropped.string() + "\r\n";
    // A drag that passes over the window and leaves, then one that drops.
    ASSERT_EQ(drag_over(x, y, uri_list, false), "") << app.stderr_text();
    ASSERT_TRUE(app.wait_stderr("QUON_DROP_LEFT", std::chrono::seconds(30))) << app.stderr_text();
    ASSERT_EQ(drag_over(x, y, uri_list, true), "") << app.stderr_text();
    const Json report = probe_report(app, "[webview] QUON_DROP_PROBE ", std::chrono::seconds(30));
    ASSERT_FALSE(report.is_null());

    std::vector<std::string> names;
    for (const auto& event : report["events"]) names.push_back(event["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"tauri://drag-enter", "tauri://drag-over", "tauri://drag-leave",
                                               "tauri://drag-enter", "tauri://drag-over", "tauri://drag-drop"}))
        << report["events"];
    // Entering carries the dragged files, as the drop does.
    for (const auto& event : report["events"]) {
        if (event["name"] == "tauri://drag-enter") {
            EXPECT_EQ(event["payload"]["paths"], Json::array({dropped.string()})) << event;
        }
    }
    const Json drop = report["events"].back()["payload"];
    EXPECT_EQ(drop["paths"], Json::array({dropped.string()}));
    // The position is the pointer's in the window, in physical pixels (a
    // scale of 1 under Xvfb).
    EXPECT_EQ(drop["position"], (Json{{"x", width / 2 + 1}, {"y", height / 2 + 1}}));

    // Only the drop registered anything.
    ASSERT_EQ(report["registered"].size(), 1u) << report["registered"];
    const Json registered = report["registered"][0];
    EXPECT_EQ(registered["path"], dropped.string());
    EXPECT_EQ(registered["command"], "register_native_attachment_path");
    EXPECT_FALSE(registered.contains("error")) << registered;

    app.signal(SIGTERM);
    EXPECT_TRUE(app.wait_exit(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace quon_lumora::testing
