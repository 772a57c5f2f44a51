/*
 * Checks what FindRunCalls takes out of inline scripts in several languages. Show turns a list of
 * calls into one line of text, so a table row can state names, shell or argv form, the computed
 * mark and the words in a single string. One test compares such rows with exact results; the other
 * feeds very large or unclosed scripts and checks just how many calls come back.
 */
#include "internal/services/agentsvc/danger/inline_code.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fenwyr::agentsvc::danger {
namespace {

// A '|' follows each word, so "[a b|]" is one word and "[a|b|]" two, and an empty word still
// shows. Each call ends in a space, which the wanted strings must have too; no calls give "".
std::string Show(const std::vector<RunCall>& calls) {
  std::string s;
  for (const auto& c : calls) {
    s += c.name + (c.shell ? " shell" : " argv") + (c.computed ? " computed" : "") + " [";
    for (const auto& w : c.words) s += w + "|";
    s += "] ";
  }
  return s;
}

TEST(FindRunCallsTest, LiteralAndComputedCommands) {
  struct Case {
    std::string interpreter;
    std::string code;
    std::string want;
  };
  // Calls are wanted in the order of their names in the script, so the outer os.system comes
  // before the os.popen in its arguments.
  const std::vector<Case> cases = {
      // Options of the call are no part of the command.
      {"python3", "import subprocess; subprocess.run('ls -l', shell=True, check=True)",
       "subprocess.run shell [ls -l|] "},
      {"python3", "import os; os.execvp('rm', ['rm', '-rf', 'x'])", "os.execvp argv [rm|-rf|x|] "},
      {"python3", "import subprocess as sp; sp.check_output(['git', 'status'])",
       "sp.check_output argv [git|status|] "},
      {"python3", "import os; os.system(f'rm -rf {d}')", "os.system shell computed [rm -rf {d}|] "},
      {"python3", "import os; os.system('rm -rf ' + d)", "os.system shell computed [rm -rf |] "},
      {"python3", "import os; os.system(\"echo \\\"a b\\\"\")", "os.system shell [echo \"a b\"|] "},
      // A call inside the arguments runs as well.
      {"python3", "import os; os.system(os.popen('cat cmd.txt').read())",
       "os.system shell computed [] os.popen shell [cat cmd.txt|] "},
      // Names that only look like calls: inside a string, of another module, a method.
      {"python3", "print('os.system(x)')", ""},
      {"python3", "import platform, asyncio; platform.system(); asyncio.run(main())", ""},
      {"php", "$pdo->exec('DELETE FROM t');", ""},
      {"node", "console.log(/a/.exec('abc'))", ""},
      {"perl", "open(F, '<', 'data.txt')", ""},
      {"perl", "open(my $f, '-|', 'ls', '-l')", "open argv [ls|-l|] "},
      {"perl", "open(F, \"make 2>&1 |\")", "open shell [make 2>&1 |] "},
      {"perl", "system \"rm -rf $ENV{HOME}\"", "system shell computed [rm -rf $ENV{HOME}|] "},
      {"perl", "print qx'ls $x'", "`…` shell [ls $x|] "},
      {"ruby", "system({'A' => '1'}, 'rm', '-rf', 'x', chdir: '/')", "system argv [rm|-rf|x|] "},
      {"ruby", "puts `ls #{dir}`", "`…` shell computed [ls #{dir}|] "},
      {"node", "const {spawn} = require('child_process'); spawn('rm', ['-rf', dir])",
       "spawn argv computed [rm|-rf|] "},
      {"lua", "os.execute[[rm -rf x]]", "os.execute shell [rm -rf x|] "},
      // The script's own interpreter is a known program.
      {"python3", "import subprocess, sys; subprocess.run([sys.executable, '-m', 'pip', 'list'])",
       "subprocess.run argv [python3|-m|pip|list|] "},
      {"node", "require('child_process').spawnSync(process.execPath, ['--version'])",
       "spawnSync argv [node|--version|] "},
      {"rscript", "system2('rm', c('-rf', 'x'))", "system2 argv [rm|-rf|x|] "},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed
  // interpreter and code tell which row it was.
  for (const auto& c : cases) {
    EXPECT_EQ(Show(FindRunCalls(c.interpreter, c.code)), c.want) << c.interpreter << " " << c.code;
  }
}

TEST(FindRunCallsTest, HostileScriptsAreBounded) {
  // Unclosed brackets and strings, deep nesting and endless calls end the reading, not the run.
  const std::string deep = "import os; os.system(" + std::string(100000, '[') + "'x'";
  // The unclosed call must still be reported, exactly once, and 100000 open brackets must not
  // exhaust the stack.
  EXPECT_EQ(FindRunCalls("python3", deep).size(), 1u);
  std::string many = "import os;";
  for (int i = 0; i < 10000; ++i) many += "os.system('ls');";
  // The script holds 10000 calls, so this passes only if the reader stops collecting at 64 or
  // sooner.
  EXPECT_LE(FindRunCalls("python3", many).size(), 64u);
  // Zero calls or one are both accepted.
  EXPECT_TRUE(FindRunCalls("perl", "system(\"unterminated").size() <= 1);
}

}  // namespace
}  // namespace fenwyr::agentsvc::danger
