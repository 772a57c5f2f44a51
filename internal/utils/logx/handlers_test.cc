/*
 * Checks the line handlers, the fan-out and the redaction, mostly by logging through a Logger into
 * memory and reading back the finished lines. A Capture ties one StringWriter to the loggers it
 * makes, so a test logs first and then looks at w->lines, where one entry stands for one record.
 * The redaction table calls Redacted directly instead. The last test replaces the memory writer
 * with a FileRotator and several threads, to see that records stay whole across rotation.
 */
#include "internal/utils/logx/handlers.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <thread>

#include "internal/utils/logx/testutil.h"

namespace fenwyr::logx {
namespace {

// Keeps each Write call as its own entry, so lines.size() counts writes, and a handler that wrote
// one record in two pieces would fail the size checks. The tests read `lines` without the lock,
// which works because their logging is over by then.
class StringWriter : public Writer {
 public:
  base::Status Write(std::string_view p) override {
    std::lock_guard lock(mu);
    // `p` is only a view, so the bytes are copied into a string that outlives the call.
    lines.emplace_back(p);
    return base::Ok();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The handlers share ownership of the writer, and loggers from several Make calls on one Capture
// append to the same `lines`.
struct Capture {
  std::shared_ptr<StringWriter> w = std::make_shared<StringWriter>();
  Logger Make(Format f, HandlerOptions o = {}) {
    return Logger(std::make_shared<LineHandler>(f, w, o));
  }
};

// Returns the keys in iteration order. The tests compare that order with the written one, so they
// rely on base::Json keeping insertion order rather than sorting.
std::vector<std::string> Keys(const base::Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Attributes must come out in the order they were added: first those of the two With calls, then
// the record's own. "b" is passed before "a" so that sorted output would fail.
TEST(LineHandlerTest, JSONShapeAndKeyOrder) {
  Capture c;
  auto log = c.Make(Format::kJSON).With({{"component", "tools"}}).With({{"session_id", "s1"}});
  log.Warn("hello <world>", {{"b", 1}, {"a", "x"}, Err(base::Error::New("boom"))});
  ASSERT_EQ(c.w->lines.size(), 1u);
  const std::string& line = c.w->lines[0];
  EXPECT_EQ(line.back(), '\n');
  // The first newline is also the last byte, so the record takes exactly one line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_NE(line.find(R"("msg":"hello \u003cworld\u003e")"), std::string::npos) << line;

  auto j = base::ParseJSON(line);
  ASSERT_TRUE(j) << line;
  EXPECT_EQ(Keys(*j), (std::vector<std::string>{"time", "level", "msg", "component", "session_id",
                                                "b", "a", "err"}));
  EXPECT_EQ((*j)["level"], "WARN");
  EXPECT_EQ((*j)["component"], "tools");
  EXPECT_EQ((*j)["b"], 1);
  EXPECT_EQ((*j)["err"], "boom");
  // Local RFC 3339, fraction without trailing zeros.
  EXPECT_TRUE(RE2::FullMatch((*j)["time"].get<std::string>(),
                             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))"))
      << (*j)["time"];
}

TEST(LineHandlerTest, SourceFollowsMsg) {
  Capture c;
  c.Make(Format::kJSON, {Level::kInfo, /*add_source=*/true}).Info("m", {{"k", 1}});
  auto j = base::ParseJSON(c.w->lines.at(0));
  ASSERT_TRUE(j);
  EXPECT_EQ(Keys(*j), (std::vector<std::string>{"time", "level", "msg", "source", "k"}));
  // The location is a default argument of Info, evaluated where Info is called, so it names this
  // file and not the logger's own.
  EXPECT_NE((*j)["source"]["file"].get<std::string>().find("handlers_test.cc"), std::string::npos);
}

TEST(LineHandlerTest, TextLine) {
  Capture c;
  c.Make(Format::kText)
      .With({{"component", "tools"}})
      .Info("hello world", {{"n", 3},
                            {"plain", "abc"},
                            {"blank", "a b"},
                            {"empty", ""},
                            {"eq", "k=v"},
                            {"quote", "say \"hi\""},
                            {"utf8", "grüße"},
                            {"ok", true},
                            {"obj", base::Json{{"a", 1}}}});
  ASSERT_EQ(c.w->lines.size(), 1u);
  std::string line = c.w->lines[0];
  std::string time;
  ASSERT_TRUE(RE2::PartialMatch(line, R"(^time=(\S+) )", &time)) << line;
  // Text lines carry exactly three fraction digits, while JSON lines drop trailing zeros.
  EXPECT_TRUE(RE2::FullMatch(time, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))"))
      << time;
  // Starting at " level=" leaves out the time, which changes from run to run. Values are quoted
  // when they are empty or hold a space, '=' or '"', while "grüße" stays bare. The object is first
  // written as {"a":1} and then quoted, because that text holds quotes itself.
  EXPECT_EQ(line.substr(line.find(" level=")),
            " level=INFO msg=\"hello world\" component=tools n=3 plain=abc blank=\"a b\" "
            "empty=\"\" eq=\"k=v\" quote=\"say \\\"hi\\\"\" utf8=grüße ok=true "
            "obj=\"{\\\"a\\\":1}\"\n");
}

// With the threshold at kWarn (4), kInfo (0) is dropped and kError (8) passes.
TEST(LineHandlerTest, LevelFilter) {
  Capture c;
  auto log = c.Make(Format::kJSON, {Level::kWarn});
  EXPECT_FALSE(log.Enabled(Level::kInfo));
  EXPECT_TRUE(log.Enabled(Level::kError));
  log.Info("dropped");
  log.Error("kept");
  ASSERT_EQ(c.w->lines.size(), 1u);
  EXPECT_NE(c.w->lines[0].find(R"("level":"ERROR")"), std::string::npos);
}

TEST(FanoutHandlerTest, EachHandlerByItsLevelAndAttrs) {
  Capture info, warn;
  auto fan = std::make_shared<FanoutHandler>(std::vector<std::shared_ptr<Handler>>{
      info.Make(Format::kJSON).handler(), warn.Make(Format::kText, {Level::kWarn}).handler()});
  // With is called on the fan-out, so the attribute has to reach both children; the last two
  // checks look for it in each output.
  Logger log = Logger(fan).With({{"component", "app"}});
  // One accepting child is enough: the JSON handler takes kInfo, but neither child takes kDebug.
  EXPECT_TRUE(log.Enabled(Level::kInfo));
  EXPECT_FALSE(log.Enabled(Level::kDebug));
  log.Info("one");
  log.Warn("two");
  // "one" reaches only the JSON capture and "two" reaches both, hence two lines against one.
  ASSERT_EQ(info.w->lines.size(), 2u);
  ASSERT_EQ(warn.w->lines.size(), 1u);
  EXPECT_NE(info.w->lines[1].find(R"("msg":"two","component":"app")"), std::string::npos);
  EXPECT_NE(warn.w->lines[0].find("msg=two component=app\n"), std::string::npos);
}

// The rows cover three ways to a result: a secret key replaces a whole string, a nested object or
// array is searched for secret keys, and a string under an ordinary key loses only the credential
// inside it, with a different mark.
TEST(RedactionTest, SecretValues) {
  struct Case {
    const char* key;
    base::Json value;
    base::Json want;
  } cases[] = {
      {"access_token", "eyJhbGci", "[REDACTED]"},
      {"refreshToken", "r1", "[REDACTED]"},
      {"Authorization", "Bearer abc", "[REDACTED]"},
      {"password", "hunter2", "[REDACTED]"},
      {"client_secret", "s", "[REDACTED]"},
      {"api_key", "k", "[REDACTED]"},
      {"private_key_pem", "-----BEGIN", "[REDACTED]"},
      {"input_tokens", 42, 42},
      {"token_present", true, true},
      {"path", "/home/u/p", "/home/u/p"},
      {"key", "preferences.theme", "preferences.theme"},
      // A text that quotes a credential under a key of no secret meaning.
      {"err", "permission_denied: refused, api_key=sk-live-4f9a2c7e1b8d3a6f5e0c9b2a",
       "permission_denied: refused, api_key=***REDACTED***"},
      {"err", "stream receive error: EOF", "stream receive error: EOF"},
      // An error that only names a credential stays readable.
      {"err", "get valid access token: not logged in", "get valid access token: not logged in"},
      {"err", "refresh token: expired", "refresh token: expired"},
      {"err", "load api key: permission denied", "load api key: permission denied"},
      {"err", "get valid access token: eyJhbGciOiJIUzI1NiJ9x",
       "get valid access token: ***REDACTED***"},
      {"headers", base::Json{{"Accept", "*/*"}, {"Authorization", "Bearer abc"}},
       base::Json{{"Accept", "*/*"}, {"Authorization", "[REDACTED]"}}},
      {"servers", base::Json::array({base::Json{{"name", "a"}, {"env", {{"API_KEY", "k"}}}}}),
       base::Json::array({base::Json{{"name", "a"}, {"env", {{"API_KEY", "[REDACTED]"}}}}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Redacted(c.key, c.value), c.want) << c.key;
  }
}

// The token is attached with With and so encoded ahead of the record, while the password arrives
// with the record itself. Both paths have to redact, in either format.
TEST(RedactionTest, AppliesToBothOutputsAndLoggerAttrs) {
  Capture json, text;
  json.Make(Format::kJSON).With({{"token", "t0"}}).Info("m", {{"password", "p1"}});
  text.Make(Format::kText).With({{"token", "t0"}}).Info("m", {{"password", "p1"}});
  for (const auto& line : {json.w->lines.at(0), text.w->lines.at(0)}) {
    EXPECT_EQ(line.find("t0"), std::string::npos) << line;
    EXPECT_EQ(line.find("p1"), std::string::npos) << line;
    EXPECT_NE(line.find("[REDACTED]"), std::string::npos) << line;
  }
}

TEST(LineHandlerTest, ValueLimitCutsAtCharacterBoundary) {
  // The options hold only a pointer to the limit, so it must outlive the loggers that use it.
  std::atomic<int> limit{4};
  Capture c;
  c.Make(Format::kJSON, {Level::kDebug, false, &limit})
      .Debug("m", {{"s", "abcdef"}, {"u", "aéé"}, {"n", 123456}});
  auto j = base::ParseJSON(c.w->lines.at(0));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["s"], "abcd");
  // "aéé" is 1 + 2 + 2 = 5 bytes, so a cut at 4 would split the last character and the result
  // stops at 3 bytes.
  EXPECT_EQ((*j)["u"], "aé");  // the second "é" would straddle the limit
  // Six digits exceed the limit of 4, but only strings are cut.
  EXPECT_EQ((*j)["n"], 123456);
}

TEST(LineHandlerTest, ConcurrentRecordsStayWhole) {
  testing::TempDir dir;
  // The 1000 records need roughly 90 bytes each, about 23 files of 4000 bytes. That is well below
  // 100 backups, so the exact total at the end can hold.
  auto rotator = std::make_shared<FileRotator>(dir / "app.log", 4000, 100);
  ASSERT_TRUE(rotator->Open());
  Logger log(std::make_shared<LineHandler>(Format::kJSON, rotator, HandlerOptions{}));
  constexpr int kThreads = 4, kRecords = 250;
  {
    // The threads join when this vector is destroyed at the end of the block, so the files are
    // read only after the last record is written.
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i) log.Info("record", {{"t", t}, {"i", i}});
      });
    }
  }
  int total = 0;
  for (const auto& name : testing::ListDir(dir.path())) {
    auto size = testing::ReadFile(dir / name)->size();
    EXPECT_LE(size, 4000u) << name;
    for (const auto& line : testing::ReadLines(dir / name)) {
      // A torn line, or two records mixed into one, would not parse.
      ASSERT_TRUE(base::ParseJSON(line)) << line;
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kRecords);
}

}  // namespace
}  // namespace fenwyr::logx
