// The three inputs besides the feed: the user's settings and the last check (preference rows) and
// the service's directive, with the policy that turns a directive into the coordinator's limits.

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "fenwyr/v1/fenwyrv1connect/account.connect.h"
#include "internal/base/strings.h"
#include "internal/base/timeutil.h"
#include "internal/services/authsvc/server_url.h"
#include "internal/services/updatersvc/updatersvc.h"
#include "internal/storage/models.h"
#include "internal/utils/httpx/httpx.h"

namespace fenwyr::updatersvc {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr auto kPersistTimeout = seconds(5);

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Characters allowed after the '+' or '-' of a version. The cast matters: isalnum has undefined
// behaviour for a negative char, which a byte of UTF-8 text can be.
bool IsSuffixChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
}

// A run of at least one digit at `i`; moves `i` past it.
bool Digits(std::string_view s, size_t& i) {
  const size_t start = i;
  while (i < s.size() && IsDigit(s[i])) i++;
  return i > start;
}

// [0-9]{n} at `i`, its value.
bool Fixed(std::string_view s, size_t& i, size_t n, int& value) {
  // On failure i stays where it was, though value may hold part of the number, so callers give up
  // on the first false. With "07" and n = 2 the value goes 0, then 7.
  if (i + n > s.size()) return false;
  value = 0;
  for (size_t k = 0; k < n; k++) {
    if (!IsDigit(s[i + k])) return false;
    value = value * 10 + (s[i + k] - '0');
  }
  i += n;
  return true;
}

bool Expect(std::string_view s, size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  i++;
  return true;
}

// "2006-01-02T15:04:05[.frac](Z|±hh:mm)", the fields in their ranges.
bool IsRFC3339(std::string_view s) {
  size_t i = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, oh = 0, om = 0;
  if (!Fixed(s, i, 4, year) || !Expect(s, i, '-') || !Fixed(s, i, 2, month) || !Expect(s, i, '-') ||
      !Fixed(s, i, 2, day) || !Expect(s, i, 'T') || !Fixed(s, i, 2, hour) || !Expect(s, i, ':') ||
      !Fixed(s, i, 2, minute) || !Expect(s, i, ':') || !Fixed(s, i, 2, second)) {
    return false;
  }
  // February gets 29 here, and the leap test below takes the day away again: 2024-02-29 passes,
  // 2023-02-29 and 1900-02-29 do not. The month has to be checked before it indexes the table.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  if (i < s.size() && s[i] == '.') {
    i++;
    if (!Digits(s, i)) return false;
  }
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  i++;
  // For "+02:00" oh becomes 2 and om 0. The last test refuses text after the offset.
  return Fixed(s, i, 2, oh) && Expect(s, i, ':') && Fixed(s, i, 2, om) && oh <= 23 && om <= 59 &&
         i == s.size();
}

base::Status NoHolder() { return base::Fail("updatersvc: storage holder unavailable"); }

// Keeps the settings as one JSON row. Load is strict: bad JSON, a wrong type or an invalid skipped
// version is an error, which makes Service::Start fail. Save does not validate, so the caller does
// that first, as SetSettings does.
class PreferenceSettingsStore : public SettingsStore {
 public:
  explicit PreferenceSettingsStore(std::shared_ptr<storage::Holder> holder)
      : holder_(std::move(holder)) {}

  base::Result<Settings> Load(const base::Context& ctx) override {
    Settings s;
    auto db = holder_ ? holder_->Current() : nullptr;
    if (db == nullptr) return base::Fail(NoHolder().error());
    auto row = storage::GetPreference(db->conn(), kSettingsKey, ctx);
    if (!row) return base::Fail(row.error());
    if (!row->has_value()) return s;
    auto json = base::ParseJSON(**row);
    if (!json) return base::Fail(base::Error::Wrap("decode update settings", json.error()));
    // from_json reports a wrong type by throwing; the catch turns it into a Result so that no such
    // exception leaves Load.
    try {
      from_json(*json, s);
    } catch (const std::exception& e) {
      return base::Fail(base::Error::Wrap("decode update settings", base::Error::New(e.what())));
    }
    if (auto st = ValidateSettings(s); !st) return base::Fail(st.error());
    return s;
  }

