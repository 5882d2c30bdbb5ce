// The menu and tray components of the page: menus, submenus and their items
// are resources the page builds and arranges by id, shows as a context menu
// or as the application menu, and hangs on tray icons of its own. A chosen
// item reaches the page as "tauri://menu" with the item's id.
#include "platform/framework/command_args.hpp"
#include "platform/framework/internal/builtin_commands.hpp"
#include "platform/framework/internal/resources.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

namespace quon_lumora::platform {

namespace {

// Keeps the page's menus as nodes in the shared resource table, where containers name their
// children by resource id, and turns them into platform menus on demand. Commands are registered
// through register_menu, which takes the store's lock, runs the command and answers with its
// result. Building goes through create_node and item_list, which call each other for nested items;
// showing goes through menu_of and entries_of. What the platform receives is a snapshot, so later
// edits to a node show only when the page pops up or sets the menu again. Trays are resources too,
// and the store also maps their ids to resource ids.
inline constexpr std::string_view menu_event = "tauri://menu";

// Only Menu and Submenu take children. When a platform menu is built, a Check can show its mark, a
// separator is known by its flag and not by its kind, and the remaining kinds come out as plain
// items.
enum class MenuKind { Menu, Submenu, MenuItem, Predefined, Check, Icon };

// The names the page sends and receives, matched exactly. The table is read in both directions, by
// kind_name and parse_kind, so a new kind needs a row here.
constexpr std::pair<std::string_view, MenuKind> kind_names[] = {
    {"Menu", MenuKind::Menu},         {"Submenu", MenuKind::Submenu},
    {"MenuItem", MenuKind::MenuItem}, {"Predefined", MenuKind::Predefined},
    {"Check", MenuKind::Check},       {"Icon", MenuKind::Icon}};

std::string_view kind_name(MenuKind kind) {
    for (const auto& [name, value] : kind_names) {
        if (value == kind) return name;
    }
    // Each kind in the enum has a row, so the loop finds it. A kind added without one would be
    // reported to the page as "MenuItem".
    return "MenuItem";
}

// One menu or item as the page built it. Commands change it in place through the pointer the table
// hands out. Because children are ids, closing a child does not take it out of its parents' lists,
// so code that walks children must expect ids that no longer resolve. The same id may also stand
// in several containers.
struct MenuNode {
    MenuKind kind = MenuKind::MenuItem;
    // The name reported when the item is chosen. It is separate from the resource id that the
    // commands take.
    std::string id;
    std::string text;
    bool enabled = true;
    // Stored for any kind, but entries_of draws a mark only for Check.
    bool checked = false;
    std::optional<std::string> accelerator;
    bool separator = false;               // a predefined separator
    std::vector<std::uint32_t> children;  // Menu and Submenu
};

// Guards the commands that add items, pop up a menu or give one to a tray. The remove, items and
// get commands do without it, as a plain item simply has no children.
bool is_container(MenuKind kind) { return kind == MenuKind::Menu || kind == MenuKind::Submenu; }

// Ties the desktop's icon to the id the page knows it by.
struct PageTray {
    std::string id;
    std::shared_ptr<TrayIcon> icon;
    // Remembered because set_icon must tell the platform about it each time the picture changes.
    bool is_template = false;
};

// Everything the menu and tray commands share. Their commands run on the
// main thread; the lock keeps the table whole for any other caller.
struct MenuStore {
    std::shared_ptr<ResourceTable> resources;
    std::mutex mutex;
    // Shared by menu nodes and trays, so the ids generated for both come from one sequence: "1",
    // "2" and so on.
    std::atomic<std::uint64_t> next_id{1};
    // The resource id last installed as the application menu, none before the first. It serves to
    // tell the page which menu was replaced, and that menu may have been closed since.
    std::optional<std::uint32_t> app_menu;
    // Holds ids and not pointers, so it does not keep a tray alive. Closing the tray through
    // "plugin:resources|close" leaves its entry here, and a lookup must check that the id still
    // resolves.
    std::map<std::string, std::uint32_t, std::less<>> trays;  // tray id -> rid

