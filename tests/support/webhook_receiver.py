#!/usr/bin/python3
"""webhook_receiver - a loopback HTTPS receiver of webhooks for the tests.

Usage: /usr/bin/python3 webhook_receiver.py [options] OUTDIR

Listens on 127.0.0.1 (or --bind) on a port the system chooses, prints that
port on a line of its own once it is listening, and stores every request it
reads as OUTDIR/reqN.raw (N counts from 1): the bytes exactly as they came,
request line, headers and body (Content-Length bytes). Beside it,
OUTDIR/reqN.check holds the verdict on the request's signature, checked here
with Python's own hmac, hashlib and base64 against the secret given, as the
Standard Webhooks convention says a receiver does it: "signature ok", or
"signature bad: <why>". Both files appear whole (written under another name,
then renamed) before the answer goes out. Runs until killed.

The request's path chooses the answer:
  /status/NNN          status NNN (a 3xx with a Location); for any status,
                       ?after=VALUE adds Retry-After: VALUE and
                       ?date=VALUE adds Date: VALUE (values %-encoded)
  /hang                no answer: the connection is held until the client
                       closes it (at most 30 s)
  /interim             a 103 Early Hints, then 204
  /bigheaders          200 with about 20 KB of headers
  /lf                  200 with lone LF line ends
  /garbage             a line that is not HTTP, then the connection closes
  anything else        200

Options:
  --cert PEM --key PEM the certificate and key (TLS); without them --plain
  --plain              plain HTTP
  --bind ADDRESS       the address to listen on (127.0.0.1; ::1 for IPv6)
  --secret SECRET      the whsec_ secret the signatures are checked with
  --tolerance SECONDS  how far webhook-timestamp may be from now (300)
"""
import argparse
import base64
import hashlib
import hmac
import http.server
import os
import select
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse


def verdict(secret, headers, body, tolerance):
    """The check a receiver makes, written from the convention alone."""
    msg_id = headers.get("webhook-id")
    stamp = headers.get("webhook-timestamp")
    signatures = headers.get("webhook-signature")
    if not msg_id or not stamp or not signatures:
        return "signature bad: a webhook- header is missing"
    if not stamp.isdigit() or abs(time.time() - int(stamp)) > tolerance:
        return "signature bad: the timestamp is not near now"
    if not secret.startswith("whsec_"):
        return "signature bad: the receiver's secret is not whsec_"
    key = base64.b64decode(secret[len("whsec_"):])
    signed = msg_id.encode() + b"." + stamp.encode() + b"." + body
    expected = base64.b64encode(hmac.new(key, signed, hashlib.sha256).digest()).decode()
    for entry in signatures.split(" "):
        version, _, value = entry.partition(",")
        if version == "v1" and hmac.compare_digest(value, expected):
            return "signature ok"
    return "signature bad: no v1 signature matches"


class Tee:
    """The request stream, keeping a copy of every byte read from it."""

    def __init__(self, f):
        self.f = f
        self.data = bytearray()

    def readline(self, *args):
        line = self.f.readline(*args)
        self.data += line
        return line

    def read(self, *args):
        d = self.f.read(*args)
        self.data += d
        return d

    def close(self):
        self.f.close()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.tee = Tee(self.rfile)
        self.rfile = self.tee

    def log_message(self, *args):
        pass

    def send_raw(self, text):
        self.wfile.write(text.encode("latin-1"))
        self.wfile.flush()

    def answer(self, status, extra=""):
        self.send_raw("HTTP/1.1 %d Test\r\n%sContent-Length: 2\r\nConnection: close\r\n\r\nok"
                      % (status, extra))

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        srv = self.server
        with srv.lock:
            srv.count += 1
            n = srv.count
        base = os.path.join(srv.outdir, "req%d" % n)
        for suffix, data in ((".raw", bytes(self.tee.data)),
                             (".check", verdict(srv.secret, self.headers, body, srv.tolerance).encode())):
            with open(base + suffix + ".tmp", "wb") as f:
                f.write(data)
            os.rename(base + suffix + ".tmp", base + suffix)
        self.close_connection = True
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        extra = ""
        if "after" in query:
            extra += "Retry-After: %s\r\n" % query["after"][0]
        if "date" in query:
            extra += "Date: %s\r\n" % query["date"][0]
        if url.path.startswith("/status/"):
            status = int(url.path[len("/status/"):])
            if 300 <= status < 400:
                extra += "Location: https://moved.example.org/hooks/s3cret-token\r\n"
            self.answer(status, extra)
        elif url.path == "/hang":
            self.hold()
        elif url.path == "/interim":
            self.send_raw("HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n")
            self.answer(204, extra)
        elif url.path == "/bigheaders":
            pad = "".join("X-Pad-%d: %s\r\n" % (i, "p" * 90) for i in range(200))
            self.answer(200, pad + extra)
        elif url.path == "/lf":
            self.send_raw("HTTP/1.1 202 Accepted\nContent-Length: 0\nConnection: close\n\n")
        elif url.path == "/garbage":
            self.send_raw("SSH-2.0-NotHttp\r\n")
        else:
            self.answer(200, extra)

    def hold(self):
        """Say nothing until the client goes away (bounded: 30 s)."""
        end = time.monotonic() + 30
        conn = self.connection
        while time.monotonic() < end:
            r, _, _ = select.select([conn], [], [], 0.2)
            if not r:
                continue
            try:
                if not conn.recv(1):
                    return
            except (OSError, ssl.SSLError):
                return

    do_POST = handle_any
    do_GET = handle_any
    do_PUT = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def finish_request(self, request, client_address):
        # The handshake in the connection's own thread, so one client that
        # never completes it holds nobody else.
        request.settimeout(35)
        if self.context is not None:
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (OSError, ssl.SSLError):
                request.close()
                return
        super().finish_request(request, client_address)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--plain", action="store_true")
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--secret", default="")
    p.add_argument("--tolerance", type=int, default=300)
    p.add_argument("outdir")
    a = p.parse_args()
    if ":" in a.bind:
        Server.address_family = socket.AF_INET6
    srv = Server((a.bind, 0), Handler)
    srv.context = None
    if not a.plain:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        srv.context = ctx
    srv.outdir = a.outdir
    srv.secret = a.secret
    srv.tolerance = a.tolerance
    srv.count = 0
    srv.lock = threading.Lock()
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
