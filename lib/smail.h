// smail - one SMTP mail submission over one TCP connection (RFC 5321,
// client side), in plain text or inside TLS (STARTTLS, RFC 3207, or
// implicit TLS), with an optional login (AUTH PLAIN or LOGIN, RFC 4954)
// and command pipelining where the server offers it (RFC 2920).
//
// SUMMARY
//   smail_new(&m, host)            connect to host (port 25, or "name:port")
//                                  and take the greeting
//   smail_new_opts(&m, host, &o)   the same with TLS, login, one deadline
//                                  for the whole session, or holding
//   smail_header(m, envfrom, from, to, cc, bcc, subject)
//                                  EHLO (STARTTLS, EHLO, AUTH), MAIL FROM,
//                                  RCPT TO for to (and cc, bcc when not
//                                  empty), DATA, header block
//   smail_printf(m, fmt, ...)      message text, any number of calls
//   smail_write(m, text, len)      message text as it is, unformatted
//   smail_html(m, text, len)       an HTML alternative of the text
//   smail_attach(m, path, name, type)
//                                  a file sent with the message
//   smail_send(m)                  end of data, QUIT, close
//   smail_build(m)                 a held message made whole, not sent
//   smail_error(m)                 the session's reason text
//   smail_close(&m)                release, always last
//   smail_probe(m, report)         the way to the server tried (connect to
//                                  TLS and the login), RSET and QUIT, no
//                                  message sent, each step reported
//
// THE DIALOGUE, one step after the other (each a function of its own in
// smail.cc):
//   connect        the TCP connection; for implicit TLS the handshake
//   greeting       the server's 2xx greeting
//   EHLO <name>    always first (RFC 5321 section 3.2); its reply's
//                  extension lines are parsed once into the session's
//                  SmailCaps. A server that answers EHLO with 500, 502 or
//                  504 (it does not know it) gets HELO <name> instead and
//                  is spoken to without extensions.
//   STARTTLS       (kSmailStartTls) then the handshake and EHLO again
//   AUTH           (a user set) PLAIN when offered, else LOGIN
//   MAIL FROM:<envfrom>  RCPT TO:<to>  [RCPT TO:<cc>]  [RCPT TO:<bcc>]  DATA
//                  one command at a time, each written when the reply to
//                  the one before has been judged; under PIPELINING all in
//                  one write, the replies judged in order as they come
//   the header block and the text, then "."
//                  one write; under PIPELINING QUIT goes in the same write
//   QUIT           its reply waited for at most a second
//   The header block: From: <from>  [Cc: <cc>]  Subject: <subject>
//     To: <to>  [Reply-To: <replyto>]  Date: <date>  Message-ID: <msgid>
//     [each field of m->extra, in order]
//     MIME-Version: 1.0  Content-Type: text/plain; charset=UTF-8
//     Content-Transfer-Encoding: 7bit | quoted-printable  <empty line>
//   (a message with an HTML alternative or attachments has the structure
//   of MIME STRUCTURE below in place of the last two fields and the text).
//   No Bcc field is written; bcc is only ever an envelope recipient. Each
//   of to, cc and bcc is a list of addresses separated by commas (blanks
//   around each dropped, empty ones left out): one RCPT TO per address, in
//   order, each sent whole between the angle brackets; the To and Cc fields
//   carry the texts as given. A single address is one recipient as it
//   always was (an empty `to` too). <name> is the record's host field
//   when set, else the local host name; it is also the right-hand side of
//   the Message-ID. The text stays 7-bit clean whatever the server offers
//   (8BITMIME is noted in SmailCaps, never used).
//
// STATE OWNED
//   A session owns its record and its one channel (tcplib.h), and while
//   TLS is on its Tls record (tls.h); nothing is kept at module level.
//   smail_new stores the record through its first argument before
//   anything can fail, so smail_error and smail_close can always be called
//   afterwards. A session carries one message.
//
// REPLIES
//   A reply is read whole: continuation lines ("250-...") up to the last
//   line ("250 ..." or the bare code); every line read is logged as
//   "smail: got (%s)\n" and the last one is judged and kept as the reason.
//   A reply is accepted only with a 2xx code; the reply to DATA only with
//   354. A 4xx reply is a refusal like a 5xx one, at every step. A line
//   that does not start with three digits followed by a blank, a hyphen or
//   its end is refused as it stands. One reply may have at most
//   kSmailMaxReplyLines lines and must be complete within the channel's
//   read time-out counted from the start of the reply; otherwise it is
//   refused with its own reason.
//
// MESSAGE TEXT
//   The text written by smail_printf and smail_write is UTF-8 and is collected whole; its
//   line ends become CR LF (a CR LF pair, a lone LF and a lone CR each
//   become one CR LF; a CR at the end of one call followed by an LF at the
//   start of the next is one line end). smail_send then writes the last
//   header field and the text: as it is ("7bit") when it is all ASCII with
//   no line over 998 octets, else quoted-printable (mime.h), so that the
//   session stays 7-bit clean with any server, long lines arrive whole
//   and no byte of the text can start a line the writer did not end. A
//   period that starts a line on the wire gets a second period in front of
//   it (RFC 5321 section 4.5.2), so no text can end the data or add a
//   command. Text that does not end with a line end gets CR LF before the
//   end of data.
//   With addheaders set the caller writes the whole message, headers
//   included, and the text goes as collected, with lines longer than 998
//   octets (RFC 5321 section 4.5.3.1.6) split by an inserted CR LF after
//   the last whole UTF-8 character that fits.
//
// MIME STRUCTURE (RFC 2045, 2046; written by smail_send)
//   Neither smail_html nor smail_attach called: the single text part of
//   the header block above, byte for byte as it always was.
//   An HTML alternative, no attachment:
//     Content-Type: multipart/alternative; boundary="A"
//       the text part (text/plain; charset=UTF-8), then the HTML part
//       (text/html; charset=UTF-8), each 7bit or quoted-printable by the
//       rule of MESSAGE TEXT
//   Attachments:
//     Content-Type: multipart/mixed; boundary="M"
//       the text part, or the multipart/alternative above as one part,
//       then one part per attachment in the order given:
//         Content-Type: <type>; [name*=...; ]name="<ascii>"
//         Content-Disposition: attachment; [filename*=...; ]filename="<ascii>"
//         Content-Transfer-Encoding: base64
//       the file's bytes in base64 lines of 76 characters (RFC 2045
//       section 6.8). A name that is not printable ASCII without '"' and
//       '\' has its exact UTF-8 text in the RFC 2231 parameter and an
//       ASCII stand-in in the plain one (mime_param); a header line longer
//       than 78 characters is folded at its blanks, as the header's are.
//   Boundaries are random (mime_boundary), made afresh while one occurs in
//   the text or the HTML. The files are read when smail_send writes the
//   message, in pieces of 14 KiB, each piece's base64 sent on (or, held,
//   added to the held message) before the next is read: besides the
//   held message, at most one piece and its encoding are in memory, however
//   large the file. A held session's message holds the attachments' base64
//   whole, so that the queue keeps the wire form (memory: the message).
//
// ENVELOPE AND HEADERS
//   An envelope address (envfrom, to, cc, bcc) holding a CR or LF, or
//   longer than 999 characters, is refused before anything is sent. In
//   header values every CR and LF is replaced by a blank (a field body
//   holds no line break other than folding, RFC 5322); a value keeps at
//   most kSmailMaxHeaderValue characters (cut without report). A subject
//   holding a byte above 127, or the text "=?" (which a reader would
//   decode as an encoded-word of its own), or a run without blanks longer
//   than a line can hold after "Subject: " (989 octets, which folding
//   can't split), is written as RFC 2047 encoded-words, so that it reads
//   back as the text given within 998 octets a line (the
//   other fields are structured: the caller encodes their display names,
//   see mime_mailbox). A field line longer than 78 characters is folded
//   before the last blank that keeps it within 78 (or, failing that, at
//   the first blank, so that it stays within 998 where it can): CR LF,
//   then the blank starts the next line, which the recipient unfolds to
//   the same value; a run without blanks goes out unfolded. The announced
//   name is cut at its first blank or control character.
//
// FAILURES AND THE REASON
//   Every operation returns 1 on success and 0 on failure, with the reason
//   (one line, at most 999 characters) in the record's reason field:
//     connection not opened     "open (%s) failed %s" (host, channel error)
//     no reply read             the channel's error text, e.g.
//                               "Connection was closed."
//     reply refused             the reply's last line as received
//     DATA answered but not 354 "Unexpected reply to DATA (%s)"
//     reply too long / too slow "Reply of more than %d lines" /
//                               "Reply not complete after %d seconds"
//     a command write failed    "Sending %s failed (%s)" (command, channel
//                               error); a failed write of the collected
//                               message is "Sending end of data failed (%s)"
//     header block not collected "smail_header: %s" (channel error)
//     message text not collected "smail_printf: %s" / "smail_write: %s"
//                               (no memory)
//     text not formatted        "smail_printf: the text could not be
//                               formatted"
//     attachment not opened     "Attachment (%s) could not be opened: %s"
//                               (path, the system's reason), from
//                               smail_attach
//     attachment not read       "Attachment (%s) could not be read: %s" at
//                               smail_send: the data is never ended, so
//                               nothing is delivered
//     bad envelope address      "Envelope address with a line break refused"
//                               or "Envelope address longer than 999
//                               characters refused"
//     login refused             "Login refused (%s)" (the server's reply)
//     STARTTLS missing/refused  "STARTTLS not offered by the server",
//                               "STARTTLS refused (%s)"
//     TLS                       tls.h's reasons ("TLS with %s failed: ...")
//   Under PIPELINING the reason is the first refused reply of the group,
//   as it would have been one command at a time; a refused recipient
//   fails the session as without it, and when the server took DATA all
//   the same the connection is closed without the end of data (logged
//   "smail: closing without the end of data (%s)\n"), so nothing is
//   delivered. After message text could not be collected or formatted,
//   later smail_printf and smail_write calls and smail_send return 0 at
//   once and keep that first reason. Once the end of data has been
//   accepted the mail is sent (SmailOpts.accepted, when set, is called right
//   then, so that a caller keeping the message can let it go before QUIT):
//   a QUIT that fails or is not answered within a second is logged ("smail: QUIT failed (%s), the message was
//   accepted\n") and smail_send still returns 1. The session never
//   retries. Reads wait as long as the channel's read_timeout allows,
//   writes as long as its write_timeout allows (set them in m->c after
//   smail_new); a session opened with SmailOpts.timeout also ends every
//   wait, inside TLS too (the handshake, each command, the message, the
//   closing alert), at its one deadline and names the step that ran out of
//   time.
//
// SECRETS
//   The login is never logged, nor put in the traffic log (both traffic
//   directions are off from AUTH on). A server text that repeats the
//   password, as it is or in the Base64 forms AUTH PLAIN and AUTH LOGIN
//   send, has each occurrence replaced by "****" before it is logged or
//   kept as the reason (which the page may show). The areas that held the
//   secret's encodings are wiped (OPENSSL_cleanse).
//
// LIMITS
//   A reply: at most kSmailMaxReplyLines lines, complete within the read
//   time-out. An envelope address: at most 999 characters. A header value:
//   at most kSmailMaxHeaderValue characters, cut without report. A line on
//   the wire: at most 998 octets before its CR LF (longer text lines are
//   split, see MESSAGE TEXT). The reason: at most 999 characters.
//
// SPEED
//   Nothing is answered between the reply to DATA and the end of data, so
//   the header block, the message text and the end-of-data line are
//   collected in the channel's output buffer and sent with one write by
//   smail_send (the bytes on the wire are the same as line by line). Many
//   small writes would each be one packet for the server to take, and with
//   Nagle's algorithm each would wait for the server's delayed
//   acknowledgement of the one before (about 40 ms per mail). The session
//   also switches TCP_NODELAY on for its socket, so that no command or
//   segment waits for such an acknowledgement either. A build with
//   SMAIL_LINE_WRITES defined (CMake option POSTVANE_SMTP_LINE_WRITES)
//   writes line by line with Nagle's algorithm on, for measuring the
//   difference only. Round trips the visitor waits for, besides the
//   connect: greeting, EHLO, [STARTTLS, handshake, EHLO], [AUTH], then
//   with PIPELINING the envelope and the end of data with QUIT (4 in plain
//   text, 7 with STARTTLS, 8 with a login); without it MAIL, each RCPT,
//   DATA, the end of data and QUIT one by one.
//
// TLS AND LOGIN (smail_new_opts)
//     kSmailTlsImplicit  the TLS handshake right after connecting, before
//                        the greeting (port 465)
//     kSmailStartTls     after EHLO, STARTTLS, the handshake, EHLO again; a
//                        server that does not offer STARTTLS, or refuses
//                        it, fails the session: it never goes on in plain
//                        text. Bytes that arrive after the reply to
//                        STARTTLS and before the handshake are refused
//                        (they would pass as coming from inside TLS).
//   The certificate checks are those of tls.h (ca_file or the system's
//   store, the host name in the certificate's subjectAltName, TLS 1.2 at
//   least). With a user, the session logs in after the (last) EHLO: AUTH
//   PLAIN (RFC 4616) when the server offers it, else AUTH LOGIN, else it
//   fails; only inside TLS, so a user without TLS fails before anything
//   is sent.
//
// HOLDING (SmailOpts.hold)
//   A held session sends nothing before smail_send: smail_new_opts only
//   records the host, smail_header the envelope and header block,
//   smail_printf the text; smail_send then runs the whole dialogue and
//   sends the message in one write (a message of more than 64 KiB in two:
//   the message as it is kept, then its end, so that it is never copied
//   whole). After a failure, smail_held gives the
//   message whole (envelope and wire data) so that it can be kept and sent
//   again later with smail_hold_message; smail_temporary says whether the
//   failure may pass (no connection, no reply, a 4xx reply, trouble on the
//   network during TLS) or is a refusal (5xx, certificate, STARTTLS not
//   offered, bad setup), which waiting will not mend.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "safelib.h"

