// SanitizeContent over 100 MB of mixed tool output (build logs, source code, JSON, .env-like
// files, a few secrets) against one RE2::Set pass over the same bytes with every redaction
// pattern: the least an RE2-based screen of that text can cost.
#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <random>
#include <string>
#include <vector>

#include "internal/redact/redact.h"
#include "internal/redact/rules.h"

namespace fenwyr::redact {
namespace {

constexpr size_t kCorpusBytes = 100u << 20;

// Mixed tool output: a build log, source code, JSON, an .env-like file, and a few secrets.
constexpr const char kBuildLog[] =
    "[ 12%] Building CXX object src/core/CMakeFiles/core.dir/buffer.cc.o\n"
    "[ 13%] Building CXX object src/core/CMakeFiles/core.dir/keymap.cc.o\n"
    "/src/core/buffer.cc:218:14: warning: unused variable 'token_count' [-Wunused-variable]\n"
    "  218 |     size_t token_count = 0;\n"
    "      |            ^~~~~~~~~~~\n"
    "[ 14%] Linking CXX static library libcore.a\n"
    "make[2]: Leaving directory '/home/dev/proj/build'\n"
    "npm WARN deprecated inflight@1.0.6: This module is not supported\n"
    "added 1342 packages, and audited 1343 packages in 21s\n";

constexpr const char kSourceCode[] =
    "def tokenize(self, text: str) -> list[str]:\n"
    "    \"\"\"Split text into tokens, keeping keys of the cache stable.\"\"\"\n"
    "    cache_key = f\"{self.name}:{hash(text)}\"\n"
    "    if cache_key in self._cache:\n"
    "        return self._cache[cache_key]\n"
    "    tokens = [t for t in text.split() if t]\n"
    "    self._cache[cache_key] = tokens\n"
    "    return tokens\n\n"
    "static int parse_header(const char* buf, size_t len, struct header* out) {\n"
    "  for (size_t i = 0; i < len; ++i) {\n"
    "    if (buf[i] == ':') { out->name_len = i; break; }\n"
    "  }\n"
    "  return out->name_len ? 0 : -EINVAL;\n"
    "}\n";

constexpr const char kJson[] =
    "{\"id\": \"6f1c2b8e-3f4a-4b5c-9d8e-7f6a5b4c3d2e\", \"status\": \"ok\", \"items\": [\n"
    "  {\"name\": \"widget\", \"price\": 12.5, \"sku\": \"W-1001\", \"tags\": [\"a\", "
    "\"b\"]},\n"
    "  {\"name\": \"gadget\", \"price\": 7.25, \"sku\": \"G-2002\", \"tags\": []}\n"
    "], \"commit\": \"3f9c2a1e8b7d6c5f4e3d2c1b0a9f8e7d6c5b4a39\", \"max_tokens\": 4096}\n";

constexpr const char kEnvFile[] =
    "APP_ENV=production\nAPP_DEBUG=false\nLOG_LEVEL=info\nDB_HOST=db.internal\n"
    "DB_PORT=5432\nDB_USER=app\nREDIS_URL=redis://cache:6379/0\nWORKERS=4\n";

constexpr const char kSecrets[] =
    "DB_PASSWORD=Zx81kq0PmW3vT7\n"
    "GITHUB_TOKEN=ghp_u8jzPde0IgxLd6GncfBAepfJBd0Kh8oOOL8d\n"
    "Authorization: Bearer f0baNaMYmbdzw_Isz0psundmjv.73hbPsETJveIm\n";

const std::string& Corpus() {
  static const std::string corpus = [] {
    const std::vector<std::string> blocks = {kBuildLog, kSourceCode, kJson, kEnvFile, kSecrets};
    // Mostly ordinary output: the secrets block is one in fifty.
    std::mt19937 rng(42);
    std::string out;
    out.reserve(kCorpusBytes + 4096);
    while (out.size() < kCorpusBytes) {
      const unsigned pick = rng() % 50;
      out += blocks[pick == 0 ? 4 : pick % 4];
    }
    out.resize(kCorpusBytes);
    return out;
  }();
  return corpus;
}

void BM_SanitizeContent(benchmark::State& state) {
  const std::string& text = Corpus();
  for (auto _ : state) {
    std::string out = SanitizeContent(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Re2SetFloor(benchmark::State& state) {
  const std::string& text = Corpus();
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_max_mem(256 << 20);
  opts.set_log_errors(false);
  RE2::Set set(opts, RE2::UNANCHORED);
  for (const std::string& p :
       {AssignPattern(), QuotedKeyPattern(), InlinePairPattern(), LineEqPattern(),
        LineColonPattern(), LineExportPattern(), std::string(kPemBlockPattern)}) {
    set.Add(p, nullptr);
  }
  for (const auto& f : CredentialFormats()) set.Add(f.pattern, nullptr);
  if (!set.Compile()) {
    state.SkipWithError("set does not compile");
    return;
  }
  for (auto _ : state) {
    std::vector<int> hits;
    RE2::Set::ErrorInfo info;
    bool any = set.Match(text, &hits, &info);
    if (info.kind != RE2::Set::kNoError) {
      state.SkipWithError("set match failed (out of memory)");
      return;
    }
    benchmark::DoNotOptimize(any);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_SanitizeContent)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Re2SetFloor)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace
}  // namespace fenwyr::redact
