// What every fuzz target shares: a check that stops the run with a message,
// so that a broken property is a crash libFuzzer keeps. (No logger is
// installed in a fuzz target, so the modules' log records go nowhere.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quon_lumora::fuzz {

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz property broken at %s:%d: %s\n", file, line, what);
    std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace quon_lumora::fuzz

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : ::quon_lumora::fuzz::broken(#condition, __FILE__, __LINE__))
