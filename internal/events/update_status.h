#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace fenwyr::events {

// The self-update state sent to the interface under "client:update:status". Every key is written,
// empty or not.
struct UpdateStatus {
  std::string current_version;
  std::string target_version;
  std::string staged_version;
  std::string state;
  std::string last_checked_at;  // RFC 3339 with nanoseconds; empty before the first check
  std::string last_error;
  bool ready = false;
  bool can_auto_apply = false;
  std::string auto_apply_blocked_reason;
  std::string policy_message;
  int64_t policy_revision_unix_ms = 0;
  std::string release_notes;
  std::string progress_stage;
  double progress_percent = 0;
  int64_t progress_current = 0;
  int64_t progress_total = 0;
  int64_t reused_bytes = 0;
  int64_t downloaded_bytes = 0;
  int64_t network_total_bytes = 0;
  int64_t payload_written_bytes = 0;
  int64_t payload_total_bytes = 0;
  bool resumable = false;

  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

inline constexpr std::string_view kUpdateStateAvailable = "update-available";
inline constexpr std::string_view kUpdateStateManualRequired = "manual-update-required";
inline constexpr std::string_view kUpdateErrorFailed = "update_failed";

// The status as the interface may see it: the coordinator's internal "manual-update-required"
// becomes "update-available", and the error code is trimmed and reduced to the five codes the
// interface knows (anything else is "update_failed").
UpdateStatus ReportedUpdateStatus(UpdateStatus status);

// camelCase keys in fixed order (also the bound methods' JSON result).
void to_json(base::Json& j, const UpdateStatus& status);
std::string MarshalUpdateStatus(const UpdateStatus& status);

// Decodes an object sent by the interface: absent or null keys keep their zero value, unknown
// keys are ignored, a value of the wrong type is an error.
base::Result<UpdateStatus> UpdateStatusFromJSON(const base::Json& j);

}  // namespace fenwyr::events
