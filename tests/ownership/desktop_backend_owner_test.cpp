/*
 * Checks the records by which a desktop app marks a backend as its own. A claim reuses or creates
 * the id file of the install and pairs it with a fresh token; activation then writes both into a
 * JSON owner file, which can be read back, rewritten with a new port and removed. The Owner tests
 * work on real files under the fixture's home, and calls that name no home resolve to that one.
 * The OwnerFile tests need no home: they try the JSON reader, the field rules, the pid check and
 * the hex and digest helpers directly.
 */
#include "base/encoding.hpp"
#include "ownership/desktop_backend_owner.hpp"

#include "backend/process_identity.hpp"
#include "base/json_strict.hpp"
#include "platform/posix/files.hpp"
#include "support/fake_backend.hpp"
#include "support/test_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>

namespace quon_lumora::ownership::desktop_backend_owner {
namespace {

namespace fs = std::filesystem;
using testing::fake_backend::ScopedEnv;
using testing::TempDir;

// Keeps the permission bits along with setuid, setgid and sticky. A path that cannot be read gives
// 0, which fails a comparison with 0600 or 0700.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Gives a marker text on failure instead of stopping, so a failed comparison shows that the file
// could not be read.
std::string slurp(const fs::path& path) {
    return posix::read_file(path, {64 << 20, "too large"}).value_or("<unreadable>");
}

// Replaces what the file held before. The stream is a temporary that closes at the end of its
// statement, so the text is on file when the function returns.
void put(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The shortest way to write a valid id: 64 characters, all lowercase hex.
const std::string id_a(64, 'a');

class Owner : public ::testing::Test {
protected:
    fs::path share() const { return home_.path() / ".morvane" / "lumora" / "share"; }
    fs::path id_file() const { return share() / "lumora_install_id"; }
    // Sorted because a directory is listed in no fixed order; the dot of the lock file puts it
    // ahead of the id.
    std::vector<std::string> share_entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(share())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declared ahead of the variables below, so it is set up before them and torn down after them.
    quon_lumora::testing::TestHome home_;
    // Activation copies both endpoint variables into the owner file, so values from the
    // developer's shell would change the results. Tests that need one set it themselves.
    ScopedEnv hf_{"HF_ENDPOINT", std::nullopt};
    ScopedEnv hf_ds_{"HF_DATASETS_SERVER", std::nullopt};
};

TEST_F(Owner, FirstClaimCreatesThePrivateIdAndTheSecondReusesIt) {
    auto first = new_pending_owner();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->token.size(), 64u);
    EXPECT_EQ(first->token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(slurp(id_file()), first->lumora_root_id);  // exactly the id, no newline
    EXPECT_EQ(mode_of(share()), 0700u);
    EXPECT_EQ(mode_of(id_file()), 0600u);
    EXPECT_EQ(mode_of(share() / ".lumora_install_id.lock"), 0600u);
    // The exact listing also proves that no temporary file was left behind.
    EXPECT_EQ(share_entries(), (std::vector<std::string>{".lumora_install_id.lock", "lumora_install_id"}));

    auto second = new_pending_owner();
    ASSERT_TRUE(second) << second.error();
    // The id belongs to the install and stays the same, while the token belongs to a single claim
    // and must differ each time.
    EXPECT_EQ(second->lumora_root_id, first->lumora_root_id);
    EXPECT_NE(second->token, first->token);
    EXPECT_EQ(read_expected_lumora_root_id(), first->lumora_root_id);
}

TEST_F(Owner, InstallIdFileForms) {
    // A trailing newline is tolerated on reading and is not part of the id.
    put(id_file(), id_a + "\n");
    EXPECT_EQ(new_pending_owner().value().lumora_root_id, id_a);
    EXPECT_EQ(read_expected_lumora_root_id(), id_a);

    std::string upper(64, 'A');
    put(id_file(), upper);
    auto refused = new_pending_owner();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the desktop ownership id at " + id_file().string() +
                                   " is not 64 lowercase hex characters; delete that file and reopen Vireth Lumora");
    // The plain reader gives no value and no reason for a malformed id; only the claim explains
    // what is wrong.
    EXPECT_EQ(read_expected_lumora_root_id(), std::nullopt);
    EXPECT_EQ(slurp(id_file()), upper);  // never replaced

    put(id_file(), std::string(63, 'a'));
    // No tool is installed in this test, yet 63 characters are an error. The start-up step stays
    // quiet for a missing or blank id, not for a malformed one.
    EXPECT_FALSE(ensure_installed_lumora_root_id());
}

// A file with nothing but whitespace counts as having no id, so a claim may overwrite it, unlike a
// malformed one.
TEST_F(Owner, BlankIdIsReplacedOnlyWhenCreating) {
    put(id_file(), "  \n");
    // No tool installed: the start-up step neither creates nor complains.
    auto startup = ensure_installed_lumora_root_id();
    ASSERT_TRUE(startup) << startup.error();
    EXPECT_EQ(*startup, std::nullopt);
    EXPECT_EQ(slurp(id_file()), "  \n");

    auto claim = new_pending_owner();
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_EQ(slurp(id_file()), claim->lumora_root_id);
}

TEST_F(Owner, StartupCreatesTheIdOnceTheToolIsInstalled) {
    EXPECT_EQ(ensure_installed_lumora_root_id().value(), std::nullopt);
    EXPECT_FALSE(fs::exists(id_file()));
    // An empty file at this path, not even executable, is enough for the tool to count as
    // installed.
    put(home_.path() / ".morvane" / "lumora" / ".venv" / "bin" / "morvane", "");
    auto id = ensure_installed_lumora_root_id();
    // Two layers are checked: the call succeeded, and it has an id to give. Without a tool the
    // first holds and the second does not.
    ASSERT_TRUE(id && *id);
    EXPECT_EQ(read_expected_lumora_root_id(), **id);
    EXPECT_EQ(ensure_installed_lumora_root_id().value(), **id);
}

// Passing no home explicitly differs from leaving the argument out, which uses the fixture's home.
// Calls that can report an error name the cause; the others return nothing or an empty list.
TEST_F(Owner, WithoutAHome) {
    EXPECT_EQ(metadata_path(std::nullopt), std::nullopt);
    EXPECT_EQ(new_pending_owner(std::nullopt).error(), "could not resolve the home directory");
    EXPECT_EQ(ensure_installed_lumora_root_id(std::nullopt).error(), "could not resolve the home directory");
    EXPECT_EQ(read_expected_lumora_root_id(std::nullopt), std::nullopt);
    EXPECT_TRUE(recorded_hf_endpoints(std::nullopt).empty());
    EXPECT_EQ(activate_owner({"t", id_a}, 8888, 1, 42, std::nullopt).error(), "could not resolve the home directory");
}

TEST_F(Owner, ActivationWritesTheOwnerFileAndAPortUpdateRewritesIt) {
    // Surrounding blanks are trimmed from an endpoint, and the second variable, all blanks, is
    // recorded as null.
    ScopedEnv endpoint("HF_ENDPOINT", "  https://hub.example  ");
    ScopedEnv datasets("HF_DATASETS_SERVER", "   ");
    auto pending = new_pending_owner().value();
    const auto token = pending.token;
    // The numbers are the requested port, the generation and the backend's pid, as the checks on
    // the parsed file confirm.
    auto state = activate_owner(pending, 8890, 7, 4242);
    ASSERT_TRUE(state) << state.error();

    const auto run = home_.path() / ".morvane" / "lumora" / "run";
    EXPECT_EQ(state->path, run / "desktop_backend.json");
    EXPECT_EQ(metadata_path(), state->path);
    EXPECT_EQ(mode_of(run), 0700u);
    EXPECT_EQ(mode_of(state->path), 0600u);
    // Counts the directory's entries: the owner file must be the only one.
    EXPECT_EQ(std::distance(fs::directory_iterator(run), fs::directory_iterator()), 1);  // no temporary file left

    const auto text = slurp(state->path);
    EXPECT_NE(text.back(), '\n');
    auto parsed = json::parse_strict(text).value();
    std::vector<std::string> keys;
    // Collects the keys as they are stored, because their order in the file is checked as well as
    // their presence.
    for (const auto& [key, value] : parsed.items()) keys.push_back(key);
    std::vector<std::string> expected_keys{"schema_version", "kind",
                                           "token",          "token_sha256",
                                           "app_pid",        "backend_pid",
                                           "generation",     "requested_port",
                                           "port",           "lumora_root_id",
                                           "started_at_ms",  "updated_at_ms",
                                           "hf_endpoint",    "hf_datasets_server",
                                           "app_start_ticks"};
    // The backend's start ticks only when a process runs on its pid.
    const auto backend_ticks = quon_lumora::backend::process_identity::process_start_ticks(4242);
    if (backend_ticks) expected_keys.push_back("backend_start_ticks");
    EXPECT_EQ(keys, expected_keys);
    // Fixes the layout too: one key per line, indented by two spaces.
    EXPECT_NE(text.find("\n  \"kind\": \"tauri\",\n"), std::string::npos) << text;
    // The port is still unknown at activation. Only the requested one, 8890, is recorded, and a
    // later update fills this in.
    EXPECT_TRUE(parsed["port"].is_null());
    EXPECT_EQ(parsed["token"], token);
    EXPECT_EQ(parsed["token_sha256"], sha256_hex(token));
    EXPECT_EQ(parsed["app_pid"], static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(parsed["app_start_ticks"], *quon_lumora::backend::process_identity::process_start_ticks(::getpid()));
    EXPECT_EQ(parsed["backend_pid"], 4242);
    EXPECT_EQ(parsed["generation"], 7);
    EXPECT_EQ(parsed["requested_port"], 8890);
    EXPECT_EQ(parsed["started_at_ms"], parsed["updated_at_ms"]);
    EXPECT_EQ(parsed["hf_endpoint"], "https://hub.example");
    EXPECT_TRUE(parsed["hf_datasets_server"].is_null());
    // Two variables were set but one was blank, so a single endpoint comes back.
    EXPECT_EQ(recorded_hf_endpoints(), std::vector<std::string>{"https://hub.example"});

    auto read = read_metadata(state->path);
    ASSERT_TRUE(read && *read);
    // The file must give back exactly what activation holds in memory, so no field may be lost or
    // altered on the way.
    EXPECT_EQ(**read, state->metadata);
    EXPECT_TRUE(metadata_is_well_formed(**read));

    // Works on a copy, so that state keeps the original values for the comparison below.
    auto updated = *state;
    updated.metadata.port = 8891;
    updated.metadata.updated_at_ms += 5;
    ASSERT_TRUE(updated.write());
    auto reread = read_metadata(state->path).value().value();
    EXPECT_EQ(reread.port, 8891);
    // Built from the old record with two fields changed, which shows that the rewrite left the
    // token, pids, start time and the rest alone.
    auto expected = state->metadata;
    expected.port = 8891;
    expected.updated_at_ms = state->metadata.updated_at_ms + 5;
    EXPECT_EQ(reread, expected);

    remove_metadata_file(state->path);
    EXPECT_FALSE(fs::exists(state->path));
    remove_metadata_file(state->path);  // already gone: quiet
    // A missing file is a successful read with no owner in it, not an error.
    EXPECT_EQ(read_metadata(state->path).value(), std::nullopt);
    EXPECT_TRUE(recorded_hf_endpoints().empty());
}

TEST_F(Owner, OwnerVariables) {
    posix::SpawnOptions command;
    apply_owner_env(command, {"abc", id_a});
    ASSERT_TRUE(command.env);
    EXPECT_EQ(command.env->get("MORVANE_LUMORA_DESKTOP_OWNER_TOKEN"), "abc");
    EXPECT_EQ(command.env->get("MORVANE_LUMORA_DESKTOP_OWNER_KIND"), "tauri");
    // The pid handed to the child is that of this process, the one that owns the backend.
    EXPECT_EQ(command.env->get("MORVANE_LUMORA_DESKTOP_OWNER_PID"), std::to_string(::getpid()));
}

// A small well-formed record whose digest matches its token. The port and endpoints stay unset and
// appear as null in the JSON, which the replacements in the next test rely on.
DesktopBackendMetadata sample() {
    DesktopBackendMetadata m;
    m.kind = "tauri";
    m.token = "t";
    m.token_sha256 = sha256_hex("t");
    m.app_pid = 10;
    m.backend_pid = 11;
    m.generation = 3;
    m.requested_port = 8888;
    m.lumora_root_id = id_a;
    m.started_at_ms = 1;
    m.updated_at_ms = 2;
    return m;
}

TEST(OwnerFile, ReaderAcceptsAndRejects) {
    const auto base = metadata_to_json(sample());
    // Each call changes a new copy of the good text, so a case carries one defect only. The check
    // on the position names a pattern that no longer matches; the replace after it would throw.
    auto with = [&](const std::string& from, const std::string& to) {
        auto text = base;
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Any key order, unknown keys, optional keys absent.
    auto reordered = metadata_from_json(
        R"({"updated_at_ms":2,"started_at_ms":1,"lumora_root_id":")" + id_a +
        R"(","requested_port":8888,"generation":3,"backend_pid":11,"app_pid":10,"token_sha256":")" + sha256_hex("t") +
        R"(","token":"t","kind":"tauri","schema_version":1,"extra":{"x":[1]}})");
    ASSERT_TRUE(reordered) << reordered.error();
    EXPECT_EQ(*reordered, sample());
    // Whitespace after the object is fine, while other text after it, as in the list below, is
    // refused.
    EXPECT_TRUE(metadata_from_json(base + " \n\t"));

    // The numeric cases sit just outside their fields: 70000 is above the highest port, 65535, and
    // 256 is one more than a byte holds. Values are not converted either, so a port in quotes is
    // refused, and so is a generation of 3.5.
    for (const auto& bad : {
             with("\"token\": \"t\",\n", ""),                                      // required key missing
             with("\"kind\": \"tauri\"", "\"kind\": \"tauri\", \"kind\": \"x\""),  // repeated key
             with("\"port\": null", "\"port\": 70000"),
             with("\"port\": null", "\"port\": \"8888\""),
             with("\"schema_version\": 1", "\"schema_version\": 256"),
             with("\"backend_pid\": 11", "\"backend_pid\": -11"),
             with("\"generation\": 3", "\"generation\": 3.5"),
             with("\"hf_endpoint\": null", "\"hf_endpoint\": 5"),
             with("\"token\": \"t\"", "\"token\": null"),
             base + " x",
             std::string("[]"),
         }) {
        EXPECT_FALSE(metadata_from_json(bad)) << bad;
    }
}

TEST(OwnerFile, WellFormedness) {
    EXPECT_TRUE(metadata_is_well_formed(sample()));
    // Applies one change to a fresh sample, so that a refusal can only come from that change.
    auto broken = [](auto change) {
        auto m = sample();
        change(m);
        return metadata_is_well_formed(m);
    };
    EXPECT_FALSE(broken([](auto& m) { m.schema_version = 2; }));
    EXPECT_FALSE(broken([](auto& m) { m.kind = "electron"; }));
    EXPECT_FALSE(broken([](auto& m) {
        // The digest must be lowercase. The cast to unsigned char is needed because toupper is
        // undefined for negative values.
        for (auto& c : m.token_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }));
    EXPECT_FALSE(broken([](auto& m) { m.lumora_root_id.pop_back(); }));
    EXPECT_FALSE(broken([](auto& m) { m.backend_pid = 0; }));
    EXPECT_TRUE(broken([](auto& m) { m.app_pid = 0; }));  // not checked here
}

TEST(OwnerFile, PidLiveness) {
    posix::SpawnOptions options;
    options.program = "/bin/true";
    auto child = posix::spawn(options);
    ASSERT_TRUE(child);
    const auto pid = static_cast<std::uint32_t>(child->pid());
    // Waiting reaps the child. Until then its pid would still be taken by a zombie process.
    ASSERT_TRUE(child->wait());
    EXPECT_FALSE(pid_is_not_dead(pid));
    EXPECT_TRUE(pid_is_not_dead(static_cast<std::uint32_t>(::getpid())));
    // Process 1 exists but belongs to root, so an ordinary user may not signal it; being refused
    // must not be read as dead.
    EXPECT_TRUE(pid_is_not_dead(1));
    // This is 2147483648, one more than a signed 32-bit pid can hold. A pid that cannot be checked
    // counts as not dead.
    EXPECT_TRUE(pid_is_not_dead(static_cast<std::uint32_t>(INT_MAX) + 1));
}

TEST(OwnerFile, HexAndDigest) {
    // Bytes below 10 hex must keep their leading zero: 0f gives two characters, not one.
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(encoding::hex_lower(bytes), "000fa0ff");
    // The well-known published digest of abc, which ties the helper to standard SHA-256 and not
    // just to itself.
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quon_lumora::ownership::desktop_backend_owner
