#include "platform/gtk/gtk_event_buffer.hpp"

#include "base/json_strict.hpp"

#include <fmt/format.h>

#include <utility>

namespace quon_lumora::platform::gtk {

namespace {

// Event names are plain words ("server-log", "deep-link://new-url"): those
// need no escapes in a JSON string.
bool quotes_as_is(std::string_view name) {
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') return false;
    }
    return true;
}

}  // namespace

bool EventBuffer::push(std::string_view event, std::string_view payload_json) {
    const bool was_dropping = dropped_.count > 0;
    std::string element;
    element.reserve(event.size() + payload_json.size() + 8);
    element += '[';
    if (quotes_as_is(event)) {
        element += '"';
        element += event;
        element += '"';
    } else {
        element += json::Json(std::string(event)).dump(-1, ' ', false, json::Json::error_handler_t::replace);
    }
    element += ',';
    element += payload_json;
    element += ']';
    if (element.size() > limit_) {
        count_drop(std::string(event), element.size());
        return !was_dropping;
    }
    while (!elements_.empty() && bytes_ + element.size() > limit_) drop_front();
    bytes_ += element.size();
    elements_.push_back(Element{std::string(event), std::move(element)});
    return !was_dropping && dropped_.count > 0;
}

std::string EventBuffer::take() {
    std::string out;
    out.reserve(bytes_ + elements_.size() + 2);
    out += '[';
    for (std::size_t i = 0; i < elements_.size(); ++i) {
        if (i > 0) out += ',';
        out += elements_[i].json;
    }
    out += ']';
    elements_.clear();
    bytes_ = 0;
    return out;
}

DroppedEvents EventBuffer::take_dropped() { return std::exchange(dropped_, DroppedEvents{}); }

void EventBuffer::drop_front() {
    Element& front = elements_.front();
    bytes_ -= front.json.size();
    count_drop(front.name, front.json.size());
    elements_.pop_front();
}

void EventBuffer::count_drop(const std::string& name, std::size_t size) {
    dropped_.count += 1;
    dropped_.bytes += size;
    dropped_.by_name[name] += 1;
}

std::string dropped_events_text(const DroppedEvents& dropped) {
    std::string names;
    for (const auto& [name, count] : dropped.by_name) {
        if (!names.empty()) names += ", ";
        names += fmt::format("{} x{}", name, count);
    }
    return fmt::format("{} events ({} KiB) the page did not fetch were dropped: {}", dropped.count,
                       (dropped.bytes + 1023) / 1024, names);
}

}  // namespace quon_lumora::platform::gtk
