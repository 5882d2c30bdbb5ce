// What the port sweep keeps of a health answer: any process may answer on a
// candidate port, so a field of another type is simply not reported, and
// only a body that is one JSON object is read at all.
#include "ownership/preflight/backend_answers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quon_lumora::ownership::preflight::backend_answers {
namespace {

// The booleans are optional, so a reported false has to stay distinct from a missing field. 65535,
// the largest 16-bit value, is still accepted, and unknown keys are passed over both at the top
// level and inside the owner.
TEST(HealthBody, EachFieldOfItsTypeIsKept) {
    auto h = read_backend_health(
        R"({"status":"healthy","version":"2026.9.4","desktop_protocol_version":1,
            "desktop_manageability_version":65535,"supports_desktop_auth":false,
            "supports_desktop_backend_ownership":true,"native_path_leases_supported":false,
            "lumora_root_id":"abc","desktop_owner":{"kind":"tauri","token_sha256":"ff","x":1},
            "desktop_auth_stale_reason":"old cli","extra":[1]})");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->version, "2026.9.4");
    EXPECT_EQ(h->desktop_protocol_version, 1);
    EXPECT_EQ(h->desktop_manageability_version, 65535);
    EXPECT_EQ(h->supports_desktop_auth, false);
    EXPECT_EQ(h->supports_desktop_backend_ownership, true);
    EXPECT_EQ(h->native_path_leases_supported, false);
    EXPECT_EQ(h->lumora_root_id, "abc");
    ASSERT_TRUE(h->desktop_owner);
    EXPECT_EQ(h->desktop_owner->kind, "tauri");
    EXPECT_EQ(h->desktop_owner->token_sha256, "ff");
    EXPECT_EQ(h->desktop_auth_stale_reason, "old cli");
}

// No value is converted: 1.0 is not an integer, 1 is not a boolean and "true" is not true. A bad
// field costs only itself, so the body as a whole still reads.
TEST(HealthBody, AFieldOfAnotherTypeIsAbsent) {
    auto h = read_backend_health(
        R"({"version":null,"desktop_protocol_version":1.0,"desktop_manageability_version":"2",
            "supports_desktop_auth":1,"supports_desktop_backend_ownership":null,
            "native_path_leases_supported":"true","lumora_root_id":["abc"],"desktop_owner":"tauri",
            "desktop_auth_stale_reason":"old cli"})");
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->version);
    EXPECT_FALSE(h->desktop_protocol_version);
    EXPECT_FALSE(h->desktop_manageability_version);
    EXPECT_FALSE(h->supports_desktop_auth);
    EXPECT_FALSE(h->supports_desktop_backend_ownership);
    EXPECT_FALSE(h->native_path_leases_supported);
    EXPECT_FALSE(h->lumora_root_id);
    EXPECT_FALSE(h->desktop_owner);
    // The reason is a proper string, yet it goes too: supports_desktop_auth was 1, which counts as
    // absent and not as false.
    EXPECT_FALSE(h->desktop_auth_stale_reason) << "kept only beside supports_desktop_auth false";
}

TEST(HealthBody, TheOwnerIsReadWholeOrNotAtAll) {
    // owner is raw JSON pasted into the body. read says whether an owner should come out at all,
    // and the two optionals are compared only when it should.
    struct Case {
        std::string owner;
        bool read;
        std::optional<std::string> kind;
        std::optional<std::string> token_sha256;
    };
    // A member that is missing or null leaves just that member empty. One of the wrong type
    // discards the owner entirely, even when the other member is good, as with "tauri" beside a
    // token_sha256 of 3.
    const Case cases[] = {
        {R"({})", true, std::nullopt, std::nullopt},
        {R"({"kind":null,"token_sha256":"ff"})", true, std::nullopt, "ff"},
        {R"({"kind":"tauri"})", true, "tauri", std::nullopt},
        {R"({"kind":"tauri","token_sha256":3})", false, std::nullopt, std::nullopt},
        {R"({"kind":false})", false, std::nullopt, std::nullopt},
        {R"(null)", false, std::nullopt, std::nullopt},
        {R"([{"kind":"tauri"}])", false, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto h = read_backend_health(R"({"lumora_root_id":"abc","desktop_owner":)" + c.owner + "}");
        ASSERT_TRUE(h) << c.owner;
        // Dropping the owner must not take its neighbours with it, so the root id is checked in
        // every case.
        EXPECT_EQ(h->lumora_root_id, "abc") << c.owner;
        ASSERT_EQ(h->desktop_owner.has_value(), c.read) << c.owner;
        // Without an owner there is nothing to dereference in the checks that follow.
        if (!c.read) continue;
        EXPECT_EQ(h->desktop_owner->kind, c.kind) << c.owner;
        EXPECT_EQ(h->desktop_owner->token_sha256, c.token_sha256) << c.owner;
    }
}

TEST(HealthBody, OnlyOneJsonObjectIsRead) {
    // Besides empty, truncated and non-object bodies, this covers a second object after the first
    // and a key given twice; neither is settled by picking one of the two.
    for (const std::string body : {"", "[]", "\"healthy\"", "{} {}", R"({"version":"1","version":"2"})", "{"}) {
        EXPECT_FALSE(read_backend_health(body)) << body;
    }
    // Surrounding white space is allowed, and an object without fields is still a valid answer.
    EXPECT_TRUE(read_backend_health(" {}\n"));
}

}  // namespace
}  // namespace quon_lumora::ownership::preflight::backend_answers
