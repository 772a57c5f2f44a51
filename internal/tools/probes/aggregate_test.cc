#include "internal/tools/probes/aggregate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "internal/tools/probes/capacity.h"
#include "internal/tools/probes/host.h"
#include "internal/tools/probes/probes_testing.h"

namespace fenwyr::probes {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using testing::kSourceRoot;

nlohmann::json Doc(const tools::ToolResult& r) {
  EXPECT_TRUE(r.ok) << r.output;
  return nlohmann::json::parse(r.output);
}

// The key paths of a JSON value ("a.b", "list[].c"), values aside.
void Keys(const nlohmann::json& v, const std::string& prefix, std::set<std::string>& out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      out.insert(prefix + it.key());
      Keys(it.value(), prefix + it.key() + ".", out);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) Keys(e, prefix + "[].", out);
  }
}

TEST(AggregateTest, TheDocumentOnThisMachine) {
  const nlohmann::json doc = Doc(ComputerStatusSnapshot("", kSourceRoot));
  EXPECT_EQ(doc["schema_version"], 1);
  EXPECT_EQ(doc["profile"], "computer_status_overview");
  EXPECT_EQ(doc["privacy"], "low_privacy_coarse_no_raw_identifiers");
  EXPECT_EQ(doc["summary"],
            nlohmann::json::parse(R"({"total":29,"ok":29,"failed":0,"truncated":0})"));
  const auto rows = RunnerTable();
  ASSERT_EQ(rows.size(), 29u);
  ASSERT_EQ(doc["snapshots"].size(), 29u);
  // The keys the filter drops, each for the word it holds: token, account.
  const std::map<std::string_view, std::set<std::string>> dropped = {
      {"permission_snapshot", {"restricted_token_checked", "restricted_token_hint"}},
      {"service_manager_snapshot", {"account_details_included"}},
  };
  const Readers readers = LinuxReaders();
  for (size_t i = 0; i < rows.size(); ++i) {
    const nlohmann::json& item = doc["snapshots"][i];
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(item["tool"], rows[i].name);
    EXPECT_EQ(item["ok"], true);
    EXPECT_FALSE(item.contains("error_code"));
    EXPECT_FALSE(item.contains("truncated"));
    ASSERT_TRUE(item["output"].is_object());
    // The filter keeps every other key these probes write.
    const std::string direct_text = rows[i].run(readers, "", kSourceRoot).output;
    std::set<std::string> direct;
    std::set<std::string> in_doc;
    Keys(nlohmann::json::parse(direct_text), "", direct);
    Keys(item["output"], "", in_doc);
    if (auto it = dropped.find(rows[i].name); it != dropped.end()) {
      for (const std::string& k : it->second) EXPECT_EQ(direct.erase(k), 1u) << k;
    }
    EXPECT_EQ(in_doc, direct);
  }
  // This machine reads as itself.
  const nlohmann::json& host = doc["snapshots"][0]["output"];
  EXPECT_EQ(host["os"], "linux");
  EXPECT_EQ(host["project_root"],
            nlohmann::json::parse(R"({"provided":true,"exists":true,"is_dir":true})"));
  EXPECT_EQ(doc["snapshots"][2]["output"]["supported"], true);  // processor usage
  EXPECT_EQ(doc["snapshots"][3]["output"]["system"]["supported"], true);
  EXPECT_EQ(doc["snapshots"][4]["output"]["project_root"]["exists"], true);
  EXPECT_EQ(doc["snapshots"][6]["output"]["project_root"]["supported"], true);
  EXPECT_EQ(doc["snapshots"][11]["output"]["interface_count_bucket"].is_string(), true);
  EXPECT_EQ(doc["snapshots"][13]["output"]["sources"]["environment_checked"], true);
  // A machine without a system bus (CI's): the service manager cannot be asked, which is no
  // failure of the row or of the document.
  const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  if ((bus == nullptr || *bus == '\0') && ::access("/run/dbus/system_bus_socket", F_OK) != 0) {
    const nlohmann::json& services = doc["snapshots"][25];
    EXPECT_EQ(services["tool"], "service_manager_snapshot");
    EXPECT_EQ(services["ok"], true);
    EXPECT_EQ(services["output"]["supported"], false);
    EXPECT_EQ(services["output"]["error"], "service_manager_status_unavailable");
  }
}

