/*
 * Takes a newer release of the desktop program through three calls made in this order: check,
 * download, install. The check asks the endpoints and keeps the offered release in the shared
 * state; the download streams its archive to disk and makes it the prepared bundle only once the
 * signature holds; the install verifies that bundle again and hands its open descriptor to
 * install_archive. `mutex` guards the state's fields and is held briefly, `files_mutex` guards the
 * bundle's files on disk. Where both are held, `files_mutex` is taken first. A bundle still on
 * disk from an earlier run is picked up by the next check.
 */
#include "install/desktop_updater.hpp"

#include "base/http_client.hpp"
#include "base/json_strict.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "install/desktop_update_policy.hpp"
#include "install/desktop_updater_install_tree.hpp"
#include "install/desktop_updater_signature.hpp"
#include "install/internal/desktop_updater_work_files.hpp"
#include "ownership/probe.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/modes.hpp"
#include "platform/posix/process.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace quon_lumora::install::desktop_updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view metadata_name = ".desktop-update-bundle.json";
constexpr std::string_view signature_name = ".desktop-update-bundle.sig";
// The two record names above begin with this prefix as well, so the prefix alone does not mark a
// file as an unfinished work file.
constexpr std::string_view temp_prefix = ".desktop-update-";

// A new ".desktop-update-XXXXXX" file (0600) that is removed unless kept.
// It is entered in the backend home's record of work files while it exists
// under that name, so the clean-up after a killed run knows it for ours.
class TempFile {
public:
    // Locked while it is ours, so that another run's clean-up keeps it.
    static Result<TempFile> create(const fs::path& dir) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::string pattern = (dir / temp_prefix).string() + "XXXXXX";
            // mkostemp replaces the six X's inside `pattern`, so afterwards it holds the real file
            // name that becomes `path_`.
            posix::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
            if (!fd) return fail(fmt::format("{}: {}", dir.string(), posix::errno_text(errno)));
            // A file reported as taken is given up without unlinking it: no TempFile owns it yet,
            // and its descriptor closes as the loop goes on to a new name.
            if (claim_new(fd.get()) == Claim::Taken) continue;
            TempFile file;
            file.fd_ = std::move(fd);
            file.path_ = pattern;
            record_work_file(dir, file.path_.filename().string(), file.fd_.get());
            return file;
        }
        return fail(fmt::format("{}: no temporary file could be made", dir.string()));
    }
    TempFile() = default;
    // The path is exchanged rather than moved because an empty `path_` is what marks an object as
    // owning nothing. A source left with its old path would unlink the file when it is destroyed.
    TempFile(TempFile&& other) noexcept : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}
    TempFile& operator=(TempFile&& other) noexcept {
        remove();
        fd_ = std::move(other.fd_);
        path_ = std::exchange(other.path_, {});
        return *this;
    }
    ~TempFile() { remove(); }

    int fd() const { return fd_.get(); }
    const fs::path& path() const { return path_; }
    // Renames the file over `target`; it is no longer ours afterwards.
    Status rename_to(const fs::path& target) {
        // After a failed rename `path_` is still set, so the destructor removes the file. After a
        // successful one the path is cleared first and the descriptor closed last.
        if (::rename(path_.c_str(), target.c_str()) != 0) return fail(posix::errno_text(errno));
        forget();
        fd_.reset();
        return {};
    }

private:
    void remove() {
        if (!path_.empty()) ::unlink(path_.c_str());
        forget();
        fd_.reset();
    }
    // Struck while still locked, so no clean-up takes the name meanwhile.
    void forget() {
        if (!path_.empty()) forget_work_file(path_.parent_path(), path_.filename().string());
        path_.clear();
    }
    posix::UniqueFd fd_;
    fs::path path_;
};

// Clears the downloading flag however the download ends.
class DownloadingFlag {
public:
    // The caller must already have set `downloading` under the lock; this object only sees to its
    // clearing.
    explicit DownloadingFlag(DesktopUpdate& state) : state_(&state) {}
    DownloadingFlag(const DownloadingFlag&) = delete;
    DownloadingFlag& operator=(const DownloadingFlag&) = delete;
    ~DownloadingFlag() {
        // Null after clear_locked. By the time this destructor runs another download may have set
        // the flag anew, and clearing it a second time would let a further one start beside it.
        if (state_ == nullptr) return;
        std::lock_guard lock(state_->mutex);
        state_->downloading = false;
    }
    // Clears it now, under the caller's lock.
    void clear_locked() {
        state_->downloading = false;
        state_ = nullptr;
    }

private:
    DesktopUpdate* state_;
};

