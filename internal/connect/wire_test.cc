/*
 * Checks the framing and the JSON error parsing on literal bytes and texts, without a connection.
 * Envelope builds the input for EnvelopeReader, so its header bytes are first compared with
 * hand-written ones; an error shared by both sides would otherwise go unnoticed.
 */
#include "internal/connect/wire.h"

#include <gtest/gtest.h>

namespace fenwyr::connect::wire {
namespace {

TEST(WireTest, EnvelopesSplitAtAnyBoundary) {
  std::string big(70000, 'x');
  std::string stream = Envelope(0, "ab") + Envelope(0, "") + Envelope(kFlagEndStream, big);
  EXPECT_EQ(stream.substr(0, 5), std::string("\x00\x00\x00\x00\x02", 5));
  // The third envelope starts at 12, after 5 + 2 and 5 + 0 bytes; 70000 is 0x00011170, big-endian.
  EXPECT_EQ(stream.substr(12, 5), std::string("\x02\x00\x01\x11\x70", 5));

  // The limit equals the largest payload, which must still be accepted.
  EnvelopeReader reader(big.size());
  std::vector<Frame> frames;
  for (char c : stream) {  // byte by byte: every split point
    reader.Input().push_back(c);
    // Takes frames until nullopt, which must come back as a success and not as an error while an
    // envelope is incomplete. The empty payload is complete with its fifth header byte.
    for (;;) {
      auto f = reader.Next();
      ASSERT_TRUE(f) << f.error().message();
      if (!*f) break;
      frames.push_back(**f);
    }
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload, "ab");
  EXPECT_EQ(frames[1].payload, "");
  EXPECT_EQ(frames[2].flags, kFlagEndStream);
  EXPECT_EQ(frames[2].payload, big);
  EXPECT_EQ(reader.Buffered(), 0u);
  EXPECT_EQ(reader.Consumed(), stream.size());
}

// A length over the limit fails on the header alone, before the payload is waited for.
TEST(WireTest, EnvelopeOverLimitFailsAtItsHeader) {
  EnvelopeReader reader(1024);
  reader.Input() = Envelope(0, std::string(1024, 'a'));
  auto ok = reader.Next();
  ASSERT_TRUE(ok && *ok);
  // Assigning over the buffer works because the first envelope was taken whole: Input drops it and
  // resets the read offset to 0 before returning the buffer.
  reader.Input() = std::string("\x00\x40\x00\x00\x00", 5);  // claims 1 GiB
  auto over = reader.Next();
  ASSERT_FALSE(over);
  EXPECT_EQ(CodeOf(over.error()), Code::kResourceExhausted);
  EXPECT_EQ(over.error().message(),
            "resource_exhausted: message size 1073741824 is larger than configured max 1024");
}

TEST(WireTest, EndStream) {
  auto clean = ParseEndStream(R"({"metadata":{"x-a":["1","2"]}})");
  ASSERT_TRUE(clean);
  EXPECT_TRUE(clean->error.empty());
  // Both array values are kept in order, and the lookup finds "x-a" under different letter case.
  EXPECT_EQ(clean->trailer.Values("X-A"), (std::vector<std::string>{"1", "2"}));

  auto failed = ParseEndStream(R"({"error":{"code":"resource_exhausted","message":"slow down"}})");
  ASSERT_TRUE(failed);
  EXPECT_EQ(CodeOf(failed->error), Code::kResourceExhausted);
  EXPECT_EQ(failed->error.message(), "resource_exhausted: slow down");

  // An unknown code name must still give an error, not a clean end.
  auto odd = ParseEndStream(R"({"error":{"code":"no_such_code"}})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(CodeOf(odd->error), Code::kUnknown);

  EXPECT_FALSE(ParseEndStream("not json"));
}

TEST(WireTest, UnaryErrorBody) {
  struct Case {
    int status;
    const char* body;
    const char* want;
  } cases[] = {
      {401, R"({"code":"unauthenticated","message":"token expired"})",
       "unauthenticated: token expired"},
      {503, R"({"code":"bogus","message":"m"})", "unavailable: m"},
      {503, "<html>gateway</html>", "unavailable: HTTP status 503"},
      {500, "", "unknown: HTTP status 500"},
  };
  // The cases cover a known code overriding the status, an unknown code falling back to it with
  // the message kept, and bodies that are not JSON or are empty, where only the status counts.
  for (const auto& c : cases) EXPECT_EQ(ParseUnaryError(c.status, c.body).message(), c.want);
}

}  // namespace
}  // namespace fenwyr::connect::wire
