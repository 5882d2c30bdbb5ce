// The attachment type test and the content sniffers, over fixtures built
// here byte by byte.
#include "native_files/native_attachment_types.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quon_lumora::native_files::native_path_policy {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the view byte for byte. A view keeps its own length, so a std::string holding zero bytes
// arrives whole.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Big-endian: 4 is written as 00 04. Nothing checks the range, so the buffer must already hold at
// + 2 bytes.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

// Overwrites in place and never grows the buffer, so the caller sizes it first.
void put_text(Bytes& b, std::size_t at, std::string_view text) { std::memcpy(b.data() + at, text.data(), text.size()); }

// A box: 32-bit size, type, payload.
Bytes box(std::string_view type, const Bytes& payload) {
    Bytes out(8);
    // The size counts the 8 header bytes as well as the payload: a 24-byte payload gives 32,
    // written as 00 00 00 20. The type must be four characters to fill bytes 4 to 7.
    const auto size = static_cast<std::uint32_t>(8 + payload.size());
    out[0] = static_cast<std::uint8_t>(size >> 24);
    out[1] = static_cast<std::uint8_t>(size >> 16);
    out[2] = static_cast<std::uint8_t>(size >> 8);
    out[3] = static_cast<std::uint8_t>(size);
    put_text(out, 4, type);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes handler(std::string_view kind) {
    // The kind sits after four bytes of version and flags and four reserved bytes, hence offset 8.
    Bytes payload(24, 0);
    put_text(payload, 8, kind);
    return box("hdlr", payload);
}

Bytes track(std::string_view kind) {
    // The zeroed mdhd comes before the handler, so a reader has to step over a sibling box to
    // reach the kind. Sizes add up outwards: 32 + 32 in an mdia of 72, in a trak of 80.
    return box("trak", box("mdia", concat({box("mdhd", Bytes(24, 0)), handler(kind)})));
}

Bytes movie(std::initializer_list<std::string_view> kinds) {
    // With no kinds the moov is still written, as a bare 8-byte header, which gives a well-formed
    // file without tracks.
    Bytes tracks;
    for (auto kind : kinds) {
        auto t = track(kind);
        tracks.insert(tracks.end(), t.begin(), t.end());
    }
    return concat({box("ftyp", bytes_of("3gp4\0\0\0\0")), box("moov", tracks), box("mdat", Bytes(64, 0x55))});
}

// A 15-sample module: one sample of `words` words, one pattern of silence.
Bytes module15(std::size_t words = 4) {
    // 600 bytes of header, one pattern of 64 rows by 4 channels by 4 bytes, then the sample data
    // at two bytes a word. The default of 4 words makes 1632 bytes.
    Bytes b(600 + 1024 + words * 2, 0);
    put_text(b, 0, "song title");
    // The first sample's record starts after the 20-byte title: a 22-byte name, the length in
    // words, a fine-tune byte, then the volume, where 64 is the highest value accepted.
    put16(b, 20 + 22, static_cast<std::uint16_t>(words));
    b[20 + 25] = 64;
    // Song length 1. The order table from byte 472 stays zero, so the song plays pattern 0.
    b[470] = 1;
    return b;
}

TEST(AttachmentTypes, NamesAndListsDecideAndTheRefusalListsEverything) {
    for (auto accepted : {"/a/MAKEFILE", "/a/Containerfile", "/a/dockerfile", "/a/x.PDF", "/a/x.tsx", "/a/x.ogv",
                          "/a/x.Jpeg", "/a/x.odt", "/a/x.patch"}) {
        EXPECT_TRUE(attachment_type_test(accepted)) << accepted;
    }
    // Different ways to fail: a bare name that is not a known one, a leading dot that starts no
    // extension, an empty extension, and extensions off the list.
    for (auto refused : {"/a/notes", "/a/.bashrc", "/a/x.exe", "/a/x.", "/a/x.gguf"}) {
        auto result = attachment_type_test(refused);
        ASSERT_FALSE(result) << refused;
        EXPECT_EQ(result.error(), unsupported_attachment_message());
    }
    const std::string& message = unsupported_attachment_message();
    // The exact size and the dot count below change together with the list: one more ".xyz" and
    // its ", " would make 2197 characters and one more dot.
    EXPECT_EQ(message.size(), 2191u);
    EXPECT_TRUE(
        message.starts_with("Unsupported attachment type. Supported: .pdf, .txt, .md, .markdown, .docx, .html, .htm, "
                            ".ods, .odt, .text, .log"));
    EXPECT_TRUE(message.ends_with(".wmv, .flv, .3gp, .ogv"));
    // The sentence's own full stop, then one dot per extension.
    EXPECT_EQ(std::count(message.begin(), message.end(), '.'), 1 + 322);
}

TEST(AttachmentTypes, ExtensionsFollowTheLastDotOfTheLastComponent) {
    EXPECT_EQ(extension_of("/a.b/c"), std::nullopt);
    EXPECT_EQ(extension_of("/x/.hidden"), std::nullopt);
    // A trailing dot gives an empty extension, which is not the same answer as having none.
    EXPECT_EQ(extension_of("/x/name."), "");
    EXPECT_EQ(extension_of("/x/a.tar.GZ"), "GZ");
    EXPECT_EQ(lower_extension_of("/x/a.tar.GZ"), "gz");
    // Each part is judged for valid UTF-8 by itself: a bad byte in the extension loses the
    // extension, while a bad byte before the dot loses the file name but keeps "txt".
    EXPECT_EQ(extension_of("/x/a.\xff"), std::nullopt);
    EXPECT_EQ(file_name_of("/x/\xff.txt"), std::nullopt);
    EXPECT_EQ(extension_of("/x/\xff.txt"), "txt");
}

TEST(Sniffers, SignaturesMatchOnlyWithTheirExtensions) {
    struct Case {
        bool (*sniffer)(std::string_view, ByteView);
        const char* path;
        std::string content;
        bool expected;
    };
    const std::string ole2 = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 rest";
    // The explicit length is needed because the signature begins with zero bytes, and a plain
    // literal would end at the first one.
    const std::string pack = std::string("\x00\x00\x01\xBA", 4) + "....";
    // The rows pair a matching signature with the right extension in either case, then break one
    // side at a time: text under the same extension, a signature cut short, or the right bytes
    // under another extension.
    const Case cases[] = {
        {is_binary_property_list, "/a/Info.plist", "bplist00\x01\x02", true},
        {is_binary_property_list, "/a/Localizable.STRINGS", "bplist00", true},
        {is_binary_property_list, "/a/Info.plist", "<?xml version=\"1.0\"?><plist/>", false},
        {is_binary_property_list, "/a/Info.plist", "bplist0", false},
        {is_binary_property_list, "/a/Info.txt", "bplist00", false},
        {is_binary_vobsub, "/a/movie.sub", pack, true},
        {is_binary_vobsub, "/a/movie.sub", "{1}{100}Hello", false},
        {is_binary_vobsub, "/a/movie.srt", pack, false},
        {is_compiled_fortran_mod, "/a/solver.mod", "\x1F\x8B\x08", true},
        {is_compiled_fortran_mod, "/a/go.mod", "module example.com/x", false},
        {is_compiled_fortran_mod, "/a/solver.mod", "\x1F", false},
        {is_binary_office_template, "/a/Normal.dot", ole2, true},
        {is_binary_office_template, "/a/deck.POT", ole2, true},
        {is_binary_office_template, "/a/graph.dot", "digraph { a -> b }", false},
        {is_binary_office_template, "/a/Normal.doc", ole2, false},
    };
    for (const auto& c : cases) {
        auto bytes = bytes_of(c.content);
        EXPECT_EQ(c.sniffer(c.path, bytes), c.expected) << c.path << " " << c.content;
    }
}

TEST(Sniffers, TrackerTagsAtOffset1080DecideAloneWhenTheyAreKnown) {
    for (const auto* tag : {"M.K.", "8CHN", "16CH", "32CN", "FLT8", "FA04", "TDZ9", "WARD"}) {
        // 1084 bytes end exactly after the four-byte tag. That is too short for the 1624 bytes the
        // untagged layout needs, so the tag must be what decides.
        Bytes b(1084, 0x20);
        put_text(b, 1080, tag);
        EXPECT_TRUE(is_binary_tracker_mod("/a/song.mod", b)) << tag;
        EXPECT_FALSE(is_binary_tracker_mod("/a/song.txt", b)) << tag;
    }
    // Near misses of the accepted tags: a digit out of range, or one wrong character. They fall
    // through to the layout check, which this short buffer fails.
    for (const auto* tag : {"FA09", "TDZ0", "0CHN", "M.K!"}) {
        Bytes b(1084, 0);
        put_text(b, 1080, tag);
        EXPECT_FALSE(is_binary_tracker_mod("/a/song.mod", b)) << tag;
    }
    Bytes binary_tag(1084, 0);
    // An M followed by three zero bytes is accepted as a tag too; the rest of the buffer is the
    // same as in the refused cases above.
    binary_tag[1080] = 0x4D;
    EXPECT_TRUE(is_binary_tracker_mod("/a/song.mod", binary_tag));
}

TEST(Sniffers, TheFifteenSampleLayoutIsCheckedWithoutATag) {
    EXPECT_TRUE(is_binary_tracker_mod("/a/old.mod", module15()));
    // An unknown tag falls through to the same check, where its bytes are
    // just two bad notes of the pattern.
    auto tagged = module15();
    put_text(tagged, 1080, "FA09");
    EXPECT_TRUE(is_binary_tracker_mod("/a/old.mod", tagged));
    auto noisy = module15();
    // Sets the first byte of 23 four-byte notes, at 600, 604 and on to 688. The high half of that
    // byte belongs to the sample number, so 0x10 names sample 16 of a module that has 15.
    for (std::size_t at = 600; at < 600 + 23 * 4; at += 4) noisy[at] = 0x10;
    EXPECT_FALSE(is_binary_tracker_mod("/a/old.mod", noisy)) << "23 bad notes";

    auto short_module = module15();
    // One byte less than the header and one pattern, 600 + 1024. The next check is one byte less
    // than the header alone.
    short_module.resize(1623);
    EXPECT_FALSE(is_binary_tracker_mod("/a/old.mod", short_module));
    EXPECT_FALSE(is_binary_tracker_mod("/a/old.mod", Bytes(599, 0)));

    auto loud = module15();
    loud[20 + 25] = 65;
    EXPECT_FALSE(is_binary_tracker_mod("/a/old.mod", loud));
    // Header and pattern are complete at 1624 bytes, but no sample has any data, and that is
    // refused.
    auto no_samples = module15(0);
    EXPECT_FALSE(is_binary_tracker_mod("/a/old.mod", no_samples));
    // An order entry beyond the song's length: a file of exactly the used
    // size passes, any other size must hold every pattern of the table.
    auto far_order = module15();
    // The sixth order entry names pattern 3 while the song is one entry long. The used size is
    // still 600 + 1024 + 8 = 1632, which the file matches.
    far_order[472 + 5] = 3;
    EXPECT_TRUE(is_binary_tracker_mod("/a/old.mod", far_order));
    far_order.push_back(0);
    EXPECT_FALSE(is_binary_tracker_mod("/a/old.mod", far_order));
    // Patterns 0 to 3 make four, so the full size is 600 + 4096 + 8 = 4704. The 1633 bytes just
    // before fit neither size.
    far_order.resize(600 + 4 * 1024 + 8, 0);
    EXPECT_TRUE(is_binary_tracker_mod("/a/old.mod", far_order));

    std::string description(2000, ' ');
    // The replacement is 60 characters long, so the text stays at 2000 bytes: long enough for the
    // layout check, which must then refuse it by content.
    description.replace(0, 60, "module example.com/tool\n\ngo 1.22\n\nrequire example.com/lib v1");
    EXPECT_FALSE(is_binary_tracker_mod("/a/go.mod", bytes_of(description)));
}

TEST(Bmff, BoxesWithSizeOneAndZeroAreWalked) {
    // Size 1 moves the real size into the eight bytes after the type: 20 is a 16-byte header and
    // four bytes of payload. Size 0 in the next box means it runs to the end of the file, so that
    // box has to come last.
    Bytes large = {0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 20, 'a', 'b', 'c', 'd'};
    Bytes rest = {0, 0, 0, 0, 'm', 'o', 'o', 'v', 'x', 'y', 'z'};
    auto file = concat({large, rest});
    auto frees = bmff_box_payloads(file, "free");
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(std::string(frees[0].begin(), frees[0].end()), "abcd");
    auto moovs = bmff_box_payloads(file, "moov");
    ASSERT_EQ(moovs.size(), 1u);
    EXPECT_EQ(std::string(moovs[0].begin(), moovs[0].end()), "xyz");

    // Claims 256 bytes in a 12-byte buffer. The box after it claims 4, less than its own header,
    // and neither yields a payload.
    Bytes oversized = {0, 0, 1, 0, 'm', 'o', 'o', 'v', 1, 2, 3, 4};
    EXPECT_TRUE(bmff_box_payloads(oversized, "moov").empty());
    Bytes too_small = {0, 0, 0, 4, 'm', 'o', 'o', 'v'};
    EXPECT_TRUE(bmff_box_payloads(too_small, "moov").empty());
    // What came before a malformed box stays.
    auto partial = concat({box("moov", Bytes(4, 7)), oversized});
    EXPECT_EQ(bmff_box_payloads(partial, "moov").size(), 1u);
}

TEST(Bmff, AudioOnly3gpNeedsASoundTrackAndNoVideoTrack) {
    EXPECT_TRUE(is_audio_only_3gp(movie({"soun"})));
    EXPECT_FALSE(is_audio_only_3gp(movie({"soun", "vide"})));
    EXPECT_FALSE(is_audio_only_3gp(movie({"vide"})));
    EXPECT_FALSE(is_audio_only_3gp(movie({})));
    auto broken = movie({"soun"});
    // The ftyp size becomes 65535, so the walk stops there and never reaches the moov with its
    // sound track.
    broken[3] = 0xFF;  // the first box claims more than the file holds
    broken[2] = 0xFF;
    EXPECT_FALSE(is_audio_only_3gp(broken));
    EXPECT_FALSE(is_audio_only_3gp(Bytes{}));
}

}  // namespace
}  // namespace quon_lumora::native_files::native_path_policy
