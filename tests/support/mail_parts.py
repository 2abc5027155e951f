#!/usr/bin/python3
"""mail_parts - the parts of a stored message as a receiver's software reads
them, for the tests of attachments and alternatives.

Usage: /usr/bin/python3 mail_parts.py FILE OUTDIR

FILE is a message stored by smtp_capture.py (envelope lines, an empty
line, then the message) or, when it does not start with "MAIL FROM:", the
message alone. It is parsed by Python's email package with
policy=email.policy.default. For every part that is not itself multipart,
in the order of the message, one line is printed:

  part N: TYPE FILENAME LENGTH

TYPE the part's content type, FILENAME the file name the reader shows
(get_filename(), RFC 2231 and the plain parameter as the package reads
them; "-" when there is none), LENGTH the octets of the decoded content;
the decoded content (text parts as UTF-8) is written to OUTDIR/partN.
Before them a line "structure: ..." gives the content types of the whole
tree in order ("multipart/mixed(text/plain,image/png)"), and a line
"defects: ..." every defect the parser found anywhere ("none" without).
Exit status 0, or 1 when the file can't be read.

Only the standard library is used.
"""
import email
import email.policy
import os
import sys


def tree(part):
    if part.is_multipart():
        return "%s(%s)" % (part.get_content_type(), ",".join(tree(p) for p in part.iter_parts()))
    return part.get_content_type()


def main():
    path, outdir = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        raw = f.read()
    if raw.startswith(b"MAIL FROM:"):
        raw = raw.split(b"\n\n", 1)[1]
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    defects = []
    for part in msg.walk():
        defects += [repr(d) for d in part.defects]
    lines = ["structure: " + tree(msg), "defects: " + ("; ".join(defects) if defects else "none")]
    n = 0
    for part in msg.walk():
        if part.is_multipart():
            continue
        n += 1
        content = part.get_content()
        data = content.encode("utf-8") if isinstance(content, str) else bytes(content)
        with open(os.path.join(outdir, "part%d" % n), "wb") as f:
            f.write(data)
        lines.append("part %d: %s %s %d" % (n, part.get_content_type(), part.get_filename() or "-", len(data)))
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
