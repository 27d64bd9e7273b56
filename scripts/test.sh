#!/usr/bin/env bash
# Installs what is missing, builds both builds and runs every test: natively under
# ASan+UBSan, and the Windows executables under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake --preset linux-asan
cmake --build --preset linux-asan
ctest --preset linux-asan

cmake --preset windows
cmake --build --preset windows
ctest --preset windows
