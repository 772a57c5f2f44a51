/*
 * Pins the URL normaliser with one table of inputs and exact outcomes. Accepted inputs are
 * compared with the rebuilt URL and refused ones with the full error text, so rewording a message
 * breaks the test as surely as changing a rule.
 */
#include "internal/services/authsvc/server_url.h"

#include <gtest/gtest.h>

namespace fenwyr::authsvc {
namespace {

TEST(NormalizeServerURLTest, Table) {
  struct Case {
    const char* in;
    const char* want;  // normalised URL, or the error text
    bool ok;
  } cases[] = {
      {"https://api.example.com", "https://api.example.com", true},
      {"  https://api.example.com/  ", "https://api.example.com", true},
      {"https://api.example.com/v1//", "https://api.example.com/v1", true},
      {"https://api.example.com/#top", "https://api.example.com", true},
      {"HTTPS://Api.Example.com", "https://Api.Example.com", true},
      {"http://127.0.0.1:8876", "http://127.0.0.1:8876", true},
      {"http://[::1]:8876/", "http://[::1]:8876", true},
      {"https://h/base/?q=1", "https://h/base?q=1", true},
      {"https://user@h:443/p", "https://user@h:443/p", true},
      {"", "authsvc: server url is required", false},
      {" \t ", "authsvc: server url is required", false},
      {"api.example.com", "authsvc: invalid server url", false},
      {"localhost:8080", "authsvc: invalid server url", false},
      {"https://", "authsvc: invalid server url", false},
      {"https:///path", "authsvc: invalid server url", false},
      {"//api.example.com", "authsvc: invalid server url", false},
      {"https://a b.com", "authsvc: invalid server url", false},
      {"https://h:80x", "authsvc: invalid server url", false},
      {"https://h\n.com", "authsvc: invalid server url", false},
      {"1https://h", "authsvc: invalid server url", false},
      {"ftp://files.example.com", "authsvc: server url must start with http:// or https://", false},
      {"ws://h", "authsvc: server url must start with http:// or https://", false},
  };
  // The input is added to each failure message, since the cases have no names.
  for (const auto& c : cases) {
    auto got = NormalizeServerURL(c.in);
    if (c.ok) {
      // ASSERT rather than EXPECT, because reading the value of a failed result on the next line
      // would be invalid; it ends the whole table at that case.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error().message(), c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace fenwyr::authsvc
