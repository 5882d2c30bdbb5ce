#define PCRE2_CODE_UNIT_WIDTH 8
#include "diagnostics/redaction.hpp"

#include "utf8.hpp"

#include "diagnostics/mod.hpp"

#include <pcre2.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace quon_lumora::diagnostics {

namespace {

constexpr std::string_view pattern_ansi = R"(\x1b\[[0-9;?]*[ -/]*[@-~])";
// PEM private-key blocks; the label before "PRIVATE KEY" may be empty
// (PKCS #8) or any run of letters, digits and blanks ("RSA", "ENCRYPTED").
constexpr std::string_view pattern_private_key =
    R"((?is)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?-----END [A-Z0-9 ]*PRIVATE KEY-----)";
constexpr std::string_view pattern_url_credentials = R"((?i)\b([a-z][a-z0-9+.-]*://)[^/\s:@]+(:[^/\s@]*)?@)";
constexpr std::string_view pattern_url_query_value = R"(([?&][^=\s&`]+)=[^&#\s`]+)";
constexpr std::string_view pattern_url_fragment = R"((?i)(https?://[^\s`#]+)#[^\s`]+)";
constexpr std::string_view pattern_auth_header =
    R"((?i)\b(authorization|proxy-authorization)\s*[:=]\s*(bearer|basic)?\s*[A-Za-z0-9._~+/=-]+)";
constexpr std::string_view pattern_cookie = R"((?i)\b(cookie|set-cookie)\s*[:=]\s*[^\r\n]+)";
// Hugging Face user access tokens, GitHub fine-grained and classic personal
// access tokens, and "sk-" secret API keys.
constexpr std::string_view pattern_token =
    R"((?i)\b(?:hf_[A-Za-z0-9]{16,}|github_pat_[A-Za-z0-9_]{20,}|ghp_[A-Za-z0-9]{20,}|sk-[A-Za-z0-9]{20,})\b)";
constexpr std::string_view pattern_env_secret =
    R"((?i)\b((?:[A-Z0-9]+_)*(?:TOKEN|SECRET|PASSWORD|API_KEY|ACCESS_KEY|KEY)(?:_[A-Z0-9]+)*)\s*=\s*[^\s;&]+)";
constexpr std::string_view pattern_native_path_lease =
    R"((?i)(\b(?:native_path_lease|nativePathLease)["']?\s*[:=]\s*["']?)[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)";
constexpr std::string_view pattern_windows_lumora =
    R"((?i)\b[A-Z]:[\\/]Users[\\/][^\\/:\r\n\s]+[\\/]\.morvane[\\/]lumora)";
constexpr std::string_view pattern_windows_home = R"((?i)\b[A-Z]:[\\/]Users[\\/][^\\/:\r\n\s]+)";
constexpr std::string_view pattern_unix_lumora = R"((?i)(?:/Users|/home)/[A-Za-z0-9._-]+/\.morvane/lumora)";
constexpr std::string_view pattern_unix_home = R"((?i)(?:/Users|/home)/[A-Za-z0-9._-]+)";
constexpr std::string_view pattern_email = R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)";

// Per-thread match context with a JIT stack big enough for the group
// repetitions of the longest lines we see.
struct MatchContext {
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* stack = nullptr;

    MatchContext() {
        context = pcre2_match_context_create(nullptr);
        stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
        if (context && stack) pcre2_jit_stack_assign(context, nullptr, stack);
    }
    ~MatchContext() {
        if (stack) pcre2_jit_stack_free(stack);
        if (context) pcre2_match_context_free(context);
    }
    MatchContext(const MatchContext&) = delete;
    MatchContext& operator=(const MatchContext&) = delete;
};

pcre2_match_context* thread_match_context() {
    thread_local MatchContext holder;
    return holder.context;
}

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// A replacement split once into literal runs and references to group 1.
struct ReplacementPart {
    std::string_view literal;
    bool group = false;
};

std::vector<ReplacementPart> parse_replacement(std::string_view replacement) {
    std::vector<ReplacementPart> parts;
    std::size_t start = 0;
    for (std::size_t at = replacement.find("$1"); at != std::string_view::npos; at = replacement.find("$1", start)) {
        if (at > start) parts.push_back({replacement.substr(start, at - start), false});
        parts.push_back({{}, true});
        start = at + 2;
    }
    if (start < replacement.size()) parts.push_back({replacement.substr(start), false});
    return parts;
}

std::size_t utf8_char_length(std::string_view text, std::size_t at) {
    std::size_t length = 1;
    while (at + length < text.size() && (static_cast<unsigned char>(text[at + length]) & 0xC0) == 0x80) ++length;
    return length;
}

