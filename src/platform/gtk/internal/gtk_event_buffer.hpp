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
#include <vector>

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

// The most one hand-over carries (at least one event): the webview copies
// what it is handed, so a batch of the whole bound would double it. A
// sixteenth of the bound keeps that copy small while one hand-over still
// carries hundreds of log lines.
inline constexpr std::size_t max_event_batch_bytes = std::size_t{4} << 20;

// Events that tell the page a state it cannot learn again from a later event
// (the server crashed, an install, update or repair ended or moved on): a
// flood of other events never drops them.
bool is_state_event(std::string_view event);

// One waiting event as it was pushed, and the bytes it counts for.
struct WaitingEvent {
    std::string name;
    std::string payload_json;
    std::size_t size = 0;
};

class EventBuffer {
public:
    explicit EventBuffer(std::size_t limit = max_waiting_event_bytes, std::size_t batch = max_event_batch_bytes)
        : limit_(limit), batch_(batch) {}

    // Adds one event, its payload as JSON text, which the buffer keeps as it
    // is. Dropping the oldest other events first, then the oldest state
    // events, keeps the newest state the page is told; an event larger than
    // the whole bound is itself dropped. Returns whether this call began
    // dropping (the first drop since the last hand-over), so the log says it
    // once. `behind`: the bytes of events that still wait on their way here
    // and come after this one. Room is kept for them by dropping the oldest
    // other events, never a state event, so that what waits here and there
    // together stays within the bound.
    bool push(std::string_view event, std::string payload_json, std::size_t behind = 0);
    bool empty() const { return live_ == 0; }
    std::size_t bytes() const { return bytes_; }
    // The oldest waiting events, up to the batch size, as the pieces of one
    // JSON array in order: the payloads are handed over, not copied.
    std::vector<std::string> take_batch();
    // The oldest waiting events, up to the batch size and `max_count`, as
    // they were pushed: for a buffer that passes them on to others.
    std::vector<WaitingEvent> take_events(std::size_t max_count);
    // What was dropped since the last call; it starts again from nothing.
    DroppedEvents take_dropped();

private:
    struct Element {
        std::string name;
        std::string head;  // `["name",`
        std::string payload;
        bool state = false;
        bool dropped = false;
        // What it counts for, set once: the head, the payload and its `]`.
        std::size_t size = 0;
    };
    void drop_one();
    bool drop_oldest_other();
    // Takes the front element off; its bytes count no longer.
    void pop_front();
    // Takes the oldest waiting elements off, up to the batch size and
    // `max_count` (at least one), handing each to `take` first.
    template <typename Take>
    void take_front(std::size_t max_count, Take take);
    void drop(Element& element);
    void count_drop(const std::string& name, std::size_t size);

    std::size_t limit_;
    std::size_t batch_;
    std::size_t bytes_ = 0;
    std::size_t live_ = 0;
    std::deque<Element> elements_;
    // No other event that is still waiting comes before this index.
    std::size_t oldest_other_ = 0;
    DroppedEvents dropped_;
};

// "12 events (9216 KiB) the page did not fetch were dropped: a x10, b x2".
std::string dropped_events_text(const DroppedEvents& dropped);

}  // namespace quon_lumora::platform::gtk
