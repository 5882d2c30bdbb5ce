/*
 * Checks how path settings in the environment are prepared for a child that starts in another
 * directory: relative ones are made absolute against the directory they were written in, and the
 * move is refused when that cannot be done. A table of cases goes through pins_for_move_with, fed
 * by a PinningSource whose callbacks answer from the case instead of the real environment.
 * Separate tests then cover a directory that vanishes halfway and the helpers that expand
 * variables and tildes, tell paths from flags and check UTF-8.
 */
#include "backend/path_pinning.hpp"
#include "base/utf8.hpp"

#include "backend/managed_cli.hpp"

#include <gtest/gtest.h>

#include <map>

// The table leaves trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quon_lumora::backend {
namespace {

namespace fs = std::filesystem;

// The table fills these fields by position, so a new one belongs at the end; put in the middle, it
// would shift the values of the existing cases. Empty pins together with an empty error mean that
// the move is allowed and nothing needs pinning.
struct PinCase {
    std::string title;
    std::map<std::string, std::string> env;
    std::optional<std::string> cwd;  // none: our directory cannot be read
    // Compared with cwd as a path, not as text: "/w/./" and "/w" are the same place, so a relative
    // setting gets no pin there.
    std::string target = "/t";
    // What a leading tilde expands to unless the case sets USERPROFILE, which wins. Without any
    // home the tilde is an ordinary name, and "~/hf" becomes "/w/~/hf".
    std::optional<std::string> home = "/Users/u";
    std::vector<PathPin> pins;
    std::string error;  // when not empty, the call must fail with it
    // Names left out altogether: they are neither pinned nor checked, so a relative LUMORA_HOME is
    // no error even when the directory is gone. The update case passes the other list, which lets
    // LUMORA_LOCAL_REPO through.
    std::vector<std::string_view> exclusions = {tool_home_overrides.begin(), tool_home_overrides.end()};
};

// The callbacks hold their own copies of the environment and directory, so the source does not
// depend on how long the case lives.
PinningSource source_for(const PinCase& c) {
    PinningSource source;
    source.env = [env = c.env](std::string_view name) -> std::optional<std::string> {
        // The map's keys are strings and its default comparison takes no string_view, hence the
        // conversion.
        auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
    source.current_dir = [cwd = c.cwd]() -> std::optional<fs::path> {
        if (!cwd) return std::nullopt;
        return fs::path(*cwd);
    };
    if (c.home) source.home = fs::path(*c.home);
    return source;
}

class PinningTable : public ::testing::TestWithParam<PinCase> {};

TEST_P(PinningTable, Answers) {
    const auto& c = GetParam();
    auto answer = pins_for_move_with(source_for(c), c.target, c.exclusions);
    // A case with an error text expects a refusal and its pins are not looked at.
    if (!c.error.empty()) {
        ASSERT_FALSE(answer) << c.title;
        EXPECT_EQ(answer.error(), c.error) << c.title;
        return;
    }
    ASSERT_TRUE(answer) << c.title << ": " << answer.error();
    // The whole list is compared, so a surplus pin or a changed order fails as well. Single paths
    // come before lists, which is why PYTHONPATH is last in the case that sets three.
    EXPECT_EQ(*answer, c.pins) << c.title;
}

const std::string w = "/w";

// PYTHONPATH "a::b" becomes "/w/a:/w:/w/b" because an empty entry stands for the directory itself.
// References are expanded once: "$A" turns into "$B", which still holds a reference and is
// refused, whereas "/x/$A" is absolute whatever follows and needs no pin. UV_CACHE_DIR is not
// expanded at all, so "$ROOT/uv" is pinned with the reference in it. Lost directories matter only
// to values that need them: "/abs" passes, "rel" does not, and neither does the empty entry in
// "/a::/b".
INSTANTIATE_TEST_SUITE_P(
    Cases, PinningTable,
    ::testing::Values(
        PinCase{"python path with an empty entry",
                {{"PYTHONPATH", "a::b"}},
                w,
                "/t",
                "/Users/u",
                {{"PYTHONPATH", "/w/a:/w:/w/b"}}},
        PinCase{
            "python path entries are trimmed", {{"PYTHONPATH", " /a "}}, w, "/t", "/Users/u", {{"PYTHONPATH", "/a"}}},
        PinCase{"python path already absolute", {{"PYTHONPATH", "/a:/b"}}, w, "/t", "/Users/u", {}},
        PinCase{"relative model path",
                {{"LLAMA_ARG_MODEL", "models/x.gguf"}},
                w,
                "/t",
                "/Users/u",
                {{"LLAMA_ARG_MODEL", "/w/models/x.gguf"}}},
        PinCase{"tilde expanded", {{"HF_HOME", "~/hf"}}, w, "/t", "/Users/u", {{"HF_HOME", "/Users/u/hf"}}},
        PinCase{"absolute and unchanged", {{"HF_HOME", "/data/hf"}}, w, "/t", "/Users/u", {}},
        PinCase{"blank value", {{"HF_HOME", "   "}}, w, "/t", "/Users/u", {}},
        PinCase{"chain of references",
                {{"HF_HOME", "$A"}, {"A", "$B"}, {"B", "x"}},
                w,
                "/t",
                "/Users/u",
                {},
                "HF_HOME does not expand to one folder"},
        PinCase{"chain behind an absolute prefix",
                {{"HF_HOME", "/x/$A"}, {"A", "$B"}, {"B", "x"}},
                w,
                "/t",
                "/Users/u",
                {}},
        PinCase{"one reference expanded",
                {{"XDG_CACHE_HOME", "${ROOT}/cache"}, {"ROOT", "/r"}},
                w,
                "/t",
                "/Users/u",
                {{"XDG_CACHE_HOME", "/r/cache"}}},
        PinCase{"non-expanding variable keeps its reference",
                {{"UV_CACHE_DIR", "$ROOT/uv"}, {"ROOT", "/r"}},
                w,
                "/t",
                "/Users/u",
                {{"UV_CACHE_DIR", "/w/$ROOT/uv"}}},
        PinCase{"json host file", {{"MLX_HOSTFILE", "[\"a\"]"}}, w, "/t", "/Users/u", {}},
        PinCase{"flag instead of a path", {{"MORVANE_ALLOW_LOCAL_PREQUANT_PATH", "TRUE"}}, w, "/t", "/Users/u", {}},
        PinCase{"named user beside the home",
                {{"LLAMA_ARG_MODEL", "~bob/x"}, {"USERNAME", "alice"}},
                w,
                "/t",
                "/Users/alice",
                {{"LLAMA_ARG_MODEL", "/Users/bob/x"}}},
        PinCase{"named user without USERNAME stays relative",
                {{"LLAMA_ARG_MODEL", "~bob/x"}},
                w,
                "/t",
                "/Users/alice",
                {{"LLAMA_ARG_MODEL", "/w/~bob/x"}}},
        PinCase{"USERPROFILE wins over the home",
                {{"HF_HOME", "~/hf"}, {"USERPROFILE", "/p"}},
                w,
                "/t",
                "/Users/u",
                {{"HF_HOME", "/p/hf"}}},
        PinCase{"no home: tilde stays", {{"HF_HOME", "~/hf"}}, w, "/t", std::nullopt, {{"HF_HOME", "/w/~/hf"}}},
        PinCase{"home overrides excluded",
                {{"MORVANE_LUMORA_HOME", "rel"}, {"LUMORA_LOCAL_REPO", "repo"}},
                w,
                "/t",
                "/Users/u",
                {}},
        PinCase{"local repo pinned for the update",
                {{"LUMORA_LOCAL_REPO", "repo"}},
                w,
                "/t",
                "/Users/u",
                {{"LUMORA_LOCAL_REPO", "/w/repo"}},
                "",
                {update_home_overrides.begin(), update_home_overrides.end()}},
        PinCase{"single paths first, then lists",
                {{"PYTHONPATH", "p"}, {"HF_HOME", "h"}, {"CUDA_HOME", "c"}},
                w,
                "/t",
                "/Users/u",
                {{"HF_HOME", "/w/h"}, {"CUDA_HOME", "/w/c"}, {"PYTHONPATH", "/w/p"}}},
        PinCase{"same directory: nothing", {{"HF_HOME", "rel"}}, "/w/./", "/w", "/Users/u", {}},
        PinCase{"directory gone, nothing relative", {{"HF_HOME", "/abs"}}, std::nullopt, "/t", "/Users/u", {}},
        PinCase{"directory gone, relative setting",
                {{"HF_HOME", "rel"}},
                std::nullopt,
                "/t",
                "/Users/u",
                {},
                "HF_HOME is relative and the directory it was written against is gone"},
        PinCase{"directory gone, empty python path entry",
                {{"PYTHONPATH", "/a::/b"}},
                std::nullopt,
                "/t",
                "/Users/u",
                {},
                "PYTHONPATH names the directory it was written against, which is gone"},
        PinCase{"directory gone, excluded names are not checked",
                {{"LUMORA_HOME", "rel"}},
                std::nullopt,
                "/t",
                "/Users/u",
                {}}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so everything else in the
        // title is replaced. Names must also be unique, so two titles may not differ in
        // punctuation alone.
        std::string name;
        for (char c : info.param.title) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
        return name;
    });

TEST(Pinning, ResolutionFailureDropsOnlyTheLocalRepoPin) {
    // Our directory vanishes between the first read and the resolution of a
    // drive-style value.
    int reads = 0;
    PinningSource source;
    // A drive with no separator after it is relative to that drive's current directory, so
    // resolving it needs a second look at the directory.
    std::map<std::string, std::string> env = {{"LUMORA_LOCAL_REPO", "C:repo"}};
    source.env = [&](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    source.current_dir = [&]() -> std::optional<fs::path> {
        // The first read answers "/w" and later ones fail, so the directory is there when the move
        // is first examined and gone when the value is resolved.
        if (reads++ == 0) return fs::path("/w");
        return std::nullopt;
    };
    auto answer = pins_for_move_with(source, "/t", update_home_overrides);
    ASSERT_TRUE(answer) << answer.error();
    // The unresolvable repository setting is left out and the call still succeeds, whereas
    // CUDA_HOME below makes the whole call fail.
    EXPECT_TRUE(answer->empty());

    // The callbacks hold env and reads by reference, so the same source now answers for the new
    // setting. The counter has to start again, or the directory would be gone from the first read
    // on.
    env = {{"CUDA_HOME", "C:cuda"}};
    reads = 0;
    auto refused = pins_for_move_with(source, "/t", update_home_overrides);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "CUDA_HOME names a path this machine cannot resolve");
}

TEST(Pinning, NamesAPath) {
    // This variable may hold a switch instead of a path. "Yes" and "TRUE" are recognised in any
    // case, while an empty value or another word counts as a path. The last check shows that the
    // rule is tied to the variable: HF_HOME set to "true" is a path.
    EXPECT_FALSE(names_a_path("MORVANE_ALLOW_LOCAL_PREQUANT_PATH", "Yes"));
    EXPECT_TRUE(names_a_path("MORVANE_ALLOW_LOCAL_PREQUANT_PATH", ""));
    EXPECT_TRUE(names_a_path("MORVANE_ALLOW_LOCAL_PREQUANT_PATH", "models"));
    // Text that is inline JSON is not a file name, so it must not get a directory put in front of
    // it.
    EXPECT_FALSE(names_a_path("MLX_IBV_DEVICES", "{\"a\":1}"));
    EXPECT_TRUE(names_a_path("MLX_IBV_DEVICES", "devices.json"));
    EXPECT_TRUE(names_a_path("HF_HOME", "true"));
}

TEST(Pinning, PosixExpansion) {
    auto env = [](std::string_view name) -> std::optional<std::string> {
        if (name == "A") return "1";
        if (name == "AB") return "2";
        return std::nullopt;
    };
    // The longest possible name is taken, so "$AB" gives 2 and not 1 followed by B; braces end the
    // name early, which turns "${A}x" into 1x.
    EXPECT_EQ(expand_posix_vars("$A/$AB/${A}x", env), "1/2/1x");
    // Unknown names stay as written instead of becoming empty, and so do a lone dollar and an
    // unclosed brace below.
    EXPECT_EQ(expand_posix_vars("$NOPE/${NOPE}", env), "$NOPE/${NOPE}");
    EXPECT_EQ(expand_posix_vars("cost $ 5 $", env), "cost $ 5 $");
    EXPECT_EQ(expand_posix_vars("${A/rest", env), "${A/rest");
}

TEST(Pinning, WindowsExpansion) {
    auto env = [](std::string_view name) -> std::optional<std::string> {
        if (name == "A") return "1";
        if (name == "A-B") return "2";
        return std::nullopt;
    };
    // "%A%" becomes 1, a doubled percent sign becomes a single one, and the unknown name keeps
    // both of its signs.
    EXPECT_EQ(expand_windows_vars("%A%\\%%\\%NOPE%", env), "1\\%\\%NOPE%");
    // Single quotes protect what they enclose and are themselves kept. A bare name may contain a
    // hyphen here, so "$A-B" is looked up whole and gives 2, and a doubled dollar becomes one.
    EXPECT_EQ(expand_windows_vars("'$A' $A-B $$ ${A}", env), "'$A' 2 $ 1");
    EXPECT_EQ(expand_windows_vars("%A", env), "%A");
}

TEST(Pinning, TildeExpansion) {
    EXPECT_EQ(expand_windows_user("~", "/Users/u", std::nullopt), "/Users/u");
    EXPECT_EQ(expand_windows_user("~\\x", "C:\\Users\\u", std::nullopt), "C:\\Users\\u\\x");
    // Naming the current user gives the home itself.
    EXPECT_EQ(expand_windows_user("~u/x", "/Users/u", std::string("u")), "/Users/u/x");
    // Another user's home is taken to lie beside ours: the last part of "/Users/alice" is replaced
    // by bob. That is done only if this part equals the current user name, so with carol in the
    // next check the text stays as it was.
    EXPECT_EQ(expand_windows_user("~bob/x", "/Users/alice", std::string("alice")), "/Users/bob/x");
    EXPECT_EQ(expand_windows_user("~bob/x", "/Users/alice", std::string("carol")), "~bob/x");
    EXPECT_EQ(expand_windows_user("~bob/x", "home", std::string("alice")), "~bob/x");
    // A tilde counts only at the very start.
    EXPECT_EQ(expand_windows_user("a~", "/h", std::nullopt), "a~");
}

TEST(Pinning, Utf8) {
    EXPECT_TRUE(utf8::is_valid("plain"));
    EXPECT_TRUE(utf8::is_valid("caf\xc3\xa9"));
    EXPECT_FALSE(utf8::is_valid("\xff"));
    // This byte opens a two-byte sequence that never gets its second half, so text cut off in the
    // middle of a character is refused.
    EXPECT_FALSE(utf8::is_valid("\xc3"));
    EXPECT_FALSE(utf8::is_valid("\xed\xa0\x80"));  // a lone surrogate
}

}  // namespace
}  // namespace quon_lumora::backend
