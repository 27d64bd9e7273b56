#!/usr/bin/env bash
# Installs everything both builds and the tests need on Debian 12. Safe to run again:
# each step checks first and does nothing when its work is already there.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cache=${VANTOR_CACHE:-$HOME/.cache/vantor}
mkdir -p "$cache"

sudo_() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

packages=(
  build-essential cmake ninja-build pkg-config git
  g++-mingw-w64-x86-64-posix mingw-w64-tools
  libboost-dev nlohmann-json3-dev libssl-dev libyaml-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # The fuzz preset: clang 16 with its libFuzzer and sanitizer runtimes.
  clang-16 libclang-rt-16-dev
  wine wine64 xvfb x11-utils imagemagick fonts-noto-cjk
  openssl curl dante-server microsocks tinyproxy stunnel4 python3
  nodejs
  dpkg-dev ccache
  nsis osslsigncode unzip
  clang-tidy-16 clang-format
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# libyaml for Windows is built from Debian's own source package. The source entry copies
# the machine's own entries for its release (same mirror, suite, components and keys).
src_list=/etc/apt/sources.list.d/vantor-src.sources
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
derive_src() {
  # deb822 stanzas whose Types include deb and whose Suites include the release.
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$src_list" ] || continue
    awk -v rel="$codename" '
      function flush() {
        if (deb && suite && uris != "") {
          print "Types: deb-src"; print "URIs: " uris; print "Suites: " rel; print "Components: " comps
          if (keys != "") print "Signed-By: " keys
          print ""
        }
        deb = 0; suite = 0; uris = ""; comps = ""; keys = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      /^Types:/ { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
      /^URIs:/ { uris = substr($0, index($0, ":") + 2) }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == rel) suite = 1 }
      /^Components:/ { comps = substr($0, index($0, ":") + 2) }
      /^Signed-By:/ { keys = substr($0, index($0, ":") + 2) }
      END { flush() }' "$f"
  done
  # One-line entries: "deb [options] uri suite components...".
  if [ -f /etc/apt/sources.list ]; then
    awk -v rel="$codename" '$1 == "deb" {
        i = 2; opts = ""
        if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
        if ($(i + 1) != rel) next
        keys = ""
        if (match(opts, /signed-by=[^ \]]+/)) keys = substr(opts, RSTART + 10, RLENGTH - 10)
        comps = ""; for (j = i + 2; j <= NF; j++) comps = comps (comps == "" ? "" : " ") $j
        print "Types: deb-src"; print "URIs: " $i; print "Suites: " rel; print "Components: " comps
        if (keys != "") print "Signed-By: " keys
        print ""
      }' /etc/apt/sources.list
  fi
}
if [ -n "$codename" ]; then
  wanted=$(derive_src)
  if [ -z "$wanted" ]; then
    echo "setup: no apt source for $codename to derive a deb-src entry from" >&2
    exit 1
  fi
  if [ ! -f "$src_list" ] || [ "$(cat "$src_list")" != "$wanted" ]; then
    printf '%s\n' "$wanted" | sudo_ tee "$src_list" >/dev/null
    need_update=1
  fi
fi

if [ ${#missing[@]} -gt 0 ] || [ -n "${need_update:-}" ]; then
  sudo_ mkdir -p /usr/sbin
  # Daemons must not start on install; the tests run them on loopback ports themselves.
  if [ ! -f /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | sudo_ tee /usr/sbin/policy-rc.d >/dev/null
    sudo_ chmod +x /usr/sbin/policy-rc.d
  fi
  sudo_ apt-get update -q
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive sudo_ apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
fi

# libyaml sources, unpacked once into the cache.
if [ ! -d "$cache/libyaml-src/src" ]; then
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get source -q --download-only libyaml >/dev/null && dpkg-source -x --no-check ./*.dsc src >/dev/null)
  rm -rf "$cache/libyaml-src" && mv "$tmp/src" "$cache/libyaml-src"
  rm -rf "$tmp"
fi

# A reusable Wine prefix; creating it once avoids races when tests start in parallel.
prefix=${VANTOR_WINEPREFIX:-$cache/wineprefix}
if [ ! -f "$prefix/system.reg" ]; then
  WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wine wineboot --init >/dev/null 2>&1 || true
  WINEPREFIX="$prefix" wineserver -w || true
  # CJK fonts for the console: map the Windows UI faces to Noto Sans CJK SC.
  for face in "Segoe UI" "Microsoft YaHei" "Microsoft YaHei UI" "SimSun" "MS Shell Dlg" "MS Shell Dlg 2" "Tahoma"; do
    WINEPREFIX="$prefix" WINEDEBUG=-all wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v "$face" /t REG_SZ /d "Noto Sans CJK SC" /f >/dev/null 2>&1 || true
  done
  WINEPREFIX="$prefix" wineserver -w || true
fi

# The Claude Code CLI, which the tests run offline against the settings file we write: the
# npm package at a pinned version (npm checks its integrity), without its install script;
# the native program comes inside the platform's own package.
claude_version=2.1.358
claude_dir=$cache/claude-code
claude_bin=$claude_dir/$claude_version/node_modules/@anthropic-ai/claude-code-linux-x64/claude
if [ "$(uname -s)-$(uname -m)" = Linux-x86_64 ] && [ ! -x "$claude_bin" ]; then
  command -v npm >/dev/null || DEBIAN_FRONTEND=noninteractive sudo_ apt-get install -y -q --no-install-recommends npm
  rm -rf "$claude_dir/$claude_version"
  mkdir -p "$claude_dir/$claude_version"
  npm install --prefix "$claude_dir/$claude_version" --ignore-scripts --no-audit --no-fund --loglevel=error \
    "@anthropic-ai/claude-code@$claude_version" >/dev/null
  [ -x "$claude_bin" ] || { echo "setup: the Claude Code CLI did not install" >&2; exit 1; }
fi
[ -x "$claude_bin" ] && ln -sfn "$claude_version/node_modules/@anthropic-ai/claude-code-linux-x64/claude" "$claude_dir/claude"

echo "setup: done (cache $cache)"
