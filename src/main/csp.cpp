/*
 * Turns endpoint addresses into origins and adds them to the content-security policy. The
 * environment's endpoints go ahead of the recorded ones; each is trimmed, given a scheme if it has
 * none, checked and cut to its origin, and the policy text is then rewritten in place. An endpoint
 * that fails the check is dropped without a report, so a bad setting cannot damage the policy. The
 * checks matter because the text is spliced into the policy unescaped.
 */
#include "main/internal/csp.hpp"

#include "base/text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace quon_lumora::main {

namespace {

// Works on ASCII letters alone and ignores the C locale, so the result is the same on every system
// and bytes of longer UTF-8 characters pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// An empty text counts as all digits, so callers that need at least one digit test for emptiness
// themselves.
bool all_digits(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the character; 0 marks a byte that cannot start one,
        // such as a continuation byte.
        std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > text.size()) return false;
        // Keeps the payload bits of the lead byte: for length 2 the mask is 0xFF >> 3 = 0x1F, for
        // length 3 it is 0x0F and for length 4 it is 0x07.
        std::uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Indexed by length, this is the smallest code point that needs that many bytes. It
        // rejects overlong forms: 0xC0 0xAF decodes to 0x2F, which is below 0x80. Surrogates and
        // values past 0x10FFFF are refused as well.
        static constexpr std::array<std::uint32_t, 5> minimum = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Unicode White_Space beyond ASCII, as UTF-8.
constexpr std::array<std::string_view, 19> unicode_spaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Removes one whole space character per pass and starts again, so mixed ASCII and Unicode spaces
// go in any order. The result is a view into the caller's text and must not outlive it.
std::string_view trim_whitespace(std::string_view text) {
    for (bool changed = true; changed && !text.empty();) {
        changed = false;
        if (text::is_ascii_space(text.front())) {
            text.remove_prefix(1);
            changed = true;
            continue;
        }
        for (auto space : unicode_spaces) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                changed = true;
                break;
            }
        }
    }
    for (bool changed = true; changed && !text.empty();) {
        changed = false;
        if (text::is_ascii_space(text.back())) {
            text.remove_suffix(1);
            changed = true;
            continue;
        }
        for (auto space : unicode_spaces) {
            // Each table entry begins with a lead byte, so in valid UTF-8 a match at the end
            // cannot cut another character in two.
            if (text.ends_with(space)) {
                text.remove_suffix(space.size());
                changed = true;
                break;
            }
        }
    }
    return text;
}

// Parsing and printing again gives one spelling per address: "0:0:0:0:0:0:0:1" becomes "::1". The
// copy is needed because inet_pton reads up to a terminating zero, which a view does not promise.
std::optional<std::string> canonical_ipv6(std::string_view text) {
    std::string host(text);
    in6_addr address{};
    if (::inet_pton(AF_INET6, host.c_str(), &address) != 1) return std::nullopt;
    char buffer[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, &address, buffer, sizeof buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
}

// Only the full dotted form with four decimal parts is accepted, so "127.1" is no address here.
std::optional<in_addr> parse_ipv4(std::string_view text) {
    std::string host(text);
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return std::nullopt;
    return address;
}

std::string_view authority_of(std::string_view rest, std::string_view stops) {
    auto end = rest.find_first_of(stops);
    return end == std::string_view::npos ? rest : rest.substr(0, end);
}

// A source the policy cannot use although it passes the character rules:
// no host before the port, a bracketed host that is no IPv6 address, stray
// brackets or colons in a host name, or a port beyond 65535.
bool has_well_formed_host(std::string_view authority) {
    std::string_view host = authority;
    std::string_view port;
    bool has_port = false;
    if (authority.starts_with('[')) {
        // For "[::1]:80" the closing bracket is at index 4, so substr(1, 3) yields "::1" and what
        // follows is ":80". Anything after the bracket must be a port.
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        if (!canonical_ipv6(authority.substr(1, close - 1))) return false;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) return false;
            port = after.substr(1);
            has_port = true;
        }
    } else {
        // Splits at the last colon, so "a:b:80" leaves the host "a:b", which the check below
        // refuses. An IPv6 address without brackets fails the same way.
        auto colon = authority.rfind(':');
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
            has_port = true;
        }
        if (host.empty() || host.find_first_of("[]:") != std::string_view::npos) return false;
    }
    if (has_port) {
        // The five-digit limit comes first, so the conversion below cannot overflow. "65536"
        // passes here and fails there; "000080" already fails here for its length.
        if (port.empty() || port.size() > 5 || !all_digits(port)) return false;
        if (std::strtoul(std::string(port).c_str(), nullptr, 10) > 65535) return false;
    }
    return true;
}

}  // namespace

