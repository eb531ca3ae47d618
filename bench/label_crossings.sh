#!/usr/bin/env bash
# Draws the thirty hub and the thirty nest flowcharts of orvex_layout_bench (--write; see
# bench/layout_bench.cpp) with orvex_layout_render and reports, per family, what
# bench/svg_geometry.py reads from the drawings: the edge labels, the labels whose box an edge
# other than their own runs through, and the edges through a node other than their ends; and the
# drawings the application would refuse for their size (a side over 16,384 units or an area over
# 32 megapixels), with the largest area. A measurement, not a test.
#
# usage: bench/label_crossings.sh [build-dir]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
bench="$build/bench/orvex_layout_bench"
render="$build/bench/orvex_layout_render"
for program in "$bench" "$render"; do
  [ -x "$program" ] || { echo "bench/label_crossings.sh: $program is not built" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-label-crossings-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$bench" --write "$work"

printf '%-6s %6s %7s %7s %8s %9s %8s\n' family drawn labels crossed through too_large largest_MP
for family in hub nest; do
  drawn=0 labels=0 crossed=0 through=0 large=0 largest=0
  for source in "$work/counted-$family"-s*.mmd; do
    if ! "$render" "$source" >"$work/drawing.svg" 2>"$work/stderr.log"; then
      echo "$(basename "$source"): $(head -1 "$work/stderr.log")" >&2
      continue
    fi
    read -r _ _ thru _ lbl lx < <(python3 "$root/bench/svg_geometry.py" "$work/drawing.svg")
    read -r w h < <(sed -n 's/^<svg width="\([0-9.]*\)" height="\([0-9.]*\)".*/\1 \2/p' "$work/drawing.svg")
    drawn=$((drawn + 1)) labels=$((labels + lbl)) crossed=$((crossed + lx)) through=$((through + thru))
    read -r large largest < <(awk -v w="$w" -v h="$h" -v large="$large" -v largest="$largest" 'BEGIN {
      area = w * h / 1e6
      print large + (w > 16384 || h > 16384 || area > 32), (area > largest ? area : largest) }')
  done
  printf '%-6s %6d %7d %7d %8d %9d %8.1f\n' "$family" "$drawn" "$labels" "$crossed" "$through" "$large" "$largest"
done
