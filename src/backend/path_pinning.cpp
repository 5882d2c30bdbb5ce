/*
 * Works out which path settings in the environment must be rewritten when a child starts in
 * another directory, so that relative values keep pointing where they point now. Settings are read
 * through a source object holding the environment lookup, the current directory and the home, so
 * the same logic runs on the real process or on supplied values. Each single path is trimmed, has
 * "~" and variables expanded, and is then resolved against the current directory; lists are
 * treated entry by entry. The answer is a set of name and value pins, or an error naming the
 * setting that cannot be settled. Nothing here changes the environment itself.
 */
#include "backend/path_pinning.hpp"

#include "base/utf8.hpp"

#include "base/text.hpp"

#include "diagnostics/backend_home.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace quon_lumora::backend {

namespace fs = std::filesystem;

namespace {


bool contains(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_expanding(std::string_view name) {
    return std::find(expanding_path_variables.begin(), expanding_path_variables.end(), name) !=
           expanding_path_variables.end();
}

bool starts_with_slash(std::string_view text) { return !text.empty() && text.front() == '/'; }

// Gives one piece more than there are colons, empty ones included: "a::b" gives "a", "" and "b",
// and an empty text gives one empty piece. Callers rely on this, as an empty entry can have a
// meaning. The pieces are views, so the text must outlive them.
std::vector<std::string_view> split_colons(std::string_view text) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
        auto at = text.find(':', start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Spelled out for ASCII instead of using isalnum, which depends on the locale and must not be
// given a negative char.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Components without "." and empty pieces: "/a/./b/" and "/a/b" compare equal.
std::vector<std::string> lexical_components(const fs::path& path) {
    // The root stays as a part of its own, so "/a" and "a" differ. ".." is kept as well: dropping
    // it with the name before it could change the target when that name is a symbolic link.
    std::vector<std::string> parts;
    for (const auto& part : path) {
        const auto text = part.string();
        if (text.empty() || text == ".") continue;
        parts.push_back(text);
    }
    return parts;
}

std::string text_form(const fs::path& path) { return path.string(); }

// Skip tells the caller to make no pin and leave the setting as it stands; the value is then empty
// and must not be used.
enum class ExpandKind { Value, Skip };
struct Expanded {
    ExpandKind kind;
    std::string value;
};

// Expands once and uses a second pass only as a test for leftover references. With A="$B" and
// B="/m", "$A/x" becomes "$B/x" and then "/m/x"; the passes differ and "$B/x" has no leading
// slash, so it fails. "/d/$A" gives "/d/$B" first, which is absolute already, so it is skipped. An
// unset variable stays as written in both passes and counts as settled.
Result<Expanded> expansion_step(std::string_view name, const std::string& value, const EnvLookup& env) {
    if (!is_expanding(name)) return Expanded{ExpandKind::Value, value};
    auto once = expand_posix_vars(value, env);
    auto twice = expand_posix_vars(once, env);
    if (twice == once) return Expanded{ExpandKind::Value, once};
    // Still changing on a second pass: a chain of references. Behind an
    // absolute prefix it cannot make the value relative, so leave it.
    if (starts_with_slash(once)) return Expanded{ExpandKind::Skip, {}};
    return fail(fmt::format("{} does not expand to one folder", name));
}

// The lexical absolute form: "." components dropped, no file-system lookup.
std::optional<std::string> lexical_absolute(std::string_view value, const PinningSource& source) {
    // The current directory is asked for only when the value is not absolute, so an absolute value
    // resolves even where that directory is gone. "/a/./b/" gives "/a/b", while ".." stays in the
    // result.
    fs::path path(value);
    fs::path base;
    if (!starts_with_slash(value)) {
        auto cwd = source.current_dir ? source.current_dir() : std::nullopt;
        if (!cwd) return std::nullopt;
        base = *cwd;
    }
    fs::path joined = base.empty() ? path : base / path;
    fs::path out("/");
    for (const auto& part : lexical_components(joined)) {
        if (part == "/") continue;
        out /= part;
    }
    return out.string();
}

Result<std::string> resolve_against(const fs::path& base, std::string_view name, const std::string& value,
                                    const PinningSource& source) {
    const bool drive_like = value.size() >= 2 &&
                            ((value[0] >= 'a' && value[0] <= 'z') || (value[0] >= 'A' && value[0] <= 'Z')) &&
                            value[1] == ':';
    // A leading backslash or a drive prefix such as "C:" goes through the lexical form, which
    // takes the directory from the source and not from `base`. This branch is the only one that
    // can fail.
    if (starts_with_slash(value) || (!value.empty() && value.front() == '\\') || drive_like) {
        auto absolute = lexical_absolute(value, source);
        if (!absolute) return fail(fmt::format("{} names a path this machine cannot resolve", name));
        return *absolute;
    }
    // Joined without any clean-up: "./m" against "/work" gives "/work/./m", which names the same
    // place.
    return text_form(base / fs::path(value));
}

// USERPROFILE wins over the source's home. The empty answer means that neither is there;
// TildeExpansion records that separately in has_home.
std::string home_text_of(const PinningSource& source) {
    if (auto profile = source.env("USERPROFILE")) return *profile;
    if (source.home) return source.home->string();
    return {};
}

}  // namespace

PinningSource PinningSource::process() {
    PinningSource source;
    // The name is copied because getenv needs a terminated string and a view has no such promise.
    // The value is copied at once, as a later change of the environment may invalidate the
    // pointer.
    source.env = [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        std::string text(value);
        // Text that is not valid UTF-8 counts as unset, so such a setting is neither pinned nor
        // reported as an error.
        if (!utf8::is_valid(text)) return std::nullopt;
        return text;
    };
    source.current_dir = []() -> std::optional<fs::path> {
        // The error code form does not throw when the directory has been removed; the empty answer
        // leads pins_for_move_with to its check for relative settings.
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        if (ec) return std::nullopt;
        return cwd;
    };
    source.home = diagnostics::home_dir();
    return source;
}

bool names_a_path(std::string_view name, std::string_view value) {
    // This setting takes either a switch or a path. "TRUE" is lowered to "true", matches a flag
    // and is no path; "models/q" matches none and is one. Without the test, "1" would be pinned as
    // a folder named "1".
    if (name == "MORVANE_ALLOW_LOCAL_PREQUANT_PATH") {
        std::string lower(value);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
        static constexpr std::string_view flags[] = {"0", "1", "no", "on", "yes", "off", "true", "false"};
        return std::find(std::begin(flags), std::end(flags), lower) == std::end(flags);
    }
    // A value that opens with "[" or "{" is not taken as a path, since joining a directory in
    // front would spoil it. An empty value still counts as a path.
    if (name == "MLX_HOSTFILE" || name == "MLX_IBV_DEVICES") {
        return value.empty() || (value.front() != '[' && value.front() != '{');
    }
    return true;
}

// Handles "~" and "~name", with either slash as the separator. For user "dev" with home
// "/home/dev", "~/m" gives "/home/dev/m" and "~guest/m" gives "/home/guest/m". The second form
// swaps the last part of the home, so it is done only when that part equals the user name;
// otherwise the value comes back unchanged.
std::string expand_windows_user(std::string_view value, std::string_view home_text,
                                const std::optional<std::string>& user) {
    if (value.empty() || value.front() != '~') return std::string(value);
    const auto after = value.substr(1);
    const auto sep = after.find_first_of("/\\");
    const auto user_part = after.substr(0, sep);
    const auto rest = sep == std::string_view::npos ? std::string_view{} : after.substr(sep);
    if (user_part.empty()) return std::string(home_text) + std::string(rest);
    const auto last = home_text.find_last_of("/\\");
    if (last == std::string_view::npos) return std::string(value);
    if (!user) return std::string(value);
    if (user_part == *user) return std::string(home_text) + std::string(rest);
    const auto parent = home_text.substr(0, last + 1);
    const auto last_component = home_text.substr(last + 1);
    if (last_component == *user) return std::string(parent) + std::string(user_part) + std::string(rest);
    return std::string(value);
}

// Expands the "$" reference at `i` ("${NAME}" or "$NAME", the name made of
// characters `is_name` accepts) into `out` and returns the index after it,
// or npos when a "${" is never closed (the rest then goes in as it is).
template <class IsName>
size_t expand_dollar_reference(std::string_view text, size_t i, const EnvLookup& env, std::string& out,
                               IsName is_name) {
    if (i + 1 < text.size() && text[i + 1] == '{') {
        const auto close = text.find('}', i + 2);
        if (close == std::string_view::npos) {
            out.append(text.substr(i));
            return std::string_view::npos;
        }
        const auto name = text.substr(i + 2, close - i - 2);
        // "${}" has no name to look up and is copied as it stands.
        auto value = name.empty() ? std::nullopt : env(name);
        // The value goes in without being scanned again, so references inside it survive this
        // pass. expansion_step depends on that to notice chains.
        if (value) out += *value;
        else out.append(text.substr(i, close - i + 1));
        return close + 1;
    }
    size_t j = i + 1;
    while (j < text.size() && is_name(text[j])) ++j;
    // A "$" with no name after it is an ordinary character; moving on by one keeps the caller's
    // loop advancing.
    if (j == i + 1) {
        out.push_back('$');
        return i + 1;
    }
    const auto name = text.substr(i + 1, j - i - 1);
    if (auto value = env(name)) out += *value;
    else out.append(text.substr(i, j - i));
    return j;
}

// One pass from left to right. With A="m", "$A/$B" gives "m/$B" when B is unset, because unknown
// references are kept as written.
std::string expand_posix_vars(std::string_view text, const EnvLookup& env) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '$') {
            out.push_back(text[i]);
            ++i;
            continue;
        }
        i = expand_dollar_reference(text, i, env, out, is_name_char);
        if (i == std::string_view::npos) return out;
    }
    return out;
}

