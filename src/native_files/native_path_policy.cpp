#include "native_files/native_path_policy.hpp"

#include "base/utf8.hpp"
#include "platform/posix/fd.hpp"
#include "platform/posix/process.hpp"
#include "platform/posix/user.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace quon_lumora::native_files::native_path_policy {

using ownership::native_backend_lease::NativePathOperation;

namespace {

constexpr std::string_view symlink_text = "Symlink paths are not supported for native intake.";
constexpr std::string_view changed_during_check_text = "Path is no longer available: it changed while it was checked";
constexpr std::string_view sensitive_folder_text =
    "Sensitive system or application folders cannot be linked as document sources.";

// Whole components of a path; empty ones (doubled or trailing slashes) and
// the root are not components.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        auto slash = path.find('/', at);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > at) parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

bool same_path(std::string_view a, std::string_view b) { return path_within(a, b) && path_within(b, a); }

Result<std::string> resolve(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return fail(posix::errno_text(errno));
    return std::string(resolved.get());
}

// A folder as given and, when it resolves to somewhere else, as resolved:
// a protected folder reached through a link is still protected.
void add_with_resolved(std::vector<std::string>& out, const std::string& folder) {
    out.push_back(folder);
    if (auto real = resolve(folder); real && !same_path(*real, folder)) out.push_back(*real);
}

// A folder's device and inode: the same folder mounted at another path
// (a bind mount) has another path but the same identity.
struct FolderIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FolderIdentity&) const = default;
};

std::optional<FolderIdentity> folder_identity(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return FolderIdentity{info.st_dev, info.st_ino};
}

