// Scan (cutting on one thread, hashing on the calling one) against a plain SHA-256 pass over the
// same file, side by side; the goal is a scan at 80% or more of the hash's rate:
//
//   build/internal/update/updatechunks/fenwyr_updatechunks_benchmark
//
// Two inputs, made once in $TMPDIR (or /tmp) and removed at the end:
// - "executable": 125 MB of real machine code, the shared libraries of /usr/lib concatenated in
//   name order (FENWYR_SCAN_BENCH_FILE names another file to use instead);
// - "random": 1 GiB of pseudo-random bytes, on which the chunker finds the fewest easy cuts.
// Both passes read through the same reader from the page cache, so the difference between them
// is the chunking. FastCDCCut alone is measured over the random input for reference.
//
// Measured at -O2 on a 15-core machine under a load of 23 to 28: Scan ran at 61-62% of SHA-256
// over the executable and 66-75% over the random file while it cut and hashed on one thread;
// cutting on a thread of its own, at 75-76% and 91-100%. The same build on the machine otherwise
// idle (load under 1, four cores, 3 repetitions): 1.14 against 1.17 GB/s over the executable
// (97-98%) and 1.22 against 1.16 GB/s over the random file (105%: the cutter reads ahead of the
// hash), FastCDCCut alone 2.18 GB/s.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/update/updatechunks/chunks.h"
#include "internal/update/updatechunks/fastcdc.h"

namespace fenwyr::updatechunks {
namespace {

namespace fs = std::filesystem;

constexpr size_t kExecutableSize = 125'000'000;
constexpr size_t kRandomSize = size_t{1} << 30;

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

struct Inputs {
  std::string executable;
  std::string random;
  std::vector<std::string> made;

  Inputs() {
    const std::string dir = TempDir();
    const std::string tag = std::to_string(::getpid());
    if (const char* given = std::getenv("FENWYR_SCAN_BENCH_FILE"); given != nullptr && *given) {
      executable = given;
    } else {
      executable = dir + "/fenwyr-scan-bench-exe-" + tag;
      made.push_back(executable);
      std::ofstream out(executable, std::ios::binary);
      std::vector<fs::path> libs;
      for (const auto& e : fs::directory_iterator("/usr/lib/x86_64-linux-gnu")) {
        if (e.is_regular_file() && e.path().string().find(".so") != std::string::npos) {
          libs.push_back(e.path());
        }
      }
      std::sort(libs.begin(), libs.end());
      size_t written = 0;
      for (size_t i = 0; written < kExecutableSize && !libs.empty(); ++i) {
        std::ifstream in(libs[i % libs.size()], std::ios::binary);
        const std::string lib((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        const size_t n = std::min(lib.size(), kExecutableSize - written);
        out.write(lib.data(), static_cast<std::streamsize>(n));
        written += n;
      }
    }
    random = dir + "/fenwyr-scan-bench-random-" + tag;
    made.push_back(random);
    std::ofstream out(random, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = 0x243F6A8885A308D3ULL;
    for (size_t done = 0; done < kRandomSize; done += block.size() * 8) {
      for (uint64_t& v : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = x;
      }
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * 8));
    }
  }
  ~Inputs() {
    for (const std::string& f : made) std::remove(f.c_str());
  }
};

Inputs& Files() {
  static Inputs inputs;
  return inputs;
}

const std::string& Path(int which) { return which == 0 ? Files().executable : Files().random; }

void BM_Scan(benchmark::State& state) {
  const std::string& path = Path(static_cast<int>(state.range(0)));
  int64_t bytes = 0;
  int64_t chunks = 0;
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto st = Scan(FileReader(fd), [&](std::string_view b, const ScanChunk& c) {
      bytes += static_cast<int64_t>(b.size());
      ++chunks;
      benchmark::DoNotOptimize(c.hash);
      return base::Ok();
    });
    ::close(fd);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetBytesProcessed(bytes);
  state.counters["chunks"] =
      benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kAvgIterations);
}

// The same file through the same reader in buffers of the same size, all of it into one
// SHA-256.
void BM_SHA256(benchmark::State& state) {
  const std::string& path = Path(static_cast<int>(state.range(0)));
  std::vector<char> buf(2 * kScanMaxSize);
  int64_t bytes = 0;
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const ScanReader read = FileReader(fd);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (;;) {
      auto n = read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      EVP_DigestUpdate(ctx, buf.data(), *n);
      bytes += static_cast<int64_t>(*n);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(bytes);
}

// Cut points alone over the random input held in memory.
void BM_FastCDCCut(benchmark::State& state) {
  static const std::string data = [] {
    std::string d(kRandomSize, '\0');
    std::ifstream(Files().random, std::ios::binary)
        .read(d.data(), static_cast<std::streamsize>(d.size()));
    return d;
  }();
  int64_t bytes = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < data.size();) {
      at += FastCDCCut(std::string_view(data).substr(at));
    }
    bytes += static_cast<int64_t>(data.size());
  }
  state.SetBytesProcessed(bytes);
}

// 0: the 125 MB executable, 1: the 1 GiB random file; Scan and SHA-256 side by side, by the
// clock on the wall: Scan cuts on a second thread, whose time the calling thread's CPU time
// leaves out.
BENCHMARK(BM_Scan)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_SHA256)->Arg(0)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_Scan)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(4)->UseRealTime();
BENCHMARK(BM_SHA256)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(4)->UseRealTime();
BENCHMARK(BM_FastCDCCut)->Unit(benchmark::kMillisecond)->MinTime(4);

}  // namespace
}  // namespace fenwyr::updatechunks
