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
//   smail_send(m)                  end of data, QUIT, close
//   smail_build(m)                 a held message made whole, not sent
//   smail_error(m)                 the session's reason text
//   smail_close(&m)                release, always last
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
//     MIME-Version: 1.0  Content-Type: text/plain; charset=UTF-8
//     Content-Transfer-Encoding: 7bit | quoted-printable  <empty line>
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
// ENVELOPE AND HEADERS
//   An envelope address (envfrom, to, cc, bcc) holding a CR or LF, or
//   longer than 999 characters, is refused before anything is sent. In
//   header values every CR and LF is replaced by a blank (a field body
//   holds no line break other than folding, RFC 5322); a value keeps at
//   most kSmailMaxHeaderValue characters (cut without report). A subject
//   holding a byte above 127 is written as RFC 2047 encoded-words (the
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
//   smail_new); a session opened with smail_new_timed (or SmailOpts.timeout)
//   also ends every wait, inside TLS too (the handshake, each command, the
//   message, the closing alert), at its one deadline and names the step
//   that ran out of time.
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
//   sends the message in one write. After a failure, smail_held gives the
//   message whole (envelope and wire data) so that it can be kept and sent
//   again later with smail_hold_message; smail_temporary says whether the
//   failure may pass (no connection, no reply, a 4xx reply, trouble on the
//   network during TLS) or is a refusal (5xx, certificate, STARTTLS not
//   offered, bad setup), which waiting will not mend.
#pragma once

#include <string>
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
  int timeout = 0;                     ///< seconds for the whole session as in
                                       ///< smail_new_timed (from the connect); 0 none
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
                                           ///< (smail_new_timed)
  SmailOpts opts;                          ///< TLS, login and holding (a copy; texts not owned)
  Tls *tls;                                ///< TLS state while TLS is on, else NULL
  int temporary;                           ///< the last failure may pass (see HOLDING)
  std::string peer;                        ///< the host as given to smail_new
  SmailMessage msg;                        ///< a held session's message
  int whole;                               ///< msg.data is the whole message (held sessions)
  SmailCaps caps;                          ///< the server's extensions (the last EHLO's)
};

/// smail_new - create a session, store it in *im, connect to host (port 25,
/// or the number after a colon) and read the greeting. Logs
/// "smail: open worked %s\n" and "smail: open response %s\n", or
/// "smail: %s\n" with the reason when the connection fails. Returns 1 when
/// connected and greeted with 2xx, else 0 with the reason set (*im holds a
/// record in both cases, except when no memory could be had: *im NULL).
int smail_new(Smail **im, const char *host);

/// smail_new_timed - smail_new with one deadline for the whole session:
/// from now on, the connect, every reply and every write of this session
/// (to the end of QUIT and the close) together take at most `seconds`
/// (0 or less: no deadline, as smail_new). Each wait takes only the time
/// that is left (tcp_set_deadline). When the deadline passes, the step
/// fails with a reason that names it: "open (%s) failed no connection
/// within %d s", "no greeting within %d s", "no reply to %s within %d s"
/// (the command word: HELO, MAIL, RCPT, DATA, end of data, QUIT),
/// "Sending %s failed (not sent within %d s)".
int smail_new_timed(Smail **im, const char *host, int seconds);
/// smail_new_opts - smail_new with the options above (o may be NULL: none).
/// A held session connects nowhere yet and returns 1.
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

/// smail_send - write Content-Transfer-Encoding and the end of the header
/// block (unless addheaders), the collected text, encoded as described
/// above, and the end of data (CR LF first when the text did not end with
/// a line end), and under PIPELINING QUIT; send it all in one write, judge
/// the reply, then QUIT (when not sent yet), its reply, and close the
/// connection. Returns 1 when the end of data was accepted (whatever
/// becomes of QUIT), else 0 with the reason set. Only after a successful
/// smail_header.
int smail_send(Smail *m);

/// smail_error - the session's reason text, owned by the record and valid
/// until smail_close ("No mail session" for a NULL session).
const char *smail_error(Smail *m);

/// smail_close - release the channel (closing it when still open) and the
/// record *out points to, and set *out to NULL. NULL *out is accepted.
/// Returns 1.
int smail_close(Smail **out);

/// smail_response - read one whole reply and judge it: 1 when its last
/// line has a 2xx code, else 0 with the reason set (the failure to read,
/// or the refused line).
int smail_response(Smail *m);
