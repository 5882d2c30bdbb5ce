// One reference to a GObject, held where g_autoptr cannot hold it: in
// members, in lambda captures and for types that declare no cleanup. A
// copy takes a reference of its own; the last holder drops the object.
#pragma once

#include <glib-object.h>

#include <utility>

namespace quon_lumora::platform::gtk {

template <class T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    // Takes over a reference the caller owns (a "transfer full" answer).
    static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
    // Takes a reference of its own to an object someone else holds.
    static GObjectPtr share(T* object) {
        return GObjectPtr(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr);
    }

    GObjectPtr(const GObjectPtr& other) : GObjectPtr(share(other.object_)) {}
    GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~GObjectPtr() { reset(); }

    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Hands the reference on (to GTK, or to a callback that adopts it).
    [[nodiscard]] T* release() { return std::exchange(object_, nullptr); }
    void reset() {
        if (T* object = std::exchange(object_, nullptr)) g_object_unref(object);
    }

private:
    explicit GObjectPtr(T* object) : object_(object) {}

    T* object_ = nullptr;
};

}  // namespace quon_lumora::platform::gtk