struct Chan;
struct Tls;

/// SmailOpts.tls values.
constexpr int kSmailTlsNone = 0;
constexpr int kSmailStartTls = 1;
constexpr int kSmailTlsImplicit = 2;

/// How one session is secured, who it logs in as, and whether it is held.
/// The texts are the caller's and must stay valid until smail_close; NULL
/// and "" both mean unset.
struct SmailOpts {
  int tls = kSmailTlsNone;
  const char *ca_file = nullptr;       ///< PEM file of trusted CAs; unset: system store
  const char *user = nullptr;          ///< login name; unset: no AUTH
  const char *password = nullptr;      ///< its password
  int hold = 0;                        ///< non-zero: nothing is sent before smail_send
  int timeout = 0;                     ///< seconds for the whole session, from the
                                       ///< connect (see smail_new_opts); 0 none
  void (*accepted)(void *) = nullptr;  ///< called with accepted_arg once the end of
                                       ///< data is accepted, before QUIT: the
                                       ///< message is the server's from then on
  void *accepted_arg = nullptr;
};

/// A whole message as a held session carries it: the envelope and the
/// wire form of the header block and text (CR LF line ends, dot-stuffed,
/// ending with CR LF, without the end of data).
struct SmailMessage {
  std::string from;                ///< envelope sender
  std::vector<std::string> rcpts;  ///< envelope recipients, at least one
  std::string data;
};

