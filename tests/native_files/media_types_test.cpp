// The types the attachments and the clipboard give a file, which one table
// holds for both: each reader keeps its own answers where they differ.
#include "native_files/native_clipboard.hpp"
#include "native_files/native_intents.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quon_lumora::native_files {
namespace {

struct Case {
    const char* path;
    std::optional<std::string> attachment;
    std::optional<std::string> clipboard;
};

TEST(MediaTypes, EachReaderGivesItsOwnTypes) {
    const Case cases[] = {
        // Rows both readers give.
        {"/a/photo.png", "image/png", "image/png"},
        {"/a/Photo.JPEG", "image/jpeg", "image/jpeg"},
        {"/a/clip.3gp", "video/3gpp", "video/3gpp"},
        {"/a/data.json", "application/json", "application/json"},
        {"/a/sheet.ods", "application/vnd.oasis.opendocument.spreadsheet",
         "application/vnd.oasis.opendocument.spreadsheet"},
        {"/a/talk.aifc", "audio/aiff", "audio/aiff"},
        {"/a/subs.srt", "application/x-subrip", "application/x-subrip"},
        // The attachments' own rows: the clipboard's text rule answers.
        {"/a/table.tsv", "text/tab-separated-values", "text/plain"},
        {"/a/mail.eml", "message/rfc822", "text/plain"},
        {"/a/settings.jsonc", "application/json", "text/plain"},
        {"/a/build.targets", "application/xml", "text/plain"},
        // The clipboard's own rows: the attachments leave the documents to
        // rules of their own and read svg as text.
        {"/a/notes.md", std::nullopt, "text/markdown"},
        {"/a/notes.markdown", std::nullopt, "text/markdown"},
        {"/a/paper.pdf", std::nullopt, "application/pdf"},
        {"/a/letter.docx", std::nullopt, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"/a/page.html", std::nullopt, "text/html"},
        {"/a/readme.txt", std::nullopt, "text/plain"},
        {"/a/logo.svg", "text/plain", "image/svg+xml"},
        // Neither table: the text rule, or no type.
        {"/a/tool.py", "text/plain", "text/plain"},
        {"/a/Makefile", "text/plain", "text/plain"},
        {"/a/model.gguf", std::nullopt, std::nullopt},
        {"/a/png", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(native_intents::attachment_mime_type(c.path), c.attachment) << c.path;
        EXPECT_EQ(native_clipboard::clipboard_media_type(c.path), c.clipboard) << c.path;
    }
}

}  // namespace
}  // namespace quon_lumora::native_files
