#define PCRE2_CODE_UNIT_WIDTH 8
#include "diagnostics/redaction.hpp"

#include "base/utf8.hpp"

#include "diagnostics/backend_home.hpp"

#include <pcre2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace quon_lumora::diagnostics {

namespace {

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
        last_end_ = out_.size();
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

    // Where the last replacement ends in `out`; 0 without any.
    std::size_t last_end() const { return last_end_; }

private:
    std::string_view text_;
    std::string& out_;
    std::string_view replacement_;
    std::vector<ReplacementPart> parts_;
    std::uint64_t matches_ = 0;
    std::size_t copied_ = 0;
    std::size_t last_end_ = 0;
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

// A search for the first hit at or after an offset whose last answer is
// kept while later offsets do not pass it, so that repeated look-ups over
// the same text stay linear.
template <class Find>
class Remembered {
public:
    explicit Remembered(Find find) : find_(find) {}

    std::size_t operator()(std::string_view text, std::size_t from) {
        if (searched_ && from >= searched_from_ && (found_ == npos || found_ >= from)) return found_;
        searched_ = true;
        searched_from_ = from;
        found_ = find_(text, from);
        return found_;
    }

private:
    Find find_;
    bool searched_ = false;
    std::size_t searched_from_ = 0;
    std::size_t found_ = npos;
};

// The next occurrence of one byte, remembered so that repeated look-ups
// over the same text stay linear.
class NextByte {
public:
    explicit NextByte(char byte) : find_(Search{byte}) {}

    std::size_t find(std::string_view text, std::size_t from) { return find_(text, from); }

private:
    struct Search {
        char byte;
        std::size_t operator()(std::string_view text, std::size_t from) const {
            if (from >= text.size()) return npos;
            const void* hit = std::memchr(text.data() + from, byte, text.size() - from);
            return hit == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        }
    };
    Remembered<Search> find_;
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_lower(text[i]) != lower[i]) return false;
    }
    return true;
}

// Sixteen bytes at a time (SSE2 on x86-64, whatever the target has
// elsewhere): a chunk of the text, and for the bytes of it that pass a test
// 0xFF in their place, 0 elsewhere.
using Chunk = unsigned char __attribute__((vector_size(16)));

Chunk load_chunk(const char* at) {
    Chunk chunk;
    std::memcpy(&chunk, at, sizeof chunk);
    return chunk;
}

Chunk chunk_of(unsigned char byte) {
    Chunk chunk{};
    for (int at = 0; at < 16; ++at) chunk[at] = byte;
    return chunk;
}

// The bytes equal to the one `byte` holds sixteen times.
Chunk chunk_equal(Chunk chunk, Chunk byte) { return reinterpret_cast<Chunk>(chunk == byte); }

// The bytes that are the lower-case ASCII letter `lower` holds sixteen
// times, in either case.
Chunk chunk_letter(Chunk chunk, Chunk lower) { return chunk_equal(chunk | chunk_of(0x20), lower); }

// The index of the first byte that passed in a chunk's test result, or 16.
unsigned first_passed(Chunk passed) {
#if defined(__SSE2__)
    const auto bits = static_cast<unsigned>(_mm_movemask_epi8(reinterpret_cast<__m128i>(passed)));
    return bits == 0 ? 16 : static_cast<unsigned>(std::countr_zero(bits));
#else
    std::uint64_t halves[2];
    std::memcpy(halves, &passed, sizeof halves);
    if constexpr (std::endian::native == std::endian::big) {
        halves[0] = std::byteswap(halves[0]);
        halves[1] = std::byteswap(halves[1]);
    }
    if (halves[0] != 0) return static_cast<unsigned>(std::countr_zero(halves[0])) >> 3;
    if (halves[1] != 0) return 8 + (static_cast<unsigned>(std::countr_zero(halves[1])) >> 3);
    return 16;
#endif
}

// The first index at or after `from` of a byte pair that `test` takes:
// `test(chunk, next)` gets the sixteen bytes from an index and those one
// further on, and marks the indices whose pair it takes. The end of the
// text is padded with zero bytes, which no test takes.
template <class Test>
std::size_t find_pair(std::string_view text, std::size_t from, Test test) {
    const char* data = text.data();
    std::size_t at = from;
    for (; at + 17 <= text.size(); at += 16) {
        const unsigned first = first_passed(test(load_chunk(data + at), load_chunk(data + at + 1)));
        if (first < 16) return at + first;
    }
    if (at + 1 < text.size()) {
        char tail[33] = {};
        std::memcpy(tail, data + at, text.size() - at);
        const unsigned first = first_passed(test(load_chunk(tail), load_chunk(tail + 1)));
        if (first < 16 && at + first + 1 < text.size()) return at + first;
    }
    return npos;
}

// The first occurrence of `needle` at or after `from`: its first two bytes
// found as a pair, the rest compared.
std::size_t find_literal(std::string_view text, std::string_view needle, std::size_t from = 0) {
    if (needle.size() < 2 || from >= text.size()) return text.find(needle, from);
    const Chunk first = chunk_of(static_cast<unsigned char>(needle[0]));
    const Chunk second = chunk_of(static_cast<unsigned char>(needle[1]));
    for (std::size_t at = from;; ++at) {
        at = find_pair(text, at,
                       [&](Chunk chunk, Chunk next) { return chunk_equal(chunk, first) & chunk_equal(next, second); });
        if (at == npos || at + needle.size() > text.size()) return npos;
        if (std::memcmp(text.data() + at + 2, needle.data() + 2, needle.size() - 2) == 0) return at;
    }
}

