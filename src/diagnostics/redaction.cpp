#define PCRE2_CODE_UNIT_WIDTH 8
#include "diagnostics/redaction.hpp"

#include "base/utf8.hpp"

#include "diagnostics/backend_home.hpp"

#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// Room for the whole match and the two groups any pattern has.
MatchData new_match_data() { return MatchData(pcre2_match_data_create(3, nullptr)); }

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

void append_replacement(std::string& out, std::string_view text, const std::vector<ReplacementPart>& parts, int rc,
                        const PCRE2_SIZE* ovector) {
    for (const auto& part : parts) {
        if (!part.group) {
            out.append(part.literal);
        } else if (rc > 1 && ovector[2] != PCRE2_UNSET) {
            out.append(text.substr(ovector[2], ovector[3] - ovector[2]));
        }
    }
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

std::size_t utf8_char_length(std::string_view text, std::size_t at) {
    std::size_t length = 1;
    while (at + length < text.size() && is_continuation(text[at + length])) ++length;
    return length;
}

// The start of the character that holds byte `at`.
std::size_t floor_boundary(std::string_view text, std::size_t at) {
    while (at > 0 && at < text.size() && is_continuation(text[at])) --at;
    return at;
}

// One search of `subject` from `offset`; the text is valid UTF-8 already. A
// JIT stack or limit failure is retried by the interpreter; a second
// failure counts as no match.
int find_match(const Regex& pattern, std::string_view subject, std::size_t offset, pcre2_match_data* data,
               std::uint32_t options = 0) {
    const auto bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
    int rc = pcre2_match(pattern.code(), bytes, subject.size(), offset, PCRE2_NO_UTF_CHECK | options, data,
                         thread_match_context());
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) {
        rc = pcre2_match(pattern.code(), bytes, subject.size(), offset, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT | options,
                         data, thread_match_context());
    }
    return rc;
}

enum class Counting { EveryMatch, OnceIfAny };

// Builds the replaced text one match at a time, in order: the text between
// the matches copied, each match replaced. `out` is touched only once a
// match is taken.
class Splice {
public:
    Splice(std::string_view text, std::string& out, std::string_view replacement)
        : text_(text), out_(out), replacement_(replacement) {}

    // Takes the match a search found; answers where the next search begins,
    // beyond the end of the text when none should.
    std::size_t take(int rc, const PCRE2_SIZE* ovector) {
        const std::size_t start = ovector[0];
        const std::size_t end = ovector[1];
        if (matches_ == 0) {
            out_.clear();
            out_.reserve(text_.size() + 64);
            parts_ = parse_replacement(replacement_);
        }
        ++matches_;
        out_.append(text_.substr(copied_, start - copied_));
        append_replacement(out_, text_, parts_, rc, ovector);
        copied_ = end;
        if (end == start) {
            // No pattern here matches the empty text; should one ever, step
            // past the character so the search goes on.
            if (end >= text_.size()) return text_.size() + 1;
            const std::size_t step = utf8_char_length(text_, end);
            out_.append(text_.substr(end, step));
            copied_ = end + step;
        }
        return copied_;
    }

    // The number of matches taken; with any, `out` then holds the whole text.
    std::uint64_t finish() {
        if (matches_ != 0) out_.append(text_.substr(std::min(copied_, text_.size())));
        return matches_;
    }

private:
    std::string_view text_;
    std::string& out_;
    std::string_view replacement_;
    std::vector<ReplacementPart> parts_;
    std::uint64_t matches_ = 0;
    std::size_t copied_ = 0;
};

// The straightforward form: every position of the whole text is searched.
std::string replace_valid(std::string_view text, const Regex& pattern, std::string_view replacement,
                          std::uint64_t& count) {
    MatchData data = new_match_data();
    if (!data) return std::string(text);
    std::string out;
    Splice splice(text, out, replacement);
    std::size_t offset = 0;
    while (offset <= text.size()) {
        const int rc = find_match(pattern, text, offset, data.get());
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) {
            if (offset >= text.size()) break;
            offset += utf8_char_length(text, offset);
            continue;
        }
        offset = splice.take(rc, pcre2_get_ovector_pointer(data.get()));
    }
    const std::uint64_t matches = splice.finish();
    if (matches == 0) return std::string(text);
    count += matches;
    return out;
}

