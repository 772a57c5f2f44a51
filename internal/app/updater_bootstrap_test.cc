// Whether a build updates itself (its version and its key, made by openssl here) and the
// signature wrapper every release passes.

#include "internal/app/updater_bootstrap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/utils/filex/filex.h"
#include "tests/support/support.h"

namespace fenwyr::app {
namespace {

// Pins down the edges of the version rule: surrounding spaces, a leading "v", a leading zero and
// either a pre-release or a build suffix are accepted, but not both suffixes together, a capital
// "V" or only two numbers.
TEST(UpdaterBootstrap, ReleaseVersions) {
  for (const char* v : {"dev", "DEV", "snapshot", "1.2", "", " ", "1.2.3-rc.1+build", "V1.2.3"}) {
    EXPECT_FALSE(UpdaterVersionConfigured(v)) << v;
  }
  for (const char* v : {"1.2.3+patch.4", "v2.0.0", " 0.9.0 ", "01.2.3", "1.2.3-rc.1"}) {
    EXPECT_TRUE(UpdaterVersionConfigured(v)) << v;
  }
}

// An Ed25519 public key from openssl, as PEM and as DER, and an RSA key's DER.
struct Keys {
  // Holds the key files for as long as the struct lives; the tests themselves use only the strings
  // read from them.
  testsupport::TempDir tmp;
  std::string pem, der, rsa_der, error;
  // A constructor cannot return a failure, so it is left in error and the strings stay empty. Each
  // test must assert that error is empty before using the keys.
  Keys() {
    const std::string d = tmp.path();
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"openssl", "genpkey", "-algorithm", "ed25519", "-out", d + "/k"},
             {"openssl", "pkey", "-in", d + "/k", "-pubout", "-out", d + "/k.pem"},
             {"openssl", "pkey", "-in", d + "/k", "-pubout", "-outform", "DER", "-out",
              d + "/k.der"},
             {"openssl", "genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
              d + "/r"},
             {"openssl", "pkey", "-in", d + "/r", "-pubout", "-outform", "DER", "-out",
              d + "/r.der"}}) {
      // The commands run in list order because the later ones read the private keys, k and r, that
      // the earlier ones write.
      auto run = testsupport::RunProgram(argv);
      if (!run || run->exit_status != 0) {
        error = "openssl failed: " + argv[1];
        return;
      }
    }
    pem = filex::ReadFile(d + "/k.pem").value_or("");
    der = filex::ReadFile(d + "/k.der").value_or("");
    rsa_der = filex::ReadFile(d + "/r.der").value_or("");
  }
};

