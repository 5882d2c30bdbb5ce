#include "diagnostics/internal/tail.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace quon_lumora::diagnostics {
namespace {

namespace fs = std::filesystem;
using quon_lumora::testing::set_mtime;
using quon_lumora::testing::TempDir;
using quon_lumora::testing::write_text;

struct Tail {
    std::string body;
    std::vector<std::string> warnings;
    std::uint64_t redactions = 0;
};

Tail tail_of(const fs::path& path, std::size_t max_lines = 1000, std::uint64_t max_bytes = 204'800) {
    Tail tail;
    append_tail_section_capped(tail.body, path, "tauri.log", "local-app-log", max_lines, max_bytes, tail.warnings,
                               tail.redactions);
    return tail;
}

// The header line's value of `key`.
std::string header_value(const std::string& body, const std::string& key) {
    const std::string header = body.substr(0, body.find('\n'));
    const auto at = header.find(" " + key + "=");
    if (at == std::string::npos) return "<absent>";
    const auto start = at + key.size() + 2;
    return header.substr(start, header.find(' ', start) - start);
}

// The fenced block's content.
std::string content_of(const std::string& body) {
    const auto open = body.find("```text\n");
    const auto close = body.rfind("```\n");
    if (open == std::string::npos || close == std::string::npos || close < open + 8) return "<no block>";
    return body.substr(open + 8, close - open - 8);
}

class Tails : public ::testing::Test {
protected:
    TempDir dir;
    fs::path log = dir.path() / "tauri.log";
};

TEST_F(Tails, ByteCapKeepsTheEndAndSaysSo) {
    std::string text;
    for (int i = 0; text.size() < 300'000; ++i) text += fmt::format("line {:06} {}\n", i, std::string(400, 'x'));
    text.resize(300'000);
    write_text(log, text);
    set_mtime(log, 1'700'000'000, 123'456'789);
    const auto tail = tail_of(log);

    EXPECT_EQ(tail.body.substr(0, tail.body.find('\n')),
              fmt::format("file={} label=tauri.log source=local-app-log size_bytes=300000 mtime_ms=1700000000123 "
                          "included_bytes=204800 included_lines={} truncated=true",
                          log.string(), header_value(tail.body, "included_lines")));

    const std::string content = content_of(tail.body);
    ASSERT_TRUE(content.starts_with("[tail truncated to last 204800 bytes]\n")) << content.substr(0, 80);
    // The window starts inside a line of the file, which shows as a
    // placeholder; the file ends without a line feed, the block with one.
    const std::string window = text.substr(300'000 - 204'800);
    EXPECT_FALSE(window.starts_with("line "));
    EXPECT_EQ(content.substr(content.find('\n') + 1),
              "<redacted partial line>" + window.substr(window.find('\n')) + "\n");
    EXPECT_EQ(tail.redactions, 1u);
    EXPECT_EQ(header_value(tail.body, "included_lines"), std::to_string(1 + std::ranges::count(window, '\n') + 1));
    EXPECT_TRUE(tail.warnings.empty());
}

TEST_F(Tails, LineCapKeepsTheLastLinesAfterItsMarker) {
    std::string text;
    for (int i = 1; i <= 1500; ++i) text += fmt::format("line {}\n", i);
    write_text(log, text);
    const auto tail = tail_of(log);
    EXPECT_EQ(header_value(tail.body, "included_lines"), "1001");
    EXPECT_EQ(header_value(tail.body, "truncated"), "true");
    EXPECT_EQ(header_value(tail.body, "included_bytes"), std::to_string(text.size()));
    const std::string content = content_of(tail.body);
    EXPECT_TRUE(content.starts_with("[tail truncated to last 1000 lines]\nline 501\n")) << content.substr(0, 60);
    EXPECT_TRUE(content.ends_with("line 1500\n"));
}

TEST_F(Tails, ShapesOfLines) {
    struct Case {
        std::string name;
        std::string file;
        std::string content;
        std::string lines;
    };
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    std::string long_line(16'382, 'a');
    long_line += " " + euro + std::string(3'614, 'b');  // the euro sign straddles 16,384
    const std::vector<Case> cases = {
        {"empty file", "", "\n", "0"},
        {"carriage returns before line feeds go", "one\r\ntwo\r\n", "one\ntwo\n", "2"},
        {"a lone carriage return stays", "a\rb\n", "a\rb\n", "1"},
        {"no line feed at the end", "one\ntwo", "one\ntwo\n", "2"},
        // Nothing of the straddling character is kept: no cut word follows the blank.
        {"long line cut before the straddling character", long_line + "\nshort\n",
         std::string(16'382, 'a') + "  [line truncated]\nshort\n", "2"},
        {"ill-formed bytes become U+FFFD",
         "a\xff"
         "b\n",
         "a\xEF\xBF\xBD"
         "b\n",
         "1"},
    };
    for (const auto& c : cases) {
        write_text(log, c.file);
        const auto tail = tail_of(log);
        EXPECT_EQ(content_of(tail.body), c.content) << c.name;
        EXPECT_EQ(header_value(tail.body, "included_lines"), c.lines) << c.name;
        EXPECT_EQ(header_value(tail.body, "size_bytes"), std::to_string(c.file.size())) << c.name;
        EXPECT_EQ(header_value(tail.body, "truncated"), "false") << c.name;
    }
}

TEST_F(Tails, FilesThatAreNotReadAreUnavailable) {
    write_text(dir.path() / "real.log", "secret content\n");
    fs::create_symlink(dir.path() / "real.log", log);
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.log").c_str(), 0600), 0);
    fs::create_directories(dir.path() / "dir.log");

    const std::vector<std::pair<fs::path, std::string>> cases = {
        {log, "refusing to read symlink"},
        {dir.path() / "missing.log", "No such file or directory (os error 2)"},
        // A FIFO would block the report until someone writes to it.
        {dir.path() / "fifo.log", "not a regular file"},
        {dir.path() / "dir.log", "not a regular file"},
    };
    for (const auto& [path, reason] : cases) {
        const auto tail = tail_of(path);
        EXPECT_EQ(tail.body,
                  fmt::format("file={} label=tauri.log source=local-app-log unavailable={}\n", path.string(), reason));
        ASSERT_EQ(tail.warnings.size(), 1u);
        EXPECT_EQ(tail.warnings[0], fmt::format("{} unavailable: {}", path.string(), reason));
        EXPECT_EQ(tail.body.find("secret content"), std::string::npos);
    }
}

// A private key whose begin line lies before the window, or whose end line
// is not written yet, loses what the tail holds of it.
TEST_F(Tails, KeyBlocksCutByTheWindowAreRedacted) {
    const std::string key_body =
        "MIIEpAIBAAKCAQEA7bq3ZFRVnCut/ByTheWindow+Qx9\nb64BodyLineTwo0123456789abcdefABCDEF==\n";
    std::string head(300'000, 'h');
    head += "\n-----BEGIN RSA PRIVATE KEY-----\n";
    write_text(log, head + key_body + "-----END RSA PRIVATE KEY-----\nafter the key\n");
    auto tail = tail_of(log, 1000, key_body.size() + 50);
    std::string content = content_of(tail.body);
    EXPECT_TRUE(content.starts_with(
        fmt::format("[tail truncated to last {} bytes]\n<redacted private key>\n", key_body.size() + 50)))
        << content;
    EXPECT_TRUE(content.ends_with("\nafter the key\n")) << content;
    EXPECT_EQ(content.find("b64BodyLineTwo"), std::string::npos);
    EXPECT_EQ(tail.redactions, 1u);

    // The log ends inside a block (written half, or rotated there).
    write_text(log, "before\n-----BEGIN PRIVATE KEY-----\n" + key_body);
    tail = tail_of(log);
    EXPECT_EQ(content_of(tail.body), "before\n<redacted private key>\n");
    EXPECT_EQ(tail.redactions, 1u);

    // A whole block is left to the redaction of the report.
    const std::string whole = "-----BEGIN PRIVATE KEY-----\n" + key_body + "-----END PRIVATE KEY-----\n";
    write_text(log, whole);
    tail = tail_of(log);
    EXPECT_EQ(content_of(tail.body), whole);
    EXPECT_EQ(tail.redactions, 0u);
}

// A secret whose context the window or the line cap cut off would pass
// the report's patterns: the part that lost it goes, as a cut key body does.
TEST_F(Tails, SecretsCutByTheWindowOrTheLineCapAreRedacted) {
    const std::string header = "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJib2IifQ.c2lnbmF0dXJl\n";
    const std::string head = std::string(5'000, 'h') + "\n";
    write_text(log, head + header + "next line\n");
    // The window begins at "rization: Bearer eyJ...".
    const std::uint64_t window = header.size() - 6 + 10;
    auto tail = tail_of(log, 1000, window);
    EXPECT_EQ(content_of(tail.body),
              fmt::format("[tail truncated to last {} bytes]\n<redacted partial line>\nnext line\n", window));
    EXPECT_EQ(tail.body.find("eyJ"), std::string::npos);
    EXPECT_EQ(tail.redactions, 1u);

    // A window that begins exactly at a line keeps that line whole.
    tail = tail_of(log, 1000, header.size() + 10);
    EXPECT_EQ(content_of(tail.body),
              fmt::format("[tail truncated to last {} bytes]\n{}next line\n", header.size() + 10, header));
    EXPECT_EQ(tail.redactions, 0u);

    // The line cap cuts a URL before the "@" that marks its credentials.
    const std::string password = "PASSWORD" + std::string(20'000, 'p');
    write_text(log, "clone https://bob:" + password + "@git.example.org/repo.git now\nsecond\n");
    tail = tail_of(log);
    EXPECT_EQ(content_of(tail.body), "clone <redacted cut text> [line truncated]\nsecond\n");
    EXPECT_EQ(tail.redactions, 1u);

    // A partial line that the line cap drops takes its placeholder along.
    std::string many = std::string(100, 'x');
    for (int i = 0; i < 50; ++i) many += fmt::format("\nline {}", i);
    write_text(log, many + "\n");
    tail = tail_of(log, 10, many.size() - 20);
    const std::string content = content_of(tail.body);
    EXPECT_TRUE(content.starts_with("[tail truncated to last 10 lines]\nline 40\n")) << content;
    EXPECT_EQ(content.find("<redacted"), std::string::npos);
    EXPECT_EQ(tail.redactions, 0u);
}

class SessionLogs : public ::testing::Test {
protected:
    TempDir dir;
    fs::path server = dir.path() / "server";
    std::vector<std::string> warnings;

    fs::path plant(const std::string& name, long mtime) {
        const auto path = server / name;
        write_text(path, name + "\n");
        set_mtime(path, mtime);
        return path;
    }
};

TEST_F(SessionLogs, TheTwoNewestWin) {
    plant("server-a.log", 100);
    const auto newest = plant("server-b.log", 500);
    plant("server-c.log", 300);
    const auto second = plant("server-d.log", 400);
    plant("server-e.log", 200);
    plant("server-new.txt", 900);
    plant("client-new.log", 900);
    EXPECT_EQ(newest_server_logs_in(server, warnings), (std::vector<fs::path>{newest, second}));
    EXPECT_TRUE(warnings.empty());
}

TEST_F(SessionLogs, EqualTimesTakeTheGreaterPathFirst) {
    const auto a = plant("server-a.log", 100);
    const auto b = plant("server-b.log", 100);
    EXPECT_EQ(newest_server_logs_in(server, warnings), (std::vector<fs::path>{b, a}));
}

TEST_F(SessionLogs, RefusedEntriesAreWarnedAbout) {
    const auto kept = plant("server-kept.log", 100);
    write_text(dir.path() / "elsewhere.log", "x\n");
    fs::create_symlink(dir.path() / "elsewhere.log", server / "server-link.log");
    fs::create_directories(server / "server-dir.log");
    plant("server-tab\t.log", 900);
    plant("server-`tick`.log", 900);
    plant("server-c1\xC2\x85.log", 900);

    EXPECT_EQ(newest_server_logs_in(server, warnings), (std::vector<fs::path>{kept}));
    std::ranges::sort(warnings);
    const std::string unprintable = fmt::format("ignored backend session log with an unprintable name in {}",
                                                server.string());
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  fmt::format("ignored backend session log symlink: {}", (server / "server-link.log").string()),
                  unprintable,
                  unprintable,
                  unprintable,
                  fmt::format("ignored non-regular backend session log: {}", (server / "server-dir.log").string()),
              }));
}

TEST_F(SessionLogs, MissingDirectoryIsNoWarningButAnUnreadableOneIs) {
    EXPECT_TRUE(newest_server_logs_in(server, warnings).empty());
    EXPECT_TRUE(warnings.empty());
    write_text(server, "a file, not a directory");
    EXPECT_TRUE(newest_server_logs_in(server, warnings).empty());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              fmt::format("backend session log dir unavailable: {} (Not a directory (os error 20))", server.string()));
}

}  // namespace
}  // namespace quon_lumora::diagnostics