// The next occurrence of a word of ASCII letters in any case. Letters with
// non-ASCII caseless forms ("k", "s") must not be part of it.
class NextWord {
public:
    // `pivot`: where in the word the rarest pair of letters begins, which is
    // searched for first.
    NextWord(std::string_view lower_word, std::size_t pivot)
        : word_(lower_word),
          pivot_(pivot),
          first_(chunk_of(static_cast<unsigned char>(lower_word[pivot]))),
          second_(chunk_of(static_cast<unsigned char>(lower_word[pivot + 1]))) {}

    std::size_t find(std::string_view text, std::size_t from) const {
        for (std::size_t at = from + pivot_;; ++at) {
            at = find_pair(text, at, [this](Chunk chunk, Chunk next) {
                return chunk_letter(chunk, first_) & chunk_letter(next, second_);
            });
            if (at == npos) return npos;
            const std::size_t start = at - pivot_;
            if (start + word_.size() <= text.size() && equals_ignoring_case(text.substr(start, word_.size()), word_)) {
                return start;
            }
        }
    }

private:
    std::string_view word_;
    std::size_t pivot_;
    Chunk first_;
    Chunk second_;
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

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_ascii_space_byte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// What one step did: the number of matches it replaced (its result is then
// in `out`), and where in `out` the last replacement ends.
struct StepResult {
    std::uint64_t matches = 0;
    std::size_t last_end = 0;
};

// Runs one step. The finder answers the next window at or after an offset,
// or none when no match can begin there any more.
template <class Finder>
StepResult apply_step(std::string_view text, std::string& out, const Regex& pattern, const Regex* anchored,
                      std::string_view replacement, pcre2_match_data* data, Finder&& next_window) {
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
    return {matches, splice.last_end()};
}

// --- the finders, one per step -----------------------------------------

constexpr std::string_view pattern_ansi = R"(\x1b\[[0-9;?]*[ -/]*[@-~])";
// A match begins at the escape character.
auto ansi_windows() {
    return [esc = NextByte('\x1b')](std::string_view text, std::size_t offset) mutable -> std::optional<Window> {
        const std::size_t at = esc.find(text, offset);
        if (at == npos) return std::nullopt;
        return Window{at, text.size(), at + 1, true};
    };
}

// PEM private-key blocks; the label before "PRIVATE KEY" may be empty
// (PKCS #8) or any run of letters, digits and blanks ("RSA", "ENCRYPTED").
constexpr std::string_view pattern_private_key =
    R"((?is)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?-----END [A-Z0-9 ]*PRIVATE KEY-----)";
// A block begins with five hyphens; the lazy search runs from the first.
auto private_key_windows() {
    return [](std::string_view text, std::size_t offset) -> std::optional<Window> {
        const std::size_t at = find_literal(text, "-----", offset);
        if (at == npos) return std::nullopt;
        return Window{at, text.size(), text.size()};
    };
}

constexpr std::string_view pattern_url_credentials = R"((?i)\b([a-z][a-z0-9+.-]*://)[^/\s:@]+(:[^/\s@]*)?@)";
// Scheme characters, and every non-ASCII byte (caseless "k" and "s" have
// non-ASCII forms), which a scheme may hold before "://".
bool may_be_scheme_byte(char c) { return !is_ascii(c) || is_ascii_alnum(c) || c == '+' || c == '.' || c == '-'; }

// "scheme://user:password@" on one line: from the scheme run before "://"
// to the end of that line, and only when an "@" follows on it.
auto url_credentials_windows() {
    return [line_end = LineEnd()](std::string_view text, std::size_t offset) mutable -> std::optional<Window> {
        for (std::size_t from = offset;;) {
            const std::size_t q = find_literal(text, "://", from);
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

constexpr std::string_view pattern_url_query_value = R"(([?&][^=\s&`]+)=[^&#\s`]+)";
// "?name=value" or "&name=value" on one line: from the "?" or "&".
auto url_query_windows() {
    return [question = NextByte('?'), ampersand = NextByte('&'), line_end = LineEnd()](
               std::string_view text, std::size_t offset) mutable -> std::optional<Window> {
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

constexpr std::string_view pattern_url_fragment = R"((?i)(https?://[^\s`#]+)#[^\s`]+)";
// "http(s)://...#fragment" on one line: from at most six bytes before "://"
// ("https" with a non-ASCII "s"), only when a "#" follows on that line.
auto url_fragment_windows() {
    return [line_end = LineEnd()](std::string_view text, std::size_t offset) mutable -> std::optional<Window> {
        for (std::size_t from = offset;;) {
            const std::size_t q = find_literal(text, "://", from);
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

constexpr std::string_view pattern_auth_header =
    R"((?i)\b(authorization|proxy-authorization)\s*[:=]\s*(bearer|basic)?\s*[A-Za-z0-9._~+/=-]+)";
// The header name begins the match. A match of "proxy-authorization" and
// one of the "authorization" in it end alike and give the same text (the
// name is kept from the text), so the search begins at "authorization".
auto auth_header_windows() {
    return [word = NextWord("authorization", 7)](std::string_view text,
                                                 std::size_t offset) mutable -> std::optional<Window> {
        const std::size_t at = word.find(text, offset);
        if (at == npos) return std::nullopt;
        return Window{at, text.size(), at + 1, true};
    };
}

constexpr std::string_view pattern_cookie = R"((?i)\b(cookie|set-cookie)\s*[:=]\s*[^\r\n]+)";
// The same holds for "set-cookie" and "cookie". Found by the first three
// letters, as "k" has a non-ASCII caseless form.
auto cookie_windows() {
    return [word = NextWord("coo", 1)](std::string_view text, std::size_t offset) mutable -> std::optional<Window> {
        const std::size_t at = word.find(text, offset);
        if (at == npos) return std::nullopt;
        return Window{at, text.size(), at + 1, true};
    };
}

// The token forms, each with its prefix, which holds what the finder below
// looks for: "_", or "-" after a "k", within its first six bytes. A form
// whose prefix holds neither would never be searched for: the pattern is
// not built then (`token_pattern`), so no such form can be added unseen.
struct TokenForm {
    std::string_view prefix;
    std::string_view rest;
};
constexpr TokenForm token_forms[] = {
    {"hf_", "[A-Za-z0-9]{16,}"},           // Hugging Face user access tokens
    {"github_pat_", "[A-Za-z0-9_]{20,}"},  // GitHub fine-grained personal access tokens
    {"ghp_", "[A-Za-z0-9]{20,}"},          // GitHub classic personal access tokens
    {"sk-", "[A-Za-z0-9]{20,}"},           // "sk-" secret API keys
};

// Whether the token finder finds a form by its prefix.
bool token_finder_sees(std::string_view prefix) {
    const std::size_t underscore = prefix.find('_');
    if (underscore != npos && underscore <= 6) return true;
    const std::size_t hyphen = prefix.find("k-");
    return hyphen != npos && hyphen + 1 <= 6;
}

std::string token_pattern() {
    std::string pattern = R"((?i)\b(?:)";
    for (const auto& form : token_forms) {
        if (!token_finder_sees(form.prefix)) {
            std::fprintf(stderr, "redaction token form %.*s has nothing its finder looks for\n",
                         static_cast<int>(form.prefix.size()), form.prefix.data());
            std::abort();
        }
        if (&form != &token_forms[0]) pattern += '|';
        pattern.append(form.prefix).append(form.rest);
    }
    return pattern + R"()\b)";
}

// Every token form has "_", or "-" after a "k", within its first six
// bytes. From six bytes before the first such byte to the end of its line.
auto token_windows() {
    // A hyphen after "k", "K" or the Kelvin sign's last byte: the pair's
    // first byte is the letter.
    auto hyphen_after_k = [](std::string_view text, std::size_t from) {
        const Chunk k = chunk_of('k');
        const Chunk kelvin_end = chunk_of(0xAA);
        const Chunk hyphen = chunk_of('-');
        const std::size_t at = find_pair(text, from > 0 ? from - 1 : 0, [&](Chunk chunk, Chunk next) {
            return (chunk_letter(chunk, k) | chunk_equal(chunk, kelvin_end)) & chunk_equal(next, hyphen);
        });
        return at == npos ? npos : at + 1;
    };
    return [underscore = NextByte('_'), hyphen = Remembered(hyphen_after_k), line_end = LineEnd()](
               std::string_view text, std::size_t offset) mutable -> std::optional<Window> {
        const std::size_t at = std::min(underscore.find(text, offset), hyphen(text, offset));
        if (at == npos) return std::nullopt;
        const std::size_t end = line_end(text, at);
        const std::size_t start = std::max(offset, floor_boundary(text, at >= 6 ? at - 6 : 0));
        return Window{start, end, end};
    };
}

constexpr std::string_view pattern_env_secret =
    R"((?i)\b((?:[A-Z0-9]+_)*(?:TOKEN|SECRET|PASSWORD|API_KEY|ACCESS_KEY|KEY)(?:_[A-Z0-9]+)*)\s*=\s*[^\s;&]+)";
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

constexpr std::string_view pattern_native_path_lease =
    R"((?i)(\b(?:native_path_lease|nativePathLease)["']?\s*[:=]\s*["']?)[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)";
// The key name begins the match.
auto native_path_lease_windows() {
    return [word = NextWord("native", 3)](std::string_view text, std::size_t offset) mutable -> std::optional<Window> {
        const std::size_t at = word.find(text, offset);
        if (at == npos) return std::nullopt;
        return Window{at, text.size(), at + 1, true};
    };
}

constexpr std::string_view pattern_windows_lumora =
    R"((?i)\b[A-Z]:[\\/]Users[\\/][^\\/:\r\n\s]+[\\/]\.morvane[\\/]lumora)";
constexpr std::string_view pattern_windows_home = R"((?i)\b[A-Z]:[\\/]Users[\\/][^\\/:\r\n\s]+)";
// "X:\" or "X:/": the match begins with the character before the colon.
auto windows_drive_windows() {
    return [colon = chunk_of(':'), backslash = chunk_of('\\'), slash = chunk_of('/')](
               std::string_view text, std::size_t offset) -> std::optional<Window> {
        const std::size_t at = find_pair(text, offset + 1, [&](Chunk chunk, Chunk next) {
            return chunk_equal(chunk, colon) & (chunk_equal(next, backslash) | chunk_equal(next, slash));
        });
        if (at == npos) return std::nullopt;
        return Window{floor_boundary(text, at - 1), text.size(), at, true};
    };
}

constexpr std::string_view pattern_unix_lumora = R"((?i)(?:/Users|/home)/[A-Za-z0-9._-]+/\.morvane/lumora)";
constexpr std::string_view pattern_unix_home = R"((?i)(?:/Users|/home)/[A-Za-z0-9._-]+)";
// "/home" or "/Users": a slash before "h" or "u".
auto unix_home_windows() {
    return [slash = chunk_of('/'), h = chunk_of('h'), u = chunk_of('u')](std::string_view text,
                                                                         std::size_t offset) -> std::optional<Window> {
        const std::size_t at = find_pair(text, offset, [&](Chunk chunk, Chunk next) {
            return chunk_equal(chunk, slash) & (chunk_letter(next, h) | chunk_letter(next, u));
        });
        if (at == npos) return std::nullopt;
        return Window{at, text.size(), at + 1, true};
    };
}

constexpr std::string_view pattern_email = R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)";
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

// --- the steps after the email step ------------------------------------
//
// Secrets in the forms backends commonly log, beyond the steps above. Their
// words are matched in ASCII case only (a class per letter instead of
// "(?i)", whose Unicode case folding would let the Kelvin sign stand for
// "k" and the long s for "s"), so each finder looks for exactly its words.
// None of them crosses a line end.

// "word" as a pattern that takes it in any ASCII case: "[Ww][Oo][Rr][Dd]".
std::string ascii_caseless(std::string_view word) {
    std::string out;
    for (const char c : word) {
        const char lower = ascii_lower(c);
        if (lower >= 'a' && lower <= 'z') {
            out += '[';
            out += static_cast<char>(lower - 'a' + 'A');
            out += lower;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

std::string ascii_caseless_alternatives(std::initializer_list<std::string_view> words) {
    std::string out;
    for (const auto word : words) {
        if (!out.empty()) out += '|';
        out += ascii_caseless(word);
    }
    return out;
}

// The next occurrence of any of a few words of ASCII letters and signs in
// any case, in one pass over the text that looks for their first two
// bytes together; remembered, so that repeated look-ups stay linear.
template <std::size_t N>
class NextOfWords {
public:
    explicit NextOfWords(const std::array<std::string_view, N>& lower_words) : find_(Search(lower_words)) {}

    std::size_t find(std::string_view text, std::size_t from) { return find_(text, from); }

private:
    struct Search {
        explicit Search(const std::array<std::string_view, N>& lower_words) : words(lower_words) {
            for (std::size_t i = 0; i < N; ++i) {
                first[i] = chunk_of(static_cast<unsigned char>(words[i][0]));
                second[i] = chunk_of(static_cast<unsigned char>(words[i][1]));
            }
        }

        std::size_t operator()(std::string_view text, std::size_t from) const {
            for (std::size_t at = from;; ++at) {
                at = find_pair(text, at, [this](Chunk chunk, Chunk next) {
                    Chunk any{};
                    for (std::size_t i = 0; i < N; ++i)
                        any |= chunk_letter(chunk, first[i]) & chunk_letter(next, second[i]);
                    return any;
                });
                if (at == npos) return npos;
                for (const auto word : words) {
                    if (at + word.size() <= text.size() && equals_ignoring_case(text.substr(at, word.size()), word)) {
                        return at;
                    }
                }
            }
        }

        std::array<std::string_view, N> words;
        std::array<Chunk, N> first{};
        std::array<Chunk, N> second{};
    };
    Remembered<Search> find_;
};

// 18. A bearer or basic credential wherever its scheme word stands, not only
// in an authorization header: the word, blanks and a credential of at least
// six characters that holds a digit or a sign, or a lower-case letter with
// an upper-case one after it (base64 of "user:password"), which prose after
// "basic" does not. The scheme word stays.
std::string bearer_pattern() {
    return R"(\b()" + ascii_caseless_alternatives({"bearer", "basic"}) +
           R"()[\t ]+(?=[A-Za-z0-9._~+/=-]*(?:[0-9._~+/=-]|[a-z][A-Za-z0-9._~+/=-]*[A-Z]))[A-Za-z0-9._~+/-]{6,}=*)";
}
// The scheme word begins the match.
auto bearer_windows() {
    return [words = NextOfWords<2>({"bearer", "basic"}), line_end = LineEnd()](
               std::string_view text, std::size_t offset) mutable -> std::optional<Window> {
        const std::size_t at = words.find(text, offset);
        if (at == npos) return std::nullopt;
        return Window{at, line_end(text, at), at + 1, true};
    };
}

// 19. Token ids that stand on their own: a JSON web token (a header and a
// payload, both base64url of a JSON object, so both begin "eyJ", and the
// signature, which may be empty), and an AWS access key id. One step, as
// both become "<redacted token>" and neither can hold the other.
constexpr std::string_view pattern_standalone_token =
    R"(\b(?:eyJ[A-Za-z0-9_-]+\.eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*|AKIA[A-Z0-9]{16}\b))";
// The first "eyJ" or "AKIA", found in one pass by "ey" or "AK".
std::size_t find_standalone_token_start(std::string_view text, std::size_t from) {
    for (std::size_t at = from;; ++at) {
        at = find_pair(text, at, [](Chunk chunk, Chunk next) {
            return (chunk_equal(chunk, chunk_of('e')) & chunk_equal(next, chunk_of('y'))) |
                   (chunk_equal(chunk, chunk_of('A')) & chunk_equal(next, chunk_of('K')));
        });
        if (at == npos) return npos;
        const std::string_view rest = text.substr(at);
        if (rest.starts_with("eyJ") || rest.starts_with("AKIA")) return at;
    }
}
// The match begins there.
auto standalone_token_windows() {
    return [start = Remembered(find_standalone_token_start), line_end = LineEnd()](
               std::string_view text, std::size_t offset) mutable -> std::optional<Window> {
        const std::size_t at = start(text, offset);
        if (at == npos) return std::nullopt;
        return Window{at, line_end(text, at), at + 1, true};
    };
}

// 20. API key headers of the "X-Api-Key" kind, in header or assignment form.
// The header name keeps the letters and case it had, as in step 6. A value
// an earlier step already replaced stays as it is.
std::string api_key_header_pattern() {
    return R"(\b()" + ascii_caseless_alternatives({"x-api-key", "api-key", "x-auth-token"}) +
           R"()[\t ]*[:=][\t ]*(?!<redacted)[^\s,;]+)";
}
// The match begins at most two bytes ("x-") before "api-key" or
// "auth-token"; from there to the end of that line.
auto api_key_header_windows() {
    return [words = NextOfWords<2>({"api-key", "auth-token"}), line_end = LineEnd()](
               std::string_view text, std::size_t offset) mutable -> std::optional<Window> {
        const std::size_t at = words.find(text, offset);
        if (at == npos) return std::nullopt;
        const std::size_t end = line_end(text, at);
        return Window{std::max(offset, at >= 2 ? at - 2 : 0), end, end};
    };
}

// 21. A value under a key that names a secret, in JSON, YAML or assignment
// form, the key quoted or not, in any case, and maybe the last of a run of
// "_" or "-" joined words ("db_password"): the key, its separator and the
// value's opening quote stay; the value, to its closing quote or else to
// white space or a delimiter, becomes "<redacted>". A value an earlier step
// already replaced stays as it is.
constexpr std::array<std::string_view, 12> secret_keys = {
    "password",      "passwd",   "pwd",     "secret", "token",         "access_token",
    "refresh_token", "id_token", "api_key", "apikey", "client_secret", "private_key",
};
std::string secret_key_value_pattern() {
    std::string keys;
    for (const auto key : secret_keys) {
        if (!keys.empty()) keys += '|';
        keys += ascii_caseless(key);
    }
    return R"((\b(?:[A-Za-z0-9]+[_-])*(?:)" + keys +
           R"()["']?[\t ]*[:=][\t ]*["']?)(?!<redacted)(?:(?<=")[^"\r\n]+|(?<=')[^'\r\n]+|(?<!["'])[^\s"',;&}\]]+))";
}

bool is_key_name_byte(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }

bool ends_with_a_secret_key(std::string_view name) {
    return std::ranges::any_of(secret_keys, [&](std::string_view key) {
        return name.size() >= key.size() && equals_ignoring_case(name.substr(name.size() - key.size()), key);
    });
}

// Where a key's end can stand before its separator: the last letter of a
// secret key ("d", "t", "n" or "y", in either case), a closing quote or a
// blank.
Chunk may_end_a_key(Chunk chunk) {
    return chunk_letter(chunk, chunk_of('d')) | chunk_letter(chunk, chunk_of('t')) |
           chunk_letter(chunk, chunk_of('n')) | chunk_letter(chunk, chunk_of('y')) | chunk_equal(chunk, chunk_of('"')) |
           chunk_equal(chunk, chunk_of('\'')) | chunk_equal(chunk, chunk_of(' ')) | chunk_equal(chunk, chunk_of('\t'));
}

// The next ":" or "=" at or after `from` that such a byte comes right before.
std::size_t find_key_separator(std::string_view text, std::size_t from) {
    const std::size_t at = find_pair(text, from > 0 ? from - 1 : 0, [](Chunk chunk, Chunk next) {
        return may_end_a_key(chunk) & (chunk_equal(next, chunk_of(':')) | chunk_equal(next, chunk_of('=')));
    });
    return at == npos ? npos : at + 1;
}

// Each such ":" or "=": the key before it (after blanks and a closing quote)
// ends with a secret key; from the start of its run of name bytes to the
// end of the line.
auto secret_key_value_windows() {
    return [separator = Remembered(find_key_separator), line_end = LineEnd()](
               std::string_view text, std::size_t offset) mutable -> std::optional<Window> {
        for (std::size_t at = separator(text, offset); at != npos; at = separator(text, at + 1)) {
            std::size_t key_end = at;
            while (key_end > offset && (text[key_end - 1] == ' ' || text[key_end - 1] == '\t')) --key_end;
            if (key_end > offset && (text[key_end - 1] == '"' || text[key_end - 1] == '\'')) --key_end;
            std::size_t start = key_end;
            while (start > offset && is_key_name_byte(text[start - 1])) --start;
            if (!ends_with_a_secret_key(text.substr(start, key_end - start))) continue;
            return Window{start, line_end(text, at), at + 1};
        }
        return std::nullopt;
    };
}

// --- literal paths ---------------------------------------------------------

// Whether a byte can continue a file name: a path followed by one names
// another file ("/home/al" in "/home/alice").
bool continues_name(char c) { return !is_ascii(c) || is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; }

// The forms of a path to look for, in byte order: as rendered, with every
// "/" as "\", with every "\" as "/"; trailing separators dropped. None for a
// path that names no directory ("", "/").
std::vector<std::string> path_forms(const std::filesystem::path& path) {
    std::string rendered = utf8::lossy_path(path);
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
bool replace_occurrences(std::string_view text, std::string& out, std::string_view needle, std::string_view replacement,
                         std::uint64_t& count, MatchEnd match_end) {
    std::uint64_t found = 0;
    std::size_t copied = 0;
    for (std::size_t at = find_literal(text, needle); at != npos; at = find_literal(text, needle, at)) {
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

// Patterns compiled anchored as well, for the steps whose finders know where
// a match must begin (the JIT serves anchored searches only when compiled so).
constexpr std::uint32_t anchored_option = PCRE2_ANCHORED;

#define QUON_LUMORA_ANCHORED(name, text)                    \
    const Regex& name() {                                   \
        static const Regex compiled(text, anchored_option); \
        return compiled;                                    \
    }

QUON_LUMORA_ANCHORED(anchored_ansi_re, pattern_ansi)
QUON_LUMORA_ANCHORED(anchored_auth_header_re, pattern_auth_header)
QUON_LUMORA_ANCHORED(anchored_cookie_re, pattern_cookie)
QUON_LUMORA_ANCHORED(anchored_native_path_lease_re, pattern_native_path_lease)
QUON_LUMORA_ANCHORED(anchored_windows_lumora_re, pattern_windows_lumora)
QUON_LUMORA_ANCHORED(anchored_windows_home_re, pattern_windows_home)
QUON_LUMORA_ANCHORED(anchored_unix_lumora_re, pattern_unix_lumora)
QUON_LUMORA_ANCHORED(anchored_unix_home_re, pattern_unix_home)
QUON_LUMORA_ANCHORED(anchored_bearer_re, bearer_pattern())
QUON_LUMORA_ANCHORED(anchored_standalone_token_re, pattern_standalone_token)

#undef QUON_LUMORA_ANCHORED

// --- segments ----------------------------------------------------------------
//
// A long text goes through the whole pipeline one segment at a time, each
// segment a run of lines of about `default_segment_bytes` that stays in the
// cache while the steps work on it, and the results are appended: no step
// copies the whole text, and beyond the input and the result the memory is
// a few segments. The result of a segment is its part of the whole text's
// result when no match of any step goes on past the line feed it ends with.
// Only five patterns can cross a line end: the private-key block with its
// ".", and the header, cookie, assignment and lease patterns through "\s*".
// Before each of those runs (the block's after it), the segment is checked
// for a match that could begin in it and go on past its end; a segment that
// fails is run again, twice as long.

constexpr std::size_t default_segment_bytes = std::size_t{256} << 10;

// The start of the last `runs` runs of non-blank bytes of `text`. Only ASCII
// blanks part the runs: a Unicode blank merely makes a run longer. A run of
// Unicode blanks alone, between ASCII ones, is no run of a pattern's ("\s*"
// takes it with them) and is not counted, else blanks such as "= \u00A0 "
// would hide the name before them.
std::size_t start_of_last_runs(std::string_view text, int runs) {
    std::size_t at = text.size();
    for (int run = 0; run < runs;) {
        while (at > 0 && is_ascii_space_byte(text[at - 1])) --at;
        const std::size_t end = at;
        while (at > 0 && !is_ascii_space_byte(text[at - 1])) --at;
        if (at == 0) break;
        // The text may not be valid UTF-8 yet: an ill-formed run is a word.
        const std::string_view word = text.substr(at, end - at);
        if (!utf8::is_valid(word) || skip_white_space(text.substr(0, end), at) < end) ++run;
    }
    return at;
}

// Whether a match of `pattern` could begin before the end of `text` and go
// on past it, were more text to follow. The crossing patterns begin with
// "\b" and hold at most three runs of non-blank bytes before a "\s*" that
// would take the line feed (a name, a separator and a scheme word), so
// every place in the last three runs is tried, with hard partial matching:
// a search that reaches the end of the text there answers so. Any failure
// of the search counts as a yes. `utf_check` is 0 for text not known to be
// valid UTF-8, which PCRE2 then checks itself.
bool may_go_on_past_end(const Regex& pattern, std::string_view text, pcre2_match_data* data, std::uint32_t utf_check) {
    const auto bytes = reinterpret_cast<PCRE2_SPTR>(text.data());
    for (std::size_t at = start_of_last_runs(text, 3); at < text.size();) {
        const int rc = pcre2_match(pattern.code(), bytes, text.size(), at, PCRE2_PARTIAL_HARD | utf_check, data,
                                   thread_match_context());
        if (rc == PCRE2_ERROR_NOMATCH) return false;
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
        // A "\b" at the very end is always partial: that match would begin
        // in what follows, not here.
        if (rc == PCRE2_ERROR_PARTIAL) return ovector[0] < text.size();
        if (rc < 0) return true;
        at = ovector[0] + utf8_char_length(text, ovector[0]);
    }
    return false;
}

// Whether the text after `from` holds the begin boundary of a private-key
// block, whose end could come later in a longer text.
bool private_key_left_open(std::string_view text, std::size_t from, pcre2_match_data* data) {
    const std::size_t at = find_literal(text, "-----", from);
    if (at == npos) return false;
    static const Regex begin(R"((?i)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----)");
    return find_match(begin, text, at, data) != PCRE2_ERROR_NOMATCH;
}

// Whether a match of one of the four patterns that cross a line end through
// "\s*" could go on past the end of `text`.
bool line_end_may_be_crossed(std::string_view text, pcre2_match_data* data, std::uint32_t utf_check) {
    for (const Regex* pattern : {&auth_header_re(), &cookie_re(), &env_secret_re(), &native_path_lease_re()}) {
        if (may_go_on_past_end(*pattern, text, data, utf_check)) return true;
    }
    return false;
}

// Where the segment that begins at `at` ends: just past the first line feed
// at or after `at + length - 1` (length at least 1) that no crossing pattern
// could go past in the text as it came in (one of the next few, else the
// first), or at the end of the text. The pipeline checks again on the
// segment as its steps change it.
std::size_t segment_end(std::string_view text, std::size_t at, std::size_t length, pcre2_match_data* data) {
    if (length >= text.size() - at) return text.size();
    std::size_t first = npos;
    std::size_t from = at + length - 1;
    for (int tries = 0; tries < 16; ++tries) {
        const std::size_t feed = text.find('\n', from);
        if (feed == npos || feed + 1 == text.size()) break;
        if (first == npos) first = feed + 1;
        if (!data || !line_end_may_be_crossed(text.substr(at, feed + 1 - at), data, 0)) return feed + 1;
        from = feed + 1;
    }
    return first == npos ? text.size() : first;
}

// The index of the first byte of `text` that is not ASCII, or its size.
std::size_t first_non_ascii(std::string_view text) {
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + at, sizeof word);
        if ((word & 0x8080808080808080u) != 0) break;
    }
    while (at < text.size() && is_ascii(text[at])) ++at;
    return at;
}

// `text` itself when it is valid UTF-8, else its repaired copy in `repaired`.
// Segments end at line feeds, which no ill-formed subpart goes past, so
// repairing them one by one repairs the whole text.
std::string_view made_valid(std::string_view text, std::string& repaired) {
    const std::size_t first = first_non_ascii(text);
    if (first == text.size() || utf8::is_valid(text.substr(first))) return text;
    repaired = utf8::lossy(text);
    return repaired;
}

// The written forms of the two literal paths, worked out once per text.
struct LiteralPaths {
    explicit LiteralPaths(const RedactionPaths& paths)
        : lumora_home(path_forms(paths.lumora_home)),
          home(paths.home ? path_forms(*paths.home) : std::vector<std::string>{}),
          has_home(paths.home.has_value()) {}

    // A path with a line feed in it could cross any line end.
    bool hold_a_line_feed() const {
        for (const auto* forms : {&lumora_home, &home}) {
            for (const auto& form : *forms) {
                if (form.find('\n') != std::string::npos) return true;
            }
        }
        return false;
    }

    std::vector<std::string> lumora_home;
    std::vector<std::string> home;
    bool has_home;
};

// The pipeline over one segment at a time: the text so far is the segment
// itself until a step replaces something, then one of two buffers, the
// next step writing into the other. The buffers and the match data serve
// every segment of a text.
class Pipeline {
public:
    explicit Pipeline(const LiteralPaths& paths) : paths_(paths), data_(new_match_data()) {}

    pcre2_match_data* match_data() const { return data_.get(); }

    // Runs every step over `segment` (valid UTF-8). With `more_follows` the
    // segment ends with a line feed and more text follows it; the answer is
    // then false when a match could go on past that line feed, and the
    // result is not to be used.
    bool run(std::string_view segment, bool more_follows) {
        current_ = segment;
        replacements_ = 0;
        removed_colour_ = false;
        const bool check = more_follows && data_;
        regex(ansi_re(), &anchored_ansi_re(), "", ansi_windows(), Counting::OnceIfAny);
        const StepResult keys = regex(private_key_re(), nullptr, "<redacted private key>", private_key_windows());
        if (check && private_key_left_open(current_, keys.matches > 0 ? keys.last_end : 0, data_.get())) return false;
        regex(url_credentials_re(), nullptr, "$1<redacted>@", url_credentials_windows());
        regex(url_query_value_re(), nullptr, "$1=<redacted>", url_query_windows());
        regex(url_fragment_re(), nullptr, "$1#<redacted>", url_fragment_windows());
        if (check && may_cross_the_end(auth_header_re())) return false;
        regex(auth_header_re(), &anchored_auth_header_re(), "$1: <redacted>", auth_header_windows());
        if (check && may_cross_the_end(cookie_re())) return false;
        regex(cookie_re(), &anchored_cookie_re(), "$1: <redacted>", cookie_windows());
        regex(token_re(), nullptr, "<redacted token>", token_windows());
        if (check && may_cross_the_end(env_secret_re())) return false;
        regex(env_secret_re(), nullptr, "$1=<redacted>", env_secret_windows());
        if (check && may_cross_the_end(native_path_lease_re())) return false;
        regex(native_path_lease_re(), &anchored_native_path_lease_re(), "$1<redacted native path lease>",
              native_path_lease_windows());
        literal(paths_.lumora_home, "<lumora_home>", replace_literal);
        if (paths_.has_home) {
            literal(paths_.home, "$HOME", replace_literal);
            literal(paths_.home, "$HOME", replace_sibling);
        }
        regex(windows_lumora_re(), &anchored_windows_lumora_re(), "<lumora_home>", windows_drive_windows());
        regex(windows_home_re(), &anchored_windows_home_re(), "%USERPROFILE%", windows_drive_windows());
        regex(unix_lumora_re(), &anchored_unix_lumora_re(), "<lumora_home>", unix_home_windows());
        regex(unix_home_re(), &anchored_unix_home_re(), "$HOME", unix_home_windows());
        regex(email_re(), nullptr, "<redacted email>", email_windows());
        regex(bearer_re(), &anchored_bearer_re(), "$1 <redacted>", bearer_windows());
        regex(standalone_token_re(), &anchored_standalone_token_re(), "<redacted token>", standalone_token_windows());
        regex(api_key_header_re(), nullptr, "$1: <redacted>", api_key_header_windows());
        regex(secret_key_value_re(), nullptr, "$1<redacted>", secret_key_value_windows());
        // No step takes a line feed away without crossing it; should one,
        // the segment is not to be trusted.
        return !more_follows || current_.ends_with('\n');
    }

    std::string_view result() const { return current_; }

    // The result as a string of its own: the buffer that holds it, or a copy.
    std::string take_result() {
        if (!current_.empty() && current_.data() == first_.data()) return std::move(first_);
        if (!current_.empty() && current_.data() == second_.data()) return std::move(second_);
        return std::string(current_);
    }

    // Replacements of the last run, the colour codes not among them.
    std::uint64_t replacements() const { return replacements_; }
    bool removed_colour() const { return removed_colour_; }

private:
    template <class Finder>
    StepResult regex(const Regex& pattern, const Regex* anchored, std::string_view replacement, Finder finder,
                     Counting counting = Counting::EveryMatch) {
        if (!data_) return {};
        std::string& out = spare();
        const StepResult step = apply_step(current_, out, pattern, anchored, replacement, data_.get(), finder);
        if (step.matches > 0) {
            current_ = out;
            if (counting == Counting::EveryMatch) replacements_ += step.matches;
            removed_colour_ = removed_colour_ || counting == Counting::OnceIfAny;
        }
        return step;
    }

    void literal(const std::vector<std::string>& forms, std::string_view replacement, OccurrenceReplacer replace) {
        for (const auto& form : forms) {
            std::string& out = spare();
            if (replace(current_, out, form, replacement, replacements_)) current_ = out;
        }
    }

    bool may_cross_the_end(const Regex& pattern) const {
        return may_go_on_past_end(pattern, current_, data_.get(), PCRE2_NO_UTF_CHECK);
    }

    // The buffer that does not hold the text so far.
    std::string& spare() { return !current_.empty() && current_.data() == first_.data() ? second_ : first_; }

    const LiteralPaths& paths_;
    std::string_view current_;
    std::string first_;
    std::string second_;
    MatchData data_;
    std::uint64_t replacements_ = 0;
    bool removed_colour_ = false;
};

}  // namespace

Regex::Regex(std::string_view pattern, std::uint32_t options) {
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP | options,
                          &error, &error_offset, nullptr);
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

#define QUON_LUMORA_PATTERN(name, text)    \
    const Regex& name() {                  \
        static const Regex compiled(text); \
        return compiled;                   \
    }

QUON_LUMORA_PATTERN(ansi_re, pattern_ansi)
QUON_LUMORA_PATTERN(private_key_re, pattern_private_key)
QUON_LUMORA_PATTERN(url_credentials_re, pattern_url_credentials)
QUON_LUMORA_PATTERN(url_query_value_re, pattern_url_query_value)
QUON_LUMORA_PATTERN(url_fragment_re, pattern_url_fragment)
QUON_LUMORA_PATTERN(auth_header_re, pattern_auth_header)
QUON_LUMORA_PATTERN(cookie_re, pattern_cookie)
QUON_LUMORA_PATTERN(token_re, token_pattern())
QUON_LUMORA_PATTERN(env_secret_re, pattern_env_secret)
QUON_LUMORA_PATTERN(native_path_lease_re, pattern_native_path_lease)
QUON_LUMORA_PATTERN(windows_lumora_re, pattern_windows_lumora)
QUON_LUMORA_PATTERN(windows_home_re, pattern_windows_home)
QUON_LUMORA_PATTERN(unix_lumora_re, pattern_unix_lumora)
QUON_LUMORA_PATTERN(unix_home_re, pattern_unix_home)
QUON_LUMORA_PATTERN(email_re, pattern_email)
QUON_LUMORA_PATTERN(bearer_re, bearer_pattern())
QUON_LUMORA_PATTERN(standalone_token_re, pattern_standalone_token)
QUON_LUMORA_PATTERN(api_key_header_re, api_key_header_pattern())
QUON_LUMORA_PATTERN(secret_key_value_re, secret_key_value_pattern())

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

std::string replace_path_literal(std::string_view text, const std::filesystem::path& path, std::string_view replacement,
                                 std::uint64_t& count) {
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
    return redact_text(input, count, paths, default_segment_bytes);
}

std::string redact_text(std::string_view input, std::uint64_t& count, const RedactionPaths& paths,
                        std::size_t segment_bytes) {
    const LiteralPaths literals(paths);
    if (literals.hold_a_line_feed()) segment_bytes = input.size();
    Pipeline pipeline(literals);
    std::string repaired;
    std::string out;
    std::uint64_t replacements = 0;
    bool removed_colour = false;
    for (std::size_t at = 0, length = segment_bytes;;) {
        const std::size_t end = segment_end(input, at, std::max<std::size_t>(length, 1), pipeline.match_data());
        const bool last = end == input.size();
        if (!pipeline.run(made_valid(input.substr(at, end - at), repaired), !last)) {
            // Past the line feed that a match may cross, and on.
            length = (end - at) * 2;
            continue;
        }
        replacements += pipeline.replacements();
        removed_colour = removed_colour || pipeline.removed_colour();
        if (at == 0 && last) {
            out = pipeline.take_result();
        } else {
            // Untouched, the room beyond the result takes no memory.
            if (out.capacity() < input.size()) out.reserve(input.size() + input.size() / 4);
            out.append(pipeline.result());
        }
        if (last) break;
        at = end;
        length = segment_bytes;
    }
    // Colour codes count once, however many segments had them.
    count += replacements + (removed_colour ? 1 : 0);
    return out;
}

}  // namespace quon_lumora::diagnostics