// HTTPS to any host, plain HTTP only to a loopback host. The same test is given to the HTTP client
// for redirects, so an HTTPS address cannot lead on to a plain HTTP one elsewhere.
bool is_allowed_url(std::string_view text) {
    auto parsed = url::parse(text);
    return parsed && (parsed->scheme == "https" || (parsed->scheme == "http" && url::is_loopback_host(*parsed)));
}

std::string status_text(long status) {
    const auto code = static_cast<unsigned>(status);
    return fmt::format("{} {}", code, ownership::desktop_backend_owner::http_reason_phrase(code));
}

// Looks at the first `count` characters and ignores what follows, so a caller can pass the rest of
// a longer text: "20T10" with a count of 2 passes. A text shorter than `count` fails.
bool digits(std::string_view text, std::size_t count) {
    if (text.size() < count) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// "2026-09-20T10:00:00Z", with optional fractions and a numeric offset.
bool is_rfc3339(std::string_view t) {
    // The length test comes first because the later indexes and substr offsets rely on it. Date
    // and time fill 19 characters and the zone needs at least one more, so "2026-09-20T10:00:00Z"
    // with its 20 is the shortest text accepted. The digits are checked for their places, not for
    // their values.
    if (t.size() < 20 || !digits(t, 4) || t[4] != '-' || !digits(t.substr(5), 2) || t[7] != '-' ||
        !digits(t.substr(8), 2) || (t[10] != 'T' && t[10] != 't') || !digits(t.substr(11), 2) || t[13] != ':' ||
        !digits(t.substr(14), 2) || t[16] != ':' || !digits(t.substr(17), 2)) {
        return false;
    }
    auto rest = t.substr(19);
    if (rest.starts_with('.')) {
        rest.remove_prefix(1);
        std::size_t n = 0;
        while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
        // A dot must be followed by at least one digit: "10:00:00.Z" is refused.
        if (n == 0) return false;
        rest.remove_prefix(n);
    }
    if (rest == "Z" || rest == "z") return true;
    // What is left must be exactly a sign, two digits, a colon and two digits, as in "+02:00". The
    // length of 6 also rules out trailing text.
    return rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digits(rest.substr(1), 2) && rest[3] == ':' &&
           digits(rest.substr(4), 2);
}

// One endpoint's answer: a release, no release, or why it could not say.
Result<std::optional<CheckedUpdate>> ask_endpoint(const std::string& endpoint, const UpdaterSettings& settings) {
    if (!is_allowed_url(endpoint))
        return fail(fmt::format("Update endpoint {} is neither HTTPS nor loopback.", endpoint));
    http::Request request;
    request.url = endpoint;
    request.headers = {{"Accept", "application/json"}};
    request.connect_timeout = settings.connect_timeout;
    request.total_timeout = settings.check_timeout;
    request.allow_redirect = is_allowed_url;
    auto response = http::perform(request);
    // A missing library has nothing to do with this endpoint, so its text is passed on without the
    // endpoint's name.
    if (!response && response.error().kind == http::FailureKind::LibraryMissing) return fail(response.error().text);
    if (!response) {
        return fail(fmt::format("Update endpoint {} could not be reached: {}", endpoint, response.error().text));
    }
    // An empty optional inside a successful result means "no release", which ends the search in
    // check_desktop_update. A failure instead lets it try the next endpoint.
    if (response->status == 204) return std::optional<CheckedUpdate>{};
    if (response->status < 200 || response->status > 299) {
        return fail(fmt::format("Update endpoint {} answered HTTP {}.", endpoint, status_text(response->status)));
    }
    auto invalid = [&](std::string_view why) {
        return fail(fmt::format("Update endpoint {} sent an invalid release document: {}", endpoint, why));
    };
    auto document = json::parse_strict(response->body);
    if (!document) return invalid(document.error());
    auto metadata = install::desktop_update_policy::parse_channel_metadata(*document);
    if (!metadata) return invalid(metadata.error());
    const auto version = install::desktop_update_policy::normalize_version(metadata->version);
    if (!version) return invalid(fmt::format("invalid version {}", metadata->version));
    // Decided before the date and the platforms are looked at, so a release that is not newer
    // yields no error for a bad date or a lacking build. An offer of 1.4.0 to a running 1.4.0 ends
    // here, and so does a pair that compare_versions calls equal because one side does not parse.
    if (install::desktop_update_policy::compare_versions(*version, settings.current_version) <= 0) {
        return std::optional<CheckedUpdate>{};
    }
    if (metadata->pub_date && !is_rfc3339(*metadata->pub_date)) return invalid("`pub_date` is not an RFC 3339 date");
    for (const auto& [name, platform] : metadata->platforms) {
        // Only the entry for this build's target is judged; a bad address or an empty signature of
        // another platform does not spoil the release.
        if (name != settings.target) continue;
        if (!is_allowed_url(platform.url)) {
            return invalid(fmt::format("the download address for {} is neither HTTPS nor loopback", name));
        }
        if (platform.signature.empty()) return invalid(fmt::format("no signature for {}", name));
        CheckedUpdate update;
        update.version = *version;
        update.current_version = settings.current_version;
        update.date = metadata->pub_date;
        update.body = metadata->notes;
        // The document can be moved out here: the metadata holds its own strings, and the function
        // returns before anything reads the document again.
        update.raw_json = std::move(*document);
        update.url = platform.url;
        update.signature = platform.signature;
        return std::optional<CheckedUpdate>(std::move(update));
    }
    // A newer release without a build for this target is a failure, not "no release", so the next
    // endpoint still gets its turn.
    return fail(fmt::format("Release {} has no build for {}.", *version, settings.target));
}

// A system package's program is the package manager's to replace.
Status refuse_package_build(const UpdaterSettings& settings) {
    if (settings.mode == install::desktop_update_policy::DesktopUpdateMode::ManualLinuxPackage) {
        return fail(std::string(package_manager_updates_text));
    }
    return {};
}

// An absent date or body is written as null instead of being left out, so the receiver finds the
// same keys in each answer.
Json metadata_json(const CheckedUpdate& update) {
    Json out = Json::object();
    out["currentVersion"] = update.current_version;
    out["version"] = update.version;
    out["date"] = update.date ? Json(*update.date) : Json(nullptr);
    out["body"] = update.body ? Json(*update.body) : Json(nullptr);
    out["rawJson"] = update.raw_json;
    return out;
}

// Still owns its temporary file: dropping a Downloaded that was not persisted deletes the archive
// from disk.
struct Downloaded {
    TempFile file;
    std::uint64_t size = 0;
    std::string sha256;
};

// Reads a whole file that a legacy signature covers byte for byte.
Result<std::vector<std::uint8_t>> read_whole(int fd, std::uint64_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::uint64_t done = 0;
    while (done < size) {
        // Reads at explicit offsets because the descriptor's own position is at the end of the
        // file in both uses: after writing the download and after hashing the stored bundle. pread
        // may return less than asked, hence the loop.
        const ssize_t n = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes before `size` is reached means the file is shorter than expected. Going on
        // would leave the zero-filled tail of `bytes` to be verified as if it were content.
        if (n <= 0) return fail(n < 0 ? posix::errno_text(errno) : std::string("the file ended early"));
        done += static_cast<std::uint64_t>(n);
    }
    return bytes;
}

// Both callers finish the digests before they come here. A prehashed signature is checked against
// the BLAKE2b digest gathered while streaming, so the file is not read again.
Status verify_signature_of(int fd, std::uint64_t size, const ArchiveDigests& digests, const PublicKey& key,
                           const Signature& signature, std::uint64_t max_legacy_bytes) {
    if (signature.prehashed) return verify_archive_signature(key, signature, digests.blake2b(), std::nullopt);
    // A legacy signature needs the whole archive in memory, so the size is bounded before
    // read_whole allocates that many bytes.
    QL_TRY(check_legacy_size(signature, size, max_legacy_bytes));
    QL_TRY_ASSIGN(auto bytes, read_whole(fd, size));
    return verify_archive_signature(key, signature, digests.blake2b(), std::span<const std::uint8_t>(bytes));
}

// Streams the archive into a temporary file beside the bundle, hashing as
// it goes, and verifies its signature there: the archive is never held in
// memory whole.
Result<Downloaded> fetch_archive(const CheckedUpdate& release, const UpdaterSettings& settings,
                                 const std::function<void(const Json&)>& emit) {
    // Key, signature and envelope are checked before the directory is made or a request is sent,
    // so a release that could never verify costs no download.
    QL_TRY_ASSIGN(auto key, parse_public_key(settings.pubkey));
    auto signature = parse_signature(release.signature);
    QL_TRY(signature);
    QL_TRY(check_signature_envelope(key, *signature, release.version));
    QL_TRY_WITH(("{}: {}", settings.lumora_dir.string()),
                posix::create_directories_with_modes(settings.lumora_dir, posix::private_dir_mode));
    QL_TRY_ASSIGN(auto file, TempFile::create(settings.lumora_dir));

    ArchiveDigests digests;
    // `status`, `total` and `received` are shared by the two callbacks below: on_response sets the
    // first two for the answer at hand, and on_body relies on them for each chunk.
    long status = 0;
    std::optional<std::uint64_t> total;
    std::uint64_t received = 0;
    std::uint64_t last_emitted = 0;
    http::Request request;
    request.url = release.url;
    request.connect_timeout = settings.connect_timeout;
    request.total_timeout = std::chrono::milliseconds(0);
    request.read_timeout = settings.read_timeout;
    request.low_speed_bytes_per_second = settings.low_speed_bytes_per_second;
    request.low_speed_time = settings.low_speed_time;
    request.allow_redirect = is_allowed_url;
    request.on_response = [&](long answer_status, const http::Headers& headers) -> Status {
        status = answer_status;
        // The callback can run for a redirect before it runs for the archive, so a length
        // announced by the earlier answer must not linger.
        total.reset();
        for (const auto& [name, value] : headers) {
            if (name != "content-length") continue;
            std::uint64_t length = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            // Counts only when the whole value is a number that fits: "12abc" or an overflowing
            // figure leaves `total` empty, and the size is then bounded by on_body alone.
            if (ec == std::errc() && end == value.data() + value.size()) total = length;
        }
        // Refuses by the announced length before any of the archive is written. on_body repeats
        // both limits on the bytes that really arrive, since the length may be absent or not match
        // them.
        if (status >= 200 && status <= 299 && total && *total > settings.max_archive_bytes) {
            return fail(fmt::format("The update archive is larger than {} bytes.", settings.max_archive_bytes));
        }
        if (status >= 200 && status <= 299 && total) {
            return check_legacy_size(*signature, *total, settings.max_legacy_archive_bytes);
        }
        return {};
    };
    request.on_body = [&](std::string_view chunk) -> Status {
        // Bodies of redirects and error answers are not the archive.
        if (status < 200 || status > 299) return {};
        // Tested before the write, so the file on disk never grows past the limit, not even by one
        // chunk.
        if (received + chunk.size() > settings.max_archive_bytes) {
            return fail(fmt::format("The update archive is larger than {} bytes.", settings.max_archive_bytes));
        }
        if (auto bounded = check_legacy_size(*signature, received + chunk.size(), settings.max_legacy_archive_bytes);
            !bounded) {
            return bounded;
        }
        QL_TRY_WITH(("{}: {}", file.path().string()), posix::write_all(file.fd(), chunk));
        digests.update(chunk);
        received += chunk.size();
        // Reports once a full step has gathered since the last report, and at the announced end.
        // With a step of 1000 and chunks of 400, reports come at 1200 and 2400; with a total of
        // 2500, one more comes at 2500. Without a known total, a last stretch shorter than a step
        // goes unreported.
        if (received - last_emitted >= settings.progress_step || (total && received == *total)) {
            last_emitted = received;
            Json payload = Json::object();
            payload["version"] = release.version;
            payload["downloaded"] = received;
            payload["total"] = total ? Json(*total) : Json(nullptr);
            emit(payload);
        }
        return {};
    };
    auto outcome = http::perform(request);
    if (!outcome) return fail(outcome.error().text);
    if (outcome->status < 200 || outcome->status > 299) {
        return fail(fmt::format("Download request failed with status: {}", status_text(outcome->status)));
    }
    // The content must reach the disk before persist_prepared_bundle renames the file, or a power
    // loss could leave the bundle's name on incomplete data.
    if (::fsync(file.fd()) != 0) return fail(fmt::format("{}: {}", file.path().string(), posix::errno_text(errno)));
    digests.finish();
    // On failure the function returns while `file` still owns the archive, so an archive that does
    // not verify is deleted and never gets the bundle's name.
    QL_TRY(verify_signature_of(file.fd(), received, digests, key, *signature, settings.max_legacy_archive_bytes));
    return Downloaded{std::move(file), received, digests.sha256_hex()};
}

Status persist_prepared_bundle(const fs::path& lumora_dir, Downloaded& archive, const CheckedUpdate& release) {
    // The old files go first, so that old metadata or an old signature never stands beside the new
    // archive. The caller must hold `files_mutex`.
    discard_prepared_bundle(lumora_dir);
    const auto bundle = bundle_path(lumora_dir);
    QL_TRY_WITH(("{}: {}", bundle.string()), archive.file.rename_to(bundle));
    Json metadata = Json::object();
    metadata["version"] = release.version;
    metadata["size"] = archive.size;
    metadata["sha256"] = archive.sha256;
    // The metadata is written last: an interrupted store never verifies.
    Status stored = write_atomic(bundle_signature_path(lumora_dir), release.signature);
    if (stored) stored = write_atomic(bundle_metadata_path(lumora_dir), metadata.dump(2));
    // The archive already bears its final name and its TempFile no longer owns it, so the discard
    // is what removes it here.
    if (!stored) {
        discard_prepared_bundle(lumora_dir);
        return stored;
    }
    posix::sync_directory(lumora_dir);
    return {};
}

// Opens a file of the prepared bundle for reading: never through a link,
// and a FIFO or device planted under its name is refused instead of
// waiting on it.
Result<posix::UniqueFd> open_regular(const fs::path& path) {
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fail(fmt::format("{}: {}", path.string(), posix::errno_text(errno)));
    struct stat info {};
    // The check is made on the open descriptor, not on the path, so it speaks of the very file
    // that will be read even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return fail(fmt::format("{}: not a regular file", path.string()));
    }
    // Non-blocking mode was wanted only for the open. It is taken off again so that the later
    // reads are ordinary ones.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail(fmt::format("{}: {}", path.string(), posix::errno_text(errno)));
    }
    return fd;
}