  base::Status Save(const base::Context& ctx, const Settings& s) override {
    auto db = holder_ ? holder_->Current() : nullptr;
    if (db == nullptr) return NoHolder();
    base::Json j;
    to_json(j, s);
    return storage::UpsertPreference(db->conn(), kSettingsKey, base::WriteJSON(j), ctx);
  }

 private:
  std::shared_ptr<storage::Holder> holder_;
};

// Keeps the time and target of the last check. Both directions go through NormalizeLastCheck, so a
// time that is not RFC 3339 is dropped on reading as well as on writing.
class PreferenceLastCheckStore : public LastCheckStore {
 public:
  explicit PreferenceLastCheckStore(std::shared_ptr<storage::Holder> holder)
      : holder_(std::move(holder)) {}

  base::Result<LastCheckSnapshot> Load(const base::Context& ctx) override {
    auto db = holder_ ? holder_->Current() : nullptr;
    if (db == nullptr) return base::Fail(NoHolder().error());
    auto row = storage::GetPreference(db->conn(), kLastCheckKey, ctx);
    if (!row) return base::Fail(row.error());
    LastCheckSnapshot s;
    if (!row->has_value()) return s;
    // Something unreadable there is no last check, not a failure.
    auto json = base::ParseJSON(**row);
    if (!json || !json->is_object()) return s;
    // A missing key or one that is not a string reads as empty, so one bad field does not cost the
    // other.
    auto text = [&](const char* key) {
      auto it = json->find(key);
      return it != json->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    s.checked_at = text("checkedAt");
    s.target_version = text("targetVersion");
    return NormalizeLastCheck(std::move(s));
  }

  base::Status Save(const base::Context& ctx, const LastCheckSnapshot& snapshot) override {
    auto db = holder_ ? holder_->Current() : nullptr;
    if (db == nullptr) return NoHolder();
    const LastCheckSnapshot s = NormalizeLastCheck(snapshot);
    const base::Json j{{"checkedAt", s.checked_at}, {"targetVersion", s.target_version}};
    return storage::UpsertPreference(db->conn(), kLastCheckKey, base::WriteJSON(j), ctx);
  }

 private:
  std::shared_ptr<storage::Holder> holder_;
};

// Asks the service for the directive. The URL is normalised and the client built on each Fetch, so
// a bad URL shows up as a failed check and not at construction.
class RPCDirectiveClient : public DirectiveClient {
 public:
  explicit RPCDirectiveClient(std::string server_url) : server_url_(std::move(server_url)) {}

  base::Result<Directive> Fetch(const base::Context& ctx, const std::string& current_version,
                                const std::string& platform, const std::string& arch) override {
    auto url = authsvc::NormalizeServerURL(server_url_);
    if (!url) return base::Fail(base::Error::Wrap("normalize server URL", url.error()));
    auto http = httpx::ConnectRPCClient(*url);
    if (!http) return base::Fail(base::Error::Wrap("create RPC client", http.error()));
    v1::fenwyrv1connect::AccountServiceClient client(*http, *url);
    // Asked before anyone signs in: no bearer token, no header of its own.
    connect::Request<v1::GetClientUpdateDirectiveRequest> req;
    req.msg.set_current_version(current_version);
    req.msg.set_platform(platform);
    req.msg.set_arch(arch);
    auto [call_ctx, cancel] = base::Context::WithTimeout(ctx, kDirectiveTimeout);
    auto resp = client.GetClientUpdateDirective(call_ctx, req);
    if (!resp) return base::Fail(resp.error());
    Directive d;
    // A default Directive has enabled false, which ExecuteCheck treats as no update.
    if (!resp->msg.has_directive()) return d;
    const auto& w = resp->msg.directive();
    d.enabled = w.enabled();
    d.update_available = w.update_available();
    d.target_version = std::string(base::TrimSpace(w.target_version()));
    d.auto_download = w.auto_download();
    d.auto_restart_when_idle = w.auto_restart_when_idle();
    d.check_interval_minutes = w.check_interval_minutes();
    d.idle_restart_delay_seconds = w.idle_restart_delay_seconds();
    d.message = std::string(base::TrimSpace(w.message()));
    d.revision_unix_ms = w.revision_unix_ms();
    d.release_notes = std::string(base::TrimSpace(w.release_notes()));
    return d;
  }

