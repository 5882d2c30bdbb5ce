// The pure parts of the launch-state decision: the choose_ functions, the
// repair rule, the mutation blocker, the capability and health rules, and
// the readers of the tool's and the backend's answers.
#include "ownership/desktop_auth.hpp"
#include "ownership/preflight/backend_answers.hpp"
#include "ownership/preflight/managed.hpp"
#include "ownership/preflight/preflight.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quon_lumora::ownership::preflight {
namespace {

using backend_answers::BackendProbe;
using managed::ManagedProbe;

// These fixed install states are shared by the tests below. MISSING and UNAVAILABLE carry no
// binary path, so their answers have a null managed_bin; the others report "/h/bin/morvane". Among
// the stale ones the reason matters: an outdated version can be repaired, while a lost working
// directory or an unresolvable path setting cannot.
const ManagedProbe MISSING = ManagedProbe::missing();
const ManagedProbe READY = ManagedProbe::ready("/h/bin/morvane");
const ManagedProbe STALE_OUTDATED = ManagedProbe::stale("/h/bin/morvane", "desktop_backend_version_outdated");
const ManagedProbe STALE_CWD = ManagedProbe::stale("/h/bin/morvane", "working_directory_unavailable");
const ManagedProbe STALE_PIN = ManagedProbe::stale("/h/bin/morvane", "path_setting_unresolvable:HF_HOME");
const ManagedProbe UNAVAILABLE = ManagedProbe::unavailable("working_directory_unavailable");

// What the probe found while another process held the runtime lock.
ManagedProbe changed_elsewhere(ManagedProbe probe) {
    // The probe is taken by value, so the shared constants stay as they are.
    probe.runtime_lock_busy = true;
    probe.runtime_lock_held_elsewhere = true;
    return probe;
}

// Results are compared as JSON text, so the names and order of the keys are checked along with the
// values.
std::string json_of(const DesktopPreflightResult& result) { return result_to_json(result).dump(); }

// Writes the expected answer with its keys in the order the result uses. A null reason, a port of
// 0 and a null bin each become JSON null: expect("not_installed", nullptr, 0, false, nullptr) has
// null for all three.
std::string expect(const char* disposition, const char* reason, int port, bool repair, const char* bin) {
    nlohmann::ordered_json out;
    out["disposition"] = disposition;
    // Both branches are wrapped so that the conditional has one type; a bare null pointer must not
    // reach the JSON string constructor.
    out["reason"] = reason ? nlohmann::ordered_json(reason) : nlohmann::ordered_json(nullptr);
    out["port"] = port ? nlohmann::ordered_json(port) : nlohmann::ordered_json(nullptr);
    out["can_auto_repair"] = repair;
    out["managed_bin"] = bin ? nlohmann::ordered_json(bin) : nlohmann::ordered_json(nullptr);
    return out.dump();
}

struct ChooseCase {
    ManagedProbe managed;
    BackendProbe probe;
    std::string expected;
};

TEST(ChoosePreflight, Table) {
    // A compatible or conflicting backend settles the answer whatever the install state. A stale
    // or ambiguous one is passed over, and the install then decides as if no backend had been
    // found: READY with a stale probe on 8888 gives managed_ready with no port.
    const std::vector<ChooseCase> cases = {
        {MISSING, BackendProbe::compatible(8890), expect("attached_ready", nullptr, 8890, false, nullptr)},
        {READY, BackendProbe::compatible(8890), expect("attached_ready", nullptr, 8890, false, "/h/bin/morvane")},
        {READY, BackendProbe::conflict(8900, "desktop_owned_backend_active"),
         expect("external_conflict", "desktop_owned_backend_active", 8900, false, "/h/bin/morvane")},
        {MISSING, BackendProbe::no_backend(), expect("not_installed", nullptr, 0, false, nullptr)},
        {MISSING, BackendProbe::stale(8888, "lumora_root_id_mismatch"),
         expect("not_installed", nullptr, 0, false, nullptr)},
        {READY, BackendProbe::stale(8888, "lumora_root_id_mismatch"),
         expect("managed_ready", nullptr, 0, false, "/h/bin/morvane")},
        {READY, BackendProbe::ambiguous(8888, "ambiguous_root_external_backend_active"),
         expect("managed_ready", nullptr, 0, false, "/h/bin/morvane")},
        {STALE_OUTDATED, BackendProbe::no_backend(),
         expect("managed_stale", "desktop_backend_version_outdated", 0, true, "/h/bin/morvane")},
        {STALE_CWD, BackendProbe::no_backend(),
         expect("managed_stale", "working_directory_unavailable", 0, false, "/h/bin/morvane")},
        {STALE_PIN, BackendProbe::no_backend(),
         expect("managed_stale", "path_setting_unresolvable:HF_HOME", 0, false, "/h/bin/morvane")},
        {UNAVAILABLE, BackendProbe::no_backend(),
         expect("managed_stale", "working_directory_unavailable", 0, false, nullptr)},
        // Another process changes the install: that, not a missing or
        // broken install, is what the answer says, with no repair offered.
        {changed_elsewhere(MISSING), BackendProbe::no_backend(),
         expect("managed_stale", "managed_install_busy", 0, false, nullptr)},
        {changed_elsewhere(ManagedProbe::stale("/h/bin/morvane", "cli_unusable")), BackendProbe::no_backend(),
         expect("managed_stale", "managed_install_busy", 0, false, "/h/bin/morvane")},
        {changed_elsewhere(MISSING), BackendProbe::compatible(8890),
         expect("attached_ready", nullptr, 8890, false, nullptr)},
    };
    // The index is printed because several rows share the same expected text and would be hard to
    // tell apart.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(json_of(choose_preflight(cases[i].managed, cases[i].probe)), cases[i].expected) << "case " << i;
}

// A live backend that the owner file names and nobody here holds: an
// answer that invites a start or a repair, which the launch refuses, names
// that backend instead; the others stand.
TEST(ChooseLiveOrphanPreflight, OnlyAnswersThatInviteAStartGiveWay) {
    // Of these values, 8895 is the port that must appear whenever the orphan replaces the chosen
    // answer.
    ownership::desktop_backend_owner::LiveRecordedBackend orphan{4242, 8895, 1};
    // Passes the first choice through the orphan rule, so each check below shows the answer before
    // and after.
    const auto dead_shell = [&](const DesktopPreflightResult& chosen, const char* reason) {
        return json_of(choose_live_orphan_preflight(chosen, orphan, reason));
    };
    // managed_ready becomes a conflict: the port changes from null to 8895 and the reason is
    // appended after a colon, while the binary path is kept from the first choice.
    EXPECT_EQ(dead_shell(choose_preflight(READY, BackendProbe::no_backend()), "lumora_root_id_mismatch"),
              expect("external_conflict", "desktop_owned_backend_unmanageable:lumora_root_id_mismatch", 8895, false,
                     "/h/bin/morvane"));
    // The first choice offered a repair; the replacement withdraws it.
    EXPECT_EQ(dead_shell(choose_preflight(STALE_OUTDATED, BackendProbe::no_backend()), "owned_backend_not_found"),
              expect("external_conflict", "desktop_owned_backend_unmanageable:owned_backend_not_found", 8895, false,
                     "/h/bin/morvane"));
    EXPECT_EQ(dead_shell(choose_preflight(MISSING, BackendProbe::no_backend()), "owned_backend_owner_mismatch"),
              expect("external_conflict", "desktop_owned_backend_unmanageable:owned_backend_owner_mismatch", 8895,
                     false, nullptr));
    // Its shell still runs: quitting that shell is the remedy.
    EXPECT_EQ(dead_shell(choose_preflight(READY, BackendProbe::no_backend()), "previous_desktop_app_still_running"),
              expect("external_conflict", "desktop_owned_backend_active", 8895, false, "/h/bin/morvane"));
    // Nothing to start: kept.
    EXPECT_EQ(dead_shell(choose_preflight(READY, BackendProbe::compatible(8890)), "lumora_root_id_mismatch"),
              expect("attached_ready", nullptr, 8890, false, "/h/bin/morvane"));
    // An existing conflict keeps its own reason and its port 8900 and does not switch to the
    // orphan's 8895.
    EXPECT_EQ(dead_shell(choose_preflight(READY, BackendProbe::conflict(8900, "desktop_login_not_found")),
                         "lumora_root_id_mismatch"),
              expect("external_conflict", "desktop_login_not_found", 8900, false, "/h/bin/morvane"));
}

// Sets just the two fields these tests vary; the rest keep their defaults.
backend::VerifiedOwnedBackend verified(std::optional<std::string> stale, std::uint16_t port) {
    backend::VerifiedOwnedBackend v;
    v.stale_reason = std::move(stale);
    v.port = port;
    return v;
}

TEST(ChooseOwnedPreflight, ReadyStaleAndTheRepairRule) {
    // Without a stale reason the backend is ready, and the port reported is its own.
    EXPECT_EQ(json_of(choose_owned_preflight(READY, verified(std::nullopt, 8888))),
              expect("owned_ready", nullptr, 8888, false, "/h/bin/morvane"));
    // Repair is offered even though no install was found, and managed_bin stays null.
    EXPECT_EQ(json_of(choose_owned_preflight(MISSING, verified("desktop_backend_version_too_old", 8888))),
              expect("owned_stale", "desktop_backend_version_too_old", 8888, true, nullptr));
    // Both sides are stale here. The reason of the running backend is reported, not the outdated
    // version of the install, and repair remains possible.
    EXPECT_EQ(json_of(choose_owned_preflight(STALE_OUTDATED, verified("native_path_leases_unsupported", 8889))),
              expect("owned_stale", "native_path_leases_unsupported", 8889, true, "/h/bin/morvane"));
    // A broken managed context is what the interface must hear about.
    EXPECT_EQ(json_of(choose_owned_preflight(STALE_CWD, verified("native_path_leases_unsupported", 8889))),
              expect("owned_stale", "working_directory_unavailable", 8889, false, "/h/bin/morvane"));
    // The same rule applies when the install gives no binary path: the context reason replaces the
    // backend's, and repair is off.
    EXPECT_EQ(json_of(choose_owned_preflight(UNAVAILABLE, verified("native_path_leases_unsupported", 8889))),
              expect("owned_stale", "working_directory_unavailable", 8889, false, nullptr));
}

TEST(ChooseSpawnedPreflight, OwnerlessChildAndTransitionalStates) {
    // The last argument is the port of the spawned child. The probe answered on that same port, so
    // the child counts as owned and ready.
    EXPECT_EQ(json_of(choose_ownerless_spawned_preflight(READY, BackendProbe::compatible(8890), true, 8890)),
              expect("owned_ready", nullptr, 8890, false, "/h/bin/morvane"));
    // A stale answer on the child's own port is still about the child: its reason is passed on and
    // repair is offered.
    EXPECT_EQ(json_of(choose_ownerless_spawned_preflight(READY, BackendProbe::stale(8890, "desktop_login_not_found"),
                                                         true, 8890)),
              expect("owned_stale", "desktop_login_not_found", 8890, true, "/h/bin/morvane"));
    // The compatible answer came from 8891, not from the child's 8890, so it says nothing about
    // the child. The child is reported as still starting, under its own port.
    EXPECT_EQ(json_of(choose_ownerless_spawned_preflight(READY, BackendProbe::compatible(8891), true, 8890)),
              expect("external_conflict", "desktop_owned_backend_starting", 8890, false, "/h/bin/morvane"));
    // With no port known yet, 0 turns into a null port in the answer.
    EXPECT_EQ(json_of(choose_ownerless_spawned_preflight(READY, BackendProbe::no_backend(), false, 0)),
              expect("external_conflict", "desktop_owned_backend_starting", 0, false, "/h/bin/morvane"));
    EXPECT_EQ(json_of(choose_unmanageable_owned_preflight(MISSING, 8888, "desktop_auth_health_unverified")),
              expect("external_conflict", "desktop_owned_backend_unmanageable:desktop_auth_health_unverified", 8888,
                     false, nullptr));
}

TEST(MutationBlocker, WhoBlocksAnInstallOrUpdate) {
    // Counts the calls made to the lookups, so the test can tell which probe results ask for one
    // and which are decided without it.
    int lookups = 0;
    auto none = [&](std::uint16_t) -> std::optional<std::uint32_t> {
        ++lookups;
        return std::nullopt;
    };
    auto live = [&](std::uint16_t) -> std::optional<std::uint32_t> {
        ++lookups;
        return 4242;
    };
    EXPECT_EQ(mutation_blocker_from_probe(BackendProbe::compatible(8890), none),
              (MutationBlocker{"same_root_external_backend_active", 8890}));
    EXPECT_EQ(mutation_blocker_from_probe(BackendProbe::conflict(8891, "desktop_login_not_found"), none),
              (MutationBlocker{"desktop_login_not_found", 8891}));
    // Compatible and conflicting backends block at once; neither needed a lookup.
    EXPECT_EQ(lookups, 0);
    // An ambiguous backend blocks depending on the lookup for its port: nothing found lets the
    // change go ahead, a hit makes it a blocker under the probe's own reason.
    EXPECT_EQ(
        mutation_blocker_from_probe(BackendProbe::ambiguous(8892, "ambiguous_root_external_backend_active"), none),
        std::nullopt);
    EXPECT_EQ(
        mutation_blocker_from_probe(BackendProbe::ambiguous(8892, "ambiguous_root_external_backend_active"), live),
        (MutationBlocker{"ambiguous_root_external_backend_active", 8892}));
    // A stale backend does not block, even with a lookup that would report something live.
    EXPECT_EQ(mutation_blocker_from_probe(BackendProbe::stale(8893, "lumora_root_id_mismatch"), live), std::nullopt);
    EXPECT_EQ(mutation_blocker_from_probe(BackendProbe::no_backend(), live), std::nullopt);
    // The two ambiguous probes account for both calls, so the stale and missing cases never asked.
    EXPECT_EQ(lookups, 2);
}

TEST(SelectLaunchProbe, ConflictOutranksCompatibleOutranksStale) {
    using V = std::vector<BackendProbe>;
    // Rank counts before position: the conflict wins although the stale probe is listed first.
    EXPECT_EQ(
        backend_answers::select_launch_probe(V{BackendProbe::stale(8888, "s"), BackendProbe::conflict(8900, "c")}),
        BackendProbe::conflict(8900, "c"));
    // Between equals the earlier entry wins, so the order in which ports are probed affects the
    // result.
    EXPECT_EQ(backend_answers::select_launch_probe(V{BackendProbe::compatible(8890), BackendProbe::compatible(8895)}),
              BackendProbe::compatible(8890));
    EXPECT_EQ(
        backend_answers::select_launch_probe(V{BackendProbe::ambiguous(8888, "a"), BackendProbe::stale(8889, "s")}),
        BackendProbe::stale(8889, "s"));
    // Ambiguous has no standing of its own here: alone it gives the same result as finding
    // nothing, and in the check above it loses to stale.
    EXPECT_EQ(backend_answers::select_launch_probe(V{BackendProbe::ambiguous(8888, "a")}), BackendProbe::no_backend());
}

TEST(ContextReasons, NamesAndRecognition) {
    using backend::ManagedContextError;
    // Builds an error of the path-setting kind, whose message is expected to open with the name of
    // the setting.
    const auto pin = [](std::string message) {
        return managed::context_reason(
            ManagedContextError{ManagedContextError::Kind::PathSettingUnresolvable, message});
    };
    // The message's first word becomes the suffix, and the rest of the sentence is left out of the
    // reason.
    EXPECT_EQ(pin("PYTHONPATH names the directory it was written against, which is gone"),
              "path_setting_unresolvable:PYTHONPATH");
    EXPECT_EQ(pin("lowercase word first"), "path_setting_unresolvable");
    // The hyphen disqualifies the whole first word. It is not shortened to "HF", so the plain
    // reason without a suffix comes back, as it does for lowercase or empty messages.
    EXPECT_EQ(pin("HF-HOME has a hyphen"), "path_setting_unresolvable");
    EXPECT_EQ(pin(""), "path_setting_unresolvable");
    // For this kind the message plays no part; "x" leaves no trace in the reason.
    EXPECT_EQ(managed::context_reason(ManagedContextError{ManagedContextError::Kind::WorkingDirectoryUnavailable, "x"}),
              "working_directory_unavailable");
    // A context reason is one of the two fixed names, the path one optionally followed by a colon
    // and a setting. A bare prefix match would be too loose, as the last check shows with "_x".
    EXPECT_TRUE(managed::is_context_reason("working_directory_unavailable"));
    EXPECT_TRUE(managed::is_context_reason("path_setting_unresolvable"));
    EXPECT_TRUE(managed::is_context_reason("path_setting_unresolvable:HF_HOME"));
    EXPECT_FALSE(managed::is_context_reason("cli_unusable"));
    EXPECT_FALSE(managed::is_context_reason("path_setting_unresolvable_x"));
}

TEST(DesktopCapability, StaleReasonsInOrder) {
    // The baseline passes every check, with an unknown key thrown in to show that it is ignored.
    // The cases below spoil copies of it, so it has to stay valid when the requirements rise.
    const auto ready = managed::parse_desktop_capability(
                           R"({"desktop_protocol_version":1,"desktop_manageability_version":2,"supports_api_only":true,
                               "supports_provision_desktop_auth":true,"supports_desktop_backend_ownership":true,
                               "lumora_install_ok":true,"version":"2026.9.4","extra":{"ignored":1}})")
                           .value();
    EXPECT_TRUE(managed::desktop_capability_ready(ready));
    struct Case {
        std::function<void(managed::DesktopCapability&)> change;
        std::string reason;
    };
    // reset() stands for a field the tool did not report, which counts against it just as an
    // unsuitable value does. Two cases sit right at a limit: manageability 1 fails where the
    // baseline's 2 passes, and version 2026.9.3 fails where 2026.9.4 passes.
    const std::vector<Case> cases = {
        {[](auto& c) { c.desktop_protocol_version.reset(); }, "desktop_protocol_incompatible"},
        {[](auto& c) { c.supports_api_only = false; }, "desktop_api_only_unsupported"},
        {[](auto& c) { c.supports_provision_desktop_auth = false; }, "desktop_auth_unsupported"},
        {[](auto& c) {
             // When the tool explains its stale login itself, that text replaces the general
             // "desktop_auth_unsupported".
             c.supports_provision_desktop_auth = false;
             c.desktop_auth_stale_reason = "own text";
         },
         "own text"},
        {[](auto& c) { c.desktop_manageability_version = 1; }, "desktop_manageability_unsupported"},
        {[](auto& c) { c.supports_desktop_backend_ownership.reset(); }, "desktop_backend_ownership_unsupported"},
        {[](auto& c) { c.lumora_install_ok = false; }, "lumora_install_incomplete"},
        {[](auto& c) { c.version.reset(); }, "desktop_backend_version_missing"},
        {[](auto& c) { c.version = "2026.9.3"; }, "desktop_backend_version_outdated"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one change from leaking into the next.
        auto capability = ready;
        c.change(capability);
        EXPECT_EQ(managed::desktop_capability_stale_reason(capability), c.reason);
    }
    // Here a field of the wrong type rejects the whole answer, unlike a health answer, which
    // merely loses the field. A repeated key or a log line before the JSON rejects it too, while a
    // null version and surrounding white space are accepted.
    EXPECT_FALSE(managed::parse_desktop_capability(R"({"supports_api_only":"yes"})"));
    EXPECT_FALSE(managed::parse_desktop_capability(R"({"version":"1","version":"2"})"));
    EXPECT_FALSE(managed::parse_desktop_capability("log line\n{}"));
    EXPECT_TRUE(managed::parse_desktop_capability("  {\"version\":null}\n"));
}

TEST(BackendHealth, FieldsOfTheWrongTypeAreAbsent) {
    // 70000 is above 65535 and -1 is below zero, so both numbers are treated as absent although
    // they are integers. The owner is lost because of its numeric token_sha256.
    auto h = backend_answers::read_backend_health(
                 R"({"version":7,"desktop_protocol_version":70000,"desktop_manageability_version":-1,
                     "supports_desktop_auth":false,"desktop_auth_stale_reason":"old cli",
                     "desktop_owner":{"kind":"tauri","token_sha256":3},"lumora_root_id":"abc"})")
                 .value();
    EXPECT_FALSE(h.version);
    EXPECT_FALSE(h.desktop_protocol_version);
    EXPECT_FALSE(h.desktop_manageability_version);
    EXPECT_FALSE(h.desktop_owner);
    EXPECT_EQ(h.desktop_auth_stale_reason, "old cli");
    // Protocol and manageability are absent as well, yet the backend's own login text is what gets
    // reported.
    EXPECT_EQ(backend_answers::backend_capability_stale_reason(h), "old cli");

