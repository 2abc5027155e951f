#!/usr/bin/python3
"""smtp_capture - a loopback SMTP server for the tests.

Usage: /usr/bin/python3 smtp_capture.py [options] OUTDIR

Listens on 127.0.0.1 on a port the system chooses, prints that port on a
line of its own once it is listening, and stores every message it accepts
as OUTDIR/msgN.eml (N counts from 1): one "MAIL FROM:<...>" line, one
"RCPT TO:<...>" line per recipient, an empty line, then the message data
exactly as received after the end of data was removed and the dot-stuffing
undone (CR LF line ends kept). A file appears whole (written under another
name, then renamed) before the server answers 250. Runs until killed.

Options:
  --cert PEM --key PEM   the server's certificate and key; with them the
                         server offers STARTTLS
  --tls                  implicit TLS instead: the handshake right after
                         the connection is accepted (port 465 style)
  --auth USER:PASSWORD   require a login (AUTH PLAIN and LOGIN, only
                         inside TLS) before MAIL
  --no-plain             offer AUTH LOGIN only
  --rcpt-reply REPLY     answer every RCPT with this reply (a refusal)
  --rcpt-delay SECONDS   wait this long before answering each RCPT (to
                         catch a client in the middle of a session)
  --pipelining           offer PIPELINING (RFC 2920) in the reply to EHLO
                         (aiosmtpd reads each command in turn, so commands
                         sent together are answered in order)

The TLS server sends no session tickets: a client that makes one session
never waits for them, and a count of round trips sees only what it waits
for.
"""
import argparse
import asyncio
import os
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Capture:
    def __init__(self, outdir, rcpt_delay=0.0, rcpt_reply=None, pipelining=False):
        self.outdir = outdir
        self.pipelining = pipelining
        self.count = 0
        self.rcpt_delay = rcpt_delay
        self.rcpt_reply = rcpt_reply

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.pipelining:
            responses.insert(len(responses) - 1, "250-PIPELINING")
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.rcpt_delay:
            await asyncio.sleep(self.rcpt_delay)
        if self.rcpt_reply:
            return self.rcpt_reply
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        path = os.path.join(self.outdir, "msg%d.eml" % self.count)
        with open(path + ".tmp", "wb") as f:
            f.write(b"MAIL FROM:<" + envelope.mail_from.encode() + b">\n")
            for rcpt in envelope.rcpt_tos:
                f.write(b"RCPT TO:<" + rcpt.encode() + b">\n")
            f.write(b"\n")
            f.write(envelope.original_content)
        os.rename(path + ".tmp", path)
        return "250 OK stored as msg%d" % self.count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--auth")
    ap.add_argument("--no-plain", action="store_true")
    ap.add_argument("--rcpt-delay", type=float, default=0.0)
    ap.add_argument("--rcpt-reply")
    ap.add_argument("--pipelining", action="store_true")
    ap.add_argument("outdir")
    a = ap.parse_args()

    ctx = None
    if a.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.cert, a.key)
        ctx.num_tickets = 0
    kw = {}
    if a.auth:
        user, password = a.auth.split(":", 1)

        def check(server, session, envelope, mechanism, data):
            ok = (isinstance(data, LoginPassword) and data.login == user.encode()
                  and data.password == password.encode())
            return AuthResult(success=ok, handled=False)

        kw["authenticator"] = check
        kw["auth_required"] = True
        # Under implicit TLS aiosmtpd does not know the channel is secure.
        kw["auth_require_tls"] = not a.tls
        if a.no_plain:
            kw["auth_exclude_mechanism"] = ["PLAIN"]
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    handler = Capture(a.outdir, a.rcpt_delay, a.rcpt_reply, a.pipelining)
    starttls_ctx = None if a.tls else ctx
    server = loop.run_until_complete(
        loop.create_server(
            lambda: SMTP(handler, loop=loop, tls_context=starttls_ctx, **kw),
            host="127.0.0.1", port=0, ssl=ctx if a.tls else None))
    print(server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()


if __name__ == "__main__":
    main()
