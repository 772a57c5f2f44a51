// The reaper's own image: a small static program holding nothing of the client but its control
// socket, exec'd by the reaper right after the clone (reaper_linux.cc). Its arguments: "1" when
// it is the first process of a PID namespace, else "0"; the program's directory ("" for the
// client's); the number of places to try for the program, those places, then the program's
// arguments. The program's environment is its own.

#include <cstdlib>
#include <cstring>

#include "internal/utils/procx/child_linux.h"

namespace {

// The arguments copied out, and the place the kernel shows as this process's command line
// cleared past its name: a process listing, `pgrep -f` or `pkill -f` meets the program under its
// own command line only, never its reaper too.
char** TakeArguments(int argc, char** argv) {
  auto** copy = static_cast<char**>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(char*)));
  if (copy == nullptr) return nullptr;
  for (int i = 0; i < argc; ++i) {
    copy[i] = ::strdup(argv[i]);
    if (copy[i] == nullptr) return nullptr;
  }
  if (argc > 1) {
    char* end = argv[argc - 1] + std::strlen(argv[argc - 1]);
    std::memset(argv[1], 0, static_cast<size_t>(end - argv[1]));
  }
  return copy;
}

}  // namespace

int main(int argc, char** original, char** envp) {
  using fenwyr::procx::internal::ChildPlan;
  if (argc < 5) return 127;
  char** argv = TakeArguments(argc, original);
  if (argv == nullptr) return 127;
  const long count = std::strtol(argv[3], nullptr, 10);
  if (count < 1 || count > argc - 5) return 127;
  auto** candidates =
      static_cast<char**>(std::calloc(static_cast<size_t>(count) + 1, sizeof(char*)));
  if (candidates == nullptr) return 127;
  for (long i = 0; i < count; ++i) candidates[i] = argv[4 + i];
  const ChildPlan plan{candidates,
                       argv + 4 + count,
                       envp,
                       {fenwyr::procx::internal::kReaperIn, fenwyr::procx::internal::kReaperOut,
                        fenwyr::procx::internal::kReaperErr},
                       argv[2][0] != '\0' ? argv[2] : nullptr};
  fenwyr::procx::internal::ReaperMain(plan, argv[1][0] == '1');
}
