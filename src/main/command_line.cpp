/*
 * Answers the command-line questions that need no running shell, and composes the texts for them.
 * command_line_answer() walks the arguments once and either returns a finished text with its exit
 * status or returns none, which lets the start go on. The usage text draws its environment section
 * from product_environment(), so a variable added there shows up in the help as well.
 */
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
    // Names are padded to 22 columns. The longest, QUON_LUMORA_RESOURCES, has 21 letters and so
    // keeps one blank; a name of 22 or more would run into its meaning.
    for (const auto& setting : product_environment())
        environment += fmt::format("  {:<22}{}\n", setting.name, setting.meaning);
    // The arguments are placed by number, since the program's name recurs. For a program without a
    // window {3} and {4} are empty; {4} brings its own line end, so no blank line is left behind.
    return fmt::format(
        "Usage: {0} {3}[URL]\n"
        "       {0} --help | --version\n"
        "\n"
        "{1}\n"
        "\n"
        "Options:\n"
        "{4}"
        "  URL         a quonlumora: link to hand to the program\n"
        "  --help      show this text and exit\n"
        "  --version   show the version and exit\n"
        "\n"
        "Environment:\n"
        "{2}"
        "\n"
        "See the manual page {0}(1): man {0}\n",
        program.name, program.summary, environment, program.has_window ? "[--hidden] " : "",
        program.has_window ? "  --hidden    start without showing the window, as the login item does\n" : "");
}

std::string version_text(const ProgramIdentity& program) {
    return fmt::format("{} {}\n", program.name, package_version);
}

std::optional<CommandLineAnswer> command_line_answer(std::span<char* const> args, const ProgramIdentity& program) {
    // Held back rather than returned at once, so that an unknown option further on still wins:
    // "--help --bogus" ends with status 2.
    std::optional<CommandLineAnswer> informational;
    for (const char* arg : args) {
        // A null pointer must be skipped before the string_view is made, which would read through
        // it.
        if (arg == nullptr) continue;
        const std::string_view option(arg);
        // The end of the options: what follows is a link, even when it
        // begins with a hyphen.
        if (option == "--") break;
        if (option == "--help" || option == "-h") {
            if (!informational) informational = CommandLineAnswer{usage_text(program), 0};
        } else if (option == "--version") {
            // The first question asked is the one answered: "--version --help" prints the version.
            if (!informational) informational = CommandLineAnswer{version_text(program), 0};
        } else if (option.starts_with("-") && option != "--hidden") {
            // A lone "-" ends up here too, as it starts with a hyphen. Links and "--hidden" fall
            // through without an answer.
            return CommandLineAnswer{
                fmt::format("{}: unknown option {}\n{}", program.name, option, usage_text(program)), 2};
        }
    }
    return informational;
}

}  // namespace quon_lumora::main
