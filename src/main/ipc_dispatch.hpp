// The one command table of the program and its dispatcher: 65 commands, each
// with a fixed name, arguments, answer, execution mode and place in the
// command order.
#pragma once

#include "main/ipc_args.hpp"
#include "platform/framework/app.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

namespace quon_lumora::main::ipc {

using platform::IpcAnswer;

// Sync handlers run on the thread that receives calls and must not block;
// Async ones run as tasks on the blocking pool.
enum class Mode { Sync, Async };

// InLine: the command changes the backend's life or the install, so its task
// takes its place in the command order when the call arrives
// (supervision/command_order.hpp) and waits for the ones sent before it.
// InTurn: the command reads or writes the shell's own preference files and
// markers, which are synced to disk, so it cannot run where calls arrive;
// these tasks run one at a time in the order their calls arrived, so the
// last call of a setting wins and a read answers with what was sent before
// it.
enum class Order { Free, InLine, InTurn };

// A command's decoding and body. It answers by returning.
using Handler = IpcAnswer (*)(CommandCall& call);

struct CommandEntry {
    std::string_view name;
    Mode mode;
    Order order;
    Handler handler;
};

// The command table, one row a command, in registration order:
// X(name, Mode, Order). The handler is `handle_<name>` (ipc_handlers.hpp),
// defined in the commands_*.cpp of the subsystem that owns the body.
#define QUON_LUMORA_COMMANDS(X)                           \
    X(set_training_active, Sync, Free)                    \
    X(set_renderer_activity, Sync, Free)                  \
    X(has_saved_window_state, Sync, Free)                 \
    X(was_launched_hidden, Sync, Free)                    \
    X(mark_in_app_relaunch, Async, InTurn)                \
    X(clear_in_app_relaunch, Async, InTurn)               \
    X(reveal_main_window, Sync, Free)                     \
    X(get_close_to_tray, Async, InTurn)                   \
    X(set_close_to_tray, Async, InTurn)                   \
    X(get_launch_at_login, Async, InTurn)                 \
    X(set_launch_at_login, Async, InTurn)                 \
    X(set_tray_server_status, Sync, Free)                 \
    X(reset_microphone_permission, Async, Free)           \
    X(open_path_token, Sync, Free)                        \
    X(reveal_path_token, Sync, Free)                      \
    X(register_artifact_path, Sync, Free)                 \
    X(consume_native_path_token, Sync, Free)              \
    X(pick_native_document_folder, Async, Free)           \
    X(pick_hugging_face_cache_dir, Async, Free)           \
    X(pick_native_model, Async, Free)                     \
    X(read_native_attachment_file, Async, Free)           \
    X(register_native_dataset_path, Sync, Free)           \
    X(register_native_attachment_path, Sync, Free)        \
    X(register_native_model_path, Sync, Free)             \
    X(drain_native_intents, Sync, Free)                   \
    X(pick_native_training_config, Async, Free)           \
    X(read_native_chat_import_chunk, Async, Free)         \
    X(pick_native_chat_import, Async, Free)               \
    X(download_logs_to_downloads, Async, Free)            \
    X(save_native_file_from_url, Async, Free)             \
    X(save_native_file, Async, Free)                      \
    X(read_native_clipboard_png, Async, Free)             \
    X(read_native_clipboard_files, Async, Free)           \
    X(collect_support_diagnostics, Async, Free)           \
    X(resume_desktop_update_cleanup, Async, Free)         \
    X(desktop_update_cleanup_armed, Async, Free)          \
    X(desktop_update_bundle_status, Sync, Free)           \
    X(install_desktop_update, Async, Free)                \
    X(download_desktop_update, Async, Free)               \
    X(check_desktop_update, Async, Free)                  \
    X(desktop_update_policy, Sync, Free)                  \
    X(check_desktop_manual_update, Async, Free)           \
    X(vireth_account_sign_out, Async, Free)               \
    X(vireth_account_cancel_sign_in, Sync, Free)          \
    X(vireth_account_sign_in, Async, Free)                \
    X(vireth_account_status, Async, Free)                 \
    X(desktop_auth, Async, Free)                          \
    X(install_system_packages, Async, Free)               \
    X(cancel_pending_elevation, Sync, Free)               \
    X(native_path_leases_usable, Async, Free)             \
    X(start_managed_repair, Async, InLine)                \
    X(start_backend_update, Async, InLine)                \
    X(open_models_dir, Sync, Free)                        \
    X(open_logs_dir, Sync, Free)                          \
    X(get_server_logs, Sync, Free)                        \
    X(check_health, Async, Free)                          \
    X(stop_server, Async, InLine)                         \
    X(start_managed_server, Async, InLine)                \
    X(start_server, Async, InLine)                        \
    X(start_install, Async, InLine)                       \
    X(desktop_preflight, Async, Free)                     \
    X(check_install_status, Async, Free)                  \
    X(reset_app_window_layout_initialized, Async, InTurn) \
    X(mark_app_window_layout_initialized, Async, InTurn)  \
    X(has_initialized_app_window_layout, Async, InTurn)

// Each row adds one to the sum after the 0: in parentheses it would not compile.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define QUON_LUMORA_COUNT_ROW(name, mode, order) +1
inline constexpr std::size_t command_count = 0 QUON_LUMORA_COMMANDS(QUON_LUMORA_COUNT_ROW);
#undef QUON_LUMORA_COUNT_ROW

// The entries in registration order.
const std::array<CommandEntry, command_count>& command_table();

// Exact, case-sensitive lookup of a command name; allocates nothing.
const CommandEntry* find_command(std::string_view name);

// "{command with spaces} task failed: {reason}", the answer of a command
// whose body ended with an exception or could not be started.
std::string task_failure_text(std::string_view command, std::string_view reason);

// The program's command handler: false (and the invocation untouched) for a
// name that is not one of the 65.
bool dispatch_ipc_command(const platform::AppHandle& app, platform::Invocation& invocation);

// --- the way out ------------------------------------------------------------------

// How long the exit waits for the answers of the calls still running on the
// blocking pool once the clean-up is done: as long as a backend has between
// SIGTERM and SIGKILL, and an elevated install between its SIGTERM and
// SIGKILL.
inline constexpr std::chrono::milliseconds answers_at_exit_bound{5000};

// When the clean-up begins: the preference calls still waiting their turn
// are answered with the quitting text, and none starts after. The one
// running, or already handed to the blocking pool, still runs.
void refuse_waiting_turns();

// Last before the process ends: waits up to `bound` for the answers of the
// calls on the blocking pool and answers the ones still missing with the
// quitting text; an answer that comes later is dropped, and so is every
// asynchronous call from then on answered with that text.
void answer_calls_at_exit(std::chrono::milliseconds bound = answers_at_exit_bound);

// The answers still to come from calls handed to the blocking pool. Each is
// written once: by its task, or by the exit when the task is too late; of
// the two, whichever comes second is dropped.
class AnswersInFlight {
public:
    using Ticket = std::uint64_t;

