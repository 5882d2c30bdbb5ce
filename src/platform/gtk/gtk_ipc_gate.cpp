#include "platform/gtk/gtk_ipc_gate.hpp"

namespace quon_lumora::platform::gtk {

const std::string* find_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (key == name) return &value;
    }
    return nullptr;
}

bool is_own_page_uri(std::string_view uri) {
    return uri.starts_with(page_origin) && uri.substr(page_origin.size()).starts_with('/');
}

bool same_secret(std::string_view given, std::string_view expected) {
    // Every byte of the expected text is compared, whatever the given one
    // holds; only the (public) length of the expected text sets the time.
    unsigned difference = given.size() == expected.size() ? 0u : 1u;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char byte = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned>(byte ^ static_cast<unsigned char>(expected[i]));
    }
    return difference == 0;
}

IpcVerdict judge_ipc_call(std::optional<std::string_view> page_uri, std::optional<std::string_view> method,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view expected_token) {
    if (!page_uri || !is_own_page_uri(*page_uri)) return IpcVerdict::NotOwnPage;
    if (method && *method != "POST") return IpcVerdict::WrongMethod;
    if (const std::string* origin = find_header(headers, "origin"); origin != nullptr && *origin != page_origin) {
        return IpcVerdict::ForeignOrigin;
    }
    const std::string* token = find_header(headers, ipc_token_header);
    if (token == nullptr) return IpcVerdict::NoToken;
    // An empty expected token would let an empty header through.
    if (expected_token.empty() || !same_secret(*token, expected_token)) return IpcVerdict::WrongToken;
    return IpcVerdict::Accepted;
}

}  // namespace quon_lumora::platform::gtk
