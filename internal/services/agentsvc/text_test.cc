/*
 * Checks the text helpers on small literal inputs: which error metadata survives, which argument
 * key names a tool's target path, and what a prompt leaves in the log attributes.
 */
#include "internal/services/agentsvc/text.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace fenwyr::agentsvc {
namespace {

TEST(SanitizeErrorMetadataTest, KeepsTheFirstTwelveAllowedKeysCut) {
  const char* keys[] = {"request_id", "protocol",    "phase",         "status_code", "attempt_id",
                        "trace_id",   "span_id",     "operation",     "service",     "region",
                        "error_type", "api_version", "finish_reason", "error_code",  "error_class"};
  std::map<std::string, std::string> in{{"secret", "x"}};
  for (const char* k : keys) in[k] = k;
  // This value is 257 bytes, one over the limit. A cut at 256 would split the two-byte character,
  // so the whole character goes and 255 bytes remain.
  in["request_id"] = std::string(255, 'a') + "\xC3\xA9";
  auto out = SanitizeErrorMetadata(in);
  EXPECT_EQ(out.size(), 12u);
  // Thirteenth in the allowlist, so the first twelve have already filled the output.
  EXPECT_FALSE(out.contains("finish_reason"));
  EXPECT_FALSE(out.contains("error_class"));
  EXPECT_FALSE(out.contains("secret"));
  EXPECT_EQ(out["api_version"], "api_version");
  EXPECT_EQ(out["request_id"], std::string(255, 'a'));

  // A key from the end of the list is kept when the earlier ones are absent: the limit counts
  // matches, not positions.
  auto few = SanitizeErrorMetadata({{"error_class", "Fatal"}, {"other", "x"}});
  EXPECT_EQ(few, (std::map<std::string, std::string>{{"error_class", "Fatal"}}));
}

TEST(ExtractToolTargetPathTest, FirstNonEmptyTextKey) {
  EXPECT_EQ(ExtractToolTargetPath(R"({"path":"","dir":"/d"})"), "/d");
  // A value that is not text is passed over, and the spaces around the chosen one stay.
  EXPECT_EQ(ExtractToolTargetPath(R"({"path":7,"file_path":" /f "})"), " /f ");
  // The order of the keys tried decides, not the order in the JSON: directory wins although
  // target_path comes first here.
  EXPECT_EQ(ExtractToolTargetPath(R"({"target_path":"/t","directory":"/x"})"), "/x");
  EXPECT_EQ(ExtractToolTargetPath(R"(["path"])"), "");
  EXPECT_EQ(ExtractToolTargetPath("{"), "");
  EXPECT_EQ(ExtractToolTargetPath(""), "");
}

TEST(PromptAttrsTest, SizeAndShortDigestButNeverTheText) {
  auto attrs = PromptAttrs("prompt", "my password is hunter2");
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0].key, "prompt_bytes");
  EXPECT_EQ(attrs[0].value, 22);
  EXPECT_EQ(attrs[1].key, "prompt_sha256");
  // The first six bytes of the SHA-256 of the text.
  EXPECT_EQ(attrs[1].value, "53c88962bd9c");
}

}  // namespace
}  // namespace fenwyr::agentsvc