// ---------------------------------------------------------------------------
// The fast form of the pipeline. Each step finds the places where a match
// can begin from a literal every match must contain (a step whose literal is
// absent never runs its pattern), and searches only there: from the earliest
// start such a match can have, and for patterns that cannot cross a line
// feed only up to the end of that line. Whatever a step finds is exactly
// what the straightforward search of the whole text finds, in the same
// order. Two buffers serve the whole pipeline: a step writes into the spare
// one only when it replaces something, and the two are swapped.

constexpr std::size_t npos = std::string_view::npos;

// Where to search next, as a step's finder tells it.
struct Window {
    std::size_t start = 0;        // the search begins here (a character boundary)
    std::size_t subject_end = 0;  // the search sees the text up to here
    std::size_t resume = 0;       // where to go on when nothing is found
    bool anchored = false;        // a match must begin exactly at `start`
};

// The next occurrence of one byte that `accept` takes (any, without one),
// remembered so that repeated look-ups over the same text stay linear.
class NextByte {
public:
    using Accept = bool (*)(std::string_view text, std::size_t at);

    explicit NextByte(char byte, Accept accept = nullptr) : byte_(byte), accept_(accept) {}

    std::size_t find(std::string_view text, std::size_t from) {
        if (searched_ && from >= searched_from_ && (found_ == npos || found_ >= from)) return found_;
        searched_ = true;
        searched_from_ = from;
        found_ = npos;
        for (std::size_t at = from; at < text.size(); ++at) {
            const void* hit = std::memchr(text.data() + at, byte_, text.size() - at);
            if (!hit) break;
            at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
            if (!accept_ || accept_(text, at)) {
                found_ = at;
                break;
            }
        }
        return found_;
    }

private:
    char byte_;
    Accept accept_;
    bool searched_ = false;
    std::size_t searched_from_ = 0;
    std::size_t found_ = npos;
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_lower(text[i]) != lower[i]) return false;
    }
    return true;
}

// The next occurrence of a word of ASCII letters in any case. Letters with
// non-ASCII caseless forms ("k", "s") must not be part of it.
class NextWord {
public:
    // `pivot`: the index of the word's rarest letter, searched for first.
    NextWord(std::string_view lower_word, std::size_t pivot)
        : word_(lower_word), pivot_(pivot), lower_(lower_word[pivot]),
          upper_(static_cast<char>(lower_word[pivot] - 'a' + 'A')) {}

    std::size_t find(std::string_view text, std::size_t from) {
        for (std::size_t at = from + pivot_;;) {
            const std::size_t hit = std::min(lower_.find(text, at), upper_.find(text, at));
            if (hit == npos) return npos;
            const std::size_t start = hit - pivot_;
            if (start + word_.size() <= text.size() && equals_ignoring_case(text.substr(start, word_.size()), word_)) {
                return start;
            }
            at = hit + 1;
        }
    }

private:
    std::string_view word_;
    std::size_t pivot_;
    NextByte lower_;
    NextByte upper_;
};

// The end of the line that holds `at`: its line feed, or the end of the text.
class LineEnd {
public:
    std::size_t operator()(std::string_view text, std::size_t at) {
        const std::size_t found = newline_.find(text, at);
        return found == npos ? text.size() : found;
    }

private:
    NextByte newline_{'\n'};
};