 private:
  std::string server_url_;
};

}  // namespace

void to_json(base::Json& j, const Settings& s) {
  j = base::Json{{"autoDownload", s.auto_download},
                 {"autoRestartWhenIdle", s.auto_restart_when_idle},
                 {"skippedVersion", s.skipped_version}};
}

// Keys that are missing or null leave the field of s as it was, so Load gets the defaults for
// them. A value of the wrong type throws.
void from_json(const base::Json& j, Settings& s) {
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(302, "update settings must be an object", nullptr);
  }
  if (auto it = j.find("autoDownload"); it != j.end() && !it->is_null()) {
    s.auto_download = it->get<bool>();
  }
  if (auto it = j.find("autoRestartWhenIdle"); it != j.end() && !it->is_null()) {
    s.auto_restart_when_idle = it->get<bool>();
  }
  if (auto it = j.find("skippedVersion"); it != j.end() && !it->is_null()) {
    s.skipped_version = it->get<std::string>();
  }
}

// Trims in place before testing, so a field of blanks becomes empty and passes.
base::Status ValidateSettings(Settings& s) {
  s.skipped_version = std::string(base::TrimSpace(s.skipped_version));
  if (s.skipped_version.empty() || IsReleaseVersion(s.skipped_version)) return base::Ok();
  return base::Fail("updatersvc: skippedVersion must be empty or a semantic release version");
}

LastCheckSnapshot NormalizeLastCheck(LastCheckSnapshot s) {
  s.checked_at = std::string(base::TrimSpace(s.checked_at));
  s.target_version = std::string(base::TrimSpace(s.target_version));
  if (!s.checked_at.empty() && !IsRFC3339(s.checked_at)) s.checked_at.clear();
  return s;
}

// Accepts three dot-separated numbers, with an optional leading 'v' and one suffix. "v1.4.0-rc.1"
// passes: i starts at 1, stands at 6 after the numbers, and the rest is suffix characters. "1.4"
// fails at the second dot, "1.4.0-" has an empty suffix, and "1.4.0-rc+5" fails since '+' is not a
// suffix character.
bool IsReleaseVersion(std::string_view version) {
  const std::string_view v = base::TrimSpace(version);
  if (v.empty()) return false;
  const std::string lower = base::ToLowerASCII(v);
  if (lower == "dev" || lower == "dirty" || lower == "snapshot" || lower == "development") {
    return false;
  }
  size_t i = 0;
  if (v[0] == 'v') i = 1;
  if (!Digits(v, i) || !Expect(v, i, '.') || !Digits(v, i) || !Expect(v, i, '.') || !Digits(v, i)) {
    return false;
  }
  if (i == v.size()) return true;
  if (v[i] != '+' && v[i] != '-') return false;
  i++;
  if (i == v.size()) return false;
  for (; i < v.size(); i++) {
    if (!IsSuffixChar(v[i])) return false;
  }
  return true;
}

// For comparing versions: "v1.4.0" and " 1.4.0 " both give "1.4.0". A suffix is kept, and the text
// is not validated.
std::string CanonicalVersion(std::string_view version) {
  std::string_view v = base::TrimSpace(version);
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  return std::string(v);
}

