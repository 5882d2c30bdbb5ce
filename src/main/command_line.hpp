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

// What the command line asks before the shell starts: an informational
// option's text for standard output and status 0, or, for an option the
// program does not know, the refusal with the usage for standard error and
// status 2.
struct CommandLineAnswer {
    std::string text;
    int exit_status = 0;
};

// The answer for `args` (the command line without the program's own name);
// none when it asks the shell to start. Anything not starting with "-" is a
// link to hand over; "--hidden" is taken by both programs (the login
// item's entry ends in it), though only the window program offers it.
std::optional<CommandLineAnswer> command_line_answer(std::span<char* const> args, const ProgramIdentity& program);

}  // namespace quon_lumora::main
