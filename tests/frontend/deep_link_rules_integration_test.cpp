// The interface's deep-link acceptance rules, run by node on the module the
// program embeds.
#include "platform/posix/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace {

using Json = nlohmann::ordered_json;

// Runs the rules script under node, handing it the embedded module as a file URL, and returns the
// JSON it prints on stdout. A failed spawn or a bad exit comes back as an object holding only
// "failure", so each test checks for its own key first and prints that reason.
Json run_rules() {
    const std::filesystem::path source(QUON_LUMORA_SOURCE_DIR);
    quon_lumora::posix::SpawnOptions spawn;
    spawn.program = "/usr/bin/node";
    spawn.args = {(source / "tests/frontend/deep_link_rules.mjs").string(),
                  "file://" + (source / "frontend/assets/deep_link.js").string()};
    // Node's own errors go straight to the test's stderr, which keeps them out of the JSON read
    // from stdout.
    spawn.stderr_mode = quon_lumora::posix::Stdio::Inherit;
    auto child = quon_lumora::posix::spawn(spawn);
    if (!child) return Json{{"failure", child.error()}};
    // Read before waiting: a child blocked on a full pipe would never exit.
    auto output = quon_lumora::posix::read_until(child->stdout_pipe.get(),
                                                 std::chrono::steady_clock::now() + std::chrono::seconds(30), 1 << 20);
    auto status = child->wait();
    if (!status || !status->success()) return Json{{"failure", "node did not run the rules"}};
    // With exceptions off, malformed output gives a discarded value, which fails the callers'
    // is_object() check instead of throwing.
    return Json::parse(output.data, nullptr, false);
}

TEST(DeepLinkRules, AcceptsOnlyWellFormedModelLinks) {
    if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    Json result = run_rules();
    ASSERT_TRUE(result.is_object() && result.contains("parsed")) << result.dump();
    const Json& parsed = result["parsed"];
    // ordered_json compares members in order, so "model" must come before "file", and a link
    // without a file must still carry an explicit null.
    EXPECT_EQ(parsed["morvane://open_from_hf?model=owner/repo"], (Json{{"model", "owner/repo"}, {"file", nullptr}}));
    EXPECT_EQ(parsed["morvane://open_from_hf/?model=owner/repo&file=sub/model.GGUF"],
              (Json{{"model", "owner/repo"}, {"file", "sub/model.GGUF"}}));
    // The scheme the desktop hands the program, by the same rules.
    EXPECT_EQ(parsed["quonlumora://open_from_hf?model=owner/repo"], (Json{{"model", "owner/repo"}, {"file", nullptr}}));
    std::size_t refused = 0;
    for (const auto& [link, outcome] : parsed.items()) {
        if (outcome.is_null()) ++refused;
    }
    // Exactly the three links above may be accepted: with 10 links, 7 must be null, and a fourth
    // accepted one would leave 6.
    EXPECT_EQ(refused, parsed.size() - 3) << parsed.dump(1);
}

TEST(DeepLinkRules, RepeatsWithinTwoSecondsAreDroppedAndTheLastOfABatchWins) {
    if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    Json result = run_rules();
    ASSERT_TRUE(result.is_object() && result.contains("opened")) << result.dump();
    EXPECT_EQ(result["first"], true);
    EXPECT_EQ(result["repeat"], true);    // well-formed, though dropped
    EXPECT_EQ(result["refused"], false);  // nothing well-formed
    const Json& opened = result["opened"];
    // Fatal on a mismatch, because the lines below index entries 0 to 2.
    ASSERT_EQ(opened.size(), 3u) << opened.dump();
    EXPECT_EQ(opened[0]["intent"], 1);
    EXPECT_EQ(opened[1]["intent"], 2);  // 2,000 ms later it counts again
    EXPECT_EQ(opened[2]["model"], "owner/b");
    // Intent numbers are not list positions: the third entry carries 4, and 3 is not among those
    // opened.
    EXPECT_EQ(opened[2]["intent"], 4);
}

TEST(DeepLinkRules, ALinkOfTheOwnSchemeThatOpensNothingIsToldAndShownCut) {
    if (!std::filesystem::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
    Json result = run_rules();
    ASSERT_TRUE(result.is_object() && result.contains("unknown")) << result.dump();
    // The mixed-case scheme is reported as it was written.
    EXPECT_EQ(result["unknown"], Json::array({"quonlumora://settings", "QuonLumora://open_from_hf?model=a--b/c"}));
    const std::string cut = result["cut"];
    // The scheme and "://" take 13 characters, so 187 more make 200 before the ellipsis.
    EXPECT_EQ(cut, "Vireth Lumora cannot open this link: quonlumora://" + std::string(187, 'x') + "\u2026");
}

}  // namespace
