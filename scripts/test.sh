#!/usr/bin/env bash
# Installs what is missing, builds both builds and runs every test: natively under
# ASan+UBSan (the threaded ones also under TSan), and the Windows executables under Wine;
# the fuzz targets are built with libFuzzer too.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake --preset linux-asan
cmake --build --preset linux-asan
# clang-tidy over src/ (the checks in .clang-tidy), on the same compile database.
bash scripts/tidy.sh
ctest --preset linux-asan

# The threaded tests once more under ThreadSanitizer (only their targets are built).
cmake --preset linux-tsan
cmake --build --preset linux-tsan
ctest --preset linux-tsan

# The fuzz targets as libFuzzer binaries (clang), built but not run, so the fuzz campaign
# (scripts/fuzz.sh) cannot break unseen.
cmake --preset fuzz
cmake --build --preset fuzz

cmake --preset windows
cmake --build --preset windows
ctest --preset windows

# The installer and the zip: built, signed with a throwaway certificate, installed,
# upgraded and uninstalled in a Wine prefix of their own.
bash tests/package/package_test.sh