// The value is copied at once, since a later change to the environment may invalidate the pointer.
// A variable set to nothing gives an empty string, not none; hf_csp_sources skips it later.
std::optional<std::string> process_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::vector<std::string> configured_hf_endpoints(const EnvironmentLookup& env) {
    std::vector<std::string> endpoints;
    for (const char* name : {"HF_ENDPOINT", "HF_DATASETS_SERVER"}) {
        auto value = env(name);
        if (value && valid_utf8(*value)) endpoints.push_back(std::move(*value));
    }
    return endpoints;
}

std::optional<std::pair<std::string, std::string>> split_scheme(std::string_view text) {
    auto pos = text.find("://");
    if (pos == std::string_view::npos) return std::nullopt;
    return std::pair{lower_ascii(text.substr(0, pos)), std::string(text.substr(pos + 3))};
}

bool is_loopback_host(std::string_view authority) {
    std::string_view host = authority;
    // Cuts off a port: "[::1]:8080" becomes "[::1]", while "[::1]" ends in a bracket and stays
    // whole, so its last group is not taken for a port.
    if (host.find(':') != std::string_view::npos && !host.ends_with(']')) {
        auto colon = host.rfind(':');
        if (all_digits(host.substr(colon + 1))) host = host.substr(0, colon);
    }
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    if (host.empty()) return false;
    const std::string lowered = lower_ascii(host);
    // ".localhost" has 10 characters, so the length test demands a label before the dot:
    // "a.localhost" passes and ".localhost" does not.
    if (lowered == "localhost" || (lowered.size() > 10 && lowered.ends_with(".localhost"))) return true;
    if (auto v4 = parse_ipv4(lowered)) {
        return (ntohl(v4->s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, lowered.c_str(), &v6) == 1) {
        static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
        return std::ranges::equal(v6.s6_addr, loopback.s6_addr);
    }
    return false;
}

bool is_usable_csp_source(std::string_view candidate) {
    auto split = split_scheme(candidate);
    if (!split) return false;
    const auto& [scheme, rest] = *split;
    if (scheme != "http" && scheme != "https") return false;
    // Covers the whole candidate, path included: a space would end the source, a semicolon the
    // directive and a comma the policy, so one stray character could change the meaning of what
    // follows.
    for (char ch : candidate) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) return false;  // every character must be ASCII
        if (c <= 0x20 || c == 0x7F || text::is_ascii_space(ch)) return false;
        if (ch == '"' || ch == '\'' || ch == ',' || ch == ';' || ch == '\\') return false;
    }
    const std::string_view authority = authority_of(rest, "/?#");
    // An "@" would put user information before the host, and a "*" would widen the source to many
    // hosts.
    if (authority.empty() || authority.find_first_of("@*") != std::string_view::npos) return false;
    // A path may follow the host, but a query or fragment has no place in a policy source.
    if (rest.find_first_of("?#") != std::string::npos) return false;
    if (scheme == "http" && !is_loopback_host(authority)) return false;
    if (authority.find(':') != std::string_view::npos && !authority.ends_with(']')) {
        const std::string_view port = authority.substr(authority.rfind(':') + 1);
        if (port.empty() || !all_digits(port)) return false;
    }
    return has_well_formed_host(authority);
}

