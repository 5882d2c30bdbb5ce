// A kinded failure keeps its kind through the TRY macros, with or without a
// context, so a caller several steps up still branches on what happened; and
// a discard that was said not to be able to fail stops a test build.
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quon_lumora {
namespace {

// Other is what a failure gets when it is made from a text alone.
enum class LockKind { Other, Busy };
using LockError = Error<LockKind>;

// The common source for the helpers below: a failure with a kind and a text, or the value 7.
Result<int, LockError> take(bool busy) {
    if (busy) return fail(LockKind::Busy, "The lock is held.");
    return 7;
}

Result<int, LockError> plain_step(bool fails) {
    if (fails) return fail("The disk is full.");
    return 1;
}

// The first macro checks a step and drops its value, and the second declares value when the step
// succeeds. Either one returns from this function on failure, so the addition runs on a success
// only: 7 becomes 8.
Result<int, LockError> passed_on(bool busy) {
    QL_TRY(plain_step(false));
    QL_TRY_ASSIGN(const int value, take(busy));
    return value + 1;
}

// The step's error moves into a result with no value of its own. That works because the error type
// is the same on both sides; the 7 of a success is dropped.
StatusOf<LockKind> with_context(bool busy) {
    QL_TRY_WITH("Could not start: {}", take(busy));
    return {};
}

Result<int, LockError> assigned_with_context(bool busy) {
    QL_TRY_ASSIGN_WITH(const int value, "Could not start: {}", take(busy));
    return value;
}

// The error here is a bare string with no kind, and the same context macro has to accept it.
Result<int> text_context(bool fails) {
    auto step = [fails]() -> Result<int> {
        if (fails) return fail("no such file");
        return 3;
    };
    QL_TRY_ASSIGN_WITH(const int value, "Could not read the settings: {}", step());
    return value;
}

// An error struct of its own, as a module whose callers need more than a
// kind writes one.
struct GrantRefusal {
    LockKind kind = LockKind::Other;
    std::string text;
    int status = 0;
};

// The status field is one the macros have no special name for, so it shows whether the whole error
// struct is carried along or just its kind and text.
Result<int, GrantRefusal> refuse(bool refused) {
    if (refused) return std::unexpected(GrantRefusal{LockKind::Busy, "The service said no.", 429});
    return 5;
}

// The inner parentheses keep the format and its arguments together as one macro argument despite
// their commas. The error's text is not listed: it fills the last placeholder, after name and 3.
Result<int, GrantRefusal> assigned_with_arguments(bool refused, const std::string& name) {
    QL_TRY_ASSIGN_WITH(const int value, ("Could not sign in {} ({} tries): {}", name, 3), refuse(refused));
    return value;
}

StatusOf<LockKind> with_arguments(bool busy, const std::string& name) {
    QL_TRY_WITH(("Could not start {}: {}", name), take(busy));
    return {};
}

Result<int> text_with_arguments(bool fails, int& evaluated) {
    auto step = [fails]() -> Result<int> {
        if (fails) return fail("no such file");
        return 3;
    };
    // An argument of the context counts how often it is built.
    auto argument = [&evaluated] { return ++evaluated; };
    // argument() adds one before it returns, so the first failure prints entry 1, and the counter
    // tells the caller whether the context was built at all.
    QL_TRY_ASSIGN_WITH(const int value, ("Could not read entry {} of {}: {}", argument(), "the settings"), step());
    return value;
}

// Checks a Result its caller still holds, as an answer built from a body's
// result does.
Result<int, LockError> passed_on_held(const Result<int, LockError>& held) {
    // The macro gets a named, const Result here rather than a temporary. The value is read from
    // held after the check, so the check must leave it in place.
    QL_TRY(held);
    return *held * 2;
}

Result<int> passed_on_variable(bool fails) {
    // This variable is not const, so a macro that moved out of it would compile; reading *step
    // afterwards relies on it not doing so.
    Result<int> step = fails ? Result<int>(fail("no such file")) : Result<int>(4);
    QL_TRY(step);
    return *step + 1;
}

TEST(ResultKinds, KindAndTextSurviveTryPropagation) {
    // The failure comes from the second step, after plain_step has succeeded, and crosses one
    // macro on its way here.
    auto busy = passed_on(true);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind, LockKind::Busy);
    EXPECT_EQ(busy.error().text, "The lock is held.");
    ASSERT_TRUE(passed_on(false));
    EXPECT_EQ(*passed_on(false), 8);
}

TEST(ResultKinds, TryOnAHeldResultLeavesItAsItWas) {
    Result<int, LockError> held = take(true);
    auto passed = passed_on_held(held);
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error().kind, LockKind::Busy);
    EXPECT_EQ(passed.error().text, "The lock is held.");
    EXPECT_EQ(held.error().text, "The lock is held.") << "the caller's Result was only looked at";
    // The successful path reads the held value after the check: 7 doubled is 14.
    EXPECT_EQ(*passed_on_held(take(false)), 14);

    EXPECT_EQ(passed_on_variable(true).error(), "no such file");
    EXPECT_EQ(*passed_on_variable(false), 5);
}

