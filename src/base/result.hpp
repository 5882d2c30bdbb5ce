// Errors are values, and this is how they are used:
// - A function that can fail returns `Result<T>` or `Status`. Its error is
//   the text the user (or the web interface) is shown, written for them,
//   not for a debugger; a caller that only shows it passes it on unchanged.
// - Where a caller acts on a kind of failure (the runtime lock busy, a stop
//   asked for, a run that needs elevation), the function returns
//   `Result<T, Error<Kind>>`: the module's `enum class Kind` (whose `Other`
//   is any failure nobody acts on) beside the same text. Callers branch on
//   `error().kind`; no code compares error texts, so a reworded message
//   changes no behaviour.
// - An error that carries more than a kind (an HTTP status, a time-out)
//   is a struct of its own, and its text is named `text` as `Error`'s is,
//   so `error_text` and the context forms serve it as they serve `Error`.
// - `QL_TRY` and `QL_TRY_ASSIGN` pass an error on unchanged, kind and all;
//   `QL_TRY_WITH` and `QL_TRY_ASSIGN_WITH` set a context before its text
//   ("Could not read the settings: {}", or with arguments before the
//   error's text: ("Could not read {}: {}", path.string())) and keep its
//   kind and every other field.
// - A Result dropped on purpose is dropped by one of two names, each with
//   its reason: `cannot_fail` (a failure is a fault of ours: it aborts a test
//   build and is logged in the product) and `may_fail` (a failure changes
//   nothing here).
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quon_lumora {

// A failure of a kind a caller acts on, with the text the user is shown.
// A bare text converts to the kind `Other`, so a step whose failures nobody
// tells apart still propagates into a kinded Result unchanged.
template <class Kind>
struct Error {
    Kind kind = Kind::Other;
    std::string text;

    Error(Kind kind_, std::string text_) : kind(kind_), text(std::move(text_)) {}
    Error(std::string text_) : text(std::move(text_)) {}  // NOLINT: implicit on purpose
};

// A std::expected that may not be dropped unread: a failure nobody looks at
// is a failure the user never hears about. It converts both ways with the
// std::expected it extends, so code written against either keeps working.
template <class T, class E = std::string>
class [[nodiscard]] Result : public std::expected<T, E> {
    using Base = std::expected<T, E>;

public:
    using Base::Base;  // NOLINT(modernize-use-equals-default): std::expected's constructors, not ours
    Result() = default;
    Result(const Base& other) : Base(other) {}
    Result(Base&& other) : Base(std::move(other)) {}
};

using Status = Result<void>;
// A Status whose failures carry a kind.
template <class Kind>
using StatusOf = Result<void, Error<Kind>>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

template <class Kind>
std::unexpected<Error<Kind>> fail(Kind kind, std::string message) {
    return std::unexpected<Error<Kind>>(Error<Kind>(kind, std::move(message)));
}

// An error struct whose user-facing text is its field `text`: `Error<Kind>`
// and the structs of modules whose callers need more than a kind.
template <class E>
concept TextError = requires(E& error) {
    { error.text } -> std::same_as<std::string&>;
};

// The text of an error, whatever its type.
inline const std::string& error_text(const std::string& error) { return error; }
template <TextError E>
const std::string& error_text(const E& error) {
    return error.text;
}

// The error with a context set before its text. `context` is a format
// string whose last `{}` is the error's text; `args` fill the ones before
// it. A kind, and every other field of an error struct, stays as it was.
template <class... Args>
std::string with_context(std::string error, fmt::format_string<Args..., const std::string&> context, Args&&... args) {
    return fmt::format(context, std::forward<Args>(args)..., std::as_const(error));
}
template <TextError E, class... Args>
E with_context(E error, fmt::format_string<Args..., const std::string&> context, Args&&... args) {
    error.text = fmt::format(context, std::forward<Args>(args)..., std::as_const(error.text));
    return error;
}

// The same result without its kind, for a caller that only shows the text.
template <class T, TextError E>
Result<T> without_kind(Result<T, E> result) {
    if (!result) return fail(std::move(result.error().text));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

namespace result_detail {
// Aborts in a build with the tests, logs in the product.
void broken_promise(std::string_view reason, std::string_view error) noexcept;
}  // namespace result_detail

// Drops a Result whose failure would be a fault of ours: the reason says why
// it cannot fail here. Never for a step a test (or the user's machine) can
// make fail: that is `may_fail`.
template <class T, class E, std::size_t N>
void cannot_fail(const Result<T, E>& result, const char (&reason)[N]) noexcept {
    static_assert(N > 1, "say why it cannot fail");
    if (!result) result_detail::broken_promise(reason, error_text(result.error()));
}

// Drops a Result whose failure changes nothing here; the reason says why.
template <class T, class E, std::size_t N>
constexpr void may_fail(const Result<T, E>&, const char (&)[N]) noexcept {
    static_assert(N > 1, "say why a failure changes nothing");
}

}  // namespace quon_lumora

#define QUON_LUMORA_CONCAT_INNER_(a, b) a##b
#define QUON_LUMORA_CONCAT_(a, b) QUON_LUMORA_CONCAT_INNER_(a, b)

// Returns the error of a Result or Status expression from the enclosing
// function (which returns a Result); a value it carries is dropped at once.
// The expression may also name a Result already held (a parameter, a
// variable whose value is used after the check): it is only looked at, and
// its error copied, so the check costs no copy of its value.
#define QL_TRY(...)                                                                 \
    do {                                                                            \
        auto&& quon_lumora_status_ = (__VA_ARGS__);                                 \
        if (!quon_lumora_status_) {                                                 \
            return std::unexpected(QUON_LUMORA_PASSED_ERROR_(quon_lumora_status_)); \
        }                                                                           \
    } while (0)

// The error of a Result QL_TRY bound: moved out of a temporary, copied out
// of a Result held elsewhere.
#define QUON_LUMORA_PASSED_ERROR_(bound) std::forward<decltype(bound)>(bound).error()

// A context is a format string whose last `{}` is the error's text, alone
// or, in parentheses, with the arguments of the placeholders before it:
//   QL_TRY_WITH("Failed to open directory: {}", open(path));
//   QL_TRY_WITH(("Failed to create {}: {}", dir.string()), create(dir));
// The arguments are evaluated only when the step fails, as a message built
// in the failure branch by hand would be. QUON_LUMORA_CONTEXT_ turns either
// into the arguments of `with_context` after the error: a parenthesised
// list loses its parentheses (the STRIP_ macro runs only on them, leaving
// its own name, which the paste then removes), a lone format string stays.
#define QUON_LUMORA_CONTEXT_(context) QUON_LUMORA_CONTEXT_PASTE_(QUON_LUMORA_CONTEXT_STRIP_ context)
#define QUON_LUMORA_CONTEXT_STRIP_(...) QUON_LUMORA_CONTEXT_STRIP_ __VA_ARGS__
#define QUON_LUMORA_CONTEXT_PASTE_(...) QUON_LUMORA_CONTEXT_PASTE_INNER_(__VA_ARGS__)
#define QUON_LUMORA_CONTEXT_PASTE_INNER_(...) QUON_LUMORA_CONTEXT_NO_##__VA_ARGS__
#define QUON_LUMORA_CONTEXT_NO_QUON_LUMORA_CONTEXT_STRIP_

// As QL_TRY, with `context` set before the error's text.
#define QL_TRY_WITH(context, ...)                                                                              \
    do {                                                                                                       \
        auto&& quon_lumora_status_ = (__VA_ARGS__);                                                            \
        if (!quon_lumora_status_) {                                                                            \
            return std::unexpected(::quon_lumora::with_context(QUON_LUMORA_PASSED_ERROR_(quon_lumora_status_), \
                                                               QUON_LUMORA_CONTEXT_(context)));                \
        }                                                                                                      \
    } while (0)

// Assigns the value of a Result expression to `target`, or returns its error
// from the enclosing function (which returns a Result). `target` may declare
// the variable (`QL_TRY_ASSIGN(auto rid, rid_arg(inv, "rid"));`), so the
// macro expands to statements of the enclosing block, not to one statement:
// it cannot be the whole body of an unbraced if or loop.
#define QL_TRY_ASSIGN(target, ...) \
    QUON_LUMORA_TRY_ASSIGN_(target, QUON_LUMORA_CONCAT_(quon_lumora_try_, __COUNTER__), __VA_ARGS__)
#define QUON_LUMORA_TRY_ASSIGN_(target, temporary, ...)                   \
    auto temporary = (__VA_ARGS__);                                       \
    if (!temporary) return std::unexpected(std::move(temporary.error())); \
    target = std::move(*temporary)

// As QL_TRY_ASSIGN, with `context` set before the error's text, as QL_TRY_WITH.
#define QL_TRY_ASSIGN_WITH(target, context, ...) \
    QUON_LUMORA_TRY_ASSIGN_WITH_(target, QUON_LUMORA_CONCAT_(quon_lumora_try_, __COUNTER__), context, __VA_ARGS__)
#define QUON_LUMORA_TRY_ASSIGN_WITH_(target, temporary, context, ...)                                  \
    auto temporary = (__VA_ARGS__);                                                                    \
    if (!temporary)                                                                                    \
        return std::unexpected(                                                                        \
            ::quon_lumora::with_context(std::move(temporary.error()), QUON_LUMORA_CONTEXT_(context))); \
    target = std::move(*temporary)
