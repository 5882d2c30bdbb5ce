// Errors are values: the error of a Result is the text the user (or the web
// interface) is shown, so it is written for them, not for a debugger.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quon_lumora {

// A std::expected that may not be dropped unread: a failure nobody looks at
// is a failure the user never hears about. It converts both ways with the
// std::expected it extends, so code written against either keeps working.
template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
    using Base = std::expected<T, std::string>;

public:
    using Base::Base;
    Result() = default;
    Result(const Base& other) : Base(other) {}
    Result(Base&& other) : Base(std::move(other)) {}
};

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

// Drops a Result on purpose. Every call says, beside it, why its failure
// changes nothing.
template <class T>
constexpr void ignore_result(const Result<T>&) noexcept {}

}  // namespace quon_lumora

#define QUON_LUMORA_CONCAT_INNER_(a, b) a##b
#define QUON_LUMORA_CONCAT_(a, b) QUON_LUMORA_CONCAT_INNER_(a, b)

// Returns the error of a Result or Status expression from the enclosing
// function (which returns a Result); a value it carries is dropped at once.
#define QL_TRY(...)                                                              \
    do {                                                                         \
        auto quon_lumora_status_ = (__VA_ARGS__);                                \
        if (!quon_lumora_status_) {                                              \
            return ::quon_lumora::fail(std::move(quon_lumora_status_.error()));  \
        }                                                                        \
    } while (0)

// Assigns the value of a Result expression to `target`, or returns its error
// from the enclosing function (which returns a Result). `target` may declare
// the variable (`QL_TRY_ASSIGN(auto rid, rid_arg(inv, "rid"));`), so the
// macro expands to statements of the enclosing block, not to one statement:
// it cannot be the whole body of an unbraced if or loop.
#define QL_TRY_ASSIGN(target, ...) \
    QUON_LUMORA_TRY_ASSIGN_(target, QUON_LUMORA_CONCAT_(quon_lumora_try_, __COUNTER__), __VA_ARGS__)
#define QUON_LUMORA_TRY_ASSIGN_(target, temporary, ...)                          \
    auto temporary = (__VA_ARGS__);                                              \
    if (!temporary) return ::quon_lumora::fail(std::move(temporary.error()));    \
    target = std::move(*temporary)
