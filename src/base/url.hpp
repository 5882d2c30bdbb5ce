// URLs as the URL standard (WHATWG) parses them, far enough to tell what a
// URL points at: its scheme, whether it carries a user name or a password,
// its host, port and path. Classification (is this loopback, is this https)
// needs nothing else, so it never depends on the HTTP library being there.
//
// Hosts of the special schemes (http, https, ws, wss, ftp) are percent-
// decoded and lower-cased, IPv4 addresses in any of their written forms
// ("127.1", "0x7f.0.0.1", "2130706433") become dotted decimal and IPv6
// addresses their compressed form in brackets. A host with a byte outside
// ASCII is refused rather than mapped through IDNA: such a host is never a
// loopback address nor "localhost", and refusing it is the safe answer for
// every check made here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quon_lumora::url {

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque };

struct Url {
    std::string scheme;  // lower case, without ":"
    bool has_user = false;
    bool has_password = false;
    HostKind host_kind = HostKind::None;
    // "localhost", "127.0.0.1", "[::1]"; empty when there is none.
    std::string host;
    // The address itself for the two address kinds.
    std::uint32_t ipv4 = 0;
    std::array<std::uint16_t, 8> ipv6{};
    // None when the URL names none or names its scheme's default port.
    std::optional<std::uint16_t> port;
    // With "." and ".." segments resolved; query and fragment are not part of it.
    std::string path;
};

// None when the text is not a URL the standard accepts (or has a non-ASCII host).
std::optional<Url> parse(std::string_view text);

// 127.0.0.0/8, ::1 or exactly "localhost".
bool is_loopback_host(const Url& url);
// A loopback host, an unspecified address (0.0.0.0, ::) or an IPv4-mapped
// form of either: every host a connection to would reach this machine.
bool is_local_host(const Url& url);

// Whether the text parses and its host is a loopback host.
bool is_loopback_url(std::string_view text);
// The scheme of a URL that parses; none otherwise.
std::optional<std::string> scheme_of(std::string_view text);

}  // namespace quon_lumora::url