TEST(AggregateTest, ArgumentsAreRefusedBeforeAnyProbeRuns) {
  EXPECT_EQ(
      ComputerStatusSnapshot(R"({"deep":true})", kSourceRoot),
      tools::Failure("INVALID_ARGUMENT", "computer_status_snapshot does not accept arguments"));
  EXPECT_EQ(ComputerStatusSnapshot("[1]", kSourceRoot).error_code, "INVALID_ARGUMENT");
}

// A gate that probes wait at until the test opens it.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  bool WaitEntered(int n, seconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return entered_ >= n; });
  }
  bool WaitOpen(seconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// The real readers, except that a volume's space is read only once the gate opens: a network
// mount that no longer answers. The readers signal `freed` when the last user lets go of them.
std::shared_ptr<const Readers> HangingSpaceReaders(const std::shared_ptr<Gate>& gate,
                                                   const std::shared_ptr<Gate>& freed) {
  Readers r = LinuxReaders();
  auto real = r.statvfs;
  r.statvfs = [gate, real](const std::string& path) {
    gate->Enter();
    return real(path);
  };
  return std::shared_ptr<const Readers>(new Readers(std::move(r)), [freed](const Readers* p) {
    delete p;
    freed->Open();
  });
}

TEST(AggregateTest, AHangingProbeTimesOutAndItsLateResultTouchesNothingFreed) {
  auto gate = std::make_shared<Gate>();
  auto freed = std::make_shared<Gate>();
  auto readers = HangingSpaceReaders(gate, freed);
  auto aggregate =
      std::make_unique<Aggregate>(std::vector<Runner>(RunnerTable().begin(), RunnerTable().end()),
                                  readers, AggregateSettings{.deadline = seconds(1)});
  readers.reset();

  const nlohmann::json doc = Doc(aggregate->Snapshot("", kSourceRoot));
  EXPECT_EQ(doc["summary"],
            nlohmann::json::parse(R"({"total":29,"ok":28,"failed":1,"truncated":0})"));
  EXPECT_EQ(doc["snapshots"][4], nlohmann::json::parse(R"({"tool":"storage_snapshot","ok":false,)"
                                                       R"("error_code":"AGGREGATE_TIMEOUT"})"));
  for (size_t i = 0; i < 29; ++i) EXPECT_EQ(doc["snapshots"][i]["ok"], i != 4) << i;
  EXPECT_EQ(aggregate->LingeringForTesting(), 1u);

  // A second call does not start the stuck probe again and does not wait for it.
  const nlohmann::json again = Doc(aggregate->Snapshot("", kSourceRoot));
  EXPECT_EQ(again["snapshots"][4]["error_code"], "AGGREGATE_TIMEOUT");
  EXPECT_EQ(again["summary"]["ok"], 28);
  EXPECT_EQ(gate->entered(), 1);

  // Everything the calls' owner held goes; then the probe returns and delivers into what its
  // call left behind, which is freed with the readers once the last task lets go.
  aggregate.reset();
  gate->Open();
  EXPECT_TRUE(freed->WaitOpen(seconds(30)));
  // It went on to the temporary directory's volume before it ended.
  EXPECT_EQ(gate->entered(), 2);
}

std::unique_ptr<Aggregate> HangingAggregate(const std::shared_ptr<Gate>& gate,
                                            const std::shared_ptr<Gate>& freed,
                                            std::chrono::steady_clock::duration deadline) {
  return std::make_unique<Aggregate>(
      std::vector<Runner>(RunnerTable().begin(), RunnerTable().end()),
      HangingSpaceReaders(gate, freed), AggregateSettings{.deadline = deadline});
}

TEST(AggregateTest, ASingleHangingProbeTimesOutAndIsNotStartedAgainByAnyCall) {
  auto gate = std::make_shared<Gate>();
  auto freed = std::make_shared<Gate>();
  auto aggregate = HangingAggregate(gate, freed, seconds(1));
  const base::Context bg;
  const tools::ToolResult timed_out =
      tools::Failure("UPSTREAM_ERROR", "storage_snapshot_timed_out");

  EXPECT_EQ(aggregate->RunOne(bg, "storage_snapshot", "", kSourceRoot), timed_out);
  EXPECT_EQ(aggregate->LingeringForTesting(), 1u);
  ASSERT_TRUE(gate->WaitEntered(1, seconds(30)));
  // Neither a second single call nor the aggregate starts it again: still one thread, held.
  EXPECT_EQ(aggregate->RunOne(bg, "storage_snapshot", "", kSourceRoot), timed_out);
  const nlohmann::json doc = Doc(aggregate->Snapshot("", kSourceRoot));
  EXPECT_EQ(doc["snapshots"][4], nlohmann::json::parse(R"({"tool":"storage_snapshot","ok":false,)"
                                                       R"("error_code":"AGGREGATE_TIMEOUT"})"));
  EXPECT_EQ(aggregate->LingeringForTesting(), 1u);
  EXPECT_EQ(gate->entered(), 1);
  // Another probe answers as it would on its own; a name outside the table is no probe here.
  EXPECT_EQ(aggregate->RunOne(bg, "os_snapshot", "{}", kSourceRoot),
            OsSnapshot(LinuxReaders(), "{}", kSourceRoot));
  EXPECT_EQ(aggregate->RunOne(bg, "computer_status_snapshot", "", kSourceRoot), std::nullopt);

  // Once the stuck probe has returned, a call runs it again.
  gate->Open();
  ASSERT_TRUE(aggregate->WaitLingeringForTesting(0, seconds(30)));
  const std::optional<tools::ToolResult> again =
      aggregate->RunOne(bg, "storage_snapshot", "", kSourceRoot);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->ok) << again->output;
  aggregate.reset();
  EXPECT_TRUE(freed->WaitOpen(seconds(30)));
}

