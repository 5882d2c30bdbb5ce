/*
 * Builds the answer for a request line that could not be read, so that the requester gets its "id"
 * back beside an "err" text. When the strict reader complained of a duplicate key, the whole text
 * is parsed again leniently, and the answer names the command if the repetition lies in "args". A
 * line that does not parse, or the head of one that is too long, goes through a SAX scan whose
 * findings outlast a parse failure. An empty result means that no answer comes from here.
 */
#include "platform/headless/internal/headless_request_refusal.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quon_lumora::platform::headless {

namespace {

// Thrown from the parse callback to give up the whole parse, since returning false there would
// only discard one value. It is not a std::exception, so it needs a catch clause of its own.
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
                // The outermost container arrives with depth 0, so exactly max_depth nested
                // containers pass, the same bound that OverlongHead::open() keeps.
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
                    // A repeated top-level key could leave two values for "id" or "cmd", so the
                    // line gets no answer. A nested one is only noted: in
                    // {"id":7,"cmd":"x","args":{"a":1,"a":2}} the second "a" is met with two
                    // objects open and records "args".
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
    const std::string reason = *repeated_under == "args" ? fmt::format("invalid args for command `{}`: {}",
                                                                       cmd->get_ref<const std::string&>(), strict_error)
                                                         : fmt::format("invalid request: {}", strict_error);
    return json::Json{{"id", std::move(*id)}, {"err", reason}};
}

namespace {

// Reads the start of a line as far as it goes, noting its top-level "id"
// and whether it is a control line; the cut at its end stops it.
struct OverlongHead {
    using Json = json::Json;
    std::size_t depth = 0;
    // True between a top-level "id" key and its value, so it is still true at the end if the text
    // broke off there.
    bool reading_id = false;
    // Counts the top-level "id" keys, and the id is usable only at exactly 1. A repeated key or a
    // nested value takes it past that.
    std::size_t ids = 0;
    Json id = nullptr;
    bool control = false;

    bool plain(Json value) {
        if (reading_id && depth == 1) id = std::move(value);
        reading_id = false;
        return true;
    }
    bool open() {
        // An id that is an object or an array is not echoed from a cut line.
        if (reading_id) ids = 2;
        reading_id = false;
        return ++depth <= json::Limits{}.max_depth;
    }
    bool null() { return plain(nullptr); }
    bool boolean(bool value) { return plain(value); }
    bool number_integer(Json::number_integer_t value) { return plain(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return plain(value); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return plain(value); }
    bool string(Json::string_t& value) { return plain(value); }
    bool binary(Json::binary_t&) { return plain(nullptr); }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() {
        --depth;
        return true;
    }
    bool end_array() {
        --depth;
        return true;
    }
    bool key(Json::string_t& name) {
        if (depth == 1 && name == "id") {
            ++ids;
            reading_id = true;
        }
        if (depth == 1 && name == "control") control = true;
        return true;
    }
    // Returning false ends the parse without an exception and leaves the fields as they stand.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

}  // namespace

std::optional<json::Json> answer_for_unparsed_line(std::string_view text, std::string_view strict_error) {
    OverlongHead scan;
    try {
        json::Json::sax_parse(text.begin(), text.end(), &scan);
    } catch (const std::exception&) {
        // What was read before the failure still counts.
    }
    // An "id" whose value the fault cut off is none that can be echoed.
    if (scan.control || scan.ids != 1 || scan.reading_id) return std::nullopt;
    return json::Json{{"id", std::move(scan.id)}, {"err", fmt::format("invalid request: {}", strict_error)}};
}

std::optional<json::Json> answer_for_overlong_line(std::string_view head, std::size_t limit) {
    OverlongHead scan;
    try {
        json::Json::sax_parse(head.begin(), head.end(), &scan);
    } catch (const std::exception&) {
        // What was read before the failure still counts.
    }
    if (scan.control) return std::nullopt;
    // Unlike in answer_for_unparsed_line(), a missing, repeated or nested id still gets an answer
    // here, with a null "id".
    json::Json id = scan.ids == 1 ? std::move(scan.id) : json::Json(nullptr);
    return json::Json{{"id", std::move(id)},
                      {"err", fmt::format("invalid request: the line is longer than {} bytes", limit)}};
}

}  // namespace quon_lumora::platform::headless
