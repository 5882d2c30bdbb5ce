// The framework core both platforms share: the application's state, its
// command routing and its hooks. Only the framework and the platforms see it.
#pragma once

#include "platform/framework/platform.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quon_lumora::platform {

class AppCore : public std::enable_shared_from_this<AppCore> {
public:
    AppCore(std::unique_ptr<Platform> platform, AppContext context, std::shared_ptr<StateRegistry> states,
            std::vector<std::string> args);

    Platform& platform() { return *platform_; }
    const AppContext& context() const { return context_; }
    const Paths& paths() const { return paths_; }
    Runtime& runtime() { return *runtime_; }
    StateRegistry& states() { return *states_; }
    const std::vector<std::string>& args() const { return args_; }

    // Routes one call: framework and plug-in commands ("plugin:...") to the
    // platform's commands after the access check, the program's own to its
    // handler, anything else to "Command {} not found".
    void handle_ipc(Invocation invocation);

    // Framework commands ("plugin:component|command"); a later registration
    // of the same key replaces the earlier one.
    using FrameworkCommand = std::function<void(AppHandle&, Invocation&)>;
    void register_framework_command(std::string key, FrameworkCommand command);

    bool restart_requested() const { return restart_requested_.load(); }
    void request_restart() { restart_requested_.store(true); }

    IpcHandler handler;
    SetupHook setup;
    WindowEventHook window_event;
    std::vector<std::function<void(AppHandle&)>> exit_steps;

private:
    std::unique_ptr<Platform> platform_;
    AppContext context_;
    std::shared_ptr<StateRegistry> states_;
    std::vector<std::string> args_;
    Paths paths_;
    std::unique_ptr<Runtime> runtime_;
    std::map<std::string, FrameworkCommand, std::less<>> framework_commands_;
    std::atomic<bool> restart_requested_{false};
};

}  // namespace quon_lumora::platform
