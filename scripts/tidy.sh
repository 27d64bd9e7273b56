#!/usr/bin/env bash
# clang-tidy (the checks in .clang-tidy) over every source file under src/ in the native
# build's compile database. Fails on any finding or a crash of clang-tidy.
#   scripts/tidy.sh [file...]        (default: all of src/; VANTOR_TIDY_JOBS: parallel runs)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/linux-asan
[ -f "$build/compile_commands.json" ] || cmake --preset linux-asan >/dev/null
tidy=$(command -v clang-tidy-16) || { echo "tidy: clang-tidy-16 missing (run scripts/setup.sh)" >&2; exit 1; }

if [ $# -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(python3 -c '
import json, os, sys
src = os.path.join(os.getcwd(), "src") + os.sep
print("\n".join(sorted({e["file"] for e in json.load(open(sys.argv[1])) if e["file"].startswith(src)})))' \
    "$build/compile_commands.json")
fi
out=$build/tidy
rm -rf "$out" && mkdir -p "$out"
# One log per file: parallel runs never interleave. clang-tidy's status only says that
# it found something; the logs say what.
printf '%s\0' "${files[@]}" | xargs -0 -P "${VANTOR_TIDY_JOBS:-$(nproc)}" -I{} \
  sh -c '"$2" -p "$4" --quiet "$1" >"$3/$(printf %s "$1" | tr / _).log" 2>&1 || true' _ {} "$tidy" "$out" "$build"

# Findings as "file: message [check]" (no line numbers, so the known list survives edits
# around them), less the known ones.
root="$PWD/"
cat "$out"/*.log | grep -E '^[^ ].*:[0-9]+:[0-9]+: (warning|error): ' |
  sed -E "s#^$root##; s#:[0-9]+:[0-9]+: (warning|error): #: #; s#,-warnings-as-errors\]#]#" | sort -u >"$out/findings.txt" || true
grep -v -e '^#' -e '^$' .clang-tidy-known | sort -u >"$out/known.txt"
comm -23 "$out/findings.txt" "$out/known.txt" >"$out/new.txt"
crashed=$(grep -l "Stack dump" "$out"/*.log || true)
status=0
if [ -s "$out/new.txt" ]; then
  echo "tidy: findings (fix them, or list them with a reason in .clang-tidy-known):"
  cat "$out/new.txt"
  status=1
fi
if [ -n "$crashed" ]; then
  echo "tidy: clang-tidy crashed: $crashed"
  status=1
fi
stale=$(comm -13 "$out/findings.txt" "$out/known.txt")
if [ -n "$stale" ] && [ $# -eq 0 ]; then
  echo "tidy: listed in .clang-tidy-known but no longer found (remove them):"
  printf '%s\n' "$stale"
fi
[ $status -ne 0 ] && { echo "tidy: logs in $out" >&2; exit 1; }
echo "tidy: ${#files[@]} files, no new findings"
