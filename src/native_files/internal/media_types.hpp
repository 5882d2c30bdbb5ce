// The media type a file is given by its extension, in one table for the two
// readers that name one: the chat attachments read inline and the files
// taken from the clipboard. Each row says which of them gives its type.
//
// They differ where the readers do: an attachment leaves the documents
// (md, markdown, txt, html, htm, pdf, docx) to rules of its own and reads
// svg as text, while the clipboard names them; the attachments name more
// JSON and XML dialects and the table, calendar, contact and mail files,
// which the clipboard gives text/plain as text files instead.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quon_lumora::native_files::media_types {

enum class Readers : unsigned char { Attachment = 1, Clipboard = 2, Both = Attachment | Clipboard };

struct Row {
    std::string_view extension;  // lower case, without the dot
    std::string_view type;
    Readers readers;
};

using enum Readers;

inline constexpr Row rows[] = {
    {"jpg", "image/jpeg", Both},
    {"jpeg", "image/jpeg", Both},
    {"png", "image/png", Both},
    {"webp", "image/webp", Both},
    {"gif", "image/gif", Both},
    {"wav", "audio/wav", Both},
    {"mp3", "audio/mpeg", Both},
    {"mp2", "audio/mpeg", Both},
    {"m4a", "audio/mp4", Both},
    {"ogg", "audio/ogg", Both},
    {"oga", "audio/ogg", Both},
    {"opus", "audio/opus", Both},
    {"flac", "audio/flac", Both},
    {"aac", "audio/aac", Both},
    {"aiff", "audio/aiff", Both},
    {"aif", "audio/aiff", Both},
    {"aifc", "audio/aiff", Both},
    {"caf", "audio/x-caf", Both},
    {"wma", "audio/x-ms-wma", Both},
    {"amr", "audio/amr", Both},
    {"mp4", "video/mp4", Both},
    {"m4v", "video/x-m4v", Both},
    {"mov", "video/quicktime", Both},
    {"webm", "video/webm", Both},
    {"mkv", "video/x-matroska", Both},
    {"avi", "video/x-msvideo", Both},
    {"mpg", "video/mpeg", Both},
    {"mpeg", "video/mpeg", Both},
    {"wmv", "video/x-ms-wmv", Both},
    {"flv", "video/x-flv", Both},
    {"3gp", "video/3gpp", Both},
    {"ogv", "video/ogg", Both},
    {"odt", "application/vnd.oasis.opendocument.text", Both},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet", Both},
    {"json", "application/json", Both},
    {"jsonl", "application/json", Both},
    {"ndjson", "application/json", Both},
    {"jsonc", "application/json", Attachment},
    {"json5", "application/json", Attachment},
    {"geojson", "application/json", Attachment},
    {"har", "application/json", Attachment},
    {"avsc", "application/json", Attachment},
    {"tfstate", "application/json", Attachment},
    {"xml", "application/xml", Both},
    {"xlf", "application/xml", Attachment},
    {"xliff", "application/xml", Attachment},
    {"resx", "application/xml", Attachment},
    {"plist", "application/xml", Both},
    {"props", "application/xml", Attachment},
    {"csproj", "application/xml", Attachment},
    {"vbproj", "application/xml", Attachment},
    {"fsproj", "application/xml", Attachment},
    {"targets", "application/xml", Attachment},
    {"mdx", "text/markdown", Both},
    {"rmd", "text/markdown", Attachment},
    {"qmd", "text/markdown", Attachment},
    {"csv", "text/csv", Both},
    {"tsv", "text/tab-separated-values", Attachment},
    {"vtt", "text/vtt", Both},
    {"srt", "application/x-subrip", Both},
    {"ics", "text/calendar", Attachment},
    {"vcf", "text/vcard", Attachment},
    {"eml", "message/rfc822", Attachment},
    {"md", "text/markdown", Clipboard},
    {"markdown", "text/markdown", Clipboard},
    {"htm", "text/html", Clipboard},
    {"html", "text/html", Clipboard},
    {"svg", "image/svg+xml", Clipboard},
    {"pdf", "application/pdf", Clipboard},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", Clipboard},
    {"txt", "text/plain", Clipboard},
};

// An extension has one type, whoever reads it.
inline constexpr bool each_extension_once = [] {
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        for (std::size_t j = i + 1; j < std::size(rows); ++j) {
            if (rows[i].extension == rows[j].extension) return false;
        }
    }
    return true;
}();
static_assert(each_extension_once);

// The type `reader` gives a lower-case extension, if a row of its gives one.
constexpr std::optional<std::string_view> type_of_extension(std::string_view extension, Readers reader) {
    for (const auto& row : rows) {
        const bool its = (static_cast<unsigned>(row.readers) & static_cast<unsigned>(reader)) != 0;
        if (its && row.extension == extension) return row.type;
    }
    return std::nullopt;
}

}  // namespace quon_lumora::native_files::media_types
