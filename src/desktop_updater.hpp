// The desktop application's own update state.
#pragma once

#include <mutex>

namespace quon_lumora::desktop_updater {

struct DesktopUpdate {
    std::mutex mutex;
    bool downloading = false;
};

}  // namespace quon_lumora::desktop_updater
