#!/usr/bin/env bash
# Builds the Windows packages: build/windows/packages/Vantor-<version>-win64-setup.exe,
# Vantor-<version>-win64-portable.zip and SHA256SUMS. Signs both programs (Vantor.exe and
# VantorPolicy.exe), the uninstaller and the installer when VANTOR_SIGN_CERT is set (see
# packaging/sign.sh); without it, only when --unsigned asks for unsigned packages on purpose
# (Windows then names no publisher in its prompts, and users cannot tell our packages from
# someone else's).
#   scripts/package.sh [--version x.y.z] [--out folder] [--unsigned]   (--version: only the
#   packages' version, e.g. an "older" build for the upgrade test; the exe keeps the project's)
set -euo pipefail
cd "$(dirname "$0")/.."
version=""
out=build/windows/packages
unsigned=""
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --unsigned) unsigned=1; shift ;;
    *) echo "package: unknown option $1" >&2; exit 2 ;;
  esac
done

if [ -z "${VANTOR_SIGN_CERT:-}" ] && [ -z "$unsigned" ]; then
  echo "package: no signing certificate (VANTOR_SIGN_CERT); pass --unsigned to build unsigned packages on purpose" >&2
  exit 2
fi

cmake --preset windows >/dev/null
cmake --build --preset windows --target vantor vantor_policy

mkdir -p "$out"
out=$(cd "$out" && pwd)
# CPack's own folder stays for inspection (makensis's log is in it).
work=$PWD/build/windows/cpack
rm -rf "$work" && mkdir -p "$work"
(cd build/windows && cpack -G "NSIS;ZIP" -B "$work" ${version:+-D CPACK_PACKAGE_VERSION="$version"}) >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; echo "package: see $work" >&2; exit 1; }

setup=("$work"/Vantor-*-win64-setup.exe)
zip=("$work"/Vantor-*-win64-portable.zip)
[ -f "${setup[0]}" ] && [ -f "${zip[0]}" ] || { echo "package: cpack made no packages" >&2; exit 1; }
bash packaging/sign.sh "${setup[0]}"
mv -f "${setup[0]}" "${zip[0]}" "$out/"
setup_name=$(basename "${setup[0]}")
zip_name=$(basename "${zip[0]}")
(cd "$out" && sha256sum "$setup_name" "$zip_name" >SHA256SUMS)
echo "package: $out/$setup_name"
echo "package: $out/$zip_name"
echo "package: $out/SHA256SUMS"
