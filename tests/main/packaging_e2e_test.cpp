// The Debian package as scripts/package.sh makes it: its own build folder
// (build/deb) and configure line (no test switches, Debian's hardening
// flags), never this test build. scripts/test.sh brings build/deb up to date
// before the tests run, so the script only packs; when it has steps left,
// the script builds them and the deadline grows with them. The package
// is unpacked into a temporary root, checked the way the desktop and a
// Debian reviewer read it, and its headless program run from there.
#include "support/headless_driver.hpp"
#include "support/running_child.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Outcome = ProgramOutcome;

const fs::path source_dir = QUON_LUMORA_SOURCE_DIR;
// package.sh's own build folder.
const fs::path deb_build = source_dir / "build" / "deb";

Outcome run(const std::string& program, std::vector<std::string> args) { return run_to_end(program, std::move(args)); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What is left to build in package.sh's folder: ninja's steps.
int steps_to_build() {
    const Outcome dry = run("ninja", {"-C", deb_build.string(), "-n"});
    int steps = 0;
    for (const auto& line : lines_of(dry.output)) steps += line.starts_with("[") ? 1 : 0;
    return steps;
}

// A hardened optimising compile of one of our files can take half a minute
// on a loaded machine; configuring, stripping and packing take a few.
std::chrono::seconds deadline_for(int steps) { return 240s + steps * 30s; }

struct Packed {
    fs::path deb;
    std::string failure;
};

// scripts/package.sh OUT run under `umask`, its standard error shown with
// the test's, ended when it outlives `limit`. Its standard output is the
// package's path alone, so that a script can take it as it is.
Packed package_into(const fs::path& out, const std::string& umask, std::chrono::seconds limit) {
    posix::SpawnOptions spawn;
    spawn.program = "bash";
    spawn.args = {"-c",
                  "umask \"$1\" && exec \"$2\" \"$3\"",
                  "bash",
                  umask,
                  (source_dir / "scripts" / "package.sh").string(),
                  out.string()};
    auto env = posix::Environment::current();
    // The test reads lintian's verdict itself, in full.
    env.set("LINTIAN", "0");
    spawn.env = std::move(env);
    spawn.stderr_mode = posix::Stdio::Inherit;
    auto child = posix::spawn(spawn);
    if (!child) return {{}, "package.sh did not start: " + child.error()};
    auto output = posix::read_until(child->stdout_pipe.get(), std::chrono::steady_clock::now() + limit, 1 << 20);
    if (!output.ended) {
        (void)child->signal_group(SIGKILL);
        (void)child->wait();
        return {{}, fmt::format("package.sh did not finish within {} s", limit.count())};
    }
    auto status = child->wait();
    if (!status || !status->success()) {
        return {{}, "package.sh failed (" + (status ? status->to_string() : status.error()) + "): " + output.data};
    }
    const auto lines = lines_of(output.data);
    if (lines.size() != 1 || output.data != lines.front() + "\n" || !fs::is_regular_file(lines.front())) {
        return {{}, "package.sh printed more than the package's path: " + output.data};
    }
    return {lines.front(), {}};
}

// Every "QUON_LUMORA_..." string literal in the program's sources but the one
// product setting: a program that holds none of them reads no test switch.
std::set<std::string> test_switch_names() {
    std::set<std::string> names;
    const std::string_view start = "\"QUON_LUMORA_";
    for (const auto& entry : fs::recursive_directory_iterator(source_dir / "src")) {
        if (entry.path().extension() != ".cpp" && entry.path().extension() != ".hpp") continue;
        const std::string text = read_text(entry.path());
        for (auto at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
            auto end = at + 1;
            while (end < text.size() && (std::isupper(static_cast<unsigned char>(text[end])) ||
                                         std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '_')) {
                ++end;
            }
            if (end < text.size() && text[end] == '"') names.insert(text.substr(at + 1, end - at - 1));
        }
    }
    names.erase("QUON_LUMORA_RESOURCES");
    return names;
}

class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A whole second build does not fit in a test's time: it is made
        // beforehand, as scripts/test.sh does.
        if (!fs::exists(deb_build / "build.ninja")) {
            const std::string missing =
                deb_build.string() +
                " is not built: run scripts/package.sh --build-only first, as scripts/test.sh does";
            const char* skip = std::getenv("QUON_LUMORA_SKIP_PACKAGE_TEST");
            if (skip != nullptr && std::string_view(skip) == "1") {
                skipped_ = missing;
            } else {
                missing_ = missing + ", or set QUON_LUMORA_SKIP_PACKAGE_TEST=1 to skip this test";
            }
            return;
        }
        out_ = new TempDir("ql-deb");
        root_ = new TempDir("ql-root");
        steps_ = steps_to_build();
        // A builder's umask must not reach the package: the narrowest one
        // gives the package the other tests read.
        const Packed packed = package_into(out_->path(), "0077", deadline_for(steps_));
        ASSERT_TRUE(packed.failure.empty()) << packed.failure << " (" << steps_ << " steps to build)";
        deb_ = packed.deb;
        // lintian takes a while: it reads the package beside the other checks.
        lintian_ = new std::future<Outcome>(std::async(std::launch::async, [] {
            if (run("lintian", {"--version"}).code != 0) return Outcome{};
            return run("lintian", {"--fail-on", "error,warning", "--no-tag-display-limit", deb_.string()});
        }));
        ASSERT_EQ(run("dpkg-deb", {"-x", deb_.string(), root_->path().string()}).code, 0);
    }
    static void TearDownTestSuite() {
        if (lintian_ && lintian_->valid()) lintian_->wait();
        delete lintian_;
        delete out_;
        delete root_;
    }
    // Each test fails or is skipped on its own: ctest counts a test whose
    // suite's set-up failed as skipped.
    void SetUp() override {
        if (!skipped_.empty()) GTEST_SKIP() << skipped_;
        if (!missing_.empty()) FAIL() << missing_;
    }
    static fs::path root() { return root_->path(); }
    static std::string field(const std::string& name) { return run("dpkg-deb", {"-f", deb_.string(), name}).output; }

    // Why the suite is skipped, or fails before packing, when it does.
    static inline std::string skipped_;
    static inline std::string missing_;
    static inline TempDir* out_ = nullptr;
    static inline TempDir* root_ = nullptr;
    static inline fs::path deb_;
    static inline int steps_ = 0;
    static inline std::future<Outcome>* lintian_ = nullptr;
};

