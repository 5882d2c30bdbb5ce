/*
 * Builds support reports from hand-filled run data and checks the resulting text. The fixture
 * holds a run history, an interface snapshot and an optional health section; a test fills these
 * first and then calls render(), which reads their present values, and the helpers split the text
 * back into lines and sections. Tests outside the fixture call the value formatting, footer and
 * degraded-report functions directly. The health tests send a real request to a scripted server on
 * a loopback port and compare the kept fields, the warning and the request that arrived.
 */
#include "base/utf8.hpp"
#include "diagnostics/report.hpp"
#include "support/scripted_http.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

namespace quon_lumora::diagnostics {
namespace {

namespace fs = std::filesystem;
using quon_lumora::testing::TempDir;
using quon_lumora::testing::write_text;

// The leading `::` matters: inside quon_lumora a plain `testing` finds quon_lumora::testing, which
// holds the helpers used here, and not the gtest namespace.
class Report : public ::testing::Test {
protected:
    // Must stay above `lumora`, whose initialiser reads home.path(); members are built in the
    // order they are declared.
    TempDir home{"ql-report"};
    fs::path lumora = home.path() / ".morvane" / "lumora";
    RunHistory history;
    FrontendSupportSnapshot frontend;
    std::optional<BackendHealthSection> health;

    // Options are built anew on each call, and the clock is fixed at 42, so that
    // `created_at_ms=42` can be compared exactly.
    std::string render() const {
        ReportOptions options;
        options.lumora_home = lumora;
        // The backend home lies inside the home directory, so both paths match the start of the
        // same text. The tests expect the more specific label, as in `<lumora_home>/logs`.
        options.redaction = RedactionPaths{lumora, home.path()};
        options.clock = [] { return std::uint64_t{42}; };
        return render_report(history, frontend, health, options);
    }

