#!/usr/bin/env bash
# Draws the random layered graphs of orvex_layout_bench (100, 1,000 and 3,000 nodes, with
# subgraphs and labels) as whole processes, once with the diagram renderer (Mermaid text to SVG)
# and once with Graphviz dot (dot -Tsvg, Debian's graphviz, which scripts/bootstrap installs), and
# reports the wall time (the best of a few runs) and the peak resident memory of each, with the
# ratios. A measurement, not a test.
#
# usage: bench/layout_vs_dot.sh [build-dir] [runs]
#   build-dir  default: build-o3 (a Release build: orvex_layout_bench must be built there)
#   runs       default: 3
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-o3}" && pwd)
runs=${2:-3}
bench="$build/bench/orvex_layout_bench"
[ -x "$bench" ] || { echo "bench/layout_vs_dot.sh: $bench is not built" >&2; exit 1; }
command -v dot >/dev/null || { echo "bench/layout_vs_dot.sh: dot not found (scripts/bootstrap installs graphviz)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "bench/layout_vs_dot.sh: /usr/bin/time not found" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-layout-vs-dot-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$bench" --write "$work"

# best_of CMD...: prints "seconds max_rss_kib" of the fastest of $runs runs.
best_of() {
  local best="" rss=""
  for _ in $(seq "$runs"); do
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" > /dev/null
    read -r seconds kib < "$work/time"
    if [ -z "$best" ] || awk "BEGIN{exit !($seconds < $best)}"; then best=$seconds; fi
    if [ -z "$rss" ] || [ "$kib" -gt "$rss" ]; then rss=$kib; fi
  done
  echo "$best $rss"
}

printf '%-7s %12s %12s %8s %14s %14s %8s\n' nodes orvex_s dot_s ratio orvex_MiB dot_MiB ratio
for n in 100 1000 3000; do
  read -r ot om < <(best_of "$bench" --render "$work/graph-$n.mmd")
  read -r dt dm < <(best_of dot -Tsvg "$work/graph-$n.dot")
  awk -v n="$n" -v ot="$ot" -v dt="$dt" -v om="$om" -v dm="$dm" 'BEGIN {
    printf "%-7s %12.2f %12.2f %8.2f %14.1f %14.1f %8.2f\n", n, ot, dt, (dt > 0 ? ot / dt : 0),
      om / 1024, dm / 1024, (dm > 0 ? om / dm : 0) }'
done
