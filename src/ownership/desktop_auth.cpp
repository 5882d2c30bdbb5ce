#include "ownership/desktop_auth.hpp"
#include "base/text.hpp"

#include "base/utf8.hpp"

#include "backend/managed_cli.hpp"
#include "base/http_client.hpp"
#include "base/json_strict.hpp"
#include "base/log.hpp"
#include "diagnostics/backend_home.hpp"
#include "diagnostics/state.hpp"
#include "ownership/probe.hpp"
#include "platform/framework/runtime.hpp"
#include "platform/posix/files.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace quon_lumora::ownership::desktop_auth {

// Held for a whole login, provisioning included, so two callers cannot run the tool or swap the
// port at the same time. backend.mutex is taken inside it for short spells; taking the two in the
// opposite order elsewhere could deadlock.
std::mutex DESKTOP_AUTH_LOCK;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {

// Limit on the body kept in memory, 1048576 bytes. With 1048000 bytes held, a piece of 1000 is
// refused, since 1049000 is over the limit.
constexpr std::size_t max_answer_bytes = 1024 * 1024;

// Process-wide, because curl_global_init must not be raced by two clients built on different
// threads.
std::once_flag curl_global_once;

// libcurl calls this for each piece of the body as it arrives. Returning a count other than the
// one offered makes curl_easy_perform fail with a write error, so an oversized answer with status
// 200 ends as Failed, not as a truncated body given to the parser.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t n = size * count;
    if (body->size() + n > max_answer_bytes) return 0;  // aborts the transfer
    body->append(data, n);
    return n;
}

// One client for a whole command: plain HTTP to 127.0.0.1, no proxy, no
// redirects, a total limit per request.
class Client {
public:
    explicit Client(std::chrono::milliseconds timeout) : timeout_(timeout) {
        std::call_once(curl_global_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        handle_.reset(curl_easy_init());
    }
    // False when curl_easy_init returned null. Callers check this before exchange, which uses the
    // handle without testing it.
    bool ok() const { return static_cast<bool>(handle_); }

    ExchangeOutcome exchange(std::uint16_t port, std::string_view secret) {
        CURL* curl = handle_.get();
        // Clears the options of the previous request, which pointed at that call's locals, but
        // keeps live connections for reuse by a second attempt.
        curl_easy_reset(curl);
        const std::string url = fmt::format("http://127.0.0.1:{}/api/auth/desktop-login", port);
        // The replace handler turns invalid UTF-8 in the secret into U+FFFD; the default handler
        // would throw from dump.
        const std::string body = Json{{"secret", std::string(secret)}}.dump(-1, ' ', false,
                                                                            Json::error_handler_t::replace);
        std::string answer;
        char error_buffer[CURL_ERROR_SIZE] = {0};
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
            curl_slist_append(nullptr, "Content-Type: application/json"), &curl_slist_free_all);

        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // The wildcard also overrides proxy settings from the environment, so the secret is not
        // sent through a proxy.
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
        // Keeps libcurl from using signals for its time-outs, which matters in a process with
        // several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl does not copy this buffer, so body has to outlive curl_easy_perform; the same
        // holds for the header list.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);

        const CURLcode code = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        ExchangeOutcome out;
        // Status 0 means no response line was received. If a status did arrive before the transfer
        // broke, the branches below judge it first, so a 401 with a broken body still counts as
        // Rejected.
        if (code != CURLE_OK && status == 0) {
            // No answer at all: a refused or silent port is a transport
            // failure, which may mean the backend moved.
            const bool transport = code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT;
            // The class decides what happens next: Transport lets
            // authenticate_with_stale_port_retry look for another port, while Other is returned to
            // the caller as it is.
            out.failure = transport ? FailureClass::Transport : FailureClass::Other;
            out.message = fmt::format("Desktop auth failed: {}",
                                      error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(code));
            return out;
        }
        if (status == 401) return {ExchangeOutcome::Kind::Rejected, {}, FailureClass::Other, {}};
        // Classed as Status and not Other, because a 404 may come from a different server that now
        // has the port, and a new lookup may find the right one.
        if (status == 404) {
            out.failure = FailureClass::Status;
            out.message = std::string(too_old_text);
            return out;
        }
        if (status >= 200 && status <= 299) {
            // The status was good but the body did not arrive whole, for instance because
            // collect_body stopped it.
            if (code != CURLE_OK) {
                out.failure = FailureClass::Other;
                out.message = fmt::format("Desktop auth failed: {}",
                                          error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(code));
                return out;
            }
            auto parsed = parse_desktop_auth_response(answer);
            if (!parsed) {
                out.failure = FailureClass::Other;
                out.message = fmt::format("Desktop auth failed: {}", parsed.error());
                return out;
            }
            return {ExchangeOutcome::Kind::Authenticated, std::move(*parsed), FailureClass::Other, {}};
        }
        // Everything else lands here, such as 500, or 302 since redirects are not followed. Like a
        // 404, it permits a port lookup.
        out.failure = FailureClass::Status;
        out.message = "Desktop auth failed";
        return out;
    }

private:
    struct Cleanup {
        void operator()(CURL* c) const { curl_easy_cleanup(c); }
    };
    std::chrono::milliseconds timeout_;
    std::unique_ptr<CURL, Cleanup> handle_;
};

