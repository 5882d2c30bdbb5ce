// Leases while another thread keeps swapping the chosen folder or file with
// a link to something else: whatever the timing, a lease names the chosen
// object, its path and its identity alike, never the link's target and
// never the path of one and the inode of the other.
#include "native_files/native_intents.hpp"

#include "base/encoding.hpp"
#include "base/json_strict.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <thread>

namespace quon_lumora::native_files::native_intents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_text;

// Exchanges two names atomically, over and over, until destroyed.
class Swapper {
public:
    Swapper(fs::path first, fs::path second)
        : first_(std::move(first)), second_(std::move(second)), thread_([this] { run(); }) {}
    ~Swapper() {
        stop_ = true;
        thread_.join();
    }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;

    std::uint64_t swaps() const { return swaps_; }
    int error() const { return error_; }

private:
    void run() {
        while (!stop_) {
            if (::renameat2(AT_FDCWD, first_.c_str(), AT_FDCWD, second_.c_str(), RENAME_EXCHANGE) != 0) {
                error_ = errno;
                return;
            }
            ++swaps_;
        }
    }

    fs::path first_;
    fs::path second_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> swaps_{0};
    std::atomic<int> error_{0};
    std::thread thread_;
};

std::string inode_text(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return fmt::format("{:x}", static_cast<std::uint64_t>(info.st_ino));
}

Json payload_of(const std::string& lease) {
    auto bytes = encoding::base64_decode(lease.substr(0, lease.find('.')), encoding::Alphabet::UrlSafe, false).value();
    return json::parse_strict(std::string(bytes.begin(), bytes.end())).value();
}

// What one try was answered: the path and inode of a registration or a
// lease; none when the try was refused.
struct Named {
    std::string path;
    std::string file_id;
};

Named named_by_lease(const NativePathLeaseResponse& lease) {
    const Json payload = payload_of(lease.native_path_lease);
    return {payload["canonical_path"].get<std::string>(), payload["file_id"].get<std::string>()};
}

struct RaceCount {
    int tries = 0;
    int chosen_named = 0;  // tries whose every answer named the chosen path
    std::vector<std::string> mismatches;
};

// Tries until both states of the swapped name have been met (and at least
// `min_tries` tries were made), or `limit` is up. Every answer must name a
// path of `identities` with that path's own inode.
RaceCount race(const std::function<std::vector<Named>()>& ask, const std::map<std::string, std::string>& identities,
               const std::string& chosen_path, int min_tries, std::chrono::seconds limit = 20s) {
    RaceCount count;
    const auto until = std::chrono::steady_clock::now() + limit;
    const auto met_both = [&] { return count.chosen_named > 0 && count.chosen_named < count.tries; };
    while (std::chrono::steady_clock::now() < until && (count.tries < min_tries || !met_both())) {
        ++count.tries;
        const auto answers = ask();
        bool chosen = !answers.empty();
        for (const auto& named : answers) {
            chosen = chosen && named.path == chosen_path;
            auto expected = identities.find(named.path);
            if (expected == identities.end() || expected->second != named.file_id) {
                count.mismatches.push_back(fmt::format("{} with inode {}", named.path, named.file_id));
            }
        }
        if (chosen) ++count.chosen_named;
    }
    return count;
}

// The swapper ran, and no answer named one object with another's identity.
void expect_no_mismatch(const Swapper& swapper, const RaceCount& count) {
    ASSERT_EQ(swapper.error(), 0) << std::strerror(swapper.error());
    EXPECT_GT(swapper.swaps(), 0u);
    EXPECT_TRUE(count.mismatches.empty())
        << count.mismatches.size() << " in " << count.tries << " tries, first: " << count.mismatches.front();
}

class PathRace : public ::testing::Test {
protected:
    TempDir tree{"ql-race"};
    NativeIntakeState state{system_now_ms, roots()};

    PolicyRoots roots() {
        PolicyRoots roots;
        roots.home = (tree / "home").string();
        return roots;
    }
};