bool contains_byte(std::string_view text, std::size_t from, std::size_t to, char byte) {
    return from < to && std::memchr(text.data() + from, byte, to - from) != nullptr;
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_ascii_space_byte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Runs one step. The finder answers the next window at or after an offset,
// or none when no match can begin there any more. Returns whether anything
// was replaced; the result is then in `out`.
template <class Finder>
bool apply_step(std::string_view text, std::string& out, const Regex& pattern, const Regex* anchored,
                std::string_view replacement, Counting counting, std::uint64_t& count, pcre2_match_data* data,
                Finder&& next_window) {
    Splice splice(text, out, replacement);
    std::size_t offset = 0;
    while (offset <= text.size()) {
        const std::optional<Window> window = next_window(text, offset);
        if (!window) break;
        const Regex& used = window->anchored && anchored ? *anchored : pattern;
        const int rc = find_match(used, text.substr(0, window->subject_end), window->start, data,
                                  window->anchored && !anchored ? PCRE2_ANCHORED : 0);
        if (rc < 0) {
            // Every finder resumes past the offset; should one not, step
            // over one character so the search goes on.
            offset = window->resume > offset ? window->resume : offset + utf8_char_length(text, offset);
            continue;
        }
        offset = splice.take(rc, pcre2_get_ovector_pointer(data));
    }
    const std::uint64_t matches = splice.finish();
    if (matches == 0) return false;
    count += counting == Counting::OnceIfAny ? 1 : matches;
    return true;
}

// --- the finders, one per step -----------------------------------------

// A match begins at the escape character.
auto ansi_windows() {
    return [esc = NextByte('\x1b')](std::string_view text, std::size_t offset) mutable -> std::optional<Window> {
        const std::size_t at = esc.find(text, offset);
        if (at == npos) return std::nullopt;
        return Window{at, text.size(), at + 1, true};
    };
}

// A block begins with five hyphens; the lazy search runs from the first.
auto private_key_windows() {
    return [](std::string_view text, std::size_t offset) -> std::optional<Window> {
        const std::size_t at = text.find("-----", offset);
        if (at == npos) return std::nullopt;
        return Window{at, text.size(), text.size()};
    };
}

// Scheme characters, and every non-ASCII byte (caseless "k" and "s" have
// non-ASCII forms), which a scheme may hold before "://".
bool may_be_scheme_byte(char c) {
    return !is_ascii(c) || is_ascii_alnum(c) || c == '+' || c == '.' || c == '-';
}

// "scheme://user:password@" on one line: from the scheme run before "://"
// to the end of that line, and only when an "@" follows on it.
auto url_credentials_windows() {
    return [line_end = LineEnd()](std::string_view text, std::size_t offset) mutable -> std::optional<Window> {
        for (std::size_t from = offset;;) {
            const std::size_t q = text.find("://", from);
            if (q == npos) return std::nullopt;
            const std::size_t end = line_end(text, q);
            if (!contains_byte(text, q + 3, end, '@')) {
                from = end;
                continue;
            }
            std::size_t start = q;
            while (start > offset && may_be_scheme_byte(text[start - 1])) --start;
            return Window{start, end, end};
        }
    };
}

// "?name=value" or "&name=value" on one line: from the "?" or "&".
auto url_query_windows() {
    return [question = NextByte('?'), ampersand = NextByte('&'), line_end = LineEnd()](std::string_view text,
                                                                 std::size_t offset) mutable -> std::optional<Window> {
        for (std::size_t from = offset;;) {
            const std::size_t at = std::min(question.find(text, from), ampersand.find(text, from));
            if (at == npos) return std::nullopt;
            const std::size_t end = line_end(text, at);
            if (!contains_byte(text, at + 1, end, '=')) {
                from = end;
                continue;
            }
            return Window{at, end, end};
        }
    };
}

// "http(s)://...#fragment" on one line: from at most six bytes before "://"
// ("https" with a non-ASCII "s"), only when a "#" follows on that line.
auto url_fragment_windows() {
    return [line_end = LineEnd()](std::string_view text, std::size_t offset) mutable -> std::optional<Window> {
        for (std::size_t from = offset;;) {
            const std::size_t q = text.find("://", from);
            if (q == npos) return std::nullopt;
            const std::size_t end = line_end(text, q);
            if (!contains_byte(text, q + 3, end, '#')) {
                from = end;
                continue;
            }
            const std::size_t start = std::max(offset, floor_boundary(text, q >= 6 ? q - 6 : 0));
            return Window{start, end, end};
        }
    };
}

// The header name begins the match. A match of "proxy-authorization" and
// one of the "authorization" in it end alike and give the same text (the
// name is kept from the text), so the search begins at "authorization".
auto auth_header_windows() {
    return [word = NextWord("authorization", 9)](std::string_view text,
                                                 std::size_t offset) mutable -> std::optional<Window> {
        const std::size_t at = word.find(text, offset);
        if (at == npos) return std::nullopt;
        return Window{at, text.size(), at + 1, true};
    };
}

// The same holds for "set-cookie" and "cookie". Found by the first three
// letters, as "k" has a non-ASCII caseless form.
auto cookie_windows() {
    return [word = NextWord("coo", 0)](std::string_view text, std::size_t offset) mutable -> std::optional<Window> {
        const std::size_t at = word.find(text, offset);
        if (at == npos) return std::nullopt;
        return Window{at, text.size(), at + 1, true};
    };
}

// Every token form has "_", or "-" after a "k", within its first six
// bytes. From six bytes before the first such byte to the end of its line.
auto token_windows() {
    // The last byte of "k", "K" or the Kelvin sign before the hyphen.
    constexpr NextByte::Accept after_k = [](std::string_view text, std::size_t at) {
        return at > 0 && (text[at - 1] == 'k' || text[at - 1] == 'K' || text[at - 1] == '\xAA');
    };
    return [underscore = NextByte('_'), hyphen = NextByte('-', after_k), line_end = LineEnd()](
               std::string_view text, std::size_t offset) mutable -> std::optional<Window> {
        const std::size_t at = std::min(underscore.find(text, offset), hyphen.find(text, offset));
        if (at == npos) return std::nullopt;
        const std::size_t end = line_end(text, at);
        const std::size_t start = std::max(offset, floor_boundary(text, at >= 6 ? at - 6 : 0));
        return Window{start, end, end};
    };
}

// The end of the run of white space ("\s" in Unicode mode, the patterns'
// own notion of it) that begins at `from`.
std::size_t skip_white_space(std::string_view text, std::size_t from) {
    static const Regex blanks(R"(\s+)", PCRE2_ANCHORED);
    thread_local MatchData data = new_match_data();
    std::size_t at = from;
    for (;;) {
        while (at < text.size() && is_ascii_space_byte(text[at])) ++at;
        if (at >= text.size() || is_ascii(text[at]) || !data) return at;
        if (find_match(blanks, text, at, data.get()) < 0) return at;
        at = pcre2_get_ovector_pointer(data.get())[1];
    }
}

// Whether a name before "=" can hold one of the secret words: each holds one
// of these pieces without a "k" or "s" (TOKEN "en", SECRET "ecret",
// PASSWORD "word", KEY "ey").
bool may_name_a_secret(std::string_view name) {
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        const char a = ascii_lower(name[i]);
        const char b = ascii_lower(name[i + 1]);
        if ((a == 'e' && (b == 'n' || b == 'y')) ||
            (a == 'e' && b == 'c' && equals_ignoring_case(name.substr(i, 5), "ecret")) ||
            (a == 'w' && b == 'o' && equals_ignoring_case(name.substr(i, 4), "word"))) {
            return true;
        }
    }
    return false;
}