    // Returns only lines that end in a newline: "a\nb" gives just "a". Empty lines are kept,
    // because section() needs them to find where a section stops.
    static std::vector<std::string> lines_of(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    // The lines after `title` up to the next empty line.
    static std::vector<std::string> section(const std::string& report, const std::string& title) {
        const auto lines = lines_of(report);
        auto at = std::ranges::find(lines, title);
        std::vector<std::string> out;
        // A missing title gives a one-entry placeholder, so a failed comparison names the section
        // that was looked for. A title with nothing below it gives an empty vector instead.
        if (at == lines.end()) return {"<no section " + title + ">"};
        // Steps over the title first, then tests for the end before it reads the line, since the
        // last section need not be followed by an empty line.
        for (++at; at != lines.end() && !at->empty(); ++at) out.push_back(*at);
        return out;
    }

    static bool has_line(const std::string& report, const std::string& line) {
        const auto lines = lines_of(report);
        return std::ranges::find(lines, line) != lines.end();
    }

    // Sets just the identity and a start time of 7; the other fields keep their defaults, so a
    // test adds what it wants to see reported.
    static AttemptSummary attempt(std::string id, std::string flow = "install") {
        AttemptSummary a;
        a.flow = std::move(flow);
        a.attempt_id = std::move(id);
        a.started_at_ms = 7;
        return a;
    }
};

// With nothing recorded, the report still writes its fixed keys with `unavailable` as the value,
// so a reader can tell missing data from a missing section.
TEST_F(Report, FreshRunSaysWhatIsUnavailable) {
    const std::string report = render();
    EXPECT_EQ(section(report, "== Trigger/UI state =="),
              (std::vector<std::string>{"status=unavailable", "error=unavailable", "current_step_index=unavailable",
                                        "progress_detail=unavailable", "flow=unavailable", "update_phase=unavailable",
                                        "update_progress=unavailable", "last_ui_log_tail:", "  unavailable"}));
    EXPECT_EQ(section(report, "== Preflight/install state =="),
              (std::vector<std::string>{"source=live-state unavailable"}));
    EXPECT_EQ(
        section(report, "== Flow summaries =="),
        (std::vector<std::string>{"install: unavailable", "update: unavailable", "repair_groups:", "  unavailable"}));
    EXPECT_EQ(section(report, "== Backend/auth/watchdog =="),
              (std::vector<std::string>{"backend=unavailable backend_kind=unknown", "auth_failure=unavailable",
                                        "runtime_health:", "  unavailable: no known backend port"}));
    const auto signals = section(report, "== Lightweight device signals ==");
    EXPECT_EQ(signals.back(), "  unavailable");
    // This header belongs to a present health section, so it must be absent while `health` is
    // empty.
    EXPECT_EQ(std::ranges::count(signals, "runtime_health_selected_fields:"), 0);
    EXPECT_TRUE(has_line(report, "os=linux"));
    EXPECT_TRUE(has_line(report, "appimage=false"));
    EXPECT_TRUE(has_line(report, "created_at_ms=42"));
    EXPECT_TRUE(has_line(report, fmt::format("backend_session_logs=unavailable searched=<lumora_home>/logs/server")));
    EXPECT_TRUE(has_line(report, "phase_logs=unavailable"));
}

TEST_F(Report, BackendHomeLinesAreRedactedAndCounted) {
    const std::string report = render();
    EXPECT_TRUE(has_line(report, "lumora_dir=<lumora_home>"));
    EXPECT_TRUE(has_line(report, "logs_dir=<lumora_home>/logs"));
    // Two header lines, two missing tauri logs in tail lines and warnings,
    // the server directory and the phase-log scan's warning.
    const auto footer = section(report, "== Redaction/omission summary ==");
    ASSERT_FALSE(footer.empty());
    // Checks just that replacements were counted. The exact number depends on how many report
    // lines mention the paths, so pinning it would break with each added line.
    EXPECT_NE(footer[0], "redaction_replacements=0");
    // Searches the whole report, not one section, so a raw path leaking from a warning or a log
    // location fails here too.
    EXPECT_EQ(report.find(lumora.string()), std::string::npos);
}

TEST_F(Report, HistoryListsAreCapped) {
    // Pushed oldest first, as the recorder files them. The report lists the last four of these
    // seven, earlier-4 to earlier-7, next to the current attempt.
    for (int i = 1; i <= 7; ++i) history.install_history.push_back(attempt(fmt::format("earlier-{}", i)));
    history.install = attempt("current");
    // Two limits act in turn: the list itself keeps the newest 200 of these 250 and counts 50 as
    // omitted, then the report prints the last 20 of those kept, step 231 to step 250.
    for (int i = 1; i <= 250; ++i) history.install->steps.push(fmt::format("step {}", i));
    for (int i = 1; i <= 12; ++i) history.install->diag_markers.push(fmt::format("marker {}", i));
    for (int i = 1; i <= 6; ++i) history.repair_groups.push_back({fmt::format("group-{}", i), {}, 1, {}, {}, {}});
    const auto flows = section(render(), "== Flow summaries ==");

    std::vector<std::string> previous;
    for (const auto& line : flows) {
        // Cutting at " flow=" leaves the marker and source, which are alike for the four lines;
        // the ids are checked separately below.
        if (line.starts_with("  previous_install: ")) previous.push_back(line.substr(0, line.find(" flow=")));
    }
    EXPECT_EQ(previous,
              (std::vector<std::string>{
                  "  previous_install: source=live-state-history", "  previous_install: source=live-state-history",
                  "  previous_install: source=live-state-history", "  previous_install: source=live-state-history"}));
    // The blank after the id ends the match, so "earlier-4 " cannot be satisfied by a longer id
    // that begins the same way.
    EXPECT_NE(std::ranges::find_if(flows, [](const auto& l) { return l.find("attempt_id=earlier-4 ") != l.npos; }),
              flows.end());
    EXPECT_EQ(std::ranges::find_if(flows, [](const auto& l) { return l.find("attempt_id=earlier-3 ") != l.npos; }),
              flows.end());

    auto steps = std::ranges::find(flows, "install.steps: omitted=50");
    ASSERT_NE(steps, flows.end());
    EXPECT_EQ(*(steps + 1), "  step 231");
    EXPECT_EQ(*(steps + 20), "  step 250");
    // Finding the next list's header right after twenty entries proves that no further step was
    // printed.
    EXPECT_EQ(*(steps + 21), "install.progress_details: omitted=0");

    const std::string report = render();
    const auto signals = section(report, "== Lightweight device signals ==");
    // Of twelve markers the newest ten are shown, so the first one left is marker 3.
    EXPECT_EQ(std::ranges::count_if(signals, [](const auto& l) { return l.starts_with("  install: marker "); }), 10);
    EXPECT_NE(std::ranges::find(signals, "  install: marker 3"), signals.end());
    EXPECT_EQ(std::ranges::count_if(flows, [](const auto& l) { return l.starts_with("  repair_group_id="); }), 5);
    // Six groups were added and five are printed; the absent one must be group-1, the oldest. The
    // comparison takes the whole line, with unset optional fields written as `unavailable`.
    EXPECT_EQ(std::ranges::count(flows,
                                 "  repair_group_id=group-1 started_at_ms=1 ended_at_ms=unavailable "
                                 "final_status=unavailable last_error=unavailable"),
              0);
}

TEST_F(Report, BackendKinds) {
    BackendSummary backend;
    backend.kind = "attached_external";
    backend.reported_port = 8890;
    history.backend = backend;
    EXPECT_TRUE(has_line(render(), "managed_process_logs=not_owned_by_tauri"));

    // `history.backend` holds its own copy, so changes to the local value reach the report only
    // after it is assigned again.
    backend.kind = "adopted";
    backend.session_id = "backend-1";
    backend.generation = 3;
    history.backend = backend;
    const auto lines = section(render(), "== Backend/auth/watchdog ==");
    // Compares the first six lines including their order. The requested port was not set and shows
    // as unavailable, while 8890 is carried over from the first half of the test.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
              (std::vector<std::string>{"source=live-state", "backend_kind=adopted", "session_id=backend-1",
                                        "requested_port=unavailable", "reported_port=8890", "generation=3"}));
    EXPECT_EQ(std::ranges::count(lines, "managed_process_logs=not_owned_by_tauri"), 0);
}

TEST_F(Report, HealthSectionLines) {
    // Fields are a list of pairs, not a map, so the report is expected to print them in the order
    // given here, after the port.
    health = BackendHealthSection{8888, {{"status", "healthy"}, {"service", "Morvane UI Backend"}}, std::nullopt};
    std::string report = render();
    const auto backend = section(report, "== Backend/auth/watchdog ==");
    EXPECT_EQ(std::vector<std::string>(backend.end() - 3, backend.end()),
              (std::vector<std::string>{"  port=8888", "  status=healthy", "  service=Morvane UI Backend"}));
    EXPECT_EQ(section(report, "== Lightweight device signals ==").back(), "runtime_health_selected_fields:");

    // Without fields the section says so and adds the warning on its own line.
    health = BackendHealthSection{8888, {}, "health request unavailable: timed out"};
    report = render();
    const auto failed = section(report, "== Backend/auth/watchdog ==");
    EXPECT_EQ(std::vector<std::string>(failed.end() - 3, failed.end()),
              (std::vector<std::string>{"  port=8888", "  selected_fields=unavailable",
                                        "  warning=health request unavailable: timed out"}));
    // The same warning is repeated in the footer's list, where it gets the route as a prefix
    // because it stands apart from its section.
    EXPECT_TRUE(has_line(report, "- backend /api/health unavailable: health request unavailable: timed out"));
}

TEST_F(Report, InterfaceValuesAreWrittenAsTheyCame) {
    // A newline inside a value is not escaped: the text after it becomes a report line without a
    // key.
    frontend.status = "first\nsecond";
    frontend.current_step_index = -1;
    // An empty list that is present prints the key with nothing after the equals sign, which
    // differs from the `unavailable` of an unset one.
    frontend.elevation_packages = std::vector<std::string>{};
    // 300 bytes exceed the limit of 256 for a JSON value, so 256 remain and the marker is added
    // after them.
    frontend.update_progress = ReportJson(std::string(300, 'p'));
    const std::string report = render();
    EXPECT_TRUE(has_line(report, "status=first"));
    EXPECT_TRUE(has_line(report, "second"));
    EXPECT_TRUE(has_line(report, "current_step_index=-1"));
    EXPECT_TRUE(has_line(report, "elevation_packages="));
    EXPECT_TRUE(has_line(report, "update_progress=" + std::string(256, 'p') + " [truncated]"));
}

TEST(ReportValues, SelectedJsonValue) {
    const std::string euro = "\xE2\x82\xAC";
    // The three-byte sign fills bytes 256 to 258, across the limit. Cutting at 256 would keep one
    // stray byte of it, so the cut falls back to 255.
    std::string straddling(255, 'a');
    straddling += euro;
    // The large integer is the highest 64-bit unsigned value and would turn negative if it passed
    // through a signed type. A text of exactly 256 bytes stays unmarked, and arrays and objects
    // are named as non-scalar without showing their content.
    const std::vector<std::pair<ReportJson, std::string>> cases = {
        {nullptr, "null"},
        {true, "true"},
        {-12, "-12"},
        {18446744073709551615ull, "18446744073709551615"},
        {1.5, "1.5"},
        {"short", "short"},
        {std::string(256, 'x'), std::string(256, 'x')},
        {straddling, std::string(255, 'a') + " [truncated]"},
        {ReportJson::array({1}), "<non-scalar>"},
        {ReportJson::object(), "<non-scalar>"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(selected_json_value(value), text) << value.dump();
    EXPECT_EQ(opt_u64(std::nullopt), "unavailable");
    EXPECT_EQ(opt_u64(5), "5");
}

// The fallback text for a failed report task: a title line and one warning line carrying the
// cause, each ending in a newline.
TEST(ReportFooter, DegradedTextIsTwoLines) {
    const std::string text = degraded_report("task panicked: out of memory");
    EXPECT_EQ(std::ranges::count(text, '\n'), 2);
    EXPECT_TRUE(text.ends_with("\ncollection_warning=report task failed: task panicked: out of memory\n")) << text;
    EXPECT_TRUE(text.starts_with("VIRETH LUMORA SUPPORT DIAGNOSTICS (DEGRADED")) << text;
}

TEST(ReportFooter, FirstHundredWarnings) {
    std::vector<std::string> warnings;
    // Of 150 warnings the first 100 are listed and the other 50 are only counted. Unlike the
    // history lists, the oldest win here.
    for (int i = 1; i <= 150; ++i) warnings.push_back(fmt::format("warning {}", i));
    const std::string footer = render_footer(warnings, 9);
    // The footer brings its own leading newline, which gives the empty line that separates it from
    // the body.
    EXPECT_TRUE(footer.starts_with("\n== Collection warnings ==\n- warning 1\n"));
    EXPECT_NE(footer.find("- warning 100\n- omitted 50 additional warnings\n\n== Redaction/omission summary ==\n"
                          "redaction_replacements=9\n"),
              std::string::npos);
    EXPECT_EQ(footer.find("warning 101"), std::string::npos);
    EXPECT_NE(render_footer({}, 0).find("== Collection warnings ==\nnone\n"), std::string::npos);
}

// 2 MiB of interface log lines with two-byte characters: the body is cut on
// a character boundary, the footer kept whole.
TEST_F(Report, OversizedReportIsCutInsideTheBody) {
    std::vector<std::string> lines;
    for (int i = 0; i < 1000; ++i) {
        // The prefix takes 5 bytes and 1046 two-byte characters follow, so each line is exactly
        // 2097 bytes. A thousand of them with newlines make 2,098,000.
        std::string line = fmt::format("{:04} ", i);
        while (line.size() < 2097) line += "\xC3\xA9";
        lines.push_back(line);
    }
    frontend.last_ui_log_lines = lines;
    const std::string report = render();
    EXPECT_LE(report.size(), report_budget_bytes);
    // Backing up to a character boundary may leave at most three bytes of the budget unused; a cut
    // at the last whole line would fail this.
    EXPECT_GT(report.size(), report_budget_bytes - 4);
    EXPECT_TRUE(utf8::is_valid(report));
    const auto marker = report.find(report_truncation_marker);
    ASSERT_NE(marker, std::string::npos);
    // What follows the marker must be the footer from its first byte to its last sentence, so the
    // space for it has to be reserved before the body is cut.
    const std::string footer = report.substr(marker + report_truncation_marker.size());
    EXPECT_TRUE(footer.starts_with("\n== Collection warnings ==\n"));
    EXPECT_TRUE(footer.ends_with("has no explicit install_group_id in V1\n"));
    EXPECT_NE(footer.find("redaction_replacements="), std::string::npos);
    EXPECT_TRUE(report.starts_with("Vireth Lumora Support Diagnostics\n"));
}

// The health route as a backend may answer it: real loopback HTTP.
TEST(BackendHealth, AnswersOfTheHealthRoute) {
    struct Case {
        std::string name;
        testing::ScriptedAnswer answer;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string warning_prefix;  // empty: no warning
    };
    // Blanks are legal between JSON tokens, so the body built from them would parse; only its size
    // can bring about the warning.
    const std::string big(10 * 1024 * 1024, ' ');
    std::vector<Case> cases;
    cases.push_back(
        {"200 with the kept keys",
         testing::http_answer(200, R"({"status":"healthy","service":"svc","extra":1,"version":"2026.9.4"})"),
         {{"status", "healthy"}, {"service", "svc"}, {"version", "2026.9.4"}},
         ""});
    // The status code is not judged: a JSON body is read the same way from a failing backend.
    cases.push_back({"500 with JSON still gives its fields",
                     testing::http_answer(500, R"({"status":"degraded"})"),
                     {{"status", "degraded"}},
                     ""});
    cases.push_back({"HTML", testing::http_answer(200, "<!doctype html><p>hi</p>"), {}, "health json unavailable: "});
    // Valid JSON of another shape gives no fields and no warning, whereas text that does not parse
    // gives a json warning.
    cases.push_back({"an array", testing::http_answer(200, "[1,2,3]"), {}, ""});
    cases.push_back({"an object without kept keys", testing::http_answer(200, R"({"other":true})"), {}, ""});
    cases.push_back({"10 MiB body",
                     testing::http_answer(200, "{\"status\":\"x\"" + big + "}"),
                     {},
                     "health json unavailable: the answer is larger than 65536 bytes"});
    // A missing answer is reported with the request prefix, which tells transport trouble from
    // trouble with the content.
    cases.push_back(
        {"no answer within the limit", testing::ScriptedAnswer{"", false}, {}, "health request unavailable: "});
    // The redirect's own body `{}` is what gets read, hence no fields and no warning, and the
    // request count below stays at one.
    cases.push_back({"a redirect is not followed",
                     testing::ScriptedAnswer{"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/api/health\r\n"
                                             "Content-Length: 2\r\n\r\n{}"},
                     {},
                     ""});
    for (auto& c : cases) {
        // A new server for each case, so that requests() holds only what this case sent. The
        // answer must be queued before the call, which waits for it.
        testing::ScriptedHttpServer server;
        server.push(c.answer);
        const auto section = collect_backend_health(server.port());
        EXPECT_EQ(section.port, server.port()) << c.name;
        EXPECT_EQ(section.fields, c.fields) << c.name;
        if (c.warning_prefix.empty()) {
            EXPECT_FALSE(section.warning) << c.name << ": " << section.warning.value_or("");
        } else {
            ASSERT_TRUE(section.warning) << c.name;
            EXPECT_TRUE(section.warning->starts_with(c.warning_prefix)) << c.name << ": " << *section.warning;
        }
        const auto requests = server.requests();
        // Exactly one request means that nothing is retried, not even after a timeout.
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_TRUE(requests[0].starts_with("GET /api/health HTTP/1.1\r\n")) << c.name;
        // The first letter is left out so that both spellings of the header name match; the health
        // request must carry neither.
        EXPECT_EQ(requests[0].find("uthorization"), std::string::npos) << c.name;
    }
}

TEST(BackendHealth, RefusedConnectionIsARequestWarning) {
    std::uint16_t port = 0;
    {
        // The port number is copied out and the server destroyed at the end of this scope, which
        // leaves a port where the connection should be refused.
        testing::ScriptedHttpServer closed;
        port = closed.port();
    }
    const auto section = collect_backend_health(port);
    ASSERT_TRUE(section.warning);
    EXPECT_TRUE(section.warning->starts_with("health request unavailable: ")) << *section.warning;
}

// An explicit port comes first, then the one the backend reported, then the one requested. The
// steps build on the same history, so each new value must override those set before it.
TEST(BackendHealth, PortChoice) {
    RunHistory history;
    EXPECT_EQ(health_port(std::nullopt, history), std::nullopt);
    // A backend without ports counts the same as no backend.
    history.backend = BackendSummary{};
    EXPECT_EQ(health_port(std::nullopt, history), std::nullopt);
    history.backend->requested_port = 8888;
    EXPECT_EQ(health_port(std::nullopt, history), 8888);
    history.backend->reported_port = 8890;
    EXPECT_EQ(health_port(std::nullopt, history), 8890);
    EXPECT_EQ(health_port(8901, history), 8901);
}

}  // namespace
}  // namespace quon_lumora::diagnostics
