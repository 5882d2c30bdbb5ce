/*
 * Keeps a menu item's label and enabled flag under a mutex; each setter stores its value, releases
 * the lock and then notifies the one observer, even when the value is unchanged.
 */
#include "platform/framework/facilities.hpp"

namespace quon_lumora::platform {

MenuItem::MenuItem(std::string id, std::string text, bool enabled, std::optional<std::string> accelerator)
    : id_(std::move(id)), accelerator_(std::move(accelerator)), text_(std::move(text)), enabled_(enabled) {}

std::shared_ptr<MenuItem> MenuItem::separator() {
    auto item = std::make_shared<MenuItem>("", "", false);
    item->separator_ = true;
    return item;
}

std::string MenuItem::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

bool MenuItem::enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

Status MenuItem::set_text(std::string text) {
    {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    notify();
    return {};
}

Status MenuItem::set_enabled(bool enabled) {
    {
        std::lock_guard lock(mutex_);
        enabled_ = enabled;
    }
    notify();
    return {};
}

void MenuItem::observe(Observer observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

// Calls a copy of the observer with the lock released: the observer may read text() or enabled(),
// which take the same non-recursive mutex. A replaced observer can therefore still get a call
// already under way.
void MenuItem::notify() {
    Observer observer;
    {
        std::lock_guard lock(mutex_);
        observer = observer_;
    }
    if (observer) observer(*this);
}

}  // namespace quon_lumora::platform