// The port in use for this login and whether a lookup supplied it. A discovered port is not looked
// up again, which bounds the retry to one.
struct AuthPort {
    std::uint16_t port = 0;
    bool discovered = false;
};

// A held handle decides alone: an adopted backend has a fixed port, and a spawned one may not have
// reported its port yet, which gives nullopt. backend.reported_port counts only when no handle is
// held.
std::optional<std::uint16_t> believed_port(backend::BackendProcess& backend) {
    std::lock_guard lock(backend.mutex);
    if (backend.handle) {
        if (const auto* adopted = backend.handle->as_adopted()) return adopted->port;
        return backend.handle->as_spawned()->reported_port;
    }
    return backend.reported_port;
}

bool holds_handle(backend::BackendProcess& backend) {
    std::lock_guard lock(backend.mutex);
    return backend.handle.has_value();
}

// A child this run is still stopping answers on its port until it is gone:
// that port is this run's, not a backend to attach to (as for preflight).
std::optional<std::uint16_t> discover(const DesktopAuthOptions& options, backend::BackendProcess& backend) {
    // A caller-supplied discover function replaces the preflight scan entirely.
    if (options.discover) return options.discover();
    return discover_compatible_backend_port(options.preflight, backend::stopping_ports(backend));
}

// Changes auth in place, so a later attempt in desktop_auth_inner starts from the new port.
// Rejected never triggers a lookup: the backend answered, and the secret is what has to change.
ExchangeOutcome authenticate_with_stale_port_retry(Client& client, AuthPort& auth, std::string_view secret,
                                                   backend::BackendProcess& backend,
                                                   const DesktopAuthOptions& options) {
    auto outcome = client.exchange(auth.port, secret);
    const bool may_have_moved = outcome.kind == ExchangeOutcome::Kind::Failed &&
                                (outcome.failure == FailureClass::Transport || outcome.failure == FailureClass::Status);
    // With a handle held, the port belongs to that backend, so a failure is reported instead of
    // moving the login to another one.
    if (!may_have_moved || auth.discovered || holds_handle(backend)) return outcome;
    auto found = discover(options, backend);
    // Finding the same port again means nothing moved, so the first failure stands and no second
    // request is sent.
    if (!found || *found == auth.port) return outcome;
    {
        std::lock_guard lock(backend.mutex);
        backend.reported_port = *found;
    }
    log::info("Desktop auth: backend moved from port {} to {}", auth.port, *found);
    auth = {*found, true};
    return client.exchange(auth.port, secret);
}

// Settles on a port, then makes at most two attempts. The caller must hold DESKTOP_AUTH_LOCK and
// must not hold backend.mutex, which is locked here and in the helpers.
Result<DesktopAuthResponse> desktop_auth_inner(backend::BackendProcess& backend,
                                               diagnostics::DiagnosticsSnapshot& diagnostics,
                                               const DesktopAuthOptions& options) {
    AuthPort auth;
    if (auto port = believed_port(backend)) {
        auth.port = *port;
    } else {
        // A handle without a port is a child still starting. Answering not ready keeps the login
        // from attaching to some other backend meanwhile.
        if (holds_handle(backend)) return fail(std::string(not_ready_text));
        auto found = discover(options, backend);
        if (!found) return fail(std::string(not_ready_text));
        auth = {*found, true};
        std::lock_guard lock(backend.mutex);
        // The lookup ran without the lock, so a port recorded by another thread in the meantime is
        // kept.
        if (!backend.reported_port) backend.reported_port = *found;
    }
    if (auth.discovered) diagnostics::record_attached_external_backend(diagnostics, auth.port);

    QL_TRY(http::open_library());
    Client client(options.request_timeout);
    if (!client.ok()) return fail("Desktop auth failed: could not create the HTTP client");

    // The first pass uses the secret on disk. The second provisions, then reads the file again.
    // For example, a 401 on pass 0 runs the tool and posts the new secret on pass 1; a second 401
    // leaves the loop with final_failure_text.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) {
            QL_TRY(provision_desktop_auth(options.provision_limit));
        }
        QL_TRY_ASSIGN(auto path, desktop_secret_path());
        auto secret = read_secret_if_exists(path);
        // On the first pass a missing secret leads to provisioning; on the second it ends the
        // loop.
        if (!secret) continue;
        log::info("Desktop auth: exchanging desktop secret");
        auto outcome = authenticate_with_stale_port_retry(client, auth, *secret, backend, options);
        // Recorded again because the retry may have changed auth.port. Rejected counts too, as it
        // shows that a backend answered there.
        if (outcome.kind != ExchangeOutcome::Kind::Failed && auth.discovered)
            diagnostics::record_attached_external_backend(diagnostics, auth.port);
        if (outcome.kind == ExchangeOutcome::Kind::Authenticated) return std::move(outcome.response);
        if (outcome.kind == ExchangeOutcome::Kind::Rejected) continue;
        // A Failed outcome ends the login at once, since provisioning a new secret would not cure
        // it.
        return fail(outcome.message);
    }
    return fail(std::string(final_failure_text));
}

