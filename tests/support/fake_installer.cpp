/*
 * Lays out a resources folder with a linked install script and a placeholder wheel, and reads the
 * installer's call log back as JSON records in the order they were written.
 */
#include "support/fake_installer.hpp"

#include "platform/posix/files.hpp"

#include <sstream>

namespace quon_lumora::testing {

namespace fs = std::filesystem;

FakeInstallerResources make_fake_installer_resources(const fs::path& root) {
    FakeInstallerResources resources;
    resources.dir = root / "resources";
    resources.script = resources.dir / "install.sh";
    resources.wheel = resources.dir / "backend-wheel" / "morvane-2026.9.4-py3-none-any.whl";
    fs::create_directories(resources.wheel.parent_path());
    fs::create_symlink(fs::path(QUON_LUMORA_FAKES_DIR) / "install.sh", resources.script);
    write_text(resources.wheel, "not really a wheel");
    return resources;
}

std::vector<nlohmann::ordered_json> read_install_log(const fs::path& log) {
    std::vector<nlohmann::ordered_json> records;
    // A log that cannot be read gives the same empty list as one with no lines.
    auto text = posix::read_file(log, {64 << 20, "log too large"});
    if (!text) return records;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        // Text that is not JSON makes parse throw, so a broken record is not silently dropped.
        if (!line.empty()) records.push_back(nlohmann::ordered_json::parse(line));
    }
    return records;
}

}  // namespace quon_lumora::testing
