#!/usr/bin/env bash
# Real upstream proxies on 127.0.0.1 for the gateway tests.
#   peers.sh start DIR   starts every peer on free loopback ports and describes them in DIR
#   peers.sh stop DIR    stops them (by the PIDs recorded in DIR) and removes DIR
#
# DIR/ports        "name port" lines:
#   dante            SOCKS5, no auth, passes half-close through, CONNECT to 127.0.0.0/8 only
#   microsocks       SOCKS5, no auth
#   microsocks-auth  SOCKS5, username/password
#   tinyproxy        HTTP CONNECT, no auth (a relay for curl chains)
#   tinyproxy-auth   HTTP CONNECT, Basic auth
#   stunnel          "https": TLS (proxy.vantor.test + IP 127.0.0.1) in front of tinyproxy-auth
#   trace            HTTPS trace service (trace.vantor.test + IP 127.0.0.1), trace_server.py
# DIR/credentials  "name user password" lines for the peers that check them (mode 0600);
#                  each peer has its own throwaway pair, generated per run.
# DIR/ca.pem       the throwaway CA that signed stunnel's and the trace server's certificates.
# Logs and keys stay in DIR/run; nothing secret is printed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cmd=${1:?start|stop}
dir=${2:?directory}
# A daemon left behind by an interrupted run still goes away after this long.
lifetime=3600

