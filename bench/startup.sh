#!/usr/bin/env bash
# Start-up figures of orvex-desktop: the time from process start to the page's load-finished
# event (as the program itself reports it with ORVEX_DESKTOP_STARTUP_TIMING=1), and the resident
# memory of the application's processes (orvex-desktop and the WebKit processes it starts) once
# the window has been idle for a while. A measurement, not a test: it asserts nothing.
# PSS shares a library's pages among every process on the machine that maps them, so it falls
# while other WebKit programs run; the "own" column (bench/resident_pages.mjs, needs root) counts
# the distinct pages the application's processes hold and compares between runs.
# ORVEX_DESKTOP_HARDWARE_ACCELERATION=always measures with GPU compositing in the web view; with a
# conversation open, bench/conversation_memory.mjs measures the same way.
#
# usage: bench/startup.sh [build-dir] [runs] [idle-seconds]
#   build-dir     default: build (orvex-desktop must be built there)
#   runs          default: 5; the first run starts on a fresh data root, the others reuse it
#   idle-seconds  default: 5; how long the window idles before memory is read
# Without a display it runs itself under xvfb-run (and dbus-run-session when present), as a
# user's desktop session would provide a screen and a session bus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-5}
idle=${3:-5}
program="$build/bin/orvex-desktop"
[ -x "$program" ] || { echo "bench/startup.sh: $program is not built" >&2; exit 1; }

if [ -z "${DISPLAY:-}" ] && [ "${ORVEX_BENCH_SESSION:-}" != 1 ]; then
  command -v xvfb-run >/dev/null || { echo "bench/startup.sh: no DISPLAY and no xvfb-run" >&2; exit 1; }
  bus=()
  command -v dbus-run-session >/dev/null && bus=(dbus-run-session --)
  echo "bench/startup.sh: no DISPLAY; measuring on a virtual screen (xvfb-run)" >&2
  ORVEX_BENCH_SESSION=1 exec xvfb-run -a -s "-screen 0 1600x1000x24" "${bus[@]}" "$0" "$build" "$runs" "$idle" \
    2> >(grep -v -e '^dbus-daemon\[' -e '^SpiRegistry' >&2)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-startup-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
data_root="$work/data"

# Every process below `pid` (WebKit's network and web processes, any sandbox in between).
descendants() {
  local pid=$1 child
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

# "<rss KiB> <pss KiB> <count>" summed over the given processes.
memory_of() {
  local rss=0 pss=0 count=0 pid value
  for pid in "$@"; do
    value=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    [ -n "$value" ] || continue
    rss=$((rss + value))
    value=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
    pss=$((pss + value))
    count=$((count + 1))
  done
  echo "$rss $pss $count"
}

echo "orvex-desktop start-up: $runs runs, idle ${idle}s before memory is read"
echo "machine: $(nproc) CPUs; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-4s %-10s %-12s %-10s %-10s %-10s %s\n' run data-root page-loaded-ms rss-MiB pss-MiB own-MiB processes
load_ms=()
rss_mib=()
pss_mib=()
own_mib=()
for run in $(seq 1 "$runs"); do
  state=reused
  [ "$run" = 1 ] && state=fresh
  log="$work/run-$run.log"
  ORVEX_DESKTOP_DATA_ROOT="$data_root" ORVEX_DESKTOP_STARTUP_TIMING=1 "$program" 2>"$log" &
  pid=$!
  ms=""
  for _ in $(seq 1 300); do
    ms=$(sed -n 's/.*page loaded \([0-9]*\) ms after process start.*/\1/p' "$log" | head -1)
    [ -n "$ms" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$ms" ]; then
    echo "run $run: the page did not load; the program said:" >&2
    cat "$log" >&2
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    exit 1
  fi
  sleep "$idle"
  children=$(descendants "$pid")
  read -r rss pss count < <(memory_of "$pid" $children)
  own=$(node "$root/bench/resident_pages.mjs" "$pid" $children 2>/dev/null || echo unknown)
  [ "$own" = unknown ] || own=$((own / 1024))
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  # The next start begins once the WebKit processes of this one are gone too.
  for _ in $(seq 1 100); do
    alive=0
    for child in $children; do kill -0 "$child" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  load_ms+=("$ms")
  rss_mib+=("$((rss / 1024))")
  pss_mib+=("$((pss / 1024))")
  own_mib+=("$own")
  printf '%-4s %-10s %-12s %-10s %-10s %-10s %s\n' "$run" "$state" "$ms" "$((rss / 1024))" "$((pss / 1024))" "$own" "$count"
done

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : int((v[NR/2]+v[NR/2+1])/2)}'; }
echo "median: page loaded $(median "${load_ms[@]}") ms after process start; resident $(median "${rss_mib[@]}") MiB RSS, $(median "${pss_mib[@]}") MiB PSS (summed over the processes; PSS counts shared pages once)"
own=unknown
[[ " ${own_mib[*]} " == *" unknown "* ]] || own="$(median "${own_mib[@]}") MiB"
echo "median: $own of distinct pages resident in the processes (their PSS were they alone on the machine)"
echo "targets: under 1000 ms and under 200 MiB"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
