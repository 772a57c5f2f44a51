#include "internal/events/update_status.h"

#include <gtest/gtest.h>

namespace fenwyr::events {
namespace {

TEST(UpdateStatusTest, EveryKeyInOrder) {
  EXPECT_EQ(MarshalUpdateStatus(UpdateStatus{}),
            R"({"currentVersion":"","targetVersion":"","stagedVersion":"","state":"",)"
            R"("lastCheckedAt":"","lastError":"","ready":false,"canAutoApply":false,)"
            R"("autoApplyBlockedReason":"","policyMessage":"","policyRevisionUnixMs":0,)"
            R"("releaseNotes":"","progressStage":"","progressPercent":0,"progressCurrent":0,)"
            R"("progressTotal":0,"reusedBytes":0,"downloadedBytes":0,"networkTotalBytes":0,)"
            R"("payloadWrittenBytes":0,"payloadTotalBytes":0,"resumable":false})");
}

UpdateStatus Filled() {
  UpdateStatus s;
  s.current_version = "1.2.0";
  s.target_version = "1.3.0";
  s.staged_version = "1.3.0";
  s.state = "downloading";
  s.last_checked_at = "2026-12-17T02:20:23.5Z";
  s.last_error = "";
  s.ready = true;
  s.can_auto_apply = true;
  s.auto_apply_blocked_reason = "user_active";
  s.policy_message = "<b>&";
  s.policy_revision_unix_ms = 1734400000123;
  s.release_notes = "# Notes\n";
  s.progress_stage = "scanning";
  s.progress_percent = 42.5;
  s.progress_current = 3;
  s.progress_total = 8;
  s.reused_bytes = 1;
  s.downloaded_bytes = 2;
  s.network_total_bytes = 3;
  s.payload_written_bytes = 4;
  s.payload_total_bytes = 5;
  s.resumable = true;
  return s;
}

TEST(UpdateStatusTest, ValuesAndEscapes) {
  EXPECT_EQ(MarshalUpdateStatus(Filled()),
            R"({"currentVersion":"1.2.0","targetVersion":"1.3.0","stagedVersion":"1.3.0",)"
            R"("state":"downloading","lastCheckedAt":"2026-12-17T02:20:23.5Z","lastError":"",)"
            R"("ready":true,"canAutoApply":true,"autoApplyBlockedReason":"user_active",)"
            R"("policyMessage":"\u003cb\u003e\u0026","policyRevisionUnixMs":1734400000123,)"
            R"("releaseNotes":"# Notes\n","progressStage":"scanning","progressPercent":42.5,)"
            R"("progressCurrent":3,"progressTotal":8,"reusedBytes":1,"downloadedBytes":2,)"
            R"("networkTotalBytes":3,"payloadWrittenBytes":4,"payloadTotalBytes":5,)"
            R"("resumable":true})");
}

TEST(UpdateStatusTest, Reported) {
  struct Case {
    const char* state;
    const char* error;
    const char* want_state;
    const char* want_error;
  } cases[] = {
      {"manual-update-required", "", "update-available", ""},
      {"update-available", "", "update-available", ""},
      {"ready", "  ", "ready", ""},
      {"error", "update_check_failed", "error", "update_check_failed"},
      {"error", " update_download_failed\n", "error", "update_download_failed"},
      {"error", "update_restart_failed", "error", "update_restart_failed"},
      {"error", "update_settings_failed", "error", "update_settings_failed"},
      {"error", "update_failed", "error", "update_failed"},
      {"error", "disk full", "error", "update_failed"},
      {"error", "UPDATE_CHECK_FAILED", "error", "update_failed"},
      {"Manual-Update-Required", "", "Manual-Update-Required", ""},
  };
  for (const Case& c : cases) {
    UpdateStatus s = Filled();
    s.state = c.state;
    s.last_error = c.error;
    UpdateStatus r = ReportedUpdateStatus(s);
    EXPECT_EQ(r.state, c.want_state) << c.state;
    EXPECT_EQ(r.last_error, c.want_error) << c.error;
    r.state = s.state;
    r.last_error = s.last_error;
    EXPECT_EQ(r, s);  // nothing else changes
  }
}

TEST(UpdateStatusTest, Decode) {
  base::Json j;
  to_json(j, Filled());
  auto back = UpdateStatusFromJSON(j);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, Filled());

  auto partial = UpdateStatusFromJSON({{"state", "idle"}, {"ready", nullptr}, {"extra", 1}});
  ASSERT_TRUE(partial.has_value());
  UpdateStatus want;
  want.state = "idle";
  EXPECT_EQ(*partial, want);

  struct Bad {
    base::Json value;
    const char* error;
  } bad[] = {
      {base::Json::array(), "events: decode UpdateStatus: not a JSON object"},
      {{{"ready", 1}}, R"(events: decode UpdateStatus: key "ready": wrong type)"},
      {{{"progressTotal", 1.5}}, R"(events: decode UpdateStatus: key "progressTotal": wrong type)"},
      {{{"state", 3}}, R"(events: decode UpdateStatus: key "state": wrong type)"},
      {{{"progressPercent", "50"}},
       R"(events: decode UpdateStatus: key "progressPercent": wrong type)"},
  };
  for (const Bad& b : bad) {
    auto r = UpdateStatusFromJSON(b.value);
    ASSERT_FALSE(r.has_value()) << base::WriteJSON(b.value);
    EXPECT_EQ(r.error().message(), b.error);
  }
}

}  // namespace
}  // namespace fenwyr::events
