// The one-time loopback listener that receives the browser's callback.
//
// Any local process can connect to it, so nothing one connection sends may
// end the sign-in on the browser's behalf unless the account service
// vouches for it: a code ends the wait only once the service accepted it
// in exchange, and an error callback ends it with the shell's own text,
// naming the service's error code only when it is a well-formed one.
#pragma once

#include "account/vireth_account.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quon_lumora::account {

std::optional<std::string> query_param(std::string_view query, std::string_view key);
std::string callback_page(bool success);
// The page of a connection still open when the wait has ended, whatever
// ended it: the sign-in it came back to is over.
inline constexpr std::string_view finished_sign_in_title = "Este login já terminou";
std::string finished_sign_in_page();

// What one read of a connection asked for.
struct CallbackRequest {
    // OtherPath: not the callback path (404). Code: an authorization code.
    // Error: the callback path without a code but with a well-formed error
    // code. NoCode: the callback path with neither.
    enum class Kind { OtherPath, Code, Error, NoCode } kind = Kind::OtherPath;
    std::string value;  // the code, or the error code
};
CallbackRequest read_callback_request(std::string_view received);

// An OAuth error code as the standard writes them ("access_denied"): 1 to
// 64 printable ASCII characters without blank, quote or backslash.
bool is_oauth_error_code(std::string_view text);
// The sign-in's answer to an error callback.
std::string refused_sign_in_text(std::string_view error_code);

// Asked for each authorization code that arrives, on a thread beside the
// listener while the code's connection waits for its page: whether the
// service accepted it. It may still run after the wait has ended (a slow
// service, then a cancel), so it holds everything it uses.
enum class CodeVerdict { Accepted, Refused };
using CodeHandler = std::function<CodeVerdict(const std::string& code)>;
// Exchanges that run at once. A code that finds none free waits for one
// within its connection's read limit, then is turned away unexchanged; the
// newest code waiting is the next to start, as the browser comes back once
// and a flood that came before it is no reason to keep it waiting.
inline constexpr std::size_t max_parallel_exchanges = 8;
// Exchanges one wait starts in all, so that codes anyone sends to the
// listener cannot make the program ask the service without end. Once they
// are spent and none runs any more, the wait ends with
// `too_many_codes_text`: no code could end it any more.
inline constexpr std::size_t max_exchanges_per_wait = 32;
inline constexpr std::string_view too_many_codes_text =
    "Too many codes came back to this sign-in for it to go on. Sign in again.";

// How a wait for the browser's callback ended.
struct CallbackOutcome {
    enum class Kind { Accepted, Failed, Cancelled, Expired } kind = Kind::Failed;
    std::string text;  // the error text
};

// Serves the callback path on `listen_fd` (non-blocking) until a code is
// accepted, a callback without a code arrives, `cancel_fd` becomes
// readable, `deadline` passes, or every exchange is spent. Every connection
// gets an answer: once the wait has ended, those still open (codes being
// exchanged or waiting, and connections not read yet) get
// `finished_sign_in_page`. All connections are served side by side,
// each with its own `read_timeout`; one that is closed early, at its limit
// or to make room, is read first, so a request that has arrived is never
// dropped unread. Codes are exchanged beside the listener, so neither a
// slow service nor a flood of forged codes holds up another connection.
CallbackOutcome wait_for_callback(int listen_fd, int cancel_fd, std::chrono::steady_clock::time_point deadline,
                                  std::chrono::milliseconds read_timeout, const CodeHandler& on_code);

}  // namespace quon_lumora::account
