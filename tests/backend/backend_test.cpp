/*
 * Drives the in-memory record of the backend the desktop holds through adoption, spawning, port
 * reports and clearing, without starting a real process. Adopted backends are made from invented
 * owner states and go in through adopt_verified_backend, while spawned ones are written straight
 * into the record under its mutex. The port, clear and watchdog calls carry a generation and do
 * nothing when it is not the record's current one, which keeps a late worker from changing a newer
 * run. The owner file reaches the disk in a single test, where a port report rewrites it and
 * removing the metadata deletes it.
 */
#include "backend/backend.hpp"

#include "ownership/desktop_backend_owner.hpp"
#include "support/fake_backend.hpp"

#include <gtest/gtest.h>

namespace backend = quon_lumora::backend;
namespace owner = quon_lumora::ownership::desktop_backend_owner;
namespace fb = quon_lumora::testing::fake_backend;
using Handle = backend::OwnedBackendHandle;

namespace {

// The hash is computed from the token already set, so the two agree; a test that wants another
// token has to renew the hash as well. Ports and times stay at their defaults for the caller to
// fill in.
owner::BackendOwnerState owner_state(const std::filesystem::path& path, std::uint64_t generation, std::uint32_t pid) {
    owner::BackendOwnerState state;
    state.path = path;
    state.metadata.kind = "tauri";
    state.metadata.token = std::string(64, 'a');
    state.metadata.token_sha256 = owner::sha256_hex(state.metadata.token);
    state.metadata.app_pid = 1;
    state.metadata.backend_pid = pid;
    state.metadata.generation = generation;
    state.metadata.lumora_root_id = std::string(64, 'b');
    return state;
}

// Generation and pid go both into the owner metadata and beside it, so the two copies match. The
// default 40 is far from the record's own counter, which starts at 0, so a test can tell which of
// the two numbers was stored.
backend::VerifiedOwnedBackend verified(std::uint16_t port, std::uint64_t generation = 40, std::uint32_t pid = 4000) {
    return backend::VerifiedOwnedBackend{owner_state("/nonexistent/run/desktop_backend.json", generation, pid),
                                         std::nullopt, generation, pid, port};
}

// A spawned handle as the launch installs it (the child is not a real one).
void install_spawned(backend::BackendProcess& backend, std::optional<std::uint16_t> port,
                     std::optional<owner::BackendOwnerState> state = std::nullopt) {
    // Held to the end of the function, so generation, handle and port change as one, and released
    // before the test calls any backend function.
    std::lock_guard lock(backend.mutex);
    backend.generation += 1;
    Handle::Spawned spawned;
    spawned.owner = std::move(state);
    // Taken after the increment, so handle and record carry the same number. An adopted handle
    // differs here: it keeps the generation of its owner file.
    spawned.generation = backend.generation;
    spawned.reported_port = port;
    spawned.pid = 1234;
    backend.handle = Handle::spawned(std::move(spawned));
    // The port lives in two places, the handle and the record. Passing no port leaves both empty,
    // like a child that has not announced itself.
    backend.reported_port = port;
}

TEST(BoundedLines, KeepsTheNewestThousand) {
    auto backend = backend::new_backend_state();
    EXPECT_EQ(backend->log_lines.capacity(), 1000u);
    for (int i = 0; i < 1001; ++i) backend->log_lines.push("line " + std::to_string(i));
    auto lines = backend->log_lines.lines();
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.front(), "line 1");
    EXPECT_EQ(lines.back(), "line 1000");
    backend->log_lines.clear();
    EXPECT_TRUE(backend->log_lines.empty());
    backend->log_lines.push("again");
    EXPECT_EQ(backend->log_lines.lines(), std::vector<std::string>{"again"});
}

