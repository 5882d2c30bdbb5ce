/*
 * Assembles the application, runs it to its end and carries page calls to their handlers. Builder
 * collects hooks and plugins and moves them into one shared AppCore, and App::run gives the
 * platform callbacks that lead back to that core. A page call passes through AppCore::handle_ipc
 * to a framework command or the application's handler, and its Responder lets one answer out.
 * AppHandle is the thin view of the core that commands, plugins and hooks receive. The remaining
 * code works out the user's folders, finds the install resources and starts the desktop's opener.
 */
#include "platform/framework/internal/app_core.hpp"

#include "base/log.hpp"
#include "platform/framework/deep_link.hpp"
#include "platform/framework/internal/builtin_commands.hpp"
#include "platform/framework/resource_folders.hpp"
#include "platform/posix/files.hpp"
#include "platform/posix/process.hpp"
#include "platform/posix/user.hpp"

#include <cxxabi.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quon_lumora::platform {

// --- IPC ---------------------------------------------------------------------

const std::string* IpcRequest::header(std::string_view name) const {
    // Names are compared byte for byte, case included, and the first match wins. The pointer leads
    // into this request's own headers, so it must not outlive them.
    for (const auto& [key, value] : headers) {
        if (key == name) return &value;
    }
    return nullptr;
}

Responder::Responder(Sink sink) : sink_(std::move(sink)) {}

// A sink still set here means nobody answered, so the caller gets a failure instead of waiting
// forever.
Responder::~Responder() {
    if (sink_) sink_(fail("the command ended without an answer"));
}

// The first answer wins and later ones are dropped without notice, which lets a caller respond
// after a handler that may already have done so.
void Responder::respond(IpcAnswer answer) {
    if (!sink_) return;
    // The member is cleared before the call, so a sink that comes back to this responder, or
    // destroys it, cannot cause a second answer. The explicit null is needed because a moved-from
    // function object need not be empty.
    auto sink = std::move(sink_);
    sink_ = nullptr;
    sink(std::move(answer));
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

// --- shared state --------------------------------------------------------------

std::string demangle(const char* mangled) {
    int status = 0;
    // The returned buffer is allocated with malloc and belongs to the caller, hence the free
    // below, which also accepts null. If the name cannot be read, the mangled form is used as it
    // is.
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && readable != nullptr) ? readable : mangled;
    std::free(readable);
    return name;
}

void StateRegistry::insert(std::type_index type, std::shared_ptr<void> value, const char* mangled) {
    std::lock_guard lock(mutex_);
    if (values_.contains(type)) {
        // Registering a type twice is a programming error: stop at once, and
        // say which type it was.
        std::fprintf(stderr, "state for type '%s' is already being managed\n", demangle(mangled).c_str());
        std::fflush(stderr);
        std::abort();
    }
    // The value and its name are stored under one lock, so names() matches what find() can return.
    // The separate list keeps the order of registration.
    values_.emplace(type, std::move(value));
    order_.push_back(demangle(mangled));
}

std::shared_ptr<void> StateRegistry::find(std::type_index type) const {
    // The caller gets a share in the ownership, so the value stays alive after the lock is
    // released. A type that was not registered gives null.
    std::lock_guard lock(mutex_);
    auto it = values_.find(type);
    return it == values_.end() ? nullptr : it->second;
}

std::vector<std::string> StateRegistry::names() const {
    std::lock_guard lock(mutex_);
    return order_;
}

// --- paths ---------------------------------------------------------------------

