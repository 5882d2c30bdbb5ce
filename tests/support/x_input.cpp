/*
 * Sends key presses to the X server through functions looked up at run time. type_on_display loads
 * both libraries, gives up with false if anything is missing, then opens its own connection for
 * the one call. The libraries stay loaded until it returns, so the function pointers remain valid
 * throughout.
 */
#include "support/x_input.hpp"

#include <dlfcn.h>

#include <vector>

namespace quon_lumora::testing {

namespace {

struct Library {
    explicit Library(const char* name) : handle(::dlopen(name, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() {
        if (handle != nullptr) ::dlclose(handle);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    template <class F>
    F symbol(const char* name) const {
        // A missing library yields null just as a missing symbol does, so the caller needs one
        // check for both.
        return handle == nullptr ? nullptr : reinterpret_cast<F>(::dlsym(handle, name));
    }
    void* handle;
};

}  // namespace

bool type_on_display(std::initializer_list<KeyChord> chords, std::optional<std::pair<int, int>> pointer) {
    // Xlib's Display is opaque here: only pointers to it pass through.
    using Display = void;
    const Library x11("libX11.so.6");
    const Library xtst("libXtst.so.6");
    auto open = x11.symbol<Display* (*)(const char*)>("XOpenDisplay");
    auto close = x11.symbol<int (*)(Display*)>("XCloseDisplay");
    auto keycode = x11.symbol<unsigned char (*)(Display*, unsigned long)>("XKeysymToKeycode");
    auto sync = x11.symbol<int (*)(Display*, int)>("XSync");
    auto motion = xtst.symbol<int (*)(Display*, int, int, int, unsigned long)>("XTestFakeMotionEvent");
    auto key = xtst.symbol<int (*)(Display*, unsigned, int, unsigned long)>("XTestFakeKeyEvent");
    if (!open || !close || !keycode || !sync || !motion || !key) return false;
    Display* display = open(nullptr);
    if (display == nullptr) return false;
    // Screen -1 means the screen the pointer is on already.
    if (pointer) motion(display, -1, pointer->first, pointer->second, 0);
    for (const KeyChord& chord : chords) {
        std::vector<unsigned> codes;
        for (unsigned long sym : chord) codes.push_back(keycode(display, sym));
        for (unsigned code : codes) key(display, code, 1, 0);
        for (auto it = codes.rbegin(); it != codes.rend(); ++it) key(display, *it, 0, 0);
    }
    // Xlib buffers requests. This sends them and waits until the server has processed them, so
    // true means the keys were delivered to it.
    sync(display, 0);
    close(display);
    return true;
}

}  // namespace quon_lumora::testing
