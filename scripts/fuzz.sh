#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each for a bounded time.
#   scripts/fuzz.sh [seconds per target, default 60] [target name filter]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
filter=${2:-}

bash scripts/setup.sh
# What the fuzz preset links: clang 16 and its libFuzzer and sanitizer runtimes (the
# compiler alone comes without them); and a symbolizer that reads clang 16's debug
# information, for readable stacks in a finding's report.
need=()
runtime=$(clang++-16 -print-runtime-dir 2>/dev/null) || need+=(clang-16)
for lib in fuzzer asan ubsan_standalone; do
  if [ ! -f "$runtime/libclang_rt.$lib-x86_64.a" ]; then
    need+=(libclang-rt-16-dev)
    break
  fi
done
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
[ -x "$ASAN_SYMBOLIZER_PATH" ] || need+=(llvm-16)
if [ ${#need[@]} -gt 0 ]; then
  sudo_() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
  DEBIAN_FRONTEND=noninteractive sudo_ apt-get install -y -q --no-install-recommends "${need[@]}"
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
# libFuzzer's output per target goes to a log; a finding's input to findings/.
logs=build/fuzz/logs
findings=build/fuzz/findings
mkdir -p "$logs" "$findings"
status=0
for t in $targets; do
  read -r _ exe corpus < <(grep -E "^$t " "$list")
  work=$(mktemp -d)  # what the run adds; the corpus in the tree stays as it is
  echo "== $t ($seconds s)"
  if "$exe" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$findings/$t-" \
      "$work" ${corpus:+"$corpus"} >"$logs/$t.log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$logs/$t.log" | tail -1
  else
    grep -E '^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)' "$logs/$t.log" >&2 || true
    echo "fuzz: $t failed (log: $logs/$t.log)" >&2
    status=1
  fi
  rm -rf "$work"
done
exit $status
