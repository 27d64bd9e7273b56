#!/usr/bin/env bash
# Runs the studio gallery under Wine on a private Xvfb display, once per DPI, and drives
# it black-box. Screenshots go to the folder given as the third argument.
#   gallery.sh <driver.exe> <gallery.exe> <shots folder> <work folder> [dpi...]
set -u
driver=$1 gallery=$2 shots=$3 work=$4
shift 4
dpis=("$@")
[ ${#dpis[@]} -gt 0 ] || dpis=(96 144)
base=${VANTOR_WINEPREFIX:-$HOME/.cache/vantor/wineprefix}
mkdir -p "$shots" "$work"
rm -f "$shots"/gallery-*.png

# A free display: Xvfb refuses a number that is taken, so try until one starts.
xvfb=
for n in $(seq 91 160); do
  [ -e /tmp/.X$n-lock ] && continue
  Xvfb :$n -screen 0 2400x1600x24 -nolisten tcp >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 1 50); do
    [ -e /tmp/.X11-unix/X$n ] && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 $pid 2>/dev/null && [ -e /tmp/.X11-unix/X$n ]; then xvfb=$pid display=:$n; break; fi
done
[ -n "$xvfb" ] || { echo "no free X display"; exit 1; }

status=0
for dpi in "${dpis[@]}"; do
  # A private prefix per DPI: its own registry (the DPI lives there) and wineserver,
  # sharing the reusable prefix's drive.
  prefix=$work/prefix-$dpi
  rm -rf "$prefix"
  mkdir -p "$prefix"
  cp "$base"/system.reg "$base"/user.reg "$base"/userdef.reg "$base"/.update-timestamp "$prefix"/
  ln -s "$base/drive_c" "$prefix/drive_c"
  cp -a "$base/dosdevices" "$prefix/dosdevices"
  export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=$display
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null 2>&1
  echo "== DPI $dpi"
  timeout 240 wine "$driver" "$(winepath -w "$gallery")" "$(winepath -w "$shots")" "$dpi" || status=1
  wineserver -k 2>/dev/null
  wineserver -w 2>/dev/null
done
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
ls "$shots"
exit $status
