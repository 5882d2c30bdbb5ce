/*
 * Queues named events with JSON payloads in arrival order under a byte limit, and hands them out
 * in batches. push builds each event's JSON opening, evicts older events until the new one fits,
 * and appends it. Evicted events may stay in the queue as emptied markers, which pop_front removes
 * without subtracting their bytes again. Both take methods drain the front through take_front,
 * while drops are tallied per name until take_dropped resets the tally.
 */
#include "platform/gtk/internal/gtk_event_buffer.hpp"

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

bool is_state_event(std::string_view event) {
    return event == "server-crashed" || event.starts_with("install-") || event.starts_with("update-") ||
           event.starts_with("repair-") || event.starts_with("desktop-update-");
}

bool EventBuffer::push(std::string_view event, std::string payload_json, std::size_t behind) {
    const bool was_dropping = dropped_.count > 0;
    // A payload serialized piece by piece grew by doubling, so up to twice
    // its length may be allocated for it. It waits at its length: the bound
    // then holds for the memory as well as for the text.
    if (payload_json.capacity() - payload_json.size() > payload_json.size() / 16) payload_json.shrink_to_fit();
    Element element{std::string(event), {}, std::move(payload_json), is_state_event(event), false, 0};
    element.head.reserve(event.size() + 4);
    element.head += '[';
    if (quotes_as_is(event)) {
        element.head += '"';
        element.head += event;
        element.head += '"';
    } else {
        // Invalid UTF-8 in the name becomes replacement characters here instead of making dump
        // throw.
        element.head += json::Json(std::string(event)).dump(-1, ' ', false, json::Json::error_handler_t::replace);
    }
    element.head += ',';
    // The 1 is the closing bracket added by take_batch: name a with payload 1 gives ["a",1], 5 + 1
    // + 1 = 7 bytes.
    element.size = element.head.size() + element.payload.size() + 1;
    const std::size_t size = element.size;
    if (size > limit_) {
        count_drop(element.name, size);
        return !was_dropping;
    }
    while (live_ > 0 && bytes_ + size > limit_) drop_one();
    // Bytes behind push out only non-state events. With limit 100, 40 waiting, 20 new and 50
    // behind, the sum of 110 evicts others; if only state events wait, the loop ends and the new
    // one is still added.
    while (bytes_ + size + behind > limit_ && drop_oldest_other()) {
    }
    bytes_ += size;
    live_ += 1;
    elements_.push_back(std::move(element));
    return !was_dropping && dropped_.count > 0;
}

void EventBuffer::drop_one() {
    if (drop_oldest_other()) return;
    // Only state events wait: the oldest of them goes.
    for (auto& element : elements_) {
        if (!element.dropped) {
            drop(element);
            break;
        }
    }
    while (!elements_.empty() && elements_.front().dropped) pop_front();
}

// Everything before oldest_other_ is a state event or already dropped, so each search resumes
// there instead of at the front.
bool EventBuffer::drop_oldest_other() {
    while (oldest_other_ < elements_.size() && (elements_[oldest_other_].state || elements_[oldest_other_].dropped)) {
        ++oldest_other_;
    }
    if (oldest_other_ == elements_.size()) return false;
    drop(elements_[oldest_other_]);
    while (!elements_.empty() && elements_.front().dropped) pop_front();
    return true;
}

void EventBuffer::pop_front() {
    if (!elements_.front().dropped) {
        bytes_ -= elements_.front().size;
        live_ -= 1;
    }
    elements_.pop_front();
    // Indexes shift down by one with the front gone, so the cursor must follow to stay on the same
    // element.
    if (oldest_other_ > 0) --oldest_other_;
}

void EventBuffer::drop(Element& element) {
    bytes_ -= element.size;
    live_ -= 1;
    count_drop(element.name, element.size);
    element.dropped = true;
    element.payload = std::string();
}

// The first event is taken even when it alone exceeds batch_, so an oversized one cannot block the
// queue. The stored size keeps the accounting right after take has moved the strings out.
template <typename Take>
void EventBuffer::take_front(std::size_t max_count, Take take) {
    std::size_t taken = 0;
    std::size_t count = 0;
    while (!elements_.empty() && count < max_count && (taken == 0 || taken + elements_.front().size <= batch_)) {
        Element& element = elements_.front();
        if (!element.dropped) {
            taken += element.size;
            ++count;
            take(element);
        }
        pop_front();
    }
}

// Payloads are moved, not joined, so the pieces form one JSON array only when concatenated in
// order; with nothing waiting they give [].
std::vector<std::string> EventBuffer::take_batch() {
    std::vector<std::string> pieces;
    pieces.emplace_back("[");
    take_front(elements_.size(), [&](Element& element) {
        if (pieces.size() > 1) pieces.emplace_back(",");
        pieces.push_back(std::move(element.head));
        pieces.push_back(std::move(element.payload));
        pieces.emplace_back("]");
    });
    pieces.emplace_back("]");
    return pieces;
}

std::vector<WaitingEvent> EventBuffer::take_events(std::size_t max_count) {
    std::vector<WaitingEvent> events;
    take_front(max_count, [&](Element& element) {
        events.push_back({std::move(element.name), std::move(element.payload), element.size});
    });
    return events;
}

DroppedEvents EventBuffer::take_dropped() { return std::exchange(dropped_, DroppedEvents{}); }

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
    // Rounds up to whole KiB: 1 byte shows as 1, 1025 bytes as 2.
    return fmt::format("{} events ({} KiB) the page did not fetch were dropped: {}", dropped.count,
                       (dropped.bytes + 1023) / 1024, names);
}

}  // namespace quon_lumora::platform::gtk
