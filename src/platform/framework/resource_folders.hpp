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
struct ResourceFolders {
    std::vector<std::filesystem::path> candidates;
    std::filesystem::path chosen;
    std::string refusal;  // non-empty: the setting is refused, with this text
};

using EnvLookup = std::function<const char*(const char*)>;

ResourceFolders resource_folders_for(const std::filesystem::path& executable,
                                     const std::optional<std::filesystem::path>& home, const EnvLookup& env);

// The folders as they are now, from the process environment: a file copied
// in after the start is found without a restart.
ResourceFolders current_resource_folders(const Paths& paths);

// Where a backend comes from, one paragraph for the texts of a missing
// installer or wheel.
std::string resource_origin_text(const ResourceFolders& folders);

// `name` in the chosen folder, or the text of why it is not there.
Result<std::filesystem::path> resolve_resource_in(const ResourceFolders& folders, std::string_view name);

}  // namespace quon_lumora::platform
