#!/usr/bin/env bash
# The Windows packages under Wine, in a prefix of their own made here and removed after:
# an older installer, then the current one (signed with a throwaway certificate) over it
# while and after Vantor runs, the installed program headless with its gateway, the
# Uninstall entry, a silent uninstall that also removes the start with Windows, the user's
# data folder kept throughout, and each Authenticode signature checked against the
# throwaway CA.
#   tests/package/package_test.sh            (after the windows preset is configured)
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
work=$root/build/windows/package-test
rm -rf "$work" && mkdir -p "$work"

export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
vantor_pid=""
cleanup() {
    [ -z "$vantor_pid" ] || kill "$vantor_pid" 2>/dev/null
    wineserver -k 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

failed=0
ok() { echo "ok: $1"; }
bad() { echo "FAIL: $1"; failed=1; }
expect() {  # description, expected, actual
    if [ "$2" == "$3" ]; then ok "$1"; else bad "$1: '$3', want '$2'"; fi
}
die() { echo "FAIL: $1"; exit 1; }

# --- Packages: an unsigned "older" one, and the current one signed ---------------------
# A throwaway CA and a code-signing certificate under it; the key has a password that
# goes through a file and must never be printed.
pki=$work/pki
mkdir -p "$pki"
secret="throwaway-$RANDOM$RANDOM"
printf '%s' "$secret" >"$pki/pass"
(
    cd "$pki" &&
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Vantor Test CA" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign &&
    openssl req -newkey rsa:2048 -keyout sign.key -passout file:pass -out sign.csr -subj "/CN=Vantor Test Signing" &&
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >ext &&
    openssl x509 -req -in sign.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out sign.pem -days 2 -extfile ext
) >"$work/pki.log" 2>&1 || { cat "$work/pki.log"; die "throwaway certificate"; }

# Unsigned packages only when asked for: without a certificate the script refuses.
if env -u VANTOR_SIGN_CERT bash scripts/package.sh --out "$work/refused" >"$work/refused.log" 2>&1; then
    bad "unsigned packages without --unsigned"
elif [ -e "$work/refused" ]; then
    bad "a refused package run left a folder"
else
    ok "no unsigned packages unless asked for"
fi
env -u VANTOR_SIGN_CERT bash scripts/package.sh --unsigned --version 2.9.0 --out "$work/old" >"$work/old.log" 2>&1 ||
    { cat "$work/old.log"; die "older package"; }
VANTOR_SIGN_CERT=$pki/sign.pem VANTOR_SIGN_KEY=$pki/sign.key VANTOR_SIGN_KEY_PASSWORD_FILE=$pki/pass \
    bash scripts/package.sh --out "$work/new" >"$work/new.log" 2>&1 || { cat "$work/new.log"; die "signed package"; }
grep -q "$secret" "$work/new.log" "$work/old.log" && bad "the key's password was printed"
old_setup=$(ls "$work"/old/Vantor-2.9.0-win64-setup.exe) || die "no older installer"
new_setup=$(ls "$work"/new/Vantor-*-win64-setup.exe) || die "no installer"
new_zip=$(ls "$work"/new/Vantor-*-win64-portable.zip) || die "no zip"
version=$(basename "$new_setup" | sed 's/^Vantor-\(.*\)-win64-setup.exe$/\1/')
(cd "$work/new" && sha256sum --quiet -c SHA256SUMS) && ok "SHA256SUMS matches" || bad "SHA256SUMS"

verify() {  # description, file
    if osslsigncode verify -CAfile "$pki/ca.pem" -in "$2" >"$work/verify.log" 2>&1; then
        ok "signature: $1"
    else
        bad "signature: $1"; cat "$work/verify.log"
    fi
}
verify installer "$new_setup"
mkdir -p "$work/zip" && (cd "$work/zip" && unzip -q "$new_zip") || bad "unzip"
zipdir=$work/zip/$(basename "$new_zip" .zip)
for f in Vantor.exe VantorPolicy.exe README.txt licenses/README.txt licenses/Boost.txt licenses/libyaml.txt \
    licenses/nlohmann-json.txt licenses/mingw-w64-runtime-and-winpthreads.txt \
    licenses/gcc-runtime-libstdc++-libgcc.txt licenses/GPL-3.txt; do
    [ -s "$zipdir/$f" ] || bad "zip lacks $f"
done
grep -q "VantorStudio" "$zipdir/README.txt" || bad "the zip's readme does not say where the data lives"
verify "Vantor.exe in the zip" "$zipdir/Vantor.exe"
verify "VantorPolicy.exe in the zip" "$zipdir/VantorPolicy.exe"
osslsigncode verify -CAfile "$pki/ca.pem" -in "$(ls "$work"/old/*.zip)" >/dev/null 2>&1 && bad "an unsigned build is signed"

# --- A fresh prefix ---------------------------------------------------------------------
timeout 300 wine wineboot --init >/dev/null 2>&1
timeout 120 wineserver -w
win() { timeout 120 wine "$@" 2>/dev/null | tr -d '\r'; }
unix() { winepath -u "$1" 2>/dev/null | tr -d '\r'; }
localappdata=$(win cmd /c echo %LOCALAPPDATA%)
appdata=$(win cmd /c echo %APPDATA%)
[ -n "$localappdata" ] && [ -n "$appdata" ] || die "the prefix has no user folders"
instdir="$localappdata\\Programs\\Vantor"
inst=$(unix "$instdir")
data=$(unix "$appdata\\VantorStudio")
menu=$(unix "$appdata\\Microsoft\\Windows\\Start Menu\\Programs\\Vantor.lnk")
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vantor'
regval() { win reg query "$key" /v "$1" | sed -n "s/^ *$1 \+REG_[A-Z_]\+ \+//p"; }
install() { timeout 120 wine "$1" /S >/dev/null 2>&1; }

# --- The older version, and user data that must outlive everything -----------------------
install "$old_setup"; expect "older installer exits 0" 0 $?
expect "older version in the entry" 2.9.0 "$(regval DisplayVersion)"
mkdir -p "$data/private-desktop" "$data/browser"
echo '{"Stage":"applied"}' >"$data/private-desktop/journal.json"
echo keep >"$data/browser/marker"

# --- While Vantor runs: both installer and uninstaller refuse, nothing changes ------------
wine "$inst/Vantor.exe" --headless --proxy 127.0.0.1:0 >"$work/headless" 2>&1 &
vantor_pid=$!
port=""
for _ in $(seq 300); do
    port=$(tr -d '\r' <"$work/headless" | sed -n 's/^Vantor diagnostic backend; proxy: 127\.0\.0\.1:\([0-9]\+\)$/\1/p')
    [ -n "$port" ] && break
    sleep 0.1
done
[ -n "$port" ] || { cat "$work/headless"; die "the installed exe did not start headless"; }
ok "the installed exe starts headless (gateway 127.0.0.1:$port)"
# The gateway is locked until an exit check passes: it takes the connection and closes
# it without a reply. A refused or silent port fails.
curl -s -o /dev/null -m 10 -x "http://127.0.0.1:$port" http://127.0.0.1:9/
status=$?
case $status in
    52 | 56 | 0) ok "the gateway answers (curl status $status)" ;;
    *) bad "the gateway does not answer (curl status $status)" ;;
