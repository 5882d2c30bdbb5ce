// The window's waiting events: below the bound they go to the page whole
// and in order; past it the oldest go first, an event larger than the bound
// never enters, and what went is counted by name for the log.
#include "platform/gtk/internal/gtk_event_buffer.hpp"

#include "base/json_strict.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quon_lumora::platform::gtk {
namespace {

using json::Json;

// One hand-over's pieces as the text the page receives.
std::string joined(const std::vector<std::string>& pieces) {
    std::string text;
    for (const auto& piece : pieces) text += piece;
    return text;
}

// Every waiting event, batch after batch, as one JSON array.
std::string take_all(EventBuffer& buffer) {
    std::string out = "[";
    while (!buffer.empty()) {
        const std::string batch = joined(buffer.take_batch());
        if (out.size() > 1) out += ',';
        out.append(batch, 1, batch.size() - 2);
    }
    return out + ']';
}

// The size of one element `["e",<payload>]` with a payload of `n` bytes.
std::size_t element_size(std::size_t name_size, std::size_t n) { return name_size + 2 + n + 3; }

TEST(EventBuffer, BelowTheBoundEverythingArrivesInOrder) {
    EventBuffer buffer(1024);
    EXPECT_FALSE(buffer.push("a", "1"));
    EXPECT_FALSE(buffer.push("b", "{\"x\":\"\\u2028\"}"));
    EXPECT_FALSE(buffer.push("a", "null"));
    EXPECT_EQ(Json::parse(take_all(buffer)), Json::parse(R"([["a",1],["b",{"x":"\u2028"}],["a",null]])"));
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.bytes(), 0u);
    EXPECT_EQ(take_all(buffer), "[]");
    EXPECT_EQ(buffer.take_dropped().count, 0u);
}

TEST(EventBuffer, NamesArriveAsTheirOwnText) {
    EventBuffer buffer(1024);
    const std::vector<std::string> names = {"server-log",  "deep-link://new-url", "a\"b",   "back\\slash",
                                            "tab\tline\n", "caf\xC3\xA9",         "bad\xFF"};
    for (const auto& name : names) EXPECT_FALSE(buffer.push(name, "0"));
    const Json batch = Json::parse(take_all(buffer));
    ASSERT_EQ(batch.size(), names.size());
    for (std::size_t i = 0; i + 1 < names.size(); ++i) EXPECT_EQ(batch[i][0], names[i]);
    // Ill-formed UTF-8 arrives repaired rather than breaking the batch.
    EXPECT_EQ(batch.back()[0], "bad\xEF\xBF\xBD");
}

TEST(EventBuffer, PastTheBoundTheOldestGoAndAreCounted) {
    const std::size_t payload = 100;
    const std::string big = '"' + std::string(payload - 2, 'x') + '"';
    // Room for exactly three elements.
    EventBuffer buffer(3 * element_size(3, payload));
    EXPECT_FALSE(buffer.push("old", big));
    EXPECT_FALSE(buffer.push("old", big));
    EXPECT_FALSE(buffer.push("mid", big));
    EXPECT_TRUE(buffer.push("new", big)) << "the first drop is reported";
    EXPECT_FALSE(buffer.push("new", big)) << "later drops of the same stretch are not";
    EXPECT_LE(buffer.bytes(), 3 * element_size(3, payload));

    const Json waiting = Json::parse(take_all(buffer));
    ASSERT_EQ(waiting.size(), 3u);
    EXPECT_EQ(waiting[0][0], "mid");
    EXPECT_EQ(waiting[1][0], "new");
    EXPECT_EQ(waiting[2][0], "new");

    const DroppedEvents dropped = buffer.take_dropped();
    EXPECT_EQ(dropped.count, 2u);
    EXPECT_EQ(dropped.bytes, 2 * element_size(3, payload));
    EXPECT_EQ(dropped.by_name, (std::map<std::string, std::size_t, std::less<>>{{"old", 2}}));
    EXPECT_EQ(dropped_events_text(dropped), "2 events (1 KiB) the page did not fetch were dropped: old x2");
    EXPECT_EQ(buffer.take_dropped().count, 0u) << "the count starts again";

    // After a hand-over a new stretch of drops is reported again.
    EXPECT_FALSE(buffer.push("a", big));
    EXPECT_FALSE(buffer.push("a", big));
    EXPECT_FALSE(buffer.push("a", big));
    EXPECT_TRUE(buffer.push("a", big));
}

