// Browser mode under hostile local traffic: the time of one bridge call while sixteen clients
// without the token each try to post 200 MB and thirty-two hold unfinished request heads, and
// how much the process grew meanwhile (counter rss_growth_mb).
#include <benchmark/benchmark.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/shell/app.h"
#include "internal/utils/loophttp/testutil.h"

namespace fenwyr::shell {
namespace {

// Multiplies the second field of statm, the resident page count, by the page size: 25600 pages of
// 4096 bytes give 100. An unreadable file leaves both counts at zero, so the result is 0.
double ResidentMB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Server and clients share one process, so the growth measured includes what the client threads
// and their sockets take.
void BM_CallUnderHostileTraffic(benchmark::State& state) {
  AssetTree assets(std::vector<Asset>{});
  std::promise<std::string> ready;
  AppOptions opts;
  opts.assets = &assets;
  opts.backend = Backend::kBrowser;
  opts.on_browser_ready = [&ready](const std::string& u) { ready.set_value(u); };
  auto app = Application::New(std::move(opts));
  if (!app) return state.SkipWithError(app.error().message().c_str());
  ServiceDef def("fenwyr/internal/services/bench", "Service");
  def.Func("Add", [](int a, int b) { return a + b; });
  (void)(*app)->binder().Bind(std::move(def));
  (*app)->NewWindow({.name = "main"});
  // Run blocks until Quit, hence a thread of its own; it also hands over the address that the next
  // line waits for.
  std::thread runner([&] { (void)(*app)->Run(); });
  const std::string url = ready.get_future().get();
  // The last colon stands before the port, and stoi stops at the slash after it. The token is
  // whatever follows the six characters of "token=".
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  const std::string token = url.substr(url.find("token=") + 6);

  const double before = ResidentMB();
  std::atomic<bool> stop{false};
  std::vector<std::thread> floods;
  floods.reserve(16);
  for (int i = 0; i < 16; ++i) {
    floods.emplace_back([&] {
      while (!stop) {
        loophttp::RawClient c(port);
        // The length declared is 200 << 20, the same amount Flood then tries to send.
        if (!c.Send("POST /_bridge/call HTTP/1.1\r\nContent-Length: 209715200\r\n\r\n")) continue;
        c.Flood(200u << 20);
      }
    });
  }
  std::vector<std::unique_ptr<loophttp::RawClient>> slow;
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::make_unique<loophttp::RawClient>(port));
    // No blank line follows, so the head stays unfinished; the vector keeps these clients alive
    // through the measurement.
    slow.back()->Send("POST /_bridge/call HTTP/1.1\r\n");
  }

  const std::string body = R"({"name":"fenwyr/internal/services/bench.Service.Add","args":[2,3]})";
  const std::string request = "POST /_bridge/call HTTP/1.1\r\nX-Fenwyr-Token: " + token +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body;
  double peak = before;
  for (auto _ : state) {
    loophttp::RawClient c(port);
    c.Send(request);
    std::string reply = c.ReadAll();
    if (reply.find(R"({"result":5})") == std::string::npos) {
      state.SkipWithError("call not answered");
      break;
    }
    peak = std::max(peak, ResidentMB());
  }
  state.counters["rss_growth_mb"] = peak - before;

  // Each flood thread looks at the flag only between rounds, so join waits out its current one.
  // The threads use locals by reference and must end before this function returns.
  stop = true;
  for (auto& t : floods) t.join();
  (*app)->Quit();
  runner.join();
}
// Wall time, because the call is served on other threads while this one waits.
BENCHMARK(BM_CallUnderHostileTraffic)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace fenwyr::shell
