#!/usr/bin/python3
"""mail_check - a stored message as a receiver's software reads it.

Usage: /usr/bin/python3 mail_check.py FILE [--spam]

FILE is a message stored by smtp_capture.py (envelope lines, an empty
line, then the message). It is parsed by Python's email package with
policy=email.policy.default, and the result is printed as lines of
"key: value" (UTF-8), then a line "body:" and the decoded body text:

  defects: the defects the parser found, or "none"
  header: NAME: VALUE   each header field in order, decoded and unfolded
  from-name, from-addr, reply-name, reply-addr: the mailboxes of From and
                        Reply-To (empty when the field is missing)
  cte: the Content-Transfer-Encoding
  raw-8bit: the number of bytes above 127 in the raw message
  raw-longest-header, raw-longest-body: the longest raw line of each part
  score: SpamAssassin's score (spamassassin -L -t, local tests only), with
         --spam
  structure: for a message of parts, e.g.
         multipart/alternative(text/plain,text/html); html: its HTML part as
         a JSON string; the body is then the plain part

Only the standard library and Debian's spamassassin are used.
"""
import email
import email.policy
import json
import os
import re
import subprocess
import sys
import tempfile


def main():
    path = sys.argv[1]
    with open(path, "rb") as f:
        stored = f.read()
    raw = stored.split(b"\n\n", 1)[1]
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    out = []
    defects = [repr(d) for d in msg.defects]
    for name, value in msg.items():
        defects += ["%s: %r" % (name, d) for d in getattr(value, "defects", ())]
    out.append("defects: " + ("; ".join(defects) if defects else "none"))
    for name, value in msg.items():
        out.append("header: %s: %s" % (name, str(value)))
    for key, field in (("from", "From"), ("reply", "Reply-To")):
        h = msg[field]
        addr = h.addresses[0] if h is not None and h.addresses else None
        out.append("%s-name: %s" % (key, addr.display_name if addr else ""))
        out.append("%s-addr: %s" % (key, addr.addr_spec if addr else ""))
    out.append("cte: %s" % msg.get("Content-Transfer-Encoding", ""))
    out.append("raw-8bit: %d" % sum(1 for b in raw if b > 127))
    head, _, body = raw.partition(b"\r\n\r\n")
    longest = lambda part: max((len(l) for l in part.split(b"\r\n")), default=0)
    out.append("raw-longest-header: %d" % longest(head))
    out.append("raw-longest-body: %d" % longest(body))
    if "--spam" in sys.argv[2:]:
        # A home of its own, so that the user preferences and any learning
        # stay out of the real one.
        with tempfile.TemporaryDirectory() as home:
            r = subprocess.run(["spamassassin", "-L", "-t"], input=raw, capture_output=True,
                               env=dict(os.environ, HOME=home), timeout=120)
        m = re.search(rb"^X-Spam-Status: \w+, score=(-?[0-9.]+)(.*(?:\n\t.*)*)", r.stdout, re.M)
        out.append("score: %s" % (m.group(1).decode() if m else "none"))
        out.append("spam-tests: %s" % (re.sub(rb"\s+", b" ", m.group(2)).decode() if m else ""))
    # A message of parts: its structure, the HTML part (on one line, as
    # JSON) and the plain part as the body.
    text = msg
    if msg.is_multipart():
        shape = lambda m: m.get_content_type() + (
            "(" + ",".join(shape(p) for p in m.iter_parts()) + ")" if m.is_multipart() else "")
        out.append("structure: %s" % shape(msg))
        html = msg.get_body(preferencelist=("html",))
        if html is not None and html.get_content_type() == "text/html":
            out.append("html: %s" % json.dumps(html.get_content()))
        text = msg.get_body(preferencelist=("plain",))
    out.append("body:")
    sys.stdout.write("\n".join(out) + "\n" + (text.get_content() if text is not None else ""))


if __name__ == "__main__":
    main()
