#!/usr/bin/env bash
# Installs what is missing, builds the program (native and Windows) and runs it.
# Extra arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake --preset linux >/dev/null
cmake --build --preset linux
cmake --preset windows >/dev/null
cmake --build --preset windows

echo "Windows build: build/windows/src/app/Vantor.exe"
exec build/linux/src/app/vantor "$@"
