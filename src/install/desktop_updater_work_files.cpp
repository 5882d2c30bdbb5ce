#include "install/internal/desktop_updater_work_files.hpp"

#include "base/text.hpp"
#include "install/desktop_updater_install_tree.hpp"
#include "ownership/preflight/version.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/record_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quon_lumora::install::desktop_updater {

namespace fs = std::filesystem;

namespace {

using ownership::preflight::version::parse_decimal_u64;

constexpr std::string_view work_prefix = ".desktop-update-";
// A line is at most a name, two 20-digit numbers, two blanks and the end.
constexpr std::size_t max_line_bytes = 22 + 2 * 20 + 3;
constexpr std::size_t max_record_bytes = max_recorded_work_files * max_line_bytes;

struct Entry {
    std::string name;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The threads of this process take turns; another process is kept out by
// the record's own lock.
std::mutex record_mutex;

bool is_recordable_name(std::string_view name) { return name != bundle_name && is_work_name(name, work_prefix); }

// Only whole lines of the expected shape count: a torn or forged line is
// dropped, and with it at most a file that is then never removed.
std::vector<Entry> parse_record(std::string_view text) {
    std::vector<Entry> entries;
    text::for_each_three_field_line(text, [&](const std::array<std::string_view, 3>& fields) {
        const auto device = parse_decimal_u64(fields[1]);
        const auto inode = parse_decimal_u64(fields[2]);
        if (is_recordable_name(fields[0]) && device && inode) {
            entries.push_back({std::string(fields[0]), *device, *inode});
        }
        return entries.size() < max_recorded_work_files;
    });
    return entries;
}

// Whether `dir`/`entry.name` is still the regular file recorded.
bool still_recorded(const fs::path& dir, const Entry& entry) {
    struct stat info {};
    return ::lstat((dir / entry.name).c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           static_cast<std::uint64_t>(info.st_dev) == entry.device &&
           static_cast<std::uint64_t>(info.st_ino) == entry.inode;
}

// The record, open and locked, with its entries; taken with `record_mutex`
// held.
class Record {
public:
    // None when there is none (and `create` is false), when it is not a
    // regular file of this user's, or when another process holds it.
    static std::optional<Record> open(const fs::path& dir, bool create) {
        auto file = posix::RecordFile::open(dir / work_record_name, create, posix::RecordFile::Wait::No);
        if (!file) return std::nullopt;
        Record record{std::move(*file)};
        record.entries = parse_record(record.file_.read(max_record_bytes));
        return record;
    }

    std::vector<Entry> entries;

    // Writes `entries` back, synced; an empty record is removed.
    void save() {
        std::string text;
        for (const auto& entry : entries) text += fmt::format("{} {} {}\n", entry.name, entry.device, entry.inode);
        file_.replace(text);
    }

private:
    explicit Record(posix::RecordFile file) : file_(std::move(file)) {}

    posix::RecordFile file_;
};

void strike(std::vector<Entry>& entries, std::string_view name) {
    std::erase_if(entries, [&](const Entry& entry) { return entry.name == name; });
}

}  // namespace

void record_work_file(const fs::path& dir, std::string_view name, int fd) {
    struct stat info {};
    if (!is_recordable_name(name) || ::fstat(fd, &info) != 0) return;
    std::lock_guard lock(record_mutex);
    auto record = Record::open(dir, true);
    if (!record) return;
    // Entries whose files are gone take no room; past the bound the oldest
    // make way (their files, should a run be killed, are then kept).
    std::erase_if(record->entries,
                  [&](const Entry& entry) { return entry.name == name || !still_recorded(dir, entry); });
    while (record->entries.size() >= max_recorded_work_files) record->entries.erase(record->entries.begin());
    record->entries.push_back(
        {std::string(name), static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)});
    record->save();
}

void forget_work_file(const fs::path& dir, std::string_view name) {
    std::lock_guard lock(record_mutex);
    auto record = Record::open(dir, false);
    if (!record) return;
    strike(record->entries, name);
    record->save();
}

void remove_recorded_work_files(const fs::path& dir) {
    std::lock_guard lock(record_mutex);
    auto record = Record::open(dir, false);
    if (!record) return;
    std::erase_if(record->entries, [&](const Entry& entry) {
        if (!still_recorded(dir, entry)) return true;
        remove_if_abandoned(dir / entry.name, FileId{entry.device, entry.inode});
        return !still_recorded(dir, entry);
    });
    record->save();
}

}  // namespace quon_lumora::install::desktop_updater
