#!/usr/bin/env bash
# Runs a Windows program under Wine on a private Xvfb display at a given DPI:
#   wine-xvfb.sh <dpi> <work folder> <program.exe> [arguments...]
# The Wine prefix is private to the run (its own registry, where the DPI lives, and its own
# wineserver) and shares the reusable prefix's drive. VANTOR_XVFB_SCREEN sets the screen
# (default 2400x1600x24).
set -u
dpi=$1 work=$2
shift 2
base=${VANTOR_WINEPREFIX:-$HOME/.cache/vantor/wineprefix}
mkdir -p "$work"

# Xvfb picks a free display itself and reports its number, so parallel runs never share one.
xvfb= display=
rm -f "$work/display"
Xvfb -displayfd 3 -screen 0 "${VANTOR_XVFB_SCREEN:-2400x1600x24}" -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/display" ] && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
if kill -0 $pid 2>/dev/null && [ -s "$work/display" ]; then xvfb=$pid display=:$(head -1 "$work/display"); fi
[ -n "$xvfb" ] || { echo "no free X display"; exit 1; }

prefix=$work/prefix-$dpi
rm -rf "$prefix"
mkdir -p "$prefix"
cp "$base"/system.reg "$base"/user.reg "$base"/userdef.reg "$base"/.update-timestamp "$prefix"/
ln -s "$base/drive_c" "$prefix/drive_c"
cp -a "$base/dosdevices" "$prefix/dosdevices"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=$display
wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1

# Arguments that name existing files or folders go over as Windows paths.
args=()
for a in "$@"; do
  if [ -e "$a" ]; then args+=("$(winepath -w "$a" 2>/dev/null)"); else args+=("$a"); fi
done
timeout 300 wine "${args[@]}"
status=$?
wineserver -k 2>/dev/null
wineserver -w 2>/dev/null
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
rm -rf "$prefix"
exit $status
