// The installer's marker grammar, failure evidence and progress watch.
#include "install/install.hpp"
#include "install/install_watchdog.hpp"

#include <gtest/gtest.h>

namespace quon_lumora::install {
namespace {

using Stream = InstallOutputStream;

TEST(FailureContext, TheTailKeepsTheNewestEightTrimmedLinesAndNoStdoutMarkers) {
    InstallFailureContext context;
    for (int i = 1; i <= 9; ++i) context.observe_stdout("  line " + std::to_string(i) + "\t");
    context.observe_stdout("   ");
    context.observe_stdout("[TAURI:UNKNOWN] not kept");
    context.observe_stdout("[TAURI:DIAG] not kept either");
    ASSERT_EQ(context.tail.size(), 8u);
    EXPECT_EQ(context.tail.front().text, "line 2");
    EXPECT_EQ(context.tail.back().text, "line 9");
    // Standard error keeps markers it does not consume.
    context.observe_stderr("[TAURI:STEP] on stderr");
    // The comparison covers the stream as well as the text. The parentheses around the braced
    // value keep its comma from splitting the macro's arguments.
    EXPECT_EQ(context.tail.back(), (InstallOutputLine{"[TAURI:STEP] on stderr", Stream::Stderr}));
    EXPECT_FALSE(context.installer_started) << "only a step on standard output starts the installer";
    // The step changes the context and still returns false: a false answer means the line was not
    // consumed, not that it was ignored.
    EXPECT_FALSE(context.observe_stdout("[TAURI:STEP] Go"));
    EXPECT_TRUE(context.installer_started);
}

// The marker match is exact: case counts, and the blank after the bracket belongs to the marker,
// so "[TAURI:ERROR_CLEAR]t" is ordinary output. ERROR_DEFAULT is consumed on standard output but
// not on standard error, while ERROR_OUTPUT and the clears are consumed on both. A plain ERROR is
// recorded on standard output, yet it is reported as not consumed.
TEST(FailureContext, WhichLinesAreConsumed) {
    struct Case {
        Stream stream;
        const char* line;
        bool consumed;
    };
    const std::vector<Case> cases = {
        {Stream::Stdout, "[TAURI:ERROR] boom", false},      {Stream::Stdout, "[TAURI:ERROR_DEFAULT] x", true},
        {Stream::Stdout, "[TAURI:ERROR_DEFAULT] ", true},   {Stream::Stdout, "[TAURI:ERROR_OUTPUT] x", true},
        {Stream::Stdout, "[TAURI:ERROR_CLEAR] t", true},    {Stream::Stdout, "[TAURI:OUTPUT_CLEAR] ", true},
        {Stream::Stdout, "[TAURI:ERROR_CLEAR]t", false},    {Stream::Stdout, "[tauri:ERROR_CLEAR] t", false},
        {Stream::Stderr, "[TAURI:ERROR_DEFAULT] x", false}, {Stream::Stderr, "[TAURI:ERROR_OUTPUT] x", true},
        {Stream::Stderr, "[TAURI:ERROR_CLEAR] t", true},    {Stream::Stderr, "[TAURI:OUTPUT_CLEAR] x", true},
        {Stream::Stderr, "[TAURI:ERROR] on stderr", false}, {Stream::Stdout, "plain", false},
    };
    // Each row gets a fresh context, so a clear token or captured line from one row cannot change
    // the answer for the next.
    for (const auto& c : cases) {
        InstallFailureContext context;
        const bool consumed = c.stream == Stream::Stdout ? context.observe_stdout(c.line)
                                                         : context.observe_stderr(c.line);
        EXPECT_EQ(consumed, c.consumed) << c.line;
    }
}

// Walks down the order in which failure_message picks its text: the captured error first, then the
// default error, and the exit code when nothing else is left. Each reset below removes one level
// to expose the next.
TEST(FailureContext, ErrorMarkerEvidence) {
    InstallFailureContext context;
    context.observe_stdout("[TAURI:ERROR]    ");
    EXPECT_FALSE(context.error_output) << "an empty error changes nothing";
    // The token is replaced before the text is stored, so error_output already holds the redacted
    // form and the failure message built from it cannot bring the token back.
    context.observe_stdout("[TAURI:ERROR]  key hf_abcdefghijklmnopqrstuvwx refused ");
    EXPECT_EQ(context.error_output, "key <redacted token> refused");
    EXPECT_EQ(context.error_output_stream, Stream::Stdout);
    context.observe_stdout("[TAURI:ERROR_DEFAULT] fallback");
    EXPECT_EQ(context.failure_message(1), "Installation failed: key <redacted token> refused");
    context.error_output.reset();
    EXPECT_EQ(context.failure_message(1), "Installation failed: fallback");
    context.default_error.reset();
    // The tail is emptied too, so that no captured output remains and the exit code is the last
    // thing to report, here a negative one printed as it is.
    context.tail.clear();
    EXPECT_EQ(context.failure_message(-1),
              "Installation failed with exit code -1. Open the installer logs for details.");
}

// An ERROR_OUTPUT marker joins its summary to the newest kept line of the stream it arrived on, as
// "summary: line". With one of the two missing, the other stands alone; with both missing, nothing
// is recorded.
TEST(FailureContext, ErrorOutputPairsWithTheNewestLineOfItsOwnStream) {
    InstallFailureContext context;
    context.observe_stderr("[TAURI:ERROR_OUTPUT]   ");
    EXPECT_FALSE(context.error_output) << "nothing captured and no summary";
    context.observe_stdout("stdout detail");
    context.observe_stderr("disk full");
    // This line is newer than "disk full" but on the other stream. A lookup that ignored the
    // stream would give "Copy failed: later stdout".
    context.observe_stdout("later stdout");
    context.observe_stderr("[TAURI:ERROR_OUTPUT] Copy failed");
    EXPECT_EQ(context.error_output, "Copy failed: disk full");
    EXPECT_EQ(context.error_output_stream, Stream::Stderr);
    context.observe_stdout("[TAURI:ERROR_OUTPUT] later stdout");
    EXPECT_EQ(context.error_output, "later stdout") << "a summary equal to the line is not joined with itself";
    context.observe_stdout("[TAURI:ERROR_OUTPUT] ");
    EXPECT_EQ(context.error_output, "later stdout") << "an empty summary adopts the line";
    // The recorded stream follows the latest marker: it was Stderr after "Copy failed" and is now
    // Stdout.
    EXPECT_EQ(context.error_output_stream, Stream::Stdout);

    InstallFailureContext lonely;
    lonely.observe_stdout("[TAURI:ERROR_OUTPUT] just a summary");
    EXPECT_EQ(lonely.error_output, "just a summary");
}

// A clear drops the evidence of its own stream and then waits under its token for the same token
// from the other stream. The first clear of a pair also resets the security block; the partner
// that completes the pair leaves the block alone.
TEST(FailureContext, ClearTokensPairAcrossStreams) {
    InstallFailureContext context;
    context.observe_stdout("out line");
    context.observe_stderr("err line");
    context.observe_stdout("[TAURI:ERROR] out error");
    context.observe_stdout("[TAURI:ERROR_DEFAULT] default");
    // Set by hand, so the clear that follows has a block to reset.
    context.security_block = SecurityBlock::SecurityPolicy;
    context.observe_stdout("[TAURI:ERROR_CLEAR] t");
    EXPECT_FALSE(context.error_output);
    EXPECT_FALSE(context.default_error);
    EXPECT_EQ(context.security_block, SecurityBlock::None);
    ASSERT_EQ(context.tail.size(), 1u);
    EXPECT_EQ(context.tail[0].stream, Stream::Stderr);

    // The same token on the same stream is no pair, so the waiting count rises from 1 to 2. The
    // clear on standard error then uses up one of them and leaves 1.
    context.observe_stdout("[TAURI:ERROR_CLEAR] t");
    EXPECT_EQ((context.clear_tokens[{"t", Stream::Stdout}]), 2u);
    // Stands for a block found between the two clears of a pair. If the late partner reset it, the
    // reason for the failure would be lost.
    context.security_block = SecurityBlock::SecuritySoftware;
    context.observe_stderr("[TAURI:ERROR_CLEAR] t");
    EXPECT_EQ((context.clear_tokens[{"t", Stream::Stdout}]), 1u);
    EXPECT_EQ(context.security_block, SecurityBlock::SecuritySoftware) << "a partner clear keeps the block";
    EXPECT_TRUE(context.tail.empty()) << "each stream clears its own evidence";

    InstallFailureContext many;
    // The 65th distinct token goes over the limit of 64 and empties the whole map, that newest
    // token included, so tokens that never find a partner cannot pile up.
    for (int i = 0; i < 65; ++i) many.observe_stdout("[TAURI:ERROR_CLEAR] token" + std::to_string(i));
    EXPECT_TRUE(many.clear_tokens.empty()) << "more than 64 waiting tokens are all dropped";
}

TEST(FailureContext, SecurityIdsAndTheirExplanations) {
    struct Case {
        const char* line;
        bool matches;
    };
    // Blanks around the colon are optional, but the colon is not. The id must end where the match
    // ends: a comma, a blank, a no-break space or the end of the line will do, while a trailing
    // "X" makes it a different id. When the first label carries another value, the search goes on
    // to the next label in the line.
    const std::vector<Case> cases = {
        {"FullyQualifiedErrorId : ScriptHasAdminBlockedContent,Microsoft", true},
        {"FullyQualifiedErrorId:ScriptHasAdminBlockedContent", true},
        {"FullyQualifiedErrorId :\tScriptHasAdminBlockedContent next", true},
        {"FullyQualifiedErrorId : ScriptHasAdminBlockedContentX", false},
        {"FullyQualifiedErrorId ScriptHasAdminBlockedContent", false},
        {"FullyQualifiedErrorId : Other FullyQualifiedErrorId : ScriptHasAdminBlockedContent", true},
        {"FullyQualifiedErrorId : ScriptHasAdminBlockedContent\u00a0", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_error_id_value(c.line, "ScriptHasAdminBlockedContent"), c.matches) << c.line;

    InstallFailureContext before;
    before.observe_stderr("FullyQualifiedErrorId : ScriptContainedMaliciousContent");
    EXPECT_EQ(before.security_block, SecurityBlock::SecuritySoftware);
    before.observe_stderr("FullyQualifiedErrorId : ScriptHasAdminBlockedContent");
    EXPECT_EQ(before.security_block, SecurityBlock::SecuritySoftware) << "the first block stays";
    EXPECT_TRUE(before.failure_message(1).ends_with(
        "Security software blocked the installer before it started, so no installation steps ran; only diagnostic "
        "logs may have been written. This is usually a false positive: reinstall from an official Vireth Lumora "
        "package, and if an unmodified copy is still blocked, update your security product's definitions or "
        "report it to your vendor. Do not disable endpoint protection."));
    // Here a step marker comes before the block, so the message says that setup did not finish and
    // components may be installed. The captured line serves as the detail, and exit code 3 does
    // not appear.
    InstallFailureContext after;
    after.observe_stdout("[TAURI:STEP] Install");
    after.observe_stdout("FullyQualifiedErrorId : ScriptHasAdminBlockedContent");
    EXPECT_EQ(after.failure_message(3),
              "Installation failed: FullyQualifiedErrorId : ScriptHasAdminBlockedContent This machine's security "
              "policy blocked part of the installer, so setup did not finish and some components may already be "
              "installed. Ask whoever manages the device to allow it.");
}

TEST(FailureContext, LinesAreCutAtAThousandBytesOnACharacterBoundary) {
    InstallFailureContext context;
    std::string line(999, 'a');
    line += "\xC3\xA9tail";  // a two-byte character across the cap
    context.observe_stdout(line);
    // Bytes 1000 and 1001 are the two halves of one character. A plain cut at 1000 would keep the
    // first half and leave invalid UTF-8, so the cut moves back to 999.
    EXPECT_EQ(context.tail.back().text, std::string(999, 'a'));
    EXPECT_EQ(bounded_line(std::string(2000, 'b')).size(), 1000u);
}

TEST(EventModes, RepairSendsOnlyProgressAndElevation) {
    const auto& install = event_names(EventMode::Install);
    EXPECT_EQ(install.progress, "install-progress");
    EXPECT_EQ(install.step, "install-step");
    const auto& repair = event_names(EventMode::Repair);
    EXPECT_EQ(repair.progress, "repair-progress");
    EXPECT_EQ(repair.needs_elevation, "repair-needs-elevation");
    EXPECT_TRUE(repair.complete.empty());
    EXPECT_TRUE(repair.failed.empty());
}

// The kind of the run result decides the outcome, not its text. It has to survive to_status,
// because the text can also turn up inside an ordinary failure.
TEST(RunAnswer, OnlyTheElevationRunIsTheElevationOutcome) {
    using Kind = InstallRunResult::Kind;
    const auto elevation = InstallRunResult{Kind::NeedsElevation, "NEEDS_ELEVATION", {"git"}}.to_status();
    EXPECT_TRUE(is_needs_elevation(elevation));
    EXPECT_EQ(elevation.error().text, "NEEDS_ELEVATION");
    // The text alone, or a failure that quotes it, is no elevation outcome.
    EXPECT_FALSE(is_needs_elevation(fail("NEEDS_ELEVATION")));
    const auto quoted = InstallRunResult{Kind::Failed, "Installation failed: NEEDS_ELEVATION", {}}.to_status();
    EXPECT_FALSE(is_needs_elevation(quoted));
    EXPECT_FALSE(is_needs_elevation(InstallRunResult{Kind::Stopped, "Installation stopped.", {}}.to_status()));
    EXPECT_FALSE(is_needs_elevation(InstallStatus{}));
}

}  // namespace
}  // namespace quon_lumora::install

namespace quon_lumora::install::install_watchdog {
namespace {

// The input is in seconds and part minutes are dropped, not rounded: 3599 seconds give "59 min".
// The minutes are left out when the hours come out even, but zero still prints as "0 min".
TEST(ProgressWatch, DurationTexts) {
    EXPECT_EQ(duration_text(59 * 60 + 59), "59 min");
    EXPECT_EQ(duration_text(2 * 3600), "2 h");
    EXPECT_EQ(duration_text(2 * 3600 + 5 * 60), "2 h 5 min");
    EXPECT_EQ(duration_text(43200), "12 h");
    EXPECT_EQ(duration_text(0), "0 min");
}

TEST(ProgressWatch, StepsAndDownloadsShapeTheHeartbeat) {
    // The times are passed in, so the test can claim 125 minutes, or 2 h 5 min, without waiting.
    const auto start = Clock::now();
    ProgressWatch watch(WatchTimings{}, start);
    const auto later = start + std::chrono::minutes(125);
    EXPECT_EQ(heartbeat_text(watch, later), "still working -- 2 h 5 min so far");
    // A step returns false although it is noted: its name shows up in later texts and the time of
    // the last activity moves forward.
    EXPECT_FALSE(note_progress(watch, "[TAURI:STEP] Installing torch", later));
    EXPECT_EQ(watch.last_activity, later);
    EXPECT_TRUE(note_progress(watch, "[TAURI:DL] torch 10 of 900 MB", later));
    EXPECT_TRUE(note_progress(watch, "[TAURI:DL] cuda 1 of 2 GB", later));
    // A repeated label replaces its old entry and moves to the back, leaving cuda in front of
    // torch. The heartbeat below names cuda, the download that has gone longest without an update.
    EXPECT_TRUE(note_progress(watch, "[TAURI:DL] torch 20 of 900 MB", later));
    ASSERT_EQ(watch.downloads.size(), 2u);
    EXPECT_EQ(watch.downloads.back(), (Download{"torch", "20 of 900 MB"}));
    EXPECT_EQ(heartbeat_text(watch, later),
              "downloading cuda (1 of 2 GB) during \"Installing torch\" -- 2 h 5 min so far");
    // A finish for an unknown label counts as handled but removes nothing. The label is trimmed
    // before the lookup, so the padded "cuda" on the next line does find its entry.
    EXPECT_TRUE(note_progress(watch, "[TAURI:DL_DONE] unknown", later));
    EXPECT_TRUE(note_progress(watch, "[TAURI:DL_DONE]  cuda ", later));
    EXPECT_EQ(watch.downloads, (std::vector<Download>{{"torch", "20 of 900 MB"}}));
    EXPECT_FALSE(note_progress(watch, "[TAURI:DL] nolabeldetail", later)) << "no blank: not handled";
    EXPECT_FALSE(note_progress(watch, "[TAURI:DL_DONE]   ", later));
    EXPECT_FALSE(note_progress(watch, "[TAURI:DL]x y", later));
    // The 12 h is the configured limit, not the 2 h 5 min that passed, and the step is named even
    // though a torch download is still listed.
    EXPECT_EQ(timeout_text(watch), "Installation timed out after 12 h during \"Installing torch\".");
}

TEST(ProgressWatch, TheWaitEndsAtTheLimitButAnExitInTheSamePollWins) {
    WatchTimings timings;
    timings.poll = std::chrono::milliseconds(1);
    // A limit of zero has already run out at the first poll, so the result depends on whether the
    // exit or the limit is looked at first.
    timings.max_duration = std::chrono::milliseconds(0);
    ProgressWatch exits(timings);
    int stops = 0;
    WatchedInstaller installer;
    installer.poll = []() -> Result<std::optional<std::pair<posix::ExitStatus, bool>>> {
        return std::optional(std::pair(posix::ExitStatus{0}, false));
    };
    installer.heartbeat = [](const std::string&) {};
    installer.stop = [&] { ++stops; };
    auto done = wait_with_watchdog(exits, installer);
    ASSERT_TRUE(done);
    EXPECT_EQ(stops, 0);

    ProgressWatch runs(timings);
    // An empty optional means the installer is still running, so this one never exits and the
    // limit has to end the wait. The stop counter is shared with the first run, which left it at
    // 0.
    installer.poll = []() -> Result<std::optional<std::pair<posix::ExitStatus, bool>>> {
        return std::optional<std::pair<posix::ExitStatus, bool>>();
    };
    auto limited = wait_with_watchdog(runs, installer);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().text, "Installation timed out after 0 min.");
    EXPECT_EQ(stops, 1);
}

TEST(ProgressWatch, HeartbeatsNeedSilenceAndSpacing) {
    WatchTimings timings;
    timings.poll = std::chrono::milliseconds(1);
    timings.heartbeat_after = std::chrono::milliseconds(20);
    ProgressWatch watch(timings);
    std::vector<std::string> beats;
    int polls = 0;
    WatchedInstaller installer;
    installer.poll = [&]() -> Result<std::optional<std::pair<posix::ExitStatus, bool>>> {
        // Two heartbeats are enough: the poll then reports an exit and ends the wait, as the limit
        // keeps its default here.
        if (beats.size() >= 2) return std::optional(std::pair(posix::ExitStatus{0}, false));
        ++polls;
        return std::optional<std::pair<posix::ExitStatus, bool>>();
    };
    installer.heartbeat = [&](const std::string& text) {
        beats.push_back(text);
        // Output right after a heartbeat restarts the silence.
        note_progress(watch, "some output");
    };
    installer.stop = [] {};
    ASSERT_TRUE(wait_with_watchdog(watch, installer));
    ASSERT_EQ(beats.size(), 2u);
    EXPECT_EQ(beats[0], "still working -- 0 min so far");
}

}  // namespace
}  // namespace quon_lumora::install::install_watchdog
