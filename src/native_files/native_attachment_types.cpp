/*
 * Splits a path into file name and lower-case extension, matches them against fixed lists, and
 * examines the bytes where an extension alone is ambiguous. The name and list lookups feed
 * attachment_type_test, which does not look at content. The sniffers that take a path test the
 * extension first and the bytes second. The module check and the box walk read big-endian fields
 * at computed offsets, and the length tests ahead of those reads keep them inside the buffer.
 * Returned string views and payload spans point into the caller's data, which must outlive them.
 */
#include "native_files/native_attachment_types.hpp"

#include "base/utf8.hpp"

#include <algorithm>

namespace quon_lumora::native_files::native_path_policy {

namespace {

// A trailing slash leaves an empty component: "dir/" gives "", while "dir/a.txt" gives "a.txt".
// UTF-8 is left to the callers, which check different parts of the result.
std::string_view raw_last_component(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Matches exactly, letter case included, so extension lookups need text that is already
// lower-cased.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The big-endian readers make no length check of their own; the caller must first make sure that
// the bytes from `at` on exist.
std::uint32_t be16(ByteView bytes, std::size_t at) { return (std::uint32_t{bytes[at]} << 8) | bytes[at + 1]; }

std::uint32_t be32(ByteView bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

std::uint64_t be64(ByteView bytes, std::size_t at) {
    return (std::uint64_t{be32(bytes, at)} << 32) | be32(bytes, at + 4);
}

// The cast matters where char is signed: a signature byte such as 0xD0 would otherwise be negative
// and never equal the unsigned file byte.
bool starts_with(ByteView bytes, std::string_view signature) {
    return bytes.size() >= signature.size() &&
           std::equal(signature.begin(), signature.end(), bytes.begin(),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

bool extension_is(std::string_view path, std::initializer_list<std::string_view> names) {
    auto extension = lower_extension_of(path);
    return extension && std::find(names.begin(), names.end(), *extension) != names.end();
}

bool is_digit(std::uint8_t c, char low, char high) { return c >= low && c <= high; }

// The module-format tag at offset 1080 of a tracker module.
bool is_tracker_tag(ByteView tag) {
    static constexpr std::array<std::string_view, 19> names = {"M.K.", "M!K!", "!PM!", "PATT", "NSMS", "LARD", "M&K!",
                                                               "FEST", "N.T.", "OKTA", "OCTA", "CD81", "CD61", "FLT4",
                                                               "FLT8", "EXO4", "EXO8", ".M.K", "WARD"};
    // Reads four bytes whatever the span's size, so the caller must pass at least four.
    const std::string_view text(reinterpret_cast<const char*>(tag.data()), 4);
    if (contains(names, text)) return true;
    if ((tag[0] == 0x4D || tag[0] == 0x38) && tag[1] == 0 && tag[2] == 0 && tag[3] == 0) return true;
    if (is_digit(tag[0], '1', '9') && text.substr(1) == "CHN") return true;
    // Two-digit channel counts run from 10 to 99: "16CH" and "32CN" match, "08CH" does not because
    // the first digit must be 1 to 9.
    if (is_digit(tag[0], '1', '9') && is_digit(tag[1], '0', '9') && (text.substr(2) == "CH" || text.substr(2) == "CN"))
        return true;
    if (text.starts_with("FA0") && is_digit(tag[3], '4', '8')) return true;
    if (text.starts_with("TDZ") && is_digit(tag[3], '1', '9')) return true;
    return false;
}

// Zero is listed too, so a note cell without a period counts as good.
constexpr std::array<std::uint16_t, 52> tracker_periods = {
    0,   113, 120, 127, 135, 143, 151, 160, 162, 170, 180, 190, 191, 202, 214, 226, 227, 240,
    254, 269, 270, 285, 286, 300, 302, 320, 321, 339, 340, 360, 381, 404, 428, 429, 453, 480,
    508, 509, 538, 539, 570, 571, 604, 640, 641, 678, 679, 720, 762, 763, 808, 856};

// Indexed by a 12-bit period, hence 4096 entries: the mask in the note loop keeps the index at
// 4095 or below, and the lookup needs no bounds check.
constexpr std::array<bool, 4096> period_table = [] {
    std::array<bool, 4096> table{};
    for (auto period : tracker_periods) table[period] = true;
    return table;
}();

// The 15-sample layout: sample headers, order table and patterns must all
// look like a module.
bool looks_like_15_sample_module(ByteView bytes) {
    // The caller guarantees at least 600 bytes, which covers the headers and the order table read
    // below; the patterns start at 600 and get their own length check.
    const std::size_t length = bytes.size();
    std::uint64_t sample_bytes = 0;
    for (std::size_t i = 0; i < 15; ++i) {
        const std::size_t record = 20 + 30 * i;
        // Sample lengths count 16-bit words while loop starts count bytes, which is why the loop
        // start is halved before the two are compared and the length is doubled for the byte
        // total.
        const std::uint32_t sample_length = be16(bytes, record + 22);
        const std::uint8_t finetune = bytes[record + 24];
        const std::uint8_t volume = bytes[record + 25];
        const std::uint32_t loop_start = be16(bytes, record + 26);
        const std::uint32_t loop_length = be16(bytes, record + 28);
        if (finetune > 15 || volume > 64 || sample_length > 32768 || loop_length > 32768) return false;
        if (loop_start / 2 > sample_length) return false;
        // A loop has to start inside its sample: with a length of 100 words, a loop start of 198
        // passes (99) and 200 fails (100).
        if (sample_length != 0 && loop_start / 2 == sample_length) return false;
        // Needed besides the test above it, because a loop start of 1 halves to 0 and would pass
        // for an empty sample.
        if (sample_length == 0 && loop_start != 0) return false;
        sample_bytes += std::uint64_t{sample_length} * 2;
    }
    if (sample_bytes < 8) return false;
    const std::uint8_t song_length = bytes[470];
    if (song_length < 1 || song_length > 128) return false;
    std::uint32_t all_max = 0;
    std::uint32_t used_max = 0;
    // All 128 order entries must be valid, even those past the song length. Two maxima are kept,
    // since the unused entries may name higher patterns than the song plays.
    for (std::size_t i = 0; i < 128; ++i) {
        const std::uint8_t order = bytes[472 + i];
        if (order >= 128) return false;
        all_max = std::max<std::uint32_t>(all_max, order);
        if (i < song_length) used_max = std::max<std::uint32_t>(used_max, order);
    }
    const std::uint64_t expected_all = 600 + (std::uint64_t{all_max} + 1) * 1024 + sample_bytes;
    const std::uint64_t expected_used = 600 + (std::uint64_t{used_max} + 1) * 1024 + sample_bytes;
    std::uint64_t patterns = all_max + 1;
    std::uint64_t expected = expected_all;
    // The smaller pattern count is taken only when it explains the file length exactly. With a
    // used maximum of 3, an overall maximum of 9 and 8000 sample bytes, a file of 600 + 4 * 1024 +
    // 8000 = 12696 bytes has 4 patterns; with other lengths it is judged by 10.
    if (length < expected_all && length == expected_used) {
        patterns = used_max + 1;
        expected = expected_used;
    }
    // The first test keeps the note loop inside the buffer. The second tolerates a file cut short
    // by up to about 7 percent: 9624 expected bytes need at least 8950.
    if (length < 600 + patterns * 1024 || length < expected * 93 / 100) return false;
    int bad_notes = 0;
    // A pattern is 1024 bytes, or 256 cells of four. One cell can add two faults, one for a high
    // nibble in its first byte and one for an unlisted period; the 23rd fault rejects the file.
    // Bytes 0x01 0xAC give period 428, which is listed.
    for (std::size_t note = 0; note < patterns * 256; ++note) {
        const std::size_t at = 600 + note * 4;
        const std::uint8_t b0 = bytes[at];
        const std::uint8_t b1 = bytes[at + 1];
        if (b0 > 15) ++bad_notes;
        if (!period_table[((b0 & 0x0Fu) << 8) | b1]) ++bad_notes;
        if (bad_notes > 22) return false;
    }
    return true;
}

// Walks the lists in the same order as the lookup, so the text follows any change to them: it
// begins ".pdf, .txt, .md".
std::string build_unsupported_message() {
    std::string message = "Unsupported attachment type. Supported: ";
    bool first = true;
    auto add = [&](const auto& list) {
        for (auto extension : list) {
            if (!first) message += ", ";
            first = false;
            message += '.';
            message += extension;
        }
    };
    add(document_extensions);
    add(open_document_extensions);
    add(text_attachment_extensions);
    add(image_extensions);
    add(audio_extensions);
    add(video_extensions);
    return message;
}

}  // namespace

// The extern declarations in the header give these const arrays external linkage; without that
// include each would be local to this file.
const std::array<std::string_view, 7> document_extensions = {"pdf", "txt", "md", "markdown", "docx", "html", "htm"};
const std::array<std::string_view, 2> open_document_extensions = {"ods", "odt"};
// The size is repeated in the header and must change with the list. A size larger than the list
// would leave empty entries, which the message would show as a lone dot.
const std::array<std::string_view, 281> text_attachment_extensions = {
    "text",        "log",        "mdx",      "rst",     "adoc",       "asciidoc",
    "org",         "textile",    "wiki",     "tex",     "latex",      "sty",
    "cls",         "bib",        "rmd",      "qmd",     "srt",        "vtt",
    "sbv",         "ass",        "ssa",      "sub",     "lrc",        "csv",
    "tsv",         "psv",        "json",     "jsonl",   "ndjson",     "jsonc",
    "json5",       "geojson",    "har",      "avsc",    "xml",        "yaml",
    "yml",         "toml",       "ini",      "cfg",     "conf",       "cnf",
    "env",         "properties", "plist",    "edn",     "ron",        "cue",
    "lock",        "mod",        "sum",      "reg",     "desktop",    "service",
    "po",          "pot",        "strings",  "resx",    "xliff",      "xlf",
    "ics",         "vcf",        "eml",      "mbox",    "m3u8",       "pls",
    "css",         "scss",       "sass",     "less",    "styl",       "svg",
    "vue",         "svelte",     "astro",    "pug",     "jade",       "haml",
    "slim",        "ejs",        "erb",      "hbs",     "handlebars", "mustache",
    "njk",         "jinja",      "jinja2",   "j2",      "twig",       "liquid",
    "cshtml",      "razor",      "aspx",     "jsp",     "tpl",        "qml",
    "js",          "jsx",        "mjs",      "cjs",     "ts",         "tsx",
    "mts",         "cts",        "py",       "pyi",     "pyx",        "pxd",
    "ipynb",       "java",       "kt",       "kts",     "scala",      "groovy",
    "gradle",      "sbt",        "clj",      "cljs",    "cljc",       "c",
    "h",           "cc",         "cpp",      "hpp",     "cxx",        "hxx",
    "hh",          "ipp",        "inl",      "cu",      "cuh",        "rs",
    "go",          "zig",        "odin",     "nim",     "nims",       "nimble",
    "cr",          "d",          "v",        "sv",      "svh",        "vhd",
    "vhdl",        "asm",        "s",        "cs",      "vb",         "vbs",
    "fs",          "fsi",        "fsx",      "csproj",  "vbproj",     "fsproj",
    "sln",         "props",      "targets",  "m",       "mm",         "swift",
    "applescript", "metal",      "rb",       "rake",    "gemspec",    "podspec",
    "php",         "pl",         "pm",       "r",       "jl",         "lua",
    "tcl",         "dart",       "hx",       "hs",      "lhs",        "ml",
    "mli",         "ex",         "exs",      "erl",     "hrl",        "rkt",
    "scm",         "ss",         "lisp",     "lsp",     "cl",         "el",
    "pas",         "pp",         "ada",      "adb",     "ads",        "cob",
    "cbl",         "f",          "for",      "f90",     "f95",        "f03",
    "sas",         "awk",        "sed",      "m4",      "sol",        "move",
    "cairo",       "mojo",       "gd",       "sh",      "bash",       "zsh",
    "fish",        "ksh",        "csh",      "tcsh",    "nu",         "ps1",
    "psm1",        "psd1",       "bat",      "cmd",     "sql",        "psql",
    "plsql",       "hql",        "cql",      "graphql", "gql",        "proto",
    "thrift",      "capnp",      "prisma",   "tf",      "tfvars",     "tfstate",
    "hcl",         "nix",        "dhall",    "bicep",   "dockerfile", "containerfile",
    "makefile",    "mk",         "mak",      "cmake",   "ninja",      "bzl",
    "bazel",       "star",       "starlark", "gn",      "gni",        "pro",
    "pri",         "cabal",      "opam",     "glsl",    "frag",       "vert",
    "geom",        "comp",       "hlsl",     "wgsl",    "shader",     "mmd",
    "mermaid",     "puml",       "plantuml", "dot",     "gv",         "feature",
    "robot",       "http",       "rest",     "diff",    "patch"};
const std::array<std::string_view, 5> image_extensions = {"jpg", "jpeg", "png", "webp", "gif"};
const std::array<std::string_view, 15> audio_extensions = {"wav",  "mp3", "m4a",  "ogg", "oga", "opus", "flac", "aac",
                                                           "aiff", "aif", "aifc", "caf", "wma", "amr",  "mp2"};
const std::array<std::string_view, 12> video_extensions = {"mp4", "m4v",  "mov", "webm", "mkv", "avi",
                                                           "mpg", "mpeg", "wmv", "flv",  "3gp", "ogv"};

// Bytes outside A to Z stay as they are, so multi-byte UTF-8 characters are not altered.
std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

std::optional<std::string_view> file_name_of(std::string_view path) {
    const auto name = raw_last_component(path);
    if (name.empty() || !utf8::is_valid(name)) return std::nullopt;
    return name;
}

// Only the extension has to be valid UTF-8, not the rest of the name. "a.tar.gz" gives "gz",
// ".profile" gives none, and "name." gives an empty extension rather than none.
std::optional<std::string_view> extension_of(std::string_view path) {
    const auto name = raw_last_component(path);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const auto extension = name.substr(dot + 1);
    if (!utf8::is_valid(extension)) return std::nullopt;
    return extension;
}

std::optional<std::string> lower_extension_of(std::string_view path) {
    auto extension = extension_of(path);
    if (!extension) return std::nullopt;
    return ascii_lower(*extension);
}

// Compares the whole name, so "Makefile" matches and "Makefile.old" does not. These names have no
// dot, so the extension lists cannot find them.
bool is_text_attachment_name(std::string_view path) {
    auto name = file_name_of(path);
    if (!name) return false;
    const auto lower = ascii_lower(*name);
    return lower == "makefile" || lower == "dockerfile" || lower == "containerfile";
}

bool is_text_attachment_extension(std::string_view extension) {
    return contains(text_attachment_extensions, extension);
}

// Built on the first call and kept for the rest of the process, so the returned reference stays
// valid and later refusals do not assemble the text again.
const std::string& unsupported_attachment_message() {
    static const std::string message = build_unsupported_message();
    return message;
}

Status attachment_type_test(std::string_view path) {
    if (is_text_attachment_name(path)) return {};
    if (auto extension = lower_extension_of(path)) {
        if (contains(document_extensions, *extension) || contains(open_document_extensions, *extension) ||
            contains(text_attachment_extensions, *extension) || contains(image_extensions, *extension) ||
            contains(audio_extensions, *extension) || contains(video_extensions, *extension)) {
            return {};
        }
    }
    return fail(unsupported_attachment_message());
}

bool is_binary_property_list(std::string_view path, ByteView bytes) {
    return extension_is(path, {"plist", "strings"}) && starts_with(bytes, "bplist00");
}

bool is_binary_vobsub(std::string_view path, ByteView bytes) {
    // The explicit length is essential: the literal starts with a zero byte, so without it the
    // signature would be empty and match every file.
    return extension_is(path, {"sub"}) && starts_with(bytes, std::string_view("\x00\x00\x01\xBA", 4));
}

bool is_compiled_fortran_mod(std::string_view path, ByteView bytes) {
    // Valid UTF-8 text cannot start this way, because 0x8B is a continuation byte and needs a lead
    // byte before it. A text file such as "go.mod" is therefore not caught.
    return extension_is(path, {"mod"}) && starts_with(bytes, "\x1F\x8B");
}

bool is_binary_office_template(std::string_view path, ByteView bytes) {
    return extension_is(path, {"dot", "pot"}) && starts_with(bytes, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
}

// A known tag at offset 1080 settles the matter at once; otherwise the untagged 15-sample layout
// is tried. That layout needs its 600-byte header and one pattern, so nothing below 1624 bytes
// passes it.
bool is_binary_tracker_mod(std::string_view path, ByteView bytes) {
    if (!extension_is(path, {"mod"})) return false;
    if (bytes.size() >= 1084) {
        if (is_tracker_tag(bytes.subspan(1080, 4))) return true;
    } else if (bytes.size() < 600) {
        return false;
    }
    return looks_like_15_sample_module(bytes);
}

// Each turn of the loop starts with at least 8 bytes left, enough for a size and a type. Boxes
// found before a malformed one are still returned.
std::vector<ByteView> bmff_box_payloads(ByteView bytes, std::string_view type) {
    std::vector<ByteView> payloads;
    if (bytes.size() < 8) return payloads;
    std::size_t at = 0;
    while (true) {
        const std::size_t remaining = bytes.size() - at;
        std::uint64_t size = be32(bytes, at);
        std::size_t header = 8;
        // Size 1 means that the real size is the 64-bit number after the type, making the header
        // 16 bytes; size 0 means that the box runs to the end of the buffer.
        if (size == 1) {
            if (remaining < 16) break;
            size = be64(bytes, at + 8);
            header = 16;
        } else if (size == 0) {
            size = remaining;
        }
        // Rejecting sizes below the header keeps the payload length from wrapping around and makes
        // every step move forward. A 24-byte box with an 8-byte header yields 16 payload bytes,
        // and the walk goes on 24 bytes further.
        if (size > remaining || size < header) break;
        const std::string_view box_type(reinterpret_cast<const char*>(bytes.data() + at + 4), 4);
        if (box_type == type) payloads.push_back(bytes.subspan(at + header, static_cast<std::size_t>(size) - header));
        at += static_cast<std::size_t>(size);
        if (bytes.size() - at < 8) break;
    }
    return payloads;
}

// Descends moov, trak, mdia, hdlr by running the box walk on each payload in turn. One video
// handler in any track makes the answer false, and so does a file without a readable sound track.
bool is_audio_only_3gp(ByteView bytes) {
    bool sound = false;
    bool video = false;
    for (auto movie : bmff_box_payloads(bytes, "moov")) {
        for (auto track : bmff_box_payloads(movie, "trak")) {
            for (auto media : bmff_box_payloads(track, "mdia")) {
                for (auto handler : bmff_box_payloads(media, "hdlr")) {
                    // The handler type sits at payload bytes 8 to 11, so a shorter payload cannot
                    // name one and is skipped.
                    if (handler.size() < 12) continue;
                    const std::string_view kind(reinterpret_cast<const char*>(handler.data() + 8), 4);
                    video = video || kind == "vide";
                    sound = sound || kind == "soun";
                }
            }
        }
    }
    return sound && !video;
}

}  // namespace quon_lumora::native_files::native_path_policy
