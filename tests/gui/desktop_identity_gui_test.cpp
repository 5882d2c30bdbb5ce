// The window program is known to the desktop by one name: the class of its
// window "main" is the packaged desktop entry's StartupWMClass, and that
// entry is named after the application id the session registration uses.
#include "support/eventually.hpp"
#include "support/headless_driver.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <string>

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

    bool loaded() const { return open_ && close_ && root_ && tree_ && fetch_name_ && class_hint_ && free_; }
    bool connected() const { return display_ != nullptr; }

    // The class hint (instance, class) of a window with this title, searched
    // from the root of the tests' display down.
    std::optional<std::pair<std::string, std::string>> window_class(const std::string& title) const {
        if (display_ == nullptr) return std::nullopt;
        return search(display_, root_(display_), title);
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
            const bool match = title == name;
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

    void* handle_;
    Display* display_ = nullptr;
    Display* (*open_)(const char*) = nullptr;
    int (*close_)(Display*) = nullptr;
    Window (*root_)(Display*) = nullptr;
    int (*tree_)(Display*, Window, Window*, Window*, Window**, unsigned*) = nullptr;
    int (*fetch_name_)(Display*, Window, char**) = nullptr;
    int (*class_hint_)(Display*, Window, ClassHint*) = nullptr;
    int (*free_)(void*) = nullptr;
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

}  // namespace
}  // namespace quon_lumora::testing
