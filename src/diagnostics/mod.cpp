#include "diagnostics/mod.hpp"

#include "platform/posix/user.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

namespace quon_lumora::diagnostics {

std::optional<std::filesystem::path> home_dir() { return posix::home_dir(); }

std::filesystem::path lumora_dir() {
    return home_dir().value_or(std::filesystem::path(".")) / ".morvane" / "lumora";
}

std::uint64_t unix_millis() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string new_id(std::string_view prefix) {
    static std::atomic<std::uint64_t> counter{0};
    std::string clean;
    clean.reserve(prefix.size());
    for (char c : prefix) {
        // One "_" per character, not per byte of a multi-byte character.
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '_' || c == '-' || c == '.';
        clean.push_back(keep ? c : '_');
    }
    return fmt::format("{}-{}-{}", clean, unix_millis(), counter.fetch_add(1) + 1);
}

}  // namespace quon_lumora::diagnostics