// One search from `offset`; the text is valid UTF-8 already. A JIT stack or
// limit failure is retried by the interpreter; a second failure counts as no
// match at this position, and the caller moves on by one character.
int find_match(const Regex& pattern, std::string_view text, std::size_t offset, pcre2_match_data* data) {
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    int rc = pcre2_match(pattern.code(), subject, text.size(), offset, PCRE2_NO_UTF_CHECK, data,
                         thread_match_context());
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
        rc = pcre2_match(pattern.code(), subject, text.size(), offset, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, data,
                         thread_match_context());
    }
    return rc;
}

enum class Counting { EveryMatch, OnceIfAny };

std::string replace_valid(std::string_view text, const Regex& pattern, std::string_view replacement,
                          std::uint64_t& count, Counting counting = Counting::EveryMatch) {
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create_from_pattern(pattern.code(), nullptr));
    if (!data) return std::string(text);
    std::vector<ReplacementPart> parts;
    std::string out;
    std::uint64_t matches = 0;
    std::size_t copied = 0;
    std::size_t offset = 0;
    while (offset <= text.size()) {
        const int rc = find_match(pattern, text, offset, data.get());
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) {
            if (offset >= text.size()) break;
            offset += utf8_char_length(text, offset);
            continue;
        }
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
        const std::size_t start = ovector[0];
        const std::size_t end = ovector[1];
        if (matches == 0) {
            out.reserve(text.size());
            parts = parse_replacement(replacement);
        }
        ++matches;
        out.append(text.substr(copied, start - copied));
        for (const auto& part : parts) {
            if (!part.group) {
                out.append(part.literal);
            } else if (rc > 1 && ovector[2] != PCRE2_UNSET) {
                out.append(text.substr(ovector[2], ovector[3] - ovector[2]));
            }
        }
        copied = end;
        if (end == start) {
            // No pattern here matches the empty text; should one ever, step
            // past the character so the search goes on.
            if (end >= text.size()) break;
            const std::size_t step = utf8_char_length(text, end);
            out.append(text.substr(end, step));
            copied = end + step;
            offset = copied;
        } else {
            offset = end;
        }
    }
    if (matches == 0) return std::string(text);
    out.append(text.substr(std::min(copied, text.size())));
    count += counting == Counting::OnceIfAny ? 1 : matches;
    return out;
}

// The path as the text that would show it; a home of "/" or "" names no
// directory of its own and is not replaced.
bool names_a_directory(const std::string& rendered) {
    return rendered.find_first_not_of("/\\") != std::string::npos;
}

// Whether every one of `needles` occurs in `text`: a cheap test that lets a
// pattern that needs them be skipped on the many short lines without them.
bool contains_all(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::ranges::all_of(needles, [&](std::string_view needle) { return text.find(needle) != text.npos; });
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::ranges::any_of(needles, [&](std::string_view needle) { return text.find(needle) != text.npos; });
}

std::string without_trailing_separators(std::string rendered) {
    while (rendered.size() > 1 && (rendered.back() == '/' || rendered.back() == '\\')) rendered.pop_back();
    return rendered;
}

}  // namespace

