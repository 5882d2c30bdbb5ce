#include "main/startup.hpp"
#include "main/test_timings.hpp"
#include "platform/framework/platform.hpp"

int main(int argc, char** argv) {
#ifdef QUON_LUMORA_TEST_SWITCHES
    // A test build takes shortened durations, before any module reads its
    // defaults; a product build has no such switch.
    quon_lumora::main::apply_test_timings_from_environment();
#endif
    return quon_lumora::main::main_entry(argc, argv,
                                         [=] { return quon_lumora::platform::create_platform(argc, argv); });
}
