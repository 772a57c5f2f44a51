/*
 * Builds files on disk, reads them back and runs programs, so that a test can lay out a tree, let
 * the code under test work on it and look at the result. The helpers are free functions that share
 * no state. Those that read or run report trouble in what they return, such as an empty string, a
 * zero mode or an exit code of -1, and leave the assertion to the test. MakeProjectTree passes one
 * generator through SourceLikeText and on to its binaries, so the order of its calls decides every
 * file's content.
 */
#pragma once

// Fixtures for the checkpoint tests: a temporary project, file helpers and a way to run GNU tar.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "internal/storage/storage_testing.h"

extern char** environ;

namespace fenwyr::checkpoint::testing {

using storage::testing::TempDir;

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner block closes the stream, so the data is written out before the mode is set. The
    // separate chmod gives exactly `mode`: the umask does not cut it down, and a file that was
    // already there gets it too.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  ::chmod(path.c_str(), mode);
}

// Gives an empty string for a file that cannot be opened as well as for an empty one; use
// PathExists to tell them apart.
inline std::string ReadFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) == 0) out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // A read may return fewer bytes than asked, so it is repeated until the size taken from fstat is
  // reached.
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Drops the zero bytes left at the end when the file shrank or a read failed part way.
  out.resize(got);
  ::close(fd);
  return out;
}

// Empty when both files hold the same bytes, else where they first differ.
inline std::string CompareFiles(const std::string& a, const std::string& b) {
  int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  std::string verdict;
  if (fa < 0 || fb < 0) verdict = "cannot open";
  std::vector<char> ba(1 << 20), bb(1 << 20);
  // A failed open has already set the verdict, so the loop is not entered and no read is made on a
  // bad descriptor.
  for (long long offset = 0; verdict.empty();) {
    ssize_t na = ::read(fa, ba.data(), ba.size());
    // The second file is asked for just as many bytes as the first gave. Once the first has ended,
    // a single byte shows whether the second goes on: with 3 and 5 equal-starting bytes, round one
    // matches 3, round two reads 0 against 1 and the verdict names offset 3.
    ssize_t nb =
        na <= 0 ? ::read(fb, bb.data(), 1) : ::read(fb, bb.data(), static_cast<size_t>(na));
    if (na <= 0 && nb <= 0) break;
    if (na != nb || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) {
      // The offset is where the block starts, not the differing byte itself.
      verdict = "differ in the block at " + std::to_string(offset);
    }
    offset += na;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return verdict;
}

// Looks at a link itself, not its target, and keeps the setuid, setgid and sticky bits. A missing
// path gives 0, just as a file without any permission does.
inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A link whose target is gone still counts as existing.
inline bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct RunResult {
  // Stays -1 when the pipe or the start of the program failed, and is -1 too when a signal ended
  // it.
  int exit_code = -1;
  std::string out;  // standard output and standard error together
};

// Runs a program (argv, no shell) in `cwd` and waits for it.
inline RunResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd = "") {
  RunResult r;
  int pipefd[2];
  // Close-on-exec keeps both pipe ends out of the child, except for the copies dup2 makes as
  // descriptors 1 and 2, which do not inherit the flag.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  // Takes effect in the child only, so the test's own working directory stays as it is.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // These pointers lead into the strings of `argv`, which must hold at least the program's name;
  // the null added below ends the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  // The parent's write end had to be closed before this: while it is open, the read below would
  // never see the end of the output.
  if (rc == 0) {
    char buf[4096];
    // The output is drained before waitpid. A child that fills the pipe blocks until someone
    // reads, so waiting first could hang both sides.
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(pipefd[0]);
  return r;
}

// Source-like text: lines of words from a small vocabulary, so it compresses as code does.
inline std::string SourceLikeText(std::mt19937& rng, size_t bytes) {
  static const char* kWords[] = {"int",  "return", "value",     "const", "std::string", "if",
                                 "for",  "auto",   "result",    "error", "(",           ")",
                                 "{",    "}",      ";",         "0",     "1",           "config",
                                 "path", "size_t", "namespace", "=",     "+",           "->"};
  std::string s;
  // Whole lines are added until `bytes` is reached, so the text may run over by part of a line, at
  // most 120 bytes with ten of the longest word; 0 gives an empty string.
  s.reserve(bytes + 64);
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  while (s.size() < bytes) {
    for (int w = 0; w < 10; ++w) {
      s += kWords[pick(rng)];
      s += ' ';
    }
    s += '\n';
  }
  return s;
}

// The benchmarks' project: 10,000 files of about 100 MB, 9,900 source files of 2 to 8 KB in 100
// folders under src/ and 100 binaries of 500 KB under assets/.
inline void MakeProjectTree(const std::string& root) {
  // The constant seed gives the same tree on each run with the same standard library, which keeps
  // measurements comparable.
  std::mt19937 rng(42);
  // The remainder spreads the files evenly, 99 to a folder: f5 and f205 both land in src/m5. The
  // requested sizes run from 2000 to 7999 bytes.
  for (int i = 0; i < 9900; ++i) {
    WriteFile(root + "/src/m" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".cc",
              SourceLikeText(rng, 2000 + rng() % 6000));
  }
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 100; ++i) {
    std::string bin(500 << 10, '\0');
    // Random bytes hardly compress, in contrast to the source files.
    for (auto& c : bin) c = static_cast<char>(byte(rng));
    WriteFile(root + "/assets/b" + std::to_string(i) + ".bin", bin);
  }
}

}  // namespace fenwyr::checkpoint::testing