Regex::Regex(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &error,
                          &error_offset, nullptr);
    if (!code_) {
        std::array<PCRE2_UCHAR, 256> message{};
        pcre2_get_error_message(error, message.data(), message.size());
        std::fprintf(stderr, "redaction pattern does not compile at %zu: %s\n", static_cast<std::size_t>(error_offset),
                     reinterpret_cast<const char*>(message.data()));
        std::abort();
    }
    // Without JIT support the interpreter serves, only slower.
    (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() { pcre2_code_free(code_); }

#define QUON_LUMORA_PATTERN(name, text) \
    const Regex& name() {               \
        static const Regex compiled(text); \
        return compiled;                \
    }

QUON_LUMORA_PATTERN(ansi_re, pattern_ansi)
QUON_LUMORA_PATTERN(private_key_re, pattern_private_key)
QUON_LUMORA_PATTERN(url_credentials_re, pattern_url_credentials)
QUON_LUMORA_PATTERN(url_query_value_re, pattern_url_query_value)
QUON_LUMORA_PATTERN(url_fragment_re, pattern_url_fragment)
QUON_LUMORA_PATTERN(auth_header_re, pattern_auth_header)
QUON_LUMORA_PATTERN(cookie_re, pattern_cookie)
QUON_LUMORA_PATTERN(token_re, pattern_token)
QUON_LUMORA_PATTERN(env_secret_re, pattern_env_secret)
QUON_LUMORA_PATTERN(native_path_lease_re, pattern_native_path_lease)
QUON_LUMORA_PATTERN(windows_lumora_re, pattern_windows_lumora)
QUON_LUMORA_PATTERN(windows_home_re, pattern_windows_home)
QUON_LUMORA_PATTERN(unix_lumora_re, pattern_unix_lumora)
QUON_LUMORA_PATTERN(unix_home_re, pattern_unix_home)
QUON_LUMORA_PATTERN(email_re, pattern_email)

#undef QUON_LUMORA_PATTERN

RedactionPaths current_redaction_paths() { return {lumora_dir(), home_dir()}; }

std::string replace_regex(std::string_view text, const Regex& pattern, std::string_view replacement,
                          std::uint64_t& count) {
    if (!utf8::is_valid(text)) return replace_valid(utf8::lossy(text), pattern, replacement, count);
    return replace_valid(text, pattern, replacement, count);
}

std::string replace_path_literal(std::string_view text, const std::filesystem::path& path,
                                 std::string_view replacement, std::uint64_t& count) {
    const std::string rendered = utf8::lossy(path.string());
    std::string backslashed = rendered;
    std::ranges::replace(backslashed, '/', '\\');
    std::string slashed = rendered;
    std::ranges::replace(slashed, '\\', '/');
    std::vector<std::string> candidates{rendered, backslashed, slashed};
    std::ranges::sort(candidates);
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

    std::string current(text);
    for (const auto& candidate : candidates) {
        if (candidate.empty()) continue;
        std::size_t at = current.find(candidate);
        if (at == std::string::npos) continue;
        std::string out;
        out.reserve(current.size());
        std::size_t copied = 0;
        std::uint64_t found = 0;
        for (; at != std::string::npos; at = current.find(candidate, at + candidate.size())) {
            out.append(current, copied, at - copied);
            out.append(replacement);
            copied = at + candidate.size();
            ++found;
        }
        out.append(current, copied);
        current = std::move(out);
        count += found;
    }
    return current;
}

std::string redact_text(std::string_view text, std::uint64_t& count) {
    return redact_text(text, count, current_redaction_paths());
}

std::string redact_text(std::string_view input, std::uint64_t& count, const RedactionPaths& paths) {
    // Checked once here; every pattern below then skips its own UTF check.
    std::string text = utf8::is_valid(input) ? std::string(input) : utf8::lossy(input);

    // Each step runs only when the text holds what every match of its
    // pattern must contain; the result is the same, only faster.
    if (contains_all(text, {"\x1b"})) text = replace_valid(text, ansi_re(), "", count, Counting::OnceIfAny);
    if (contains_all(text, {"-----"})) text = replace_valid(text, private_key_re(), "<redacted private key>", count);
    if (contains_all(text, {"://", "@"})) text = replace_valid(text, url_credentials_re(), "$1<redacted>@", count);
    if (contains_all(text, {"="})) text = replace_valid(text, url_query_value_re(), "$1=<redacted>", count);
    if (contains_all(text, {"://", "#"})) text = replace_valid(text, url_fragment_re(), "$1#<redacted>", count);
    if (contains_any(text, {":", "="})) {
        text = replace_valid(text, auth_header_re(), "$1: <redacted>", count);
        text = replace_valid(text, cookie_re(), "$1: <redacted>", count);
    }
    if (contains_any(text, {"_", "-"})) text = replace_valid(text, token_re(), "<redacted token>", count);
    if (contains_all(text, {"="})) text = replace_valid(text, env_secret_re(), "$1=<redacted>", count);
    if (contains_all(text, {"."})) {
        text = replace_valid(text, native_path_lease_re(), "$1<redacted native path lease>", count);
    }
    text = replace_path_literal(text, paths.lumora_home, "<lumora_home>", count);
    if (paths.home) {
        const std::string home = without_trailing_separators(utf8::lossy(paths.home->string()));
        if (names_a_directory(home)) text = replace_path_literal(text, std::filesystem::path(home), "$HOME", count);
    }
    if (contains_any(text, {":\\", ":/"})) {
        text = replace_valid(text, windows_lumora_re(), "<lumora_home>", count);
        text = replace_valid(text, windows_home_re(), "%USERPROFILE%", count);
    }
    if (contains_all(text, {"/"})) {
        text = replace_valid(text, unix_lumora_re(), "<lumora_home>", count);
        text = replace_valid(text, unix_home_re(), "$HOME", count);
    }
    if (contains_all(text, {"@", "."})) text = replace_valid(text, email_re(), "<redacted email>", count);
    return text;
}

}  // namespace quon_lumora::diagnostics
