// The program's default window icon, generated at build time from the one
// source image of its icon (icons/icon-source.png).
#pragma once

#include "platform/framework/facilities.hpp"

namespace quon_lumora::main {

// 256 by 256 RGBA, 262,144 bytes: the largest size a window icon is offered
// in, the smaller ones are scaled from it.
platform::RgbaImage default_window_icon();

}  // namespace quon_lumora::main
