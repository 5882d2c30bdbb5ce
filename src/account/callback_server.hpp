// The one-time loopback listener that receives the browser's callback.
#pragma once

#include "account/vireth_account.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quon_lumora::account {

std::optional<std::string> query_param(std::string_view query, std::string_view key);
std::string callback_page(bool success);

// How a wait for the browser's callback ended.
struct CallbackOutcome {
    enum class Kind { Code, Failed, Cancelled, Expired } kind = Kind::Failed;
    std::string text;  // the code, or the error text
};

// Serves the callback path on `listen_fd` (non-blocking) until a request for
// it arrives, `cancel_fd` becomes readable, or `deadline` passes. All
// connections are served side by side, each with its own `read_timeout`.
CallbackOutcome wait_for_callback(int listen_fd, int cancel_fd, std::chrono::steady_clock::time_point deadline,
                                  std::chrono::milliseconds read_timeout);

}  // namespace quon_lumora::account