// Invalid sequences become U+FFFD, as the error text is shown to the user.
std::string decoded_error_output(std::string_view bytes) { return std::string(text::trim_ascii(utf8::lossy(bytes))); }

}  // namespace

// ---- answers -------------------------------------------------------------------

Result<DesktopAuthResponse> parse_desktop_auth_response(std::string_view body) {
    constexpr std::string_view no_match = "data did not match any variant of untagged enum DesktopAuthResponse";
    auto json = json::parse_strict(body);
    QL_TRY(json);
    if (!json->is_object()) return fail(std::string(no_match));
    const auto& o = *json;
    // Tested before the tokens, so an answer carrying both shapes is read as multi-login. With
    // login_required false the check falls through, and the tokens decide.
    auto required = o.find("login_required");
    auto mode = o.find("login_mode");
    if (required != o.end() && mode != o.end() && required->is_boolean() && required->get<bool>() &&
        mode->is_string() && mode->get<std::string>() == "multi")
        return DesktopAuthResponse{true, {}, {}};
    auto access = o.find("access_token");
    auto refresh = o.find("refresh_token");
    // Both tokens must be present and be strings; one alone is a mismatch. Other fields are
    // ignored.
    if (access != o.end() && refresh != o.end() && access->is_string() && refresh->is_string())
        return DesktopAuthResponse{false, access->get<std::string>(), refresh->get<std::string>()};
    return fail(std::string(no_match));
}

// Writes the same two shapes that parse_desktop_auth_response accepts, so a response survives a
// round trip. Tokens are left out when a login is required.
Json to_json(const DesktopAuthResponse& response) {
    Json out = Json::object();
    if (response.login_required) {
        out["login_required"] = true;
        out["login_mode"] = "multi";
    } else {
        out["access_token"] = response.access_token;
        out["refresh_token"] = response.refresh_token;
    }
    return out;
}

// ---- the command -----------------------------------------------------------------

Result<DesktopAuthResponse> desktop_auth(backend::BackendProcess& backend,
                                         diagnostics::DiagnosticsSnapshot& diagnostics,
                                         const DesktopAuthOptions& options) {
    Result<DesktopAuthResponse> result;
    {
        std::lock_guard lock(DESKTOP_AUTH_LOCK);
        result = desktop_auth_inner(backend, diagnostics, options);
    }
    // Failures are recorded after DESKTOP_AUTH_LOCK is released, and the port is copied out first
    // so that backend.mutex is not held during the recording.
    if (!result) {
        std::optional<std::uint16_t> port;
        {
            std::lock_guard lock(backend.mutex);
            port = backend.reported_port;
        }
        diagnostics::record_auth_failure(diagnostics, "desktop_auth", port, result.error());
    }
    return result;
}

// A single exchange with no provisioning, port lookup or backend state; it does not take
// DESKTOP_AUTH_LOCK.
ExchangeOutcome exchange_desktop_secret(std::uint16_t port, std::string_view secret,
                                        std::chrono::milliseconds timeout) {
    if (auto library = http::open_library(); !library) {
        return {ExchangeOutcome::Kind::Failed, {}, FailureClass::Other, library.error()};
    }
    Client client(timeout);
    if (!client.ok())
        return {ExchangeOutcome::Kind::Failed,
                {},
                FailureClass::Other,
                "Desktop auth failed: could not create the HTTP client"};
    return client.exchange(port, secret);
}

