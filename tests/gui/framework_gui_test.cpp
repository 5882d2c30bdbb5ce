// The framework's commands in the GTK program under Xvfb: the updater's
// answers with the shipped settings, a page tray on the AppIndicator, the
// window's resize, move, focus and blur events reaching the page, and a
// real popup menu whose choice, made with the keyboard, reaches the page
// as "tauri://menu".
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <dlfcn.h>
#include <initializer_list>

// Last: Xlib's macros must not reach other headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace quon_lumora::testing {
namespace {

// Presses and releases each key in turn through the XTest extension; the
// grab of a shown popup menu takes them.
bool press_keys(std::initializer_list<KeySym> keys) {
    void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    void* xtst = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    bool sent = false;
    if (x11 != nullptr && xtst != nullptr) {
        auto open = reinterpret_cast<Display* (*)(const char*)>(::dlsym(x11, "XOpenDisplay"));
        auto close = reinterpret_cast<int (*)(Display*)>(::dlsym(x11, "XCloseDisplay"));
        auto keycode = reinterpret_cast<unsigned char (*)(Display*, KeySym)>(::dlsym(x11, "XKeysymToKeycode"));
        auto sync = reinterpret_cast<int (*)(Display*, int)>(::dlsym(x11, "XSync"));
        auto key = reinterpret_cast<int (*)(Display*, unsigned, int, unsigned long)>(::dlsym(xtst, "XTestFakeKeyEvent"));
        if (open && close && keycode && sync && key) {
            if (Display* display = open(nullptr)) {
                for (KeySym sym : keys) {
                    key(display, keycode(display, sym), 1, 0);
                    key(display, keycode(display, sym), 0, 0);
                }
                sync(display, 0);
                close(display);
                sent = true;
            }
        }
    }
    if (xtst != nullptr) ::dlclose(xtst);
    if (x11 != nullptr) ::dlclose(x11);
    return sent;
}

TEST(FrameworkGui, UpdaterTrayWindowEventsAndAPopupMenu) {
    HeadlessApp app(gui_probe_options("framework_probe.js"));
    ASSERT_TRUE(app.wait_stderr("QUON_FRAMEWORK_MENU_UP", std::chrono::seconds(90)))
        << "the menu never popped up; log:\n"
        << app.stderr_text();
    ASSERT_TRUE(press_keys({XK_Down, XK_Down, XK_Return})) << "no XTest";
    auto found = page_report(app, "[webview] QUON_FRAMEWORK_PROBE ", std::chrono::seconds(30));
    ASSERT_TRUE(found.has_value()) << "the page never reported; log:\n" << app.stderr_text();
    const Json report = *found;
    ASSERT_FALSE(report.contains("failure")) << report["failure"] << "\n" << app.stderr_text();

    EXPECT_EQ(report["updater"]["check"], (Json{{"err", "Updater does not have any endpoints set."}}));
    for (const char* command : {"download", "install", "download_and_install"}) {
        EXPECT_EQ(report["updater"][command], (Json{{"err", "resource id 1 is invalid"}})) << command;
    }

    EXPECT_EQ(report["tray_errors"], Json::array());
    EXPECT_EQ(report["tray_found"], true);
    EXPECT_EQ(report["tray_removed"], (Json{{"ok", nullptr}}));

    // Xvfb has a scale of 1: the physical sizes are the logical ones.
    EXPECT_EQ(report["resized"], (Json{{"width", 800}, {"height", 600}}));
    EXPECT_EQ(report["inner_size"], report["resized"]);
    EXPECT_EQ(report["moved"], (Json{{"x", 40}, {"y", 50}}));
    EXPECT_GE(report["focus_events"].get<int>(), 1);
    EXPECT_GE(report["blur_events"].get<int>(), 1);

    EXPECT_EQ(report["popup"], (Json{{"ok", nullptr}}));
    EXPECT_EQ(report["chosen"], (Json{{"id", "second"}}));

    // Nothing of it brought the program down: it still answers a
    // termination signal with its own clean-up.
    app.signal(SIGTERM);
    auto status = app.wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(status) << app.stderr_text();
    EXPECT_EQ(status->code(), 143) << app.stderr_text();
}

}  // namespace
}  // namespace quon_lumora::testing