// Only the chosen object is ever named, with its own identity: a try that
// meets the link is refused, never answered with the link's target. The
// race was live: the chosen object was answered, and the link was met.
void expect_only_the_chosen_object(const Swapper& swapper, const RaceCount& count, int min_tries) {
    expect_no_mismatch(swapper, count);
    EXPECT_GE(count.tries, min_tries);
    EXPECT_GT(count.chosen_named, 0) << count.tries << " tries";
    EXPECT_LT(count.chosen_named, count.tries) << count.tries << " tries";
}

// What one registration named, and the lease signed for it after the
// re-validation: both meet the race.
std::vector<Named> registered_and_leased(NativeIntakeState& state, const Result<NativeIntent>& intent,
                                         NativePathOperation operation) {
    std::vector<Named> answers;
    if (!intent) return answers;
    auto entry = state.entry_for_operation(intent->path.token, operation);
    if (!entry) return answers;
    answers.push_back({entry->canonical_path, entry->file_id});
    if (auto lease = consume_native_path_token(state, intent->path.token, operation)) {
        answers.push_back(named_by_lease(*lease));
    }
    return answers;
}

constexpr int race_tries = 20000;
// Only a guard against a hang: the tries, not the time, end a race.
constexpr auto race_limit = 100s;

TEST_F(PathRace, ADocumentFolderSwappedWithALinkNeverLeasesTheLinksTargetNorAnotherFoldersIdentity) {
    const fs::path chosen = tree / "docs" / "harmless";
    const fs::path protected_folder = tree / "vault";
    fs::create_directories(chosen);
    fs::create_directories(protected_folder);
    fs::create_directories(tree / "home");
    fs::create_directory_symlink(protected_folder, tree / "docs" / "swap");
    const std::map<std::string, std::string> only_chosen = {{chosen.string(), inode_text(chosen)}};

    Swapper swapper(chosen, tree / "docs" / "swap");
    auto count = race(
        [&] {
            auto lease = state.sign_document_folder_path(chosen.string());
            return lease ? std::vector{named_by_lease(*lease)} : std::vector<Named>{};
        },
        only_chosen, chosen.string(), race_tries, race_limit);
    expect_only_the_chosen_object(swapper, count, race_tries);
}

TEST_F(PathRace, AModelSwappedWithALinkNeverLeasesTheLinksTargetNorAnotherFilesIdentity) {
    const fs::path chosen = tree / "models" / "chosen.gguf";
    const fs::path other = tree / "secret" / "other.gguf";
    write_text(chosen, "GGUF chosen");
    write_text(other, "GGUF other");
    fs::create_symlink(other, tree / "models" / "swap.gguf");
    const std::map<std::string, std::string> only_chosen = {{chosen.string(), inode_text(chosen)}};

    Swapper swapper(chosen, tree / "models" / "swap.gguf");
    auto count = race(
        [&] {
            return registered_and_leased(state, register_native_model_path(state, chosen.string()),
                                         NativePathOperation::LoadModel);
        },
        only_chosen, chosen.string(), race_tries, race_limit);
    expect_only_the_chosen_object(swapper, count, race_tries);
}

// Each try is a drop of the chosen name, its registration and a lease.
TEST_F(PathRace, ADroppedFileSwappedWithALinkIsNeverRegisteredOrLeasedAsTheLinksTarget) {
    const fs::path chosen = tree / "drops" / "chosen.csv";
    const fs::path secret = tree / "secret" / "other.csv";
    write_text(chosen, "id,text\n1,chosen\n");
    write_text(secret, "id,text\n1,secret\n");
    fs::create_symlink(secret, tree / "drops" / "swap.csv");
    const std::map<std::string, std::string> only_chosen = {{chosen.string(), inode_text(chosen)}};

    Swapper swapper(chosen, tree / "drops" / "swap.csv");
    auto count = race(
        [&] {
            state.note_dropped_paths({chosen});
            return registered_and_leased(state, register_native_dataset_path(state, chosen.string()),
                                         NativePathOperation::DatasetImport);
        },
        only_chosen, chosen.string(), race_tries, race_limit);
    expect_only_the_chosen_object(swapper, count, race_tries);
}

}  // namespace
}  // namespace quon_lumora::native_files::native_intents
