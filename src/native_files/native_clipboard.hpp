// Files copied to the clipboard in the file manager, answered inline
// (base64 with a media type) under a per-file and a total budget.
#pragma once

#include "base/result.hpp"
#include "platform/framework/app.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon_lumora::native_files::native_clipboard {

inline constexpr std::size_t max_clipboard_paths = 32;
inline constexpr std::size_t max_clipboard_files = 8;
inline constexpr std::uint64_t clipboard_budget_bytes = 75'497'280;
inline constexpr std::string_view no_readable_files_text = "Clipboard does not contain readable local files.";

struct NativeClipboardFile {
    std::string name;
    std::string mime_type;
    std::string base64;
};

platform::Json to_json(const std::vector<NativeClipboardFile>& files);

std::uint64_t clipboard_file_max_bytes(std::string_view mime_type);
// The clipboard's own media type of a file, by its name; none: skipped.
std::optional<std::string> clipboard_media_type(std::string_view path);

Result<std::vector<std::string>> native_clipboard_paths(platform::Platform& platform);
// The clipboard's image as PNG bytes, under the budget of an image file.
Result<platform::Bytes> read_clipboard_png(platform::Platform& platform);
Result<std::vector<NativeClipboardFile>> read_clipboard_files(const std::vector<std::string>& paths);

}  // namespace quon_lumora::native_files::native_clipboard