std::shared_ptr<SettingsStore> NewPreferenceSettingsStore(std::shared_ptr<storage::Holder> holder) {
  return std::make_shared<PreferenceSettingsStore>(std::move(holder));
}

std::shared_ptr<LastCheckStore> NewPreferenceLastCheckStore(
    std::shared_ptr<storage::Holder> holder) {
  return std::make_shared<PreferenceLastCheckStore>(std::move(holder));
}

std::shared_ptr<DirectiveClient> NewRPCDirectiveClient(std::string server_url) {
  return std::make_shared<RPCDirectiveClient>(std::move(server_url));
}

// ---- The coordinator's side ----------------------------------------------------------------

base::Status Service::ApplyDirectivePolicyLocked(const Directive& d) {
  const int64_t current = status_.policy_revision_unix_ms;
  // Once a positive revision is known, an older or missing one is refused: with 100 stored, 100
  // and 101 pass, 99 and 0 do not. While none is stored, each directive is accepted.
  const bool accepted = current <= 0 || (d.revision_unix_ms > 0 && d.revision_unix_ms >= current);
  if (!accepted) {
    // A refused directive also withdraws what an earlier one allowed: no automatic download or
    // restart, and no manual download until a later check approves a release again. The revision
    // and message in the status stay.
    server_auto_download_ = false;
    server_auto_restart_ = false;
    download_allowed_ = false;
    return base::Fail("updatersvc: stale directive revision " + std::to_string(d.revision_unix_ms) +
                      " is older than " + std::to_string(current));
  }
  server_auto_download_ = d.enabled && d.update_available && d.auto_download;
  server_auto_restart_ = d.enabled && d.update_available && d.auto_restart_when_idle;
  status_.policy_message = d.message;
  status_.policy_revision_unix_ms = d.revision_unix_ms;
  status_.release_notes = d.release_notes;
  const int32_t m = d.check_interval_minutes;
  // 0 or less gives 6 hours, 5 gives 15 minutes, 30 stays 30 minutes and 2000 gives 24 hours.
  check_interval_ = m <= 0 ? hours(6) : m < 15 ? minutes(15) : m > 1440 ? hours(24) : minutes(m);
  const nanoseconds delay = seconds(d.idle_restart_delay_seconds);
  // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
  // not allow, when the minimum is over 24 hours. With a minimum of 300 s, a delay of 60 becomes
  // 300 and 100000 becomes 86400.
  idle_restart_delay_ = std::clamp<nanoseconds>(
      delay, idle_restart_minimum_, std::max<nanoseconds>(idle_restart_minimum_, hours(24)));
  return base::Ok();
}

// Takes mu_ itself, so it must be called without it. The values are copied under the lock and
// saved after it, so a slow write does not hold up the status. A failed save is only logged.
void Service::PersistLastCheck() {
  LastCheckSnapshot s;
  {
    base::MutexLock lock(mu_);
    s.checked_at = status_.last_checked_at;
    s.target_version = status_.target_version;
  }
  // Uses the background context so that a check that was cancelled is still recorded.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kPersistTimeout);
  if (auto st = last_check_->Save(ctx, s); !st) {
    log_.Warn("persist last update check failed", {logx::Err(st.error())});
  }
}

// Runs in Start, before the loop begins. A failed load is logged and does not stop the start.
void Service::RestoreLastCheck(const base::Context& ctx) {
  auto s = last_check_->Load(ctx);
  if (!s) {
    log_.Warn("load last update check failed", {logx::Err(s.error())});
    return;
  }
  if (s->checked_at.empty() && s->target_version.empty()) return;
  {
    base::MutexLock lock(mu_);
    // Fills only empty fields, so a check that ran while the row was being read is not overwritten
    // by the older values.
    if (status_.last_checked_at.empty()) status_.last_checked_at = s->checked_at;
    if (status_.target_version.empty()) status_.target_version = s->target_version;
  }
  Emit();
}

}  // namespace fenwyr::updatersvc
