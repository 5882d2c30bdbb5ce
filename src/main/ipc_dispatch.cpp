#include "main/ipc_dispatch.hpp"

#include "backend/child_slot.hpp"
#include "base/log.hpp"
#include "main/internal/ipc_handlers.hpp"
#include "platform/posix/files.hpp"
#include "supervision/command_order.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

namespace quon_lumora::main::ipc {

namespace {

constexpr std::array<CommandEntry, command_count> table = {{
#define QUON_LUMORA_ENTRY(name, mode, order) {#name, Mode::mode, Order::order, &handle_##name},
    QUON_LUMORA_COMMANDS(QUON_LUMORA_ENTRY)
#undef QUON_LUMORA_ENTRY
}};

constexpr std::size_t max_name_length = 35;

// Indexes of the table sorted by (length, name), with the first index of
// every length, so a lookup only compares names of the caller's length.
struct LengthIndex {
    std::array<std::uint8_t, command_count> order{};
    std::array<std::uint8_t, max_name_length + 2> start{};
};

constexpr LengthIndex build_index() {
    LengthIndex index;
    for (std::size_t i = 0; i < command_count; ++i) index.order[i] = static_cast<std::uint8_t>(i);
    std::sort(index.order.begin(), index.order.end(), [](std::uint8_t a, std::uint8_t b) {
        const auto& x = table[a].name;
        const auto& y = table[b].name;
        return x.size() != y.size() ? x.size() < y.size() : x < y;
    });
    std::size_t pos = 0;
    for (std::size_t len = 0; len <= max_name_length + 1; ++len) {
        while (pos < command_count && table[index.order[pos]].name.size() < len) ++pos;
        index.start[len] = static_cast<std::uint8_t>(pos);
    }
    return index;
}

constexpr LengthIndex by_length = build_index();

static_assert([] {
    for (const auto& e : table) {
        if (e.name.size() < 11 || e.name.size() > max_name_length) return false;
    }
    return true;
}());

// Only tasks can overtake one another: a sync body runs at once, where it
// arrives, so a place in line would never be waited for.
static_assert([] {
    for (const auto& e : table) {
        if (e.order == Order::InLine && e.mode != Mode::Async) return false;
    }
    return true;
}());

static_assert([] {
    for (const auto& e : table) {
        if (e.order == Order::InTurn && e.mode != Mode::Async) return false;
    }
    return true;
}());

Turns& turns() {
    // Never destroyed: a task may still be draining it while the program
    // ends.
    static auto* instance = new Turns;
    return *instance;
}

AnswersInFlight& in_flight() {
    static auto* instance = new AnswersInFlight;
    return *instance;
}

IpcAnswer quitting_answer() { return fail(std::string(backend::quitting_text)); }

IpcAnswer run_handler(const CommandEntry& entry, CommandCall& call) {
    try {
        return entry.handler(call);
    } catch (...) {
        return fail(task_failure_text(entry.name, platform::describe_task_failure(std::current_exception())));
    }
}

}  // namespace

const std::array<CommandEntry, command_count>& command_table() { return table; }

const CommandEntry* find_command(std::string_view name) {
    if (name.size() > max_name_length) return nullptr;
    const std::size_t first = by_length.start[name.size()];
    const std::size_t last = by_length.start[name.size() + 1];
    for (std::size_t i = first; i < last; ++i) {
        const CommandEntry& entry = table[by_length.order[i]];
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

IpcAnswer not_available(const CommandCall& call) {
    return fail(fmt::format("{} is not available in this build yet", call.command()));
}

std::string task_failure_text(std::string_view command, std::string_view reason) {
    std::string words(command);
    std::replace(words.begin(), words.end(), '_', ' ');
    return fmt::format("{} task failed: {}", words, reason);
}

bool dispatch_ipc_command(const platform::AppHandle& app, platform::Invocation& invocation) {
    const CommandEntry* entry = find_command(invocation.request.command);
    if (entry == nullptr) return false;
    if (entry->mode == Mode::Sync) {
        // A sync body runs on the window's thread, which never waits for the
        // disk: what syncs a file is an InTurn task.
        posix::NoSyncHere no_sync;
        CommandCall call(app, std::move(invocation.request));
        invocation.responder.respond(run_handler(*entry, call));
        return true;
    }
    // Asynchronous bodies are plain blocking code (loopback HTTP, child
    // waits, locks held across I/O), so they run on the blocking pool, where
    // a wait never holds back another command. The task takes over the whole
    // invocation; nothing keeps or cancels it.
    // Held until the task answers, so that the exit can answer in its place
    // when the task is too late.
    const auto ticket = in_flight().open(std::move(invocation.responder));
    if (!ticket) return true;
    if (entry->order == Order::InTurn) {
        auto request = std::make_shared<platform::IpcRequest>(std::move(invocation.request));
        turns().add(app.runtime(),
                    {[app, entry, request, ticket = *ticket]() -> std::function<void()> {
                         auto answer = std::make_shared<IpcAnswer>(fail(std::string()));
                         try {
                             CommandCall call(app, std::move(*request));
                             *answer = entry->handler(call);
                         } catch (...) {
                             *answer = fail(task_failure_text(
                                 entry->name, platform::describe_task_failure(std::current_exception())));
                         }
                         return [ticket, answer] { in_flight().answer(ticket, std::move(*answer)); };
                     },
                     [ticket = *ticket](const std::string& reason) { in_flight().answer(ticket, fail(reason)); }});
        return true;
    }
    // Calls arrive here in the order they were sent; the tasks may run in
    // any order, so the commands that change the backend's life take their
    // place in line now.
    std::shared_ptr<supervision::ArrivalPlace> place;
    if (entry->order == Order::InLine) {
        if (auto backend = app.try_state<backend::BackendProcess>()) place = supervision::arrive(*backend);
    }
    auto started = app.runtime().try_spawn_blocking([app, entry, request = std::move(invocation.request),
                                                     ticket = *ticket, place = std::move(place)]() mutable {
        IpcAnswer answer = fail(std::string());
        try {
            CommandCall call(app, std::move(request));
            call.arrival_place = std::move(place);
            answer = entry->handler(call);
        } catch (...) {
            answer = fail(task_failure_text(entry->name, platform::describe_task_failure(std::current_exception())));
        }
        in_flight().answer(ticket, std::move(answer));
    });
    if (!started) in_flight().answer(*ticket, fail(task_failure_text(entry->name, started.error())));
    return true;
}

// --- the way out ------------------------------------------------------------------

std::optional<AnswersInFlight::Ticket> AnswersInFlight::open(platform::Responder responder) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            const Ticket ticket = next_++;
            open_.emplace(ticket, std::move(responder));
            return ticket;
        }
    }
    responder.respond(quitting_answer());
    return std::nullopt;
}

