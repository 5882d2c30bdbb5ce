// The brotli quality the embedded interface is compressed at.
#pragma once

namespace quon_lumora::embedded_assets {

// Quality 1 is the highest at which the encoder never refers to brotli's
// built-in dictionary: a stream that does makes the decoder read its 120 KiB
// in the window's process at every start, more than the streams it would
// shorten (a quarter of their 40 KiB).
constexpr int brotli_quality = 1;

}  // namespace quon_lumora::embedded_assets
