// The path policy over a real tree built here: links, special files,
// device paths, every rule's refusals and the protected folders.
#include "native_files/native_path_policy.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fmt/format.h>

namespace quon_lumora::native_files::native_path_policy {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;
using Op = NativePathOperation;

constexpr const char* symlink_text = "Symlink paths are not supported for native intake.";
constexpr const char* device_text = "Device and virtual filesystem paths are not supported.";
constexpr const char* sensitive_text = "Sensitive system or application folders cannot be linked as document sources.";
constexpr const char* home_text = "The entire home folder cannot be linked as a document source.";

class PolicyTree : public ::testing::Test {
protected:
    TempDir tree{"ql-policy"};
    fs::path home = tree / "home";
    PolicyRoots roots;

    void SetUp() override {
        fs::create_directories(home / "Documents");
        roots.home = home.string();
        roots.data_dir = (home / ".local" / "share").string();
        roots.config_dir = (home / ".config").string();
    }

    std::string error_of(const Result<ClassifiedPath>& result) {
        return result ? std::string("accepted") : result.error();
    }
};

TEST_F(PolicyTree, LinksAsTheLastComponentAreRefusedAndLinkedParentsResolved) {
    write_text(tree / "real" / "model.gguf", "GGUF");
    fs::create_directory_symlink(tree / "real", tree / "via");
    fs::create_symlink(tree / "real" / "model.gguf", tree / "link.gguf");

    EXPECT_EQ(error_of(classify_native_model_path((tree / "link.gguf").string())), symlink_text);
    auto through_parent = classify_native_model_path((tree / "via" / "model.gguf").string());
    ASSERT_TRUE(through_parent) << through_parent.error();
    EXPECT_EQ(through_parent->canonical_path, (tree / "real" / "model.gguf").string());
    EXPECT_EQ(through_parent->kind, NativePathKind::Model);
    EXPECT_EQ(through_parent->allowed_operations, (std::vector{Op::ValidateModel, Op::LoadModel, Op::Reveal}));
    EXPECT_EQ(through_parent->size_bytes, 4u);

    struct stat info {};
    ASSERT_EQ(::stat((tree / "real" / "model.gguf").c_str(), &info), 0);
    EXPECT_EQ(through_parent->device_id, fmt::format("{:x}", static_cast<std::uint64_t>(info.st_dev)));
    EXPECT_EQ(through_parent->file_id, fmt::format("{:x}", static_cast<std::uint64_t>(info.st_ino)));
    EXPECT_EQ(through_parent->modified_ms,
              static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000);
}

TEST_F(PolicyTree, SpecialFilesDevicePathsAndNulBytesAreRefused) {
    ASSERT_EQ(::mkfifo((tree / "pipe.txt").c_str(), 0600), 0);
    EXPECT_EQ(error_of(classify_native_attachment_path((tree / "pipe.txt").string())),
              "Special files are not supported.");
    EXPECT_EQ(error_of(classify_native_attachment_path("/dev/null")), device_text);
    EXPECT_EQ(error_of(classify_existing_path("/proc")), device_text);
    EXPECT_EQ(error_of(classify_existing_path("/sys/kernel")), device_text);
    // Only whole components count.
    EXPECT_TRUE(reject_network_or_device_path("/devices/model.gguf"));
    EXPECT_TRUE(reject_network_or_device_path("/processes"));
    // A path that reaches /proc through a link is refused once resolved.
    fs::create_directory_symlink("/proc/self", tree / "self");
    EXPECT_EQ(error_of(classify_existing_path((tree / "self" / ".").string())), device_text);

    const std::string with_nul = (tree / "a").string() + std::string(1, '\0') + "b.txt";
    EXPECT_EQ(error_of(classify_native_attachment_path(with_nul)), "Path contains invalid NUL characters.");
    EXPECT_EQ(error_of(classify_existing_path("")), "Path is not available: No such file or directory (os error 2)");
}

TEST_F(PolicyTree, EachFileRuleRefusesWhatItDoesNotTake) {
    write_text(tree / "MODEL.GGUF", "x");
    write_text(tree / "model.gguf.part", "x");
    fs::create_directory(tree / "folder.gguf");
    write_text(tree / "table.tsv", "a\tb");
    write_text(tree / "rows.JSONL", "{}");
    write_text(tree / "Dockerfile", "FROM x");
    write_text(tree / "notes", "n");
    write_text(tree / "paper.pdf", "%PDF");

    struct Case {
        Result<ClassifiedPath> (*rule)(std::string_view);
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {classify_native_model_path, "MODEL.GGUF", "accepted"},
        {classify_native_model_path, "model.gguf.part",
         "Only .gguf model files are supported for native model intake."},
        {classify_native_model_path, "folder.gguf", "Only GGUF model files are supported for native model intake."},
        {classify_native_dataset_path, "table.tsv",
         "Unsupported training dataset type. Supported: .csv, .json, .jsonl, .parquet"},
        {classify_native_dataset_path, "rows.JSONL", "accepted"},
        {classify_native_dataset_path, "folder.gguf", "Only files can be imported as training datasets."},
        {classify_native_attachment_path, "Dockerfile", "accepted"},
        {classify_native_attachment_path, "paper.pdf", "accepted"},
        {classify_native_attachment_path, "folder.gguf", "Only files can be attached to a chat."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.rule((tree / c.name).string())), c.expected) << c.name;
    }
    EXPECT_EQ(error_of(classify_native_attachment_path((tree / "notes").string())), unsupported_attachment_message());