// The metadata and the signature are texts of a release answer, which is
// itself at most 1 MiB.
constexpr std::size_t bundle_record_max_bytes = 1024 * 1024;

// Never through a link, and never more than `bound`.
Result<std::string> read_small_file(const fs::path& path, const posix::SizeBound& bound) {
    posix::ReadOptions no_link;
    no_link.follow_link = false;
    auto text = posix::read_regular_file(path, bound, no_link);
    if (!text) return fail(fmt::format("{}: {}", path.string(), text.error().text));
    return std::move(*text);
}

}  // namespace

fs::path bundle_path(const fs::path& lumora_dir) { return lumora_dir / bundle_name; }
fs::path bundle_metadata_path(const fs::path& lumora_dir) { return lumora_dir / metadata_name; }
fs::path bundle_signature_path(const fs::path& lumora_dir) { return lumora_dir / signature_name; }

// The descriptor is owned, and -1 means none. The source is set to -1 so that only one object
// closes it.
VerifiedBundle::VerifiedBundle(VerifiedBundle&& other) noexcept : fd(std::exchange(other.fd, -1)), size(other.size) {}
VerifiedBundle& VerifiedBundle::operator=(VerifiedBundle&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = std::exchange(other.fd, -1);
        size = other.size;
    }
    return *this;
}
VerifiedBundle::~VerifiedBundle() {
    if (fd >= 0) ::close(fd);
}

