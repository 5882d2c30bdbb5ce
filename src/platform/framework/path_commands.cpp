// The path component: lexical path operations and the per-user folders of
// the desktop, resolved the XDG way (so a test HOME holds all of them).
#include "platform/framework/command_args.hpp"
#include "platform/framework/internal/builtin_commands.hpp"
#include "platform/posix/user.hpp"

#include <filesystem>

namespace quon_lumora::platform {

namespace {

namespace fs = std::filesystem;

// One item that is not a string rejects the whole list; an empty list is accepted and gives an
// empty vector.
Result<std::vector<std::string>> texts_arg(const Invocation& invocation, std::string_view key) {
    QL_TRY_ASSIGN(auto value, required(invocation, key));
    if (!value->is_array()) return fail(invalid_args(invocation, key, "expected a list of strings"));
    std::vector<std::string> texts;
    for (const auto& item : *value) {
        if (!item.is_string()) return fail(invalid_args(invocation, key, "expected a list of strings"));
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

// Lexical normalisation that keeps a path's meaning: "." steps go, ".."
// steps eat the step before them, a path with nothing left is ".".
std::string normalized(const std::string& path) {
    if (path.empty()) return ".";
    std::string out = fs::path(path).lexically_normal().string();
    // Normalising "a/b/.." leaves "a/", so the trailing slash is cut to give "a". The size check
    // keeps the root "/" intact.
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out.empty() ? "." : out;
}

// The environment variable wins, and it works even when no home is known. Only the fallback needs
// `paths.home`; without either the result is empty.
std::optional<fs::path> under_home(const Paths& paths, const char* variable, const char* fallback) {
    if (auto dir = posix::absolute_env_dir(variable)) return dir;
    if (!paths.home) return std::nullopt;
    return *paths.home / fallback;
}

// The base folders, numbered as the page's path interface numbers them.
std::optional<fs::path> base_directory(const AppHandle& app, std::uint64_t directory) {
    const Paths& paths = app.paths();
    const std::string& identifier = app.context().identifier;
    auto data = [&] { return under_home(paths, "XDG_DATA_HOME", ".local/share"); };
    // Passes a missing base through as missing; otherwise the caller would get a relative path
    // made of `rest` alone.
    auto in = [](std::optional<fs::path> base, const fs::path& rest) -> std::optional<fs::path> {
        if (!base) return std::nullopt;
        return *base / rest;
    };
    switch (directory) {
        case 1: return under_home(paths, "XDG_MUSIC_DIR", "Music");
        case 2: return under_home(paths, "XDG_CACHE_HOME", ".cache");
        case 3: return under_home(paths, "XDG_CONFIG_HOME", ".config");
        case 4:
        case 5: return data();
        case 6: return under_home(paths, "XDG_DOCUMENTS_DIR", "Documents");
        case 7: return paths.downloads_dir;
        case 8: return under_home(paths, "XDG_PICTURES_DIR", "Pictures");
        case 9: return under_home(paths, "XDG_PUBLICSHARE_DIR", "Public");
        case 10: return under_home(paths, "XDG_VIDEOS_DIR", "Videos");
        case 11: return paths.resource_dir;
        case 12: {
            std::error_code ec;
            // The overload with an error code reports a missing or unusable temporary folder as an
            // empty result instead of throwing.
            auto temp = fs::temp_directory_path(ec);
            if (ec) return std::nullopt;
            return temp;
        }
        case 13: return paths.config_dir;
        case 14:
        case 15: return in(data(), identifier);
        case 16: return paths.cache_dir;
        // The logs sit inside the folder of cases 14 and 15: with data in "/home/u/.local/share"
        // and identifier "app", this is "/home/u/.local/share/app/logs".
        case 17: return in(data(), fs::path(identifier) / "logs");
        case 18: return under_home(paths, "XDG_DESKTOP_DIR", "Desktop");
        case 19: return under_home(paths, "XDG_BIN_HOME", ".local/bin");
        case 20: return in(data(), "fonts");
        case 21: return paths.home;
        // The one XDG folder here with no fallback under home; if the variable gives nothing,
        // neither does this case.
        case 22: return posix::absolute_env_dir("XDG_RUNTIME_DIR");
        case 23: return under_home(paths, "XDG_TEMPLATES_DIR", "Templates");
        default: return std::nullopt;
    }
}

using PathCommand = std::function<Result<Json>(AppHandle&, const Invocation&)>;

// Lets a command simply return a value or a failure: the wrapper passes either one to `answer`, so
// the handlers below must not answer the invocation themselves.
void register_path(AppCore& core, std::string key, PathCommand command) {
    core.register_framework_command(std::move(key), [command = std::move(command)](AppHandle& app, Invocation& inv) {
        answer(inv, command(app, inv));
    });
}

}  // namespace

void register_path_commands(AppCore& core) {
    register_path(core, "plugin:path|resolve_directory", [](AppHandle& app, const Invocation& inv) -> Result<Json> {
        QL_TRY_ASSIGN(auto directory, required(inv, "directory"));
        // Negative numbers, fractions and strings are refused here. An unsigned number that is too
        // large passes and then ends as "unknown path" through the default case.
        if (!directory->is_number_unsigned()) return fail(invalid_args(inv, "directory", "expected u16"));
        auto base = base_directory(app, directory->get<std::uint64_t>());
        if (!base) return fail("unknown path");
        fs::path resolved = *base;
        // A missing `path` and an explicit null mean the same: the base folder itself is the
        // answer.
        if (const Json* path = argument(inv, "path"); path != nullptr && !path->is_null()) {
            if (!path->is_string()) return fail(invalid_args(inv, "path", "expected a string"));
            const std::string rest = path->get<std::string>();
            // Must come before the append, because `/=` with an absolute right side discards the
            // left one, and the base folder would be lost.
            if (fs::path(rest).is_absolute()) return fail("cannot resolve an absolute path against a base folder");
            if (!rest.empty()) resolved /= rest;
        }
        return Json(normalized(resolved.string()));
    });
    register_path(core, "plugin:path|resolve", [](AppHandle&, const Invocation& inv) -> Result<Json> {
        QL_TRY_ASSIGN(auto parts, texts_arg(inv, "paths"));
        std::error_code ec;
        // Relative parts start from the process's working folder, which is also the whole answer
        // for an empty list. From "/w", the parts "a", "../b" give "/w/b", while "a", "/x", "c"
        // give "/x/c".
        fs::path resolved = fs::current_path(ec);
        if (ec) return fail("the current folder is unknown");
        for (const auto& part : parts) resolved /= part;  // an absolute part starts over
        return Json(normalized(resolved.string()));
    });
    register_path(core, "plugin:path|normalize", [](AppHandle&, const Invocation& inv) -> Result<Json> {
        QL_TRY_ASSIGN(auto path, string_arg(inv, "path"));
        return Json(normalized(path));
    });
    register_path(core, "plugin:path|join", [](AppHandle&, const Invocation& inv) -> Result<Json> {
        QL_TRY_ASSIGN(auto parts, texts_arg(inv, "paths"));
        fs::path joined;
        for (const auto& part : parts) {
            // Skipping empty parts means the first part with text sets the start and decides
            // whether the result is absolute. If no part has text, the normalised result is ".".
            if (part.empty()) continue;
            // Joining keeps every part: a later part that starts with "/"
            // does not throw away what came before it.
            joined = joined.empty() ? fs::path(part) : joined / fs::path(part).relative_path();
        }
        // Normalising comes after all parts are joined, so a ".." can cancel a step from an
        // earlier part: "a", "..", "b" gives "b".
        return Json(normalized(joined.string()));
    });
    register_path(core, "plugin:path|dirname", [](AppHandle&, const Invocation& inv) -> Result<Json> {
        QL_TRY_ASSIGN(auto path, string_arg(inv, "path"));
        fs::path p(path);
        // A trailing slash leaves an empty filename, and the first `parent_path` would remove only
        // that slash. Dropping it up front makes "/a/b/" answer "/a", just as "/a/b" does.
        if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
        // A bare name such as "b" has no parent, and the root is its own parent; both fail. The
        // result is not normalised, so "a/./b" gives "a/.".
        if (!p.has_parent_path() || p.parent_path() == p) return fail("Couldn't get the parent directory");
        return Json(p.parent_path().string());
    });
    register_path(core, "plugin:path|extname", [](AppHandle&, const Invocation& inv) -> Result<Json> {
        QL_TRY_ASSIGN(auto path, string_arg(inv, "path"));
        const fs::path extension = fs::path(path).extension();
        // Only the last extension counts, so "a.tar.gz" gives "gz". A leading dot does not start
        // one, so ".bashrc" fails, as does "name." with nothing after its dot. Past this check the
        // text begins with a dot and has more after it, which `substr(1)` relies on.
        if (extension.empty() || extension == ".") return fail("Couldn't get the extension of the file");
        return Json(extension.string().substr(1));
    });
    register_path(core, "plugin:path|basename", [](AppHandle&, const Invocation& inv) -> Result<Json> {
        QL_TRY_ASSIGN(auto path, string_arg(inv, "path"));
        fs::path p(path);
        // As in dirname, the trailing slash goes first, so "/a/b/" is named "b". The root has no
        // relative part, stays as it is and fails below.
        if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
        std::string name = p.filename().string();
        if (name.empty() || name == "/") return fail("Couldn't get the basename");
        // An `ext` that is absent or not a string is ignored rather than reported as an error.
        if (const Json* ext = argument(inv, "ext"); ext != nullptr && ext->is_string()) {
            const std::string suffix = ext->get<std::string>();
            // The suffix is compared as plain text, dot included: "report.txt" loses ".txt" to
            // become "report", but with "txt" it becomes "report.". The strict size comparison
            // keeps a name that equals the suffix, so the answer is never empty.
            if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix)) {
                name.resize(name.size() - suffix.size());
            }
        }
        return Json(name);
    });
    register_path(core, "plugin:path|is_absolute", [](AppHandle&, const Invocation& inv) -> Result<Json> {
        QL_TRY_ASSIGN(auto path, string_arg(inv, "path"));
        // Judges the text alone: the path need not exist, and "~/x" counts as relative because
        // nothing expands the tilde.
        return Json(fs::path(path).is_absolute());
    });
}

}  // namespace quon_lumora::platform