/// SmailCaps - what the server offered in its reply to the last EHLO
/// (RFC 5321 section 4.1.1.1), parsed once right after it; all zero after
/// HELO. Keywords are matched without regard to ASCII case.
struct SmailCaps {
  int esmtp;         ///< the server answered EHLO (0: HELO, no extensions)
  int pipelining;    ///< PIPELINING (RFC 2920): MAIL, RCPT and DATA in one write
  int starttls;      ///< STARTTLS (RFC 3207)
  int auth;          ///< AUTH (RFC 4954), with any mechanism
  int auth_plain;    ///< AUTH PLAIN (RFC 4616)
  int auth_login;    ///< AUTH LOGIN
  int eightbitmime;  ///< 8BITMIME (RFC 6152): noted only, the text stays 7-bit
  long long size;    ///< SIZE (RFC 1870): the largest message in octets, 0 no
                     ///< limit given, -1 not offered
};

/// Most lines one reply may have (continuation lines and the last line).
constexpr int kSmailMaxReplyLines = 100;
/// Most characters of one header value that are sent.
constexpr int kSmailMaxHeaderValue = 3900;

/// Room for a Date or Message-ID text, terminator included.
constexpr int kSmailIdSize = 300;

/// SmailText - the collected message text of a session: one block grown
/// with realloc, so that a large text grows where it is (the system moves
/// its pages) instead of being copied into a second block at every
/// growth. Belongs to the session (see Smail).
struct SmailText {
  char *p = nullptr;  ///< the text, len bytes (no terminator); NULL when empty
  size_t len = 0;
  size_t cap = 0;
  SmailText() = default;
  ~SmailText();
  SmailText(const SmailText &) = delete;
  SmailText &operator=(const SmailText &) = delete;
};

