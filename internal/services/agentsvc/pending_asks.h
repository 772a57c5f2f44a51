#pragma once

// Stand-in until input attachments land: the shape the session start hands over.

#include <optional>
#include <string>

#include "fenwyr/v1/diagnosis.pb.h"

namespace fenwyr::agentsvc {

struct PreparedInputAttachment {
  std::optional<v1::UserInputAttachment> message;
  std::string payload;  // bytes sent as data chunks; empty when sent inline
};

}  // namespace fenwyr::agentsvc