TEST(AggregateTest, TheCallsCancellationEndsASingleProbesWait) {
  auto gate = std::make_shared<Gate>();
  auto freed = std::make_shared<Gate>();
  // A deadline the test would notice: only the cancellation can end the wait in time.
  auto aggregate = HangingAggregate(gate, freed, seconds(600));
  auto call = base::Context::WithCancel(base::Context());
  std::thread stopper([&] {
    EXPECT_TRUE(gate->WaitEntered(1, seconds(30)));
    call.second();
  });
  EXPECT_EQ(aggregate->RunOne(call.first, "storage_snapshot", "", kSourceRoot),
            tools::Failure("TOOL_CANCELED", "context canceled"));
  stopper.join();
  EXPECT_EQ(aggregate->LingeringForTesting(), 1u);
  gate->Open();
  EXPECT_TRUE(aggregate->WaitLingeringForTesting(0, seconds(30)));
  aggregate.reset();
  EXPECT_TRUE(freed->WaitOpen(seconds(30)));
}

// Rows whose probes are counted and may be held at a gate.
struct Rows {
  static Rows& Get() {
    static Rows* rows = new Rows();
    return *rows;
  }
  void Reset() {
    std::lock_guard lock(mu);
    active = max_active = started = quick = 0;
    open = false;
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  static tools::ToolResult Held(const Readers&, std::string_view, const std::string&) {
    Rows& s = Get();
    std::unique_lock lock(s.mu);
    ++s.started;
    s.max_active = std::max(s.max_active, ++s.active);
    s.cv.notify_all();
    s.cv.wait(lock, [&] { return s.open; });
    --s.active;
    return tools::Success(R"({"v":1})");
  }
  static tools::ToolResult Quick(const Readers&, std::string_view, const std::string&) {
    Rows& s = Get();
    std::lock_guard lock(s.mu);
    ++s.quick;
    return tools::Success(R"({"v":2})");
  }

  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  int max_active = 0;
  int started = 0;
  int quick = 0;
  bool open = false;
};

std::vector<Runner> Table(std::initializer_list<ProbeFn> fns) {
  static const std::string_view kNames[] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7"};
  std::vector<Runner> rows;
  size_t i = 0;
  for (ProbeFn fn : fns) rows.push_back({kNames[i++ % 8], fn});
  return rows;
}

TEST(AggregateTest, AtMostSixProbesRunAtOnce) {
  Rows& s = Rows::Get();
  s.Reset();
  std::vector<Runner> rows(29, Runner{"held", Rows::Held});
  Aggregate aggregate(rows, std::make_shared<const Readers>(), {.deadline = seconds(60)});
  std::vector<SnapshotItem> items;
  std::thread run([&] { items = aggregate.RunRunners(""); });
  {
    std::unique_lock lock(s.mu);
    ASSERT_TRUE(s.cv.wait_for(lock, seconds(30), [&] { return s.active >= 6; }));
    // A seventh would start now if one could.
    EXPECT_FALSE(s.cv.wait_for(lock, milliseconds(200), [&] { return s.active > 6; }));
  }
  s.Open();
  run.join();
  EXPECT_EQ(s.max_active, 6);
  EXPECT_EQ(s.started, 29);
  for (const SnapshotItem& item : items) EXPECT_TRUE(item.ok) << item.tool;
}

TEST(AggregateTest, RowsNotStartedByTheDeadlineTimeOutAndAStuckRowIsNotStartedAgain) {
  Rows& s = Rows::Get();
  s.Reset();
  Aggregate aggregate(Table({Rows::Held, Rows::Quick, Rows::Quick}),
                      std::make_shared<const Readers>(),
                      {.deadline = milliseconds(200), .concurrency = 1});
  const SnapshotItem timed_out{.tool = "", .error_code = "AGGREGATE_TIMEOUT"};
  auto with = [](SnapshotItem item, std::string tool) {
    item.tool = std::move(tool);
    return item;
  };
  // One slot, held by the first row past the deadline: the others never start.
  EXPECT_EQ(aggregate.RunRunners(""),
            (std::vector<SnapshotItem>{with(timed_out, "r0"), with(timed_out, "r1"),
                                       with(timed_out, "r2")}));
  EXPECT_EQ(s.quick, 0);

  // The stuck row keeps its row timed out at once; the others run.
  const SnapshotItem two{.tool = "", .ok = true, .output = nlohmann::json{{"v", 2}}};
  EXPECT_EQ(aggregate.RunRunners(""),
            (std::vector<SnapshotItem>{with(timed_out, "r0"), with(two, "r1"), with(two, "r2")}));
  EXPECT_EQ(s.started, 1);

  // Once it has returned, it runs again.
  s.Open();
  ASSERT_TRUE(aggregate.WaitLingeringForTesting(0, seconds(30)));
  const std::vector<SnapshotItem> third = aggregate.RunRunners("");
  EXPECT_TRUE(third[0].ok);
  EXPECT_EQ(s.started, 2);
}

tools::ToolResult Sorted(const Readers&, std::string_view, const std::string&) {
  return tools::Success(R"({"b":1,"a":{"c":2,"hostname":"box"}})");
}
tools::ToolResult Empty(const Readers&, std::string_view, const std::string&) {
  return tools::Success("");
}
tools::ToolResult Fails(const Readers&, std::string_view, const std::string&) {
  return tools::Failure("UPSTREAM_ERROR", "network_interfaces_failed");
}
tools::ToolResult Cut(const Readers&, std::string_view, const std::string&) {
  return tools::Success(R"(["/home/ann"])", true);
}

TEST(AggregateTest, ItemsAndSummary) {
  Aggregate aggregate(Table({Sorted, Empty, Fails, Cut}), std::make_shared<const Readers>());
  EXPECT_EQ(
      aggregate.Snapshot(" ", ""),
      tools::Success(R"({"schema_version":1,"profile":"computer_status_overview",)"
                     R"("privacy":"low_privacy_coarse_no_raw_identifiers",)"
                     R"("summary":{"total":4,"ok":3,"failed":1,"truncated":1},"snapshots":[)"
                     R"({"tool":"r0","ok":true,"output":{"a":{"c":2},"b":1}},)"
                     R"({"tool":"r1","ok":true},)"
                     R"({"tool":"r2","ok":false,"error_code":"UPSTREAM_ERROR",)"
                     R"("output":"[SNAPSHOT_OUTPUT_UNPARSEABLE]"},)"
                     R"({"tool":"r3","ok":true,"truncated":true,"output":["[REDACTED_PATH]"]}]})"));
  Aggregate none({}, std::make_shared<const Readers>());
  EXPECT_EQ(none.Snapshot("", "").output,
            R"({"schema_version":1,"profile":"computer_status_overview",)"
            R"("privacy":"low_privacy_coarse_no_raw_identifiers",)"
            R"("summary":{"total":0,"ok":0,"failed":0,"truncated":0},"snapshots":[]})");
}

}  // namespace
}  // namespace fenwyr::probes
