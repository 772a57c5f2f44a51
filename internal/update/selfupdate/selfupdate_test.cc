// The provider's rules one by one: construction, the trusted URL rule and the redirect check,
// ranges and decimals, keys and signatures (checked against openssl and node), version order,
// basis versions and the chunk plan.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/ids.h"
#include "internal/base/strings.h"
#include "internal/update/selfupdate/internal.h"
#include "internal/update/selfupdate/selfupdate_testing.h"

namespace fenwyr::selfupdate {
namespace {

using testing::MustRun;
using testing::Pseudorandom;
using testing::Text;

URL MustParse(const std::string& text) {
  auto u = ParseURL(text);
  EXPECT_TRUE(u) << text << ": " << Text(u);
  return u ? *u : URL();
}

// A key pair made by openssl in a temporary folder.
struct Keys {
  testsupport::TempDir tmp;
  std::string priv = tmp.path() + "/k.pem";
  std::string pub = tmp.path() + "/k.pub.pem";
  std::string pub_der = tmp.path() + "/k.pub.der";
  std::string error;
  Keys() {
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"openssl", "genpkey", "-algorithm", "ed25519", "-out", priv},
             {"openssl", "pkey", "-in", priv, "-pubout", "-out", pub},
             {"openssl", "pkey", "-in", priv, "-pubout", "-outform", "DER", "-out", pub_der}}) {
      if (error.empty()) error = MustRun(argv);
    }
  }
  std::string Read(const std::string& path) const {
    auto r = filex::ReadFile(path);
    return r ? *r : "";
  }
};

Options BaseOptions(const Keys& keys, std::string base_url) {
  Options o;
  o.base_url = std::move(base_url);
  o.public_key = keys.Read(keys.pub);
  o.executable = "/nonexistent/fenwyr";
  return o;
}

TEST(SelfUpdateNew, FeedRootPlatformAndKeys) {
  Keys keys;
  ASSERT_EQ(keys.error, "");
  struct Case {
    std::string base_url;
    std::string want_root;  // empty: construction fails with want_error
    std::string want_error;
  } cases[] = {
      {"https://updates.example.com", "https://updates.example.com/update/v1/", ""},
      {"  https://updates.example.com/api///  ", "https://updates.example.com/api/update/v1/", ""},
      {"http://127.0.0.1:8876/x?q=1#f", "http://127.0.0.1:8876/x/update/v1/", ""},
      {"updates.example.com", "", "selfupdate: BaseURL must be an absolute URL"},
      {"localhost:8080", "", "selfupdate: BaseURL must be an absolute URL"},
      {"", "", "selfupdate: BaseURL must be an absolute URL"},
  };
  for (const Case& c : cases) {
    auto p = Provider::New(BaseOptions(keys, c.base_url));
    if (c.want_root.empty()) {
      EXPECT_EQ(Text(p), c.want_error) << c.base_url;
      continue;
    }
    ASSERT_TRUE(p) << c.base_url << ": " << Text(p);
    EXPECT_EQ((*p)->FeedRoot(), c.want_root);
    EXPECT_EQ((*p)->platform(), "linux");
    EXPECT_EQ((*p)->arch(), updatefeed::kClientArch);
    EXPECT_EQ((*p)->cache_dir(), "/nonexistent/fenwyr.update-cas");
  }

  Options windows = BaseOptions(keys, "https://u.example");
  windows.platform = "windows";
  EXPECT_EQ(Text(Provider::New(windows)), "selfupdate: unsupported platform \"windows\"");

  Options own = BaseOptions(keys, "https://u.example");
  own.executable.clear();
  auto p = Provider::New(own);
  ASSERT_TRUE(p) << Text(p);
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ((*p)->executable(), self);

  // The same key as PEM, as bare DER, as its 32 raw bytes; another algorithm's key; junk.
  const std::string der = keys.Read(keys.pub_der);
  ASSERT_EQ(der.size(), 44u);
  const std::string rsa = keys.tmp.path() + "/rsa.pem";
  ASSERT_EQ(MustRun({"openssl", "genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024",
                     "-out", rsa}),
            "");
  ASSERT_EQ(MustRun({"openssl", "pkey", "-in", rsa, "-pubout", "-out", rsa + ".pub"}), "");
  struct KeyCase {
    std::string key;
    std::string want_error;
  } key_cases[] = {
      {keys.Read(keys.pub), ""},
      {"leading text\n" + keys.Read(keys.pub), ""},
      {der, ""},
      {der.substr(12), ""},
      {keys.Read(rsa + ".pub"), "selfupdate: public key is not Ed25519"},
      {"not a key", "selfupdate: parse public key: not a DER SubjectPublicKeyInfo"},
      {der + "x", "selfupdate: parse public key: trailing data after the SubjectPublicKeyInfo"},
  };
  for (const KeyCase& c : key_cases) {
    Options o = BaseOptions(keys, "https://u.example");
    o.public_key = c.key;
    auto made = Provider::New(o);
    EXPECT_EQ(Text(made), c.want_error) << c.key;
    if (made) {
      EXPECT_EQ((*made)->impl().public_key, der.substr(12));
    }
  }
}