stop_daemons() {
    local f pid
    if [[ -d $dir/pids ]]; then
        for f in "$dir"/pids/*; do
            [[ -e $f ]] || continue
            pid=$(cat "$f")
            [[ $pid =~ ^[0-9]+$ ]] || continue
            # Each daemon runs under `timeout`, which passes the signal on to its whole
            # process group (dante's helper processes included).
            kill "$pid" 2>/dev/null || true
        done
        for f in "$dir"/pids/*; do
            [[ -e $f ]] || continue
            pid=$(cat "$f")
            [[ $pid =~ ^[0-9]+$ ]] || continue
            for _ in $(seq 1 50); do
                kill -0 -- "-$pid" 2>/dev/null || break
                sleep 0.1
            done
            kill -KILL -- "-$pid" 2>/dev/null || true
        done
    fi
}

stop() {
    stop_daemons
    rm -rf "$dir"
}

if [[ $cmd == stop ]]; then
    stop
    exit 0
fi
[[ $cmd == start ]] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

stop
mkdir -p "$dir/run" "$dir/pids"
chmod 700 "$dir" "$dir/run"
dir=$(cd "$dir" && pwd)
# A failed start leaves nothing running (the folder stays, with the logs).
trap 'status=$?; ((status == 0)) || stop_daemons' EXIT
cd "$dir"
: >ports
(umask 077 && : >credentials)
me=$(id -un)
group=$(id -gn)

# --- throwaway CA, stunnel's and the trace server's certificates -----------------
openssl req -x509 -newkey rsa:2048 -nodes -keyout run/ca.key -out ca.pem -days 30 \
    -subj "/CN=Vantor Peers Test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

# server_cert NAME DNS: run/NAME.pem and run/NAME.key for DNS and IP 127.0.0.1.
server_cert() {
    openssl req -new -newkey rsa:2048 -nodes -keyout "run/$1.key" -out "run/$1.csr" \
        -subj "/CN=$2" 2>/dev/null
    cat >"run/$1.ext" <<EOF
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:$2, IP:127.0.0.1
authorityKeyIdentifier = keyid
EOF
    openssl x509 -req -in "run/$1.csr" -CA ca.pem -CAkey run/ca.key -CAserial run/ca.srl -CAcreateserial \
        -out "run/$1.pem" -days 30 -sha256 -extfile "run/$1.ext" 2>/dev/null
}
server_cert proxy proxy.vantor.test
server_cert trace trace.vantor.test

# --- helpers ---------------------------------------------------------------------

# new_credentials NAME: a fresh user/password pair, recorded for the tests only.
new_credentials() {
    cred_user="u$(openssl rand -hex 4)"
    cred_pass="$(openssl rand -hex 12)"
    echo "$1 $cred_user $cred_pass" >>credentials
}

# A port nobody listens on, below Linux's ephemeral range so outgoing connections do
# not take it between our check and the daemon's bind.
free_port() {
    local p
    for _ in $(seq 1 200); do
        p=$(shuf -i 20000-32000 -n 1)
        grep -q " $p\$" ports && continue
        [[ -z $(ss -Hltn "sport = :$p") ]] && { echo "$p"; return 0; }
    done
    echo "no free loopback port found" >&2
    return 1
}

accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# launch NAME PORT COMMAND...: runs COMMAND in the background (its own process group,
# bounded lifetime) and waits until PORT accepts. Returns 1 when the daemon died (e.g. it
# lost the port to someone else); its log is in run/NAME.log.
launch() {
    local name=$1 port=$2
    shift 2
    timeout "$lifetime" "$@" </dev/null >"run/$name.log" 2>&1 &
    local pid=$!
    echo "$pid" >"pids/$name"
    for _ in $(seq 1 100); do
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid" 2>/dev/null || true
            return 1
        fi
        if accepts "$port"; then
            # Still ours, not a stranger's listener on the same port.
            kill -0 "$pid" 2>/dev/null && return 0
            return 1
        fi
        sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    return 1
}

# start_peer NAME WRITE_CONFIG COMMAND...: picks a port, lets WRITE_CONFIG write the
# daemon's configuration for it ($port is set), starts the daemon, records "NAME port".
# Retries a few times in case the port was taken meanwhile; gives up with the log.
start_peer() {
    local name=$1 write_config=$2
    shift 2
    for _ in 1 2 3; do
        port=$(free_port)
        "$write_config"
        # Expand @PORT@ in the command line.
        local args=("${@//@PORT@/$port}")
        if launch "$name" "$port" "${args[@]}"; then
            echo "$name $port" >>ports
            return 0
        fi
    done
    echo "peer $name did not come up; its log:" >&2
    sed -e 's/^/    /' "run/$name.log" >&2 || true
    exit 1
}

no_config() { :; }

# --- dante -------------------------------------------------------------------------
dante_config() {
    cat >run/danted.conf <<EOF
logoutput: $dir/run/danted.out
internal: 127.0.0.1 port = $port
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: $me
user.unprivileged: $me
client pass {
    from: 127.0.0.0/8 to: 0.0.0.0/0
}
socks pass {
    from: 127.0.0.0/8 to: 127.0.0.0/8
    command: connect
}
EOF
}
start_peer dante dante_config danted -f "$dir/run/danted.conf" -p "$dir/run/danted.pid"

# --- microsocks ----------------------------------------------------------------------
start_peer microsocks no_config microsocks -i 127.0.0.1 -p @PORT@
new_credentials microsocks-auth
start_peer microsocks-auth no_config microsocks -i 127.0.0.1 -p @PORT@ -u "$cred_user" -P "$cred_pass"

# --- tinyproxy -----------------------------------------------------------------------
# No ConnectPort line: CONNECT is allowed to every port.
tinyproxy_config() {
    cat >"run/$tp_name.conf" <<EOF
User $me
Group $group
Port $port
Listen 127.0.0.1
Timeout 600
LogFile "$dir/run/$tp_name.out"
LogLevel Info
PidFile "$dir/run/$tp_name.pid"
MaxClients 100
Allow 127.0.0.1
DisableViaHeader Yes
EOF
    if [[ -n $tp_auth ]]; then
        echo "BasicAuth $tp_auth" >>"run/$tp_name.conf"
    fi
}
tp_name=tinyproxy tp_auth=
start_peer tinyproxy tinyproxy_config tinyproxy -d -c "$dir/run/tinyproxy.conf"
new_credentials tinyproxy-auth
tp_name=tinyproxy-auth tp_auth="$cred_user $cred_pass"
start_peer tinyproxy-auth tinyproxy_config tinyproxy -d -c "$dir/run/tinyproxy-auth.conf"
auth_user=$cred_user auth_pass=$cred_pass
chmod 600 run/*.conf

# --- stunnel in front of tinyproxy-auth ---------------------------------------------
backend=$(sed -n 's/^tinyproxy-auth \([0-9]*\)$/\1/p' ports)
stunnel_config() {
    cat >run/stunnel.conf <<EOF
foreground = yes
pid = $dir/run/stunnel.pid
[https-proxy]
accept = 127.0.0.1:$port
connect = 127.0.0.1:$backend
cert = $dir/run/proxy.pem
key = $dir/run/proxy.key
EOF
}
start_peer stunnel stunnel_config stunnel "$dir/run/stunnel.conf"
# The same account as the proxy behind it.
echo "stunnel $auth_user $auth_pass" >>credentials

# --- the HTTPS trace service ---------------------------------------------------------
# Debian's interpreter, whatever else comes first on PATH.
python=/usr/bin/python3
[[ -x $python ]] || python=python3
start_peer trace no_config "$python" -u "$here/trace_server.py" @PORT@ "$dir/run/trace.pem" "$dir/run/trace.key"

echo "proxy peers ready in $dir:"
sed -e 's/^/    /' ports