TEST(BackendRecord, StartsEmpty) {
    auto backend = backend::new_backend_state();
    EXPECT_EQ(backend->generation, 0u);
    EXPECT_FALSE(backend->handle);
    EXPECT_FALSE(backend->reported_port);
    EXPECT_FALSE(backend->stop_requested);
    EXPECT_FALSE(backend->start_timed_out);
    EXPECT_FALSE(backend->adopted_watchdog_generation);
    EXPECT_FALSE(backend->backend_log);
    // The answer has two layers: the outer one says the call succeeded, the inner one whether a
    // backend is held. An empty record is a success with nothing inside, not an error.
    auto snapshot = backend::owned_backend_snapshot(*backend);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_FALSE(snapshot->has_value());
    EXPECT_EQ(backend::native_path_leases_usable(*backend), false);
    EXPECT_EQ(backend::has_owned_backend(*backend), false);
    EXPECT_EQ(backend::owned_backend_port(*backend), std::nullopt);
}

TEST(BackendRecord, AdoptionInstallsOnceAndResetsTheRun) {
    auto backend = backend::new_backend_state();
    // Leftovers of an earlier run, set so that the reset made by a real installation becomes
    // visible.
    backend->log_lines.push("old");
    backend->stop_requested = true;
    backend->start_timed_out = true;
    auto first = backend::adopt_verified_backend(*backend, verified(8890));
    ASSERT_TRUE(first.has_value());
    // Installing raises the record's counter from 0 to 1, and this number is what later calls must
    // present.
    EXPECT_EQ(first->generation, 1u);
    EXPECT_TRUE(first->installed);
    EXPECT_TRUE(backend->log_lines.empty());
    EXPECT_FALSE(backend->stop_requested);
    EXPECT_FALSE(backend->start_timed_out);
    EXPECT_EQ(backend->reported_port, 8890);
    const auto* adopted = backend->handle->as_adopted();
    ASSERT_NE(adopted, nullptr);
    EXPECT_EQ(adopted->generation, 40u);  // the owner file's, not the record's
    EXPECT_EQ(adopted->pid, 4000u);

    // The same backend again: nothing changes but the port, set once more.
    backend->log_lines.push("kept");
    backend->stop_requested = true;
    backend->reported_port.reset();
    // The port alone decides that this is the same backend: generation 41 and pid 4001 differ from
    // the held 40 and 4000, yet the call succeeds with installed false. The held handle is not
    // replaced, and the log line and stop request survive.
    auto second = backend::adopt_verified_backend(*backend, verified(8890, 41, 4001));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->generation, 1u);
    EXPECT_FALSE(second->installed);
    EXPECT_EQ(backend->log_lines.size(), 1u);
    EXPECT_TRUE(backend->stop_requested);
    EXPECT_EQ(backend->reported_port, 8890);
    EXPECT_EQ(backend->handle->as_adopted()->pid, 4000u);

    // Generation and pid are the held ones again, but the port differs, so it counts as another
    // backend and is refused.
    auto other = backend::adopt_verified_backend(*backend, verified(8891));
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), "Backend is already running.");

    auto snapshot = backend::owned_backend_snapshot(*backend);
    ASSERT_TRUE(snapshot.has_value() && snapshot->has_value());
    EXPECT_TRUE((*snapshot)->adopted);
    EXPECT_EQ((*snapshot)->port, 8890);
    // The snapshot carries the record's generation 1, not the 40 inside the adopted handle, so its
    // value can be passed to the calls that check for the current run.
    EXPECT_EQ((*snapshot)->generation, 1u);
    EXPECT_EQ(backend::native_path_leases_usable(*backend), false);
}