// Under a group-writable umask the same sources give the same bytes, and
// every entry has Debian's mode: folders 0755, files 0644, programs 0755.
TEST_F(Package, ItsBytesAndModesDoNotDependOnTheUmask) {
    ASSERT_FALSE(deb_.empty());
    TempDir other("ql-deb-0002");
    const Packed packed = package_into(other.path(), "0002", deadline_for(steps_to_build()));
    ASSERT_TRUE(packed.failure.empty()) << packed.failure;
    EXPECT_TRUE(read_text(packed.deb) == read_text(deb_)) << packed.deb << " differs from " << deb_;

    const Outcome listed = run("dpkg-deb", {"--contents", deb_.string()});
    ASSERT_EQ(listed.code, 0);
    const auto entries = lines_of(listed.output);
    ASSERT_GT(entries.size(), 20u);
    for (const auto& line : entries) {
        const std::string mode = line.substr(0, line.find(' '));
        const std::string name = line.substr(line.rfind(' ') + 1);
        const char* wanted = mode.starts_with("d")            ? "drwxr-xr-x"
                             : name.starts_with("./usr/bin/") ? "-rwxr-xr-x"
                                                              : "-rw-r--r--";
        EXPECT_EQ(mode, wanted) << line;
    }
}

// README's list of where a backend goes, as `apt show` gives it: the user's
// and the admin's folder and the variable, never the folder dpkg owns.
TEST_F(Package, ItsDescriptionNamesTheFoldersReadmeNamesForABackend) {
    ASSERT_FALSE(deb_.empty());
    // README's sentences, whatever their line breaks.
    const std::string readme = std::regex_replace(read_text(source_dir / "README.md"), std::regex("\\s+"), " ");
    std::smatch user, admin, owned;
    ASSERT_TRUE(std::regex_search(readme, user, std::regex("mkdir -p (\\S+)/backend-wheel"))) << "README.md";
    ASSERT_TRUE(std::regex_search(readme, admin, std::regex("For every user, the same under `([^`]+)`")));
    ASSERT_TRUE(std::regex_search(readme, owned, std::regex("The package owns `([^`]+)`: put nothing there")));
    ASSERT_NE(readme.find("**`QUON_LUMORA_RESOURCES`**"), std::string::npos);

    const std::string description = field("Description");
    for (const std::string& named : {user[1].str(), admin[1].str(), std::string("QUON_LUMORA_RESOURCES")}) {
        EXPECT_NE(description.find(named), std::string::npos) << named << " in\n" << description;
    }
    EXPECT_EQ(description.find(owned[1].str()), std::string::npos) << description;
}