TEST(EventBuffer, AnEventLargerThanTheBoundNeverEntersAndKeepsTheRest) {
    EventBuffer buffer(64);
    EXPECT_FALSE(buffer.push("small", "1"));
    EXPECT_TRUE(buffer.push("huge", '"' + std::string(200, 'y') + '"'));
    EXPECT_EQ(Json::parse(take_all(buffer)), Json::parse(R"([["small",1]])"));
    const DroppedEvents dropped = buffer.take_dropped();
    EXPECT_EQ(dropped.count, 1u);
    EXPECT_EQ(dropped.by_name.at("huge"), 1u);
}

// A flood of deep links, focus changes and log lines never pushes out the
// few events that tell the page a state: those go only when nothing else is
// left to drop, oldest first.
TEST(EventBuffer, AFloodDropsOtherEventsBeforeAnyStateEvent) {
    const std::string payload = '"' + std::string(98, 'x') + '"';
    EventBuffer buffer(20 * element_size(14, payload.size()));
    const std::vector<std::string> states = {"server-crashed", "install-failed", "update-complete", "repair-progress",
                                             "desktop-update-download"};
    buffer.push("server-log", payload);
    for (const auto& state : states) buffer.push(state, payload);
    for (int i = 0; i < 1000; ++i) {
        buffer.push(i % 3 == 0 ? "deep-link://new-url" : i % 3 == 1 ? "tauri://focus" : "tauri://blur", payload);
    }
    Json waiting = Json::parse(take_all(buffer));
    ASSERT_GE(waiting.size(), states.size());
    for (std::size_t i = 0; i < states.size(); ++i) EXPECT_EQ(waiting[i][0], states[i]) << waiting.dump();
    EXPECT_EQ(waiting.back()[0], "deep-link://new-url") << "the newest of the flood waits too";
    const DroppedEvents dropped = buffer.take_dropped();
    EXPECT_EQ(dropped.by_name.at("server-log"), 1u);
    for (const auto& state : states) EXPECT_FALSE(dropped.by_name.contains(state)) << state;

    // With nothing but state events waiting, the oldest of them go.
    for (int i = 0; i < 25; ++i) buffer.push(i < 5 ? "install-step" : "install-progress", payload);
    waiting = Json::parse(take_all(buffer));
    ASSERT_FALSE(waiting.empty());
    EXPECT_EQ(waiting[0][0], "install-progress");
    EXPECT_EQ(buffer.take_dropped().by_name.at("install-step"), 5u);
}

// One hand-over carries at most a batch (and always at least one event):
// the rest waits for the page's next fetch, in order.
TEST(EventBuffer, AHandOverCarriesOneBatchAndTheRestWaits) {
    const std::string payload = '"' + std::string(98, 'x') + '"';
    EventBuffer buffer(1 << 20, 3 * element_size(1, payload.size()));
    for (int i = 0; i < 7; ++i) buffer.push(std::to_string(i), payload);
    std::vector<std::size_t> sizes;
    std::vector<std::string> names;
    while (!buffer.empty()) {
        const Json batch = Json::parse(joined(buffer.take_batch()));
        sizes.push_back(batch.size());
        for (const auto& element : batch) names.push_back(element[0]);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 1}));
    EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6"}));
    EXPECT_EQ(buffer.bytes(), 0u);

    EventBuffer small(1 << 20, 10);
    small.push("big", payload);
    EXPECT_EQ(Json::parse(joined(small.take_batch())).size(), 1u) << "an event larger than a batch still goes";
}

