// A temporary HOME for code that runs inside the test's own process: HOME
// names it for the life of the object, and the other variables a test sets
// through it are put back when it goes, in reverse order.
#pragma once

#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quon_lumora::testing {

class TestHome {
public:
    // The HOME is the folder "home" inside a fresh temporary folder, which
    // leaves room beside it for the test's other files.
    explicit TestHome(const std::string& prefix = "ql-home");
    ~TestHome();
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    const std::filesystem::path& path() const { return home_; }
    std::filesystem::path operator/(const std::string& name) const { return home_ / name; }
    // The temporary folder that holds the HOME.
    const std::filesystem::path& dir() const { return dir_.path(); }

    // Sets (or, with none, removes) a variable until this goes away.
    void set_env(const std::string& name, std::optional<std::string> value);

private:
    TempDir dir_;
    std::filesystem::path home_;
    std::vector<std::unique_ptr<testing::fake_backend::ScopedEnv>> env_;
};

}  // namespace quon_lumora::testing
