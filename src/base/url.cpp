/*
 * Parses URL text into a normalised Url, and answers from it whether a host is this machine. The
 * parser cleans the text, splits off the scheme, cuts away query and fragment, then hands the
 * authority and the path to helpers; a part that does not parse makes the whole result empty. The
 * Url under construction is the one state the helpers share, and its scheme must be filled in
 * first, because the authority rules for files and default ports read it. The host questions work
 * on the stored number or the lowercased name, so different spellings of one address get the same
 * answer.
 */
#include "base/url.hpp"

#include "base/encoding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace quon_lumora::url {

namespace {

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII letters alone change, whatever the locale; other bytes stay as they are.
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), lower);
    return out;
}

// The comparison is exact, so the scheme must be lowercase already, as parse makes it.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// A file URL has no default port, so it has to be named beside the schemes that have one.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

// Leading and trailing C0 controls and blanks go, tabs and line breaks
// anywhere, as the standard's parser drops them before it starts.
std::string cleaned(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

// The result holds at least one part, even for empty text, so callers may use back() unchecked.
// Neighbouring separators give empty parts: "a..b" becomes "a", "" and "b". The parts are views,
// so the text must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// --- IPv4 ----------------------------------------------------------------------

constexpr std::uint64_t too_large = std::uint64_t{1} << 40;

// One part of an IPv4 address: decimal, octal after a leading 0, hex after
// 0x. Values past 2^32 are all "too large", which is all the caller asks.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    // An empty part is no number, but "0x" with nothing after it is: the prefix is taken off after
    // this check and the value stays 0. A lone "0" is too short for the octal branch and reads as
    // decimal.
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        const int digit = encoding::hex_digit_value(c);
        if (digit < 0 || digit >= radix) return std::nullopt;
        // The cap is applied at each digit, so a long run of digits cannot wrap round to a small,
        // valid-looking value: 2^40 * 16 + 15 still fits in 64 bits.
        value = std::min(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit), too_large);
    }
    return value;
}

