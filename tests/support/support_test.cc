#include "tests/support/support.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

namespace fenwyr::testsupport {
namespace {

TEST(NodeProcessTest, ReadyLineThenKilledWithItsGroup) {
  TempDir dir;
  std::string script = dir.path() + "/peer.mjs";
  std::ofstream(script) << "console.log('starting');\n"
                           "console.log('PORT ' + process.argv[2]);\n"
                           "setInterval(() => {}, 1000);\n";
  pid_t pid;
  {
    auto p = NodeProcess::Start(script, {"4321"});
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ((*p)->ready_line(), "PORT 4321");
    EXPECT_EQ((*p)->Port(), 4321);
    pid = (*p)->pid();
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: the pid no longer names a process of ours
}

TEST(NodeProcessTest, ExitBeforeReadyIsAnError) {
  TempDir dir;
  std::string script = dir.path() + "/bad.mjs";
  std::ofstream(script) << "console.log('no port today');\n";
  auto p = NodeProcess::Start(script, {});
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message().find("exited before its ready line"), std::string::npos)
      << p.error().message();
}

}  // namespace
}  // namespace fenwyr::testsupport
