// The native side of the GTK bridge's bodies: a request body is read once
// into one buffer of the announced size, never past the body limit, and
// handed on as it is (a JSON array of byte values as its bytes); an answer
// body is handed to WebKit from the buffer that holds it.
#include "platform/gtk/gtk_bridge.hpp"
#include "platform/gtk/internal/gtk_bridge_bodies.hpp"
#include "support/alloc_counter.hpp"

#include <gio/gunixinputstream.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

using namespace quon_lumora;
using platform::Bytes;
using platform::gtk::announced_body_size;
using platform::gtk::answer_body;
using platform::gtk::body_too_large_text;
using platform::gtk::read_request_body;
using platform::gtk::request_payload;

// The first term repeats every 256 bytes; the second adds one for each 4096-byte block, so a block
// that is lost, repeated or swapped with its neighbour shows. Byte 1 is 131, byte 2 is 262 - 256 =
// 6, and byte 4096 is 0 + 1 = 1.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 4096);
    return bytes;
}

// A stream whose reads come in pieces, as the webview's own body stream's
// may: a pipe that a thread fills with `bytes`.
struct PipeStream {
    // The thread reads `bytes` by reference, so the caller's buffer must outlive this object; the
    // tests declare it before the stream.
    explicit PipeStream(const Bytes& bytes) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // TRUE hands the read end to the stream, which closes it; the write end belongs to the
        // thread.
        memory = g_unix_input_stream_new(fds[0], TRUE);
        // A thread is needed because a pipe holds only a limited amount: writing a large body from
        // the test's own thread would block before anyone reads. The descriptor is captured by
        // value, as `fds` ends with the constructor. Closing it afterwards is what tells the
        // reader that the body is over.
        writer = std::thread([fd = fds[1], &bytes] {
            std::size_t done = 0;
            while (done < bytes.size()) {
                // A write may take only part of what is offered, so each one continues after the
                // bytes already accepted.
                const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
    }
    // Joins before letting go of the stream, since a write to a pipe whose reader is closed raises
    // SIGPIPE. The join returns only once the writer could finish, so a test that leaves much
    // unread must drain the stream first.
    ~PipeStream() {
        writer.join();
        g_object_unref(memory);
    }
    GInputStream* memory;
    std::thread writer;
};

TEST(GtkBridgeBody, AnnouncedBodyIsReadIntoOneBufferOfItsSize) {
    const Bytes sent = pattern(8 << 20);
    PipeStream stream(sent);
    // Taken after the pattern, the pipe and the thread have been set up, and compared before the
    // checks below, so the difference covers the read alone.
    const long before = quon_lumora::testing::allocation_count();
    auto body = read_request_body(stream.memory, sent.size());
    const long allocations = quon_lumora::testing::allocation_count() - before;
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, sent);
    // One buffer, never grown: no copy of the bytes once they are read.
    EXPECT_EQ(allocations, 1);
    EXPECT_EQ(body->capacity(), sent.size());
}

// The announced size is only a hint: 0 for none, too small, too large or exact. With 10 bytes sent
// and 1000 announced the result must end at 10; with 5000 sent and 4096 announced the last 904
// must not be lost.
TEST(GtkBridgeBody, BodyOfAnyOtherSizeArrivesWhole) {
    struct Case {
        std::size_t sent;
        std::size_t announced;
    };
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{70000, 0}, Case{3 << 20, 0}, Case{100, 10}, Case{70000, 4096},
                         Case{10, 1000}, Case{4096, 4096}, Case{5000, 4096}}) {
        const Bytes sent = pattern(c.sent);
        PipeStream stream(sent);
        auto body = read_request_body(stream.memory, c.announced);
        ASSERT_TRUE(body) << body.error();
        EXPECT_EQ(*body, sent) << "sent " << c.sent << ", announced " << c.announced;
    }
}

TEST(GtkBridgeBody, SmallUnannouncedBodyTakesNoLargeBuffer) {
    // A JSON call's arguments: the buffer holds them, not tens of KiB more.
    const Bytes sent = pattern(300);
    PipeStream stream(sent);
    auto body = read_request_body(stream.memory, 0);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, sent);
    EXPECT_LE(body->capacity(), 4096u);
}

TEST(GtkBridgeBody, BodyPastTheLimitIsRefusedWhateverWasAnnounced) {
    constexpr std::size_t limit = 100000;
    struct Case {
        std::size_t sent;
        std::size_t announced;
        bool taken;
    };
    // A body of exactly the limit is taken and one byte more is refused. The last case sends just
    // 10 bytes and is refused for its announcement alone; the one before announces 50 and is
    // refused for what arrives.
    for (const Case c : {Case{limit, limit, true}, Case{limit, 0, true}, Case{limit, 10, true},
                         Case{limit + 1, limit + 1, false}, Case{limit + 1, limit, false}, Case{limit + 1, 0, false},
                         Case{3 * limit, 50, false}, Case{10, limit + 1, false}}) {
        const Bytes sent = pattern(c.sent);
        PipeStream stream(sent);
        auto body = read_request_body(stream.memory, c.announced, limit);
        if (c.taken) {
            ASSERT_TRUE(body) << body.error();
            EXPECT_EQ(*body, sent);
            // Growth has to stop at the limit as well: a buffer doubled from 65536 to 131072 bytes
            // would exceed it.
            EXPECT_LE(body->capacity(), limit);
        } else {
            ASSERT_FALSE(body) << "sent " << c.sent << ", announced " << c.announced;
            EXPECT_EQ(body.error(), "The request body is too large (maximum 100000 bytes).");
        }
        // The writer waits on the bytes left unread.
        std::array<char, 65536> rest;
        // Ends on 0 at the end of the stream and on -1 for an error. Without it the join in the
        // stream's destructor could wait for ever after a refusal.
        while (g_input_stream_read(stream.memory, rest.data(), rest.size(), nullptr, nullptr) > 0) {
        }
    }
    EXPECT_EQ(body_too_large_text(std::size_t{512} << 20), "The request body is too large (maximum 512 MiB).");
}

