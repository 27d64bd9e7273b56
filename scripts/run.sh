#!/usr/bin/env bash
# Installs what is missing, builds the program (native and Windows) and runs it: the
# console window (Vantor.exe under Wine) when a display is available, else the native
# backend headless. Extra arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake --preset linux >/dev/null
cmake --build --preset linux
cmake --preset windows >/dev/null
cmake --build --preset windows

exe=build/windows/src/app/Vantor.exe
echo "Windows build: $exe"
# A display that answers: the window opens on it (--headless still keeps it closed).
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  exec cmake/wine-run.sh "$exe" "$@"
fi
echo "No display (DISPLAY unset or not answering): running the backend headless; run this from a desktop session to see the window."
exec build/linux/src/app/vantor "$@"
