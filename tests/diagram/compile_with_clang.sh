#!/usr/bin/env bash
# Compiles every source of the diagram and layout libraries with clang (syntax and semantics, no
# code), so that code GCC accepts but the standard does not (an incomplete type in a standard
# container, say) is caught here. Usage: compile_with_clang.sh CLANGXX SRC_DIR GENERATED_DIR
set -euo pipefail
clang=$1 src=$2 generated=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The standard and fmt headers once, as a precompiled header.
printf '#include <%s>\n' algorithm functional map optional string unordered_map variant vector \
  fmt/format.h > "$work/common.h"
"$clang" -std=c++20 -x c++-header "$work/common.h" -o "$work/common.h.pch"
find "$src/diagram" "$src/layout" -name '*.cpp' -print0 |
  xargs -0 -P 2 -n 8 "$clang" -std=c++20 -fsyntax-only -include-pch "$work/common.h.pch" \
    -I"$src" -I"$generated"
