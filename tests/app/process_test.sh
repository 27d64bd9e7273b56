#!/usr/bin/env bash
# The program as a process: options, the headless line, Ctrl+C, and a taken gateway port.
#   process_test.sh <program> [runner...]   (runner: the Wine wrapper for Vantor.exe)
set -uo pipefail
program=$1
shift
work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
failed=0
check() {  # description, expected status, actual status
    if [ "$2" != "$3" ]; then echo "FAIL: $1: status $3, want $2"; failed=1; else echo "ok: $1"; fi
}
export XDG_CONFIG_HOME=$work/config

"$@" "$program" -h >"$work/out" 2>&1
check "-h exits 0" 0 $?
grep -q "Usage of" "$work/out" || { echo "FAIL: -h prints no usage"; failed=1; }
tr -d "\r" <"$work/out" | grep -q "^  -autostart$" || { echo "FAIL: -h does not list -autostart"; failed=1; }

"$@" "$program" --bogus >"$work/out" 2>&1
check "--bogus exits 2" 2 $?
grep -q "flag provided but not defined: -bogus" "$work/out" || { echo "FAIL: --bogus message"; failed=1; }

# A port that is taken: the gateway cannot start.
python3 -c 'import socket,sys,time
s=socket.socket(); s.bind(("127.0.0.1",0)); s.listen()
print(s.getsockname()[1], flush=True); time.sleep(120)' >"$work/port" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
timeout 60 "$@" "$program" --headless --proxy "127.0.0.1:$port" >"$work/out" 2>&1
check "a taken gateway port exits 1" 1 $?
grep -q "无法启动本地代理。请先退出已有的 Vantor，或检查端口是否被占用。" "$work/out" ||
    { echo "FAIL: no gateway message"; cat "$work/out"; failed=1; }

# Headless on a system-chosen port, also when started with the system (--autostart only
# adds the exit check at once); Ctrl+C ends it with status 0 (natively).
for flags in "--headless" "--autostart --headless"; do
    # shellcheck disable=SC2086  # the flags are two words on purpose
    "$@" "$program" $flags --proxy 127.0.0.1:0 >"$work/headless" 2>&1 &
    pid=$!
    pids+=($pid)
    line=""
    for _ in $(seq 200); do
        line=$(tr -d "\r" <"$work/headless" | grep -m1 "^Vantor diagnostic backend; proxy: 127.0.0.1:" || true)
        [ -n "$line" ] && break
        sleep 0.1
    done
    if [[ $line =~ proxy:\ 127\.0\.0\.1:([0-9]+)$ ]] && [ "${BASH_REMATCH[1]}" != 0 ]; then
        echo "ok: $flags: headless line with a chosen port"
    else
        echo "FAIL: $flags: headless line: '$line'"; cat "$work/headless"; failed=1
    fi
    if [ $# -eq 0 ]; then
        kill -INT "$pid"
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        wait "$pid"
        check "$flags: Ctrl+C ends the backend" 0 $?
    else
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
done
exit $failed