/// A file sent with the message (smail_attach): open from smail_attach to
/// smail_close, read by smail_send.
struct SmailAttachment {
  int fd = -1;
  std::string name;  ///< the file name the recipient sees (UTF-8)
  std::string type;  ///< its Content-Type value ("application/pdf")
  long long size = 0;
};

/// One SMTP session. Created zero-filled by smail_new; replyto may be set
/// by the caller before smail_header; date and msgid are written by
/// smail_header (for the caller's log); the fields after them belong to
/// the session's own bookkeeping.
struct Smail {
  Chan *c;                                 ///< the session's channel; released by smail_close
  char reason[kTextSize];                  ///< last reply line or failure description
  char host[kTextSize];                    ///< name announced in EHLO when not empty (else
                                           ///< the local host name); set from `helo`
  int addheaders;                          ///< non-zero: smail_header writes no header block
  char replyto[kSmailMaxHeaderValue + 1];  ///< Reply-To value; empty: none
  char date[kSmailIdSize];                 ///< the Date value written
  char msgid[kSmailIdSize];                ///< the Message-ID value written
  int state;                               ///< 0 created, 1 greeted, 2 in data, 3 ended
  int failed;                              ///< a message-text write failed
  int lastcr;                              ///< the last text character was a CR (kept as CR LF)
  SmailText text;                          ///< the message text collected, CR LF line ends
  int timeout;                             ///< seconds the whole session may take, 0 no bound
                                           ///< (SmailOpts.timeout)
  SmailOpts opts;                          ///< TLS, login and holding (a copy; texts not owned)
  Tls *tls;                                ///< TLS state while TLS is on, else NULL
  int temporary;                           ///< the last failure may pass (see HOLDING)
  std::string peer;                        ///< the host as given to smail_new
  SmailMessage msg;                        ///< a held session's message
  int whole;                               ///< msg.data is the whole message (held sessions)
  SmailCaps caps;                          ///< the server's extensions (the last EHLO's)
  /// Further header fields (name, value) the caller sets before
  /// smail_header, written after Message-ID: the names are the program's
  /// own (e.g. "Auto-Submitted"), the values go as the others do (line
  /// breaks as blanks, folded, at most kSmailMaxHeaderValue characters).
  std::vector<std::pair<std::string, std::string>> extra;
  SmailText html;                      ///< the HTML alternative (smail_html), CR LF line ends
  int html_lastcr;                     ///< its last character was a CR
  std::vector<SmailAttachment> files;  ///< smail_attach's files, in order
};