void AnswersInFlight::answer(Ticket ticket, IpcAnswer answer) {
    std::optional<platform::Responder> responder;
    {
        std::lock_guard lock(mutex_);
        auto it = open_.find(ticket);
        if (it == open_.end()) {
            log::info("A command finished after the exit had answered it with the quitting text");
            return;
        }
        responder.emplace(std::move(it->second));
        open_.erase(it);
        ++writing_;
    }
    // Written outside the lock: an answer may be large, and others write
    // theirs meanwhile. The exit waits for this one too.
    responder->respond(std::move(answer));
    {
        std::lock_guard lock(mutex_);
        --writing_;
    }
    written_.notify_all();
}

std::size_t AnswersInFlight::close(std::chrono::milliseconds bound) {
    std::unordered_map<Ticket, platform::Responder> left;
    {
        std::unique_lock lock(mutex_);
        written_.wait_for(lock, bound, [this] { return open_.empty() && writing_ == 0; });
        closed_ = true;
        left.swap(open_);
    }
    for (auto& [ticket, responder] : left) responder.respond(quitting_answer());
    return left.size();
}

Turns::~Turns() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !running_; });
}

void Turns::add(platform::Runtime& runtime, Job job) {
    {
        std::unique_lock lock(mutex_);
        if (closed_) {
            lock.unlock();
            job.refuse(std::string(backend::quitting_text));
            return;
        }
        jobs_.push_back(std::move(job));
        if (running_) return;
        running_ = true;
        handed_ = true;
    }
    auto started = runtime.try_spawn_blocking([this] { run_all(); });
    if (started) return;
    std::deque<Job> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(jobs_);
        running_ = false;
        handed_ = false;
        idle_.notify_all();
    }
    for (auto& waiting : left) waiting.refuse(started.error());
}

void Turns::close() {
    std::deque<Job> left;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        left.swap(jobs_);
        // The pool's task takes the first job next (it was just handed
        // over, or the job before has ended): that one counts as running,
        // and is waited for like every other task there.
        if ((handed_ || (running_ && !executing_)) && !left.empty()) {
            jobs_.push_back(std::move(left.front()));
            left.pop_front();
        }
    }
    for (auto& waiting : left) waiting.refuse(std::string(backend::quitting_text));
}

void Turns::run_all() {
    for (;;) {
        Job job;
        {
            std::lock_guard lock(mutex_);
            handed_ = false;
            if (jobs_.empty()) {
                running_ = false;
                // Under the lock: once it is released, nothing here is used.
                idle_.notify_all();
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
            executing_ = true;
        }
        const std::function<void()> send_answer = job.run();
        {
            std::lock_guard lock(mutex_);
            executing_ = false;
        }
        if (send_answer) send_answer();
    }
}

void refuse_waiting_turns() { turns().close(); }

void answer_calls_at_exit(std::chrono::milliseconds bound) {
    turns().close();
    if (const std::size_t late = in_flight().close(bound); late > 0) {
        log::warn("{} command(s) still running at the exit are answered that the app is quitting", late);
    }
}

}  // namespace quon_lumora::main::ipc
