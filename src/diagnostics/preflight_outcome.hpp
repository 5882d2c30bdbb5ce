// The launch-state decision's result, as preflight answers it and the run
// history records it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quon_lumora::diagnostics {

// The enumerators carry no explicit values, so they count up from 0 in this order, and inserting
// one shifts the numbers of those after it.
enum class DesktopPreflightDisposition {
    NotInstalled,
    ManagedReady,
    ManagedStale,
    OwnedReady,
    OwnedStale,
    AttachedReady,
    ExternalConflict,
};

// The snake_case name the interface and the diagnostics use.
constexpr std::string_view disposition_name(DesktopPreflightDisposition disposition) {
    // With no default label, a compiler that checks enum switches can point out a newly added
    // disposition that has no name here.
    switch (disposition) {
        case DesktopPreflightDisposition::NotInstalled: return "not_installed";
        case DesktopPreflightDisposition::ManagedReady: return "managed_ready";
        case DesktopPreflightDisposition::ManagedStale: return "managed_stale";
        case DesktopPreflightDisposition::OwnedReady: return "owned_ready";
        case DesktopPreflightDisposition::OwnedStale: return "owned_stale";
        case DesktopPreflightDisposition::AttachedReady: return "attached_ready";
        case DesktopPreflightDisposition::ExternalConflict: return "external_conflict";
    }
    // Reached only by a value outside the enumerators, such as a cast 7, which then shares the
    // name of NotInstalled.
    return "not_installed";
}

struct DesktopPreflightResult {
    DesktopPreflightDisposition disposition = DesktopPreflightDisposition::NotInstalled;
    std::optional<std::string> reason;
    // Empty means no port was recorded, which stays distinct from port 0.
    std::optional<std::uint16_t> port;
    bool can_auto_repair = false;
    std::optional<std::filesystem::path> managed_bin;
};

}  // namespace quon_lumora::diagnostics