// "NAME = value": the name and the blanks before "=" hold no "="; so for the
// first "=" the match begins within the run of name characters and blanks
// before it (every non-ASCII byte counted in, for caseless "k"/"s" and
// Unicode blanks) and ends with the value after it, at an ASCII blank, ";"
// or "&" at the latest. A match found later in that window lies in the
// value and ends there too: no match that begins between them can cross
// the window's end, as names hold no word boundary and blanks no match.
auto env_secret_windows() {
    return [equals = NextByte('=')](std::string_view text, std::size_t offset) mutable -> std::optional<Window> {
        for (std::size_t at = equals.find(text, offset); at != npos; at = equals.find(text, at + 1)) {
            std::size_t start = at;
            while (start > offset) {
                const char c = text[start - 1];
                if (!(is_ascii_alnum(c) || c == '_' || is_ascii_space_byte(c) || !is_ascii(c))) break;
                --start;
            }
            if (!may_name_a_secret(text.substr(start, at - start))) continue;
            // The blanks after "=" may mix ASCII and Unicode white space;
            // the value only begins after all of them.
            std::size_t end = skip_white_space(text, at + 1);
            while (end < text.size() && !is_ascii_space_byte(text[end]) && text[end] != ';' && text[end] != '&') ++end;
            return Window{start, end, at + 1};
        }
        return std::nullopt;
    };
}

