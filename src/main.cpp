#include "main/startup.hpp"
#include "main/test_timings.hpp"
#include "platform/framework/platform.hpp"

int main(int argc, char** argv) {
    // The product's durations. A test build may take shortened ones, read
    // before anything else of the program starts; a product build has no
    // such switch.
    quon_lumora::supervision::SupervisionTimings timings;
#ifdef QUON_LUMORA_TEST_SWITCHES
    timings = quon_lumora::main::test_timings_from_environment();
#endif
    return quon_lumora::main::main_entry(
        argc, argv, [=] { return quon_lumora::platform::create_platform(argc, argv); }, timings);
}
