// The program's default window icon, generated at build time from the one
// source image of its icon (icons/icon-source.png).
#pragma once

#include "platform/framework/facilities.hpp"

namespace quon_lumora::main {

// 32 by 32 RGBA, 4,096 bytes.
platform::RgbaImage default_window_icon();

}  // namespace quon_lumora::main
