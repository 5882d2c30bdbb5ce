#include "main/internal/search_path.hpp"

#include "base/log.hpp"
#include "platform/posix/process.hpp"
#include "platform/posix/user.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>

namespace quon_lumora::main {

std::optional<std::string> path_from_env_output(std::string_view env_output) {
    std::size_t pos = 0;
    while (pos <= env_output.size()) {
        auto end = env_output.find('\n', pos);
        if (end == std::string_view::npos) end = env_output.size();
        auto line = env_output.substr(pos, end - pos);
        if (line.starts_with("PATH=")) return std::string(line.substr(5));
        pos = end + 1;
    }
    return std::nullopt;
}

namespace {

// The login shell between the two halves of the rebuild.
std::optional<posix::Child>& pending_login_shell() {
    static std::optional<posix::Child> child;
    return child;
}

}  // namespace

void start_search_path_rebuild() {
    const char* shell = std::getenv("SHELL");
    posix::SpawnOptions options;
    options.program = (shell != nullptr && *shell != '\0') ? shell : "/bin/zsh";
    options.args = {"-ilc", "/usr/bin/env"};
    if (auto home = posix::home_dir()) options.cwd = *home;
    auto env = posix::Environment::current();
    env.set("DISABLE_AUTO_UPDATE", "true");
    options.env = std::move(env);
    // The shell reads no terminal: an interactive start-up file that asks a
    // question must not hold up the launch.
    options.stdin_mode = posix::Stdio::Null;
    options.stdout_mode = posix::Stdio::Pipe;
    options.stderr_mode = posix::Stdio::Null;

    auto child = posix::spawn(options);
    if (child) pending_login_shell() = std::move(*child);
}

void finish_search_path_rebuild(std::chrono::milliseconds limit) {
    auto& child = pending_login_shell();
    if (!child) return;
    // The output is read while the shell runs, so it never blocks on a full
    // pipe; a shell that hangs (a start-up file waiting for the network) is
    // ended at the limit, and the launch goes on with the inherited PATH.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto output = posix::read_until(child->stdout_pipe.get(), deadline, max_env_output_bytes);
    child->stdout_pipe.reset();
    std::optional<posix::ExitStatus> status;
    if (output.ended) {
        const auto left = std::max(deadline - std::chrono::steady_clock::now(),
                                   std::chrono::steady_clock::duration::zero());
        if (auto waited = child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(left));
            waited && *waited)
            status = **waited;
    }
    if (!status) {
        log::warn(
            "The login shell did not finish within the {:g} s limit of the PATH rebuild; the inherited PATH "
            "stays",
            static_cast<double>(limit.count()) / 1000);
        may_fail(child->signal_group(SIGKILL), "a group that has already ended needs no signal");
        may_fail(child->wait(), "a child that cannot be waited for is not ours to reap any more");
    }
    child.reset();
    if (!status || !status->success() || output.failed || output.overflowed) return;
    if (auto path = path_from_env_output(output.data)) ::setenv("PATH", path->c_str(), 1);
}

void rebuild_search_path() {
    start_search_path_rebuild();
    finish_search_path_rebuild();
}

}  // namespace quon_lumora::main