TEST(SelfUpdateURL, TrustedURLRule) {
  const URL base = MustParse("https://u.example/api/update/v1/");
  struct Case {
    std::string url;
    std::string want;  // "" when trusted
  } cases[] = {
      {"https://u.example/api/update/v1/channels/stable/linux/amd64.json", ""},
      {"HTTPS://U.EXAMPLE/api/update/v1/releases/1.4.0+patch.2/release.json", ""},
      {"https://u.example/api/update/v1/releases/", ""},
      {"https://u.example/api/update/v1", ""},
      {"https://u.example/api/update/v1/x?cache=1", ""},
      {"https://u.example/api/update/v1/releases/../channels/x.json",
       "unclean update path rejected"},
      {"https://u.example/api/update/v1//x", "unclean update path rejected"},
      {"https://u.example/api/update/v1/./x", "unclean update path rejected"},
      {"https://u.example", "unclean update path rejected"},
      {"https://u.example/api/update/v10/x", "update URL outside trusted path rejected"},
      {"https://u.example/api/update/x", "update URL outside trusted path rejected"},
      {"https://u.example/api/update/v1/%2e%2e/x", "encoded or opaque update URL rejected"},
      {"https://u.example/api/update/v1/a%2Fb", "encoded or opaque update URL rejected"},
      {"https://u.example/api/update/v1/%61", "encoded or opaque update URL rejected"},
      {"https://u.example/api/update/v1/x#top", "encoded or opaque update URL rejected"},
      {"https:opaque", "cross-origin update URL rejected"},
      {"http://u.example/api/update/v1/x", "cross-origin update URL rejected"},
      {"https://u.example:443/api/update/v1/x", "cross-origin update URL rejected"},
      {"https://user@u.example/api/update/v1/x", "cross-origin update URL rejected"},
      {"https://v.example/api/update/v1/x", "cross-origin update URL rejected"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(ValidateTrustedUpdateURL(base, MustParse(c.url))), c.want) << c.url;
  }
  // Resolution removes dot segments, so a reference climbing out lands outside the root.
  Provider::Impl p;
  p.base = base;
  auto inside = p.SameOriginURL(" releases/1.4.0/linux/amd64/manifest.json ");
  ASSERT_TRUE(inside) << Text(inside);
  EXPECT_EQ(inside->String(),
            "https://u.example/api/update/v1/releases/1.4.0/linux/amd64/manifest.json");
  EXPECT_EQ(Text(p.SameOriginURL("../../other.json")),
            "selfupdate: update URL rejected: update URL outside trusted path rejected");
  EXPECT_EQ(Text(p.SameOriginURL("https://v.example/x")),
            "selfupdate: update URL rejected: cross-origin update URL rejected");
  EXPECT_EQ(Text(p.SameOriginURL("%zz")), "invalid URL escape \"%zz\"");
  EXPECT_EQ(p.Endpoint({"releases", "1.4.0+patch.2", "release.json"}).String(),
            "https://u.example/api/update/v1/releases/1.4.0+patch.2/release.json");
}