// Puts a '\r' before each '\n', turning openssl's line ends into CR LF; "a\nb" becomes "a\r\nb".
std::string CRLF(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Runs UpdaterPublicKeyConfigured over each accepted form and its near misses, most of them
// derived from one fresh key so that a single change decides the outcome.
TEST(UpdaterBootstrap, UsableKeys) {
  Keys keys;
  ASSERT_EQ(keys.error, "");
  // An Ed25519 SubjectPublicKeyInfo is a 12-byte header and the 32 key bytes. The edits below rely
  // on the key being the last 32 bytes.
  ASSERT_EQ(keys.der.size(), 44u);
  std::string other_label = keys.pem;
  other_label.replace(other_label.find("PUBLIC KEY"), 10, "PRIVATE KEY");
  // The header's label no longer contains "PUBLIC KEY" after the first replacement, so rfind lands
  // on the end line. Both lines then agree, and the label alone is the reason for refusal.
  other_label.replace(other_label.rfind("PUBLIC KEY"), 10, "PRIVATE KEY");
  std::string zero_der = keys.der;
  // Clears only the key bytes and keeps the header, so the DER still parses and the refusal comes
  // from the non-zero test.
  std::fill(zero_der.end() - 32, zero_der.end(), '\0');
  std::string line_end_der = keys.der;
  // Makes the key's own last byte look like white space, the case that trimming from the back
  // would break.
  line_end_der.back() = '\n';
  struct Case {
    const char* name;
    std::string key;
    bool usable;
  } cases[] = {
      {"PEM with CR LF and a trailing line end", CRLF(keys.pem), true},
      {"PEM after a comment line", "# the release key\n" + keys.pem, true},
      {"PEM followed by a second block", keys.pem + keys.pem, false},
      {"PEM with another label", other_label, false},
      {"DER", keys.der, true},
      {"DER within white space", " " + keys.der + "\n", true},
      {"DER ending in a line-end byte, within white space", " " + line_end_der + "\n", true},
      {"DER of an all-zero key", zero_der, false},
      {"DER of an RSA key", keys.rsa_der, false},
      {"32 raw bytes", std::string(31, '\x01') + "\x7f", true},
      {"32 zero bytes", std::string(32, '\0'), false},
      {"placeholder text", "PLACEHOLDER", false},
      {"placeholder inside PEM", keys.pem + "PLACEHOLDER", false},
      {"32 zero digits", std::string(32, '0'), false},
      {"empty", "", false},
      {"white space", " \r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(UpdaterPublicKeyConfigured(c.key), c.usable) << c.name;
}

// A provider that answers with the release it is given.
class StubProvider : public updater::Provider {
 public:
  explicit StubProvider(base::Result<std::optional<updater::Release>> answer)
      : answer_(std::move(answer)) {}
  std::string Name() const override { return "stub"; }
  base::Result<std::optional<updater::Release>> Check(const base::Context&,
                                                      const updater::CheckRequest&) override {
    // Returns a copy, so repeated calls give the same answer.
    return answer_;
  }
  base::Status Download(const base::Context&, const updater::Release&, const std::string&,
                        const updater::ByteProgress&) override {
    return base::Ok();
  }

 private:
  base::Result<std::optional<updater::Release>> answer_;
};

// Builds a release whose digest and signature are filler of the given lengths. That is enough
// because the wrapper looks at names and sizes, not at contents.
updater::Release Signed(std::string digest_alg, size_t digest, std::string sig_alg, size_t sig) {
  updater::Release r;
  r.version = "1.0.0";
  r.verification = updater::Release::Verification{std::move(digest_alg), std::string(digest, 'd'),
                                                  std::move(sig_alg), std::string(sig, 's')};
  return r;
}

// Feeds the wrapper one inner answer per case. The refused releases each break one requirement, so
// the expected message shows which check stopped them.
TEST(UpdaterBootstrap, ReleasesPassOnlySigned) {
  const std::string kDigest = "updater: release is missing required SHA256 digest verification";
  const std::string kSignature =
      "updater: release is missing required Ed25519 signature verification";
  updater::Release unsigned_release;
  unsigned_release.version = "1.0.0";
  struct Case {
    const char* name;
    base::Result<std::optional<updater::Release>> inner;
    std::string want_error;  // empty: passed on as it came
  } cases[] = {
      {"capitals", std::optional(Signed("SHA256", 32, "Ed25519", 64)), ""},
      {"no release", std::optional<updater::Release>(), ""},
      {"no verification", std::optional(unsigned_release), kDigest},
      {"short digest", std::optional(Signed("sha256", 31, "ed25519", 64)), kDigest},
      {"other digest", std::optional(Signed("sha512", 32, "ed25519", 64)), kDigest},
      {"63-byte signature", std::optional(Signed("sha256", 32, "ed25519", 63)), kSignature},
      {"inner error", base::Fail("selfupdate: feed unreachable"), "selfupdate: feed unreachable"},
  };
  for (auto& c : cases) {
    // The stub gets a copy, leaving c.inner intact for the comparison below.
    RequiredSignatureProvider wrapper(std::make_shared<StubProvider>(c.inner));
    auto got = wrapper.Check(base::Context::Background(), {});
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      // Compares only whether there is a release, which also covers the case where none was found
      // and that is no error.
      EXPECT_EQ(got->has_value(), c.inner->has_value()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want_error) << c.name;
    }
  }
  // Without an inner provider the wrapper still has a name, but Check and Download fail rather
  // than dereference null.
  RequiredSignatureProvider empty(nullptr);
  EXPECT_EQ(empty.Name(), "required-signature");
  EXPECT_EQ(empty.Check(base::Context::Background(), {}).error().message(),
            "updater: required signature provider is not configured");
  // The path is never touched, as the refusal comes before any download.
  EXPECT_EQ(
      empty.Download(base::Context::Background(), {}, "/nonexistent", nullptr).error().message(),
      "updater: required signature provider is not configured");
}

// Does nothing; it exists so that the test can recognise the very object InitUpdater returns.
class Control : public updatersvc::ProviderControl {
 public:
  void SetTargetVersion(std::string_view) override {}
};

// Each case but the first fails at one gate of InitUpdater; a refusal must return null and also
// leave the updater uninitialised.
TEST(UpdaterBootstrap, InitialisesTheUpdaterOnlyForAReleaseWithAKey) {
  Keys keys;
  ASSERT_EQ(keys.error, "");
  const auto control = std::make_shared<Control>();
  int built = 0;
  // Starts as true so that a later false can only have been written by the factory.
  bool got_progress = true;
  FeedProviderFactory factory = [&](const FeedProviderOptions& o) -> base::Result<FeedProvider> {
    built++;
    got_progress = static_cast<bool>(o.progress);
    EXPECT_EQ(o.public_key, keys.pem) << "the key as built in, untrimmed";
    return FeedProvider{std::make_shared<StubProvider>(std::optional<updater::Release>()), control};
  };
  // Does not count in built, so the count is checked only for cases that should stop before any
  // factory call.
  auto failing = [](const FeedProviderOptions&) -> base::Result<FeedProvider> {
    return base::Fail("selfupdate: bad base URL");
  };
  updater::Install install{"/opt/fenwyr/fenwyr", ""};
  struct Case {
    const char* name;
    std::string version, key;
    bool factory_fails;
    bool ready;
  } cases[] = {
      {"release with a key", "0.9.0", keys.pem, false, true},
      {"development version", "dev", keys.pem, false, false},
      {"no key", "0.9.0", "", false, false},
      {"provider refused", "0.9.0", keys.pem, true, false},
  };
  for (const auto& c : cases) {
    // A new updater for each case, so that Initialized() cannot carry over from the one before.
    updater::Updater u({.install = install, .quit = nullptr});
    built = 0;
    // The address only travels in the options; neither factory reads it, so nothing is contacted.
    auto got = InitUpdater(&u, c.version, "http://127.0.0.1:1", c.key, nullptr,
                           c.factory_fails ? FeedProviderFactory(failing) : factory);
    EXPECT_EQ(got != nullptr, c.ready) << c.name;
    EXPECT_EQ(u.Initialized(), c.ready) << c.name;
    if (c.ready) {
      // Compares pointers: the control must be the factory's own object, not a wrapper like the
      // one put around the provider.
      EXPECT_EQ(got, control) << c.name;
      EXPECT_FALSE(got_progress) << "no progress operation given, none handed on";
      EXPECT_EQ(u.CurrentVersion(), c.version);
    }
    // The version and the key are judged before the factory is called, so either failure must
    // leave the count at 0.
    if (!UpdaterVersionConfigured(c.version) || c.key.empty()) {
      EXPECT_EQ(built, 0) << c.name;
    }
  }
  // A null updater is refused even when the version and the key are good.
  EXPECT_EQ(InitUpdater(nullptr, "0.9.0", "", keys.pem, nullptr, factory), nullptr);
  EXPECT_EQ(ProgressPercent(5, 0), 0);
  EXPECT_EQ(ProgressPercent(150, 100), 150);
}

}  // namespace
}  // namespace fenwyr::app
