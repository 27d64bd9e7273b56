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
targets=$(grep -rhoE 'vantor_fuzz\(([a-z_0-9]+)' tests | sed 's/vantor_fuzz(//' | grep -- "$filter" || true)
cmake --build --preset fuzz --target $targets
for t in $targets; do
  exe=$(find build/fuzz/tests -name "$t" -type f -executable | head -n 1)
  corpus=$(grep -rhE "vantor_fuzz\\($t " tests | sed -E 's/.*CORPUS \$\{CMAKE_CURRENT_SOURCE_DIR\}\/([^ )]+).*/\1/')
  dir=$(dirname "$(grep -rlE "vantor_fuzz\\($t " tests)")
  work=$(mktemp -d)
  echo "== $t ($seconds s)"
  "$exe" -max_total_time="$seconds" -print_final_stats=1 "$work" "$dir/$corpus"
  rm -rf "$work"
done
