#include "shared/updatefeed/updatefeed.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/base64.h"

namespace fenwyr::updatefeed {
namespace {

// The text of a failure, or "" for success.
std::string Text(const base::Status& st) { return st ? "" : st.error().message(); }

const std::string kDigest(64, 'a');
const std::string kSig88 = base::Base64Encode(std::string(64, '\x07'));  // ends in "=="
const std::string kSig86 = kSig88.substr(0, 86);

TEST(UpdateFeedValueRules, EachRuleAcceptsAndRefusesAsSpecified) {
  using Rule = base::Status (*)(std::string_view);
  struct Case {
    const char* rule_name;
    Rule rule;
    std::string input;
    std::string want;  // "" = valid
  };
  const std::string kLower = "must contain 64 lowercase hexadecimal characters";
  const std::string kSemVer = "must be canonical SemVer 2.0.0";
  const std::string kSegments = "must contain only non-empty, non-traversal segments";
  const std::string kUnsafe = "encoded path escapes are unsafe";
  const std::vector<Case> cases = {
      {"semver", ValidateSemVer, "1.2.3", ""},
      {"semver", ValidateSemVer, "0.0.0", ""},
      {"semver", ValidateSemVer, "1.2.3-0a", ""},
      {"semver", ValidateSemVer, "1.2.3-0", ""},
      {"semver", ValidateSemVer, "1.2.3-rc.1-x.0", ""},
      {"semver", ValidateSemVer, "1.2.3+001", ""},
      {"semver", ValidateSemVer, "1.2.3-alpha+build.7-x", ""},
      {"semver", ValidateSemVer, "v1.2.3", kSemVer},
      {"semver", ValidateSemVer, "1.2", kSemVer},
      {"semver", ValidateSemVer, "1.2.3.4", kSemVer},
      {"semver", ValidateSemVer, "01.2.3", kSemVer},
      {"semver", ValidateSemVer, " 1.2.3", kSemVer},
      {"semver", ValidateSemVer, "1.2.3 ", kSemVer},
      {"semver", ValidateSemVer, "1.2.3-", kSemVer},
      {"semver", ValidateSemVer, "1.2.3-a..b", kSemVer},
      {"semver", ValidateSemVer, "1.2.3+", kSemVer},
      {"semver", ValidateSemVer, "1.2.3-a_b", kSemVer},
      {"semver", ValidateSemVer, "1.2.3+a+b", kSemVer},
      {"semver", ValidateSemVer, "1..3", kSemVer},
      {"semver", ValidateSemVer, "", kSemVer},
      {"semver", ValidateSemVer, "1.2.3-01",
       "numeric prerelease identifier \"01\" has a leading zero"},
      {"semver", ValidateSemVer, "1.2.3-a.007+1",
       "numeric prerelease identifier \"007\" has a leading zero"},
      {"channel", ValidateChannel, "stable", ""},
      {"channel", ValidateChannel, "nightly", ""},
      {"channel", ValidateChannel, "Stable", "channel: unsupported value \"Stable\""},
      {"channel", ValidateChannel, "", "channel: unsupported value \"\""},
      {"platform", ValidatePlatform, "linux", ""},
      {"platform", ValidatePlatform, "windows", ""},
      {"platform", ValidatePlatform, "Linux", "platform: unsupported value \"Linux\""},
      {"arch", ValidateArch, "arm64", ""},
      {"arch", ValidateArch, "x86_64", "arch: unsupported value \"x86_64\""},
      {"arch", ValidateArch, "amd64\n", "arch: unsupported value \"amd64\\n\""},
      {"digest", ValidateDigest, kDigest, ""},
      {"digest", ValidateDigest, std::string(64, 'A'), kLower},
      {"digest", ValidateDigest, std::string(63, 'a'), kLower},
      {"digest", ValidateDigest, std::string(65, 'a'), kLower},
      {"digest", ValidateDigest, std::string(63, 'a') + "g",
       "invalid hexadecimal digest: invalid byte \"g\" at offset 63"},
      // Two bytes of one lower-case letter: lower-casing keeps it, the hex reading refuses it.
      {"digest", ValidateDigest, std::string(62, 'a') + "\xC3\xA9",
       "invalid hexadecimal digest: invalid byte \"\\xc3\" at offset 62"},
      {"digest", ValidateDigest, std::string(62, 'a') + "\xC3\x89", kLower},  // an upper-case É
      {"digest", ValidateDigest, std::string(63, 'a') + "\xFF", kLower},
      {"signature", ValidateSignature, kSig88, ""},
      {"signature", ValidateSignature, kSig86, ""},
      {"signature", ValidateSignature, "", "signature: must not be empty"},
      {"signature", ValidateSignature, base::Base64Encode(std::string(63, 'x')),
       "signature: must encode 64 Ed25519 bytes"},
      {"signature", ValidateSignature, base::Base64Encode(std::string(65, 'x')),
       "signature: must encode 64 Ed25519 bytes"},
      // Unused trailing bits set: neither reading is strict Base64.
      {"signature", ValidateSignature, kSig86.substr(0, 85) + "B",
       "signature: must encode 64 Ed25519 bytes"},
      {"signature", ValidateSignature, kSig88 + "\n", "signature: must encode 64 Ed25519 bytes"},
      {"signature", ValidateSignature, kSig86.substr(0, 85),
       "signature: must encode 64 Ed25519 bytes"},
      {"path", ValidateRelativePath, "chunks/ab/cd.zst", ""},
      {"path", ValidateRelativePath, "releases/1.0.0/a%20b+c.json", ""},
      {"path", ValidateRelativePath, "a%2Fb", ""},
      {"path", ValidateRelativePath, "", "must not be empty"},
      {"path", ValidateRelativePath, std::string("a\0b", 3), "must not contain NUL or backslash"},
      {"path", ValidateRelativePath, "a\\b", "must not contain NUL or backslash"},
      {"path", ValidateRelativePath, "/etc/passwd",
       "must be a relative path without query or fragment"},
      {"path", ValidateRelativePath, "a?x=1", "must be a relative path without query or fragment"},
      {"path", ValidateRelativePath, "a#top", "must be a relative path without query or fragment"},
      {"path", ValidateRelativePath, "a\tb",
       "invalid relative path: invalid control character in URL"},
      {"path", ValidateRelativePath, ":a", "invalid relative path: missing protocol scheme"},
      {"path", ValidateRelativePath, "1a:b/c",
       "invalid relative path: first path segment in URL cannot contain colon"},
      {"path", ValidateRelativePath, "a%zz", "invalid relative path: invalid URL escape \"%zz\""},
      {"path", ValidateRelativePath, "a%2", "invalid relative path: invalid URL escape \"%2\""},
      {"path", ValidateRelativePath, "https://evil.example/x", "must not be an absolute URL"},
      {"path", ValidateRelativePath, "mailto:x", "must not be an absolute URL"},
      {"path", ValidateRelativePath, "a//b", kSegments},
      {"path", ValidateRelativePath, "a/./b", kSegments},
      {"path", ValidateRelativePath, "a/../b", kSegments},
      {"path", ValidateRelativePath, "a/", kSegments},
      {"path", ValidateRelativePath, "..", kSegments},
      {"path", ValidateRelativePath, "a/%2e%2e/b", kSegments},
      {"path", ValidateRelativePath, "a/%252e%252E/b", kSegments},
      {"path", ValidateRelativePath, "a%2F%2Fb", kSegments},
      {"path", ValidateRelativePath, "%2Fetc", kUnsafe},
      {"path", ValidateRelativePath, "%252Fetc", kUnsafe},
      {"path", ValidateRelativePath, "a%5Cb", kUnsafe},
      {"path", ValidateRelativePath, "a%00b", kUnsafe},
      // Valid once decoded, malformed on the second round.
      {"path", ValidateRelativePath, "a%25zz", "invalid path escape: invalid URL escape \"%zz\""},
      // Four rounds at most: a fifth level of escaping stays a harmless name.
      {"path", ValidateRelativePath, "a/%252525252e%252525252e/b", ""},
      {"path", ValidateRelativePath, "a/%2525252e%2525252e/b", kSegments},
      {"file name", ValidateFileName, "fenwyr", ""},
      {"file name", ValidateFileName, "dir/fenwyr", "must be a base file name"},
      {"file name", ValidateFileName, "", "must not be empty"},
      {"file name", ValidateFileName, "..", kSegments},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(c.rule(c.input)), c.want) << c.rule_name << " " << c.input;
  }
}

TEST(UpdateFeedValueRules, CanonicalRFC3339) {
  struct Case {
    const char* text;
    bool canonical;
  };
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", true},
      {"2026-01-02T03:04:05.5+08:00", true},
      {"2026-01-02T03:04:05.123456789-05:30", true},
      {"2024-02-29T23:59:59Z", true},
      {"2026-01-02T03:04:05.500Z", false},
      {"2026-01-02T03:04:05+00:00", false},
      {"2026-01-02T03:04:05-00:00", false},
      {"2026-01-02T03:04:05.0Z", false},
      {"2026-01-02T03:04:05.Z", false},
      {"2026-01-02T03:04:05.1234567891Z", false},
      {"2026-01-02t03:04:05Z", false},
      {"2026-01-02T03:04:05z", false},
      {"2026-01-02 03:04:05Z", false},
      {"2026-01-02T03:04Z", false},
      {"2026-1-02T03:04:05Z", false},
      {"2025-02-29T03:04:05Z", false},
      {"2026-13-02T03:04:05Z", false},
      {"2026-01-02T24:00:00Z", false},
      {"2026-01-02T23:59:60Z", false},
      {"2026-01-02T03:04:05+24:00", false},
      {"2026-01-02T03:04:05+0800", false},
      {"2026-01-02T03:04:05,5Z", false},
      {" 2026-01-02T03:04:05Z", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsCanonicalRFC3339(c.text), c.canonical) << c.text;
}

ReleaseRef ValidRelease(const std::string& version) {
  ReleaseRef r;
  r.schema = std::string(kReleaseSchema);
  r.version = version;
  r.platform = std::string(kClientPlatform);
  r.arch = std::string(kClientArch);
  r.manifest = {.digest = kDigest,
                .path = "releases/" + version + "/manifest.json",
                .size = 1234,
                .signature_path = "releases/" + version + "/manifest.json.sig"};
  r.installer = {.file_name = "fenwyr-setup",
                 .path = "releases/" + version + "/fenwyr-setup",
                 .size = 99,
                 .sha256 = kDigest,
                 .signature = kSig88,
                 .signature_path = "releases/" + version + "/fenwyr-setup.sig"};
  return r;
}

ChannelIndex ValidChannel() {
  ChannelIndex c;
  c.schema = std::string(kChannelSchema);
  c.channel = "stable";
  c.generation = 7;
  c.updated_at = "2026-01-02T03:04:05Z";
  c.current_version = "1.2.3";
  c.current_release = ValidRelease("1.2.3");
  return c;
}

Manifest ValidManifest() {
  Manifest m;
  m.schema = std::string(kManifestSchema);
  m.version = "1.2.3";
  m.platform = "linux";
  m.arch = "amd64";
  m.artifact = {.file_name = "fenwyr", .size = 600, .sha256 = kDigest, .signature = kSig86};
  m.chunking = {.scheme = "fastcdc-v1",
                .min_size = 262144,
                .avg_size = 1048576,
                .max_size = 4194304,
                .normalization = 2};
  int64_t offset = 0;
  for (int64_t i = 0; i < 3; ++i) {
    const int64_t size = 100 * (i + 1);
    m.chunks.push_back({.index = i,
                        .offset = offset,
                        .raw_size = size,
                        .encoded_size = size / 2,
                        .sha256 = kDigest,
                        .encoded_sha256 = kDigest,
                        .path = "chunks/aa/" + std::to_string(i) + ".zst"});
    offset += size;
  }
  return m;
}

// Each case edits a copy of `valid` and names the failure its validation must report ("" for
// none).
template <typename Doc>
struct Edit {
  const char* name;
  std::function<void(Doc&)> edit;
  std::string want;
};

template <typename Doc>
void ExpectEdits(const Doc& valid, const std::vector<Edit<Doc>>& cases) {
  for (const Edit<Doc>& c : cases) {
    Doc doc = valid;
    c.edit(doc);
    EXPECT_EQ(Text(doc.Validate()), c.want) << c.name;
  }
}

TEST(UpdateFeedRecords, ChannelIndexChecksInOrderAndNestsMessages) {
  ExpectEdits<ChannelIndex>(
      ValidChannel(),
      {
          {"valid", [](ChannelIndex&) {}, ""},
          {"schema", [](ChannelIndex& c) { c.schema = "fenwyr.updatefeed/channel/v2"; },
           "schema: must be \"fenwyr.updatefeed/channel/v1\""},
          {"channel", [](ChannelIndex& c) { c.channel = "edge"; },
           "channel: unsupported value \"edge\""},
          {"generation", [](ChannelIndex& c) { c.generation = 0; }, "generation: must be positive"},
          {"updatedAt zero offset",
           [](ChannelIndex& c) { c.updated_at = "2026-01-02T03:04:05+00:00"; },
           "updatedAt: must be canonical RFC3339"},
          {"currentVersion", [](ChannelIndex& c) { c.current_version = "1.2"; },
           "currentVersion: must be canonical SemVer 2.0.0"},
          {"nested digest", [](ChannelIndex& c) { c.current_release.manifest.digest = "abc"; },
           "currentRelease: manifest: digest: must contain 64 lowercase hexadecimal characters"},
          {"build metadata differs",
           [](ChannelIndex& c) { c.current_release.version = "1.2.3+build.1"; },
           "currentVersion: must match currentRelease.version"},
          // The first failure wins: the schema before the broken release.
          {"two faults",
           [](ChannelIndex& c) {
             c.schema = "";
             c.current_release = {};
           },
           "schema: must be \"fenwyr.updatefeed/channel/v1\""},
      });
}

TEST(UpdateFeedRecords, ReleaseAndInstallerChecks) {
  ExpectEdits<ReleaseRef>(
      ValidRelease("1.2.3"),
      {
          {"valid", [](ReleaseRef&) {}, ""},
          {"notes are free", [](ReleaseRef& r) { r.release_notes = std::string("\0\xFF", 2); }, ""},
          {"schema", [](ReleaseRef& r) { r.schema = "fenwyr.updatefeed/manifest/v1"; },
           "schema: must be \"fenwyr.updatefeed/release/v1\""},
          {"version", [](ReleaseRef& r) { r.version = "v1.2.3"; },
           "version: must be canonical SemVer 2.0.0"},
          {"platform", [](ReleaseRef& r) { r.platform = "freebsd"; },
           "platform: unsupported value \"freebsd\""},
          {"arch", [](ReleaseRef& r) { r.arch = "386"; }, "arch: unsupported value \"386\""},
          {"manifest path", [](ReleaseRef& r) { r.manifest.path = "../manifest.json"; },
           "manifest: path: must contain only non-empty, non-traversal segments"},
          {"manifest size", [](ReleaseRef& r) { r.manifest.size = 0; },
           "manifest: size: must be positive"},
          {"manifest signature path", [](ReleaseRef& r) { r.manifest.signature_path = ""; },
           "manifest: signaturePath: must not be empty"},
          {"missing installer", [](ReleaseRef& r) { r.installer = {}; },
           "installer: fileName: must not be empty"},
          {"installer file name", [](ReleaseRef& r) { r.installer.file_name = "bin/setup"; },
           "installer: fileName: must be a base file name"},
          {"installer size", [](ReleaseRef& r) { r.installer.size = -1; },
           "installer: size: must be positive"},
          {"installer digest", [](ReleaseRef& r) { r.installer.sha256 = std::string(64, 'F'); },
           "installer: sha256: must contain 64 lowercase hexadecimal characters"},
          {"installer signature", [](ReleaseRef& r) { r.installer.signature = ""; },
           "installer: signature: must not be empty"},
          {"installer signature path", [](ReleaseRef& r) { r.installer.signature_path = "a?b"; },
           "installer: signaturePath: must be a relative path without query or fragment"},
      });
}

TEST(UpdateFeedRecords, ManifestChecksChunksInOrder) {
  ExpectEdits<Manifest>(
      ValidManifest(),
      {
          {"valid", [](Manifest&) {}, ""},
          {"schema", [](Manifest& m) { m.schema = ""; },
           "schema: must be \"fenwyr.updatefeed/manifest/v1\""},
          {"version", [](Manifest& m) { m.version = "1.2.3-01"; },
           "version: numeric prerelease identifier \"01\" has a leading zero"},
          {"platform before arch",
           [](Manifest& m) {
             m.platform = "";
             m.arch = "";
           },
           "platform: unsupported value \"\""},
          {"artifact file name", [](Manifest& m) { m.artifact.file_name = "a/b"; },
           "artifact: fileName: must be a base file name"},
          {"artifact size", [](Manifest& m) { m.artifact.size = 0; },
           "artifact: size: must be positive"},
          {"artifact signature", [](Manifest& m) { m.artifact.signature = kSig88.substr(4); },
           "artifact: signature: must encode 64 Ed25519 bytes"},
          {"scheme", [](Manifest& m) { m.chunking.scheme = "fastcdc"; },
           "chunking: scheme: must be \"fastcdc-v1\""},
          {"min size zero", [](Manifest& m) { m.chunking.min_size = 0; },
           "chunking: sizes: require 0 < minSize <= avgSize <= maxSize"},
          {"avg below min", [](Manifest& m) { m.chunking.avg_size = 1; },
           "chunking: sizes: require 0 < minSize <= avgSize <= maxSize"},
          {"max below avg", [](Manifest& m) { m.chunking.max_size = 1048575; },
           "chunking: sizes: require 0 < minSize <= avgSize <= maxSize"},
          {"normalization", [](Manifest& m) { m.chunking.normalization = -1; },
           "chunking: normalization: must not be negative"},
          {"no chunks", [](Manifest& m) { m.chunks.clear(); }, "chunks: must not be empty"},
          {"negative offset", [](Manifest& m) { m.chunks[1].offset = -1; },
           "chunks[1]: index and offset must not be negative"},
          {"zero encoded size", [](Manifest& m) { m.chunks[0].encoded_size = 0; },
           "chunks[0]: rawSize and encodedSize must be positive"},
          {"chunk digest", [](Manifest& m) { m.chunks[2].sha256 = ""; },
           "chunks[2]: sha256: must contain 64 lowercase hexadecimal characters"},
          {"encoded digest", [](Manifest& m) { m.chunks[2].encoded_sha256 = std::string(64, 'z'); },
           "chunks[2]: encodedSha256: invalid hexadecimal digest: invalid byte \"z\" at offset 0"},
          {"chunk path", [](Manifest& m) { m.chunks[0].path = "http://x/y"; },
           "chunks[0]: path: must not be an absolute URL"},
          {"index", [](Manifest& m) { m.chunks[1].index = 2; }, "chunks[1]: index must be 1"},
          {"skipped offset", [](Manifest& m) { m.chunks[2].offset = 301; },
           "chunks[2]: offset must be 300"},
          {"short of artifact", [](Manifest& m) { m.artifact.size = 601; },
           "chunks: raw sizes do not match artifact size"},
          // A sum past the largest size must not wrap around into a match.
          {"sizes overflow",
           [](Manifest& m) {
             m.chunks[1].raw_size = INT64_MAX;
             m.chunks[2].offset = 100;
             m.artifact.size = 100;
           },
           "chunks[2]: offset must be 9223372036854775907"},
      });
}

TEST(UpdateFeedJSON, WrittenDocumentsReadBackUnchanged) {
  const ChannelIndex channel = ValidChannel();
  const std::string channel_text = ToJSON(channel);
  auto channel_back = ParseChannelIndex(channel_text);
  ASSERT_TRUE(channel_back) << channel_back.error().message();
  EXPECT_EQ(ToJSON(*channel_back), channel_text);
  EXPECT_TRUE(channel_back->Validate());
  // Field order, and no release notes key while they are empty.
  EXPECT_EQ(channel_text.rfind(R"({"schema":"fenwyr.updatefeed/channel/v1","channel":"stable",)"
                               R"("generation":7,"updatedAt":"2026-01-02T03:04:05Z",)"
                               R"("currentVersion":"1.2.3","currentRelease":{"schema":)",
                               0),
            0u)
      << channel_text;
  EXPECT_EQ(channel_text.find("releaseNotes"), std::string::npos);

  ReleaseRef release = ValidRelease("2.0.0-rc.1");
  release.release_notes = "Fixes <b>&</b> more";
  const std::string release_text = ToJSON(release);
  EXPECT_NE(release_text.find(R"("releaseNotes":"Fixes \u003cb\u003e\u0026\u003c/b\u003e more")"),
            std::string::npos);
  auto release_back = ParseReleaseRef(release_text);
  ASSERT_TRUE(release_back) << release_back.error().message();
  EXPECT_EQ(release_back->release_notes, release.release_notes);
  EXPECT_EQ(ToJSON(*release_back), release_text);

  const std::string manifest_text = ToJSON(ValidManifest());
  auto manifest_back = ParseManifest(manifest_text);
  ASSERT_TRUE(manifest_back) << manifest_back.error().message();
  EXPECT_EQ(ToJSON(*manifest_back), manifest_text);
  ASSERT_EQ(manifest_back->chunks.size(), 3u);
  EXPECT_EQ(manifest_back->chunks[2].offset, 300);
}

TEST(UpdateFeedJSON, DecodingRefusesWhatReadersCouldTakeDifferently) {
  const std::string kMinimal = R"({"schema":"fenwyr.updatefeed/release/v1","version":"1.0.0"})";
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // "" = decodes; a trailing "*" matches any rest
  };
  const std::vector<Case> cases = {
      {"minimal", kMinimal, ""},
      {"unknown keys ignored",
       R"({"version":"1.0.0","future":{"nested":[1,2,{"x":null}]},"Version":"9.9.9"})", ""},
      {"null leaves the field empty", R"({"version":null,"manifest":null})", ""},
      {"not UTF-8", "{\"version\":\"1.0.0\xFF\"}", "document is not valid UTF-8"},
      {"overlong UTF-8", "{\"version\":\"\xC0\xAF\"}", "document is not valid UTF-8"},
      {"encoded surrogate", "{\"version\":\"\xED\xA0\x80\"}", "document is not valid UTF-8"},
      {"byte order mark", "\xEF\xBB\xBF" + kMinimal, "invalid JSON: byte order mark"},
      {"duplicate key", R"({"version":"1.0.0","version":"9.9.9"})", "duplicate key \"version\""},
      {"duplicate through an escape", R"({"version":"1.0.0","versio\u006e":"9.9.9"})",
       "duplicate key \"version\""},
      {"duplicate nested", R"({"manifest":{"path":"a","path":"b"}})",
       "manifest: duplicate key \"path\""},
      {"duplicate in an unknown key", R"({"extra":[{},{"k":1,"k":2}]})",
       "extra[1]: duplicate key \"k\""},
      {"wrong type text", R"({"version":1})", "version: must be a string"},
      {"wrong type object", R"({"manifest":"x"})", "manifest: must be an object"},
      {"wrong type integer", R"({"manifest":{"size":"12"}})",
       "manifest: size: must be a 64-bit integer"},
      {"fractional integer", R"({"manifest":{"size":1.0}})",
       "manifest: size: must be a 64-bit integer"},
      {"exponent integer", R"({"manifest":{"size":1e3}})",
       "manifest: size: must be a 64-bit integer"},
      {"integer past int64", R"({"manifest":{"size":9223372036854775808}})",
       "manifest: size: must be a 64-bit integer"},
      {"boolean", R"({"installer":{"size":true}})", "installer: size: must be a 64-bit integer"},
      {"lone surrogate escape", R"({"version":"\ud800"})", "invalid JSON: *"},
      {"trailing garbage", kMinimal + "x", "invalid JSON: *"},
      {"two documents", kMinimal + kMinimal, "invalid JSON: *"},
      {"truncated", kMinimal.substr(0, 20), "invalid JSON: *"},
      {"empty", "", "invalid JSON: *"},
      {"not an object", R"(["fenwyr.updatefeed/release/v1"])", "document must be a JSON object"},
      {"too deep", "{\"x\":" + std::string(64, '[') + std::string(64, ']') + "}",
       "invalid JSON: nesting deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    auto got = ParseReleaseRef(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    if (c.want.back() == '*') {
      // The parser's own words follow; only the kind of failure is ours.
      EXPECT_EQ(got.error().message().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u)
          << c.name << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
  // 64 levels still decode.
  EXPECT_TRUE(ParseReleaseRef("{\"x\":" + std::string(63, '[') + std::string(63, ']') + "}"));
}

TEST(UpdateFeedJSON, FieldTypesOfEachDocument) {
  auto channel = ParseChannelIndex(R"({"generation":-1})");
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message(), "generation: must be an unsigned 64-bit integer");
  channel = ParseChannelIndex(R"({"generation":18446744073709551615})");
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->generation, UINT64_MAX);
  channel = ParseChannelIndex(R"({"currentRelease":{"installer":{"signature":[]}}})");
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message(), "currentRelease: installer: signature: must be a string");

  auto manifest = ParseManifest(R"({"chunks":{}})");
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().message(), "chunks: must be an array");
  manifest = ParseManifest(R"({"chunks":[{"index":0},7]})");
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().message(), "chunks[1]: must be an object");
  manifest = ParseManifest(R"({"chunks":[{},{"rawSize":-5,"encodedSize":2.5}]})");
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().message(), "chunks[1]: encodedSize: must be a 64-bit integer");
  manifest = ParseManifest(R"({"chunking":{"normalization":-2},"chunks":[{"rawSize":-5}]})");
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->chunking.normalization, -2);
  EXPECT_EQ(manifest->chunks.at(0).raw_size, -5);
  // Decoded, then refused by validation: an empty list fails before any chunk rule.
  manifest = ParseManifest(ToJSON(ValidManifest()));
  ASSERT_TRUE(manifest);
  manifest->chunks.clear();
  EXPECT_EQ(Text(manifest->Validate()), "chunks: must not be empty");
}

}  // namespace
}  // namespace fenwyr::updatefeed
