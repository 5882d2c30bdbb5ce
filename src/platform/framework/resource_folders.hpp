// Where the bundled resources (install.sh, backend-wheel/) are looked for.
#pragma once

#include "platform/framework/app.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quon_lumora::platform {

// $QUON_LUMORA_RESOURCES, when set, is the only folder and must be an
// absolute path; otherwise, in order: $XDG_DATA_HOME (default
// ~/.local/share), each entry of $XDG_DATA_DIRS (default
// /usr/local/share:/usr/share) and the install tree the executable lives in
// ("<prefix>/bin/.."), each with "quon-lumora/resources" appended, then
// "resources" beside the executable. The folder used is the first of them
// that holds install.sh, so the installer and its wheel come from one
// place; with none, the first that exists.
//
// Of the folders looked at, only two are for people to fill: the user's
// (under the data home) and the admin's (/usr/local/share/..., or the first
// data folder outside /usr and the install tree). The others belong to a
// package or to the program's own tree and are only looked at.
struct ResourceFolders {
    std::vector<std::filesystem::path> candidates;
    std::filesystem::path chosen;
    std::string refusal;  // non-empty: the setting is refused, with this text
    // QUON_LUMORA_RESOURCES, when it is set to an absolute path.
    std::optional<std::filesystem::path> configured;
    // The user's and the admin's folders, as the lookup without the setting
    // has them.
    std::optional<std::filesystem::path> user;
    std::optional<std::filesystem::path> admin;
};

using EnvLookup = std::function<const char*(const char*)>;

ResourceFolders resource_folders_for(const std::filesystem::path& executable,
                                     const std::optional<std::filesystem::path>& home, const EnvLookup& env);

// The folders as they are now, from the process environment: a file copied
// in after the start is found without a restart.
ResourceFolders current_resource_folders(const Paths& paths);

// Where a backend goes, one paragraph for the texts of a missing installer
// or wheel: the folder QUON_LUMORA_RESOURCES names, when it is set, then
// the user's and the admin's folders; the other folders looked at are
// named as no more than that.
std::string resource_origin_text(const ResourceFolders& folders);

// `name` in the chosen folder, or the text of why it is not there.
Result<std::filesystem::path> resolve_resource_in(const ResourceFolders& folders, std::string_view name);

}  // namespace quon_lumora::platform
