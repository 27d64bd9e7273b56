#!/usr/bin/env python3
"""A stand-in for the public HTTPS trace service, on a loopback port.

    trace_server.py PORT CERT KEY

Answers only the exit probe's own request (GET, HTTP/1.1, exactly the probe's headers);
anything else gets 400, so a probe that drifts from its request shows up as a failure.
Each path plays one answer a real service or a hostile exit could give.
"""
import socket
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SERVER_NAME = "trace.vantor.test"

# The header set of the probe's request, values byte for byte (Host is checked apart).
PROBE_HEADERS = {
    "user-agent": "Vantor-ExitGuard/2",
    "accept": "text/plain",
    "cache-control": "no-cache",
    "connection": "close",
}


def trace(ip="203.0.113.7", loc="DE", colo="FRA", extra=""):
    return (
        "fl=29f117\n"
        f"h={SERVER_NAME}\n"
        f"ip={ip}\n"
        f"ts={time.time():.3f}\n"
        "visit_scheme=https\n"
        "uag=Vantor-ExitGuard/2\n"
        f"colo={colo}\n"
        "sliver=none\n"
        "http=http/1.1\n"
        f"loc={loc}\n"
        "tls=TLSv1.3\n"
        "sni=plaintext\n"
        "warp=off\n"
        "gateway=off\n"
        "rbi=off\n"
        "kex=X25519\n" + extra
    ).encode()


def padded(size):
    """A valid trace followed by ignored lines, exactly size bytes long."""
    body = trace()
    filler = size - len(body)
    lines = []
    while filler > 0:
        n = min(filler, 64)
        # "p=" + dots + "\n"; a last piece too short for that is plain dots.
        lines.append(b"p=" + b"." * (n - 3) + b"\n" if n >= 3 else b"." * n)
        filler -= n
    body += b"".join(lines)
    assert len(body) == size
    return body


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "trace"
    sys_version = ""

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def probe_request(self):
        if self.request_version != "HTTP/1.1":
            return "not HTTP/1.1"
        names = [k.lower() for k in self.headers.keys()]
        if sorted(names) != sorted(["host"] + list(PROBE_HEADERS)):
            return "header set %r" % names
        for name, want in PROBE_HEADERS.items():
            if self.headers.get_all(name) != [want]:
                return "%s: %r" % (name, self.headers.get_all(name))
        return None

    def do_GET(self):
        wrong = self.probe_request()
        if wrong:
            self.send(400, ("not the probe's request: %s\n" % wrong).encode())
            return
        path = self.path
        answers = {
            "/cdn-cgi/trace": lambda: trace(),
            "/fr": lambda: trace(loc="FR", colo="CDG"),
            "/private": lambda: trace(ip="10.1.2.3"),
            "/xx": lambda: trace(loc="XX"),
            "/dup": lambda: trace(extra="ip=198.51.100.9\n"),
            "/ipv6": lambda: trace(ip="2001:DB8:0:0::7"),
            "/ipv6-fr": lambda: trace(ip="2001:db8::7", loc="FR", colo="CDG"),
            "/big": lambda: padded(8193),
            "/exact": lambda: padded(8192),
        }
        if path in answers:
            self.send(200, answers[path]())
        elif path == "/late":
            time.sleep(3)
            self.send(200, trace())
        elif path == "/redirect":
            self.send(301, b"moved\n", [("Location", "/cdn-cgi/trace")])
        elif path == "/chunked":
            self.chunked(trace())
        else:
            self.send(404, b"not found\n")

    def do_POST(self):
        self.send(400, b"GET only\n")

    def chunked(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        for i in range(0, len(body), 50):
            piece = body[i:i + 50]
            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")
        self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # Bounds a client that never finishes its handshake or request.
    client_timeout = 20

    def __init__(self, port, context):
        self.context = context
        super().__init__(("127.0.0.1", port), Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so one stalled client
        # does not hold up the others.
        request.settimeout(self.client_timeout)
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            sys.stderr.write("%s handshake: %s\n" % (client_address[0], e))
            return
        super().finish_request(request, client_address)

    def shutdown_request(self, request):
        try:
            request.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        request.close()


def main():
    port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"])
    Server(port, context).serve_forever()


if __name__ == "__main__":
    main()
