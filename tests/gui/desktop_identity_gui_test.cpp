// The window program is known to the desktop by one name: the class of its
// window "main" is the packaged desktop entry's StartupWMClass, and that
// entry is named after the application id the session registration uses.
// The window names the themed icon the package installs, so the desktop
// gets it in every size the theme has, and the embedded one only where no
// theme has it.
#include "support/eventually.hpp"
#include "support/headless_driver.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;

std::string entry_value(const fs::path& entry, const std::string& key) {
    std::ifstream in(entry);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    }
    return {};
}

// Xlib, loaded at run time as the desktop's window manager reads it; its
// types are opaque here but for the class hint's two names.
class Xlib {
public:
    using Display = void;
    using Window = unsigned long;
    struct ClassHint {
        char* name;
        char* klass;
    };

    Xlib() : handle_(::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL)) {
        if (handle_ == nullptr) return;
        open_ = symbol<Display* (*)(const char*)>("XOpenDisplay");
        close_ = symbol<int (*)(Display*)>("XCloseDisplay");
        root_ = symbol<Window (*)(Display*)>("XDefaultRootWindow");
        tree_ = symbol<int (*)(Display*, Window, Window*, Window*, Window**, unsigned*)>("XQueryTree");
        fetch_name_ = symbol<int (*)(Display*, Window, char**)>("XFetchName");
        class_hint_ = symbol<int (*)(Display*, Window, ClassHint*)>("XGetClassHint");
        free_ = symbol<int (*)(void*)>("XFree");
        intern_atom_ = symbol<unsigned long (*)(Display*, const char*, int)>("XInternAtom");
        get_property_ = symbol<int (*)(Display*, Window, unsigned long, long, long, int, unsigned long, unsigned long*,
                                       int*, unsigned long*, unsigned long*, unsigned char**)>("XGetWindowProperty");
        // One connection for the whole test: an X server whose last client
        // leaves resets, refusing the program's own connection meanwhile.
        if (loaded()) display_ = open_(nullptr);
        // A window may go between the listing and the look at it: that
        // error is no reason to end the test program.
        using ErrorHandler = int (*)(Display*, void*);
        if (auto set_handler = symbol<ErrorHandler (*)(ErrorHandler)>("XSetErrorHandler")) {
            set_handler([](Display*, void*) { return 0; });
        }
    }
    ~Xlib() {
        if (display_ != nullptr) close_(display_);
        if (handle_ != nullptr) ::dlclose(handle_);
    }
    Xlib(const Xlib&) = delete;
    Xlib& operator=(const Xlib&) = delete;

    bool loaded() const {
        return open_ && close_ && root_ && tree_ && fetch_name_ && class_hint_ && free_ && intern_atom_ &&
               get_property_;
    }
    bool connected() const { return display_ != nullptr; }

    // The class hint (instance, class) of a window with this title, searched
    // from the root of the tests' display down.
    std::optional<std::pair<std::string, std::string>> window_class(const std::string& title) const {
        if (display_ == nullptr) return std::nullopt;
        return search(display_, root_(display_), title);
    }

    // The sizes (widths) of the icons in _NET_WM_ICON of the window with this
    // title; none while it has no such window or property.
    std::vector<unsigned long> icon_sizes(const std::string& title) const {
        std::vector<unsigned long> sizes;
        if (display_ == nullptr) return sizes;
        const auto window = find(display_, root_(display_), title);
        if (!window) return sizes;
        const unsigned long atom = intern_atom_(display_, "_NET_WM_ICON", 0);
        unsigned long type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // AnyPropertyType is 0; a CARDINAL list of 32-bit items arrives as longs.
        if (get_property_(display_, *window, atom, 0, 1 << 24, 0, 0, &type, &format, &count, &after, &data) != 0) {
            return sizes;
        }
        if (data != nullptr && format == 32) {
            const auto* items = reinterpret_cast<const unsigned long*>(data);
            for (unsigned long at = 0; at + 2 <= count;) {
                const unsigned long width = items[at];
                const unsigned long height = items[at + 1];
                if (width == 0 || height == 0) break;
                sizes.push_back(width);
                at += 2 + width * height;
            }
        }
        if (data != nullptr) free_(data);
        return sizes;
    }