// Readers find either the old content or the new, never a part: the bytes go to a temporary file
// in the same directory, are synced, and then take the name by a rename. If a step fails, the
// TempFile removes itself and the old file stays as it was. Syncing the directory afterwards makes
// the new name last.
Status write_atomic(const fs::path& path, std::string_view bytes) {
    // The temporary file is made in the parent, so a bare file name without a directory is
    // refused.
    if (!path.has_parent_path()) return fail(fmt::format("{} has no parent directory", path.string()));
    const auto parent = path.parent_path();
    QL_TRY_WITH(("{}: {}", parent.string()), posix::create_directories_with_modes(parent, posix::private_dir_mode));
    QL_TRY_ASSIGN(auto file, TempFile::create(parent));
    Status written = posix::write_all(file.fd(), bytes);
    if (written && ::fsync(file.fd()) != 0) written = fail(posix::errno_text(errno));
    if (written) written = file.rename_to(path);
    QL_TRY_WITH(("{}: {}", path.string()), written);
    posix::sync_directory(parent);
    return {};
}

// Goes from cheap checks to dear ones: the metadata's form and version, the signature's envelope,
// then the full read for digests and signature. It returns the open descriptor it verified instead
// of a path, so the caller installs that file and not whatever bears the name later.
Result<VerifiedBundle> read_prepared_bundle(const fs::path& lumora_dir, std::string_view version,
                                            std::string_view pubkey, std::uint64_t max_legacy_bytes) {
    const auto metadata_file = bundle_metadata_path(lumora_dir);
    QL_TRY_ASSIGN(auto text, read_small_file(metadata_file,
                                             {bundle_record_max_bytes, json::too_large_text(bundle_record_max_bytes)}));
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) {
        return fail(fmt::format("{}: {}", metadata_file.string(), parsed ? "expected a JSON object" : parsed.error()));
    }
    const auto stored_version = parsed->find("version");
    const auto stored_size = parsed->find("size");
    const auto stored_sha = parsed->find("sha256");
    if (stored_version == parsed->end() || !stored_version->is_string() || stored_size == parsed->end() ||
        !stored_size->is_number_unsigned() || stored_sha == parsed->end() || !stored_sha->is_string()) {
        return fail(fmt::format("{}: expected `version`, `size` and `sha256`", metadata_file.string()));
    }
    const auto stored = stored_version->get<std::string>();
    if (stored != version) return fail(fmt::format("prepared update {} does not match {}", stored, version));

    const auto bundle = bundle_path(lumora_dir);
    VerifiedBundle verified;
    QL_TRY_ASSIGN(auto opened, open_regular(bundle));
    // From here on the descriptor belongs to `verified`, whose destructor closes it on each early
    // return below.
    verified.fd = opened.release();
    struct stat info {};
    if (::fstat(verified.fd, &info) != 0) return fail(fmt::format("{}: {}", bundle.string(), posix::errno_text(errno)));

    // The metadata can be written by anyone who can write the backend home;
    // only the release signature ties the bundle to the trusted key. Its
    // envelope is checked before the bundle is read at all.
    QL_TRY_ASSIGN(auto key, parse_public_key(pubkey));
    auto signature_text = read_small_file(
        bundle_signature_path(lumora_dir),
        {bundle_record_max_bytes, "The update's signature is not a minisign signature: it is larger than 1 MiB."});
    // A signature file that could not be read becomes a failed parse, so both cases are reported
    // through the same signature error below.
    auto signature = signature_text ? parse_signature(*signature_text)
                                    : Result<Signature>(fail(signature_text.error()));
    Status signed_ok = signature ? check_signature_envelope(key, *signature, version) : fail(signature.error());
    if (signed_ok)
        signed_ok = check_legacy_size(*signature, static_cast<std::uint64_t>(info.st_size), max_legacy_bytes);
    QL_TRY_WITH("prepared update failed its signature check: {}", signed_ok);

    ArchiveDigests digests;
    std::vector<char> buffer(1 << 16);
    std::uint64_t size = 0;
    for (;;) {
        const ssize_t n = ::read(verified.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(fmt::format("{}: {}", bundle.string(), posix::errno_text(errno)));
        if (n == 0) break;
        digests.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        size += static_cast<std::uint64_t>(n);
    }
    digests.finish();
    // `size` is the count of bytes really read, not the one fstat gave. A cut or damaged bundle is
    // caught here, before the signature is verified.
    if (size != stored_size->get<std::uint64_t>() || digests.sha256_hex() != stored_sha->get<std::string>()) {
        return fail("prepared update failed its integrity check");
    }
    signed_ok = verify_signature_of(verified.fd, size, digests, key, *signature, max_legacy_bytes);
    QL_TRY_WITH("prepared update failed its signature check: {}", signed_ok);
    // Hashing left the position at the end of the file; the caller gets the descriptor at its
    // start.
    if (::lseek(verified.fd, 0, SEEK_SET) != 0) {
        return fail(fmt::format("{}: {}", bundle.string(), posix::errno_text(errno)));
    }
    verified.size = size;
    return verified;
}