TEST(BackendRecord, AdoptionBesideASpawnedChild) {
    auto backend = backend::new_backend_state();
    install_spawned(*backend, std::nullopt);
    // Not validated yet: refused even though it may later announce this port.
    auto refused = backend::adopt_verified_backend(*backend, verified(8888));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Backend is already running.");

    // Set in the handle only, while the record's own port stays empty. The match below therefore
    // rests on the handle's port.
    backend->handle->as_spawned()->reported_port = 8888;
    auto same = backend::adopt_verified_backend(*backend, verified(8888));
    ASSERT_TRUE(same.has_value());
    EXPECT_FALSE(same->installed);
    // Still the number given by install_spawned: recognising a running child neither counts up nor
    // turns it into an adopted one.
    EXPECT_EQ(same->generation, 1u);
    EXPECT_FALSE(backend->handle->is_adopted());
    EXPECT_EQ(backend::native_path_leases_usable(*backend), true);
}

TEST(BackendRecord, ClearingAnAdoptedBackend) {
    auto backend = backend::new_backend_state();
    auto gen = backend::adopt_verified_backend(*backend, verified(8890))->generation;
    // A wrong generation or a wrong port is enough by itself to leave the handle in place.
    EXPECT_FALSE(backend::clear_adopted_backend_if_current(*backend, gen + 1, std::nullopt, "stale worker"));
    EXPECT_FALSE(backend::clear_adopted_backend_if_current(*backend, gen, 8891, "other port"));
    EXPECT_TRUE(backend->handle);
    backend->stop_requested = true;
    EXPECT_TRUE(backend::clear_adopted_backend_if_current(*backend, gen, 8890, "test"));
    EXPECT_FALSE(backend->handle);
    EXPECT_FALSE(backend->reported_port);
    // Clearing drops handle and port but keeps the counter and the stop request. Because the
    // counter is not wound back, the next adoption gets a fresh number and calls from the old run
    // stay stale.
    EXPECT_EQ(backend->generation, gen);
    EXPECT_TRUE(backend->stop_requested);

    gen = backend::adopt_verified_backend(*backend, verified(8895))->generation;
    // No port given means the port is not compared, so the generation alone decides.
    EXPECT_TRUE(backend::clear_adopted_backend_if_current(*backend, gen, std::nullopt, "any port"));

    install_spawned(*backend, 8896);
    // The generation is current and the port is not compared, so the refusal comes from the handle
    // being a spawned one.
    EXPECT_FALSE(backend::clear_adopted_backend_if_current(*backend, backend->generation, std::nullopt, "spawned"));
    EXPECT_TRUE(backend->handle);
}

TEST(BackendRecord, OneAdoptedWatchdogPerGeneration) {
    auto backend = backend::new_backend_state();
    // Generation 0 does equal the record's, so the missing handle is what refuses the claim.
    EXPECT_FALSE(backend::claim_adopted_watchdog_if_current(*backend, 0));  // nothing held
    auto gen = backend::adopt_verified_backend(*backend, verified(8890))->generation;
    EXPECT_TRUE(backend::claim_adopted_watchdog_if_current(*backend, gen));
    EXPECT_FALSE(backend::claim_adopted_watchdog_if_current(*backend, gen));
    // A release with another generation leaves the claim alone; otherwise a late watchdog could
    // free the slot of the one now running.
    backend::clear_adopted_watchdog_if_current(*backend, gen + 1);
    EXPECT_EQ(backend->adopted_watchdog_generation, gen);
    backend::clear_adopted_watchdog_if_current(*backend, gen);
    EXPECT_FALSE(backend->adopted_watchdog_generation);
    EXPECT_TRUE(backend::claim_adopted_watchdog_if_current(*backend, gen));

    // A new adoption (new generation) drops the old claim.
    ASSERT_TRUE(backend::clear_adopted_backend_if_current(*backend, gen, std::nullopt, "test"));
    auto next = backend::adopt_verified_backend(*backend, verified(8891))->generation;
    EXPECT_EQ(next, gen + 1);
    EXPECT_FALSE(backend->adopted_watchdog_generation);
    // The former watchdog's number is refused although the slot is empty, which leaves it free for
    // the new run's claim on the next line.
    EXPECT_FALSE(backend::claim_adopted_watchdog_if_current(*backend, gen));
    EXPECT_TRUE(backend::claim_adopted_watchdog_if_current(*backend, next));

    install_spawned(*backend, 8892);
    EXPECT_FALSE(backend::claim_adopted_watchdog_if_current(*backend, backend->generation));
}

