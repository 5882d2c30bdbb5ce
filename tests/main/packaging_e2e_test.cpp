// The Debian package: built from this build tree by CPack, unpacked into a
// temporary root, checked the way the desktop reads it, and its headless
// program run from there, finding its resources inside the unpacked tree.
#include "platform/posix/process.hpp"
#include "support/headless_driver.hpp"
#include "support/running_child.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quon_lumora::testing {
namespace {

namespace fs = std::filesystem;

using Outcome = ProgramOutcome;

Outcome run(const std::string& program, std::vector<std::string> args) {
    return run_to_end(program, std::move(args));
}

std::string read_text(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        out_ = new TempDir("ql-deb");
        root_ = new TempDir("ql-root");
        const fs::path build = fs::path(QUON_LUMORA_HEADLESS_BIN).parent_path();
        Outcome packed = run("cpack", {"--config", (build / "CPackConfig.cmake").string(), "-B", out_->path().string()});
        ASSERT_EQ(packed.code, 0) << packed.output;
        for (const auto& entry : fs::directory_iterator(out_->path())) {
            if (entry.path().extension() == ".deb") deb_ = entry.path();
        }
        ASSERT_FALSE(deb_.empty()) << packed.output;
        ASSERT_EQ(run("dpkg-deb", {"-x", deb_.string(), root_->path().string()}).code, 0);
    }
    static void TearDownTestSuite() {
        delete out_;
        delete root_;
    }
    static fs::path root() { return root_->path(); }

    static inline TempDir* out_ = nullptr;
    static inline TempDir* root_ = nullptr;
    static inline fs::path deb_;
};

TEST_F(Package, NamesItselfAndDependsOnWhatItLinks) {
    ASSERT_FALSE(deb_.empty());
    EXPECT_EQ(run("dpkg-deb", {"-f", deb_.string(), "Package"}).output, "quon-lumora\n");
    EXPECT_EQ(run("dpkg-deb", {"-f", deb_.string(), "Version"}).output, "2026.9.18\n");
    const std::string depends = run("dpkg-deb", {"-f", deb_.string(), "Depends"}).output;
    EXPECT_NE(depends.find("libwebkit2gtk-4.1-0"), std::string::npos) << depends;
    EXPECT_NE(depends.find("libnotify4"), std::string::npos) << depends;
    // Opened at the first request rather than linked, so named by hand.
    EXPECT_NE(depends.find("libcurl4"), std::string::npos) << depends;
    // Sign-in, links and reveal go through the desktop's opener.
    EXPECT_NE(depends.find("xdg-utils"), std::string::npos) << depends;
    const std::string description = run("dpkg-deb", {"-f", deb_.string(), "Description"}).output;
    EXPECT_TRUE(description.starts_with("Vireth Lumora Desktop App\n ")) << description;
}

TEST_F(Package, CarriesItsLicenceChangelogManualPagesAndResourceNote) {
    ASSERT_FALSE(deb_.empty());
    const fs::path doc = root() / "usr/share/doc/quon-lumora";
    EXPECT_TRUE(read_text(doc / "copyright").starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
    // The licence's whole text, as a continuation of the copyright file's
    // License paragraph (one blank in front, "." for an empty line).
    const std::string copyright = read_text(doc / "copyright");
    std::istringstream licence(read_text(fs::path(QUON_LUMORA_SOURCE_DIR) / "LICENSE"));
    std::string continued;
    for (std::string line; std::getline(licence, line);) continued += line.empty() ? " .\n" : " " + line + "\n";
    EXPECT_NE(copyright.find(" The full text of the licence follows.\n .\n GNU AFFERO GENERAL PUBLIC LICENSE\n"),
              std::string::npos) << copyright;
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
    EXPECT_NE(read_text(root() / "usr/share/applications/quon-lumora.desktop").find("\nKeywords="), std::string::npos);
}

// What a Debian reviewer runs first; skipped only where lintian is missing
// (scripts/install-deps.sh installs it).
TEST_F(Package, LintianFindsNoErrorAndNoWarning) {
    ASSERT_FALSE(deb_.empty());
    if (run("lintian", {"--version"}).code != 0) GTEST_SKIP() << "lintian is not installed";
    const Outcome checked = run("lintian", {"--fail-on", "error,warning", "--no-tag-display-limit", deb_.string()});
    EXPECT_EQ(checked.code, 0) << checked.output;
    EXPECT_EQ(("\n" + checked.output).find("\nE: "), std::string::npos) << checked.output;
    EXPECT_EQ(("\n" + checked.output).find("\nW: "), std::string::npos) << checked.output;
}

TEST_F(Package, LaysOutTheProgramItsEntryIconsAndMetainfo) {
    ASSERT_FALSE(deb_.empty());
    for (const char* program : {"usr/bin/quon-lumora", "usr/bin/quon-lumora-headless"}) {
        EXPECT_EQ(fs::status(root() / program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec) << program;
    }
    EXPECT_TRUE(fs::is_directory(root() / "usr/share/quon-lumora/resources"));
    for (const char* size : {"32x32", "128x128", "256x256", "512x512"}) {
        const fs::path icon = root() / "usr/share/icons/hicolor" / size / "apps/quon-lumora.png";
        EXPECT_TRUE(read_text(icon).starts_with("\x89PNG")) << icon;
    }
    const fs::path entry = root() / "usr/share/applications/quon-lumora.desktop";
    EXPECT_NE(read_text(entry).find("\nMimeType=x-scheme-handler/quonlumora;\n"), std::string::npos);
    EXPECT_EQ(run("desktop-file-validate", {entry.string()}).code, 0);
    const fs::path metainfo = root() / "usr/share/metainfo/ai.quon.lumora.metainfo.xml";
    EXPECT_NE(read_text(metainfo).find("<project_license>AGPL-3.0-only</project_license>"), std::string::npos);
    EXPECT_EQ(run("appstreamcli", {"validate", "--no-net", metainfo.string()}).code, 0);
}

TEST_F(Package, TheUnpackedProgramRunsAndFindsItsResources) {
    ASSERT_FALSE(deb_.empty());
    HeadlessOptions options;
    options.program = (root() / "usr/bin/quon-lumora-headless").string();
    options.unset = {"QUON_LUMORA_RESOURCES"};
    HeadlessApp app(options);
    EXPECT_EQ(app.call("plugin:app|version")["ok"], "2026.9.18");
    EXPECT_EQ(app.call("plugin:path|resolve_directory", Json{{"directory", 11}})["ok"],
              (root() / "usr/share/quon-lumora/resources").string());
    app.send_line(R"({"control":"describe"})");
    auto described = app.wait_line([](const Json& l) { return l.value("notice", "") == "described"; });
    ASSERT_TRUE(described);
    EXPECT_EQ((*described)["window_icon"], (Json{{"width", 32}, {"height", 32}, {"bytes", 4096}}));
}

}  // namespace
}  // namespace quon_lumora::testing
