#include "diagnostics/phase_log.hpp"
#include "diagnostics/state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace quon_lumora::diagnostics {
namespace {

namespace fs = std::filesystem;
using quon_lumora::testing::read_text;
using quon_lumora::testing::TempDir;
using quon_lumora::testing::write_text;

// Sets a file's modification time to `after` seconds after 2001-09-09.
void set_age_mtime(const fs::path& path, int after) { quon_lumora::testing::set_mtime(path, 1'000'000'000 + after); }

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

class PhaseLogs : public ::testing::Test {
protected:
    TempDir home;
    fs::path logs = home.path() / "lumora" / "logs";
    std::shared_ptr<DiagnosticsSnapshot> state = new_diagnostics_state(DiagnosticsOptions{
        .clock = [] { return std::uint64_t{1234}; },
        .lumora_home = home.path() / "lumora",
    });

    // An old log group of `kind` on disk, as an earlier run left it.
    fs::path plant_group(const std::string& file_name, const std::string& header_lines, int age_seconds) {
        fs::create_directories(logs);
        const auto path = logs / file_name;
        write_text(path, "# Vireth Lumora diagnostics phase log\n" + header_lines + "--- log ---\n[1][meta] old\n");
        set_age_mtime(path, age_seconds);
        return path;
    }

    static void shrink_segments(const std::shared_ptr<PhaseLogWriter>& writer, std::uint64_t bytes) {
        std::lock_guard lock(writer->mutex);
        writer->max_segment_bytes = bytes;
    }

    static std::vector<fs::path> writer_segments(const std::shared_ptr<PhaseLogWriter>& writer) {
        std::lock_guard lock(writer->mutex);
        return writer->segments;
    }
};

TEST(PhaseLogNames, FileNamesAndGroupKeys) {
    struct Case {
        SegmentOwner owner;
        std::uint64_t index;
        std::string file_name;
        std::string key;
    };
    const std::vector<Case> cases = {
        {segment_owner::Install{"install-17-1"}, 1, "install-install-17-1-s01.log", "install:install-17-1"},
        {segment_owner::Update{"update-17-2"}, 10, "update-update-17-2-s10.log", "update:update-17-2"},
        {segment_owner::Repair{"repair-17-3", "update-17-4", "update"}, 2,
         "repair-repair-17-3-update-update-17-4-s02.log", "repair:repair-17-3"},
        {segment_owner::Backend{"backend-17-5"}, 123, "backend-backend-17-5-s123.log", "backend:backend-17-5"},
        // Identity parts cannot leave the logs directory.
        {segment_owner::Install{"../../x y"}, 1, "install-.._.._x_y-s01.log", "install:../../x y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(segment_file_name(c.owner, c.index), c.file_name);
        EXPECT_EQ(group_key(c.owner), c.key);
    }
}

TEST(PhaseLogNames, AttemptFromFilename) {
    EXPECT_EQ(attempt_from_filename("install-install-1-2-s01.log", "install"), "install-1-2");
    EXPECT_EQ(attempt_from_filename("backend-backend-1-2-s12.log", "backend"), "backend-1-2");
    EXPECT_EQ(attempt_from_filename("install-abc.log", "install"), std::nullopt);
    EXPECT_EQ(attempt_from_filename("update-u-1-s01.log", "install"), std::nullopt);
    EXPECT_EQ(attempt_from_filename("install-x-s01.txt", "install"), std::nullopt);
}

TEST_F(PhaseLogs, HeadersAndLines) {
    const auto install = begin_attempt(*state, "install");
    const auto group = begin_repair_group(*state);
    const auto child = begin_repair_child(*state, group, "update");
    const auto session = begin_backend_session(*state, 8888, 4);

    const auto install_file = logs / segment_file_name(segment_owner::Install{install.attempt_id}, 1);
    EXPECT_EQ(read_text(install_file), fmt::format("# Vireth Lumora diagnostics phase log\n"
                                                   "diag_schema=1\n"
                                                   "flow=install\n"
                                                   "segment_index=1\n"
                                                   "started_at_ms=1234\n"
                                                   "attempt_id={}\n"
                                                   "--- log ---\n",
                                                   install.attempt_id));
    const auto child_file = logs / segment_file_name(segment_owner::Repair{group, child.attempt_id, "update"}, 1);
    EXPECT_EQ(read_text(child_file), fmt::format("# Vireth Lumora diagnostics phase log\n"
                                                 "diag_schema=1\n"
                                                 "flow=repair\n"
                                                 "segment_index=1\n"
                                                 "started_at_ms=1234\n"
                                                 "attempt_id={}\n"
                                                 "repair_group_id={}\n"
                                                 "child_type=update\n"
                                                 "--- log ---\n",
                                                 child.attempt_id, group));
    const auto backend_file = logs / segment_file_name(segment_owner::Backend{session.session_id}, 1);
    const std::string backend_header = fmt::format(
        "# Vireth Lumora diagnostics phase log\n"
        "diag_schema=1\n"
        "flow=backend\n"
        "segment_index=1\n"
        "started_at_ms=1234\n"
        "attempt_id={0}\n"
        "backend_session_id={0}\n"
        "backend_kind=managed\n"
        "--- log ---\n",
        session.session_id);
    EXPECT_EQ(read_text(backend_file), backend_header);

    append_phase_line(session.writer, "meta", "starting");
    append_phase_line(session.writer, "stdout", "a\r\nb\r");
    append_phase_line(session.writer, "stderr", std::string(16'385, 'x'));
    append_phase_line(session.writer, "error", std::string(16'384, 'y'));
    EXPECT_EQ(read_text(backend_file), backend_header +
                                           "[1234][meta] starting\n"
                                           "[1234][stdout] a\nb\n"
                                           "[1234][stderr] " +
                                           std::string(16'384, 'x') + " [line truncated]\n[1234][error] " +
                                           std::string(16'384, 'y') + "\n");

    struct stat info {};
    ASSERT_EQ(::stat(logs.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(backend_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const auto history = clone_snapshot(*state);
    EXPECT_EQ(history.install->log_segments, std::vector<fs::path>{install_file});
    EXPECT_EQ(history.repair_groups[0].attempts[0].log_segments, std::vector<fs::path>{child_file});
    EXPECT_EQ(history.backend->log_segments, std::vector<fs::path>{backend_file});
}

// A child's control bytes reach the log escaped, as the shell's own log
// writes them; and the folders the writer makes are private under umask 000.
TEST_F(PhaseLogs, ControlBytesAreEscapedAndNoUmaskWidensTheFolders) {
    const mode_t saved = ::umask(0);
    const auto install = begin_attempt(*state, "install");
    append_phase_line(install.writer, "stdout",
                      std::string("nul") + '\0' + "bell" + '\x07' + "esc" + '\x1b' + "[31mred" + '\x7f' + " tab\tend");
    append_phase_line(install.writer, "stderr",
                      "bad \xff"
                      " byte");
    ::umask(saved);

    const auto file = logs / segment_file_name(segment_owner::Install{install.attempt_id}, 1);
    const std::string text = read_text(file);
    EXPECT_TRUE(
        text.ends_with("[1234][stdout] nul\\x00bell\\x07esc\\x1b[31mred\\x7f tab\tend\n"
                       "[1234][stderr] bad \\xff byte\n"))
        << text;
    for (const fs::path& folder : {home.path() / "lumora", logs}) {
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(PhaseLogs, RotatesExactlyAtTheSegmentLimit) {
    const auto log = begin_attempt(*state, "install");
    const auto first = logs / segment_file_name(segment_owner::Install{log.attempt_id}, 1);
    const auto header_bytes = fs::file_size(first);
    // "[1234][stdout] " + text + "\n"
    constexpr std::uint64_t framing = 16;
    constexpr std::uint64_t full_line = framing + 16'384;
    std::uint64_t room = phase_log_segment_bytes - header_bytes;
    std::uint64_t full_lines = room / full_line;
    std::uint64_t rest = room - full_lines * full_line;
    if (rest < framing) {
        --full_lines;
        rest += full_line;
    }
    for (std::uint64_t i = 0; i < full_lines; ++i) append_phase_line(log.writer, "stdout", std::string(16'384, 'a'));
    append_phase_line(log.writer, "stdout", std::string(rest - framing, 'b'));
    EXPECT_EQ(fs::file_size(first), phase_log_segment_bytes);
    EXPECT_EQ(writer_segments(log.writer).size(), 1u);

    append_phase_line(log.writer, "stdout", "c");
    EXPECT_EQ(fs::file_size(first), phase_log_segment_bytes);
    const auto second = logs / segment_file_name(segment_owner::Install{log.attempt_id}, 2);
    const std::string content = read_text(second);
    EXPECT_TRUE(content.starts_with("# Vireth Lumora diagnostics phase log\n"));
    EXPECT_NE(content.find("segment_index=2\n"), std::string::npos);
    EXPECT_TRUE(content.ends_with("--- log ---\n[1234][stdout] c\n")) << content;
    EXPECT_EQ(clone_snapshot(*state).install->log_segments, (std::vector<fs::path>{first, second}));
}

TEST_F(PhaseLogs, KeepsTheNewestThreeSegments) {
    const auto log = begin_attempt(*state, "update");
    const SegmentOwner owner = segment_owner::Update{log.attempt_id};
    const std::string big(16'384, 'z');
    // Four rotations at the real 5 MiB limit.
    while (true) {
        {
            std::lock_guard lock(log.writer->mutex);
            if (log.writer->segment_index == 5) break;
        }
        append_phase_line(log.writer, "stdout", big);
    }
    EXPECT_EQ(names_in(logs), (std::vector<std::string>{segment_file_name(owner, 3), segment_file_name(owner, 4),
                                                        segment_file_name(owner, 5)}));
    const std::vector<fs::path> kept{logs / segment_file_name(owner, 3), logs / segment_file_name(owner, 4),
                                     logs / segment_file_name(owner, 5)};
    EXPECT_EQ(writer_segments(log.writer), kept);
    EXPECT_EQ(clone_snapshot(*state).update->log_segments, kept);
}

TEST_F(PhaseLogs, RetentionKeepsFiveOtherGroupsOfTheKind) {
    for (int i = 0; i < 6; ++i) {
        const std::string id = fmt::format("install-100-{}", i);
        plant_group(fmt::format("install-{}-s01.log", id), fmt::format("flow=install\nattempt_id={}\n", id), i * 10);
    }
    // Another kind is never counted nor deleted.
    plant_group("update-update-1-1-s01.log", "flow=update\nattempt_id=update-1-1\n", 0);

    const auto log = begin_attempt(*state, "install");
    auto names = names_in(logs);
    EXPECT_EQ(std::ranges::count(names, "install-install-100-0-s01.log"), 0);
    for (int i = 1; i < 6; ++i)
        EXPECT_EQ(std::ranges::count(names, fmt::format("install-install-100-{}-s01.log", i)), 1);
    EXPECT_EQ(std::ranges::count(names, "update-update-1-1-s01.log"), 1);
    EXPECT_EQ(std::ranges::count(names, segment_file_name(segment_owner::Install{log.attempt_id}, 1)), 1);

    // A second segment runs no retention, however many groups there are.
    plant_group("install-install-100-9-s01.log", "flow=install\nattempt_id=install-100-9\n", 1);
    shrink_segments(log.writer, 1);
    append_phase_line(log.writer, "meta", "rotate");
    names = names_in(logs);
    EXPECT_EQ(std::ranges::count_if(names, [](const std::string& n) { return n.starts_with("install-install-100-"); }),
              6);
    EXPECT_EQ(writer_segments(log.writer).size(), 2u);
}

TEST_F(PhaseLogs, RetentionNeverDeletesTheGroupBeingWritten) {
    const std::string group = "repair-100-1";
    plant_group(fmt::format("{}-install-install-100-2-s01.log", "repair-" + group),
                fmt::format("flow=repair\nattempt_id=install-100-2\nrepair_group_id={}\nchild_type=install\n", group),
                0);
    for (int i = 0; i < 5; ++i) {
        const std::string other = fmt::format("repair-200-{}", i);
        plant_group(fmt::format("repair-{}-update-update-200-{}-s01.log", other, i),
                    fmt::format("flow=repair\nrepair_group_id={}\n", other), 100 + i);
    }
    begin_repair_child(*state, group, "update");
    const auto names = names_in(logs);
    EXPECT_EQ(names.size(), 7u);
    EXPECT_EQ(std::ranges::count(names, "repair-repair-100-1-install-install-100-2-s01.log"), 1);
}

TEST_F(PhaseLogs, SymlinkedLogsAreNeitherReadNorDeleted) {
    const auto outside = home.path() / "outside.log";
    write_text(outside, "# Vireth Lumora diagnostics phase log\nflow=install\nattempt_id=install-1-1\n--- log ---\n");
    set_age_mtime(outside, 0);
    fs::create_directories(logs);
    const auto link = logs / "install-install-1-1-s01.log";
    fs::create_symlink(outside, link);
    for (int i = 0; i < 6; ++i) {
        const std::string id = fmt::format("install-300-{}", i);
        plant_group(fmt::format("install-{}-s01.log", id), fmt::format("flow=install\nattempt_id={}\n", id), 50 + i);
    }
    std::vector<std::string> warnings;
    const auto entries = scan_phase_logs_in_dir(logs, warnings);
    EXPECT_EQ(entries.size(), 6u);
    EXPECT_EQ(warnings, std::vector<std::string>{"ignored phase log symlink: " + link.string()});

    begin_attempt(*state, "install");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(logs / "install-install-300-0-s01.log"));
}

TEST_F(PhaseLogs, RotationRefusesToDeleteThroughAPlantedSymlink) {
    const auto log = begin_attempt(*state, "install");
    const SegmentOwner owner = segment_owner::Install{log.attempt_id};
    shrink_segments(log.writer, 1);
    append_phase_line(log.writer, "meta", "two");
    append_phase_line(log.writer, "meta", "three");
    // Segment 1 is replaced by a link to a file that must survive.
    const auto victim = home.path() / "victim.log";
    write_text(victim, "precious");
    const auto first = logs / segment_file_name(owner, 1);
    fs::remove(first);
    fs::create_symlink(victim, first);

    append_phase_line(log.writer, "meta", "four");
    EXPECT_TRUE(fs::is_symlink(first));
    EXPECT_EQ(read_text(victim), "precious");
    const std::vector<fs::path> kept{logs / segment_file_name(owner, 2), logs / segment_file_name(owner, 3),
                                     logs / segment_file_name(owner, 4)};
    EXPECT_EQ(writer_segments(log.writer), kept);
    EXPECT_EQ(clone_snapshot(*state).install->log_segments, kept);
}

TEST_F(PhaseLogs, GuardedDeletion) {
    fs::create_directories(logs / "nested");
    const auto other_dir = home.path() / "elsewhere";
    fs::create_directories(other_dir);
    const auto linked_dir = home.path() / "linked-logs";
    fs::create_directory_symlink(other_dir, linked_dir);
    const auto target = home.path() / "target.log";
    write_text(target, "t");

    struct Case {
        std::string name;
        fs::path path;
        bool deleted;
    };
    const std::vector<Case> cases = {
        {"a phase log in the directory", logs / "install-a-s01.log", true},
        {"every kind's prefix", logs / "backend-b-s01.log", true},
        {"a symbolic link", logs / "update-link-s01.log", false},
        {"a nested directory", logs / "nested" / "install-n-s01.log", false},
        {"another directory", other_dir / "install-o-s01.log", false},
        {"a directory reached through a link", linked_dir / "install-o2-s01.log", false},
        {"not a phase log name", logs / "tauri.log", false},
        {"wrong suffix", logs / "install-a-s01.txt", false},
        {"name that is not UTF-8", logs / "install-\xff-s01.log", false},
    };
    for (const auto& c : cases) {
        if (c.name == "a symbolic link") {
            fs::create_symlink(target, c.path);
        } else {
            write_text(c.path, "x");
        }
        safe_delete_phase_log(logs, c.path);
        EXPECT_EQ(!fs::exists(fs::symlink_status(c.path)), c.deleted) << c.name;
    }
    EXPECT_TRUE(fs::exists(target));
    // The relative form names the file inside the logs directory.
    write_text(logs / "install-rel-s01.log", "x");
    safe_delete_phase_log(logs, "install-rel-s01.log");
    EXPECT_FALSE(fs::exists(logs / "install-rel-s01.log"));
}

TEST_F(PhaseLogs, LinkedLogsDirectoryOrSegmentDisablesTheWriter) {
    const auto real = home.path() / "real-logs";
    fs::create_directories(real);
    fs::create_directories(logs.parent_path());
    fs::create_directory_symlink(real, logs);
    const auto log = begin_attempt(*state, "install");
    ASSERT_TRUE(log.writer->disabled);
    EXPECT_EQ(log.writer->disabled_reason,
              "failed to create diagnostics log dir: refusing diagnostics logs dir symlink");
    EXPECT_TRUE(fs::is_empty(real));

    fs::remove(logs);
    fs::create_directories(logs);
    const auto target = home.path() / "target";
    write_text(target, "keep");
    const SegmentOwner owner = segment_owner::Install{"install-5-5"};
    const auto planted = logs / segment_file_name(owner, 1);
    fs::create_symlink(target, planted);
    const auto writer = new_phase_log_writer(*state, owner, "install", 5, std::nullopt);
    ASSERT_TRUE(writer->disabled);
    EXPECT_EQ(writer->disabled_reason, "refusing to write diagnostics phase log through symlink: " + planted.string());
    append_phase_line(writer, "meta", "never");
    EXPECT_EQ(read_text(target), "keep");
}

TEST_F(PhaseLogs, ScanReconstructsMetadataFromHeadersAndNames) {
    fs::create_directories(logs);
    write_text(logs / "repair-repair-5-6-install-install-5-7-s01.log", "");
    write_text(logs / "repair-repair-5-8-update-update-5-9-s02.log", "no header here\n");
    write_text(logs / "install-abc.log", "attempt_id=abc\n");
    write_text(logs / "backend-backend-9-9-s03.log", "");
    write_text(logs / "update-x.log", "");  // nothing to name its attempt
    write_text(logs / "install-hdr-s07.log",
               "# title\nflow = install \nsegment_index=+4\nstarted_at_ms=77\nattempt_id=install-h\n--- log ---\n"
               "attempt_id=ignored-after-the-marker\n");
    write_text(logs / "notes.txt", "ignored");
    ASSERT_EQ(::mkfifo((logs / "update-fifo-s01.log").c_str(), 0600), 0);
    fs::create_directory(logs / "install-dir-s01.log");
    set_age_mtime(logs / "install-abc.log", 5);

    std::vector<std::string> warnings;
    auto entries = scan_phase_logs_in_dir(logs, warnings);
    std::ranges::sort(entries, {}, &PhaseLogMeta::path);
    std::map<std::string, PhaseLogMeta> by_name;
    for (const auto& entry : entries) by_name[entry.path.filename().string()] = entry;
    ASSERT_EQ(by_name.size(), 5u);
    EXPECT_EQ(by_name["repair-repair-5-6-install-install-5-7-s01.log"].group_key, "repair:repair-5-6");
    EXPECT_EQ(by_name["repair-repair-5-6-install-install-5-7-s01.log"].kind, "repair");
    EXPECT_EQ(by_name["repair-repair-5-8-update-update-5-9-s02.log"].group_key, "repair:repair-5-8");
    EXPECT_EQ(by_name["repair-repair-5-8-update-update-5-9-s02.log"].segment_index, 2u);
    const auto& no_suffix = by_name["install-abc.log"];
    EXPECT_EQ(no_suffix.group_key, "install:abc");
    EXPECT_EQ(no_suffix.segment_index, 1u);
    EXPECT_EQ(no_suffix.started_at_ms, 1'000'000'005'000u);
    EXPECT_EQ(no_suffix.modified_ms, 1'000'000'005'000u);
    EXPECT_EQ(by_name["backend-backend-9-9-s03.log"].group_key, "backend:backend-9-9");
    EXPECT_EQ(by_name["backend-backend-9-9-s03.log"].segment_index, 3u);
    const auto& with_header = by_name["install-hdr-s07.log"];
    EXPECT_EQ(with_header.group_key, "install:install-h");
    EXPECT_EQ(with_header.segment_index, 4u);
    EXPECT_EQ(with_header.started_at_ms, 77u);

    std::ranges::sort(warnings);
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "could not reconstruct phase log metadata: " + (logs / "install-dir-s01.log").string(),
                            "could not reconstruct phase log metadata: " + (logs / "update-fifo-s01.log").string(),
                            "could not reconstruct phase log metadata: " + (logs / "update-x.log").string(),
                        }));

    std::vector<std::string> missing;
    EXPECT_TRUE(scan_phase_logs_in_dir(home.path() / "absent", missing).empty());
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_TRUE(missing[0].starts_with("phase log dir unavailable: ")) << missing[0];
}

TEST_F(PhaseLogs, ReportGroupsFromLiveStateAndDisk) {
    plant_group("update-update-1-1-s01.log", "flow=update\nsegment_index=1\nstarted_at_ms=10\nattempt_id=update-1-1\n",
                0);
    plant_group("update-update-2-2-s02.log", "flow=update\nsegment_index=2\nstarted_at_ms=20\nattempt_id=update-2-2\n",
                0);
    plant_group("update-update-2-2-s01.log", "flow=update\nsegment_index=1\nstarted_at_ms=20\nattempt_id=update-2-2\n",
                0);
    plant_group("backend-backend-3-3-s01.log", "flow=backend\nbackend_session_id=backend-3-3\n", 0);
    const auto install = begin_attempt(*state, "install");
    record_attached_external_backend(*state, 8890);

    std::vector<std::string> warnings;
    const auto groups = collect_phase_groups(clone_snapshot(*state), warnings, logs);
    EXPECT_TRUE(warnings.empty());
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].label, "install:" + install.attempt_id);
    EXPECT_EQ(groups[0].source, "live-state");
    EXPECT_EQ(groups[0].files.size(), 1u);
    EXPECT_EQ(groups[1].label, "backend:attached_external");
    EXPECT_EQ(groups[1].source, "live-state");
    EXPECT_TRUE(groups[1].files.empty());
    EXPECT_TRUE(groups[1].note.has_value());
    EXPECT_EQ(groups[2].label, "update:update-2-2");
    EXPECT_EQ(groups[2].source, "disk-fallback");
    EXPECT_EQ(groups[2].note, "reconstructed from phase-log headers/filenames");
    EXPECT_EQ(groups[2].files,
              (std::vector<fs::path>{logs / "update-update-2-2-s01.log", logs / "update-update-2-2-s02.log"}));
}

TEST_F(PhaseLogs, ReportGroupsOfEarlierInstallsAndRepairs) {
    std::vector<AttemptLog> installs;
    for (int i = 0; i < 6; ++i) installs.push_back(begin_attempt(*state, "install"));
    const auto group = begin_repair_group(*state);
    begin_repair_child(*state, group, "install");
    begin_repair_child(*state, group, "update");
    begin_backend_session(*state, 8888, 1);

    std::vector<std::string> warnings;
    const auto groups = collect_phase_groups(clone_snapshot(*state), warnings, logs);
    std::vector<std::string> labels;
    for (const auto& g : groups) labels.push_back(g.label + " " + g.source);
    const auto history = clone_snapshot(*state);
    std::vector<std::string> expected;
    for (int i = 1; i < 5; ++i) expected.push_back("install:" + installs[i].attempt_id + " live-state-history");
    expected.push_back("install:" + installs[5].attempt_id + " live-state");
    expected.push_back("repair:" + group + " live-state");
    expected.push_back("backend:" + *history.backend->session_id + " live-state");
    EXPECT_EQ(labels, expected);
    EXPECT_EQ(groups[5].files.size(), 2u);
    EXPECT_EQ(groups[0].note, "previous linked install attempt retained in memory");
}

}  // namespace
}  // namespace quon_lumora::diagnostics