TEST(SelfUpdateURL, RedirectCheck) {
  Provider::Impl p;
  p.base = MustParse("https://u.example/update/v1/");
  const URL first = MustParse("https://u.example/update/v1/channels/stable/linux/amd64.json");
  struct Case {
    std::string next;
    size_t chain;  // requests already sent
    std::string want;
  } cases[] = {
      {"https://u.example/update/v1/mirror/amd64.json", 1, ""},
      {"https://u.example/update/v1/mirror/amd64.json", 9, ""},
      {"https://u.example/update/v1/mirror/amd64.json", 10, "stopped after 10 redirects"},
      {"https://u.example/update/v1/x", 0, "selfupdate: redirect chain missing origin request"},
      {"https://cdn.example/update/v1/x", 1,
       "selfupdate: redirect rejected: origin changed from "
       "https://u.example/update/v1/channels/stable/linux/amd64.json to "
       "https://cdn.example/update/v1/x"},
      {"http://u.example/update/v1/x", 1,
       "selfupdate: redirect rejected: origin changed from "
       "https://u.example/update/v1/channels/stable/linux/amd64.json to "
       "http://u.example/update/v1/x"},
      {"https://me:pw@u.example/update/v1/x", 1,
       "selfupdate: redirect rejected: origin changed from "
       "https://u.example/update/v1/channels/stable/linux/amd64.json to "
       "https://me:pw@u.example/update/v1/x"},
      {"https://u.example/elsewhere/x", 1,
       "selfupdate: redirect rejected: update URL outside trusted path rejected"},
  };
  for (const Case& c : cases) {
    const std::vector<URL> via(c.chain, first);
    EXPECT_EQ(Text(p.CheckRedirect(MustParse(c.next), via)), c.want) << c.next << " " << c.chain;
  }
}