TEST(ResultKinds, PlainTextFailureBecomesOther) {
    auto full = plain_step(true);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, LockKind::Other);
    EXPECT_EQ(full.error().text, "The disk is full.");
}

// The context changes the text and nothing else: Busy stays readable as a kind, so callers need
// not search the longer message for it.
TEST(ResultKinds, ContextFormsSetTheTextBeforeAndKeepTheKind) {
    auto status = with_context(true);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, LockKind::Busy);
    EXPECT_EQ(status.error().text, "Could not start: The lock is held.");

    auto assigned = assigned_with_context(true);
    ASSERT_FALSE(assigned);
    EXPECT_EQ(assigned.error().kind, LockKind::Busy);
    EXPECT_EQ(assigned.error().text, "Could not start: The lock is held.");
    EXPECT_EQ(*assigned_with_context(false), 7);

    EXPECT_EQ(text_context(true).error(), "Could not read the settings: no such file");
    EXPECT_EQ(*text_context(false), 3);
}

TEST(ResultKinds, ContextArgumentsComeBeforeTheTextAndEveryFieldStays) {
    auto refused = assigned_with_arguments(true, "ada");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, LockKind::Busy);
    EXPECT_EQ(refused.error().status, 429);
    EXPECT_EQ(refused.error().text, "Could not sign in ada (3 tries): The service said no.");
    EXPECT_EQ(*assigned_with_arguments(false, "ada"), 5);

    auto status = with_arguments(true, "the backend");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, LockKind::Busy);
    EXPECT_EQ(status.error().text, "Could not start the backend: The lock is held.");
    EXPECT_TRUE(with_arguments(false, "the backend"));

    // One counter runs through both calls. It stays 0 after the success and reaches 1 after the
    // failure, where the argument is evaluated once.
    int evaluated = 0;
    EXPECT_EQ(*text_with_arguments(false, evaluated), 3);
    EXPECT_EQ(evaluated, 0) << "a context's arguments are built only for a failure";
    EXPECT_EQ(text_with_arguments(true, evaluated).error(), "Could not read entry 1 of the settings: no such file");
    EXPECT_EQ(evaluated, 1);

    // The namespace has to be spelled out: the helper with_context(bool) above lies in the inner,
    // unnamed namespace and would hide the function meant here.
    const GrantRefusal direct = quon_lumora::with_context(GrantRefusal{LockKind::Other, "time-out", 0}, "{} of {}: {}",
                                                          1, 2);
    EXPECT_EQ(direct.text, "1 of 2: time-out");
    EXPECT_EQ(error_text(direct), "1 of 2: time-out");
    // With a string error the result is a string again, built by the same rule: arguments first,
    // old text last.
    EXPECT_EQ(quon_lumora::with_context(std::string("gone"), "Could not open {}: {}", "a.txt"),
              "Could not open a.txt: gone");
}

// Turns the kinded error into its bare text, for callers whose Result has a string error. A
// success passes through with its value.
TEST(ResultKinds, WithoutKindKeepsTheText) {
    const Result<int> shown = without_kind(take(true));
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "The lock is held.");
    EXPECT_EQ(*without_kind(take(false)), 7);
}

TEST(ResultDiscardsDeathTest, CannotFailAbortsATestBuildWhenItFails) {
    // The success runs in the test process itself and must simply return.
    cannot_fail(take(false), "the lock is free in this test");
    // The failing call runs in a child process, whose error output is matched against the pattern:
    // the stated reason has to come first, then the error's own text.
    EXPECT_DEATH(cannot_fail(take(true), "the lock is free in this test"),
                 "the lock is free in this test.*The lock is held");
}

}  // namespace
}  // namespace quon_lumora
