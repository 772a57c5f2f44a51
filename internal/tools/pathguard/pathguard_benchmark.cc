// Reading 10,000 small files of a project through the guard against plain open/read/close of
// the same files (warm cache).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/tools/pathguard/pathguard.h"

namespace fenwyr::pathguard {
namespace {

namespace fs = std::filesystem;

// Builds a temporary project on disk and times two ways of reading all of it. Both benchmarks take
// the same tree from Files(), and one iteration is a full pass over its files, so their times
// compare directly.
struct Tree {
  std::string root;
  std::vector<std::string> rel;  // "src/dNN/fNN.txt"
  Tree() {
    // mkdtemp rewrites the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/pathguard-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    const std::string text(300, 'x');
    for (int d = 0; d < 100; ++d) {
      const std::string dir = "src/d" + std::to_string(d);
      fs::create_directories(root + "/" + dir);
      for (int f = 0; f < 100; ++f) {
        rel.push_back(dir + "/f" + std::to_string(f) + ".txt");
        std::ofstream(root + "/" + rel.back()) << text;
      }
    }
  }
  ~Tree() { fs::remove_all(root); }
};

const Tree& Files() {
  // Built on the first call, which both benchmarks make before their timed loop.
  static const Tree* tree = new Tree();
  return *tree;
}

void BM_PlainRead(benchmark::State& state) {
  const Tree& t = Files();
  std::vector<std::string> abs;
  for (const auto& r : t.rel) abs.push_back(t.root + "/" + r);
  for (auto _ : state) {
    size_t total = 0;
    for (const auto& p : abs) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      std::string data;
      char buf[65536];
      // A 300-byte file takes two reads here, 300 then 0; the guard's ReadUpTo stops after the one
      // short read.
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
      ::close(fd);
      total += data.size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.rel.size()));
}

void BM_SecureRead(benchmark::State& state) {
  const Tree& t = Files();
  for (auto _ : state) {
    size_t total = 0;
    for (const auto& r : t.rel) {
      auto got = SecureReadFile(t.root, r);
      // An error ends the run, since a partial pass would give a misleading time.
      if (!got) {
        state.SkipWithError(got.error().message().c_str());
        return;
      }
      total += got->data.size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.rel.size()));
}

// Times are per pass: 50 ms means 5 µs per file.
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_SecureRead)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
}  // namespace fenwyr::pathguard
