/*
 * Hands encoded messages to a node process and collects its answers through two files in a fresh
 * temporary directory. RoundTrip writes one JSON line per case, has Run start the process and wait
 * for it, then parses one JSON line per answer. Answers carry no identifier, so they are matched
 * to cases by position, with only their number checked.
 */
#include "tests/protopeer/peer_codec.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/ids.h"
#include "internal/base/json.h"

extern char** environ;

namespace fenwyr::protopeer {
namespace {

// Runs argv with stdin and stdout bound to files; returns the exit status.
base::Result<int> Run(const std::vector<std::string>& argv, const std::string& in_path,
                      const std::string& out_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard error is not redirected, so what node writes there goes wherever the test's own does.
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program. It returns the
  // error number instead of setting errno, hence the use of rc below.
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Fail(base::ErrnoError("protopeer: spawn node", rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(base::ErrnoError("protopeer: wait", errno));
  }
  // Real exit statuses run from 0 to 255, so -1 marks a child ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

base::Result<std::vector<CodecAnswer>> RoundTrip(const std::vector<CodecCase>& cases) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "protopeer-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr)
    return base::Fail(base::ErrnoError("protopeer: mkdtemp", errno));
  const std::filesystem::path dir = tmpl;
  const std::string in_path = dir / "in.jsonl";
  const std::string out_path = dir / "out.jsonl";
  {
    // The enclosing scope closes this stream, which flushes the last lines to the file before node
    // opens it.
    std::ofstream in(in_path);
    for (const auto& c : cases) {
      in << base::WriteJSON(base::Json{{"type", c.type}, {"hex", base::HexEncode(c.bytes)}})
         << "\n";
    }
  }
  auto rc = Run({FENWYR_NODE, FENWYR_PEER_CODEC, FENWYR_PEER_GEN_DIR}, in_path, out_path);
  std::ifstream out_file(out_path);
  std::stringstream text;
  text << out_file.rdbuf();
  // The output is already in memory, so the directory can go before the checks, and the returns
  // below need no clean-up of their own.
  std::filesystem::remove_all(dir);
  if (!rc) return base::Fail(rc.error());
  if (*rc != 0) return base::Fail("protopeer: node exited with " + std::to_string(*rc));

  std::vector<CodecAnswer> answers;
  std::string line;
  while (std::getline(text, line)) {
    if (line.empty()) continue;
    auto doc = base::ParseJSON(line);
    if (!doc) return base::Fail(doc.error());
    CodecAnswer a;
    // A decode failure belongs to its own case and travels in the answer; it does not fail the
    // whole call.
    if (doc->contains("error")) {
      a.error = (*doc)["error"].get<std::string>();
    } else {
      auto bytes = base::HexDecode((*doc)["hex"].get<std::string>());
      if (!bytes) return base::Fail("protopeer: bad hex from node: " + line);
      a.bytes = std::move(*bytes);
      for (const auto& name : (*doc)["set"]) a.set.push_back(name.get<std::string>());
    }
    answers.push_back(std::move(a));
  }
  if (answers.size() != cases.size()) {
    return base::Fail("protopeer: " + std::to_string(answers.size()) + " answers for " +
                      std::to_string(cases.size()) + " cases");
  }
  return answers;
}

}  // namespace fenwyr::protopeer
