#include "internal/auth/pkce.h"

#include <gtest/gtest.h>

namespace fenwyr::auth {
namespace {

bool IsBase64URL(const std::string& s) {
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

TEST(PKCETest, ChallengeIsTheS256TransformOfTheVerifier) {
  // RFC 7636, appendix B.
  EXPECT_EQ(ChallengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PKCETest, FreshUnpaddedValues) {
  auto a = GeneratePKCE();
  auto b = GeneratePKCE();
  ASSERT_TRUE(a && b);
  for (const auto* s : {&a->verifier, &a->challenge, &a->state}) {
    EXPECT_EQ(s->size(), 43u) << *s;
    EXPECT_TRUE(IsBase64URL(*s)) << *s;
  }
  EXPECT_EQ(a->challenge, ChallengeS256(a->verifier));
  EXPECT_NE(a->verifier, a->state);
  EXPECT_NE(a->verifier, b->verifier);
  EXPECT_NE(a->state, b->state);
}

TEST(PKCETest, Base64URLUsesTheURLAlphabet) {
  EXPECT_EQ(Base64URLEncode(std::string("\xfb\xff\xfe", 3)), "-__-");
  EXPECT_EQ(Base64URLEncode("a"), "YQ");
}

}  // namespace
}  // namespace fenwyr::auth
