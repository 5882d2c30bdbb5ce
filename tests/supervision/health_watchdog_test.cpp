// The health watchdog's decisions, fed with observations and probe answers
// directly: grace, warming, thresholds, the last-chance probe and the
// in-flight re-check, without waiting for any tick.
#include "supervision/health_watchdog.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::supervision {
namespace {

using namespace std::chrono_literals;
using A = WatchdogAction;

// Drives the watchdog's state machine by hand, passing in what a tick would have seen and what a
// probe would have answered. A tick may ask for a probe, a failed probe may ask for a last chance
// or a re-check, and only the re-check declares a backend unresponsive. The machine keeps the
// failure count, the grace state and the last generating state between calls, so the order of
// calls within a test matters. Elapsed times are plain arguments, and no test sleeps. The health
// constants are positional: healthy, warming, generating, timed out.
const WatchdogHealth healthy{true, false, false, false};
const WatchdogHealth warming{true, true, false, false};
const WatchdogHealth generating{true, false, true, false};
const WatchdogHealth refused{false, false, false, false};
const WatchdogHealth timed_out{false, false, false, true};

// No shutdown and an unchanged generation, so the tick gets as far as looking at the port.
WatchdogObservation spawned_on(std::optional<std::uint16_t> port, std::chrono::milliseconds elapsed) {
    return {false, true, WatchedHandle::Spawned, port, elapsed};
}

WatchdogObservation adopted_on(std::optional<std::uint16_t> port, std::chrono::milliseconds elapsed = 0ms) {
    return {false, true, WatchedHandle::Adopted, port, elapsed};
}

// One full tick with a port: the probe answer, then whatever follows it
// (last chance, re-check) with the record unchanged. The final action.
A tick(HealthWatchdogMachine& m, const WatchdogObservation& seen, const WatchdogHealth& answer,
       const WatchdogHealth& last_chance = refused) {
    // Steps are taken only when the machine asks for them. The intermediate decisions are lost, so
    // tests that care about them call the machine directly.
    auto d = m.on_tick(seen);
    if (d.action != A::Probe) return d.action;
    d = m.on_probe(answer);
    // The default answer is a refusal, so a last chance fails unless the caller passes something
    // better.
    if (d.action == A::LastChanceProbe) d = m.on_last_chance(last_chance);
    if (d.action == A::Recheck) d = m.on_recheck(seen);
    return d.action;
}

TEST(WatchdogMachine, ExitsWhenTheRecordMovedOn) {
    HealthWatchdogTimings t;
    // With false the machine begins inside the start-up grace; with true it begins past it and
    // counts failures from the first tick.
    HealthWatchdogMachine m(false, t);
    EXPECT_EQ(m.on_tick({true, true, WatchedHandle::Spawned, 8888, 0ms}).action, A::ExitShutdown);
    // The handle and port still look fine here; the changed generation alone ends the watch.
    EXPECT_EQ(m.on_tick({false, false, WatchedHandle::Spawned, 8888, 0ms}).action, A::ExitGenerationChanged);
    EXPECT_EQ(m.on_tick({false, true, WatchedHandle::None, std::nullopt, 0ms}).action, A::ExitBackendStopped);
    EXPECT_TRUE(is_exit(A::ExitShutdown));
    EXPECT_FALSE(is_exit(A::Probe));
}

TEST(WatchdogMachine, SpawnedBackendWithoutPortIsStoppedAtTheThirdTickPastGrace) {
    HealthWatchdogTimings t;
    HealthWatchdogMachine m(false, t);
    // The default grace is 300 s, so these three ticks lie inside it and leave the counter alone.
    for (auto elapsed : {15s, 150s, 285s}) {
        auto d = m.on_tick(spawned_on(std::nullopt, elapsed));
        EXPECT_EQ(d.action, A::Sleep);
        EXPECT_FALSE(d.counted);
    }
    // The limit is inclusive: a tick at exactly 300 s already counts. The ticks at 300, 315 and
    // 330 s make failures 1, 2 and 3, and the third reaches the threshold.
    auto first = m.on_tick(spawned_on(std::nullopt, 300s));
    EXPECT_EQ(first.action, A::Sleep);
    EXPECT_TRUE(first.counted);
    EXPECT_EQ(m.failures(), 1u);
    EXPECT_EQ(m.on_tick(spawned_on(std::nullopt, 315s)).action, A::Sleep);
    auto third = m.on_tick(spawned_on(std::nullopt, 330s));
    EXPECT_EQ(third.action, A::DeclareMissingPort);
    EXPECT_EQ(m.failures(), 3u);
    EXPECT_EQ(m.threshold(), 3u);
}

TEST(WatchdogMachine, AdoptedBackendThatLostItsPortIsForgottenAtOnce) {
    // One tick is enough: an adopted backend without a port goes through neither the grace nor the
    // failure counter.
    HealthWatchdogMachine m(true, HealthWatchdogTimings{});
    auto d = m.on_tick(adopted_on(std::nullopt, 15s));
    EXPECT_EQ(d.action, A::DeclareAdoptedPortMissing);
    EXPECT_TRUE(d.adopted);
    // Even inside the grace period of a fresh start.
    HealthWatchdogMachine fresh(false, HealthWatchdogTimings{});
    EXPECT_EQ(fresh.on_tick(adopted_on(std::nullopt, 15s)).action, A::DeclareAdoptedPortMissing);
}

TEST(WatchdogMachine, FailuresInsideGraceAreNotCountedAndWarmingHoldsGrace) {
    HealthWatchdogMachine m(false, HealthWatchdogTimings{});
    EXPECT_EQ(tick(m, spawned_on(8888, 15s), refused), A::Sleep);
    EXPECT_EQ(m.failures(), 0u);
    // A healthy answer that is still warming does not end the grace, so the time-out at 45 s goes
    // uncounted as well.
    EXPECT_EQ(tick(m, spawned_on(8888, 30s), warming), A::Sleep);
    EXPECT_FALSE(m.started());
    EXPECT_TRUE(m.warming());
    EXPECT_EQ(tick(m, spawned_on(8888, 45s), timed_out), A::Sleep);
    EXPECT_EQ(m.failures(), 0u);
}

TEST(WatchdogMachine, HealthyNotWarmingEndsGraceEarly) {
    HealthWatchdogMachine m(false, HealthWatchdogTimings{});
    EXPECT_EQ(tick(m, spawned_on(8888, 15s), healthy), A::Sleep);
    EXPECT_TRUE(m.started());
    // Only 30 s have passed, but the healthy answer before it ended the grace, so this refusal
    // counts.
    EXPECT_EQ(tick(m, spawned_on(8888, 30s), refused), A::Sleep);
    EXPECT_EQ(m.failures(), 1u);
    // Warming again puts the grace back.
    EXPECT_EQ(tick(m, spawned_on(8888, 45s), warming), A::Sleep);
    EXPECT_EQ(m.failures(), 0u);
    // Counted at 30 s, ignored at 60 s: the warming answer in between cleared the counter and
    // restored the grace, which still has time to run.
    EXPECT_EQ(tick(m, spawned_on(8888, 60s), refused), A::Sleep);
    EXPECT_EQ(m.failures(), 0u);
}

TEST(WatchdogMachine, ThreeRefusalsPastGraceAreFatalWithoutALastChance) {
    HealthWatchdogMachine m(true, HealthWatchdogTimings{});
    EXPECT_EQ(tick(m, spawned_on(8888, 15s), refused), A::Sleep);
    EXPECT_EQ(tick(m, spawned_on(8888, 30s), refused), A::Sleep);
    // The third round is taken step by step to show that a refusal goes straight to the re-check,
    // while a time-out would get a last chance first.
    auto d = m.on_tick(spawned_on(8888, 45s));
    ASSERT_EQ(d.action, A::Probe);
    d = m.on_probe(refused);
    EXPECT_EQ(d.action, A::Recheck);  // not LastChanceProbe
    d = m.on_recheck(spawned_on(8888, 46s));
    EXPECT_EQ(d.action, A::DeclareUnresponsive);
    EXPECT_EQ(d.port, 8888);
    EXPECT_FALSE(d.adopted);
}

TEST(WatchdogMachine, HealthyAnswerResetsTheCounter) {
    HealthWatchdogMachine m(true, HealthWatchdogTimings{});
    tick(m, spawned_on(8888, 15s), refused);
    tick(m, spawned_on(8888, 30s), refused);
    tick(m, spawned_on(8888, 45s), healthy);
    EXPECT_EQ(m.failures(), 0u);
    // The fourth answer is the third refusal, but the healthy one before it restarted the count,
    // so this is failure 1 of 3.
    EXPECT_EQ(tick(m, spawned_on(8888, 60s), refused), A::Sleep);
}

TEST(WatchdogMachine, TimeOutsWhileIdleGetOneLastChanceThatMustBeGenerating) {
    HealthWatchdogMachine m(true, HealthWatchdogTimings{});
    tick(m, spawned_on(8888, 15s), timed_out);
    tick(m, spawned_on(8888, 30s), timed_out);
    // The third time-out reaches the ordinary threshold of 3, since no earlier answer reported
    // generating.
    ASSERT_EQ(m.on_tick(spawned_on(8888, 45s)).action, A::Probe);
    ASSERT_EQ(m.on_probe(timed_out).action, A::LastChanceProbe);
    EXPECT_FALSE(m.relaxed());
    // Healthy but idle is not enough.
    EXPECT_EQ(m.on_last_chance(healthy).action, A::Recheck);
    EXPECT_EQ(m.on_recheck(spawned_on(8888, 80s)).action, A::DeclareUnresponsive);
}

TEST(WatchdogMachine, TimeOutsWhileGeneratingAreRelaxedAndALastChanceRescues) {
    HealthWatchdogMachine m(true, HealthWatchdogTimings{});
    ASSERT_EQ(tick(m, spawned_on(8888, 15s), generating), A::Sleep);
    EXPECT_TRUE(m.last_seen_generating());
    // Eleven time-outs, at 30 s to 180 s, stay one short of the relaxed threshold of 12. The one
    // at 200 s reaches it.
    for (int i = 1; i < 12; ++i) {
        EXPECT_EQ(tick(m, spawned_on(8888, 15s * (i + 1)), timed_out), A::Sleep) << i;
        EXPECT_TRUE(m.relaxed());
        EXPECT_EQ(m.threshold(), 12u);
    }
    ASSERT_EQ(m.on_tick(spawned_on(8888, 200s)).action, A::Probe);
    ASSERT_EQ(m.on_probe(timed_out).action, A::LastChanceProbe);
    EXPECT_EQ(m.failures(), 12u);
    // An inconclusive answer that still reports generating counts as alive.
    EXPECT_EQ(m.on_last_chance(WatchdogHealth{false, false, true, true}).action, A::Sleep);
    EXPECT_TRUE(m.rescued());
    EXPECT_EQ(m.failures(), 0u);
    // Generating stays remembered after the rescue, while the failure count starts again from 0.
    EXPECT_TRUE(m.last_seen_generating());
}

TEST(WatchdogMachine, RefusalWhileGeneratingIsNotRelaxed) {
    HealthWatchdogMachine m(true, HealthWatchdogTimings{});
    tick(m, spawned_on(8888, 15s), generating);
    // The threshold drops back to 3 on a refusal even though the last good answer was generating.
    // The refusals at 30, 45 and 60 s are then enough.
    tick(m, spawned_on(8888, 30s), refused);
    EXPECT_FALSE(m.relaxed());
    EXPECT_EQ(m.threshold(), 3u);
    tick(m, spawned_on(8888, 45s), refused);
    EXPECT_EQ(tick(m, spawned_on(8888, 60s), refused), A::DeclareUnresponsive);
}

// A new generation, a vanished handle and a shutdown each have their own exit on a tick, but
// during the re-check they share one.
TEST(WatchdogMachine, ABackendThatChangedDuringTheProbeIsNotDeclared) {
    for (auto changed : {WatchdogObservation{false, false, WatchedHandle::Spawned, 9999, 50s},
                         WatchdogObservation{false, true, WatchedHandle::None, std::nullopt, 50s},
                         WatchdogObservation{true, true, WatchedHandle::Spawned, 8888, 50s}}) {
        HealthWatchdogMachine m(true, HealthWatchdogTimings{});
        tick(m, spawned_on(8888, 15s), refused);
        tick(m, spawned_on(8888, 30s), refused);
        ASSERT_EQ(m.on_tick(spawned_on(8888, 45s)).action, A::Probe);
        ASSERT_EQ(m.on_probe(refused).action, A::Recheck);
        EXPECT_EQ(m.on_recheck(changed).action, A::ExitChangedInFlight);
    }
}

TEST(WatchdogMachine, AdoptedUnresponsiveBackendIsDeclaredAsAdopted) {
    HealthWatchdogMachine m(true, HealthWatchdogTimings{});
    // Elapsed stays at 0 on these ticks; the failures count because the machine was created past
    // its grace.
    tick(m, adopted_on(8890), refused);
    tick(m, adopted_on(8890), refused);
    ASSERT_EQ(m.on_tick(adopted_on(8890)).action, A::Probe);
    ASSERT_EQ(m.on_probe(refused).action, A::Recheck);
    auto d = m.on_recheck(adopted_on(8890));
    EXPECT_EQ(d.action, A::DeclareUnresponsive);
    EXPECT_TRUE(d.adopted);
    EXPECT_EQ(d.port, 8890);
}

TEST(WatchdogMachine, ThresholdsAndGraceAreSeams) {
    HealthWatchdogTimings t;
    t.grace = 1s;
    t.failure_threshold = 1;
    HealthWatchdogMachine m(false, t);
    // One millisecond short of the shortened grace nothing is counted; at exactly 1 s the first
    // failure already meets the threshold of 1.
    EXPECT_EQ(m.on_tick(spawned_on(std::nullopt, 999ms)).action, A::Sleep);
    EXPECT_EQ(m.on_tick(spawned_on(std::nullopt, 1s)).action, A::DeclareMissingPort);
}

}  // namespace
}  // namespace quon_lumora::supervision