TEST(SelfUpdateTransfer, ContentRangeAndDecimals) {
  struct Case {
    std::string header;
    std::string want;
  } cases[] = {
      {"bytes 100-199/200", ""},
      {"  bytes 100-199/200 ", ""},
      {"bytes 100-198/200", "selfupdate: chunk Content-Range 100-198/200, want 100-199/200"},
      {"bytes 0-199/200", "selfupdate: chunk Content-Range 0-199/200, want 100-199/200"},
      {"bytes 100-199/*", "selfupdate: invalid chunk Content-Range total"},
      {"bytes */200", "selfupdate: invalid chunk Content-Range"},
      {"bytes -199/200", "selfupdate: invalid chunk Content-Range start"},
      {"bytes 100-+199/200", "selfupdate: invalid chunk Content-Range end"},
      {"bytes 100-199/200/200", "selfupdate: invalid chunk Content-Range"},
      {"bytes 100-1-99/200", "selfupdate: invalid chunk Content-Range"},
      {"bytes 100199/200", "selfupdate: invalid chunk Content-Range"},
      {"Bytes 100-199/200", "selfupdate: invalid chunk Content-Range unit"},
      {"items 100-199/200", "selfupdate: invalid chunk Content-Range unit"},
      {"bytes", "selfupdate: invalid chunk Content-Range unit"},
      {"", "selfupdate: invalid chunk Content-Range unit"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(ValidateContentRange(c.header, 100, 200)), c.want) << c.header;
  }
  EXPECT_EQ(*ParseDecimal("0"), 0);
  EXPECT_EQ(*ParseDecimal("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(Text(ParseDecimal("9223372036854775808")), "invalid decimal: value out of range");
  EXPECT_EQ(Text(ParseDecimal("")), "empty decimal");
  for (const char* bad : {"-1", "+1", " 1", "1 ", "0x1"}) {
    EXPECT_EQ(Text(ParseDecimal(bad)), "invalid decimal") << bad;
  }
}

TEST(SelfUpdateTransfer, PartFileMustBeARegularFile) {
  testsupport::TempDir tmp;
  const std::string part = tmp.path() + "/x.zst.part";
  EXPECT_EQ(*ResumablePartSize(part), 0);
  testing::WriteFile(part, std::string(100, 'a'));
  EXPECT_EQ(*ResumablePartSize(part), 100);
  ::unlink(part.c_str());
  ASSERT_EQ(::symlink((tmp.path() + "/elsewhere").c_str(), part.c_str()), 0);
  EXPECT_EQ(Text(ResumablePartSize(part)), "selfupdate: chunk part is not a regular file");
  ::unlink(part.c_str());
  ASSERT_EQ(::mkdir(part.c_str(), 0700), 0);
  EXPECT_EQ(Text(ResumablePartSize(part)), "selfupdate: chunk part is not a regular file");
}

// Signatures made by openssl's command and by node's crypto verify here, and ours verify there:
// Ed25519 over the 32 digest bytes, nothing hashed twice.
TEST(SelfUpdateSignatures, AgreeWithOpenSSLAndNode) {
  Keys keys;
  ASSERT_EQ(keys.error, "");
  auto pub = ParsePublicKey(keys.Read(keys.pub));
  ASSERT_TRUE(pub) << Text(pub);
  const std::string document = R"({"schema":"fenwyr.updatefeed/release/v1"})";
  const std::string digest = SHA256(document);
  const std::string digest_file = keys.tmp.path() + "/digest.bin";
  testing::WriteFile(digest_file, digest);

  // openssl signs, we verify (and refuse a flipped bit).
  const std::string openssl_sig = keys.tmp.path() + "/openssl.sig";
  ASSERT_EQ(MustRun({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", keys.priv, "-in",
                     digest_file, "-out", openssl_sig}),
            "");
  std::string sig = keys.Read(openssl_sig);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(VerifyEd25519(*pub, digest, sig));
  EXPECT_FALSE(VerifyEd25519(*pub, SHA256(document + " "), sig));
  sig[10] ^= 1;
  EXPECT_FALSE(VerifyEd25519(*pub, digest, sig));

  // The feed builder signs, openssl and node verify.
  auto ours = feedbuilder::SignDigestOf(keys.priv, document);
  ASSERT_TRUE(ours) << Text(ours);
  const std::string ours_file = keys.tmp.path() + "/ours.sig";
  testing::WriteFile(ours_file, *ours);
  EXPECT_EQ(MustRun({"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", keys.pub, "-in",
                     digest_file, "-sigfile", ours_file}),
            "");
  const char* node_check =
      "const c=require('crypto'),fs=require('fs');"
      "const [pub,dig,sig]=process.argv.slice(1).map(f=>fs.readFileSync(f));"
      "const ok=c.verify(null,dig,c.createPublicKey(pub),sig);"
      "const mine=c.sign(null,dig,c.createPrivateKey(fs.readFileSync(process.argv[4])));"
      "console.log(ok+' '+mine.toString('hex'));";
  auto node = testsupport::RunProgram(
      {"node", "-e", node_check, keys.pub, digest_file, ours_file, keys.priv});
  ASSERT_TRUE(node) << Text(node);
  ASSERT_EQ(node->exit_status, 0) << node->err;
  ASSERT_EQ(node->out.substr(0, 5), "true ");
  // node's signature, in hexadecimal with a line end, decodes and verifies.
  auto node_sig = DecodeSignature(base::TrimSpace(node->out.substr(5)));
  ASSERT_TRUE(node_sig) << Text(node_sig);
  EXPECT_TRUE(VerifyEd25519(*pub, digest, *node_sig));
}

TEST(SelfUpdateSignatures, EncodingsOfASignature) {
  const std::string raw = Pseudorandom(64, 7);
  const std::string padded = base::Base64Encode(raw);
  ASSERT_EQ(padded.size(), 88u);
  const std::string unpadded = padded.substr(0, 86);
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {padded, true},
      {unpadded, true},
      {base::HexEncode(raw), true},
      {padded + "=", false},
      {unpadded.substr(1), false},
      {base::HexEncode(raw.substr(1)), false},
      {"", false},
      {std::string(64, ' '), false},
  };
  for (const Case& c : cases) {
    auto got = DecodeSignature(c.text);
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.text;
    if (got) {
      EXPECT_EQ(*got, raw);
    }
    if (!got) {
      EXPECT_EQ(Text(got), "invalid Ed25519 signature");
    }
  }
  EXPECT_EQ(*DecodeHash("  " + base::HexEncode(std::string(32, 'a')) + "\n"), std::string(32, 'a'));
  EXPECT_EQ(Text(DecodeHash(base::HexEncode(std::string(31, 'a')))), "invalid SHA256");
}

TEST(SelfUpdateVersions, OrderAndRollback) {
  struct Case {
    std::string a, b;
    int want;  // sign of the order of a against b
  } cases[] = {
      {"1.4.1", "1.4.0", 1},
      {"1.10.0", "1.9.9", 1},
      {"2.0.0", "10.0.0", -1},
      {"01.2.3", "1.2.3", 0},
      {"1.4.0", "1.4.0-rc.1", 1},
      {"1.4.0-rc.2", "1.4.0-rc.10", -1},
      {"1.4.0-alpha", "1.4.0-1", 1},
      {"1.4.0-rc.1", "1.4.0-rc.1.1", -1},
      {"1.4.0+patch.1", "1.4.0", 1},
      {"1.4.0+patch.3", "1.4.0+patch.2", 1},
      {"1.4.0+patch.10", "1.4.0+patch.9", 1},
      {"1.4.1", "1.4.0+patch.9", 1},
  };
  for (const Case& c : cases) {
    auto got = CompareVersions(c.a, c.b);
    ASSERT_TRUE(got) << c.a << " " << c.b;
    EXPECT_EQ((*got > 0) - (*got < 0), c.want) << c.a << " vs " << c.b;
    auto back = CompareVersions(c.b, c.a);
    EXPECT_EQ((*back > 0) - (*back < 0), -c.want) << c.b << " vs " << c.a;
  }
  for (const char* bad : {"1.2", "v1.2.3", "1.2.3-", "1.2.3+", "1.2.3-a..b", "x.y.z"}) {
    EXPECT_FALSE(CompareVersions(bad, "1.2.3")) << bad;
  }
  EXPECT_EQ(CanonicalVersion("  v1.4.0 "), "1.4.0");
  EXPECT_EQ(CanonicalVersion("V1.4.0"), "V1.4.0");

  Provider::Impl p;
  EXPECT_EQ(Text(p.AllowedOver("1.5.0", "1.4.0", "")), "");
  EXPECT_EQ(Text(p.AllowedOver("1.3.0", "1.4.0", "")),
            "selfupdate: release 1.3.0 is not newer than the running version 1.4.0 (an older "
            "release is installed only when chosen by the user)");
  EXPECT_EQ(Text(p.AllowedOver("1.3.0", "1.4.0", "1.3.0")), "");
  EXPECT_NE(Text(p.AllowedOver("1.3.0", "1.4.0", "1.2.0")), "");
  EXPECT_NE(Text(p.AllowedOver("01.4.0", "1.4.0", "")), "");
}

TEST(SelfUpdateDownload, BasisVersions) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SignedBasisVersions("1.4.0", "1.4.0+patch.3"),
            (V{"1.4.0", "1.4.0+patch.2", "1.4.0+patch.1"}));
  EXPECT_EQ(SignedBasisVersions(" v1.4.0", "v1.4.0+patch.2"), (V{"1.4.0", "1.4.0+patch.1"}));
  for (const char* target : {"1.4.0+patch.1", "1.4.0+patch.65", "1.4.0+patch.x", "1.4.0+patch.",
                             "1.5.0", "1.4.0+build.3"}) {
    EXPECT_EQ(SignedBasisVersions("1.4.0", target), V{"1.4.0"}) << target;
  }
  EXPECT_EQ(SignedBasisVersions("1.4.0", "1.4.0+patch.64").size(), 64u);
}

