// Keyboard input on the tests' X display through the XTest extension, as a
// user's keys would arrive: a grab (a shown popup menu) or the focused
// window takes them. Xlib and XTest are loaded at run time, so suites that
// never type link without them.
#pragma once

#include <initializer_list>
#include <optional>
#include <utility>

namespace quon_lumora::testing {

// One chord: its keys (X keysyms, XK_…) pressed in order and released in
// reverse, so {XK_Control_L, XK_q} is Ctrl+Q.
using KeyChord = std::initializer_list<unsigned long>;

// Types the chords one after the other, with the pointer first moved to
// `pointer` (root coordinates) when one is given. False when there is no
// display or no XTest.
bool type_on_display(std::initializer_list<KeyChord> chords, std::optional<std::pair<int, int>> pointer = {});

}  // namespace quon_lumora::testing
