// The resources the page holds by id (images, menus and their items, tray
// icons) until it closes them with "plugin:resources|close".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <typeindex>
#include <utility>

namespace quon_lumora::platform {

class ResourceTable {
public:
    template <class T>
    std::uint32_t add(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        const std::uint32_t rid = next_++;
        std::shared_ptr<void> stored = std::const_pointer_cast<std::remove_const_t<T>>(std::move(value));
        entries_.emplace(rid, std::pair{std::type_index(typeid(T)), std::move(stored)});
        return rid;
    }
    // None when the id is unknown or holds another kind of resource.
    template <class T>
    std::shared_ptr<T> get(std::uint32_t rid) const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(rid);
        if (it == entries_.end() || it->second.first != std::type_index(typeid(T))) return nullptr;
        return std::static_pointer_cast<T>(it->second.second);
    }
    bool close(std::uint32_t rid) {
        std::lock_guard lock(mutex_);
        return entries_.erase(rid) > 0;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::pair<std::type_index, std::shared_ptr<void>>> entries_;
    std::uint32_t next_ = 1;
};

}  // namespace quon_lumora::platform