TEST_F(Package, NamesItselfItsHomeAndWhatItDependsOn) {
    ASSERT_FALSE(deb_.empty());
    EXPECT_EQ(field("Package"), "quon-lumora\n");
    EXPECT_EQ(field("Version"), "2026.9.18\n");
    EXPECT_EQ(field("Homepage"), "https://github.com/quon-ai/vireth-lumora\n");
    const std::string depends = field("Depends");
    EXPECT_NE(depends.find("libwebkit2gtk-4.1-0"), std::string::npos) << depends;
    // Opened when first needed rather than linked, so named by hand.
    for (const char* opened : {"libcurl4", "libssl3", "libarchive13", "libnotify4"}) {
        EXPECT_NE(depends.find(opened), std::string::npos) << opened << " in " << depends;
    }
    // Sign-in, links and reveal go through the desktop's opener.
    EXPECT_NE(depends.find("xdg-utils"), std::string::npos) << depends;
    const std::string description = field("Description");
    EXPECT_TRUE(description.starts_with("Vireth Lumora Desktop App\n ")) << description;
    // The installer's Python, and pkexec for the system packages it asks for.
    EXPECT_EQ(field("Recommends"), "python3, python3-venv, pkexec\n");
}

// What tells the package's programs from a test build's: Debian's hardening,
// no test switch, and nothing the compiler noted left in them.
TEST_F(Package, ItsProgramsAreHardenedStrippedAndHoldNoTestSwitch) {
    ASSERT_FALSE(deb_.empty());
    const auto names = test_switch_names();
    // The scan finds the switches this test was written against.
    for (const char* known :
         {"QUON_LUMORA_TEST_TIMINGS", "QUON_LUMORA_TEST_UPDATER", "QUON_LUMORA_AUTOMATION_SCRIPT"}) {
        ASSERT_TRUE(names.contains(known)) << known;
    }
    for (const char* name : {"quon-lumora", "quon-lumora-headless"}) {
        SCOPED_TRACE(name);
        const fs::path program = root() / "usr/bin" / name;
        const std::string bytes = read_text(program);
        ASSERT_FALSE(bytes.empty());
        for (const auto& variable : names) EXPECT_EQ(bytes.find(variable), std::string::npos) << variable;

        // Header, segments, sections, dynamic section and symbols at once.
        const std::string elf = run("readelf", {"-h", "-l", "-S", "-d", "--dyn-syms", "-W", program.string()}).output;
        EXPECT_EQ(elf.find(" .comment "), std::string::npos) << elf;
        EXPECT_EQ(elf.find(" .symtab "), std::string::npos) << elf;
        EXPECT_EQ(elf.find(" .debug_"), std::string::npos) << elf;
        EXPECT_NE(elf.find("DYN (Position-Independent Executable file)"), std::string::npos) << elf;
        EXPECT_NE(elf.find("BIND_NOW"), std::string::npos) << elf;
        EXPECT_NE(elf.find("GNU_RELRO"), std::string::npos) << elf;
        // _FORTIFY_SOURCE: the checked variants of the C library's calls.
        EXPECT_TRUE(std::regex_search(elf, std::regex("__[a-z]+_chk@"))) << name;
    }
}