// The key name begins the match.
auto native_path_lease_windows() {
    return [word = NextWord("native", 4)](std::string_view text, std::size_t offset) mutable -> std::optional<Window> {
        const std::size_t at = word.find(text, offset);
        if (at == npos) return std::nullopt;
        return Window{at, text.size(), at + 1, true};
    };
}

// "X:\" or "X:/": the match begins with the character before the colon.
auto windows_drive_windows() {
    return [colon = NextByte(':')](std::string_view text, std::size_t offset) mutable -> std::optional<Window> {
        for (std::size_t at = colon.find(text, offset + 1); at != npos; at = colon.find(text, at + 1)) {
            if (at + 1 >= text.size() || (text[at + 1] != '\\' && text[at + 1] != '/')) continue;
            return Window{floor_boundary(text, at - 1), text.size(), at, true};
        }
        return std::nullopt;
    };
}

// "/home" or "/Users": a slash before "h" or "u".
auto unix_home_windows() {
    return [slash = NextByte('/')](std::string_view text, std::size_t offset) mutable -> std::optional<Window> {
        for (std::size_t at = slash.find(text, offset); at != npos; at = slash.find(text, at + 1)) {
            if (at + 1 >= text.size()) return std::nullopt;
            const char next = text[at + 1];
            if (next != 'h' && next != 'H' && next != 'u' && next != 'U') continue;
            return Window{at, text.size(), at + 1, true};
        }
        return std::nullopt;
    };
}

bool is_email_local_byte(char c) {
    return is_ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}

// "local@domain" on one line: from the run of local-part characters before
// the "@" to the end of that line.
auto email_windows() {
    return [at_sign = NextByte('@'), line_end = LineEnd()](std::string_view text,
                                                           std::size_t offset) mutable -> std::optional<Window> {
        const std::size_t at = at_sign.find(text, offset);
        if (at == npos) return std::nullopt;
        std::size_t start = at;
        while (start > offset && is_email_local_byte(text[start - 1])) --start;
        const std::size_t end = line_end(text, at);
        return Window{start, end, end};
    };
}

// --- literal paths ---------------------------------------------------------

// Whether a byte can continue a file name: a path followed by one names
// another file ("/home/al" in "/home/alice").
bool continues_name(char c) {
    return !is_ascii(c) || is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
}

// The forms of a path to look for, in byte order: as rendered, with every
// "/" as "\", with every "\" as "/"; trailing separators dropped. None for a
// path that names no directory ("", "/").
std::vector<std::string> path_forms(const std::filesystem::path& path) {
    std::string rendered = utf8::lossy(path.string());
    while (!rendered.empty() && (rendered.back() == '/' || rendered.back() == '\\')) rendered.pop_back();
    if (rendered.empty()) return {};
    std::string backslashed = rendered;
    std::ranges::replace(backslashed, '/', '\\');
    std::string slashed = rendered;
    std::ranges::replace(slashed, '\\', '/');
    std::vector<std::string> forms{rendered, backslashed, slashed};
    std::ranges::sort(forms);
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    return forms;
}

// Replaces into `out` every occurrence of `needle` that `match_end` takes:
// it gives the end of the text to replace, or npos to leave that occurrence
// alone. False (and `out` untouched) when none was taken.
template <class MatchEnd>
bool replace_occurrences(std::string_view text, std::string& out, std::string_view needle,
                         std::string_view replacement, std::uint64_t& count, MatchEnd match_end) {
    std::uint64_t found = 0;
    std::size_t copied = 0;
    for (std::size_t at = text.find(needle); at != npos; at = text.find(needle, at)) {
        const std::size_t end = match_end(at + needle.size());
        if (end == npos) {
            ++at;
            continue;
        }
        if (found == 0) {
            out.clear();
            out.reserve(text.size() + 64);
        }
        ++found;
        out.append(text.substr(copied, at - copied));
        out.append(replacement);
        copied = at = end;
    }
    if (found == 0) return false;
    out.append(text.substr(copied));
    count += found;
    return true;
}

