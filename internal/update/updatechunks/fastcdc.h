#pragma once

#include <cstddef>
#include <string_view>

namespace fenwyr::updatechunks {

// The length of the chunk at the start of `data`, which holds the rest of the stream or at
// least kScanMaxSize bytes of it: the cut depends on nothing else.
size_t FastCDCCut(std::string_view data);

}  // namespace fenwyr::updatechunks
