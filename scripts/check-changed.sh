#!/usr/bin/env bash
# Checks the C++ files a change touches: their format against .clang-format, and clang-tidy with
# the checks of .clang-tidy (scripts/clang-tidy.sh). Files nobody touched are left alone.
#
#   scripts/check-changed.sh [BASE]
#
# The change is everything between the merge base of HEAD and BASE and the working tree. BASE is
# by default the commit before HEAD, so CI checks the files of the last commit (of a whole branch
# when the last commit merges it); `scripts/check-changed.sh main` checks a branch before merging.
# A changed header is tidied through the source of the same name, or through a few sources that
# include it when there is none. Needs ./build's compile_commands.json (built when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR=${BUILD_DIR:-build}
BASE=${1:-HEAD~1}
FORMAT=${CLANG_FORMAT:-$(command -v clang-format-16 || command -v clang-format)}

# The packages' floors hold over the whole tree, whatever changed: an upward include is cheap to
# find and costly to leave.
floors=0
node scripts/check-floors.mjs || floors=1

if ! git rev-parse -q --verify "$BASE^{commit}" >/dev/null; then
  echo "check-changed: no $BASE in this checkout (a shallow clone?): nothing to compare with"
  exit "$floors"
fi
merge_base=$(git merge-base HEAD "$BASE")
mapfile -t changed < <(git diff --name-only --diff-filter=ACMR "$merge_base" -- \
  '*.cc' '*.h' | grep -v '^build' | sort -u)
if [ ${#changed[@]} -eq 0 ]; then
  echo "check-changed: no C++ file changed since ${merge_base:0:12}"
  exit "$floors"
fi
echo "check-changed: ${#changed[@]} C++ file(s) changed since ${merge_base:0:12}"

status=$floors
unformatted=()
for f in "${changed[@]}"; do
  if ! "$FORMAT" --dry-run --Werror --style=file "$f" >/dev/null 2>&1; then unformatted+=("$f"); fi
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "check-changed: not formatted as .clang-format says (run $(basename "$FORMAT") -i):"
  printf '  %s\n' "${unformatted[@]}"
  status=1
fi

if [ ! -f "$BUILD_DIR/compile_commands.json" ]; then
  ./scripts/build.sh
fi
# One entry per source, also where a unity build compiles them in batches.
SOURCE_DB=$(node scripts/source-db.mjs "$BUILD_DIR")
mapfile -t compiled < <(grep -o '"file": "[^"]*"' "$SOURCE_DB/compile_commands.json" |
  sed -e 's/^"file": "//' -e 's/"$//' -e "s|^$ROOT/||" | grep -v '^/' | sort -u)
is_compiled() { printf '%s\n' "${compiled[@]}" | grep -qxF "$1"; }
sources=()
for f in "${changed[@]}"; do
  case "$f" in
    *.cc) if is_compiled "$f"; then sources+=("$f"); fi ;;
    *.h)
      if is_compiled "${f%.h}.cc"; then
        sources+=("${f%.h}.cc")
      else
        # One includer shows the header's findings; a few cover what the first leaves out.
        n=0
        while IFS= read -r user; do
          if [ "$n" -lt 3 ] && is_compiled "$user"; then sources+=("$user") && n=$((n + 1)); fi
        done < <(git grep -l -F "#include \"$f\"" -- '*.cc' || true)
      fi
      ;;
  esac
done
if [ ${#sources[@]} -gt 0 ]; then
  mapfile -t sources < <(printf '%s\n' "${sources[@]}" | sort -u)
  # Findings count in the sources and in the changed headers, not in the headers they include.
  filter='^$'
  for f in "${changed[@]}"; do
    case "$f" in *.h) filter+="|^$ROOT/$(printf '%s' "$f" | sed 's/[.]/[.]/g')\$" ;; esac
  done
  echo "check-changed: clang-tidy over ${#sources[@]} source(s)"
  if ! HEADER_FILTER="$filter" ./scripts/clang-tidy.sh "${sources[@]}"; then status=1; fi
fi
exit "$status"