esac

install "$new_setup"; expect "installing while Vantor runs fails" 3 $?
expect "still the older version" 2.9.0 "$(regval DisplayVersion)"
# _?= runs the uninstaller in place, so its own status comes back.
timeout 120 wine "$inst/Uninstall.exe" /S "_?=$instdir" >/dev/null 2>&1
expect "uninstalling while Vantor runs fails" 3 $?
[ -f "$inst/Vantor.exe" ] && [ -n "$(regval DisplayName)" ] && ok "nothing removed" || bad "files or entry removed"

kill "$vantor_pid" 2>/dev/null
wineserver -k 2>/dev/null
vantor_pid=""

# --- Upgrade in place ---------------------------------------------------------------------
install "$new_setup"; expect "upgrade exits 0" 0 $?
expect "DisplayName" Vantor "$(regval DisplayName)"
expect "DisplayVersion" "$version" "$(regval DisplayVersion)"
expect "Publisher" Vantor "$(regval Publisher)"
expect "DisplayIcon" "$instdir\\Vantor.exe,0" "$(regval DisplayIcon)"
expect "InstallLocation" "$instdir" "$(regval InstallLocation)"
expect "UninstallString" "\"$instdir\\Uninstall.exe\"" "$(regval UninstallString)"
expect "QuietUninstallString" "\"$instdir\\Uninstall.exe\" /S" "$(regval QuietUninstallString)"
size=$(( $(regval EstimatedSize) ))
actual=$(du -sk "$inst" | cut -f1)
if [ "$size" -gt $((actual * 8 / 10)) ] && [ "$size" -lt $((actual * 12 / 10)) ]; then
    ok "EstimatedSize ${size} KiB"
