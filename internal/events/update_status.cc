/*
 * Converts UpdateStatus to and from JSON and reduces it to what the interface may see. A single
 * table ties each JSON key to a member pointer, and both the writer and the decoder loop over it,
 * so the two directions cannot drift apart. ReportedUpdateStatus is a separate step that the
 * writer does not call, so a caller that needs the reduced form must apply it first.
 */
#include "internal/events/update_status.h"

#include <cmath>
#include <limits>
#include <variant>

#include "internal/base/strings.h"

namespace fenwyr::events {

namespace {

using S = UpdateStatus;
using Field = std::variant<std::string S::*, bool S::*, int64_t S::*, double S::*>;

struct Key {
  const char* name;
  Field field;
};

// The row order is the order in which keys are written. A field without a row here would be lost
// silently in both directions.
const Key kKeys[] = {
    {"currentVersion", &S::current_version},
    {"targetVersion", &S::target_version},
    {"stagedVersion", &S::staged_version},
    {"state", &S::state},
    {"lastCheckedAt", &S::last_checked_at},
    {"lastError", &S::last_error},
    {"ready", &S::ready},
    {"canAutoApply", &S::can_auto_apply},
    {"autoApplyBlockedReason", &S::auto_apply_blocked_reason},
    {"policyMessage", &S::policy_message},
    {"policyRevisionUnixMs", &S::policy_revision_unix_ms},
    {"releaseNotes", &S::release_notes},
    {"progressStage", &S::progress_stage},
    {"progressPercent", &S::progress_percent},
    {"progressCurrent", &S::progress_current},
    {"progressTotal", &S::progress_total},
    {"reusedBytes", &S::reused_bytes},
    {"downloadedBytes", &S::downloaded_bytes},
    {"networkTotalBytes", &S::network_total_bytes},
    {"payloadWrittenBytes", &S::payload_written_bytes},
    {"payloadTotalBytes", &S::payload_total_bytes},
    {"resumable", &S::resumable},
};

constexpr std::string_view kKnownErrors[] = {kUpdateErrorFailed, "update_check_failed",
                                             "update_download_failed", "update_restart_failed",
                                             "update_settings_failed"};

// An integer-valued JSON number that fits int64.
bool ToInt64(const base::Json& v, int64_t& out) {
  if (v.is_number_integer()) {
    // Unsigned values count as integers too; without this check 9223372036854775808 would wrap to
    // a negative number.
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return false;
    }
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Accepts 2.0 but not 2.5. The bounds are -2^63, included, and 2^63, excluded, because the
    // int64 maximum is one less. NaN fails the first comparison and infinities fail the range, so
    // the cast below is always defined.
    if (d != std::trunc(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
      return false;
    }
    out = static_cast<int64_t>(d);
    return true;
  }
  return false;
}

}  // namespace

// Works on its own copy. An error of only spaces becomes empty, " update_check_failed " loses its
// spaces, and a text such as "disk full" becomes "update_failed".
UpdateStatus ReportedUpdateStatus(UpdateStatus status) {
  if (status.state == kUpdateStateManualRequired) status.state = kUpdateStateAvailable;
  std::string_view err = base::TrimSpace(status.last_error);
  if (err.empty()) {
    status.last_error.clear();
  } else {
    bool known = false;
    for (std::string_view code : kKnownErrors) known = known || err == code;
    status.last_error = known ? std::string(err) : std::string(kUpdateErrorFailed);
  }
  return status;
}

void to_json(base::Json& j, const UpdateStatus& status) {
  j = base::Json::object();
  for (const Key& key : kKeys) {
    // The variant holds the member's type, so each value is written as a JSON string, boolean or
    // number to match.
    std::visit([&](auto member) { j[key.name] = status.*member; }, key.field);
  }
}

std::string MarshalUpdateStatus(const UpdateStatus& status) {
  base::Json j;
  to_json(j, status);
  return base::WriteJSON(j);
}

base::Result<UpdateStatus> UpdateStatusFromJSON(const base::Json& j) {
  if (!j.is_object()) return base::Fail("events: decode UpdateStatus: not a JSON object");
  UpdateStatus status;
  for (const Key& key : kKeys) {
    auto it = j.find(key.name);
    if (it == j.end() || it->is_null()) continue;
    const base::Json& v = *it;
    bool ok = std::visit(
        [&](auto member) {
          using M = std::remove_reference_t<decltype(status.*member)>;
          if constexpr (std::is_same_v<M, std::string>) {
            if (!v.is_string()) return false;
            status.*member = v.get<std::string>();
          } else if constexpr (std::is_same_v<M, bool>) {
            if (!v.is_boolean()) return false;
            status.*member = v.get<bool>();
          } else if constexpr (std::is_same_v<M, int64_t>) {
            // Whole-number fields take 5 and 5.0 but not "5".
            return ToInt64(v, status.*member);
          } else {
            if (!v.is_number()) return false;
            status.*member = v.get<double>();
          }
          return true;
        },
        key.field);
    // The first bad key in table order ends the decode, and the partly filled status is dropped.
    if (!ok) {
      return base::Fail("events: decode UpdateStatus: key " + base::Quote(key.name) +
                        ": wrong type");
    }
  }
  return status;
}

}  // namespace fenwyr::events
