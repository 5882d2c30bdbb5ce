#include "platform/headless/headless_request_refusal.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quon_lumora::platform::headless {

namespace {

struct Unreadable {};

}  // namespace

std::optional<json::Json> refusal_for_unread_request(std::string_view text, std::string_view strict_error) {
    if (!strict_error.starts_with("duplicate key")) return std::nullopt;
    const json::Limits limits;
    // One set of seen keys per open object; the top-level key whose value
    // is being read; where the first nested repetition lies.
    std::vector<std::set<std::string, std::less<>>> open_objects;
    std::string top_key;
    std::optional<std::string> repeated_under;
    auto callback = [&](int depth, json::Json::parse_event_t event, json::Json& parsed) -> bool {
        using Event = json::Json::parse_event_t;
        switch (event) {
            case Event::object_start:
                if (static_cast<std::size_t>(depth) >= limits.max_depth) throw Unreadable{};
                open_objects.emplace_back();
                break;
            case Event::array_start:
                if (static_cast<std::size_t>(depth) >= limits.max_depth) throw Unreadable{};
                break;
            case Event::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Event::key: {
                if (open_objects.empty()) break;
                const auto& key = parsed.get_ref<const std::string&>();
                const bool fresh = open_objects.back().insert(key).second;
                if (open_objects.size() == 1) {
                    if (!fresh) throw Unreadable{};
                    top_key = key;
                } else if (!fresh && !repeated_under) {
                    repeated_under = top_key;
                }
                break;
            }
            default: break;
        }
        return true;
    };
    json::Json line;
    try {
        line = json::Json::parse(text.begin(), text.end(), callback, true, false);
    } catch (const Unreadable&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!line.is_object() || !repeated_under) return std::nullopt;
    auto id = line.find("id");
    auto cmd = line.find("cmd");
    if (id == line.end() || cmd == line.end() || !cmd->is_string()) return std::nullopt;
    const std::string reason =
        *repeated_under == "args"
            ? fmt::format("invalid args for command `{}`: {}", cmd->get_ref<const std::string&>(), strict_error)
            : fmt::format("invalid request: {}", strict_error);
    return json::Json{{"id", std::move(*id)}, {"err", reason}};
}

}  // namespace quon_lumora::platform::headless
