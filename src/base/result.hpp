// Errors are values: the error of a Result is the text the user (or the web
// interface) is shown, so it is written for them, not for a debugger.
#pragma once

#include <expected>
#include <string>

namespace quon_lumora {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

}  // namespace quon_lumora

// Assigns the value of a Result expression to `target`, or returns its error
// from the enclosing function (which returns a Result).
#define QL_TRY_ASSIGN(target, expr)                 \
    do {                                            \
        auto quon_lumora_value_ = (expr);           \
        if (!quon_lumora_value_) {                  \
            return ::quon_lumora::fail(std::move(quon_lumora_value_.error())); \
        }                                           \
        target = std::move(*quon_lumora_value_);   \
    } while (0)
