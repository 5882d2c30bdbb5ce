// The events a window holds for its page until the page's bridge fetches
// them. A page that is busy (or stuck) does not fetch, so the buffer has a
// bound: past it the oldest events go, and what went is counted so the log
// can say so.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <string_view>

namespace quon_lumora::platform::gtk {

// Enough for every burst the interface sends (a full log tail is a few MiB),
// small beside what an unfetched stream of large payloads would pile up.
inline constexpr std::size_t max_waiting_event_bytes = std::size_t{64} << 20;

// What was dropped since the last hand-over: how many events of each name.
struct DroppedEvents {
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::map<std::string, std::size_t, std::less<>> by_name;
};

class EventBuffer {
public:
    explicit EventBuffer(std::size_t limit = max_waiting_event_bytes) : limit_(limit) {}

    // Adds one event, its payload as JSON text. Dropping the oldest keeps
    // the newest state the page is told; an event larger than the whole
    // bound is itself dropped. Returns whether this call began dropping
    // (the first drop since the last hand-over), so the log says it once.
    bool push(std::string_view event, std::string_view payload_json);
    bool empty() const { return elements_.empty(); }
    std::size_t bytes() const { return bytes_; }
    // The waiting events as one JSON array; none wait after.
    std::string take();
    // What was dropped since the last call; it starts again from nothing.
    DroppedEvents take_dropped();

private:
    struct Element {
        std::string name;
        std::string json;
    };
    void drop_front();
    void count_drop(const std::string& name, std::size_t size);

    std::size_t limit_;
    std::size_t bytes_ = 0;
    std::deque<Element> elements_;
    DroppedEvents dropped_;
};

// "12 events (9216 KiB) the page did not fetch were dropped: a x10, b x2".
std::string dropped_events_text(const DroppedEvents& dropped);

}  // namespace quon_lumora::platform::gtk
