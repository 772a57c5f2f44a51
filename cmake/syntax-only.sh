#!/bin/sh
# Compiler launcher of a target that is only checked (FENWYR_BENCHMARKS_SYNTAX_ONLY): the compiler
# parses and checks the source and generates no code; an empty object then stands for the check
# done, so that the build does not repeat it until the source or a header it reads changes (the
# dependency file is written all the same).
out=
prev=
for arg in "$@"; do
  if [ "$prev" = -o ]; then out=$arg; fi
  prev=$arg
done
"$@" -fsyntax-only && : >"$out"