Paths Paths::resolve(const std::string& identifier) {
    // Each folder takes its XDG variable first and a place below the home folder second; with
    // neither, it stays unset and users must check for that. For identifier "app" and
    // XDG_CONFIG_HOME=/cfg, config_dir becomes /cfg/app.
    Paths paths;
    paths.home = posix::home_dir();
    auto config_base = posix::absolute_env_dir("XDG_CONFIG_HOME");
    if (!config_base && paths.home) config_base = *paths.home / ".config";
    if (config_base) paths.config_dir = *config_base / identifier;
    auto cache_base = posix::absolute_env_dir("XDG_CACHE_HOME");
    if (!cache_base && paths.home) cache_base = *paths.home / ".cache";
    if (cache_base) paths.cache_dir = *cache_base / identifier;
    paths.downloads_dir = posix::absolute_env_dir("XDG_DOWNLOAD_DIR");
    if (!paths.downloads_dir && paths.home) paths.downloads_dir = *paths.home / "Downloads";
    if (paths.home) paths.launch_agents_dir = *paths.home / "Library" / "LaunchAgents";
    paths.executable = posix::current_executable();
    // Needs the executable set on the line before, because part of the candidate folders are
    // derived from where the program lies.
    paths.resource_dir = resource_dir_for(paths.executable);
    // Unlike the folders above, this one has a last resort and so is set in each branch. The
    // identifier is part of it only when it falls back to config_dir.
    if (auto runtime = posix::absolute_env_dir("XDG_RUNTIME_DIR")) {
        paths.runtime_dir = *runtime;
    } else if (paths.config_dir) {
        paths.runtime_dir = *paths.config_dir;
    } else {
        paths.runtime_dir = std::filesystem::temp_directory_path();
    }
    return paths;
}

