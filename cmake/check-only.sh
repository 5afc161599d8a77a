#!/bin/sh
# Compiler launcher of the benchmarks in the test configuration: the compile command runs as a check
# only (-fsyntax-only: parsed, every template instantiated, no code made), and the object file it
# names is then created empty, so the build tool finds its output and rebuilds it only when a source
# or header changes (the dependency file is still written).
out=
prev=
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  prev=$arg
done
"$@" -fsyntax-only || exit
[ -n "$out" ] && : > "$out"
