// Which IPC calls the GTK platform takes: only POSTs of the top-level
// document of our own page, from its origin or none, carrying this run's
// token. The cases are the requests a page, a frame in it or a page the
// window was navigated to can make.
#include "platform/gtk/gtk_ipc_gate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quon_lumora::platform::gtk {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view token = "3f9c0d6a1b2e4f5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4";
constexpr std::string_view own_page = "lumora://localhost/index.html";

struct GateCase {
    std::string name;
    std::optional<std::string_view> page_uri;
    std::optional<std::string_view> method;
    Headers headers;
    IpcVerdict expected;
};

Headers with_token(std::string value, std::optional<std::string> origin = std::string(page_origin)) {
    Headers headers{{"content-type", "application/json"}, {"x-quon-ipc-token", std::move(value)}};
    if (origin) headers.emplace_back("origin", *origin);
    return headers;
}

class IpcGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(IpcGate, Verdict) {
    const GateCase& c = GetParam();
    EXPECT_EQ(judge_ipc_call(c.page_uri, c.method, c.headers, token), c.expected);
}

const std::string right(token);

INSTANTIATE_TEST_SUITE_P(
    Requests, IpcGate,
    ::testing::Values(
        GateCase{"TheBridgesCall", own_page, "POST", with_token(right), IpcVerdict::Accepted},
        // WebKit gives a custom-scheme request no Origin at times.
        GateCase{"TheBridgesCallWithoutOrigin", own_page, "POST", with_token(right, std::nullopt),
                 IpcVerdict::Accepted},
        GateCase{"NoToken", own_page, "POST", Headers{{"origin", std::string(page_origin)}}, IpcVerdict::NoToken},
        GateCase{"WrongToken", own_page, "POST", with_token("0" + right.substr(1)), IpcVerdict::WrongToken},
        GateCase{"TokenPrefix", own_page, "POST", with_token(right.substr(0, right.size() - 1)),
                 IpcVerdict::WrongToken},
        GateCase{"TokenAndMore", own_page, "POST", with_token(right + "0"), IpcVerdict::WrongToken},
        GateCase{"EmptyToken", own_page, "POST", with_token(""), IpcVerdict::WrongToken},
        GateCase{"Get", own_page, "GET", with_token(right), IpcVerdict::WrongMethod},
        // A backend frame inside our page that learnt the token.
        GateCase{"LoopbackFrameWithTheToken", own_page, "POST", with_token(right, "http://127.0.0.1:8888"),
                 IpcVerdict::ForeignOrigin},
        GateCase{"NavigatedTopLevelPageWithTheToken", "http://localhost:8888/", "POST",
                 with_token(right, "http://localhost:8888"), IpcVerdict::NotOwnPage},
        GateCase{"NavigatedTopLevelPageClaimingOurOrigin", "http://localhost:8888/", "POST", with_token(right),
                 IpcVerdict::NotOwnPage},
        // A look-alike host that begins with our origin.
        GateCase{"LookAlikeOrigin", "lumora://localhost.example/index.html", "POST", with_token(right),
                 IpcVerdict::NotOwnPage},
        GateCase{"NoWindowOfOurs", std::nullopt, "POST", with_token(right), IpcVerdict::NotOwnPage}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return info.param.name; });

TEST(SameSecret, ComparesWholeTexts) {
    EXPECT_TRUE(same_secret("abc", "abc"));
    EXPECT_TRUE(same_secret("", ""));
    EXPECT_FALSE(same_secret("abd", "abc"));
    EXPECT_FALSE(same_secret("ab", "abc"));
    EXPECT_FALSE(same_secret("abcd", "abc"));
    EXPECT_FALSE(same_secret(std::string_view("ab\0", 3), "ab"));
}

}  // namespace
}  // namespace quon_lumora::platform::gtk
