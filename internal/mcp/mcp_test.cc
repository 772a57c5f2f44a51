#include <gtest/gtest.h>
TEST(McpPlaceholder, Builds) {}