std::optional<fs::path> rehydrate_prepared_bundle(const fs::path& lumora_dir, std::string_view version,
                                                  std::string_view pubkey, std::uint64_t max_legacy_bytes) {
    // Only the path is kept and the verified descriptor is closed at once, which is why
    // install_desktop_update verifies the bundle anew. Any failure, be it another version or an
    // unreadable file, deletes the stored files, so the next download starts afresh.
    if (read_prepared_bundle(lumora_dir, version, pubkey, max_legacy_bytes)) return bundle_path(lumora_dir);
    discard_prepared_bundle(lumora_dir);
    return std::nullopt;
}

// Results of the unlinks are ignored, so it may be called when some or all of the files are
// absent. It does not touch `state.prepared_bundle`; the callers reset that themselves.
void discard_prepared_bundle(const fs::path& lumora_dir) {
    ::unlink(bundle_path(lumora_dir).c_str());
    ::unlink(bundle_metadata_path(lumora_dir).c_str());
    ::unlink(bundle_signature_path(lumora_dir).c_str());
}

std::optional<std::string_view> self_update_off_reason(const UpdaterSettings& settings) {
    if (settings.mode == install::desktop_update_policy::DesktopUpdateMode::ManualLinuxPackage) {
        return "the system's package manager updates this program";
    }
    if (settings.endpoints.empty()) return "this build has no update endpoint";
    // A key of nothing but white space counts as no key.
    if (text::trim_ascii(settings.pubkey).empty()) return "this build has no update signing key";
    return std::nullopt;
}

