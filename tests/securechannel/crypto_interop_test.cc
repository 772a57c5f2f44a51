// The secure channel's primitives against node's crypto, an independent implementation.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "internal/base/ids.h"
#include "internal/base/json.h"
#include "internal/utils/cryptox/cryptox.h"
#include "shared/crypto/crypto.h"
#include "tests/securechannel/node_run.h"
#include "tests/support/support.h"

namespace fenwyr::securechannel_test {
namespace {

std::string Hex(std::string_view b) { return base::HexEncode(b.data(), b.size()); }

// Takes valid hex only, as value() is called without a check; its input here is node's output.
std::string Unhex(std::string_view hex) { return base::HexDecode(hex).value(); }

// The fields follow the argument order of crypto::SignBody, and the braced rows below depend on
// that order.
struct MacCase {
  std::string key, body, session_id;
  uint64_t seq;
  int64_t ts;
  std::string nonce;
};

// Everything goes through a single node run: the inputs are gathered into one JSON file, the
// script answers with one JSON document, and the results are compared by name and index.
TEST(CryptoInteropTest, AgreesWithNodeCrypto) {
  auto pair = crypto::GenerateKeyPair();
  ASSERT_TRUE(pair);
  const std::string cn = *crypto::GenerateNonce();
  const std::string sn = "server-nonce-of-any-length";
  const std::string sid = "sess-\xc3\xa9-1";  // non-ASCII session ids enter as UTF-8 bytes

  const std::string k(32, '\x11');
  const std::string nonce = *crypto::GenerateNonce();
  std::vector<MacCase> macs = {
      {k, "\x0a\x02\x08\x01", "sid", 1, 1700000000000, nonce},
      {k, "", "", 0, 0, ""},  // empty nonce is left out of the MAC
      {k, std::string(1000, '\xff'), sid, UINT64_MAX, INT64_MIN, nonce},
      {std::string(32, '\x00'), "b", "s", 0x0102030405060708ull, -1, nonce},
      // Keys of other lengths: short, one whole hash block, and longer ones hashed first.
      {"k", "b", "s", 1, 2, nonce},
      {std::string(64, '\x22'), "b", "s", 1, 2, nonce},
      {std::string(65, '\x22'), "b", "s", 1, 2, nonce},
      {std::string(200, '\x33'), std::string(130, 'b'), "s", 1, 2, nonce},
      // Session ids around the length where the MAC input stops being assembled in one piece.
      {k, "b", std::string(96, 's'), 3, 4, nonce},
      {k, "b", std::string(97, 's'), 3, 4, nonce},
      {k, "b", std::string(300, 's'), 3, 4, nonce},
  };
  // Every place the input can end within a hash block, and body lengths around whole blocks.
  for (size_t body_len = 0; body_len <= 200; ++body_len) {
    // These 201 cases follow the 11 fixed ones, so a failure at "mac case" i, with i of 11 or
    // more, has a body of i - 11 bytes. The length also serves as sequence number and fill byte,
    // which makes each case differ in more than its length.
    macs.push_back(
        {k, std::string(body_len, static_cast<char>(body_len)), "sid", body_len, 5, nonce});
  }

  const std::string aes_key = *cryptox::NewKey();
  const std::string plaintexts[] = {"", "x", R"({"user_id":"u","access_jwt":"a.b.c"})",
                                    std::string(5000, 'z')};
  std::vector<std::string> blobs;
  for (const auto& p : plaintexts) blobs.push_back(*cryptox::SealWithKey(aes_key, p));

  base::Json in = base::Json::object();
  // Only the public half leaves the test. Node answers with a public key of its own, and each side
  // works out the shared secret separately.
  in["client_pub"] = Hex(pair->public_key);
  in["client_nonce"] = Hex(cn);
  in["server_nonce"] = Hex(sn);
  in["session_id"] = sid;
  in["mac_cases"] = base::Json::array();
  for (const auto& m : macs) {
    // Sequence and time travel as decimal strings because a JavaScript number is exact only up to
    // 2^53, and the cases include UINT64_MAX and INT64_MIN. Raw bytes travel as hex because JSON
    // text cannot carry arbitrary bytes; the session id is valid UTF-8 and goes as it is.
    in["mac_cases"].push_back({{"key", Hex(m.key)},
                               {"body", Hex(m.body)},
                               {"session_id", m.session_id},
                               {"seq", std::to_string(m.seq)},
                               {"ts", std::to_string(m.ts)},
                               {"nonce", Hex(m.nonce)}});
  }
  in["aes_key"] = Hex(aes_key);
  in["aes_blobs"] = base::Json::array();
  for (const auto& b : blobs) in["aes_blobs"].push_back(Hex(b));
  in["aes_plaintexts"] = base::Json::array();
  for (const auto& p : plaintexts) in["aes_plaintexts"].push_back(Hex(p));

  char tmpl[] = "/tmp/crypto-interop-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before node opens it. The descriptor from mkstemp served only to create the file under
  // a unique name.
  std::ofstream(tmpl) << in.dump();
  auto out = RunNode({testsupport::PeerDir() + "/crypto-vectors.mjs", tmpl});
  ::unlink(tmpl);
  ASSERT_TRUE(out) << out.error().message();
  auto doc = base::ParseJSON(*out);
  ASSERT_TRUE(doc) << *out;

  // Combines our private key with node's public key; the result must equal the secret node derived
  // from the opposite halves.
  auto shared = crypto::ComputeSharedSecret(pair->private_key.view(),
                                            Unhex((*doc)["server_pub"].get<std::string>()));
  ASSERT_TRUE(shared);
  EXPECT_EQ(Hex(shared->view()), (*doc)["shared"].get<std::string>());
  auto key = crypto::DeriveSessionKey(shared->view(), cn, sn, sid);
  ASSERT_TRUE(key);
  EXPECT_EQ(Hex(key->view()), (*doc)["session_key"].get<std::string>());

  // Results are matched by position, so the script has to answer in the order of mac_cases.
  for (size_t i = 0; i < macs.size(); ++i) {
    const auto& m = macs[i];
    EXPECT_EQ(Hex(crypto::SignBody(m.key, m.body, m.session_id, m.seq, m.ts, m.nonce)),
              (*doc)["macs"][i].get<std::string>())
        << "mac case " << i;
  }
  // Covers both directions: "opened" is what node decrypted from our blobs, "sealed" is what node
  // encrypted for us to open. Plaintexts are compared, not ciphertexts.
  for (size_t i = 0; i < std::size(plaintexts); ++i) {
    EXPECT_EQ((*doc)["opened"][i].get<std::string>(), Hex(plaintexts[i]))
        << "node opens our blob " << i;
    auto opened = cryptox::OpenWithKey(aes_key, Unhex((*doc)["sealed"][i].get<std::string>()));
    ASSERT_TRUE(opened) << "we open node's blob " << i;
    EXPECT_EQ(*opened, plaintexts[i]);
  }
}

}  // namespace
}  // namespace fenwyr::securechannel_test