    auto dataset = classify_native_dataset_path((tree / "rows.JSONL").string());
    ASSERT_TRUE(dataset);
    EXPECT_EQ(dataset->allowed_operations, (std::vector{Op::DatasetImport, Op::Reveal}));
    auto attachment = classify_native_attachment_path((tree / "Dockerfile").string());
    ASSERT_TRUE(attachment);
    EXPECT_EQ(attachment->allowed_operations, (std::vector{Op::Attach, Op::Reveal}));
}

TEST_F(PolicyTree, DocumentFoldersRefuseHomeRootsAndSensitivePlaces) {
    for (auto sub : {".ssh", "Documents/.config/tool", ".local/share/app", "Library/Keychains", ".morvane/lumora",
                     "work/Bitwarden", "Documents/ok"}) {
        fs::create_directories(home / sub);
    }
    fs::create_directories(tree / "elsewhere" / "docs");
    fs::create_directory_symlink(home, tree / "home-link");

    struct Case {
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {home.string(), home_text},
        {(home / ".ssh").string(), sensitive_text},
        {(home / "Documents" / ".config" / "tool").string(), sensitive_text},
        {(home / ".local" / "share" / "app").string(), sensitive_text},
        {(home / "Library" / "Keychains").string(), sensitive_text},
        {(home / ".morvane" / "lumora").string(), sensitive_text},
        {(home / "work" / "Bitwarden").string(), sensitive_text},
        {"/", "A filesystem root cannot be linked as a document folder."},
        {"/etc", sensitive_text},
        {"/usr/share", sensitive_text},
        {"/var/tmp", sensitive_text},
        {"/opt", sensitive_text},
        // A folder above the home folder hands over everything in it.
        {tree.path().string(), sensitive_text},
        {(tree / "home-link").string(), symlink_text},
        {(tree / "elsewhere" / "docs" / "missing").string(),
         "Path is not available: No such file or directory (os error 2)"},
        {(home / "Documents" / "ok").string(), "accepted"},
        {(tree / "elsewhere" / "docs").string(), "accepted"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(classify_native_document_folder(c.path, roots)), c.expected) << c.path;
    }
    write_text(tree / "file.txt", "x");
    EXPECT_EQ(error_of(classify_native_document_folder((tree / "file.txt").string(), roots)),
              "Only folders can be linked as document sources.");

    auto linked = classify_native_document_folder((home / "Documents" / "ok").string(), roots);
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->kind, NativePathKind::DocumentFolder);
    EXPECT_TRUE(linked->is_dir);
    EXPECT_FALSE(linked->size_bytes);
    EXPECT_EQ(linked->allowed_operations, std::vector{Op::LinkDocuments});
    EXPECT_EQ(linked->display_label, "ok");
}

TEST_F(PolicyTree, TheHomeFolderIsComparedAfterResolvingLinksToo) {
    fs::create_directory_symlink(home, tree / "home-link");
    PolicyRoots linked_home = roots;
    linked_home.home = (tree / "home-link").string();
    EXPECT_EQ(error_of(classify_native_document_folder(home.string(), linked_home)), home_text);
    EXPECT_EQ(error_of(classify_native_document_folder(tree.path().string(), linked_home)), sensitive_text);
    EXPECT_EQ(error_of(classify_native_document_folder((home / "Documents").string(), linked_home)), "accepted");
}

TEST_F(PolicyTree, SystemFoldersThatHoldUserFoldersAreRefusedThemselves) {
    for (auto container : {"/home", "/mnt", "/media"}) {
        if (!fs::is_directory(container) || fs::is_symlink(container)) continue;
        EXPECT_EQ(error_of(classify_native_document_folder(container, roots)), sensitive_text) << container;
    }
}