// Decides whether a host has to be an IPv4 address. One trailing dot is ignored, as in
// "127.0.0.1.".
bool ends_in_a_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::ranges::all_of(last, is_digit)) return true;
    return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    // Every number but the last stands for one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const std::uint64_t last = numbers.back();
    // The last number fills all the bytes the others leave. "127.1" has two numbers, so the last
    // must be below 2^24, and the sum is (127 << 24) + 1, which is 127.0.0.1. With one to four
    // numbers the shift runs from 32 down to 8.
    if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = last;
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string ipv4_text(std::uint32_t address) {
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

// --- IPv6 ----------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

// Fills the pieces from the left and remembers in `compress` where "::" stood; the pieces after it
// are moved to the right end once their count is known.
std::optional<Ipv6> parse_ipv6(std::string_view input) {
    Ipv6 address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t at = 0;
    // Past the end this gives a zero byte, which is no digit, colon or dot, so the tests below
    // need no bounds check of their own.
    auto c = [&]() -> char { return at < input.size() ? input[at] : '\0'; };
    const auto end = [&] { return at >= input.size(); };

    if (c() == ':') {
        if (at + 1 >= input.size() || input[at + 1] != ':') return std::nullopt;
        at += 2;
        // The "::" takes up one zero piece itself, so `compress` is the index of the first piece
        // after it.
        compress = ++piece;
    }
    while (!end()) {
        if (piece == 8) return std::nullopt;
        // A piece takes the colon after it along, so a colon met here is the second of a "::". A
        // second "::" is refused, since the number of zeros each stands for would be ambiguous.
        if (c() == ':') {
            if (compress) return std::nullopt;
            ++at;
            compress = ++piece;
            continue;
        }
        std::uint32_t value = 0;
        std::size_t length = 0;
        // Four hex digits at most; a fifth is neither colon nor end and fails below.
        while (length < 4 && !end() && encoding::hex_digit_value(c()) >= 0) {
            value = value * 16 + static_cast<std::uint32_t>(encoding::hex_digit_value(c()));
            ++at;
            ++length;
        }
        if (c() == '.') {
            // An IPv4 address in the last 32 bits.
            if (length == 0) return std::nullopt;
            // The digits just read as hex are the first decimal number, so step back and read them
            // again. The address needs two pieces, hence the limit of 6 on the index.
            at -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (!end()) {
                std::optional<std::uint32_t> part;
                if (numbers_seen > 0) {
                    if (c() == '.' && numbers_seen < 4) {
                        ++at;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_digit(c())) return std::nullopt;
                while (is_digit(c())) {
                    const auto digit = static_cast<std::uint32_t>(c() - '0');
                    // An unset part differs from a part that is 0: "0" is accepted, but a further
                    // digit after it, as in "01", is refused.
                    if (!part) {
                        part = digit;
                    } else if (*part == 0) {
                        return std::nullopt;
                    } else {
                        part = *part * 10 + digit;
                    }
                    if (*part > 255) return std::nullopt;
                    ++at;
                }
                // Two decimal numbers share a piece: 192 and 168 give 192 * 256 + 168 = 0xC0A8.
                // The index moves on after the second and the fourth.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (c() == ':') {
            ++at;
            // A single colon at the end, as in "1:", is refused; in "1::" another colon follows,
            // and the loop takes it as the compression.
            if (end()) return std::nullopt;
        } else if (!end()) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        // Moves the pieces after "::" to the end, last one first, and the zeros swapped back fill
        // the gap. For "::1", compress is 1 and piece is 2, so one swap exchanges address[7] and
        // address[1]. Without "::" all eight pieces must have been given.
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string ipv6_text(const Ipv6& address) {
    // The first longest run of two or more zero pieces becomes "::".
    std::optional<std::size_t> compress;
    // Starting at 1 leaves a single zero piece written as "0", and the strict comparison below
    // keeps the first of two equal runs.
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t run = 0;
        while (i + run < 8 && address[i + run] == 0) ++run;
        if (run > best) {
            best = run;
            compress = i;
        }
        i += run == 0 ? 1 : run;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (compress && i == *compress) {
            // After an earlier piece one colon is already written, so one more completes the "::";
            // at the start both are needed. The index then skips the run, with the loop's own
            // increment taking its last piece.
            out += i == 0 ? "::" : ":";
            i += best - 1;
            continue;
        }
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// --- hosts ---------------------------------------------------------------------

bool is_forbidden_host_byte(unsigned char c) {
    switch (c) {
        case 0:
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}

// Applied after percent-decoding, so a "%" still present did not begin a valid escape, and control
// characters may have come in through one, such as "%09".
bool is_forbidden_domain_byte(unsigned char c) {
    return c < 0x20 || c == '%' || c == 0x7F || is_forbidden_host_byte(c);
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie within the text, so a cut-off "%4" at the end stays as written. The
        // output is not decoded again: "%2541" becomes "%41".
        const int high = i + 2 < text.size() ? encoding::hex_digit_value(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? encoding::hex_digit_value(text[i + 2]) : -1;
        if (text[i] == '%' && high >= 0 && low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool parse_host(std::string_view input, Url& url) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) return false;
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return false;
        url.host_kind = HostKind::Ipv6;
        url.ipv6 = *address;
        url.host = ipv6_text(*address);
        return true;
    }
    // Decoding comes before lowercasing, so that "%41" ends up as "a", and before the checks
    // below, so that an escaped "/" or "@" is refused like a plain one.
    const std::string domain = lowered(percent_decoded(input));
    if (domain.empty()) return false;
    for (char c : domain) {
        const auto byte = static_cast<unsigned char>(c);
        // Names outside ASCII are refused, not converted.
        if (byte >= 0x80 || is_forbidden_domain_byte(byte)) return false;
    }
    if (ends_in_a_number(domain)) {
        auto address = parse_ipv4(domain);
        if (!address) return false;
        url.host_kind = HostKind::Ipv4;
        url.ipv4 = *address;
        url.host = ipv4_text(*address);
        return true;
    }
    url.host_kind = HostKind::Domain;
    url.host = domain;
    return true;
}

// --- paths ---------------------------------------------------------------------

bool is_single_dot(std::string_view segment) { return segment == "." || lowered(segment) == "%2e"; }

// A dot may be written "%2e" in either case, and such spellings must climb a level just as ".."
// does.
bool is_double_dot(std::string_view segment) {
    const std::string lower_segment = lowered(segment);
    return lower_segment == ".." || lower_segment == ".%2e" || lower_segment == "%2e." || lower_segment == "%2e%2e";
}

// A hierarchical path with its dot segments resolved; `backslash` also
// separates segments (the special schemes).
std::string resolved_path(std::string_view path, bool backslash) {
    // The kept segments are views into this copy, so it has to live until the path is joined.
    std::string unified(path);
    if (backslash) std::ranges::replace(unified, '\\', '/');
    std::string_view rest = unified;
    if (rest.starts_with('/')) rest.remove_prefix(1);
    std::vector<std::string_view> kept;
    // An empty path still gives one empty segment, which is how it becomes "/".
    const auto segments = split(rest, '/');
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const bool last = i + 1 == segments.size();
        if (is_double_dot(segments[i])) {
            if (!kept.empty()) kept.pop_back();
            // A dot segment at the end leaves an empty segment, which keeps the closing slash:
            // "/a/b/.." becomes "/a/". A ".." with nothing left to remove is ignored, so the path
            // cannot climb above its root.
            if (last) kept.emplace_back();
        } else if (is_single_dot(segments[i])) {
            if (last) kept.emplace_back();
        } else {
            kept.push_back(segments[i]);
        }
    }
    std::string out;
    for (std::string_view segment : kept) {
        out += '/';
        out += segment;
    }
    return out.empty() ? "/" : out;
}

// The authority "user:password@host:port" of a URL with a host.
bool parse_authority(std::string_view authority, bool special, Url& url) {
    // The last "@" separates the host: in "a@b@c" the host is "c", and "a@b" belongs to the
    // credentials.
    const std::size_t at = authority.rfind('@');
    // A file URL's host is a host alone.
    if (url.scheme == "file" && at != std::string_view::npos) return false;
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const std::size_t colon = userinfo.find(':');
        // Whether a user or password is present is recorded, not its text. Without a colon, substr
        // takes the whole of it as the user; "user:@host" has a user but no password.
        url.has_user = !userinfo.substr(0, colon).empty();
        url.has_password = colon != std::string_view::npos && colon + 1 < userinfo.size();
        authority.remove_prefix(at + 1);
        if (authority.empty()) return false;
    }
    std::size_t host_end = authority.size();
    // Colons inside brackets belong to an IPv6 address: in "[::1]:80" the port starts at the last
    // colon.
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        if (authority[i] == ':' && !in_brackets) {
            host_end = i;
            break;
        }
    }
    const std::string_view host = authority.substr(0, host_end);
    if (host_end < authority.size() && url.scheme == "file") return false;
    if (host_end < authority.size()) {
        const std::string_view digits = authority.substr(host_end + 1);
        if (!std::ranges::all_of(digits, is_digit)) return false;
        // A colon with no digits after it is accepted and sets no port.
        if (!digits.empty()) {
            std::uint32_t port = 0;
            for (char c : digits) {
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                // Checking after each digit keeps the number small enough not to overflow, however
                // many digits follow.
                if (port > 65535) return false;
            }
            if (port != default_port(url.scheme)) url.port = static_cast<std::uint16_t>(port);
        }
    }
    if (special) {
        if (host.empty()) return url.scheme == "file";
        if (!parse_host(host, url)) return false;
        // A file URL names this machine by leaving its host out.
        if (url.scheme == "file" && url.host == "localhost") {
            url.host.clear();
            url.host_kind = HostKind::None;
        }
        return true;
    }
    // An empty host stands alone: no credentials, no port.
    if (host.empty()) return at == std::string_view::npos && host_end == authority.size();
    // Outside the special schemes a bracketed host is still an IPv6 address; another host keeps
    // its case and its percent escapes, and is not read as IPv4.
    if (host.starts_with('[')) return parse_host(host, url);
    if (std::ranges::any_of(host, [](char c) { return is_forbidden_host_byte(static_cast<unsigned char>(c)); })) {
        return false;
    }
    url.host_kind = HostKind::Opaque;
    url.host = std::string(host);
    return true;
}

}  // namespace

// The views taken below point into `input`, while the result holds its own strings, so it may
// outlive both.
std::optional<Url> parse(std::string_view text) {
    const std::string input = cleaned(text);
    const std::size_t colon = input.find(':');
    // The scheme must start with a letter, so a relative reference such as "/a:b" gives no result.
    if (colon == std::string::npos || colon == 0 || !is_alpha(input[0])) return std::nullopt;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = input[i];
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    Url url;
    url.scheme = lowered(std::string_view(input).substr(0, colon));
    std::string_view rest = std::string_view(input).substr(colon + 1);
    const bool special = is_special(url.scheme);
    // Query and fragment end the part looked at.
    rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));

    auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
    const bool two_slashes = rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1]);
    // The special schemes other than "file" have a host even without slashes: "http:a/b" has host
    // "a". "file:/a" is a path alone, and so is "mailto:x".
    const bool with_authority = special ? url.scheme != "file" || two_slashes : two_slashes;
    if (!with_authority) {
        // Other schemes keep a path that does not start with "/" as it is.
        url.path = special || rest.starts_with('/') ? resolved_path(rest, special) : std::string(rest);
        return url;
    }
    if (special && url.scheme != "file") {
        // The special schemes take any number of slashes before the host.
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    } else {
        rest.remove_prefix(2);
    }
    std::size_t authority_end = 0;
    while (authority_end < rest.size() && !is_slash(rest[authority_end])) ++authority_end;
    if (!parse_authority(rest.substr(0, authority_end), special, url)) return std::nullopt;
    const std::string_view path = rest.substr(authority_end);
    // A special URL without a path gets "/", while for other schemes an absent path stays empty.
    url.path = special || !path.empty() ? resolved_path(path, special) : std::string();
    return url;
}

