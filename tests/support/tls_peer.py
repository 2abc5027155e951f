#!/usr/bin/python3
"""tls_peer - a scripted SMTP server with TLS that falls silent at one step,
for the tests of the client's deadline.

Usage: /usr/bin/python3 tls_peer.py --cert PEM --key PEM [--implicit]
           (--silent-after STEP | --echo-auth [--no-plain]) OUTDIR

Listens on 127.0.0.1 on a port the system chooses and prints that port on a
line of its own. Serves one connection: with --implicit the TLS handshake
first (port 465 style), else a plain greeting, EHLO offering STARTTLS,
STARTTLS and the handshake; then inside TLS the usual dialogue (greeting
for implicit TLS, EHLO, MAIL, RCPT, DATA, the message, QUIT), each command
answered at once, until STEP:
  handshake   once the handshake is done, nothing more is said;
  data        the message is read to its end, and the end of data is never
              answered.
A silent peer still reads what comes, and ends when the client closes or
after 60 s. With --echo-auth the EHLO inside TLS offers AUTH PLAIN and
LOGIN (LOGIN only with --no-plain), and the login is refused with a 535
reply that repeats what the client sent, Base64 and decoded, as a careless
server might. OUTDIR is not used (the same arguments as smtp_capture.py).
"""
import argparse
import base64
import socket
import ssl
import time


def silent(sock):
    sock.settimeout(1.0)
    end = time.monotonic() + 60
    while time.monotonic() < end:
        try:
            if not sock.recv(4096):
                return
        except socket.timeout:
            continue
        except (OSError, ssl.SSLError):
            return


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--implicit", action="store_true")
    ap.add_argument("--silent-after", choices=["handshake", "data"])
    ap.add_argument("--echo-auth", action="store_true")
    ap.add_argument("--no-plain", action="store_true")
    ap.add_argument("outdir")
    a = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    ctx.num_tickets = 0
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    print(srv.getsockname()[1], flush=True)
    srv.settimeout(30)
    conn, _ = srv.accept()
    conn.settimeout(30)
    buf = [b""]

    def line(sock):
        while b"\n" not in buf[0]:
            got = sock.recv(4096)
            if not got:
                raise EOFError
            buf[0] += got
        first, buf[0] = buf[0].split(b"\n", 1)
        return first

    try:
        if a.implicit:
            sock = ctx.wrap_socket(conn, server_side=True)
        else:
            conn.sendall(b"220 peer ready\r\n")
            line(conn)
            conn.sendall(b"250-peer\r\n250 STARTTLS\r\n")
            line(conn)
            conn.sendall(b"220 go ahead\r\n")
            sock = ctx.wrap_socket(conn, server_side=True)
        if a.silent_after == "handshake":
            silent(sock)
            return
        if a.implicit:
            sock.sendall(b"220 peer ready\r\n")
        if a.echo_auth:
            line(sock)
            mechs = b"LOGIN" if a.no_plain else b"PLAIN LOGIN"
            sock.sendall(b"250-peer\r\n250 AUTH " + mechs + b"\r\n")
            got = line(sock).rstrip(b"\r").split(b" ")
            if len(got) < 3:  # AUTH LOGIN: ask for the user, then the password
                sock.sendall(b"334 VXNlcm5hbWU6\r\n")
                line(sock)
                sock.sendall(b"334 UGFzc3dvcmQ6\r\n")
                got = [line(sock).rstrip(b"\r")]
            sent = got[-1]
            plain = base64.b64decode(sent).split(b"\0")[-1]
            sock.sendall(b"535 5.7.8 bad login " + sent + b" (password " + plain + b")\r\n")
            silent(sock)
            return
        for reply in (b"250 peer\r\n", b"250 ok\r\n", b"250 ok\r\n", b"354 go ahead\r\n"):
            line(sock)
            sock.sendall(reply)
        while line(sock) != b".\r":
            pass
        silent(sock)
    except (EOFError, OSError, ssl.SSLError):
        pass


if __name__ == "__main__":
    main()
