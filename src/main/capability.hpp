// The capability of window "main": which framework and plug-in commands
// ("plugin:COMPONENT|COMMAND") the page may call. The tables are fixed at
// build time and built once with the application context; the program's own
// commands are not gated by them.
#pragma once

#include "platform/framework/app.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon_lumora::main {

enum class GrantContext { Local, Remote };

struct CommandGrant {
    GrantContext context = GrantContext::Local;
    std::vector<std::string> windows;   // wildcard patterns over window labels
    std::vector<std::string> webviews;  // wildcard patterns over webview labels
    std::optional<std::uint64_t> scope;
};

struct GrantScope {
    std::vector<platform::Json> allow;
    std::vector<platform::Json> deny;
};

struct IpcAccessTables {
    std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
    std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
    std::map<std::uint64_t, GrantScope> command_scopes;
    std::map<std::string, GrantScope, std::less<>> global_scopes;
    bool own_command_permissions = false;
};

// The compiled capability: 124 commands, 166 grants, one URL scope.
IpcAccessTables main_window_capability();

// "*" stands for any run of characters; everything else matches itself.
bool wildcard_matches(std::string_view pattern, std::string_view text);

// The access authority over the tables: a call from the local page of
// `window` runs when a grant of its exact key matches that window.
class CapabilityAccess final : public platform::CommandAccess {
public:
    explicit CapabilityAccess(IpcAccessTables tables) : tables_(std::move(tables)) {}

    bool allows(std::string_view command, std::string_view window) const override;
    bool allows_url(std::string_view command, std::string_view window, std::string_view url) const override;
    // The command scopes the matching grants name, in grant order.
    std::vector<const GrantScope*> scopes_for(std::string_view command, std::string_view window) const;
    const IpcAccessTables& tables() const { return tables_; }

private:
    std::vector<const CommandGrant*> matching(std::string_view command, std::string_view window) const;

    IpcAccessTables tables_;
};

// Whether "plugin:opener|open_url" may open `url` under the scopes given.
bool url_allowed_by_scopes(std::string_view url, const std::vector<const GrantScope*>& scopes);

}  // namespace quon_lumora::main