    std::string fresh_id() { return fmt::format("{}", next_id.fetch_add(1)); }
};

Result<std::uint32_t> rid_of(const Invocation& inv, const Json& value, std::string_view key) {
    // A resource is named by its id or by the pair [rid, kind].
    const Json* rid = &value;
    // Both 7 and [7, "Check"] give 7. The kind in the pair is not read, since the stored node
    // knows its own. An empty list falls through to the number check and is refused.
    if (value.is_array() && !value.empty()) rid = &value[0];
    // The range is checked at 64 bits before narrowing; 4294967296 would otherwise become 0 and
    // name the wrong resource.
    if (!rid->is_number_unsigned() || rid->get<std::uint64_t>() > UINT32_MAX) {
        return fail(invalid_args(inv, key, "expected a resource id"));
    }
    return rid->get<std::uint32_t>();
}

// Finds the node a command acts on. The table compares types, so the id of an image or a tray is
// as invalid here as an unknown one. The result shares ownership with the table: writes through it
// change the resource, and it stays usable if the id is closed meanwhile.
Result<std::shared_ptr<MenuNode>> node_arg(const Invocation& inv, MenuStore& store, std::string_view key = "rid") {
    QL_TRY_ASSIGN(auto value, required(inv, key));
    QL_TRY_ASSIGN(auto rid, rid_of(inv, *value, key));
    auto node = store.resources->get<MenuNode>(rid);
    if (!node) return fail(fmt::format("resource id {} is invalid", rid));
    return node;
}

// Describes a node to the page as, for example, [7, "Check", "bold"]. The resource id comes first,
// so the page can pass the whole list back and rid_of will accept it.
Json handle_of(std::uint32_t rid, const MenuNode& node) { return Json::array({rid, kind_name(node.kind), node.id}); }

// Gives none both for a value that is not a string and for an unknown name. Case matters: "menu"
// is not "Menu".
std::optional<MenuKind> parse_kind(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    for (const auto& [name, kind] : kind_names) {
        if (value.get<std::string>() == name) return kind;
    }
    return std::nullopt;
}

// Declared ahead because item_list creates nodes, and creating a container reads an item list.
Result<std::uint32_t> create_node(const Invocation& inv, MenuStore& store, MenuKind kind, const Json& options);

// Items for a container: existing resources ([rid, kind]) or new items
// described in place.
Result<std::vector<std::uint32_t>> item_list(const Invocation& inv, MenuStore& store, const Json& items) {
    if (!items.is_array()) return fail(invalid_args(inv, "items", "expected a list of items"));
    // The list is completed before the caller touches its container, so one bad item leaves the
    // container's children as they were. Order and repeated ids are kept.
    std::vector<std::uint32_t> out;
    for (const auto& item : items) {
        if (item.is_object()) {
            // The kind follows from which keys are present, tested in this order, and not from
            // their values. {"checked": false} is still a Check, and an item with both "items" and
            // "checked" is a Submenu.
            MenuKind kind = item.contains("items")     ? MenuKind::Submenu
                            : item.contains("item")    ? MenuKind::Predefined
                            : item.contains("checked") ? MenuKind::Check
                                                       : MenuKind::MenuItem;
            QL_TRY_ASSIGN(auto rid, create_node(inv, store, kind, item));
            out.push_back(rid);
            continue;
        }
        QL_TRY_ASSIGN(auto rid, rid_of(inv, item, "items"));
        // The id must belong to a menu node; an image or tray id is refused here and does not end
        // up as a child.
        if (!store.resources->get<MenuNode>(rid)) return fail(fmt::format("resource id {} is invalid", rid));
        out.push_back(rid);
    }
    return out;
}

// Builds a node from the page's options. Simple fields that are missing or of the wrong type keep
// their defaults; the call fails only when the options are neither null nor an object, or when the
// items of a container are bad.
Result<std::uint32_t> create_node(const Invocation& inv, MenuStore& store, MenuKind kind, const Json& options) {
    auto node = std::make_shared<MenuNode>();
    node->kind = kind;
    if (!options.is_null() && !options.is_object()) return fail(invalid_args(inv, "options", "expected an object"));
    // Stands in for null options so that the lookups below need no separate case. It is a named
    // local because o may refer to it until the function ends.
    const Json empty = Json::object();
    const Json& o = options.is_object() ? options : empty;
    // An id that is not a string, such as 5, is replaced by a generated one. The contains test
    // must come first, as indexing a const Json by a missing key is undefined.
    node->id = o.contains("id") && o["id"].is_string() ? o["id"].get<std::string>() : store.fresh_id();
    if (auto text = o.find("text"); text != o.end() && text->is_string()) node->text = text->get<std::string>();
    if (auto enabled = o.find("enabled"); enabled != o.end() && enabled->is_boolean())
        node->enabled = enabled->get<bool>();
    if (auto checked = o.find("checked"); checked != o.end() && checked->is_boolean())
        node->checked = checked->get<bool>();
    if (auto accel = o.find("accelerator"); accel != o.end() && accel->is_string()) {
        node->accelerator = accel->get<std::string>();
    }
    if (kind == MenuKind::Predefined) {
        // "Separator", or {"About": {...}}, {"Quit": null} and the like.
        auto item = o.find("item");
        // A missing item means a separator. "Quit" and {"Quit": null} both give the name "Quit";
        // in the object form only the key is read, not the settings under it.
        std::string name = "Separator";
        if (item != o.end() && item->is_string()) name = item->get<std::string>();
        if (item != o.end() && item->is_object() && !item->empty()) name = item->begin().key();
        node->separator = name == "Separator";
        // A predefined item without text shows its own name, so {"item": "Quit"} reads "Quit".
        // Apart from separators, it later becomes an ordinary item.
        if (node->text.empty()) node->text = name;
    }
    if (is_container(kind)) {
        // Null items count as none, which gives an empty container. Otherwise the children enter
        // the table before their parent does.
        if (auto items = o.find("items"); items != o.end() && !items->is_null()) {
            QL_TRY_ASSIGN(auto children, item_list(inv, store, *items));
            node->children = std::move(children);
        }
    }
    // The node is added last, so a failure above never gives the page the id of a half-built
    // container.
    return store.resources->add(node);
}

// The platform's menu for a resource tree.
std::vector<MenuEntry> entries_of(const MenuStore& store, const MenuNode& node, int depth = 0) {
    std::vector<MenuEntry> entries;
    // The root is depth 0, so containers down to depth 32 are filled and one at depth 33 comes out
    // empty. Without this bound a submenu appended to itself would recurse until the stack ran
    // out.
    if (depth > 32) return entries;  // a menu that contains itself
    for (auto rid : node.children) {
        auto child = store.resources->get<MenuNode>(rid);
        // The page may close an item that is still listed here. It then drops out of the menu, and
        // the rest is built as usual.
        if (!child) continue;
        if (child->separator) {
            entries.emplace_back(MenuItem::separator());
        } else if (is_container(child->kind)) {
            // Any nested container becomes a submenu, a Menu included. Only its text and entries
            // are passed on.
            entries.emplace_back(std::make_shared<Submenu>(Submenu{child->text, entries_of(store, *child, depth + 1)}));
        } else {
            std::string text = child->text;
            // The mark is put into the text, as the platform item is given no checked state. The
            // change is made on a copy, so the page still reads the text it set.
            if (child->kind == MenuKind::Check && child->checked) text.insert(0, "\u2713 ");
            entries.emplace_back(std::make_shared<MenuItem>(child->id, text, child->enabled, child->accelerator));
        }
    }
    return entries;
}

// Uses only the node's children, not its own text or kind, which is why a Submenu can serve as a
// whole menu too.
Menu menu_of(const MenuStore& store, const MenuNode& node) { return Menu{entries_of(store, node)}; }

// The handler keeps its own copy of the app handle, because the platform calls it long after the
// command has returned. It touches neither the store nor its lock, so an item may be chosen at any
// time.
MenuEventHandler page_menu_events(const AppHandle& app) {
    return [app](const std::string& id) { app.emit(menu_event, Json{{"id", id}}); };
}

// Reads the position without knowing the list's length; insert and remove_at each deal with one
// past the end. When it gives none it has filled error, so callers must test the position before
// reading the error. Negative numbers are refused.
std::optional<std::size_t> position_arg(const Invocation& inv, Result<std::string>& error) {
    const Json* value = argument(inv, "position");
    if (value == nullptr || !value->is_number_unsigned()) {
        error = fail(invalid_args(inv, "position", "expected usize"));
        return std::nullopt;
    }
    return value->get<std::size_t>();
}

using MenuCommand = std::function<Result<Json>(AppHandle&, const Invocation&, MenuStore&)>;

// Turns a command that returns a Result into a framework command that answers with it. The lambda
// shares ownership of the store, so the store lives as long as the command stays registered.
void register_menu(AppCore& core, const std::shared_ptr<MenuStore>& store, std::string key, MenuCommand command) {
    core.register_framework_command(std::move(key),
                                    [store, command = std::move(command)](AppHandle& app, Invocation& inv) {
                                        // Held through the command and its answer, so no other
                                        // menu or tray command sees a half-made edit. The mutex is
                                        // not recursive: a command must not call another
                                        // registered one on the same store.
                                        std::lock_guard lock(store->mutex);
                                        answer(inv, command(app, inv, *store));
                                    });
}

void register_item_commands(AppCore& core, const std::shared_ptr<MenuStore>& store) {
    register_menu(core, store, "plugin:menu|new", [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
        QL_TRY_ASSIGN(auto kind_value, required(inv, "kind"));
        auto kind = parse_kind(*kind_value);
        if (!kind) return fail(invalid_args(inv, "kind", "unknown menu kind"));
        // Absent options are passed on as null, which create_node accepts and fills with defaults.
        const Json* options = argument(inv, "options");
        QL_TRY_ASSIGN(auto rid, create_node(inv, s, *kind, options == nullptr ? Json(nullptr) : *options));
        // The node is read back for its id, since create_node returns only the resource id and may
        // have generated the other.
        return Json::array({rid, s.resources->get<MenuNode>(rid)->id});
    });
    register_menu(core, store, "plugin:menu|create_default",
                  [](AppHandle& app, const Invocation&, MenuStore& s) -> Result<Json> {
                      auto root = std::make_shared<MenuNode>();
                      root->kind = MenuKind::Menu;
                      root->id = s.fresh_id();
                      // The platform's default menu, as resources of the page.
                      std::function<std::uint32_t(const MenuEntry&)> add = [&](const MenuEntry& entry) {
                          // Runs once per entry and calls itself for submenus, which is why it is
                          // held in a named std::function.
                          auto node = std::make_shared<MenuNode>();
                          if (const auto* item = std::get_if<std::shared_ptr<MenuItem>>(&entry)) {
                              node->kind = (*item)->is_separator() ? MenuKind::Predefined : MenuKind::MenuItem;
                              node->separator = (*item)->is_separator();
                              // An ordinary item keeps the platform's id, so choosing it reports
                              // the same id as in the default menu. A separator is never chosen
                              // and gets a generated one.
                              node->id = (*item)->is_separator() ? s.fresh_id() : (*item)->id();
                              node->text = (*item)->text();
                              node->enabled = (*item)->enabled();
                              node->accelerator = (*item)->accelerator();
                          } else {
                              const auto& sub = *std::get<std::shared_ptr<Submenu>>(entry);
                              node->kind = MenuKind::Submenu;
                              node->id = s.fresh_id();
                              node->text = sub.text;
                              // Children are added in order and before the submenu itself, which
                              // collects their ids.
                              for (const auto& child : sub.entries) node->children.push_back(add(child));
                          }
                          return s.resources->add(node);
                      };
                      for (const auto& entry : app.platform().default_app_menu(app.context()).entries) {
                          root->children.push_back(add(entry));
                      }
                      const std::string id = root->id;
                      // The menu exists only as resources so far. To show it, the page passes this
                      // resource id to a command such as set_as_app_menu.
                      return Json::array({s.resources->add(root), id});
                  });

    // Makes the append and prepend commands, which differ only in where the new items go. A group
    // keeps its order at the front too: prepending a and b to a list holding c gives a, b, c.
    auto edit_children = [](bool at_front) {
        return [at_front](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
            QL_TRY_ASSIGN(auto node, node_arg(inv, s));
            if (!is_container(node->kind)) return fail("only menus and submenus hold items");
            QL_TRY_ASSIGN(auto items, required(inv, "items"));
            QL_TRY_ASSIGN(auto added, item_list(inv, s, *items));
            auto& children = node->children;
            children.insert(at_front ? children.begin() : children.end(), added.begin(), added.end());
            return Json(nullptr);
        };
    };
    register_menu(core, store, "plugin:menu|append", edit_children(false));
    register_menu(core, store, "plugin:menu|prepend", edit_children(true));
    register_menu(core, store, "plugin:menu|insert",
                  [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      QL_TRY_ASSIGN(auto node, node_arg(inv, s));
                      if (!is_container(node->kind)) return fail("only menus and submenus hold items");
                      Result<std::string> error = std::string();
                      auto position = position_arg(inv, error);
                      if (!position) return fail(error.error());
                      QL_TRY_ASSIGN(auto items, required(inv, "items"));
                      QL_TRY_ASSIGN(auto added, item_list(inv, s, *items));
                      auto& children = node->children;
                      // A position past the end means the end: inserting at 9 into three items
                      // appends, without an error.
                      const std::size_t at = std::min(*position, children.size());
                      children.insert(children.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
                      return Json(nullptr);
                  });
    register_menu(core, store, "plugin:menu|remove",
                  [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      QL_TRY_ASSIGN(auto node, node_arg(inv, s));
                      QL_TRY_ASSIGN(auto item, required(inv, "item"));
                      QL_TRY_ASSIGN(auto rid, rid_of(inv, *item, "item"));
                      // Removes the id wherever it occurs in the list; an id that is not there
                      // changes nothing and still succeeds. The item stays a resource and can be
                      // added elsewhere until the page closes it.
                      std::erase(node->children, rid);
                      return Json(nullptr);
                  });
    register_menu(core, store, "plugin:menu|remove_at",
                  [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      QL_TRY_ASSIGN(auto node, node_arg(inv, s));
                      Result<std::string> error = std::string();
                      auto position = position_arg(inv, error);
                      if (!position) return fail(error.error());
                      auto& children = node->children;
                      // Positions count the stored list, closed children included, while the items
                      // command leaves those out. With children 4, 5 and 6 where 5 is closed,
                      // position 2 is still 6. A position past the end removes nothing and answers
                      // null.
                      if (*position >= children.size()) return Json(nullptr);
                      // Read before the erase, which moves the later ids down. The answer hands
                      // the removed item back, or null if it was already closed.
                      const std::uint32_t rid = children[*position];
                      children.erase(children.begin() + static_cast<std::ptrdiff_t>(*position));
                      auto removed = s.resources->get<MenuNode>(rid);
                      return removed ? handle_of(rid, *removed) : Json(nullptr);
                  });
    register_menu(core, store, "plugin:menu|items",
                  [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      QL_TRY_ASSIGN(auto node, node_arg(inv, s));
                      Json items = Json::array();
                      for (auto rid : node->children) {
                          // Closed children are left out of the answer but not removed from the
                          // stored list.
                          if (auto child = s.resources->get<MenuNode>(rid)) items.push_back(handle_of(rid, *child));
                      }
                      return items;
                  });
    register_menu(core, store, "plugin:menu|get", [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
        QL_TRY_ASSIGN(auto node, node_arg(inv, s));
        QL_TRY_ASSIGN(auto id, string_arg(inv, "id"));
        // Searches the direct children only, not those of submenus, and answers the first match.
        // No match is null and not an error.
        for (auto rid : node->children) {
            auto child = s.resources->get<MenuNode>(rid);
            if (child && child->id == id) return handle_of(rid, *child);
        }
        return Json(nullptr);
    });

    // Properties of one item.
    register_menu(core, store, "plugin:menu|text", [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
        QL_TRY_ASSIGN(auto node, node_arg(inv, s));
        return Json(node->text);
    });
    register_menu(core, store, "plugin:menu|set_text",
                  [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      QL_TRY_ASSIGN(auto node, node_arg(inv, s));
                      QL_TRY_ASSIGN(node->text, string_arg(inv, "text"));
                      return Json(nullptr);
                  });
    register_menu(core, store, "plugin:menu|is_enabled",
                  [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      QL_TRY_ASSIGN(auto node, node_arg(inv, s));
                      return Json(node->enabled);
                  });
    register_menu(core, store, "plugin:menu|set_enabled",
                  [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      QL_TRY_ASSIGN(auto node, node_arg(inv, s));
                      QL_TRY_ASSIGN(node->enabled, bool_arg(inv, "enabled"));
                      return Json(nullptr);
                  });
    register_menu(core, store, "plugin:menu|set_accelerator",
                  [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      QL_TRY_ASSIGN(auto node, node_arg(inv, s));
                      const Json* accel = argument(inv, "accelerator");
                      // Checked before the assignment, so a value of the wrong type, such as a
                      // number, fails and leaves the old accelerator in place.
                      if (accel != nullptr && !accel->is_null() && !accel->is_string()) {
                          return fail(invalid_args(inv, "accelerator", "expected a string or null"));
                      }
                      // A string sets the accelerator; null or a missing argument clears it.
                      node->accelerator = accel != nullptr && accel->is_string()
                                              ? std::optional<std::string>(accel->get<std::string>())
                                              : std::nullopt;
                      return Json(nullptr);
                  });
    register_menu(core, store, "plugin:menu|is_checked",
                  [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      QL_TRY_ASSIGN(auto node, node_arg(inv, s));
                      return Json(node->checked);
                  });
    register_menu(core, store, "plugin:menu|set_checked",
                  [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      QL_TRY_ASSIGN(auto node, node_arg(inv, s));
                      QL_TRY_ASSIGN(node->checked, bool_arg(inv, "checked"));
                      return Json(nullptr);
                  });
    // Menus on this desktop show no item icons: the icon is accepted and
    // not drawn.
    register_menu(core, store, "plugin:menu|set_icon",
                  [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      // The id is still checked, so a closed or unknown item fails here as it does
                      // in the other commands.
                      QL_TRY(node_arg(inv, s));
                      return Json(nullptr);
                  });
}

void register_menu_placement(AppCore& core, const std::shared_ptr<MenuStore>& store) {
    register_menu(core, store, "plugin:menu|popup",
                  [](AppHandle& app, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      QL_TRY_ASSIGN(auto node, node_arg(inv, s));
                      if (!is_container(node->kind)) return fail("only menus and submenus can pop up");
                      // The menu opens on the window that sent the call, found by the label in the
                      // request and not by an argument.
                      Window* window = app.get_window(inv.request.window);
                      if (window == nullptr) return fail(fmt::format("window not found: {}", inv.request.window));
                      // Stays empty when the page gives no usable position. That is not an error;
                      // the platform is then called without one.
                      std::optional<WindowPosition> at;
                      if (const Json* position = argument(inv, "at"); position != nullptr && position->is_object()) {
                          const Json* value = position;
                          // Accepts {"x", "y"} on its own, or the same pair under "Logical" or
                          // "Physical". A bare pair counts as logical, and "Physical" wins if both
                          // are present. {"Physical": {"x": 100, "y": 50}} gives 100, 50 in
                          // physical units.
                          bool physical = false;
                          if (auto it = position->find("Logical"); it != position->end()) value = &*it;
                          if (auto it = position->find("Physical"); it != position->end())
                              value = &*it, physical = true;
                          // Coordinates that are missing or not numbers leave the position empty.
                          // A wrapped value that is no object ends here as well, since contains is
                          // false for it.
                          if (value->contains("x") && value->contains("y") && (*value)["x"].is_number() &&
                              (*value)["y"].is_number()) {
                              at = WindowPosition{(*value)["x"].get<double>(), (*value)["y"].get<double>(), physical};
                          }
                      }
                      QL_TRY(app.platform().popup_menu(menu_of(s, *node), page_menu_events(app), *window, at));
                      return Json(nullptr);
                  });
    // Serves both the application menu and the window menu, so either command replaces what the
    // other installed and reports it.
    auto set_as_menu = [](AppHandle& app, const Invocation& inv, MenuStore& s) -> Result<Json> {
        QL_TRY_ASSIGN(auto rid_value, required(inv, "rid"));
        QL_TRY_ASSIGN(auto rid, rid_of(inv, *rid_value, "rid"));
        auto node = s.resources->get<MenuNode>(rid);
        // Stricter than popup: a Submenu is refused here, with the same message as an unknown id.
        if (!node || node->kind != MenuKind::Menu) return fail(fmt::format("resource id {} is invalid", rid));
        // The platform comes first, so if it fails the store still names the menu that was in
        // place.
        QL_TRY(app.platform().set_app_menu(menu_of(s, *node), page_menu_events(app)));
        Json previous = nullptr;
        // Answers the replaced menu as its resource id and its own id, or null on the first call
        // or when that menu has been closed. It must be read before app_menu is overwritten.
        if (s.app_menu) {
            if (auto old = s.resources->get<MenuNode>(*s.app_menu)) previous = Json::array({*s.app_menu, old->id});
        }
        s.app_menu = rid;
        return previous;
    };
    register_menu(core, store, "plugin:menu|set_as_app_menu", set_as_menu);
    // The window menu of this desktop is the application's menu bar.
    register_menu(core, store, "plugin:menu|set_as_window_menu", set_as_menu);
    // The application's Window and Help menus exist only on macOS.
    for (const char* key : {"plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_as_help_menu_for_nsapp"}) {
        register_menu(core, store, key, [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
            // Only checks that the menu exists, then succeeds without doing anything, so a page
            // written for several desktops can make the call everywhere.
            QL_TRY(node_arg(inv, s));
            return Json(nullptr);
        });
    }
}

// --- tray ----------------------------------------------------------------------

RgbaImage blank_icon() { return RgbaImage{std::vector<std::uint8_t>(32 * 32 * 4, 0), 32, 32}; }

// A tray icon argument: an image resource, or none for a blank icon.
Result<RgbaImage> icon_arg(const Invocation& inv, const MenuStore& s, const Json* value) {
    if (value == nullptr || value->is_null()) return blank_icon();
    QL_TRY_ASSIGN(auto rid, rid_of(inv, *value, "icon"));
    // Images come from the same table the image commands fill. The picture is returned as a copy,
    // so the page may close the image once the tray has it.
    auto image = s.resources->get<const RgbaImage>(rid);
    if (!image) return fail(fmt::format("resource id {} is invalid", rid));
    return *image;
}

// Separates no menu, which is a success without a value, from a bad id, which fails. The menu is
// built at once, so later changes to its nodes need another set_menu.
Result<std::optional<Menu>> tray_menu_arg(const Invocation& inv, const MenuStore& s, const Json* value) {
    if (value == nullptr || value->is_null()) return std::optional<Menu>{};
    QL_TRY_ASSIGN(auto rid, rid_of(inv, *value, "menu"));
    auto node = s.resources->get<MenuNode>(rid);
    if (!node || !is_container(node->kind)) return fail(fmt::format("resource id {} is invalid", rid));
    return std::optional<Menu>(menu_of(s, *node));
}

// Finds the tray a command acts on; the id of a menu or an image is refused like an unknown one.
Result<std::shared_ptr<PageTray>> tray_arg(const Invocation& inv, const MenuStore& s) {
    QL_TRY_ASSIGN(auto value, required(inv, "rid"));
    QL_TRY_ASSIGN(auto rid, rid_of(inv, *value, "rid"));
    auto tray = s.resources->get<PageTray>(rid);
    if (!tray) return fail(fmt::format("resource id {} is invalid", rid));
    return tray;
}

// Lets a command end with a platform call that returns no value: success becomes null for the
// page, and an error is passed on.
Result<Json> from(const Status& status) {
    QL_TRY(status);
    return Json(nullptr);
}

void register_tray_commands(AppCore& core, const std::shared_ptr<MenuStore>& store) {
    register_menu(core, store, "plugin:tray|new",
                  [](AppHandle& app, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      const Json* options = argument(inv, "options");
                      const Json empty = Json::object();
                      // Options that are missing or not an object count as empty here, which gives
                      // a tray with a generated id and a blank icon.
                      const Json& o = options != nullptr && options->is_object() ? *options : empty;
                      auto tray = std::make_shared<PageTray>();
                      tray->id = o.contains("id") && o["id"].is_string() ? o["id"].get<std::string>() : s.fresh_id();
                      // Two trays may not share an id, since the store finds them by it. This is
                      // tested before the platform is asked to create anything.
                      if (s.trays.contains(tray->id))
                          return fail(fmt::format("a tray icon with id {} exists", tray->id));
                      // The icon and the menu are resolved before create_tray, so a bad resource
                      // id leaves no stray icon on the desktop.
                      QL_TRY_ASSIGN(auto icon, icon_arg(inv, s, o.contains("icon") ? &o["icon"] : nullptr));
                      QL_TRY_ASSIGN(auto menu, tray_menu_arg(inv, s, o.contains("menu") ? &o["menu"] : nullptr));
                      TraySpec spec;
                      spec.id = tray->id;
                      spec.icon = std::move(icon);
                      spec.icon_is_template = o.value("iconAsTemplate", false);
                      if (o.contains("tooltip") && o["tooltip"].is_string())
                          spec.tooltip = o["tooltip"].get<std::string>();
                      spec.on_menu_event = page_menu_events(app);
                      QL_TRY_ASSIGN(auto created, app.platform().create_tray(std::move(spec)));
                      tray->icon = created;
                      tray->is_template = o.value("iconAsTemplate", false);
                      // The tray counts as created once the platform has made it. The menu and the
                      // title are extras, and failing to set them does not fail the command.
                      if (menu)
                          may_fail(tray->icon->set_menu(std::move(menu), page_menu_events(app)),
                                   "a desktop without indicator menus shows the icon alone");
                      if (o.contains("title") && o["title"].is_string())
                          may_fail(tray->icon->set_title(o["title"].get<std::string>()),
                                   "a desktop without indicator titles shows the icon alone");
                      const std::string id = tray->id;
                      // The tray becomes a resource and gets its entry by name only after the
                      // platform has succeeded, so a failed call leaves the id free.
                      const std::uint32_t rid = s.resources->add(tray);
                      s.trays[id] = rid;
                      return Json::array({rid, id});
                  });
    register_menu(core, store, "plugin:tray|get_by_id",
                  [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      QL_TRY_ASSIGN(auto id, string_arg(inv, "id"));
                      auto it = s.trays.find(id);
                      // A tray closed by resource id still has its entry here, so the id is looked
                      // up again and answered as null, like an unknown one.
                      if (it == s.trays.end() || !s.resources->get<PageTray>(it->second)) return Json(nullptr);
                      return Json(it->second);
                  });
    register_menu(core, store, "plugin:tray|remove_by_id",
                  [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      QL_TRY_ASSIGN(auto id, string_arg(inv, "id"));
                      auto it = s.trays.find(id);
                      // Removing an unknown id is not an error, so the page may repeat the call.
                      if (it == s.trays.end()) return Json(nullptr);
                      // The desktop keeps an indicator for the life of the process: hide it.
                      if (auto tray = s.resources->get<PageTray>(it->second))
                          may_fail(tray->icon->set_visible(false), "the indicator is closed next either way");
                      // Closing comes before the erase, because the iterator that holds the
                      // resource id is invalid afterwards.
                      s.resources->close(it->second);
                      s.trays.erase(it);
                      return Json(nullptr);
                  });
    register_menu(core, store, "plugin:tray|set_icon",
                  [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      QL_TRY_ASSIGN(auto tray, tray_arg(inv, s));
                      // A missing or null icon sets the blank one and is not an error.
                      QL_TRY_ASSIGN(auto icon, icon_arg(inv, s, argument(inv, "icon")));
                      return from(tray->icon->set_icon(icon, tray->is_template));
                  });
    register_menu(core, store, "plugin:tray|set_icon_as_template",
                  [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      QL_TRY_ASSIGN(auto tray, tray_arg(inv, s));
                      QL_TRY_ASSIGN(auto as_template, bool_arg(inv, "asTemplate"));
                      // Only remembered: the icon on show does not change, and the flag applies
                      // from the next set_icon.
                      tray->is_template = as_template;
                      return Json(nullptr);
                  });
    register_menu(core, store, "plugin:tray|set_icon_with_as_template",
                  [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      QL_TRY_ASSIGN(auto tray, tray_arg(inv, s));
                      QL_TRY_ASSIGN(auto icon, icon_arg(inv, s, argument(inv, "icon")));
                      QL_TRY_ASSIGN(auto as_template, bool_arg(inv, "asTemplate"));
                      // Both arguments have been read by now, so a bad one changes neither the
                      // flag nor the icon. The flag is kept for later set_icon calls.
                      tray->is_template = as_template;
                      return from(tray->icon->set_icon(icon, as_template));
                  });
    register_menu(core, store, "plugin:tray|set_menu",
                  [](AppHandle& app, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      QL_TRY_ASSIGN(auto tray, tray_arg(inv, s));
                      QL_TRY_ASSIGN(auto menu, tray_menu_arg(inv, s, argument(inv, "menu")));
                      // Without a menu the platform is passed none. The event handler is given
                      // again with each menu, so choices in the new one reach the page too.
                      return from(tray->icon->set_menu(std::move(menu), page_menu_events(app)));
                  });
    register_menu(core, store, "plugin:tray|set_tooltip",
                  [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      QL_TRY_ASSIGN(auto tray, tray_arg(inv, s));
                      QL_TRY_ASSIGN(auto tooltip, optional_string_arg(inv, "tooltip"));
                      return from(tray->icon->set_tooltip(tooltip));
                  });
    register_menu(core, store, "plugin:tray|set_title",
                  [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      QL_TRY_ASSIGN(auto tray, tray_arg(inv, s));
                      QL_TRY_ASSIGN(auto title, optional_string_arg(inv, "title"));
                      return from(tray->icon->set_title(title));
                  });
    register_menu(core, store, "plugin:tray|set_visible",
                  [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      QL_TRY_ASSIGN(auto tray, tray_arg(inv, s));
                      QL_TRY_ASSIGN(auto visible, bool_arg(inv, "visible"));
                      // Hiding keeps the tray as a resource, and the same id can show it again;
                      // remove_by_id also closes it.
                      return from(tray->icon->set_visible(visible));
                  });
    // The indicator shows its menu on every click and writes its icons to
    // the runtime folder: both settings are accepted and change nothing.
    register_menu(core, store, "plugin:tray|set_show_menu_on_left_click",
                  [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      // The arguments are checked although they have no effect, so a wrong tray id
                      // or type is still reported.
                      QL_TRY(tray_arg(inv, s));
                      QL_TRY(bool_arg(inv, "onLeft"));
                      return Json(nullptr);
                  });
    register_menu(core, store, "plugin:tray|set_temp_dir_path",
                  [](AppHandle&, const Invocation& inv, MenuStore& s) -> Result<Json> {
                      QL_TRY(tray_arg(inv, s));
                      QL_TRY(optional_string_arg(inv, "path"));
                      return Json(nullptr);
                  });
}

}  // namespace

// The three groups must share one store: they work under its lock and number their ids from its
// counter. The local pointer ends here, and the registered commands keep the store alive.
void register_menu_commands(AppCore& core, std::shared_ptr<ResourceTable> resources) {
    auto store = std::make_shared<MenuStore>();
    store->resources = std::move(resources);
    register_item_commands(core, store);
    register_menu_placement(core, store);
    register_tray_commands(core, store);
}

}  // namespace quon_lumora::platform
