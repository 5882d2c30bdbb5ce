// The program's default window icon, generated at build time from the one
// source image of its icon (icons/icon-source.png).
#pragma once

#include "platform/framework/facilities.hpp"

namespace quon_lumora::main {

// RGBA in the sizes a window icon is offered in, from 16 to 256 pixels
// (262,144 bytes), the smallest first, each scaled from the source image.
std::vector<platform::EmbeddedRgbaImage> default_window_icon();

}  // namespace quon_lumora::main