TEST(SelfUpdateDownload, ChunkPlan) {
  auto chunk = [](int64_t index, int64_t raw, int64_t encoded, char digit, std::string path) {
    return updatefeed::Chunk{
        index, 0, raw, encoded, std::string(64, digit), std::string(64, 'e'), std::move(path)};
  };
  using Chunks = std::vector<updatefeed::Chunk>;
  struct Case {
    std::string name;
    Chunks chunks;
    std::string want;
    size_t unique = 0;
  } cases[] = {
      {"largest sizes", {chunk(0, 4194304, 4259840, 'a', "a")}, "", 1},
      {"raw too large",
       {chunk(0, 1, 1, 'a', "a"), chunk(1, 1, 1, 'b', "b"), chunk(2, 4194305, 10, 'c', "c")},
       "selfupdate: chunk 2 raw size outside supported range"},
      {"raw empty",
       {chunk(0, 0, 1, 'a', "a")},
       "selfupdate: chunk 0 raw size outside supported range"},
      {"encoded too large",
       {chunk(0, 10, 4259841, 'a', "a")},
       "selfupdate: chunk 0 encoded size outside supported range"},
      {"bad hash",
       {chunk(0, 10, 10, 'g', "a")},
       "selfupdate: chunk 0 raw hash: updatechunks: invalid SHA-256 hash"},
      {"same chunk twice", {chunk(0, 10, 10, 'a', "a"), chunk(7, 10, 10, 'a', "a")}, "", 1},
      {"same hash, other path",
       {chunk(0, 10, 10, 'a', "a"), chunk(1, 10, 10, 'a', "b")},
       "selfupdate: conflicting metadata for raw chunk " + std::string(64, 'a')},
      {"same hash, other size",
       {chunk(0, 10, 10, 'a', "a"), chunk(1, 10, 11, 'a', "a")},
       "selfupdate: conflicting metadata for raw chunk " + std::string(64, 'a')},
  };
  for (const Case& c : cases) {
    auto plan = DeduplicateChunks(c.chunks);
    EXPECT_EQ(Text(plan), c.want) << c.name;
    if (plan) {
      EXPECT_EQ(plan->unique.size(), c.unique) << c.name;
      EXPECT_EQ(plan->hashes.size(), c.chunks.size()) << c.name;
    }
  }
}

}  // namespace
}  // namespace fenwyr::selfupdate