// Accepts "%NAME%" next to the dollar forms, with "%%" and "$$" standing for a single character.
// Text in single quotes is copied with its quotes and not expanded. With A="1", "%A%'$A'$$" gives
// "1'$A'$". An unclosed "%", quote or "${" ends the work and the rest goes in as it is.
std::string expand_windows_vars(std::string_view text, const EnvLookup& env) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '%') {
            // Tested before the search for a closing "%", so the name taken below is never empty.
            if (i + 1 < text.size() && text[i + 1] == '%') {
                out.push_back('%');
                i += 2;
                continue;
            }
            const auto close = text.find('%', i + 1);
            if (close == std::string_view::npos) {
                out.append(text.substr(i));
                return out;
            }
            const auto name = text.substr(i + 1, close - i - 1);
            if (auto value = env(name)) out += *value;
            else out.append(text.substr(i, close - i + 1));
            i = close + 1;
            continue;
        }
        if (c == '\'') {
            const auto close = text.find('\'', i + 1);
            if (close == std::string_view::npos) {
                out.append(text.substr(i));
                return out;
            }
            out.append(text.substr(i, close - i + 1));
            i = close + 1;
            continue;
        }
        if (c == '$') {
            if (i + 1 < text.size() && text[i + 1] == '$') {
                out.push_back('$');
                i += 2;
                continue;
            }
            // Names may hold "-" here, unlike in expand_posix_vars: "$a-b" is one reference, not
            // "$a" followed by "-b".
            i = expand_dollar_reference(text, i, env, out, [](char ch) { return is_name_char(ch) || ch == '-'; });
            if (i == std::string_view::npos) return out;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

Result<std::vector<PathPin>> pins_for_move(const fs::path& target, std::span<const std::string_view> exclusions) {
    return pins_for_move_with(PinningSource::process(), target, exclusions);
}

namespace {

// A leading "~" expanded against the source's home, when it has one.
struct TildeExpansion {
    // Read once per run so that every setting is expanded against the same home and user.
    bool has_home = false;
    std::string home_text;
    std::optional<std::string> user;

    explicit TildeExpansion(const PinningSource& source)
        : has_home(source.env("USERPROFILE").has_value() || source.home.has_value()),
          home_text(home_text_of(source)),
          user(source.env("USERNAME")) {}

    std::string operator()(std::string_view value) const {
        // Without a home the "~" stays, and the value then counts as relative like any other that
        // lacks a leading slash.
        return has_home ? expand_windows_user(value, home_text, user) : std::string(value);
    }
};

// Our directory is gone: nothing can be resolved against it, so only check
// that no setting depends on it.
Status check_nothing_relative(const PinningSource& source, std::span<const std::string_view> exclusions,
                              const TildeExpansion& tilde) {
    auto check = [&](std::string_view name, bool is_list) -> Status {
        if (contains(exclusions, name)) return {};
        auto raw = source.env(name);
        if (!raw) return {};
        // A view into `raw`, as are the entries split from it, so `raw` has to live through the
        // loop.
        const auto v0 = text::trim_ascii(*raw);
        std::vector<std::string_view> entries = is_list ? split_colons(v0) : std::vector<std::string_view>{v0};
        for (auto entry : entries) {
            entry = text::trim_ascii(entry);
            // An empty PYTHONPATH entry stands for the current directory, so ":/lib" fails here,
            // while a wholly blank value passes. Empty entries of the other lists are passed over.
            if (entry.empty()) {
                if (name == "PYTHONPATH" && !v0.empty())
                    return fail(fmt::format("{} names the directory it was written against, which is gone", name));
                continue;
            }
            QL_TRY_ASSIGN(const auto expanded, expansion_step(name, tilde(entry), source.env));
            if (expanded.kind == ExpandKind::Skip) continue;
            const auto& value = expanded.value;
            // The test runs on the expanded text: "~/m" passes once the home makes it absolute,
            // and a flag such as "off" passes because it names no path.
            if ((value.empty() || !starts_with_slash(value)) && names_a_path(name, value))
                return fail(fmt::format("{} is relative and the directory it was written against is gone", name));
        }
        return {};
    };
    for (auto name : single_path_variables) QL_TRY(check(name, false));
    for (auto name : path_list_variables) QL_TRY(check(name, true));
    return {};
}

// The single-path settings, each absolute after expansion, resolved
// against `current` when relative; unchanged ones need no pin.
Status pin_single_paths(const PinningSource& source, const fs::path& current,
                        std::span<const std::string_view> exclusions, const TildeExpansion& tilde,
                        std::vector<PathPin>& pins) {
    for (auto name : single_path_variables) {
        if (contains(exclusions, name)) continue;
        auto raw = source.env(name);
        if (!raw) continue;
        const std::string v0(text::trim_ascii(*raw));
        QL_TRY_ASSIGN(const auto expanded, expansion_step(name, tilde(v0), source.env));
        if (expanded.kind == ExpandKind::Skip) continue;
        const auto& value = expanded.value;
        if (value.empty()) continue;
        if (starts_with_slash(value)) {
            // Absolute now, but perhaps only thanks to the expansion: "~/m" is pinned as
            // "/home/dev/m", while "/m" equals its trimmed text and needs nothing.
            if (value != v0) pins.push_back({std::string(name), value});
            continue;
        }
        if (!names_a_path(name, value)) continue;
        auto resolved = resolve_against(current, name, value, source);
        if (!resolved) {
            // A missing local checkout only loses its override.
            if (name == "LUMORA_LOCAL_REPO") continue;
            return fail(resolved.error());
        }
        // The pin holds the expanded text: with M="m", an expanding setting "$M/x" read in "/work"
        // is pinned as "/work/m/x".
        pins.push_back({std::string(name), *resolved});
    }
    return {};
}

// The path lists, entry by entry; an empty PYTHONPATH entry means the
// current directory.
Status pin_path_lists(const PinningSource& source, const fs::path& current, const TildeExpansion& tilde,
                      std::vector<PathPin>& pins) {
    // With "/work" as the current directory, PYTHONPATH "lib::/opt" becomes
    // "/work/lib:/work:/opt".
    for (auto name : path_list_variables) {
        auto raw = source.env(name);
        if (!raw || text::trim_ascii(*raw).empty()) continue;
        std::vector<std::string> entries;
        for (auto piece : split_colons(*raw)) {
            const auto p = text::trim_ascii(piece);
            // Python does not expand "~" in PYTHONPATH, so there "~/lib" is an ordinary relative
            // entry and must keep that meaning.
            std::string value = (name == "PYTHONPATH" || !tilde.has_home) ? std::string(p) : tilde(p);
            if (value.empty()) {
                // Other lists keep their empty entry, so the number and order of entries stay the
                // same.
                entries.push_back(name == "PYTHONPATH" ? text_form(current) : std::string{});
                continue;
            }
            if (starts_with_slash(value) || !names_a_path(name, value)) {
                entries.push_back(value);
                continue;
            }
            QL_TRY_ASSIGN(auto resolved, resolve_against(current, name, value, source));
            entries.push_back(std::move(resolved));
        }
        std::string joined;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (i) joined.push_back(':');
            joined += entries[i];
        }
        // Compared with the untrimmed text, so blanks around an entry are enough for a pin: "/a:
        // /b" is pinned as "/a:/b".
        if (joined != *raw) pins.push_back({std::string(name), joined});
    }
    return {};
}

}  // namespace

Result<std::vector<PathPin>> pins_for_move_with(const PinningSource& source, const fs::path& target,
                                                std::span<const std::string_view> exclusions) {
    const auto current = source.current_dir ? source.current_dir() : std::nullopt;
    const TildeExpansion tilde(source);
    // Without a current directory the outcome is either no pins or an error, since there is no
    // base to resolve against.
    if (!current) {
        QL_TRY(check_nothing_relative(source, exclusions, tilde));
        return std::vector<PathPin>{};
    }
    // A child that starts where we are reads the settings as we do.
    if (lexical_components(*current) == lexical_components(target) && current->is_absolute() == target.is_absolute())
        return std::vector<PathPin>{};
    std::vector<PathPin> pins;
    // Both steps add to one vector, and a failure in either returns the error alone, so the caller
    // never gets a partial set of pins.
    QL_TRY(pin_single_paths(source, *current, exclusions, tilde, pins));
    QL_TRY(pin_path_lists(source, *current, tilde, pins));
    return pins;
}

}  // namespace quon_lumora::backend
