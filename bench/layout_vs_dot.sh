#!/usr/bin/env bash
# Draws the random layered graphs of orvex_layout_bench (four families, 100, 1,000 and 3,000
# nodes, two seeds of the deep, the fan and the band family; see bench/layout_bench.cpp) as whole
# processes, once with the diagram renderer (Mermaid text to SVG, orvex_layout_render) and once
# with Graphviz dot (dot -Tsvg, Debian's graphviz, which scripts/bootstrap installs), each pinned
# to the same core, and reports for each graph:
#   - the processor time, user plus system (the best of a few runs; on a shared machine it moves
#     far less with the load than the wall time, which is printed too) and the peak resident
#     memory of each, with the ratios, as the kernel accounts them for the finished process
#     (orvex_run_measured, bench/run_measured.cpp: to the microsecond, where /usr/bin/time
#     rounds to 10 ms);
#   - the drawing's width and total edge length in node heights (_w, _len), ours and dot's with the
#     ratio, read from the two SVGs by bench/svg_geometry.py;
#   - the number of edges whose curve enters the box of a node other than its two ends (thru),
#     ours and dot's;
#   - the number of edge labels (lbl) and of labels whose box an edge other than their own runs
#     through (lx), ours and dot's (dot's box being its text's extent; see bench/svg_geometry.py).
# The load average is printed before and after, since the machine may be shared. A measurement,
# not a test.
#
# usage: bench/layout_vs_dot.sh [build-dir] [runs] [core]
#   build-dir  default: build-o3, a Release build where orvex_layout_bench, orvex_layout_render
#              and orvex_run_measured are built, configured file by file: cmake -S . -B build-o3 -G Ninja
#              -DCMAKE_BUILD_TYPE=Release -DORVEX_UNITY=OFF (a unity batch of the kit would link
#              the drawing program with libraries it never calls, curl and TLS among them, which
#              cost it 9 ms to start)
#   runs       default: 3
#   core       default: the last core; both programs run pinned to it
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-o3}" && pwd)
runs=${2:-3}
core=${3:-$(($(nproc) - 1))}
bench="$build/bench/orvex_layout_bench"
render="$build/bench/orvex_layout_render"
measured="$build/bench/orvex_run_measured"
for program in "$bench" "$render" "$measured"; do
  [ -x "$program" ] || { echo "bench/layout_vs_dot.sh: $program is not built" >&2; exit 1; }
done
command -v dot >/dev/null || { echo "bench/layout_vs_dot.sh: dot not found (scripts/bootstrap installs graphviz)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-layout-vs-dot-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$bench" --write "$work"

# best_of OUT CMD...: prints "cpu_seconds max_rss_kib wall_seconds" of the run with the least
# processor time of $runs runs (the largest peak seen) and leaves the drawing in OUT; prints
# "failed" when the program fails (dot gives up on some large graphs), its messages kept in
# $work/failures.log.
best_of() {
  local out=$1 best="" rss="" wall=""
  shift
  for _ in $(seq "$runs"); do
    local line cpu kib seconds
    if ! line=$("$measured" "$core" "$out" "$@" 2>"$work/stderr.log"); then
      cat "$work/stderr.log" >>"$work/failures.log"
      echo failed
      return 0
    fi
    read -r cpu kib seconds <<<"$line"
    if [ -z "$best" ] || awk "BEGIN{exit !($cpu < $best)}"; then best=$cpu; wall=$seconds; fi
    if [ -z "$rss" ] || [ "$kib" -gt "$rss" ]; then rss=$kib; fi
  done
  echo "$best $rss $wall"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)   (core $core, best of $runs)"
printf '%-16s %7s %7s %5s %6s %6s %8s %8s %5s %6s %6s %5s %8s %8s %5s %5s %5s %5s %5s %5s\n' graph ours_s dot_s \
  ratio wall_o wall_d ours_MiB dot_MiB ratio ours_w dot_w ratio ours_len dot_len ratio thru dot lbl lx dot
for family in graph deep-%s-s42 deep-%s-s7 fan-%s-s7 fan-%s-s11 band-%s-s3 band-%s-s5; do
  for n in 100 1000 3000; do
    # shellcheck disable=SC2059
    name=$(printf "${family/graph/graph-%s}" "$n")
    read -r ot om owall < <(best_of "$work/ours.svg" "$render" "$work/$name.mmd")
    read -r dt dm dwall < <(best_of "$work/dot.svg" dot -Tsvg "$work/$name.dot")
    read -r ow ol ox _ olabels olx < <(python3 "$root/bench/svg_geometry.py" "$work/ours.svg")
    if [ "$ot" = failed ]; then
      printf '%-16s the renderer failed\n' "$name"
      continue
    fi
    if [ "$dt" = failed ]; then
      # dot drew nothing: our figures alone, a dash for each of dot's and each ratio.
      awk -v name="$name" -v ot="$ot" -v om="$om" -v ow="$ow" -v ol="$ol" -v ox="$ox" -v owall="$owall" \
          -v olabels="$olabels" -v olx="$olx" 'BEGIN {
        printf "%-16s %7.3f %7s %5s %6.2f %6s %8.1f %8s %5s %6.0f %6s %5s %8.0f %8s %5s %5d %5s %5d %5d %5s  (dot failed)\n",
          name, ot, "-", "-", owall, "-", om / 1024, "-", "-", ow, "-", "-", ol, "-", "-", ox, "-", olabels, olx, "-" }'
      continue
    fi
    read -r dw dl dx _ _ dlx < <(python3 "$root/bench/svg_geometry.py" "$work/dot.svg")
    awk -v name="$name" -v ot="$ot" -v dt="$dt" -v om="$om" -v dm="$dm" -v ow="$ow" -v dw="$dw" \
        -v ol="$ol" -v dl="$dl" -v ox="$ox" -v dx="$dx" -v owall="$owall" -v dwall="$dwall" \
        -v olabels="$olabels" -v olx="$olx" -v dlx="$dlx" 'BEGIN {
      printf "%-16s %7.3f %7.3f %5.2f %6.2f %6.2f %8.1f %8.1f %5.2f %6.0f %6.0f %5.2f %8.0f %8.0f %5.2f %5d %5d %5d %5d %5d\n",
        name, ot, dt, (dt > 0 ? ot / dt : 0), owall, dwall, om / 1024, dm / 1024, (dm > 0 ? om / dm : 0),
        ow, dw, (dw > 0 ? ow / dw : 0), ol, dl, (dl > 0 ? ol / dl : 0), ox, dx, olabels, olx, dlx }'
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -s "$work/failures.log" ]; then
  echo "failures (first lines):"
  head -5 "$work/failures.log"
fi
