/*
 * Parses JSON through nlohmann's parser callback, which tracks the keys of each open object and
 * breaks off the parse with a private exception that becomes an ordinary error result.
 */
#include "json_strict.hpp"

#include <fmt/format.h>

#include <exception>
#include <set>
#include <string>
#include <vector>

namespace quon_lumora::json {

namespace {

// Not derived from std::exception, so it needs its own handler below.
struct DuplicateKey {
    std::string key;
};

}  // namespace

Result<Json> parse_strict(std::string_view text) {
    // One set of seen keys per open object.
    std::vector<std::set<std::string, std::less<>>> open_objects;
    auto callback = [&](int, Json::parse_event_t event, Json& parsed) -> bool {
        switch (event) {
            case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key: {
                const auto& key = parsed.get_ref<const std::string&>();
                if (open_objects.empty()) break;
                // Only the innermost object counts: {"a":1,"b":{"a":2}} passes, {"a":1,"a":2}
                // fails on the second "a".
                if (!open_objects.back().insert(key).second) throw DuplicateKey{key};
                break;
            }
            default: break;
        }
        return true;
    };
    try {
        // The flags make syntax errors throw, for the handlers below, and make comments in the
        // text an error.
        return Json::parse(text.begin(), text.end(), callback, true, false);
    } catch (const DuplicateKey& duplicate) {
        return fail(fmt::format("duplicate key `{}`", duplicate.key));
    } catch (const Json::exception& error) {
        return fail(error.what());
    } catch (const std::exception& error) {
        // Out of memory on a huge text: still an answer, not a crash.
        return fail(error.what());
    }
}

}  // namespace quon_lumora::json
