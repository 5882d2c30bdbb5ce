// Counts heap allocations of the whole process. Linking a program that calls
// allocation_count() replaces the global operator new for that program.
#pragma once

namespace quon_lumora::testing {

long allocation_count();

}  // namespace quon_lumora::testing