PathFingerprint fingerprint_of(const struct stat& info) {
    PathFingerprint fingerprint;
    fingerprint.is_dir = S_ISDIR(info.st_mode);
    if (!fingerprint.is_dir) fingerprint.size_bytes = static_cast<std::uint64_t>(info.st_size);
    fingerprint.modified_ms = unix_millis(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    return fingerprint;
}

PathIdentity identity_of(const struct stat& info) {
    return {device_id_text(static_cast<std::uint64_t>(info.st_dev)),
            file_id_text(static_cast<std::uint64_t>(info.st_ino))};
}

// The object a canonical path names, opened once and examined through that
// descriptor alone. Every component is opened relative to the one before it
// without following a link, so no component can be a link at the moment of
// the look: type, size, time, device and inode all belong to the object the
// path named then. Two separate calls by name (one refusing a link, one
// reading the identity) would let a folder swapped for a link in between be
// answered with its own path and another folder's identity.
Result<struct stat> stat_without_links(const std::string& canonical) {
    if (!canonical.starts_with('/')) return fail(std::string("Path is not available: the path is not absolute"));
    posix::UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at) return fail(fmt::format("Path is not available: {}", posix::errno_text(errno)));
    struct stat info {};
    if (::fstat(at.get(), &info) != 0)
        return fail(fmt::format("Path is no longer available: {}", posix::errno_text(errno)));
    for (auto component : components(canonical)) {
        // A canonical path has neither; a path that has them is not canonical.
        if (component == "." || component == "..") return fail(std::string(symlink_text));
        const std::string name(component);
        posix::UniqueFd next(::openat(at.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return fail(fmt::format("Path is not available: {}", posix::errno_text(errno)));
        if (::fstat(next.get(), &info) != 0) {
            return fail(fmt::format("Path is no longer available: {}", posix::errno_text(errno)));
        }
        if (S_ISLNK(info.st_mode)) return fail(std::string(symlink_text));
        at = std::move(next);
    }
    return info;
}

Status refuse_special(const struct stat& info) {
    if (S_ISDIR(info.st_mode) || S_ISREG(info.st_mode)) return {};
    return fail("Special files are not supported.");
}

bool same_object(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// One code point of valid UTF-8 at `at`; advances `at`.
char32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t value = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    at += length;
    return value;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Marks and embeddings that reorder text on screen: a name could use them to
// look like another file's.
bool is_bidi_control(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string lower_lossy(std::string_view component) { return ascii_lower(utf8::lossy(component)); }

Result<ClassifiedPath> with_rule(Result<ClassifiedPath> classified, NativePathKind kind,
                                 std::vector<NativePathOperation> operations) {
    if (classified) {
        classified->kind = kind;
        classified->allowed_operations = std::move(operations);
    }
    return classified;
}

}  // namespace

std::string_view wire_name(NativeArtifactKind kind) { return artifact_kind_names[static_cast<std::size_t>(kind)]; }

std::optional<NativeArtifactKind> parse_artifact_kind(std::string_view name) {
    for (std::size_t i = 0; i < artifact_kind_names.size(); ++i) {
        if (artifact_kind_names[i] == name) return static_cast<NativeArtifactKind>(i);
    }
    return std::nullopt;
}

std::string_view artifact_root_below_backend_home(NativeArtifactKind kind) {
    switch (kind) {
        case NativeArtifactKind::TrainingOutput: return "outputs";
        case NativeArtifactKind::Export: return "exports";
        case NativeArtifactKind::DatasetUpload: return "assets/datasets/uploads";
        case NativeArtifactKind::RecipeArtifact: return "assets/datasets/recipes";
        case NativeArtifactKind::DiagnosticLog: return "logs";
    }
    return "outputs";
}

PolicyRoots PolicyRoots::for_home(std::optional<std::string> home) {
    PolicyRoots roots;
    roots.home = std::move(home);
    if (auto data = posix::absolute_env_dir("XDG_DATA_HOME")) {
        roots.data_dir = data->string();
    } else if (roots.home) {
        roots.data_dir = *roots.home + "/.local/share";
    }
    if (auto config = posix::absolute_env_dir("XDG_CONFIG_HOME")) {
        roots.config_dir = config->string();
    } else if (roots.home) {
        roots.config_dir = *roots.home + "/.config";
    }
    return roots;
}

PolicyRoots PolicyRoots::from_environment() {
    auto home = posix::home_dir();
    return for_home(home ? std::optional<std::string>(home->string()) : std::nullopt);
}

bool path_within(std::string_view inner, std::string_view outer) {
    const auto in = components(inner);
    const auto out = components(outer);
    return out.size() <= in.size() && std::equal(out.begin(), out.end(), in.begin());
}

Status reject_network_or_device_path(std::string_view path) {
    if (path.starts_with('/')) {
        const auto parts = components(path);
        if (!parts.empty() && (parts[0] == "dev" || parts[0] == "proc" || parts[0] == "sys")) {
            return fail("Device and virtual filesystem paths are not supported.");
        }
    }
    if (path.find('\0') != std::string_view::npos) return fail("Path contains invalid NUL characters.");
    return {};
}

std::optional<std::uint64_t> unix_millis(std::int64_t seconds, std::int64_t nanoseconds) {
    if (seconds < 0) return std::nullopt;
    return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(nanoseconds) / 1'000'000;
}

std::string device_id_text(std::uint64_t device) { return fmt::format("{:x}", device); }
std::string file_id_text(std::uint64_t inode) { return fmt::format("{:x}", inode); }

Result<PathFingerprint> refresh_path_fingerprint(const std::string& canonical_path) {
    QL_TRY_ASSIGN(auto info, stat_without_links(canonical_path));
    QL_TRY(refuse_special(info));
    return fingerprint_of(info);
}

Result<PathIdentity> stable_path_identity(const std::string& canonical_path) {
    QL_TRY_ASSIGN(auto info, stat_without_links(canonical_path));
    return identity_of(info);
}

std::string sanitize_display_label(std::string_view text) {
    const std::string valid = utf8::lossy(text);
    std::vector<std::pair<char32_t, std::string_view>> chars;
    for (std::size_t at = 0; at < valid.size();) {
        const std::size_t start = at;
        const char32_t c = next_code_point(valid, at);
        if (is_bidi_control(c)) continue;
        chars.emplace_back(is_control(c) ? U' ' : c,
                           is_control(c) ? std::string_view(" ") : std::string_view(valid).substr(start, at - start));
    }
    std::size_t first = 0;
    std::size_t last = chars.size();
    while (first < last && is_unicode_space(chars[first].first)) ++first;
    while (last > first && is_unicode_space(chars[last - 1].first)) --last;
    if (first == last) return "Selected path";
    std::string label;
    for (std::size_t i = first; i < last && i - first < 160; ++i) label += chars[i].second;
    return label;
}

Result<ClassifiedPath> classify_existing_path(std::string_view given) {
    QL_TRY(reject_network_or_device_path(given));
    const std::string path(given);
    // The object the given path names is opened once, without following a
    // final link; the canonical path must then lead to that very object. A
    // link check and a real-path resolution by name alone would follow a
    // link swapped in between them and answer its target.
    posix::UniqueFd object(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!object) return fail(fmt::format("Path is not available: {}", posix::errno_text(errno)));
    struct stat seen {};
    if (::fstat(object.get(), &seen) != 0) {
        return fail(fmt::format("Path is not available: {}", posix::errno_text(errno)));
    }
    if (S_ISLNK(seen.st_mode)) return fail(std::string(symlink_text));
    QL_TRY_ASSIGN_WITH(auto canonical, "Path could not be resolved: {}", resolve(path));
    QL_TRY(reject_network_or_device_path(canonical));
    // One descriptor, opened without following any link, gives the type,
    // size, time and identity together: they cannot belong to different
    // objects, and none of them to a link's target.
    QL_TRY_ASSIGN(auto info, stat_without_links(canonical));
    // A link swapped in under the given name, or a folder on the way renamed
    // or swapped since the open, leads to another object: refused.
    if (!same_object(info, seen)) return fail(std::string(changed_during_check_text));
    QL_TRY(refuse_special(info));

    ClassifiedPath classified;
    const auto fingerprint = fingerprint_of(info);
    auto identity = identity_of(info);
    classified.canonical_path = std::move(canonical);
    classified.is_dir = fingerprint.is_dir;
    classified.size_bytes = fingerprint.size_bytes;
    classified.modified_ms = fingerprint.modified_ms;
    classified.device_id = std::move(identity.device_id);
    classified.file_id = std::move(identity.file_id);
    const auto name = file_name_of(classified.canonical_path);
    classified.display_label = sanitize_display_label(name ? *name : std::string_view("Selected path"));
    classified.kind = NativePathKind::Artifact;
    classified.allowed_operations = {NativePathOperation::Reveal};
    return classified;
}

Result<ClassifiedPath> classify_native_model_path(std::string_view path) {
    auto classified = classify_existing_path(path);
    if (!classified) return classified;
    if (classified->is_dir) return fail("Only GGUF model files are supported for native model intake.");
    if (lower_extension_of(classified->canonical_path) != "gguf") {
        return fail("Only .gguf model files are supported for native model intake.");
    }
    return with_rule(std::move(classified), NativePathKind::Model,
                     {NativePathOperation::ValidateModel, NativePathOperation::LoadModel, NativePathOperation::Reveal});
}

Result<ClassifiedPath> classify_native_dataset_path(std::string_view path) {
    auto classified = classify_existing_path(path);
    if (!classified) return classified;
    if (classified->is_dir) return fail("Only files can be imported as training datasets.");
    static constexpr std::array<std::string_view, 4> dataset_extensions = {"csv", "json", "jsonl", "parquet"};
    const auto extension = lower_extension_of(classified->canonical_path);
    if (!extension ||
        std::find(dataset_extensions.begin(), dataset_extensions.end(), *extension) == dataset_extensions.end()) {
        std::string message = "Unsupported training dataset type. Supported: ";
        for (std::size_t i = 0; i < dataset_extensions.size(); ++i) {
            message += fmt::format("{}.{}", i == 0 ? "" : ", ", dataset_extensions[i]);
        }
        return fail(message);
    }
    return with_rule(std::move(classified), NativePathKind::Dataset,
                     {NativePathOperation::DatasetImport, NativePathOperation::Reveal});
}

Result<ClassifiedPath> classify_native_attachment_path(std::string_view path) {
    auto classified = classify_existing_path(path);
    if (!classified) return classified;
    if (classified->is_dir) return fail("Only files can be attached to a chat.");
    QL_TRY(attachment_type_test(classified->canonical_path));
    return with_rule(std::move(classified), NativePathKind::Attachment,
                     {NativePathOperation::Attach, NativePathOperation::Reveal});
}

Result<ClassifiedPath> classify_native_document_folder(std::string_view path, const PolicyRoots& roots) {
    auto classified = classify_existing_path(path);
    if (!classified) return classified;
    if (!classified->is_dir) return fail("Only folders can be linked as document sources.");
    const std::string& canonical = classified->canonical_path;
    if (components(canonical).empty()) return fail("A filesystem root cannot be linked as a document folder.");

    static constexpr std::array<std::string_view, 25> sensitive_names = {
        ".aws",        ".ngc",         ".pki",         ".ssh",           ".kube",      ".azure",     ".gnupg",
        ".local",      ".config",      ".docker",      ".gcloud",        ".kaggle",    "mozilla",    ".mozilla",
        "keyrings",    "1password",    "bitwarden",    "keychains",      ".1password", ".bitwarden", ".modelscope",
        "thunderbird", ".huggingface", ".thunderbird", ".password-store"};
    for (auto component : components(canonical)) {
        const auto lower = lower_lossy(component);
        if (std::find(sensitive_names.begin(), sensitive_names.end(), lower) != sensitive_names.end()) {
            return fail(std::string(sensitive_folder_text));
        }
    }

    std::vector<std::string> homes;
    if (roots.home) add_with_resolved(homes, *roots.home);
    for (const auto& home : homes) {
        if (same_path(canonical, home)) return fail("The entire home folder cannot be linked as a document source.");
    }

    // Refused with everything inside them.
    std::vector<std::string> refused_trees;
    if (roots.home) add_with_resolved(refused_trees, *roots.home + "/.morvane");
    if (roots.data_dir) add_with_resolved(refused_trees, *roots.data_dir);
    if (roots.config_dir) add_with_resolved(refused_trees, *roots.config_dir);
    static constexpr std::array<std::string_view, 16> system_roots = {
        "/boot",   "/etc",     "/root", "/run",  "/usr", "/var/lib", "/var/run", "/Library",
        "/System", "/private", "/bin",  "/sbin", "/lib", "/opt",     "/srv",     "/var"};
    for (auto root : system_roots) add_with_resolved(refused_trees, std::string(root));
    for (const auto& root : refused_trees) {
        if (path_within(canonical, root)) return fail(std::string(sensitive_folder_text));
    }
    // Folders that hold the users' and the mounted media's own folders: each
    // is refused itself, while the folders inside stay linkable.
    std::vector<std::string> containers;
    for (auto root : {"/home", "/mnt", "/media"}) add_with_resolved(containers, root);
    for (const auto& container : containers) {
        if (same_path(canonical, container)) return fail(std::string(sensitive_folder_text));
    }
    // A folder above the home folder or a protected one would hand over
    // everything below it.
    for (const auto* list : {&homes, &refused_trees, &containers}) {
        for (const auto& protected_folder : *list) {
            if (path_within(protected_folder, canonical)) return fail(std::string(sensitive_folder_text));
        }
    }
    // The same folders mounted elsewhere (a bind mount of ~/.ssh in
    // ~/Documents) pass every check of the path: their identity does not.
    if (const auto picked = folder_identity(canonical)) {
        for (const auto& home : homes) {
            if (folder_identity(home) == picked) {
                return fail("The entire home folder cannot be linked as a document source.");
            }
        }
        std::vector<std::string> refused = refused_trees;
        refused.insert(refused.end(), containers.begin(), containers.end());
        refused.emplace_back("/");
        for (const auto& home : homes) {
            for (auto name : sensitive_names) refused.push_back(home + "/" + std::string(name));
        }
        for (const auto& folder : refused) {
            if (folder_identity(folder) == picked) return fail(std::string(sensitive_folder_text));
        }
    }
    return with_rule(std::move(classified), NativePathKind::DocumentFolder, {NativePathOperation::LinkDocuments});
}

Result<ClassifiedPath> classify_artifact_path(NativeArtifactKind kind, std::string_view path,
                                              const PolicyRoots& roots) {
    auto classified = classify_existing_path(path);
    if (!classified) return classified;
    if (!roots.home) return fail("Could not determine home directory.");
    const std::string root = *roots.home + "/.morvane/lumora/" + std::string(artifact_root_below_backend_home(kind));
    auto canonical_root = resolve(root);
    if (!canonical_root) return fail("Artifact root is not available.");
    const std::string& canonical = classified->canonical_path;
    if (!path_within(canonical, *canonical_root)) return fail("Artifact path is outside the allowed artifact root.");
    for (auto component : components(canonical)) {
        const auto lower = lower_lossy(component);
        if (lower == "pid" || lower == "auth" || lower.starts_with("auth.db") || lower.starts_with("lumora.db")) {
            return fail("Sensitive Vireth Lumora state cannot be registered as an artifact.");
        }
    }
    const auto extension = lower_extension_of(canonical);
    static constexpr std::array<std::string_view, 10> executable = {"so",  "sh",  "exe", "dll",  "zsh",
                                                                    "ps1", "bat", "cmd", "bash", "dylib"};
    if (extension && std::find(executable.begin(), executable.end(), *extension) != executable.end()) {
        return fail("Executable artifacts cannot be registered for native open/reveal.");
    }
    static constexpr std::array<std::string_view, 8> openable = {"md",  "txt",  "log",   "csv",
                                                                 "tsv", "json", "jsonl", "parquet"};
    std::vector<NativePathOperation> operations = {NativePathOperation::Reveal};
    if (!classified->is_dir && extension && std::find(openable.begin(), openable.end(), *extension) != openable.end()) {
        operations.push_back(NativePathOperation::Open);
    }
    return with_rule(std::move(classified), NativePathKind::Artifact, std::move(operations));
}

}  // namespace quon_lumora::native_files::native_path_policy