// Reproducible: nothing in the package tells when it was made. Every time
// stamp, of the archive's members and of every file in them, is the last
// commit's date (CPack writes the rest the same way from the same tree).
TEST_F(Package, EveryTimeStampIsTheLastCommitsDate) {
    ASSERT_FALSE(deb_.empty());
    const Outcome commit = run("git", {"-C", source_dir.string(), "log", "-1", "--format=%ct"});
    if (commit.code != 0) GTEST_SKIP() << "the sources are no git checkout";
    const std::time_t committed = std::stol(commit.output);
    std::tm utc{};
    gmtime_r(&committed, &utc);
    char full[32];
    std::strftime(full, sizeof full, "%Y-%m-%d %H:%M:%S", &utc);
    // As ar lists a member's date, to the minute.
    char minute[32];
    std::strftime(minute, sizeof minute, "%b %e %H:%M %Y", &utc);

    const auto members = lines_of(run("env", {"TZ=UTC", "LC_ALL=C", "ar", "tv", deb_.string()}).output);
    ASSERT_EQ(members.size(), 3u);
    for (const auto& line : members) EXPECT_NE(line.find(minute), std::string::npos) << line << " is not of " << minute;

    TempDir parts("ql-deb-parts");
    ASSERT_EQ(run_to_end("ar", {"x", deb_.string()}, parts.path()).code, 0);
    std::size_t entries = 0;
    for (const auto& member : fs::directory_iterator(parts.path())) {
        if (!member.path().filename().string().starts_with("control.tar") &&
            !member.path().filename().string().starts_with("data.tar")) {
            continue;
        }
        const Outcome listed = run("tar", {"--utc", "--full-time", "-tvf", member.path().string()});
        ASSERT_EQ(listed.code, 0) << member.path();
        for (const auto& line : lines_of(listed.output)) {
            ++entries;
            EXPECT_NE(line.find(" root/root "), std::string::npos) << line;
            EXPECT_NE(line.find(full), std::string::npos) << line << " is not of " << full;
        }
    }
    EXPECT_GT(entries, 20u);
}