// Every occurrence of `needle` that is not the start of a longer name.
bool replace_literal(std::string_view text, std::string& out, std::string_view needle, std::string_view replacement,
                     std::uint64_t& count) {
    return replace_occurrences(text, out, needle, replacement, count, [&](std::size_t after) {
        return after < text.size() && continues_name(text[after]) ? npos : after;
    });
}

// Whether a byte after the home's name makes a sibling of it ("al-old",
// "al.bak", "al_2" beside "al"); a letter or digit makes another name
// ("alice") that merely begins like it.
bool joins_a_sibling(char c) { return c == '.' || c == '-' || c == '_'; }

// Every sibling of `needle`: the needle, a separator byte and the rest of
// that name.
bool replace_sibling(std::string_view text, std::string& out, std::string_view needle, std::string_view replacement,
                     std::uint64_t& count) {
    return replace_occurrences(text, out, needle, replacement, count, [&](std::size_t after) {
        if (after >= text.size() || !joins_a_sibling(text[after])) return npos;
        while (after < text.size() && continues_name(text[after])) ++after;
        return after;
    });
}

// Runs `replace` over `text` for each written form of `path` (its slashes
// as given, backslashed and forward), `spare` the second buffer.
using OccurrenceReplacer = bool (*)(std::string_view text, std::string& out, std::string_view needle,
                                    std::string_view replacement, std::uint64_t& count);
void replace_each_form(std::string& text, std::string& spare, const std::filesystem::path& path,
                       std::string_view replacement, std::uint64_t& count, OccurrenceReplacer replace) {
    for (const auto& form : path_forms(path)) {
        if (replace(text, spare, form, replacement, count)) text.swap(spare);
    }
}

// The pipeline's state: the text so far, the spare buffer and one match
// data block for every step.
class Pipeline {
public:
    Pipeline(std::string text, std::uint64_t& count) : text_(std::move(text)), data_(new_match_data()), count_(count) {}

    template <class Finder>
    void regex(const Regex& pattern, const Regex* anchored, std::string_view replacement, Finder finder,
               Counting counting = Counting::EveryMatch) {
        if (!data_) return;
        if (apply_step(text_, spare_, pattern, anchored, replacement, counting, count_, data_.get(), finder)) {
            text_.swap(spare_);
        }
    }

    void path(const std::filesystem::path& path, std::string_view replacement) {
        replace_each_form(text_, spare_, path, replacement, count_, replace_literal);
    }

    void siblings(const std::filesystem::path& path, std::string_view replacement) {
        replace_each_form(text_, spare_, path, replacement, count_, replace_sibling);
    }

    std::string take() { return std::move(text_); }

private:
    std::string text_;
    std::string spare_;
    MatchData data_;
    std::uint64_t& count_;
};

// Patterns compiled anchored as well, for the steps whose finders know where
// a match must begin (the JIT serves anchored searches only when compiled so).
constexpr std::uint32_t anchored_option = PCRE2_ANCHORED;

#define QUON_LUMORA_ANCHORED(name, text)                           \
    const Regex& name() {                                          \
        static const Regex compiled(text, anchored_option);         \
        return compiled;                                           \
    }

QUON_LUMORA_ANCHORED(anchored_ansi_re, pattern_ansi)
QUON_LUMORA_ANCHORED(anchored_auth_header_re, pattern_auth_header)
QUON_LUMORA_ANCHORED(anchored_cookie_re, pattern_cookie)
QUON_LUMORA_ANCHORED(anchored_native_path_lease_re, pattern_native_path_lease)
QUON_LUMORA_ANCHORED(anchored_windows_lumora_re, pattern_windows_lumora)
QUON_LUMORA_ANCHORED(anchored_windows_home_re, pattern_windows_home)
QUON_LUMORA_ANCHORED(anchored_unix_lumora_re, pattern_unix_lumora)
QUON_LUMORA_ANCHORED(anchored_unix_home_re, pattern_unix_home)

#undef QUON_LUMORA_ANCHORED

}  // namespace

Regex::Regex(std::string_view pattern, std::uint32_t options) {
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | options, &error, &error_offset, nullptr);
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

