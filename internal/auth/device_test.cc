#include "internal/auth/device.h"

#include <gtest/gtest.h>

namespace fenwyr::auth {
namespace {

TEST(DeviceTest, LabelAndFingerprint) {
  EXPECT_EQ(DeviceLabel("build-box"), "build-box (linux)");
  EXPECT_EQ(DeviceLabel(" \t"), "Fenwyr Client (linux)");
  EXPECT_EQ(DeviceLabel(""), "Fenwyr Client (linux)");
  // sha256sum of "fenwyr-client|linux|amd64|build-box" and of the same without the host.
  EXPECT_EQ(DeviceFingerprint("build-box"),
            "fe1eeb313af8e85850f83f5dc42666bd22fdea5530cab0d26fb11eb8d5125b53");
  EXPECT_EQ(DeviceFingerprint(""),
            "a941e012474434e607c1dcf5509c6e1a01c42159c342fb2dce086eaa78fb0848");
}

}  // namespace
}  // namespace fenwyr::auth