TEST(GtkBridgeBody, JsonByteArrayBodyArrivesAsItsBytes) {
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // The headers go in by reference because request_payload may change them along with the
    // payload.
    auto payload_of = [](std::string_view text, Headers& headers) {
        return request_payload(Bytes(text.begin(), text.end()), headers);
    };
    {
        Headers headers{{"content-type", "application/json"}, {"x-morvane-default-name", "YS5iaW4="}};
        auto payload = payload_of(" [0, 255,\n7]\t", headers);
        ASSERT_TRUE(payload) << payload.error();
        EXPECT_EQ(std::get<Bytes>(*payload), (Bytes{0, 255, 7}));
        // The type follows the conversion, so it no longer says JSON for what are now raw bytes;
        // the other header stays as it was.
        EXPECT_EQ(headers[0].second, "application/octet-stream");
        EXPECT_EQ(headers[1].second, "YS5iaW4=");
    }
    {
        Headers headers{{"content-type", "application/json"}};
        auto payload = payload_of("[]", headers);
        ASSERT_TRUE(payload);
        // An empty array still counts as bytes, zero of them, unlike the empty body at the end,
        // which is no payload at all.
        EXPECT_EQ(std::get<Bytes>(*payload), Bytes{});
    }
    // Arrays of anything else and other JSON stay JSON, for the command to judge.
    for (std::string_view text : {"[256]", "[1.5]", "[-1]", "[1e2]", R"({"enabled":true})", R"(["a"])"}) {
        // Each array misses the byte form in its own way: 256 is above 255, 1.5 is a fraction, -1
        // is negative, and 1e2 is written with an exponent although its value is 100.
        Headers headers{{"content-type", "application/json; charset=utf-8"}};
        auto payload = payload_of(text, headers);
        ASSERT_TRUE(payload) << text;
        EXPECT_EQ(std::get<platform::Json>(*payload), platform::Json::parse(text)) << text;
        EXPECT_EQ(headers[0].second, "application/json; charset=utf-8");
    }
    {
        Headers headers{{"content-type", "application/json"}};
        // Malformed JSON is an error and does not fall back to raw bytes: an unfinished array, a
        // number with a leading zero, and text after the end.
        for (std::string_view text : {"[1,", "[01]", "[1] x"}) EXPECT_FALSE(payload_of(text, headers)) << text;
    }
    // Without the JSON type the text is a raw body, as sent.
    {
        Headers headers{{"content-type", "application/octet-stream"}};
        auto payload = payload_of("[1,2]", headers);
        ASSERT_TRUE(payload);
        EXPECT_EQ(std::get<Bytes>(*payload), (Bytes{'[', '1', ',', '2', ']'}));
    }
    Headers none;
    auto empty = request_payload(Bytes{}, none);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(std::holds_alternative<platform::NoPayload>(*empty));
}

TEST(GtkBridgeBody, NoStreamIsAnEmptyBody) {
    auto body = read_request_body(nullptr, 100);
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->empty());
}

// Anything but plain digits counts as no announcement, and so does a number too large for the size
// type, which must not wrap to some small value.
TEST(GtkBridgeBody, AnnouncementIsADecimalSizeOrNothing) {
    const std::pair<std::string, std::size_t> cases[] = {
        {"8388608", 8388608}, {"0", 0}, {"", 0}, {"-1", 0}, {"12a", 0}, {" 12", 0}, {"99999999999999999999999", 0}};
    for (const auto& [text, size] : cases) EXPECT_EQ(announced_body_size(&text), size) << text;
    EXPECT_EQ(announced_body_size(nullptr), 0u);
}

TEST(GtkBridgeBody, RawAnswerIsHandedOnFromItsOwnBuffer) {
    Bytes answer = pattern(1 << 20);
    // Moving a vector keeps its buffer, so an equal address at the end shows that the bytes were
    // never copied. The copy in `expected` is made before the move, which empties `answer`.
    const auto* held = answer.data();
    const Bytes expected = answer;
    GBytes* body = answer_body(platform::IpcAnswer(std::move(answer)));
    gsize size = 0;
    const void* data = g_bytes_get_data(body, &size);
    EXPECT_EQ(data, held);
    // An ASSERT, because memcmp below reads `size` bytes from `expected` as well.
    ASSERT_EQ(size, expected.size());
    EXPECT_EQ(std::memcmp(data, expected.data(), size), 0);
    g_bytes_unref(body);
}

TEST(GtkBridgeBody, JsonAndFailureAnswersAreTheirText) {
    // Copies the text out before the unref, since the data belongs to the GBytes and may go with
    // it.
    auto text = [](GBytes* body) {
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(body, &size));
        std::string out(data, size);
        g_bytes_unref(body);
        return out;
    };
    EXPECT_EQ(text(answer_body(platform::IpcAnswer(platform::Json{{"a", 1}}))), R"({"a":1})");
    // A failure is sent as a JSON string, so the quotes are part of the body.
    EXPECT_EQ(text(answer_body(platform::IpcAnswer(fail("Command x not found")))), R"("Command x not found")");
    // A failure text that is not UTF-8 still answers, never throws.
    EXPECT_EQ(text(answer_body(platform::IpcAnswer(fail("bad \xff byte")))), "\"bad \xEF\xBF\xBD byte\"");
}

}  // namespace