TEST(BackendRecord, RecordingAPort) {
    auto backend = backend::new_backend_state();
    EXPECT_FALSE(backend::record_owned_backend_port_if_current(*backend, 0, 8890));
    auto gen = backend::adopt_verified_backend(*backend, verified(8890))->generation;
    // A value no call here reports, so the refused calls can be shown to have written nothing and
    // the accepted one to have written 8890.
    backend->reported_port = 1;
    // An adopted backend's port is fixed at adoption: 8891 is refused even with the right
    // generation, and only 8890 may be recorded again.
    EXPECT_FALSE(backend::record_owned_backend_port_if_current(*backend, gen, 8891));
    EXPECT_EQ(backend->reported_port, 1);
    EXPECT_FALSE(backend::record_owned_backend_port_if_current(*backend, gen + 1, 8890));
    EXPECT_TRUE(backend::record_owned_backend_port_if_current(*backend, gen, 8890));
    EXPECT_EQ(backend->reported_port, 8890);
}

TEST(BackendRecord, SpawnedPortRewritesTheOwnerFile) {
    quon_lumora::testing::TempDir dir("backend-record");
    const auto path = dir.path() / "run" / "desktop_backend.json";
    // Generation 1 and pid 1234 are what install_spawned gives the handle in a fresh record, so
    // file and handle describe the same child.
    auto state = owner_state(path, 1, 1234);
    state.metadata.updated_at_ms = 5;
    ASSERT_TRUE(state.write().has_value());

    auto backend = backend::new_backend_state();
    install_spawned(*backend, std::nullopt, state);
    // One call updates the record, the handle and the owner file, and the checks below look at
    // each in turn.
    EXPECT_TRUE(backend::record_owned_backend_port_if_current(*backend, backend->generation, 8899));
    EXPECT_EQ(backend->reported_port, 8899);
    EXPECT_EQ(backend->handle->as_spawned()->reported_port, 8899);
    auto on_disk = owner::read_metadata(path);
    ASSERT_TRUE(on_disk.has_value() && on_disk->has_value());
    EXPECT_EQ((*on_disk)->port, 8899);
    EXPECT_GT((*on_disk)->updated_at_ms, 5u);
    // Comparing whole records shows that the rewrite changed the port and the update time alone.
    // The time comes from the clock, so it is copied from the file before the comparison.
    auto expected = state.metadata;
    expected.port = 8899;
    expected.updated_at_ms = (*on_disk)->updated_at_ms;
    EXPECT_EQ(**on_disk, expected);

    auto snapshot = backend::owned_backend_snapshot(*backend);
    ASSERT_TRUE(snapshot->has_value());
    EXPECT_EQ((*snapshot)->owner->metadata.port, 8899);
    EXPECT_FALSE((*snapshot)->adopted);

    // Removing the handle's metadata removes the file and releases the handle.
    auto handle = std::move(*backend->handle);
    // Moving the handle out leaves the optional filled with a moved-from value, so it has to be
    // emptied by hand.
    backend->handle.reset();
    backend::remove_owner_metadata(std::move(handle));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(BackendRecord, SpawnedPortWithoutOwnerStateChangesOnlyTheHandle) {
    Handle handle = Handle::spawned(Handle::Spawned{});
    handle.set_reported_port(8901);
    EXPECT_EQ(handle.as_spawned()->reported_port, 8901);
    EXPECT_EQ(handle.owner(), nullptr);

    // An adopted handle ignores a reported port and stays at the 8888 it was built with.
    Handle adopted = Handle::adopted(Handle::Adopted{owner_state("/x", 1, 2), 1, 2, 8888});
    adopted.set_reported_port(8902);
    EXPECT_EQ(adopted.port(), 8888);
}

}  // namespace
