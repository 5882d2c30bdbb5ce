// The bundled resources with the fake installer, for tests of the install:
// a folder holding "install.sh" (a link to tests/fakes/install.sh) and
// "backend-wheel/" with one wheel, named by QUON_LUMORA_RESOURCES.
#pragma once

#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace quon_lumora::testing {

struct FakeInstallerResources {
    std::filesystem::path dir;
    std::filesystem::path script;  // dir/install.sh
    std::filesystem::path wheel;   // dir/backend-wheel/morvane-2026.9.4-py3-none-any.whl
};

// Builds the folder inside `root`.
FakeInstallerResources make_fake_installer_resources(const std::filesystem::path& root);

// The fake installer's call log (FAKE_INSTALL_LOG), one JSON object a line;
// an absent log is empty.
std::vector<nlohmann::ordered_json> read_install_log(const std::filesystem::path& log);

}  // namespace quon_lumora::testing