void remove_abandoned_work_files(const UpdaterSettings& settings) {
    // With the self-update off no run of this build ever made a work file:
    // whatever looks like one is someone else's.
    if (self_update_off_reason(settings)) return;
    if (!settings.lumora_dir.empty()) remove_recorded_work_files(settings.lumora_dir);
    // `install_dir` may hold an error instead of a path; the staging clean-up is then skipped
    // without failing the caller.
    if (settings.install_dir) remove_abandoned_staging(*settings.install_dir);
}

Result<std::optional<Json>> check_desktop_update(DesktopUpdate& state, const UpdaterSettings& settings) {
    QL_TRY(refuse_package_build(settings));
    if (settings.endpoints.empty()) return fail("Updater does not have any endpoints set.");
    // The parsed key is not kept. An unusable key should fail here, before any endpoint is asked.
    QL_TRY(parse_public_key(settings.pubkey));
    remove_abandoned_work_files(settings);
    // The empty failure is only a starting value: the list is known not to be empty, so the loop
    // replaces it. The first endpoint that gives an answer wins, even if it says "no release"; if
    // none does, the last one's error is returned.
    Result<std::optional<CheckedUpdate>> found = fail("");
    for (const auto& endpoint : settings.endpoints) {
        found = ask_endpoint(endpoint, settings);
        if (found) break;
    }
    QL_TRY(found);

    // Taken only after the network requests, so a slow endpoint does not hold up an install or the
    // storing of a download.
    std::lock_guard files(state.files_mutex);
    if (!*found) {
        {
            std::lock_guard lock(state.mutex);
            state.checked.reset();
            state.prepared_bundle.reset();
        }
        discard_prepared_bundle(settings.lumora_dir);
        return std::optional<Json>{};
    }
    // Hashing the bundle happens before the state lock is taken.
    if (settings.before_bundle_verify) settings.before_bundle_verify();
    // A bundle of this same version that still verifies is taken over, even from an earlier run,
    // and download_desktop_update then returns at once. A bundle of another version is deleted.
    auto prepared = rehydrate_prepared_bundle(settings.lumora_dir, (*found)->version, settings.pubkey,
                                              settings.max_legacy_archive_bytes);
    // Built before the release is moved into the state below, which empties `found`.
    Json answer = metadata_json(**found);
    std::lock_guard lock(state.mutex);
    state.prepared_bundle = std::move(prepared);
    state.checked = std::move(**found);
    return std::optional<Json>(std::move(answer));
}

