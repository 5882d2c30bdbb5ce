// Native dialogs and imports. The dialogs are the platform's; what every
// command that shows one shares is the wait for its single answer.
#pragma once

#include "platform/framework.hpp"
#include "result.hpp"

#include <mutex>
#include <optional>
#include <string_view>

namespace quon_lumora::native_file_dialogs {

// The chat imports opened through "pick_native_chat_import".
class ChatImportRegistry {
public:
    ChatImportRegistry() = default;

private:
    std::mutex mutex_;
};

// Shows the dialog and waits for its one answer: the selection, none when
// the user cancelled, or `closed_text` when the dialog ended without an
// answer. Blocks the calling task, so never call it on the main thread
// (that answers `closed_text` at once).
Result<std::optional<platform::FileDialogSelection>> await_file_dialog(const platform::AppHandle& app,
                                                                       platform::FileDialogSpec spec,
                                                                       std::string_view closed_text);

}  // namespace quon_lumora::native_file_dialogs
