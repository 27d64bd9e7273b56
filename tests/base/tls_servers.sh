#!/usr/bin/env bash
# Throwaway PKI and `openssl s_server` peers on loopback for the TLS client tests.
#   tls_servers.sh start DIR   creates DIR/{ca.pem,other-ca.pem,ports}, starts the servers
#   tls_servers.sh stop DIR    stops them (by the PIDs recorded in DIR) and removes DIR
# DIR/ports holds "name port" lines: good (trace.vantor.test + IP 127.0.0.1, ALPN
# http/1.1), expired (same CA, validity in the past), foreign (second CA), first (the
# good certificate over TLS 1.2; says "first words" the moment its handshake ends, so
# those records follow its Finished at once, then answers each line reversed).
# Only certificates go to DIR's listed files; private keys stay in DIR/keys and are
# never printed.
set -euo pipefail

cmd=${1:?start|stop}
dir=${2:?directory}

stop() {
    if [[ -d $dir/pids ]]; then
        for f in "$dir"/pids/*; do
            [[ -e $f ]] || continue
            pid=$(cat "$f")
            kill "$pid" 2>/dev/null || true
        done
    fi
    rm -rf "$dir"
}

if [[ $cmd == stop ]]; then
    stop
    exit 0
fi

stop
mkdir -p "$dir/keys" "$dir/pids" "$dir/ca-db"
chmod 700 "$dir/keys"
cd "$dir"

# A minimal `openssl ca` set-up: it is the only CLI path in OpenSSL 3.0 that takes
# explicit validity dates (needed for the expired certificate).
new_ca_db() {
    local name=$1
    mkdir -p "ca-db/$name"
    : >"ca-db/$name/index.txt"
    echo 1000 >"ca-db/$name/serial"
    cat >"ca-db/$name/ca.cnf" <<EOF
[ca]
default_ca = this
[this]
database = $dir/ca-db/$name/index.txt
new_certs_dir = $dir/ca-db/$name
serial = $dir/ca-db/$name/serial
default_md = sha256
policy = any
unique_subject = no
email_in_dn = no
[any]
commonName = supplied
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[leaf_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = \${ENV::SAN}
authorityKeyIdentifier = keyid
EOF
}

# make_ca NAME CN -> NAME.pem (self-signed, valid from 2019 for 30 days from now)
make_ca() {
    local name=$1 cn=$2
    new_ca_db "$name"
    openssl req -new -newkey rsa:2048 -nodes -keyout "keys/$name.key" -subj "/CN=$cn" \
        -out "keys/$name.csr" 2>/dev/null
    SAN=DNS:unused openssl ca -batch -notext -selfsign -config "ca-db/$name/ca.cnf" \
        -keyfile "keys/$name.key" -in "keys/$name.csr" -out "$name.pem" \
        -extensions ca_ext -startdate 20190101000000Z -days 30 2>/dev/null
}

# make_leaf NAME CA SAN [START END] -> NAME.pem
make_leaf() {
    local name=$1 ca=$2 san=$3 start=${4:-20200101000000Z} end=${5:-}
    openssl req -new -newkey rsa:2048 -nodes -keyout "keys/$name.key" -subj "/CN=${name}" \
        -out "keys/$name.csr" 2>/dev/null
    local validity=(-startdate "$start" -days 30)
    [[ -n $end ]] && validity=(-startdate "$start" -enddate "$end")
    SAN=$san openssl ca -batch -notext -config "ca-db/$ca/ca.cnf" -cert "$ca.pem" \
        -keyfile "keys/$ca.key" -in "keys/$name.csr" -out "$name.pem" \
        -extensions leaf_ext "${validity[@]}" 2>/dev/null
}

make_ca ca "Vantor Test CA"
make_ca other-ca "Vantor Other CA"
make_leaf good ca "DNS:trace.vantor.test,IP:127.0.0.1"
make_leaf expired ca "DNS:trace.vantor.test,IP:127.0.0.1" 20200101000000Z 20200201000000Z
make_leaf foreign other-ca "DNS:trace.vantor.test,IP:127.0.0.1"

# serve NAME [extra s_server args]: starts s_server on a free loopback port, records it.
serve() {
    local name=$1
    shift
    # timeout: a server left behind by an interrupted run still goes away.
    timeout 1800 openssl s_server -accept 127.0.0.1:0 -cert "$name.pem" -key "keys/$name.key" \
        -rev "$@" </dev/null >"keys/$name.out" 2>&1 &
    recorded "$name" $!
}

# recorded NAME PID: waits for the server's "ACCEPT 127.0.0.1:PORT" line, records both.
recorded() {
    local name=$1 pid=$2 port=
    echo "$pid" >"pids/$name"
    for _ in $(seq 1 100); do
        port=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\)$/\1/p' "keys/$name.out" | head -n1)
        [[ -n $port ]] && break
        sleep 0.05
    done
    if [[ -z $port ]]; then
        echo "the $name server did not start" >&2
        exit 1
    fi
    echo "$name $port" >>ports
}

: >ports
serve good -alpn http/1.1
serve expired
serve foreign

# first: s_server cannot speak before the client, so a few lines of Python do.
timeout 1800 python3 - "$dir" >"keys/first.out" 2>&1 <<'PY' &
import socket, ssl, sys
d = sys.argv[1]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.maximum_version = ssl.TLSVersion.TLSv1_2
ctx.load_cert_chain(d + "/good.pem", d + "/keys/good.key")
ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen(16)
print("ACCEPT 127.0.0.1:%d" % ls.getsockname()[1], flush=True)
while True:
    c, _ = ls.accept()
    c.settimeout(20)
    try:
        s = ctx.wrap_socket(c, server_side=True)
        s.sendall(b"first words\n")
        f = s.makefile("rb")
        for _ in range(100):
            line = f.readline(4096)
            if not line.endswith(b"\n"):
                break
            s.sendall(line[:-1][::-1] + b"\n")
    except (OSError, ssl.SSLError):
        pass
    finally:
        c.close()
PY
recorded first $!
echo "TLS test servers ready in $dir"