Status download_desktop_update(DesktopUpdate& state, const UpdaterSettings& settings,
                               const std::function<void(const Json&)>& emit) {
    QL_TRY(refuse_package_build(settings));
    CheckedUpdate release;
    {
        // The tests and the setting of `downloading` share one lock, so two calls at once cannot
        // both start. An archive already prepared counts as success, without any progress report.
        std::lock_guard lock(state.mutex);
        if (!state.checked) return fail("No desktop update has been checked.");
        if (state.prepared_bundle) return {};
        if (state.downloading) return fail("Desktop update download is already running.");
        state.downloading = true;
        // Copied, because a check may replace `state.checked` while the download runs without a
        // lock.
        release = *state.checked;
    }
    DownloadingFlag flag(state);
    // The outcome is not tested yet: the flag has to be cleared first, under the lock below,
    // whether the download worked or not.
    auto downloaded = fetch_archive(release, settings, emit);

    std::lock_guard files(state.files_mutex);
    bool still_checked = false;
    {
        std::lock_guard lock(state.mutex);
        flag.clear_locked();
        // A check made meanwhile may have found another release or none. If 2.0.0 was fetched and
        // the state now holds 2.1.0, the archive is dropped with its temporary file and the call
        // succeeds with nothing prepared.
        still_checked = state.checked && state.checked->version == release.version;
    }
    QL_TRY(downloaded);
    if (!still_checked) return {};
    if (auto persisted = persist_prepared_bundle(settings.lumora_dir, *downloaded, release); !persisted) {
        return persisted;
    }
    std::lock_guard lock(state.mutex);
    // Set only after the files are stored and while `files_mutex` is still held, so the state does
    // not name a bundle that is half written.
    state.prepared_bundle = bundle_path(settings.lumora_dir);
    return {};
}