private:
    template <class F>
    F symbol(const char* name) const {
        return reinterpret_cast<F>(::dlsym(handle_, name));
    }

    std::optional<std::pair<std::string, std::string>> search(Display* display, Window window,
                                                              const std::string& title) const {
        char* name = nullptr;
        if (fetch_name_(display, window, &name) != 0 && name != nullptr) {
            const bool match = title == name && !is_client_leader(display, window);
            free_(name);
            ClassHint hint{nullptr, nullptr};
            if (match && class_hint_(display, window, &hint) != 0) {
                std::pair<std::string, std::string> names{hint.name ? hint.name : "", hint.klass ? hint.klass : ""};
                if (hint.name) free_(hint.name);
                if (hint.klass) free_(hint.klass);
                return names;
            }
        }
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (tree_(display, window, &root, &parent, &children, &count) == 0) return std::nullopt;
        std::optional<std::pair<std::string, std::string>> found;
        for (unsigned i = 0; i < count && !found; ++i) found = search(display, children[i], title);
        if (children != nullptr) free_(children);
        return found;
    }

    // GDK's client leader, a window never mapped that names the client
    // (ICCCM: its WM_CLIENT_LEADER is itself), carries the application's
    // name as its title too.
    bool is_client_leader(Display* display, Window window) const {
        const unsigned long atom = intern_atom_(display, "WM_CLIENT_LEADER", 0);
        unsigned long type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (get_property_(display, window, atom, 0, 1, 0, 0, &type, &format, &count, &after, &data) != 0) return false;
        const bool leader = data != nullptr && format == 32 && count == 1 &&
                            *reinterpret_cast<const unsigned long*>(data) == window;
        if (data != nullptr) free_(data);
        return leader;
    }

    std::optional<Window> find(Display* display, Window window, const std::string& title) const {
        char* name = nullptr;
        if (fetch_name_(display, window, &name) != 0 && name != nullptr) {
            const bool match = title == name && !is_client_leader(display, window);
            free_(name);
            if (match) return window;
        }
        Window root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (tree_(display, window, &root, &parent, &children, &count) == 0) return std::nullopt;
        std::optional<Window> found;
        for (unsigned i = 0; i < count && !found; ++i) found = find(display, children[i], title);
        if (children != nullptr) free_(children);
        return found;
    }

    void* handle_;
    Display* display_ = nullptr;
    Display* (*open_)(const char*) = nullptr;
    int (*close_)(Display*) = nullptr;
    Window (*root_)(Display*) = nullptr;
    int (*tree_)(Display*, Window, Window*, Window*, Window**, unsigned*) = nullptr;
    int (*fetch_name_)(Display*, Window, char**) = nullptr;
    int (*class_hint_)(Display*, Window, ClassHint*) = nullptr;
    int (*free_)(void*) = nullptr;
    unsigned long (*intern_atom_)(Display*, const char*, int) = nullptr;
    int (*get_property_)(Display*, Window, unsigned long, long, long, int, unsigned long, unsigned long*, int*,
                         unsigned long*, unsigned long*, unsigned char**) = nullptr;
};

TEST(DesktopIdentityGui, TheWindowClassIsTheDesktopEntrysAndTheEntryIsNamedAfterTheApplicationId) {
    const Xlib xlib;
    ASSERT_TRUE(xlib.loaded() && xlib.connected());
    const fs::path entry = fs::path(QUON_LUMORA_SOURCE_DIR) / "packaging" / "ai.quon.lumora.desktop";
    ASSERT_TRUE(fs::is_regular_file(entry));
    const std::string wm_class = entry_value(entry, "StartupWMClass");
    EXPECT_EQ(wm_class, "ai.quon.lumora");

    HeadlessOptions options;
    options.program = QUON_LUMORA_GTK_BIN;
    HeadlessApp app(options);
    std::optional<std::pair<std::string, std::string>> found;
    ASSERT_TRUE(
        eventually([&] { return (found = xlib.window_class("Vireth Lumora")).has_value(); }, std::chrono::seconds(90)))
        << app.stderr_text();
    EXPECT_EQ(found->first, wm_class);
    EXPECT_EQ(found->second, wm_class);

    app.signal(SIGTERM);
    EXPECT_TRUE(app.wait_exit(std::chrono::seconds(30)));
}

// With the package's icons in a theme folder the desktop's icon theme reads,
// the window offers the themed icon at several sizes; without them, the
// embedded one, at several sizes too.
TEST(DesktopIdentityGui, TheWindowIconIsTheThemedOneInEverySize) {
    const Xlib xlib;
    ASSERT_TRUE(xlib.loaded() && xlib.connected());
    TempDir data("ql-icon-theme");
    const fs::path generated = fs::path(QUON_LUMORA_BINARY_DIR) / "generated" / "icons";
    for (const char* size : {"32x32", "128x128", "256x256"}) {
        const fs::path folder = data / "icons" / "hicolor" / size / "apps";
        fs::create_directories(folder);
        fs::copy_file(generated / (std::string(size) + ".png"), folder / "quon-lumora.png");
    }
    for (const bool themed : {true, false}) {
        HeadlessOptions options;
        options.program = QUON_LUMORA_GTK_BIN;
        options.env["XDG_DATA_DIRS"] = themed ? data.path().string() + ":/usr/share" : std::string("/usr/share");
        HeadlessApp app(options);
        std::vector<unsigned long> sizes;
        ASSERT_TRUE(
            eventually([&] { return !(sizes = xlib.icon_sizes("Vireth Lumora")).empty(); }, std::chrono::seconds(90)))
            << app.stderr_text();
        if (themed) {
            EXPECT_GE(sizes.size(), 3u) << ::testing::PrintToString(sizes);
            EXPECT_GE(*std::max_element(sizes.begin(), sizes.end()), 128u) << ::testing::PrintToString(sizes);
        } else {
            // The embedded icon, offered from 16 up to 256 pixels.
            EXPECT_GE(sizes.size(), 4u) << ::testing::PrintToString(sizes);
            EXPECT_EQ(*std::min_element(sizes.begin(), sizes.end()), 16u) << ::testing::PrintToString(sizes);
            EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), 256u) << ::testing::PrintToString(sizes);
        }
        app.signal(SIGTERM);
        EXPECT_TRUE(app.wait_exit(std::chrono::seconds(30)));
        // The next program's window must not be mistaken for this one.
        ASSERT_TRUE(eventually([&] { return xlib.icon_sizes("Vireth Lumora").empty(); }, std::chrono::seconds(30)));
    }
}

}  // namespace
}  // namespace quon_lumora::testing