TEST_F(Package, CarriesItsLicenceChangelogManualPagesAndResourceNote) {
    ASSERT_FALSE(deb_.empty());
    const fs::path doc = root() / "usr/share/doc/quon-lumora";
    const std::string copyright = read_text(doc / "copyright");
    EXPECT_TRUE(copyright.starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
    // The licence's whole text, as a continuation of the copyright file's
    // License paragraph (one blank in front, "." for an empty line).
    std::istringstream licence(read_text(source_dir / "LICENSE"));
    std::string continued;
    for (std::string line; std::getline(licence, line);) continued += line.empty() ? " .\n" : " " + line + "\n";
    EXPECT_NE(copyright.find(" The full text of the licence follows.\n .\n GNU AFFERO GENERAL PUBLIC LICENSE\n"),
              std::string::npos)
        << copyright;
    EXPECT_TRUE(copyright.ends_with(continued)) << copyright;
    for (const fs::path& gz : {doc / "changelog.gz", root() / "usr/share/man/man1/quon-lumora.1.gz",
                               root() / "usr/share/man/man1/quon-lumora-headless.1.gz"}) {
        const Outcome unpacked = run("gzip", {"-dc", gz.string()});
        EXPECT_EQ(unpacked.code, 0) << gz;
        EXPECT_FALSE(unpacked.output.empty()) << gz;
    }
    EXPECT_TRUE(run("gzip", {"-dc", (doc / "changelog.gz").string()}).output.starts_with("quon-lumora (2026.9.18) "));
    // The resource folder is not shipped empty: a note says what belongs there.
    const std::string note = read_text(root() / "usr/share/quon-lumora/resources/README");
    EXPECT_NE(note.find("install.sh"), std::string::npos) << note;
    EXPECT_NE(note.find("backend-wheel/"), std::string::npos) << note;
}

// What a Debian reviewer runs first; skipped only where lintian is missing
// (scripts/install-deps.sh installs it).
TEST_F(Package, LintianFindsNoErrorAndNoWarning) {
    ASSERT_TRUE(lintian_ && lintian_->valid());
    const Outcome checked = lintian_->get();
    if (checked.code == -1 && checked.output.empty()) GTEST_SKIP() << "lintian is not installed";
    EXPECT_EQ(checked.code, 0) << checked.output;
    EXPECT_EQ(("\n" + checked.output).find("\nE: "), std::string::npos) << checked.output;
    EXPECT_EQ(("\n" + checked.output).find("\nW: "), std::string::npos) << checked.output;
}

// The desktop finds one application under its id: the entry, the software
// centre's launchable and the windows' class name the same program.
TEST_F(Package, LaysOutTheProgramItsEntryIconsAndMetainfoUnderTheApplicationId) {
    ASSERT_FALSE(deb_.empty());
    for (const char* program : {"usr/bin/quon-lumora", "usr/bin/quon-lumora-headless"}) {
        EXPECT_EQ(fs::status(root() / program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec) << program;
    }
    EXPECT_TRUE(fs::is_directory(root() / "usr/share/quon-lumora/resources"));
    for (const char* size : {"32x32", "128x128", "256x256", "512x512"}) {
        const fs::path icon = root() / "usr/share/icons/hicolor" / size / "apps/quon-lumora.png";
        EXPECT_TRUE(read_text(icon).starts_with("\x89PNG")) << icon;
    }
    // The tray's themed glyphs, under names the self-update owns.
    for (const char* name : {"quon-lumora-tray-light", "quon-lumora-tray-dark"}) {
        const fs::path icon = root() / "usr/share/icons/hicolor/scalable/apps" / (std::string(name) + ".svg");
        EXPECT_TRUE(read_text(icon).starts_with("<svg ")) << icon;
    }
    // And the one panels recolour.
    EXPECT_TRUE(
        read_text(root() / "usr/share/icons/hicolor/symbolic/apps/quon-lumora-tray-symbolic.svg").starts_with("<svg "));
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(root() / "usr/share/applications")) {
        entries.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(entries, std::vector<std::string>{"ai.quon.lumora.desktop"});
    const fs::path entry = root() / "usr/share/applications/ai.quon.lumora.desktop";
    const std::string text = read_text(entry);
    EXPECT_NE(text.find("\nMimeType=x-scheme-handler/quonlumora;\n"), std::string::npos);
    EXPECT_NE(text.find("\nStartupWMClass=ai.quon.lumora\n"), std::string::npos);
    EXPECT_NE(text.find("\nKeywords="), std::string::npos);
    EXPECT_EQ(run("desktop-file-validate", {entry.string()}).code, 0);
    const fs::path metainfo = root() / "usr/share/metainfo/ai.quon.lumora.metainfo.xml";
    const std::string info = read_text(metainfo);
    EXPECT_NE(info.find("<project_license>AGPL-3.0-only</project_license>"), std::string::npos);
    EXPECT_NE(info.find("<launchable type=\"desktop-id\">ai.quon.lumora.desktop</launchable>"), std::string::npos);
    EXPECT_EQ(run("appstreamcli", {"validate", "--no-net", metainfo.string()}).code, 0);
    // Neither describes a chat the interface does not have.
    for (const std::string* described : {&text, &info}) {
        EXPECT_EQ(described->find("chat with"), std::string::npos) << *described;
    }
}

TEST_F(Package, TheUnpackedProgramRunsAndFindsItsResources) {
    ASSERT_FALSE(deb_.empty());
    // Data folders of the test's own, so that an installed package's
    // /usr/share/quon-lumora/resources is not found before the unpacked one.
    TempDir data_dirs("ql-data-dirs");
    HeadlessOptions options;
    options.program = (root() / "usr/bin/quon-lumora-headless").string();
    options.unset = {"QUON_LUMORA_RESOURCES"};
    options.env["XDG_DATA_DIRS"] = data_dirs.path().string();
    HeadlessApp app(options);
    EXPECT_EQ(app.call("plugin:app|version")["ok"], "2026.9.18");
    EXPECT_EQ(app.call("plugin:path|resolve_directory", Json{{"directory", 11}})["ok"],
              (root() / "usr/share/quon-lumora/resources").string());
    app.send_line(R"({"control":"describe"})");
    auto described = app.wait_line([](const Json& l) { return l.value("notice", "") == "described"; });
    ASSERT_TRUE(described);
    EXPECT_EQ((*described)["window_icon"], (Json{{"width", 256}, {"height", 256}, {"bytes", 262144}}));
}

}  // namespace
}  // namespace quon_lumora::testing