TEST_F(PolicyTree, ArtifactsStayInsideTheirRootAndAwayFromState) {
    const fs::path lumora = home / ".morvane" / "lumora";
    write_text(lumora / "outputs" / "run1" / "README.md", "# run");
    write_text(lumora / "outputs" / "run1" / "weights.bin", "w");
    write_text(lumora / "outputs" / "auth" / "notes.md", "x");
    write_text(lumora / "outputs" / "lumora.db-wal", "x");
    write_text(lumora / "logs" / "collect.sh", "#!/bin/sh");
    write_text(lumora / "logs" / "desktop.LOG", "log");
    write_text(lumora / "exports" / "chat.json", "{}");

    struct Case {
        NativeArtifactKind kind;
        fs::path path;
        std::string expected;
    };
    const Case cases[] = {
        {NativeArtifactKind::TrainingOutput, lumora / "outputs" / "auth" / "notes.md",
         "Sensitive Vireth Lumora state cannot be registered as an artifact."},
        {NativeArtifactKind::TrainingOutput, lumora / "outputs" / "lumora.db-wal",
         "Sensitive Vireth Lumora state cannot be registered as an artifact."},
        {NativeArtifactKind::DiagnosticLog, lumora / "logs" / "collect.sh",
         "Executable artifacts cannot be registered for native open/reveal."},
        {NativeArtifactKind::TrainingOutput, lumora / "exports" / "chat.json",
         "Artifact path is outside the allowed artifact root."},
        {NativeArtifactKind::DatasetUpload, lumora / "exports" / "chat.json", "Artifact root is not available."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(classify_artifact_path(c.kind, c.path.string(), roots)), c.expected) << c.path;
    }

    auto markdown = classify_artifact_path(NativeArtifactKind::TrainingOutput,
                                           (lumora / "outputs" / "run1" / "README.md").string(), roots);
    ASSERT_TRUE(markdown) << markdown.error();
    EXPECT_EQ(markdown->allowed_operations, (std::vector{Op::Reveal, Op::Open}));
    auto folder = classify_artifact_path(NativeArtifactKind::TrainingOutput, (lumora / "outputs" / "run1").string(),
                                         roots);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->allowed_operations, std::vector{Op::Reveal});
    auto binary = classify_artifact_path(NativeArtifactKind::TrainingOutput,
                                         (lumora / "outputs" / "run1" / "weights.bin").string(), roots);
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->allowed_operations, std::vector{Op::Reveal});
    auto log = classify_artifact_path(NativeArtifactKind::DiagnosticLog, (lumora / "logs" / "desktop.LOG").string(),
                                      roots);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->allowed_operations, (std::vector{Op::Reveal, Op::Open}));

    EXPECT_EQ(error_of(classify_artifact_path(NativeArtifactKind::Export, (lumora / "exports" / "chat.json").string(),
                                              PolicyRoots{})),
              "Could not determine home directory.");
}

TEST_F(PolicyTree, AHomeBelowAStateNameCannotRegisterArtifacts) {
    const fs::path odd_home = tree / "auth" / "user";
    write_text(odd_home / ".morvane" / "lumora" / "exports" / "a.json", "{}");
    PolicyRoots odd;
    odd.home = odd_home.string();
    EXPECT_EQ(error_of(classify_artifact_path(NativeArtifactKind::Export,
                                              (odd_home / ".morvane" / "lumora" / "exports" / "a.json").string(), odd)),
              "Sensitive Vireth Lumora state cannot be registered as an artifact.");
}

TEST(Labels, ControlsBecomeSpacesBidiControlsGoAndLengthIsCapped) {
    EXPECT_EQ(sanitize_display_label("a\tb\nc.txt"), "a b c.txt");
    EXPECT_EQ(sanitize_display_label("\x01\t \xc2\x85 \x7f"), "Selected path");
    EXPECT_EQ(sanitize_display_label("  name\xc2\x9b.md  "), "name .md");
    // U+202E RIGHT-TO-LEFT OVERRIDE would show "evil\u202Etxt.exe" as "evilexe.txt".
    EXPECT_EQ(sanitize_display_label("evil\xe2\x80\xaetxt.exe"), "eviltxt.exe");
    EXPECT_EQ(sanitize_display_label("\xe2\x81\xa6\xe2\x80\x8f"), "Selected path");
    EXPECT_EQ(sanitize_display_label(std::string(200, 'x')), std::string(160, 'x'));
    std::string accents;
    for (int i = 0; i < 170; ++i) accents += "\xc3\xa9";
    std::string expected;
    for (int i = 0; i < 160; ++i) expected += "\xc3\xa9";
    EXPECT_EQ(sanitize_display_label(accents), expected);
}

TEST_F(PolicyTree, LabelsComeFromTheCanonicalName) {
    write_text(tree / "tab\there.txt", "x");
    write_text(tree / "bad\xff.txt", "x");
    auto tabbed = classify_native_attachment_path((tree / "tab\there.txt").string());
    ASSERT_TRUE(tabbed);
    EXPECT_EQ(tabbed->display_label, "tab here.txt");
    auto invalid = classify_native_attachment_path((tree / "bad\xff.txt").string());
    ASSERT_TRUE(invalid) << invalid.error();
    EXPECT_EQ(invalid->display_label, "Selected path");
}

TEST(DeviceIds, AreUnsignedSixtyFourBitHex) {
    EXPECT_EQ(device_id_text(0xfd01), "fd01");
    EXPECT_EQ(device_id_text(0xffffffff80000000ull), "ffffffff80000000");
    EXPECT_EQ(file_id_text(0), "0");
}

}  // namespace
}  // namespace quon_lumora::native_files::native_path_policy