bool is_loopback_host(const Url& url) {
    switch (url.host_kind) {
        case HostKind::Ipv4: return (url.ipv4 >> 24) == 127;
        case HostKind::Ipv6: return url.ipv6 == Ipv6{0, 0, 0, 0, 0, 0, 0, 1};
        case HostKind::Domain: return url.host == "localhost";
        default: return false;
    }
}

bool is_local_host(const Url& url) {
    if (is_loopback_host(url)) return true;
    if (url.host_kind == HostKind::Ipv4) return url.ipv4 == 0;
    if (url.host_kind != HostKind::Ipv6) return false;
    const Ipv6& a = url.ipv6;
    if (a == Ipv6{}) return true;
    const bool mapped = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[4] == 0 && a[5] == 0xFFFF;
    if (!mapped) return false;
    Url v4;
    v4.host_kind = HostKind::Ipv4;
    v4.ipv4 = (static_cast<std::uint32_t>(a[6]) << 16) | a[7];
    return is_local_host(v4);
}

// Text that does not parse counts as not loopback.
bool is_loopback_url(std::string_view text) {
    auto parsed = parse(text);
    return parsed && is_loopback_host(*parsed);
}

std::optional<std::string> scheme_of(std::string_view text) {
    auto parsed = parse(text);
    if (!parsed) return std::nullopt;
    return parsed->scheme;
}

}  // namespace quon_lumora::url
