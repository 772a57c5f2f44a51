#!/bin/sh
# Writes the made-up corpus and prints how much of it the redaction catches.
# Usage: bench/redact/run.sh [build-dir]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
corpus=$build/bench/redact/corpus.json
mkdir -p "$(dirname "$corpus")"
python3 "$here/gen_corpus.py" > "$corpus"
"$build/bench/redact/fenwyr_redact_recall" "$corpus"
