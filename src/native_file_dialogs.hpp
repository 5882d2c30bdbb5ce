// Native dialogs and imports.
#pragma once

#include <mutex>

namespace quon_lumora::native_file_dialogs {

// The chat imports opened through "pick_native_chat_import".
class ChatImportRegistry {
public:
    ChatImportRegistry() = default;

private:
    std::mutex mutex_;
};

}  // namespace quon_lumora::native_file_dialogs