Status install_desktop_update(DesktopUpdate& state, const UpdaterSettings& settings) {
    QL_TRY(refuse_package_build(settings));
    CheckedUpdate release;
    {
        std::lock_guard lock(state.mutex);
        if (!state.checked) return fail("No desktop update has been checked.");
        // Taken out of the state, so a second install call at the same time finds nothing. After a
        // failed attempt the update has to be prepared again by a download or a check.
        auto taken = std::exchange(state.prepared_bundle, std::nullopt);
        if (!taken) return fail("Desktop update has not been downloaded.");
        release = *state.checked;
    }
    remove_abandoned_work_files(settings);
    // Held until the end, so neither a check nor a finishing download can replace or delete the
    // bundle while it is being installed.
    std::lock_guard files(state.files_mutex);
    if (settings.before_bundle_verify) settings.before_bundle_verify();
    auto verified = read_prepared_bundle(settings.lumora_dir, release.version, settings.pubkey,
                                         settings.max_legacy_archive_bytes);
    if (!verified) {
        discard_prepared_bundle(settings.lumora_dir);
        return fail(fmt::format("Prepared update is invalid: {}", verified.error()));
    }
    Status installed = settings.install_dir ? Status{} : fail(settings.install_dir.error());
    if (installed) {
        InstallOptions options;
        options.install_dir = *settings.install_dir;
        options.required_file = settings.required_file;
        installed = install_archive(verified->fd, options);
    }
    // Runs after success and failure alike; the state has already let go of the bundle, so its
    // files must not stay behind.
    discard_prepared_bundle(settings.lumora_dir);
    return installed;
}

Json desktop_update_bundle_status(DesktopUpdate& state) {
    std::lock_guard lock(state.mutex);
    Json status = Json::object();
    status["version"] = state.checked ? Json(state.checked->version) : Json(nullptr);
    std::error_code error;
    // The state alone is not enough, as the file may have been removed since. The link itself is
    // looked at and not its target, so a symbolic link under the bundle's name counts as not
    // downloaded, and so does a missing file, without an exception.
    status["downloaded"] = state.prepared_bundle.has_value() &&
                           fs::is_regular_file(fs::symlink_status(*state.prepared_bundle, error));
    status["downloading"] = state.downloading;
    return status;
}

}  // namespace quon_lumora::install::desktop_updater
