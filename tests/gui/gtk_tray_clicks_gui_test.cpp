// Clicks on the tray icon as real desktops send them, on a private session
// bus with a fake watcher: a host that still holds the pointer when it
// reports the click gets its menu once it lets go, and a flood of clicks
// neither keeps the item from answering nor holds up the exit a signal asks
// for.
#include "gui/fake_tray.hpp"
#include "support/headless_driver.hpp"
#include "support/x_input.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <csignal>

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace quon_lumora::testing {
namespace {

using namespace std::chrono_literals;
using namespace fake_tray;

// Another program's hold on the pointer, as a panel keeps it while its
// button is down. Xlib is loaded at run time, as the tests' key input does.
class PointerHold {
public:
    PointerHold() : x11_(::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL)) {
        if (x11_ == nullptr) return;
        auto open = symbol<Display* (*)(const char*)>("XOpenDisplay");
        auto root = symbol<Window (*)(Display*)>("XDefaultRootWindow");
        auto grab = symbol<int (*)(Display*, Window, Bool, unsigned, int, int, Window, Cursor, Time)>("XGrabPointer");
        auto sync = symbol<int (*)(Display*, Bool)>("XSync");
        if (!open || !root || !grab || !sync || (display_ = open(nullptr)) == nullptr) return;
        held_ = grab(display_, root(display_), False, ButtonPressMask | ButtonReleaseMask, GrabModeAsync, GrabModeAsync,
                     None, None, CurrentTime) == GrabSuccess;
        sync(display_, False);
    }
    ~PointerHold() {
        release();
        if (display_ != nullptr) symbol<int (*)(Display*)>("XCloseDisplay")(display_);
        if (x11_ != nullptr) ::dlclose(x11_);
    }
    PointerHold(const PointerHold&) = delete;
    PointerHold& operator=(const PointerHold&) = delete;

    bool held() const { return held_; }
    void release() {
        if (!held_) return;
        held_ = false;
        symbol<int (*)(Display*, Time)>("XUngrabPointer")(display_, CurrentTime);
        symbol<int (*)(Display*, Bool)>("XSync")(display_, False);
    }

private:
    template <class F>
    F symbol(const char* name) const {
        return reinterpret_cast<F>(::dlsym(x11_, name));
    }
    void* x11_;
    Display* display_ = nullptr;
    bool held_ = false;
};

// A host that reports the click while it still holds the pointer: the
// menu waits for the pointer and opens once the host lets go.
TEST(GtkTrayClicksGui, TheMenuWaitsForAPointerTheHostStillHolds) {
    TrayBus bus;
    FakeTray tray(bus.address());
    HeadlessApp app(on_tray_bus(bus));
    ASSERT_TRUE(tray.wait_registration(90s)) << "the tray icon never registered; log:\n" << app.stderr_text();

    PointerHold hold;
    ASSERT_TRUE(hold.held()) << "could not grab the pointer";
    activate(tray);
    ASSERT_TRUE(app.wait_stderr("The tray menu waits for the pointer", 30s)) << app.stderr_text();
    hold.release();
    ASSERT_TRUE(app.wait_stderr("The tray menu took the pointer", 30s)) << app.stderr_text();
    // The menu has the keyboard: its last item, "Quit", with nothing busy
    // ends the program.
    ASSERT_TRUE(type_on_display({{XK_Up}, {XK_Return}})) << "no XTest";
    auto status = app.wait_exit(30s);
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), 0) << app.stderr_text();
    EXPECT_EQ(app.stderr_text().find("no trigger event for menu popup"), std::string::npos) << app.stderr_text();
}

// A host that sends clicks faster than menus can open (a stuck button, a
// script): the calls queued behind each other neither keep the item from
// answering the host nor hold up the exit a signal asks for.
TEST(GtkTrayClicksGui, AFloodOfClicksNeitherStallsTheItemNorTheExit) {
    TrayBus bus;
    FakeTray tray(bus.address());
    HeadlessApp app(on_tray_bus(bus));
    ASSERT_TRUE(tray.wait_registration(90s)) << "the tray icon never registered; log:\n" << app.stderr_text();

    constexpr int clicks = 2000;
    const auto flood = [&] {
        for (int i = 0; i < clicks; ++i) {
            tray.send_no_reply(platform::gtk::status_notifier_item_path, "org.kde.StatusNotifierItem", "Activate",
                               g_variant_new("(ii)", 0, 0));
        }
        tray.flush();
    };
    // A host's next question is answered after the queued clicks, not after
    // a menu for each of them.
    flood();
    EXPECT_EQ(string_property(tray, "Status"), "Active") << app.stderr_text();

    flood();
    app.signal(SIGTERM);
    auto status = app.wait_exit(30s);
    ASSERT_TRUE(status) << "the exit waited behind the queued clicks; log:\n" << app.stderr_text();
    EXPECT_EQ(status->code(), 143) << app.stderr_text();
}

}  // namespace
}  // namespace quon_lumora::testing
