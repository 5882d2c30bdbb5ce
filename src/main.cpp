#include "main/startup.hpp"

int main(int argc, char** argv) {
    return quon_lumora::main::main_entry(argc, argv,
                                         [=] { return quon_lumora::platform::create_platform(argc, argv); });
}
