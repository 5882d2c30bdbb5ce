#include "main/ipc_dispatch.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quon_lumora::main::ipc {
namespace {

TEST(CommandTable, EveryNameIsFoundExactlyAsWritten) {
    std::set<std::string_view> seen;
    for (const auto& entry : command_table()) {
        const CommandEntry* found = find_command(entry.name);
        ASSERT_NE(found, nullptr) << entry.name;
        EXPECT_EQ(found, &entry);
        EXPECT_TRUE(seen.insert(entry.name).second) << "duplicate " << entry.name;
    }
}

TEST(CommandTable, ModesAndLengthsAreAsDeclared) {
    int sync = 0;
    std::set<std::size_t> lengths;
    for (const auto& entry : command_table()) {
        sync += entry.mode == Mode::Sync;
        lengths.insert(entry.name.size());
    }
    // install_system_packages waits for pkexec, so it runs off the main thread.
    EXPECT_EQ(sync, 30);
    EXPECT_EQ(*lengths.begin(), 11u);
    EXPECT_EQ(*lengths.rbegin(), 35u);
    for (std::size_t missing : {14u, 30u, 32u}) EXPECT_FALSE(lengths.contains(missing)) << missing;
    EXPECT_EQ(command_table()[0].name, "set_training_active");
    EXPECT_EQ(command_table()[57].name, "start_managed_server");
    EXPECT_EQ(command_table()[64].name, "has_initialized_app_window_layout");
}

TEST(CommandTable, NearMissesAreUnknown) {
    for (std::string_view name :
         {"Stop_server", "stop_server ", " stop_server", "stop_serve", "stop_serverx", "STOP_SERVER", "", "stop",
          "plugin:app|version", "start_managed_server\n", "has_initialized_app_window_layout_"}) {
        EXPECT_EQ(find_command(name), nullptr) << "'" << name << "'";
    }
}

}  // namespace
}  // namespace quon_lumora::main::ipc