    auto absent_auth = backend_answers::read_backend_health(
                           R"({"desktop_protocol_version":1,"desktop_auth_stale_reason":"ignored"})")
                           .value();
    // The protocol is fine, but supports_desktop_auth is missing rather than false, so the
    // supplied text is dropped and the general reason is used.
    EXPECT_EQ(backend_answers::backend_capability_stale_reason(absent_auth), "desktop_auth_unsupported");

    // Manageability 1 is enough for a running backend, whereas the tool's capability check above
    // refuses it. The two sets of limits are separate and must not be merged.
    auto good = backend_answers::read_backend_health(
                    R"({"desktop_protocol_version":1,"supports_desktop_auth":true,"desktop_manageability_version":1,
                        "supports_desktop_backend_ownership":true,"version":""})")
                    .value();
    EXPECT_EQ(backend_answers::backend_capability_stale_reason(good), std::nullopt) << "an empty version passes";
    good.version = "2026.8.3";
    // A version that is present gets compared, and the reason says "too_old" where the tool's
    // check says "outdated".
    EXPECT_EQ(backend_answers::backend_capability_stale_reason(good), "desktop_backend_version_too_old");
    // Lease support has a check of its own: the body never mentioned it, and a missing field
    // counts as unsupported.
    EXPECT_EQ(backend_answers::backend_native_lease_stale_reason(good), "native_path_leases_unsupported");
    EXPECT_FALSE(backend_answers::read_backend_health("not json"));
}