/// smail_new - create a session, store it in *im, connect to host (port 25,
/// or the number after a colon) and read the greeting. Logs
/// "smail: open worked %s\n" and "smail: open response %s\n", or
/// "smail: %s\n" with the reason when the connection fails. Returns 1 when
/// connected and greeted with 2xx, else 0 with the reason set (*im holds a
/// record in both cases, except when no memory could be had: *im NULL).
/// Kept for the specified interface: nothing in the program calls it. (The
/// program opens sessions with smail_new_opts.)
int smail_new(Smail **im, const char *host);

/// smail_new_opts - smail_new with the options above (o may be NULL: none).
/// A held session connects nowhere yet and returns 1. With o->timeout
/// above 0 the session has one deadline: from now on, the connect, every
/// reply and every write of this session (to the end of QUIT and the
/// close) together take at most that many seconds. Each wait takes only
/// the time that is left (tcp_set_deadline). When the deadline passes, the
/// step fails with a reason that names it: "open (%s) failed no connection
/// within %d s", "no greeting within %d s", "no reply to %s within %d s"
/// (the command word: HELO, MAIL, RCPT, DATA, end of data, QUIT),
/// "Sending %s failed (not sent within %d s)".
int smail_new_opts(Smail **im, const char *host, const SmailOpts *o);

