#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace fenwyr::protopeer {

struct CodecCase {
  std::string type;   // full message name, "fenwyr.v1.ClientFrame"
  std::string bytes;  // its encoding
};

struct CodecAnswer {
  std::string bytes;             // the peer's re-encoding after decoding
  std::vector<std::string> set;  // names of the fields the peer found present
  std::string error;             // set when the peer could not decode
};

// Runs every case through the npm run time in one node process: decode, then encode again.
base::Result<std::vector<CodecAnswer>> RoundTrip(const std::vector<CodecCase>& cases);

}  // namespace fenwyr::protopeer
