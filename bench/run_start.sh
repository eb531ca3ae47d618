#!/usr/bin/env bash
# How long `scripts/run` takes to bring up the window: from the script's start (bootstrap check,
# configure, build) to the page's load-finished event, as orvex-desktop reports it with
# ORVEX_DESKTOP_STARTUP_TIMING=1. Each run starts scripts/run afresh on a fresh data root and
# stops it once the page has loaded; with nothing changed between runs, the later runs show what
# a user's second start costs. A measurement, not a test: it asserts nothing.
#
# usage: bench/run_start.sh [build-dir] [runs]
#   build-dir  default: build (passed to scripts/run as ORVEX_BUILD_DIR)
#   runs       default: 2
# ORVEX_JOBS is passed on (scripts/run builds with that many jobs, default all cores).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "${1:-$root/build}" && cd "${1:-$root/build}" && pwd)
runs=${2:-2}

work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-run-start-XXXXXX")
pid=""
stop() {
  [ -n "$pid" ] || return 0
  # scripts/run and everything it started (xvfb-run, Xvfb, the program, WebKit's processes).
  kill -TERM -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}
trap 'stop; rm -rf "$work"' EXIT

echo "scripts/run to the loaded window: $runs runs, build folder $build"
echo "machine: $(nproc) CPUs; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq 1 "$runs"); do
  log="$work/run-$run.log"
  started=$(date +%s%N)
  ORVEX_BUILD_DIR="$build" ORVEX_DESKTOP_DATA_ROOT="$work/data-$run" ORVEX_DESKTOP_STARTUP_TIMING=1 \
    setsid "$root/scripts/run" >"$log" 2>&1 &
  pid=$!
  loaded=""
  while kill -0 "$pid" 2>/dev/null; do
    if grep -q 'page loaded [0-9]* ms after process start' "$log"; then
      loaded=$(date +%s%N)
      break
    fi
    sleep 0.05
  done
  if [ -z "$loaded" ]; then
    echo "run $run: the window did not come up; scripts/run said:" >&2
    cat "$log" >&2
    exit 1
  fi
  program_ms=$(sed -n 's/.*page loaded \([0-9]*\) ms after process start.*/\1/p' "$log" | head -1)
  stop
  echo "run $run: window loaded $(((loaded - started) / 1000000)) ms after scripts/run started" \
    "(the program's own start: $program_ms ms)"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