else
    bad "EstimatedSize $size KiB, the folder holds $actual KiB"
fi
[ -f "$menu" ] && ok "Start-menu shortcut" || bad "no Start-menu shortcut"
# The older build was unsigned: a signed exe here is the upgrade's.
verify "installed Vantor.exe (replaced by the upgrade)" "$inst/Vantor.exe"
verify "installed VantorPolicy.exe beside it" "$inst/VantorPolicy.exe"
verify "installed uninstaller" "$inst/Uninstall.exe"
[ -f "$data/private-desktop/journal.json" ] && [ -f "$data/browser/marker" ] &&
    ok "the upgrade keeps the data folder" || bad "the upgrade lost user data"

# --- Silent uninstall ---------------------------------------------------------------------
# The program's start with Windows, as it writes it, the folder in other case (Windows
# compares file names so): the uninstaller removes it with the program.
runkey='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
runval() { win reg query "$runkey" /v Vantor | sed -n "s/^ *Vantor \+REG_SZ \+//p"; }
win reg add "$runkey" /v Vantor /t REG_SZ /d "\"${instdir^^}\\Vantor.exe\" --autostart" /f >/dev/null
expect "start with Windows written" "\"${instdir^^}\\Vantor.exe\" --autostart" "$(runval)"
# The uninstaller copies itself away and runs from there: wait for the prefix to go idle.
timeout 120 wine "$inst/Uninstall.exe" /S >/dev/null 2>&1
timeout 120 wineserver -w
[ -z "$(runval)" ] && ok "start with Windows removed" || bad "start with Windows left: $(runval)"
[ ! -e "$inst" ] && ok "program folder removed" || { bad "program folder left:"; ls -R "$inst"; }
[ ! -e "$menu" ] && ok "shortcut removed" || bad "shortcut left"
win reg query "$key" >/dev/null 2>&1
[ -z "$(regval DisplayName)" ] && ok "Uninstall entry removed" || bad "Uninstall entry left"
[ -f "$data/private-desktop/journal.json" ] && [ -f "$data/browser/marker" ] &&
    ok "the uninstall keeps the data folder" || bad "the uninstall removed user data"

# A start with Windows that names a portable copy elsewhere is not this install's: it stays.
install "$new_setup"; expect "installing again exits 0" 0 $?
portable='"C:\Portable\Vantor\Vantor.exe" --autostart'
win reg add "$runkey" /v Vantor /t REG_SZ /d "$portable" /f >/dev/null
timeout 120 wine "$inst/Uninstall.exe" /S >/dev/null 2>&1
timeout 120 wineserver -w
[ ! -e "$inst" ] && ok "uninstalled again" || bad "program folder left after the second uninstall"
expect "a portable copy's start with Windows kept" "$portable" "$(runval)"

exit $failed