TEST(DesktopAuthResponse, FormsAndTheirJson) {
    using ownership::desktop_auth::parse_desktop_auth_response;
    // This body fits both forms. The login form wins, and the tokens do not reach the JSON written
    // from it.
    auto multi = parse_desktop_auth_response(
        R"({"login_required":true,"login_mode":"multi","access_token":"a","refresh_token":"r"})");
    ASSERT_TRUE(multi);
    EXPECT_EQ(ownership::desktop_auth::to_json(*multi).dump(), R"({"login_required":true,"login_mode":"multi"})");
    auto tokens = parse_desktop_auth_response(R"({"refresh_token":"r","access_token":"a","x":1})");
    ASSERT_TRUE(tokens);
    // Output order is fixed with access_token first, although the input had it second, and the
    // unknown "x" is gone.
    EXPECT_EQ(ownership::desktop_auth::to_json(*tokens).dump(), R"({"access_token":"a","refresh_token":"r"})");
    // The mode alone is not enough: login_required must be true. With no tokens to fall back on,
    // neither form matches.
    auto not_multi = parse_desktop_auth_response(R"({"login_required":false,"login_mode":"multi"})");
    ASSERT_FALSE(not_multi);
    EXPECT_EQ(not_multi.error(), "data did not match any variant of untagged enum DesktopAuthResponse");
    // The token form needs both tokens; an access token by itself is refused.
    EXPECT_FALSE(parse_desktop_auth_response(R"({"access_token":"a"})"));
}

}  // namespace
}  // namespace quon_lumora::ownership::preflight
