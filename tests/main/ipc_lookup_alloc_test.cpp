// Name matching must not allocate: it runs for every call of the page.
#include "main/ipc_dispatch.hpp"

#include <gtest/gtest.h>

#include "support/alloc_counter.hpp"

namespace quon_lumora::main::ipc {
namespace {

TEST(CommandLookup, MatchingAndMissingAllocateNothing) {
    const auto before = testing::allocation_count();
    int found = 0;
    for (const auto& entry : command_table()) found += find_command(entry.name) != nullptr;
    for (std::string_view miss :
         {"stop_serverx", "Stop_server", "a", "plugin:window|show", "x_________________________________________"})
        found += find_command(miss) != nullptr;
    EXPECT_EQ(found, 65);
    EXPECT_EQ(testing::allocation_count() - before, 0);
}

}  // namespace
}  // namespace quon_lumora::main::ipc
