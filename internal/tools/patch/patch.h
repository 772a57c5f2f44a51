#pragma once

// Unified diffs applied to one file's content the way `git apply` places them: a hunk lands where
// its context matches exactly, searching outward from the line its new numbers give when the
// context has moved; a hunk that starts at line 1 matches only at the top of the file and one
// without trailing context only at its end; no hunk matches lines an earlier one wrote. The hunks
// of a zero-context diff go where their old numbers say (as with --unidiff-zero). A patch whose
// only hunk has no context and starts at the top (old start 0, or old start 1 with at least one
// old line: "@@ -0,0", "@@ -1,n") is a whole-file diff and matches the whole file or nothing, so
// a new file's patch applies only to an empty file; the same hunk beside a second one, or with
// context, is placed like any other. git apply --unidiff-zero would take such a lone hunk as an
// edit of the top lines, which the patch alone cannot tell from a whole-file diff: its refusal
// says so and asks for the hunk with context. A patch that does not apply changes nothing and
// names the failing hunk.

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fenwyr::patch {

// The content with every hunk of `patch` applied. File headers and any text outside hunks are
// ignored; a patch without a hunk returns the content unchanged. Lines keep their bytes, so CRLF
// files take CRLF patches; "\ No newline at end of file" markers are honoured on both sides.
// A header's numbers above 2^31 make it invalid.
// Errors: "line %d: invalid hunk header: %q", "hunk @@ -a,b +c,d @@: <reason>".
base::Result<std::string> Apply(std::string_view content, std::string_view patch);

}  // namespace fenwyr::patch
