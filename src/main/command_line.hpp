// The options that only ask about the program (--help, --version). They are
// answered before anything of the shell starts: no log, no single-instance
// hand-over, no display and no window.
#pragma once

#include "platform/framework/platform.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quon_lumora::main {

using platform::ProgramIdentity;

// An environment variable the shipped programs read, with what it means;
// the usage text lists them, as the manual pages do.
struct EnvironmentSetting {
    std::string_view name;
    std::string_view meaning;
};
const std::vector<EnvironmentSetting>& product_environment();

// The usage text: the synopsis, the options and the manual page's name.
std::string usage_text(const ProgramIdentity& program);

// The version line, "NAME VERSION".
std::string version_text(const ProgramIdentity& program);

// The answer to an informational option among `args` (the command line
// without the program's own name): the text to print on standard output,
// after which the program exits with status 0. None when the command line
// asks the shell to start.
std::optional<std::string> informational_answer(std::span<char* const> args, const ProgramIdentity& program);

}  // namespace quon_lumora::main