    // Keeps `responder` until its answer. None once the exit has answered
    // the rest: the call is then answered with the quitting text at once.
    std::optional<Ticket> open(platform::Responder responder);
    // Writes the call's answer, unless the exit has written it already.
    void answer(Ticket ticket, IpcAnswer answer);
    // Waits up to `bound` for every open call's answer to be written, then
    // answers the rest with the quitting text; gives how many it answered.
    std::size_t close(std::chrono::milliseconds bound);

private:
    std::mutex mutex_;
    std::condition_variable written_;
    std::unordered_map<Ticket, platform::Responder> open_;
    Ticket next_ = 0;
    // Answers taken out of `open_` whose writing has not ended.
    int writing_ = 0;
    bool closed_ = false;
};

// The tasks of InTurn commands, run one at a time in the order their calls
// arrived. A task on the blocking pool runs them while there are any, so a
// slow disk holds back only the preference calls, never the window.
class Turns {
public:
    // `run` runs the job's body and gives back the sending of its answer,
    // which goes out once the job no longer counts as running: a call sent
    // after that answer is next in line, never one waiting behind it.
    // `refuse` answers a job that will never run, with the reason's text.
    struct Job {
        std::function<std::function<void()>()> run;
        std::function<void(const std::string&)> refuse;
    };

    Turns() = default;
    Turns(const Turns&) = delete;
    Turns& operator=(const Turns&) = delete;
    // Waits for the task that runs the jobs, which uses this object.
    ~Turns();

    void add(platform::Runtime& runtime, Job job);
    // Refuses every job still waiting its turn with the quitting text and
    // starts none after; the job running, or the one the pool's task takes
    // next (it was just handed over, or the job before it has ended), still
    // runs.
    void close();

private:
    void run_all();

    std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<Job> jobs_;
    bool running_ = false;
    // A task for `jobs_` is on the pool but has not taken its first job yet.
    bool handed_ = false;
    // A job's body runs; false between two jobs and while an answer goes out.
    bool executing_ = false;
    bool closed_ = false;
};

// The answer of a command whose body is not part of this build yet.
IpcAnswer not_available(const CommandCall& call);

// Answers built from a body's result.
inline IpcAnswer answer_null() { return platform::IpcReply(Json(nullptr)); }
inline IpcAnswer answer_json(Json value) { return platform::IpcReply(std::move(value)); }
inline IpcAnswer answer_status(const Status& status) {
    QL_TRY(status);
    return answer_null();
}

// A result that may hold nothing: null then; a string as itself, any other
// value through the `to_json` of the module that defines it.
template <class T>
IpcAnswer answer_optional(const Result<std::optional<T>>& result) {
    QL_TRY(result);
    if (!*result) return answer_null();
    if constexpr (std::is_same_v<T, std::string>) {
        return answer_json(Json(**result));
    } else {
        return answer_json(to_json(**result));
    }
}

}  // namespace quon_lumora::main::ipc