// Only AttachedReady yields a port. Any other disposition is treated as no backend found, and its
// reason is dropped.
std::optional<std::uint16_t> discover_compatible_backend_port(const ownership::preflight::PreflightOptions& options,
                                                              const std::vector<std::uint16_t>& skip) {
    auto result = ownership::preflight::desktop_preflight_result(options, skip);
    if (result.disposition != ownership::preflight::DesktopPreflightDisposition::AttachedReady) return std::nullopt;
    return result.port;
}

Result<fs::path> desktop_secret_path() {
    auto home = diagnostics::home_dir();
    if (!home) return fail(std::string(no_home_text));
    return *home / ".morvane" / "lumora" / "auth" / ".desktop_secret";
}

// Absent and unreadable files both give nullopt, so the login goes on to provisioning; only the
// unreadable case is logged. Surrounding whitespace is trimmed, so a final newline in the file is
// not sent as part of the secret.
std::optional<std::string> read_secret_if_exists(const fs::path& path) {
    namespace owner = desktop_backend_owner;
    auto text = posix::read_regular_file(
        path, {owner::desktop_secret_max_bytes, std::string(owner::desktop_secret_too_large_text)});
    if (!text) {
        if (!text.error().not_found())
            log::warn("Desktop auth: ignoring unreadable auth secret at {}: {}", path.string(), text.error().text);
        return std::nullopt;
    }
    return std::string(text::trim_ascii(*text));
}

// Runs the tool and waits for it up to limit. Success means only that it exited cleanly;
// desktop_auth_inner reads the secret file again to see the result.
Status provision_desktop_auth(std::chrono::milliseconds limit) {
    log::info("Desktop auth: provisioning local desktop secret");
    auto bin = backend::find_morvane_binary();
    if (!bin) return fail(std::string(no_binary_text));
    QL_TRY_ASSIGN_WITH(auto command, "Desktop auth provisioning failed: {}",
                       backend::build_managed_cli_command_async(*bin, {"lumora", "provision-desktop-auth"}));
    // A tool that tries to prompt reads end of file at once and does not hang until the limit.
    command.stdin_mode = posix::Stdio::Null;
    command.stdout_mode = posix::Stdio::Null;
    command.stderr_mode = posix::Stdio::Pipe;
    command.short_call = true;
    QL_TRY_WITH("Desktop auth provisioning failed: {}", backend::apply_managed_cli_context_async(command));
    // Removed after the context is applied, so values that step may have set are gone as well.
    // desktop_secret_path looks only under the home directory.
    command.env->remove("MORVANE_LUMORA_HOME");
    command.env->remove("LUMORA_HOME");

    // Taken before the launch guard, so time spent waiting for it counts against the limit.
    const auto start = Clock::now();
    QL_TRY_ASSIGN_WITH(auto child, "Desktop auth provisioning failed: {}",
                       backend::with_lumora_runtime_launch_guard([&] { return posix::spawn(command); }));

    const auto deadline = start + limit;
    // Only the start of the tool's complaint is shown.
    std::string error_output = child.stderr_pipe ? posix::read_until(child.stderr_pipe.get(), deadline, 64 * 1024).data
                                                 : std::string();
    // With the read end closed, a tool that keeps writing gets an error and does not block on a
    // full pipe during the wait below.
    child.stderr_pipe.reset();
    // Reading and waiting share one deadline: with a limit of 10 s and 7 s spent so far, 3 s
    // remain. Past the deadline this is zero, never negative.
    const auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
    QL_TRY_ASSIGN_WITH(auto waited, "Desktop auth provisioning failed: {}",
                       child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(left)));
    if (!waited) {
        // Left to end on its own; a thread reaps it so no zombie stays.
        auto shared = std::make_shared<posix::Child>(std::move(child));
        // The lambda's shared pointer keeps the Child alive after this function returns, until the
        // thread has waited for it.
        may_fail(platform::start_named_thread(
                     "provision-reap",
                     [shared] { may_fail(shared->wait(), "a tool already reaped has nothing left to wait for"); }),
                 "without a reaper the tool stays a zombie until the shell exits");
        // The cast drops fractions, so a limit of 1500 ms is shown as 1s.
        return fail(fmt::format("Desktop auth provisioning timed out after {}s",
                                std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    if (!waited->success())
        return fail(fmt::format("Desktop auth provisioning failed: {}", decoded_error_output(error_output)));
    return {};
}

}  // namespace quon_lumora::ownership::desktop_auth
