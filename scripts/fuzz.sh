#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each for a bounded time.
#   scripts/fuzz.sh [seconds per target, default 60] [target name filter]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
filter=${2:-}

bash scripts/setup.sh
if ! command -v clang++-16 >/dev/null; then
  sudo_() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
  DEBIAN_FRONTEND=noninteractive sudo_ apt-get install -y -q --no-install-recommends clang-16 libclang-rt-16-dev
fi

cmake --preset fuzz >/dev/null
# CMake lists every fuzz target with its executable and corpus.
list=build/fuzz/fuzz-targets.txt
targets=$(cut -d' ' -f1 "$list" | grep -- "$filter" || true)
if [ -z "$targets" ]; then
  echo "fuzz: no target matches \"$filter\"" >&2
  exit 1
fi
cmake --build --preset fuzz --target $targets
status=0
for t in $targets; do
  read -r _ exe corpus < <(grep -E "^$t " "$list")
  work=$(mktemp -d)
  echo "== $t ($seconds s)"
  if ! "$exe" -max_total_time="$seconds" -print_final_stats=1 "$work" ${corpus:+"$corpus"}; then
    echo "fuzz: $t failed" >&2
    status=1
  fi
  rm -rf "$work"
done
exit $status