std::string redact_cut_private_keys(std::string_view text, std::size_t from, std::uint64_t& count) {
    static const Regex boundary(R"((?i)-----(BEGIN|END) [A-Z0-9 ]*PRIVATE KEY-----)");
    MatchData data = new_match_data();
    if (!data || from > text.size()) return std::string(text);
    struct Found {
        std::size_t start;
        std::size_t end;
        bool begins;
    };
    std::optional<Found> first;
    std::optional<Found> last;
    for (std::size_t offset = from; offset < text.size();) {
        if (find_match(boundary, text, offset, data.get()) < 0) break;
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
        const bool begins = ascii_lower(text[ovector[2]]) == 'b';
        last = Found{ovector[0], ovector[1], begins};
        if (!first) first = last;
        offset = ovector[1];
    }
    if (!first) return std::string(text);
    std::string out(text.substr(0, from));
    std::size_t kept_from = from;
    if (!first->begins) {
        out += "<redacted private key>";
        kept_from = first->end;
        ++count;
    }
    if (last->begins && last->start >= kept_from) {
        out.append(text.substr(kept_from, last->start - kept_from));
        out += "<redacted private key>";
        ++count;
        return out;
    }
    out.append(text.substr(kept_from));
    return out;
}

std::string replace_regex(std::string_view text, const Regex& pattern, std::string_view replacement,
                          std::uint64_t& count) {
    if (!utf8::is_valid(text)) return replace_valid(utf8::lossy(text), pattern, replacement, count);
    return replace_valid(text, pattern, replacement, count);
}

std::string replace_path_literal(std::string_view text, const std::filesystem::path& path,
                                 std::string_view replacement, std::uint64_t& count) {
    std::string current(text);
    std::string spare;
    replace_each_form(current, spare, path, replacement, count, replace_literal);
    return current;
}

std::string replace_path_siblings(std::string_view text, const std::filesystem::path& path,
                                  std::string_view replacement, std::uint64_t& count) {
    std::string current(text);
    std::string spare;
    replace_each_form(current, spare, path, replacement, count, replace_sibling);
    return current;
}

std::string redact_text(std::string_view text, std::uint64_t& count) {
    return redact_text(text, count, current_redaction_paths());
}

std::string redact_text(std::string_view input, std::uint64_t& count, const RedactionPaths& paths) {
    // Checked once here; every pattern below then skips its own UTF check.
    Pipeline run(utf8::is_valid(input) ? std::string(input) : utf8::lossy(input), count);
    run.regex(ansi_re(), &anchored_ansi_re(), "", ansi_windows(), Counting::OnceIfAny);
    run.regex(private_key_re(), nullptr, "<redacted private key>", private_key_windows());
    run.regex(url_credentials_re(), nullptr, "$1<redacted>@", url_credentials_windows());
    run.regex(url_query_value_re(), nullptr, "$1=<redacted>", url_query_windows());
    run.regex(url_fragment_re(), nullptr, "$1#<redacted>", url_fragment_windows());
    run.regex(auth_header_re(), &anchored_auth_header_re(), "$1: <redacted>", auth_header_windows());
    run.regex(cookie_re(), &anchored_cookie_re(), "$1: <redacted>", cookie_windows());
    run.regex(token_re(), nullptr, "<redacted token>", token_windows());
    run.regex(env_secret_re(), nullptr, "$1=<redacted>", env_secret_windows());
    run.regex(native_path_lease_re(), &anchored_native_path_lease_re(), "$1<redacted native path lease>",
              native_path_lease_windows());
    run.path(paths.lumora_home, "<lumora_home>");
    if (paths.home) {
        run.path(*paths.home, "$HOME");
        run.siblings(*paths.home, "$HOME");
    }
    run.regex(windows_lumora_re(), &anchored_windows_lumora_re(), "<lumora_home>", windows_drive_windows());
    run.regex(windows_home_re(), &anchored_windows_home_re(), "%USERPROFILE%", windows_drive_windows());
    run.regex(unix_lumora_re(), &anchored_unix_lumora_re(), "<lumora_home>", unix_home_windows());
    run.regex(unix_home_re(), &anchored_unix_home_re(), "$HOME", unix_home_windows());
    run.regex(email_re(), nullptr, "<redacted email>", email_windows());
    return run.take();
}

}  // namespace quon_lumora::diagnostics
