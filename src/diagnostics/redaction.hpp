// The fixed redaction pipeline for text that leaves the machine: terminal
// colour codes go, and secrets, credentials, tokens, the user's home and
// backend-home paths and e-mail addresses become fixed placeholders. The
// caller owns a counter to which every replacement is added.
//
// The patterns are PCRE2 in UTF mode with Unicode properties ("\b" and "\s"
// are Unicode-aware), compiled once per process on first use (JIT where the
// platform has it) and shared read-only afterwards; any thread may redact.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

namespace quon_lumora::diagnostics {

// One compiled pattern. A pattern that does not compile ends the process:
// the patterns are fixed, so that is a fault of this program.
class Regex {
public:
    // `options`: PCRE2 compile options beyond UTF and Unicode properties.
    explicit Regex(std::string_view pattern, std::uint32_t options = 0);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    pcre2_real_code_8* code() const { return code_; }

private:
    pcre2_real_code_8* code_ = nullptr;
};

// The pipeline's patterns, in the order the pipeline applies them.
const Regex& ansi_re();
const Regex& private_key_re();
const Regex& url_credentials_re();
const Regex& url_query_value_re();
const Regex& url_fragment_re();
const Regex& auth_header_re();
const Regex& cookie_re();
const Regex& token_re();
const Regex& env_secret_re();
const Regex& native_path_lease_re();
const Regex& windows_lumora_re();
const Regex& windows_home_re();
const Regex& unix_lumora_re();
const Regex& unix_home_re();
const Regex& email_re();
// The steps after the email step, for the secret forms backends commonly log.
const Regex& bearer_re();
const Regex& standalone_token_re();  // JSON web tokens and AWS access key ids
const Regex& api_key_header_re();
const Regex& secret_key_value_re();

// The two paths the pipeline replaces literally.
struct RedactionPaths {
    std::filesystem::path lumora_home;
    std::optional<std::filesystem::path> home;
};

// `lumora_dir()` and the user's home directory as the platform reports it.
RedactionPaths current_redaction_paths();

// Runs the pipeline on a copy of `text`. Never fails. Text that is not valid
// UTF-8 is first made valid (ill-formed bytes become U+FFFD).
std::string redact_text(std::string_view text, std::uint64_t& count);
std::string redact_text(std::string_view text, std::uint64_t& count, const RedactionPaths& paths);
// The same with the size of the pieces a long text is redacted in: the text
// goes through every step one run of lines of at least about this many
// bytes at a time, which gives the same result as the whole text at once.
// The default serves every caller; tests use small pieces to put many of
// their ends in a small text.
std::string redact_text(std::string_view text, std::uint64_t& count, const RedactionPaths& paths,
                        std::size_t segment_bytes);

// For a window of a longer text (a log tail): the parts of PEM private-key
// blocks that the window cut off from their other boundary, which the whole
// blocks of the pipeline cannot see. From `from` to the first boundary when
// that is an end boundary, and from the last boundary to the end when that
// is a begin boundary, the text becomes "<redacted private key>"; `count`
// grows by one for each. `text` must be valid UTF-8.
std::string redact_cut_private_keys(std::string_view text, std::size_t from, std::uint64_t& count);

// Replaces every non-overlapping match; "$1" in the replacement stands for
// the first group's text, every other character (a "$" too) is literal.
// Adds the number of matches to `count`.
std::string replace_regex(std::string_view text, const Regex& pattern, std::string_view replacement,
                          std::uint64_t& count);

// Replaces every occurrence of `path` in its slash and backslash forms by
// `replacement`, literally; adds the number of occurrences to `count`. An
// occurrence followed by a letter, digit, ".", "_", "-" or a non-ASCII
// character begins a longer name ("/home/al" in "/home/alice") and stays;
// trailing separators of `path` are ignored, and a path of separators only
// is never replaced.
std::string replace_path_literal(std::string_view text, const std::filesystem::path& path, std::string_view replacement,
                                 std::uint64_t& count);

// Replaces every sibling of `path` that `replace_path_literal` leaves (the
// path followed by ".", "-" or "_" and the rest of that name: "/srv/al-old",
// "/srv/al.bak" beside "/srv/al") whole by `replacement`, in every slash
// form; adds the number of siblings to `count`. A longer name that goes on
// with a letter or digit ("/srv/alice") is another name and stays. So a
// home outside "/home" and "/Users", which the account-home patterns do not
// know, is shown in no form, as those patterns show no account's home.
std::string replace_path_siblings(std::string_view text, const std::filesystem::path& path,
                                  std::string_view replacement, std::uint64_t& count);

}  // namespace quon_lumora::diagnostics
