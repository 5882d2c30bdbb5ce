/*
 * Points HOME at a fresh folder through the same set_env that tests use.
 */
#include "support/test_home.hpp"

namespace quon_lumora::testing {

TestHome::TestHome(const std::string& prefix) : dir_(prefix), home_(dir_.path() / "home") {
    std::filesystem::create_directories(home_);
    set_env("HOME", home_.string());
}

// Popping from the back makes a variable set twice end with its first value.
TestHome::~TestHome() {
    while (!env_.empty()) env_.pop_back();
}

void TestHome::set_env(const std::string& name, std::optional<std::string> value) {
    env_.push_back(std::make_unique<testing::fake_backend::ScopedEnv>(name, std::move(value)));
}

}  // namespace quon_lumora::testing
