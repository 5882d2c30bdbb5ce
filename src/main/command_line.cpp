#include "main/command_line.hpp"

#include "main/app_config.hpp"

#include <fmt/format.h>

namespace quon_lumora::main {

const std::vector<EnvironmentSetting>& product_environment() {
    static const std::vector<EnvironmentSetting> settings = {
        {"QUON_LUMORA_RESOURCES", "an absolute path: the resource folder to use instead of the installed ones"},
        {"HF_ENDPOINT", "a model-hub server the interface may also connect to"},
        {"HF_DATASETS_SERVER", "a model-hub datasets server the interface may also connect to"},
        {"HOME", "the user's home: the backend's home ~/.morvane/lumora and the defaults below"},
        {"XDG_CONFIG_HOME", "the settings folder (default ~/.config)"},
        {"XDG_CACHE_HOME", "the web view's cache folder (default ~/.cache)"},
        {"XDG_RUNTIME_DIR", "where the single-instance lock and socket are kept"},
        {"XDG_DATA_HOME", "the first resource folder's base (default ~/.local/share)"},
        {"XDG_DATA_DIRS", "the further resource folders' bases (default /usr/local/share:/usr/share)"},
    };
    return settings;
}

std::string usage_text(const ProgramIdentity& program) {
    std::string environment;
    for (const auto& setting : product_environment())
        environment += fmt::format("  {:<22}{}\n", setting.name, setting.meaning);
    return fmt::format(
        "Usage: {0} [--hidden] [URL]\n"
        "       {0} --help | --version\n"
        "\n"
        "{1}\n"
        "\n"
        "Options:\n"
        "  --hidden    start without showing the window, as the login item does\n"
        "  URL         a quonlumora: link to hand to the program\n"
        "  --help      show this text and exit\n"
        "  --version   show the version and exit\n"
        "\n"
        "Environment:\n"
        "{2}"
        "\n"
        "See the manual page {0}(1): man {0}\n",
        program.name, program.summary, environment);
}

std::string version_text(const ProgramIdentity& program) {
    return fmt::format("{} {}\n", program.name, package_version);
}

std::optional<std::string> informational_answer(std::span<char* const> args, const ProgramIdentity& program) {
    for (const char* arg : args) {
        if (arg == nullptr) continue;
        const std::string_view option(arg);
        if (option == "--help" || option == "-h") return usage_text(program);
        if (option == "--version") return version_text(program);
    }
    return std::nullopt;
}

}  // namespace quon_lumora::main
