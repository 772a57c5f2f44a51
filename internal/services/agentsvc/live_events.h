#pragma once

// What a live session offers the event emission besides LiveSession: the event as an object, so
// that it is given the session's ids and written once, not written, parsed and written again.
// Emission asks a live session for it and falls back to LiveSession::RecordEvent without it.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace fenwyr::agentsvc {

class LiveEventObjects {
 public:
  virtual ~LiveEventObjects() = default;
  // Records event `name`, keys in lexical order, and gives it the session's ids in place;
  // returns its text as recorded.
  virtual std::string RecordEventObject(std::string_view name, nlohmann::json& obj) = 0;
};

}  // namespace fenwyr::agentsvc
