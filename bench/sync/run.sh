#!/usr/bin/env bash
# Sync benchmarks: a no-change pass over 10,000 and 100,000 files beside
# `find` on the same tree, and a first sync of 10,000 files of 4 KiB up to and
# down from the reference server. Usage: bench/sync/run.sh [BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
build="$(cd "${1:-$source_dir/build}" && pwd)"

cmake --build "$build" --target korvel-bench-sync korvel-server >/dev/null
export KORVEL_BUILD_DIR="$build"

small="$("$build/korvel-bench-sync" nochange 10000)"
large="$("$build/korvel-bench-sync" nochange 100000)"
echo "$small"
echo "$large"
awk -v a="$small" -v b="$large" 'BEGIN {
  split(a, x, /[ =]/); split(b, y, /[ =]/)
  # fields: nochange files N pass_s P find_s F ratio R
  printf "growth 10k->100k: pass x%.1f, find x%.1f\n", y[5] / x[5], y[7] / x[7]
}'
"$build/korvel-bench-sync" first 10000