namespace {

// Unset, empty and relative values all come back as nullopt, so callers treat them alike and go on
// to their default.
std::optional<std::filesystem::path> absolute_value(const EnvLookup& env, const char* name) {
    const char* value = env(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

bool holds(const std::filesystem::path& dir, const char* name) {
    // The error_code form keeps exists() from throwing: a folder that cannot be looked into counts
    // as not holding the file.
    std::error_code error;
    return std::filesystem::exists(dir / name, error);
}

// Compares whole path components, not characters: /usr/share is within /usr, while /usrlocal is
// not, and a folder is within itself. Links are not followed. The base must not end in a slash,
// since that adds an empty last component that would not match.
bool is_within(const std::filesystem::path& dir, const std::filesystem::path& base) {
    auto [end, unused] = std::mismatch(base.begin(), base.end(), dir.begin(), dir.end());
    return end == base.end();
}

// The folders of the lookup without QUON_LUMORA_RESOURCES, with the user's
// and the admin's among them.
ResourceFolders data_folders_for(const std::filesystem::path& executable,
                                 const std::optional<std::filesystem::path>& home, const EnvLookup& env) {
    ResourceFolders folders;
    const std::filesystem::path own = std::filesystem::path("quon-lumora") / "resources";
    // Normalizes the folder and skips one already listed, so the earlier place in the search order
    // is kept.
    auto add = [&](const std::filesystem::path& dir) {
        auto normal = dir.lexically_normal();
        for (const auto& known : folders.candidates)
            if (known == normal) return;
        folders.candidates.push_back(std::move(normal));
    };
    if (auto data_home = absolute_value(env, "XDG_DATA_HOME")) {
        add(*data_home / own);
        // The list was empty before this add, so nothing could be skipped as a duplicate and
        // back() is the folder just added.
        folders.user = folders.candidates.back();
    } else if (home) {
        add(*home / ".local" / "share" / own);
        folders.user = folders.candidates.back();
    }
    // An empty or unset list means the default; relative entries are
    // ignored, as the XDG rules ask.
    std::string dirs;
    if (const char* value = env("XDG_DATA_DIRS"); value != nullptr) dirs = value;
    std::vector<std::filesystem::path> data_dirs;
    // Splits at colons. For "/a:/b", start 0 finds the colon at 2 and yields /a, start 3 runs to
    // the end at 5 and yields /b, then start 6 ends the loop. An empty list makes one pass whose
    // empty entry is dropped.
    for (std::size_t start = 0; start <= dirs.size();) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::filesystem::path entry(dirs.substr(start, end - start));
        if (entry.is_absolute()) data_dirs.push_back(entry / own);
        start = end + 1;
    }
    // Reached with nothing collected also when the variable was set but held relative entries
    // alone.
    if (data_dirs.empty()) {
        data_dirs = {std::filesystem::path("/usr/local/share") / own, std::filesystem::path("/usr/share") / own};
    }
    // Marks where the system folders begin. A system folder equal to the user's was skipped by
    // add, so it cannot turn up again as the admin's.
    const std::size_t first_data_dir = folders.candidates.size();
    for (const auto& dir : data_dirs) add(dir);
    // Two levels above the program: /opt/ql/bin/prog gives /opt/ql, so
    // /opt/ql/share/quon-lumora/resources is searched too. For a program in /usr/bin this repeats
    // the /usr/share default, which add then skips if already present.
    const std::filesystem::path tree = executable.parent_path().parent_path().lexically_normal();
    // Copied before the program's own folders are added, because those must not be offered to the
    // admin.
    const std::vector<std::filesystem::path> looked_at(
        folders.candidates.begin() + static_cast<std::ptrdiff_t>(first_data_dir), folders.candidates.end());
    add(tree / "share" / own);
    add(executable.parent_path() / "resources");

    // What the distribution's packages own (all of /usr but /usr/local) and
    // what the program's own tree holds is not the admin's to fill.
    const std::filesystem::path local = std::filesystem::path("/usr/local/share") / own;
    // The /usr/local/share folder is preferred wherever it stands in the list; for
    // "/srv/share:/usr/local/share" it wins over /srv/share.
    for (const auto& dir : looked_at) {
        if (dir == local) {
            folders.admin = dir;
            break;
        }
    }
    // Otherwise the first folder outside both /usr and the program's tree is taken. If there is
    // none, admin stays unset and the help text leaves that place out.
    for (const auto& dir : looked_at) {
        if (folders.admin) break;
        if (!is_within(dir, "/usr") && !is_within(dir, tree)) folders.admin = dir;
    }
    return folders;
}

}  // namespace

ResourceFolders resource_folders_for(const std::filesystem::path& executable,
                                     const std::optional<std::filesystem::path>& home, const EnvLookup& env) {
    // Done even when the variable below overrides the search, because resource_origin_text still
    // names the user's and admin's folders as the alternative.
    ResourceFolders folders = data_folders_for(executable, home, env);
    if (const char* configured = env("QUON_LUMORA_RESOURCES"); configured != nullptr && *configured != '\0') {
        std::filesystem::path path(configured);
        folders.candidates.clear();
        // A relative path is refused outright and not skipped in favour of the usual folders.
        // Candidates and chosen stay empty, so refusal has to be read before chosen.
        if (!path.is_absolute()) {
            folders.refusal =
                "QUON_LUMORA_RESOURCES is set to a relative path. Set it to the absolute path of a folder holding "
                "install.sh and backend-wheel/, or unset it.";
            return folders;
        }
        folders.candidates.push_back(path);
        // Taken without looking at the disk: a configured folder that lacks the files leads to an
        // error naming it, not to a search elsewhere.
        folders.chosen = path;
        folders.configured = path;
        return folders;
    }
    // The whole list is searched for install.sh before mere existence counts, so a later folder
    // with the installer beats an earlier empty one.
    for (const auto& dir : folders.candidates) {
        if (holds(dir, "install.sh")) {
            folders.chosen = dir;
            return folders;
        }
    }
    for (const auto& dir : folders.candidates) {
        std::error_code error;
        if (std::filesystem::is_directory(dir, error)) {
            folders.chosen = dir;
            return folders;
        }
    }
    // Nothing exists yet, so the first choice is named for messages. The list cannot be empty
    // here, since data_folders_for adds at least the default system folders.
    folders.chosen = folders.candidates.front();
    return folders;
}

std::string resource_origin_text(const ResourceFolders& folders) {
    std::string places;
    // Builds "A for yourself or B for every user", with either half left out when its folder is
    // unset. An empty text afterwards means there is no place to recommend.
    if (folders.user) places = fmt::format("{} for yourself", folders.user->string());
    if (folders.admin) {
        if (!places.empty()) places += " or ";
        places += fmt::format("{} for every user", folders.admin->string());
    }
    constexpr std::string_view what = "install.sh and backend-wheel/ (with exactly one morvane-*.whl)";
    if (folders.configured) {
        std::string text = fmt::format("Put {} into the folder QUON_LUMORA_RESOURCES names", what);
        if (!places.empty()) text += fmt::format(", or unset it and put them into {}", places);
        return text + ".";
    }
    std::string text = places.empty() ? fmt::format(
                                            "Start the program with QUON_LUMORA_RESOURCES set to the "
                                            "absolute path of a folder holding {}.",
                                            what)
                                      : fmt::format("Put {} into {}.", what, places);
    std::string others;
    for (const auto& dir : folders.candidates) {
        // An unset optional equals no path, so a missing user or admin folder hides nothing from
        // this list.
        if (dir == folders.user || dir == folders.admin) continue;
        if (!others.empty()) others += ", ";
        others += dir.string();
    }
    if (!others.empty()) text += fmt::format(" Also looked at: {}.", others);
    for (const auto& dir : folders.candidates) {
        if (holds(dir, "README")) {
            text += fmt::format(" See {}.", (dir / "README").string());
            break;
        }
    }
    return text;
}

// Reads the environment anew at each call, so resolve_resource does not depend on the resource_dir
// that Paths::resolve stored at the start.
ResourceFolders current_resource_folders(const Paths& paths) {
    return resource_folders_for(paths.executable, paths.home, [](const char* name) { return std::getenv(name); });
}

Result<std::filesystem::path> resolve_resource_in(const ResourceFolders& folders, std::string_view name) {
    // Must come first: with a refusal the chosen folder is empty, and joining the name to it would
    // give a path relative to the working directory.
    if (!folders.refusal.empty()) return fail(folders.refusal);
    auto path = folders.chosen / std::string(name);
    std::error_code error;
    if (std::filesystem::exists(path, error)) return path;
    if (folders.configured) {
        return fail(fmt::format("{} not found in {} (QUON_LUMORA_RESOURCES). {}", name, folders.chosen.string(),
                                resource_origin_text(folders)));
    }
    // Only a folder that holds the installer is the one its wheel must be in.
    if (holds(folders.chosen, "install.sh")) {
        return fail(fmt::format("{} not found in {}, the resource folder that holds install.sh. {}", name,
                                folders.chosen.string(), resource_origin_text(folders)));
    }
    return fail(fmt::format("No resource folder holds {}. {}", name, resource_origin_text(folders)));
}

std::filesystem::path resource_dir_for(const std::filesystem::path& executable) {
    // Asks for the home folder itself because Paths::resolve calls this while its Paths is still
    // being filled.
    return resource_folders_for(executable, posix::home_dir(), [](const char* name) { return std::getenv(name); })
        .chosen;
}

Result<std::filesystem::path> resolve_resource(const Paths& paths, std::string_view name) {
    return resolve_resource_in(current_resource_folders(paths), name);
}

// --- app handle ------------------------------------------------------------------

std::shared_ptr<void> AppHandle::find_state(std::type_index type) const { return core_->states().find(type); }

void AppHandle::insert_state(std::type_index type, std::shared_ptr<void> value, const char* mangled) const {
    core_->states().insert(type, std::move(value), mangled);
}

// Ends the process after naming the type, so code asking for state that was not registered does
// not go on with a null pointer.
void AppHandle::missing_state(const char* mangled) const {
    std::fprintf(stderr, "state not managed for type '%s'; call .manage() before using it\n",
                 demangle(mangled).c_str());
    std::fflush(stderr);
    std::abort();
}

void AppHandle::emit(std::string_view event, const Json& payload) const {
    core_->platform().emit(std::string(event), payload);
}

Window* AppHandle::get_window(std::string_view label) const { return core_->platform().window(label); }

void AppHandle::post(Task task) const { core_->platform().post(std::move(task)); }

bool AppHandle::on_main_thread() const { return core_->platform().on_main_thread(); }

void AppHandle::exit(int code) const { core_->platform().request_exit(code); }

void AppHandle::restart() const {
    // The mark is set before the exit is requested, because App::run reads it once the loop has
    // ended. The 0 matters only if the program cannot be started again.
    core_->request_restart();
    core_->platform().request_exit(0);
}

Runtime& AppHandle::runtime() const { return core_->runtime(); }

const Paths& AppHandle::paths() const { return core_->paths(); }

const AppContext& AppHandle::context() const { return core_->context(); }

Platform& AppHandle::platform() const { return core_->platform(); }

const std::vector<std::string>& AppHandle::args() const { return core_->args(); }

void AppHandle::register_framework_command(std::string key, FrameworkCommand command) const {
    core_->register_framework_command(std::move(key), std::move(command));
}

// Steps run in the order they were added, after the loop has ended and the callback has seen the
// Exit event.
void AppHandle::on_exit(std::function<void(AppHandle&)> step) const { core_->exit_steps.push_back(std::move(step)); }

// --- platform defaults -----------------------------------------------------------

Menu Platform::default_app_menu(const AppContext& context) {
    // The product name appears in the first submenu alone; the texts of the Edit and Window
    // submenus are fixed.
    const std::string& name = context.product_name;
    auto app_menu = std::make_shared<Submenu>();
    app_menu->text = name;
    app_menu->entries = {
        std::make_shared<MenuItem>("about", "About " + name),
        MenuItem::separator(),
        std::make_shared<MenuItem>("hide", "Hide " + name, true, "CmdOrCtrl+H"),
        MenuItem::separator(),
        std::make_shared<MenuItem>("quit", "Quit " + name, true, "CmdOrCtrl+Q"),
    };
    auto edit = std::make_shared<Submenu>();
    edit->text = "Edit";
    edit->entries = {
        std::make_shared<MenuItem>("undo", "Undo", true, "CmdOrCtrl+Z"),
        std::make_shared<MenuItem>("redo", "Redo", true, "CmdOrCtrl+Shift+Z"),
        MenuItem::separator(),
        std::make_shared<MenuItem>("cut", "Cut", true, "CmdOrCtrl+X"),
        std::make_shared<MenuItem>("copy", "Copy", true, "CmdOrCtrl+C"),
        std::make_shared<MenuItem>("paste", "Paste", true, "CmdOrCtrl+V"),
        std::make_shared<MenuItem>("select_all", "Select All", true, "CmdOrCtrl+A"),
    };
    auto window = std::make_shared<Submenu>();
    window->text = "Window";
    window->entries = {
        std::make_shared<MenuItem>("minimize", "Minimize", true, "CmdOrCtrl+M"),
        std::make_shared<MenuItem>("close_window", "Close Window", true, "CmdOrCtrl+W"),
    };
    return Menu{{app_menu, edit, window}};
}

// --- core ------------------------------------------------------------------------

AppCore::AppCore(std::unique_ptr<Platform> platform, AppContext context, std::shared_ptr<StateRegistry> states,
                 std::vector<std::string> args)
    : platform_(std::move(platform)),
      context_(std::move(context)),
      states_(std::move(states)),
      args_(std::move(args)),
      paths_(Paths::resolve(context_.identifier)),
      // Its threads share the pools' state, so tasks still running when the
      // core goes away finish safely.
      runtime_(std::make_unique<Runtime>()) {}

void AppCore::register_framework_command(std::string key, FrameworkCommand command) {
    // A later registration under the same key replaces the earlier one. Plugins are set up after
    // the built-in commands, so a plugin can take over a built-in key.
    framework_commands_[std::move(key)] = std::move(command);
}

void AppCore::handle_ipc(Invocation invocation) {
    const std::string& name = invocation.request.command;
    // Names with this prefix are settled entirely in this branch and do not reach the
    // application's handler, even when no such command is registered.
    if (name.starts_with("plugin:")) {
        // Without access rules each framework command is refused. The check comes before the
        // lookup, so a page learns that a command does not exist only if the rules allow its name.
        const bool allowed = context_.access && context_.access->allows(name, invocation.request.window);
        if (!allowed) {
            invocation.responder.respond(fail(fmt::format("Command {} not allowed by ACL", name)));
            return;
        }
        auto it = framework_commands_.find(name);
        if (it == framework_commands_.end()) {
            invocation.responder.respond(fail(command_not_found(name)));
            return;
        }
        // shared_from_this needs the core to be owned by a shared_ptr, as Builder::build makes it.
        AppHandle app(shared_from_this());
        // Framework commands run on the window's thread, which never waits
        // for the disk.
        posix::NoSyncHere no_sync;
        // If the command returns with the responder unused and still in the invocation, the end of
        // this function destroys it and thereby sends the failure answer.
        it->second(app, invocation);
        return;
    }
    // True means the handler has taken the call. On false it must leave the invocation intact,
    // because the next line still reads the name and answers through it.
    if (handler && handler(AppHandle(shared_from_this()), invocation)) return;
    invocation.responder.respond(fail(command_not_found(invocation.request.command)));
}

// --- builder ---------------------------------------------------------------------

Builder::Builder(std::unique_ptr<Platform> platform, std::vector<std::string> args)
    : platform_(std::move(platform)), args_(std::move(args)) {}

Builder& Builder::plugin(Plugin plugin) {
    // The name is copied before the plugin is moved from. Nothing is set up yet; that happens in
    // build, in the order of these calls.
    plugin_names_.push_back(plugin.name);
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::invoke_handler(IpcHandler handler) {
    // Holds one handler: a second call replaces the first. The same goes for setup and
    // on_window_event.
    handler_ = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::on_window_event(WindowEventHook hook) {
    window_event_ = std::move(hook);
    return *this;
}

Result<App> Builder::build(AppContext context) {
    // Moves the platform, the arguments and the hooks out of the builder, so a builder can be
    // built from once.
    auto core = std::make_shared<AppCore>(std::move(platform_), std::move(context), states_, std::move(args_));
    core->handler = std::move(handler_);
    core->setup = std::move(setup_);
    core->window_event = std::move(window_event_);
    // Comes before the plugin loop so that plugins find the built-in commands in place.
    register_builtin_commands(*core);
    AppHandle app(core);
    for (auto& plugin : plugins_) {
        if (!plugin.setup) continue;
        // The first failure ends the build: later plugins are not set up, and what earlier ones
        // did is not undone here.
        if (auto status = plugin.setup(app); !status) {
            return fail(fmt::format("failed to set up plugin {}: {}", plugin.name, status.error()));
        }
    }
    return App(core);
}

// Does not return to its caller: it ends by replacing the process image or by _exit, so cleanup
// belongs in on_exit steps and not after this call.
void App::run(const RunEventCallback& callback) {
    auto core = core_;
    AppHandle app(core);
    PlatformHooks hooks;
    // The application's set-up waits until the platform calls this, unlike plugin set-up, which
    // was finished in build. A failure is returned as well as reported, so the platform can act on
    // it.
    hooks.ready = [core, app]() mutable -> Status {
        if (!core->setup) return {};
        Status status = core->setup(app);
        if (!status) {
            // Reported here for every platform; the platform ends its loop
            // and the exit steps below run as after any other end.
            log::error("The application set-up failed: {}", status.error());
            std::fprintf(stderr, "error while running the application set-up: %s\n", status.error().c_str());
            std::fflush(stderr);
        }
        return status;
    };
    hooks.ipc = [core](Invocation invocation) { core->handle_ipc(std::move(invocation)); };
    hooks.window_event = [core, app](Window& window, const WindowEvent& event) mutable {
        // The page is told before the application's own hook runs, and only of events that
        // page_event_of translates.
        if (auto page_event = page_event_of(event)) core->platform().emit(page_event->first, page_event->second);
        if (core->window_event) core->window_event(app, window, event);
    };
    hooks.open_links = [app](const std::vector<std::string>& links) { deep_link::handle_links(app, links); };
    hooks.run_event = [callback, app](const RunEvent& event) mutable {
        if (callback) callback(app, event);
    };

    // Blocks for the life of the application; the lines below are the shutdown, in this order:
    // Exit event, exit steps, flush, restart or end.
    const int code = core->platform().run(core->context(), hooks);
    if (callback) callback(app, RunEvent{.kind = RunEventKind::Exit, .exit_code = code});
    for (auto& step : core->exit_steps) step(app);

    // Neither execv nor _exit writes out buffered stdio, so output still waiting would be lost
    // without this.
    std::fflush(stdout);
    std::fflush(stderr);
    if (core->restart_requested()) {
        const auto& args = core->args();
        std::vector<char*> argv;
        // execv wants writable, null-terminated strings, so the arguments are copied and argv
        // points into the copies. Storage must not change once the pointers are taken. Two
        // arguments give three entries, the last one null.
        std::vector<std::string> storage(args.begin(), args.end());
        argv.reserve(storage.size() + 1);
        for (auto& a : storage) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(core->paths().executable.c_str(), argv.data());
        // Reached only when execv failed, since on success it does not come back; the process then
        // ends with the loop's code.
        log::error("Failed to restart the application: {}", std::strerror(errno));
    }
    // Detached workers may still run: leave without running static
    // destructors under them.
    ::_exit(code);
}

// --- the opener ------------------------------------------------------------------

Result<std::string> opener_argument_for(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::absolute(path, error);
    if (error || !absolute.is_absolute()) return fail(fmt::format("Could not make {} an absolute path", path.string()));
    // Normalizing removes dots but keeps a final slash: /home/a/../b/ becomes /home/b/ and then
    // /home/b. The size test keeps the root "/" from becoming empty.
    std::string argument = absolute.lexically_normal().string();
    if (argument.size() > 1 && argument.ends_with('/')) argument.pop_back();
    return argument;
}

std::filesystem::path folder_to_reveal(const std::filesystem::path& path) {
    struct stat info {};
    // lstat looks at the link itself, so for a link to a folder the folder containing the link is
    // shown. A path that does not exist also falls through to its parent, and a bare "file.txt"
    // without one is returned unchanged.
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return path;
    return path.has_parent_path() ? path.parent_path() : path;
}

Status run_opener(const std::string& argument, std::optional<std::chrono::milliseconds> wait) {
    // Never an option: a link or an absolute path begins otherwise.
    if (argument.empty() || argument.front() == '-') return fail("The opener takes no options");
    posix::SpawnOptions options;
    options.program = "xdg-open";
    options.args = {argument};
    options.stdin_mode = posix::Stdio::Null;
    options.stdout_mode = posix::Stdio::Null;
    options.stderr_mode = posix::Stdio::Null;
    QL_TRY_ASSIGN(auto child, posix::spawn(options));
    // With a wait, an opener that ends in time has its exit status reported: status 3 becomes
    // "xdg-open exited with status 3". Without one, success means only that it was started.
    if (wait) {
        QL_TRY_ASSIGN(auto ended, child.wait_for(*wait));
        if (!ended) {
            // Still running: it has started the handler in its own
            // foreground. Reap it whenever it ends.
            auto reaper = std::make_shared<posix::Child>(std::move(child));
            auto reap = [reaper] { may_fail(reaper->wait(), "an opener already reaped has nothing left to wait for"); };
            may_fail(start_named_thread("opener-reaper", std::move(reap)),
                     "without a reaper the opener stays a zombie until the shell exits");
            return {};
        }
        const posix::ExitStatus status = *ended;
        if (status.success()) return {};
        // No exit code means the opener did not exit by itself, so the text describes how it
        // ended.
        if (auto code = status.code()) return fail(fmt::format("xdg-open exited with status {}", *code));
        return fail(fmt::format("xdg-open ended by {}", status.to_string()));
    }
    // Reaped in the background so no zombie is left; nobody waits for it.
    auto reaper = std::make_shared<posix::Child>(std::move(child));
    auto reap = [reaper] { may_fail(reaper->wait(), "an opener already reaped has nothing left to wait for"); };
    // Only a warning, because the opener is already running and the caller's request has been met.
    if (auto started = start_named_thread("opener-reaper", std::move(reap)); !started) {
        log::warn("Could not start a thread to reap the opener: {}", started.error());
    }
    return {};
}

Status Platform::open_path(const std::filesystem::path& path) {
    // Making the path absolute also gets a file named "-x" past run_opener's option check, as it
    // then begins with a slash.
    QL_TRY_ASSIGN(auto argument, opener_argument_for(path));
    return run_opener(argument);
}

// Opens the surrounding folder, or the path itself when it is a folder; the file is not selected
// in it.
Status Platform::reveal_path(const std::filesystem::path& path) { return open_path(folder_to_reveal(path)); }

}  // namespace quon_lumora::platform
