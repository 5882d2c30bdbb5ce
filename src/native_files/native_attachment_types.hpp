// What counts as a chat attachment, and the content sniffers that tell a
// binary file from the text format whose extension it shares (plist,
// strings, sub, mod, dot, pot). Part of the path policy: constant tables and
// pure functions over a path and a byte buffer, no state.
#pragma once

#include "base/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quon_lumora::native_files::native_path_policy {

using ByteView = std::span<const std::uint8_t>;

// The last path component and the text after its last "." (none for a name
// with no "." after its first character), each only when valid UTF-8.
std::optional<std::string_view> file_name_of(std::string_view path);
std::optional<std::string_view> extension_of(std::string_view path);
// The extension lower-cased (ASCII), none as above.
std::optional<std::string> lower_extension_of(std::string_view path);
std::string ascii_lower(std::string_view text);

// The six lists in their fixed order, lower case, without the dot.
extern const std::array<std::string_view, 7> document_extensions;
extern const std::array<std::string_view, 2> open_document_extensions;
extern const std::array<std::string_view, 281> text_attachment_extensions;
extern const std::array<std::string_view, 5> image_extensions;
extern const std::array<std::string_view, 15> audio_extensions;
extern const std::array<std::string_view, 12> video_extensions;

// "makefile", "dockerfile" or "containerfile", in any letter case.
bool is_text_attachment_name(std::string_view path);
// `extension` is lower-cased already.
bool is_text_attachment_extension(std::string_view extension);

// Accepted when the name is a text-attachment name or the extension is on
// one of the six lists; otherwise the unsupported-attachment message.
Status attachment_type_test(std::string_view path);
const std::string& unsupported_attachment_message();

// The sniffers: the path serves only for its extension, the bytes are the
// whole content read so far.
bool is_binary_property_list(std::string_view path, ByteView bytes);
bool is_binary_vobsub(std::string_view path, ByteView bytes);
bool is_binary_tracker_mod(std::string_view path, ByteView bytes);
bool is_compiled_fortran_mod(std::string_view path, ByteView bytes);
bool is_binary_office_template(std::string_view path, ByteView bytes);

// The payloads of the top-level ISO-BMFF boxes of `type`, in file order; a
// malformed box ends the walk quietly.
std::vector<ByteView> bmff_box_payloads(ByteView bytes, std::string_view type);
// A movie with a sound track and no video track.
bool is_audio_only_3gp(ByteView bytes);

}  // namespace quon_lumora::native_files::native_path_policy
