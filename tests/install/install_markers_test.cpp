// The failure evidence the page shows: control bytes of the installer's
// output arrive escaped ("\x00"), as the shell's log shows them.
#include "install/install_markers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quon_lumora::install {
namespace {

TEST(InstallMarkers, ControlBytesOfTheOutputAreEscapedInTheFailureText) {
    const std::string nul(1, '\0');
    InstallFailureContext context;
    context.push_output(InstallOutputStream::Stderr, "pip: broken" + nul +
                                                         "wheel\x07"
                                                         "!");
    EXPECT_EQ(context.tail.back().text, "pip: broken\\x00wheel\\x07!");
    // An ordinary line too, not consumed.
    EXPECT_FALSE(context.observe_stdout("[TAURI:ERROR] apt failed" + nul + "esc" + '\x1b' + "!"));
    EXPECT_EQ(context.error_output, "apt failed\\x00esc\\x1b!");
    const std::string message = context.failure_message(1);
    EXPECT_EQ(message.find('\0'), std::string::npos) << message;
    EXPECT_EQ(message.find('\x1b'), std::string::npos) << message;
    // Text without control bytes is unchanged.
    EXPECT_EQ(bounded_line("plain \xC3\xA9 text\ttab"), "plain \xC3\xA9 text\ttab");
}

}  // namespace
}  // namespace quon_lumora::install
