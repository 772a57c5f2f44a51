#pragma once

// Output pipelines: named capture files of one session, condensed on request by a small filter
// language ("grep -i x | head -n 20 | uniq").
//
// The files live in a folder of the user's own: $XDG_RUNTIME_DIR/fenwyr-pipeline/<session> when
// the runtime directory is the user's, else <temp>/fenwyr-pipeline-<uid>/<session>. Each folder
// is made owner-only and checked (a directory, not a link, owned by this user, no access for
// others) before it is used, and capture files are opened without following links, so another
// local user can neither read the captures nor redirect them.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace fenwyr::agentsvc::runtimetools {

struct FilterOp {
  std::string op;  // grep, head, tail or dedup
  std::string pattern;
  bool ignore_case = false;
  bool invert = false;  // grep -v: keep the lines that do not match
  int64_t lines = 0;    // head and tail; 0 or less means 50

  bool operator==(const FilterOp&) const = default;
};

struct PipelineFilter {
  std::vector<FilterOp> operations;
};

// The words of one rule stage: blanks separate words, quotes group and are dropped.
std::vector<std::string> TokenizeRule(std::string_view stage);
// The operations of a rule; stages it does not know are left out.
PipelineFilter ParsePipelineRule(std::string_view rule);
// The text through the filter, line by line.
std::string ApplyFilter(std::string_view text, const PipelineFilter& filter);
std::vector<std::string> ApplyOp(std::vector<std::string> lines, const FilterOp& op);
// The non-empty lines holding any "|"-separated alternative of `pattern` (or, inverted, none).
std::vector<std::string> FilterGrep(const std::vector<std::string>& lines, std::string_view pattern,
                                    bool ignore_case, bool invert = false);

// The folder under which the pipelines of every session live, made and checked; `base_dir`
// replaces the runtime or temporary directory (tests).
base::Result<std::string> PipelineBaseDir(const std::string& base_dir = "");

// The capture files of one session. Used by one task at a time.
class PipelineManager {
 public:
  // Makes the session's folder (owner-only) under PipelineBaseDir; "pipeline: mkdir: %w".
  static base::Result<std::shared_ptr<PipelineManager>> New(const std::string& session_id,
                                                            const std::string& base_dir = "");
  ~PipelineManager();

  // Registers the label and creates its empty capture file; returns its path.
  base::Result<std::string> StartPipeline(const std::string& label);
  base::Status AppendToPipeline(const std::string& label, std::string_view text);
  // The capture file's text through the filter; the pipeline stays registered.
  base::Result<std::string> EndPipeline(const std::string& label, const PipelineFilter& filter);
  // The head of the capture file, or "".
  std::string Preview(const std::string& label, int64_t limit);
  // Removes the folder with every capture file and forgets the pipelines.
  void Cleanup();

  const std::string& dir() const { return dir_; }

 private:
  struct State {
    std::string label;
    std::string file_path;
    int64_t lines_count = 0;
  };
  PipelineManager(std::string session_id, std::string dir)
      : session_id_(std::move(session_id)), dir_(std::move(dir)) {}
  std::string session_id_;
  std::string dir_;
  std::map<std::string, State> pipelines_;
};

// The label with every character other than ASCII letters, digits, "-" and "_" as one "-".
std::string SafeLabel(std::string_view label);

}  // namespace fenwyr::agentsvc::runtimetools
