#include "native_files/native_file_dialogs.hpp"

#include "base/log.hpp"
#include "platform/framework/platform.hpp"

#include <future>
#include <memory>

namespace quon_lumora::native_files::native_file_dialogs {

namespace {

// The sending end of the one-shot channel. Destroyed unsent, the promise
// breaks, and the waiter learns that the dialog ended without an answer.
struct OneShot {
    std::promise<std::optional<platform::FileDialogSelection>> promise;
    bool sent = false;

    void send(std::optional<platform::FileDialogSelection> selection) {
        if (sent) return;  // one answer; a later one is ignored
        sent = true;
        promise.set_value(std::move(selection));
    }
};

}  // namespace

Result<std::optional<platform::FileDialogSelection>> await_file_dialog(const platform::AppHandle& app,
                                                                       platform::FileDialogSpec spec,
                                                                       std::string_view closed_text) {
    if (app.on_main_thread()) {
        log::error("a file dialog was awaited on the main thread");
        return fail(std::string(closed_text));
    }
    auto channel = std::make_shared<OneShot>();
    auto answer = channel->promise.get_future();
    app.platform().show_file_dialog(
        std::move(spec), [channel = std::move(channel)](std::optional<platform::FileDialogSelection> selection) {
            channel->send(std::move(selection));
        });
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return fail(std::string(closed_text));
    }
}

}  // namespace quon_lumora::native_files::native_file_dialogs
