// A temporary directory that is removed with everything inside it.
#pragma once

#include <filesystem>
#include <string>

namespace quon_lumora::testing {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "ql-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes a file, creating its parent directories.
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

// Sets the access and modification times of `path` itself (a link is not
// followed) to `seconds` and `nanoseconds` after the epoch.
void set_mtime(const std::filesystem::path& path, long seconds, long nanoseconds = 0);

}  // namespace quon_lumora::testing
