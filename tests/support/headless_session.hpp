// Test helpers that run the program as a child: a private temporary HOME,
// a line reader over a child's output, and a session with the headless
// executable speaking its JSON-lines protocol.
#pragma once

#include "platform/posix/process.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quon_lumora::test {

using Json = nlohmann::ordered_json;

// A directory removed with everything in it at the end of the test.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Collects the lines a descriptor delivers, on a thread of its own.
class LineCollector {
public:
    explicit LineCollector(int fd);
    ~LineCollector();
    LineCollector(const LineCollector&) = delete;
    LineCollector& operator=(const LineCollector&) = delete;

    // The first line not yet taken that satisfies `match`, waiting up to
    // `limit`; none at the deadline or at end of output.
    std::optional<std::string> take(const std::function<bool(const std::string&)>& match,
                                    std::chrono::milliseconds limit);
    std::vector<std::string> all() const;

private:
    int fd_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<bool> taken_;
    bool ended_ = false;
};

// The environment of a child that must not touch the real home.
posix::Environment private_environment(const std::filesystem::path& home);

// quon-lumora-headless with a private HOME, driven line by line.
class HeadlessSession {
public:
    HeadlessSession();
    ~HeadlessSession();

    void send(const Json& line);
    // Sends a request with the next id and waits for its answer.
    Json request(Json line, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The next output line with key `key`.
    std::optional<Json> next_with(const std::string& key, std::chrono::milliseconds limit = std::chrono::seconds(20));
    const std::filesystem::path& home() const { return home_.path(); }

private:
    ScratchDir home_;
    posix::Child child_;
    std::unique_ptr<LineCollector> out_;
    std::unique_ptr<LineCollector> err_;
    int next_id_ = 1;
};

}  // namespace quon_lumora::test
