#!/usr/bin/python3
"""smtp_capture - a loopback SMTP server for the tests.

Usage: /usr/bin/python3 smtp_capture.py OUTDIR

Listens on 127.0.0.1 on a port the system chooses, prints that port on a
line of its own once it is listening, and stores every message it accepts
as OUTDIR/msgN.eml (N counts from 1): one "MAIL FROM:<...>" line, one
"RCPT TO:<...>" line per recipient, an empty line, then the message data
exactly as received after the end of data was removed and the dot-stuffing
undone (CR LF line ends kept). A file appears whole (written under another
name, then renamed) before the server answers 250. Runs until killed.
"""
import asyncio
import os
import sys

from aiosmtpd.smtp import SMTP


class Capture:
    def __init__(self, outdir):
        self.outdir = outdir
        self.count = 0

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
    outdir = sys.argv[1]
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    handler = Capture(outdir)
    server = loop.run_until_complete(
        loop.create_server(lambda: SMTP(handler, loop=loop), host="127.0.0.1", port=0))
    print(server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()


if __name__ == "__main__":
    main()
