#include "main/internal/webview_permissions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <future>
#include <memory>

namespace quon_lumora::main::webview_permissions {

std::optional<std::string> permission_origin(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string scheme(url.substr(0, colon));
    std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else {
        const auto port_colon = authority.find(':');
        host = authority.substr(0, port_colon);
        if (port_colon != std::string_view::npos) port = authority.substr(port_colon + 1);
    }
    if (host.empty()) return std::nullopt;

    std::string origin = scheme + "://";
    for (char c : host) origin.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (!port.empty()) {
        unsigned long value = 0;
        for (char c : port) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
            value = value * 10 + static_cast<unsigned long>(c - '0');
            if (value > 65535) return std::nullopt;
        }
        const unsigned long default_port = scheme == "http" ? 80 : 443;
        if (value != default_port) origin += fmt::format(":{}", value);
    }
    return origin;
}

namespace {

constexpr const char* no_answer_text = "the WebView did not answer the microphone permission reset";

// Runs `step` with the window on the main thread and waits on the blocking
// pool, at most `limit`, for the one result it sends; a late one after the
// wait gave up is dropped.
Status run_webview_step(const platform::AppHandle& app, const std::string& window_label,
                        std::chrono::milliseconds limit,
                        std::function<void(platform::Window&, std::function<void(Status)>)> step) {
    auto promise = std::make_shared<std::promise<Status>>();
    auto sent = std::make_shared<std::atomic<bool>>(false);
    auto future = promise->get_future();
    app.post([app, window_label, step = std::move(step), promise, sent] {
        platform::Window* target = app.get_window(window_label);
        auto send = [promise, sent](Status result) {
            if (!sent->exchange(true)) promise->set_value(std::move(result));
        };
        if (target == nullptr) {
            send(fail(fmt::format("window not found: {}", window_label)));
            return;
        }
        step(*target, send);
    });
    return app.runtime().block_on([&future, limit]() -> Status {
        if (future.wait_for(limit) != std::future_status::ready) return fail(no_answer_text);
        try {
            return future.get();
        } catch (const std::future_error&) {
            // The step dropped its sender without an answer.
            return fail(no_answer_text);
        }
    });
}

}  // namespace

Status reset_microphone_permission(const platform::AppHandle& app, const std::string& window_label,
                                   std::chrono::milliseconds limit) {
    // The page's address is the webview's, read where the webview lives.
    return run_webview_step(app, window_label, limit, [](platform::Window& target, auto send) {
        auto url = target.url();
        if (!url) {
            send(fail(url.error()));
            return;
        }
        auto origin = permission_origin(*url);
        if (!origin) {
            // The webview keeps no decision for a page without an http(s)
            // origin, but the window keeps the user's answer for its own
            // page: that one is asked for again. The answer stays that there
            // was no origin to reset.
            target.forget_microphone_answer();
            send(fail(fmt::format("no origin to reset in window URL {}", *url)));
            return;
        }
        target.reset_permission(*origin, std::move(send));
    });
}

}  // namespace quon_lumora::main::webview_permissions