// Events from other threads wait in a buffer of their own before a window
// holds them: what still waits there takes room in the window, so the two
// together stay within one bound, and never at the cost of a state event.
TEST(EventBuffer, RoomKeptForTheEventsBehindDropsOnlyOtherEvents) {
    const std::string payload = '"' + std::string(98, 'x') + '"';
    const std::size_t one = element_size(10, payload.size());
    EventBuffer window(10 * one);
    for (int i = 0; i < 6; ++i) window.push("server-log", payload);
    window.push("install-ok", payload);  // a state event, newer than the lines
    EXPECT_EQ(window.bytes(), 7 * one);

    // Nine more of the same size wait behind the next one: every line goes
    // to make room, the state event stays even though it stands over.
    EXPECT_TRUE(window.push("server-log", payload, 9 * one));
    EXPECT_EQ(window.bytes(), 2 * one);
    const Json waiting = Json::parse(take_all(window));
    ASSERT_EQ(waiting.size(), 2u) << waiting.dump();
    EXPECT_EQ(waiting[0][0], "install-ok");
    EXPECT_EQ(waiting[1][0], "server-log");
    EXPECT_EQ(window.take_dropped().by_name.at("server-log"), 6u);

    // Room for what is behind takes only what it needs.
    EventBuffer some(10 * one);
    for (int i = 0; i < 6; ++i) some.push("server-log", payload);
    EXPECT_TRUE(some.push("server-log", payload, 6 * one));
    EXPECT_EQ(some.bytes(), 4 * one);

    // Nothing behind, or little: nothing goes below the bound.
    EventBuffer roomy(10 * one);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(roomy.push("server-log", payload, 5 * one - one * i));
    EXPECT_EQ(roomy.bytes(), 5 * one);
}

// What a buffer passes on goes as it came: in order, a batch at most (at
// least one), or fewer when asked.
TEST(EventBuffer, PassedOnEventsKeepTheirOrderTextAndSize) {
    const std::string payload = '"' + std::string(98, 'x') + '"';
    EventBuffer queue(1 << 20, 3 * element_size(1, payload.size()));
    for (int i = 0; i < 7; ++i) queue.push(std::to_string(i), payload);
    std::vector<std::size_t> counts;
    std::vector<std::string> names;
    std::size_t sizes = 0;
    const std::size_t waited = queue.bytes();
    for (const std::size_t most : {2, 10, 10, 10}) {
        const std::vector<WaitingEvent> events = queue.take_events(most);
        counts.push_back(events.size());
        for (const auto& event : events) {
            names.push_back(event.name);
            EXPECT_EQ(event.payload_json, payload);
            sizes += event.size;
        }
    }
    EXPECT_EQ(counts, (std::vector<std::size_t>{2, 3, 2, 0}));
    EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6"}));
    EXPECT_EQ(sizes, waited) << "the sizes are what the events counted for";
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.bytes(), 0u);
}

TEST(EventBuffer, TheDefaultBoundHoldsAFewMegabytesButNotHundreds) {
    EventBuffer buffer;
    const std::string mebibyte = '"' + std::string((std::size_t{1} << 20) - 2, 'z') + '"';
    for (int i = 0; i < 300; ++i) buffer.push("large", mebibyte);
    EXPECT_LE(buffer.bytes(), max_waiting_event_bytes);
    const DroppedEvents dropped = buffer.take_dropped();
    EXPECT_GE(dropped.count, 300u - max_waiting_event_bytes / (std::size_t{1} << 20));
}

// A payload serialized in pieces holds up to twice its length; what waits
// must not, or the bound would allow twice its size of memory.
TEST(EventBuffer, WhatWaitsTakesItsLengthNotWhatItsTextReserved) {
    EventBuffer buffer;
    std::string grown = '"' + std::string(16 << 10, 'x') + '"';
    grown.reserve(2 * grown.size());
    const std::size_t length = grown.size();
    buffer.push("server-log", std::move(grown));
    const std::vector<std::string> pieces = buffer.take_batch();
    ASSERT_EQ(pieces.size(), 5u);  // [ head payload ] ]
    EXPECT_EQ(pieces[2].size(), length);
    EXPECT_LE(pieces[2].capacity(), length + length / 16);
}

}  // namespace
}  // namespace quon_lumora::platform::gtk
