#!/usr/bin/env bash
# The cold CI run as a new user meets it: a fresh clone of this checkout's HEAD under /tmp,
# CI=true, ccache off, every process pinned to a few cores, then .ci/run (scripts/test) whole.
# Prints the phase times of scripts/test (bootstrap+configure, build, ctest, page, window, fuzz
# build, fuzz pass, total); CI allows 90 minutes for the total on two cores.
#
#   bench/ci_cold.sh [CPUS]      CPUS: a taskset core list (default 0,1)
#
# Environment: ORVEX_CI_COLD_DIR (the clone; default a new folder under /tmp, removed after a
# green run), ORVEX_CI_COLD_KEEP=1 keeps it. The full log is <clone>/ci-cold.log.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cpus=${1:-0,1}
command -v taskset >/dev/null || { echo "ci_cold: taskset is missing (util-linux)" >&2; exit 1; }

clone=${ORVEX_CI_COLD_DIR:-$(mktemp -d /tmp/orvex-ci-cold.XXXXXX)}
rm -rf "$clone"
git clone --quiet --no-hardlinks "$here" "$clone"
git -C "$clone" checkout --quiet --detach "$(git -C "$here" rev-parse HEAD)"
echo "ci_cold: $(git -C "$clone" log -1 --format='%h %s' | cut -c1-80)"
echo "ci_cold: cores $cpus, clone $clone"

status=0
start=$(date +%s)
# CCACHE_DISABLE keeps the compiler launcher but neither reads nor writes the cache.
taskset -c "$cpus" env CI=true CCACHE_DISABLE=1 bash "$clone/.ci/run" >"$clone/ci-cold.log" 2>&1 || status=$?
total=$(($(date +%s) - start))

grep -E '^scripts/test: ' "$clone/ci-cold.log" | tail -1 | tr ',' '\n' | sed 's/^ *//; s/^scripts\/test: //'
# What ran, so that a faster run can be seen to run the same suites (colours stripped).
plain=$(sed 's/\x1b\[[0-9;]*m//g' "$clone/ci-cold.log")
echo "ctest: $(grep -E 'tests passed.*out of' <<<"$plain" | tail -1)"
echo "page: $(grep -E '^ *Tests +[0-9]' <<<"$plain" | tail -1 | sed 's/^ *//')"
echo "window: node suites $(grep -cE '^ℹ tests [0-9]' <<<"$plain"), tests $(grep -E '^ℹ tests [0-9]' <<<"$plain" | awk '{s += $3} END {print s + 0}'), failed $(grep -E '^ℹ fail [0-9]' <<<"$plain" | awk '{s += $3} END {print s + 0}')"
echo "fuzz: $(grep -cE '^fuzz_[a-z_]+: [0-9]+s,' <<<"$plain") targets run, $(grep -cE '^fuzz_[a-z_]+: FAILED' <<<"$plain") failed"
echo "ci_cold: wall ${total}s ($((total / 60)) min), exit status $status"
if ((status != 0)); then
  grep -E 'FAILED|Failed|failed|Error ' "$clone/ci-cold.log" | head -20 || true
  echo "ci_cold: log kept: $clone/ci-cold.log"
elif [[ ${ORVEX_CI_COLD_KEEP:-} != 1 && -z ${ORVEX_CI_COLD_DIR:-} ]]; then
  rm -rf "$clone"
fi
exit $status