/// smail_temporary - 1 when the session's failure may pass with time (see
/// HOLDING), 0 for a refusal or no failure.
int smail_temporary(const Smail *m);

/// smail_held - the whole message of a held session once smail_send has
/// built it (also when sending it failed); NULL otherwise.
const SmailMessage *smail_held(const Smail *m);

/// smail_build - make a held session's message whole after smail_header
/// and the text: the last header field and the text, encoded as smail_send
/// sends them, go into the held message, and nothing is sent. smail_held
/// then gives it (to be kept, and sent later by another session through
/// smail_hold_message); a smail_send afterwards sends it as it stands.
/// Returns 1 (also when it is whole already), or 0 for a session that is
/// not held, not past smail_header or whose text could not be collected
/// (its reason kept), or without memory ("Sending end of data failed (out
/// of memory)").
int smail_build(Smail *m);

/// smail_hold_message - give a fresh held session (no smail_header yet) a
/// whole message, kept before; smail_send then sends it. Returns 1, or 0
/// when the session is not such or the message has no recipient or holds
/// an envelope address that smail_header would refuse.
int smail_hold_message(Smail *m, const SmailMessage &msg);

/// smail_header - EHLO (log "smail: send ehlo\n"; HELO after 500, 502 or
/// 504, log "smail: send helo\n"), STARTTLS and AUTH when asked for, MAIL
/// FROM:<envfrom>, RCPT TO:<to> (log "smail: send rcpttop %s\n"), RCPT
/// TO:<cc> and RCPT TO:<bcc> when not empty, DATA (log "smail: send
/// data\n"), then the header block unless addheaders is set (log
/// "smail: sent message %s\n" with the reply to DATA). cc and bcc may be empty, no argument may be
/// NULL. Returns 1 when every reply was accepted and the header block was
/// collected for sending, else 0 with the reason set. Only after a
/// successful smail_new.
int smail_header(Smail *m, const char *envfrom, const char *from, const char *to, const char *cc, const char *bcc,
                 const char *subject);

/// smail_printf - format (printf rules, no length limit) and add the text
/// to the message, line ends as described above (it is encoded and sent
/// with the end of data). Logs at
/// debug level "smail_printf (%s)\n" with the first 100 characters up to
/// the first line end, and "smail line termination MUST be crlf only found
/// LF\n" when the first LF of the text is a bare one. Returns 1 on success
/// (also for an empty text), 0 when the text could not be collected
/// ("tcp_write did fail\n" logged, reason "smail_printf: %s"), after an
/// earlier such failure, outside the data, or once the held message is
/// whole (smail_build, smail_hold_message).
[[gnu::format(printf, 2, 3)]] int smail_printf(Smail *m, const char *fmt, ...);