void append_sources_to(std::string& policy, std::string_view directive, const std::vector<std::string>& sources) {
    std::vector<std::string> pieces;
    std::string_view text = policy;
    for (std::size_t start = 0;;) {
        auto end = text.find(';', start);
        // Without a further semicolon, npos as the count takes the rest of the text. Empty pieces
        // are dropped, so "a;;b;" yields just "a" and "b".
        auto piece = trim_whitespace(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (!piece.empty()) pieces.emplace_back(piece);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    for (auto& piece : pieces) {
        std::vector<std::string> words;
        std::string_view rest = piece;
        while (!rest.empty()) {
            while (!rest.empty() && text::is_ascii_space(rest.front())) rest.remove_prefix(1);
            std::size_t len = 0;
            while (len < rest.size() && !text::is_ascii_space(rest[len])) ++len;
            if (len > 0) words.emplace_back(rest.substr(0, len));
            rest.remove_prefix(len);
        }
        // Only the first match is changed, because browsers ignore a repeated directive. When none
        // matches, the loop ends without assigning to the policy.
        if (words.empty() || !ascii_iequals(words.front(), directive)) continue;
        // The search covers only the words present before anything was added, so duplicates within
        // the sources themselves would get through; hf_csp_sources has removed them beforehand.
        const std::size_t original = words.size();
        for (const auto& source : sources) {
            if (std::find(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(original), source) ==
                words.begin() + static_cast<std::ptrdiff_t>(original)) {
                words.push_back(source);
            }
        }
        std::string rewritten;
        for (const auto& word : words) {
            if (!rewritten.empty()) rewritten.push_back(' ');
            rewritten += word;
        }
        piece = std::move(rewritten);
        std::string joined;
        for (const auto& p : pieces) {
            if (!joined.empty()) joined += "; ";
            joined += p;
        }
        policy = std::move(joined);
        return;
    }
}

std::vector<std::string> hf_csp_sources(const std::vector<std::string>& endpoints) {
    std::vector<std::string> sources;
    for (const auto& endpoint : endpoints) {
        std::string text(trim_whitespace(endpoint));
        if (text.empty()) continue;
        if (text.find("://") == std::string::npos) text.insert(0, "https://");
        while (!text.empty() && text.back() == '/') text.pop_back();
        if (auto split = split_scheme(text)) text = split->first + "://" + split->second;
        // Passing this check also guarantees a "://", so the split below can be dereferenced
        // without a test.
        if (!is_usable_csp_source(text)) continue;

        auto split = split_scheme(text);
        std::string authority(authority_of(split->second, "/"));
        if (authority.starts_with('[')) {
            auto close = authority.find(']');
            if (close != std::string::npos) {
                // Rewrites the address to its one spelling, so "[0:0:0:0:0:0:0:1]:80" and
                // "[::1]:80" are seen as the same origin below.
                if (auto canonical = canonical_ipv6(std::string_view(authority).substr(1, close - 1))) {
                    authority = "[" + *canonical + "]" + authority.substr(close + 1);
                }
            }
        }
        std::string origin = split->first + "://" + authority;
        if (std::ranges::find(sources, origin) == sources.end()) sources.push_back(std::move(origin));
    }
    return sources;
}

void extend_policy_with_endpoints(std::optional<std::string>& policy, const std::vector<std::string>& endpoints) {
    const auto sources = hf_csp_sources(endpoints);
    if (sources.empty() || !policy) return;
    append_sources_to(*policy, "connect-src", sources);
    std::vector<std::string> plain_http;
    for (const auto& source : sources) {
        // The scheme is lower case by now, so a plain prefix test is enough, and only loopback
        // hosts can match, since other HTTP sources were refused earlier.
        if (source.starts_with("http://")) plain_http.push_back(source);
    }
    if (plain_http.empty()) return;
    append_sources_to(*policy, "img-src", plain_http);
    append_sources_to(*policy, "media-src", plain_http);
}

void extend_csp_with_hf_endpoints(platform::AppContext& context, const std::vector<std::string>& recorded_endpoints,
                                  const EnvironmentLookup& env) {
    auto endpoints = configured_hf_endpoints(env);
    // Appending keeps the environment's endpoints in front; an origin named in both lists keeps
    // its first place.
    endpoints.insert(endpoints.end(), recorded_endpoints.begin(), recorded_endpoints.end());
    extend_policy_with_endpoints(context.csp, endpoints);
}

}  // namespace quon_lumora::main