/// smail_write - add len bytes of text to the message as they are (no
/// formatting, so a caller's text is never read as a format, and no copy
/// of it is made besides the collected text), line ends as described
/// above; the pieces of one line may come in separate calls. Logs nothing
/// but a failure. Returns 1 on success (also for len 0), 0 when the text
/// could not be collected ("tcp_write did fail\n" logged, reason
/// "smail_write: %s"), after an earlier such failure, outside the data, or
/// once the held message is whole.
int smail_write(Smail *m, const char *text, size_t len);

/// smail_html - add len bytes to the message's HTML alternative (UTF-8,
/// line ends as for the text; the pieces of one line may come in separate
/// calls). The message then has the structure of MIME STRUCTURE. Returns 1
/// (also for len 0), 0 when the text could not be collected ("smail_html:
/// %s", no memory), after an earlier failure, outside the data, or with
/// addheaders set (the caller writes the structure then).
int smail_html(Smail *m, const char *text, size_t len);

/// smail_attach - send the regular file at path with the message, as an
/// attachment named `name` (UTF-8; the recipient's name for it) of content
/// type `type` ("application/pdf"; "" gives application/octet-stream). The
/// file is opened now (lib_open_regular's rules) and read by smail_send.
/// Returns 1, or 0 with the reason set ("Attachment (%s) could not be
/// opened: %s"; a refusal, not one that may pass), after an earlier
/// failure, outside the data, or with addheaders set.
int smail_attach(Smail *m, const char *path, const char *name, const char *type);

/// smail_send - write MIME-Version, Content-Type, Content-Transfer-Encoding
/// and the end of the header block (unless addheaders), the collected
/// text, encoded as described above (with an HTML alternative or
/// attachments: the structure of MIME STRUCTURE, the files read now), and
/// the end of data (CR LF first when the text did not end with
/// a line end), and under PIPELINING QUIT; send it all in one write, judge
/// the reply, then QUIT (when not sent yet), its reply, and close the
/// connection. Returns 1 when the end of data was accepted (whatever
/// becomes of QUIT), else 0 with the reason set. Only after a successful
/// smail_header.
int smail_send(Smail *m);

/// smail_error - the session's reason text, owned by the record and valid
/// until smail_close ("No mail session" for a NULL session).
const char *smail_error(Smail *m);

/// smail_close - release the channel (closing it when still open), the
/// attachments' descriptors and the record *out points to, and set *out
/// to NULL. NULL *out is accepted.
/// Returns 1.
int smail_close(Smail **out);

/// smail_response - read one whole reply and judge it: 1 when its last
/// line has a 2xx code, else 0 with the reason set (the failure to read,
/// or the refused line).
/// Kept for the specified interface: nothing in the program calls it. (The
/// steps read replies through their own reader; the reply fuzz target calls
/// it.)
int smail_response(Smail *m);

/// smail_probe - try a fresh held session's way to the server without
/// sending a message (for a check of the settings): the connection (and
/// for kSmailTlsImplicit the handshake), the greeting, EHLO (HELO after
/// 500, 502 or 504), STARTTLS with the handshake and EHLO again, and the
/// login, as the options ask for them, then RSET (RFC 5321 section
/// 4.1.1.5: the transaction state cleared, nothing sent) and QUIT, and the
/// close. report(step, ok, text) is called once for each step taken, in
/// order, with the step's name ("connect", "greeting", "EHLO" or "HELO",
/// "STARTTLS", "AUTH", "RSET", "QUIT"), whether it passed, and the
/// server's last reply line or what happened (for EHLO also the
/// extensions the server offers that a session uses; the reason when it
/// failed; the password is never shown, as everywhere). The first step that
/// fails ends the probe. m must come from smail_new_opts with hold set
/// and carry nothing yet (a programming error otherwise: the fatal stop).
/// Returns 1 when every step up to RSET passed (QUIT's reply only ends the
/// dialogue, as after a message), else 0 with the reason set. The session
/// takes no message afterwards; smail_close releases it.
int smail_probe(Smail *m, const std::function<void(const char *step, int ok, const char *text)> &report);
