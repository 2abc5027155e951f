// smail - one SMTP mail submission over one TCP connection; see smail.h.
//
// The client side of RFC 5321: the replies and their judging, the message
// text's wire form, then the protocol steps (smtp_connect ... smtp_end),
// one function each, that smail_header and smail_send run in order.
#include "smail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include <openssl/crypto.h>

#include "emsg.h"
#include "lib.h"
#include "lprintf.h"
#include "mime.h"
#include "safelib.h"
#include "tcplib.h"
#include "tls.h"

namespace {

constexpr int kErrSize = 128;  // tcp_error wants at least 101 bytes
constexpr int kSmtpPort = 25;
constexpr int kReadDefault = 540000;  // the channel's read time-out when 0
// RFC 5321 section 4.5.3.1.6: a text line is at most 1000 octets with its
// CR LF (not counting a period added for transparency), so at most 998
// before it.
constexpr int kMaxLine = 998;
// Message text is converted into this area and sent whenever it is nearly
// full; a 1000-character text fits in one write even when every character
// is a line end (each becomes two octets).
constexpr int kOutSize = 4096;
constexpr int kOutSlack = 8;  // the most one input byte can add (CR LF . x)
// The collected message text starts in an area this big and doubles as
// it grows: a short notification then ends within the heap page it starts
// in (one page fewer touched than a start at 4 KiB).
constexpr int kTextStart = 1024;
// The channel's output buffer collects the message for one write; a message
// larger than this goes out in writes of about this size instead, so the
// buffer never holds a second copy of a large message.
constexpr int kHeldMax = 65536;
// The input octets of a long text line encoded to quoted-printable at once.
constexpr size_t kQpPiece = 16384;
// A header field: its name (at most "Message-ID: "), the value, its CR LF
// and room to spare.
constexpr int kFieldSize = kSmailMaxHeaderValue + 32;
static_assert(kFieldSize + 2 < 4000, "a header line must fit tcp_printf's area");
// The Base64 form of a login's secret: user and password together are at
// most 1000 characters (longer is refused), their PLAIN form 1002 octets.
constexpr int kB64Size = 1400;
static_assert(4 * ((1002 + 2) / 3) + 1 <= kB64Size, "a login's Base64 form must fit");
// The longest wait for the reply to QUIT, in ms (see smtp_end).
constexpr int kQuitWait = 1000;
// What a secret echoed by the server becomes in the reason and the log.
constexpr std::string_view kMasked = "****";

enum State { kCreated = 0, kGreeted = 1, kInData = 2, kEnded = 3 };

// The code of one reply line, RFC 5321 section 4.2: three digits followed
// by a blank, a hyphen (more lines follow) or the end of the line. Anything
// else is not a reply line: 0, and the line ends the reply.
int line_code(std::string_view s, bool *more) {
  *more = false;
  if (s.size() < 3) return 0;
  for (int i = 0; i < 3; ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
  }
  if (s.size() > 3 && s[3] != ' ' && s[3] != '-') return 0;
  *more = s.size() > 3 && s[3] == '-';
  return (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0');
}

// redact - mask the session's password where a server repeats it in a
// reply line (a 535 that echoes what it was sent): the password as it is
// and the Base64 forms the login sends (AUTH LOGIN's, and AUTH PLAIN's
// with the user), each occurrence replaced by kMasked, before the line is
// logged or kept as the reason (and so shown on the page). The longer
// forms go first, as the password may stand inside them. The line stays
// within kTextSize - 1 characters.
void redact(const Smail *m, char *line) {
  const char *pw = m->opts.password;
  if (!pw || !*pw) return;
  const std::string_view user(m->opts.user ? m->opts.user : "");
  const std::string_view pass(pw);
  char plain[kB64Size] = "";
  char login[kB64Size] = "";
  if (user.size() + pass.size() <= 1000) {
    char blob[1003];
    blob[0] = '\0';
    std::memcpy(blob + 1, user.data(), user.size());
    blob[1 + user.size()] = '\0';
    std::memcpy(blob + 2 + user.size(), pass.data(), pass.size());
    const int n = static_cast<int>(2 + user.size() + pass.size());
    tls_base64(blob, n, plain, sizeof plain);
    OPENSSL_cleanse(blob, sizeof blob);
    tls_base64(pass.data(), static_cast<int>(pass.size()), login, sizeof login);
  }
  char out[kTextSize];
  for (const std::string_view form : {std::string_view(plain), std::string_view(login), pass}) {
    if (form.empty()) continue;
    std::string_view in(line);
    if (in.find(form) == std::string_view::npos) continue;
    size_t n = 0;
    for (size_t at; (at = in.find(form)) != std::string_view::npos;) {
      for (const std::string_view piece : {in.substr(0, at), kMasked}) {
        const size_t k = std::min(piece.size(), static_cast<size_t>(kTextSize - 1) - n);
        std::memcpy(out + n, piece.data(), k);
        n += k;
      }
      in.remove_prefix(at + form.size());
    }
    const size_t k = std::min(in.size(), static_cast<size_t>(kTextSize - 1) - n);
    std::memcpy(out + n, in.data(), k);
    out[n + k] = '\0';
    ncpy(line, out, kTextSize - 1);
  }
  OPENSSL_cleanse(plain, sizeof plain);
  OPENSSL_cleanse(login, sizeof login);
}

// step_of - the step a time-out names: the command word of an SMTP command
// ("RCPT" for "RCPT TO"), any other step ("end of data") as it stands.
const char *step_of(const char *what, char *out) {
  ncpy(out, what, kTextSize - 1);
  if (out[0] >= 'A' && out[0] <= 'Z') out[std::strcspn(out, " ")] = '\0';
  return out;
}

// reply - read one whole reply into m->reason (its last line). Returns the
// last line's code, 0 for a line that is not a reply line (refused as it
// stands), or -1 when no complete reply could be had (reason set, logged).
// A hostile server could keep a reply open with continuation lines for
// ever; the lines are counted, and each further read may only wait for
// what is left of the read time-out counted from the start of the reply.
int reply_lines(Smail *m, const char *what, std::string *ext);
int reply(Smail *m, const char *what) { return reply_lines(m, what, nullptr); }

// reply_lines - reply, and when ext is given, the text of every line of
// the reply after its code and separator, one per line (the extensions of
// a reply to EHLO). A reply that could not be read, or has a 4xx code,
// marks the session's failure as one that may pass.
int reply_lines(Smail *m, const char *what, std::string *ext) {
  Chan *c = m->c;
  if (ext) ext->clear();
  const int saved = c->read_timeout;
  const long long total = saved == 0 ? kReadDefault : (saved < 0 ? 0 : saved);
  const auto start = std::chrono::steady_clock::now();
  int code = -1;
  for (int lines = 1;; ++lines) {
    if (!tcp_readline(c, m->reason, kTextSize - 1)) {
      if (m->timeout > 0 && tcp_time_left(c) == 0) {
        // The session's own deadline: say which step it ran out in.
        char step[kTextSize];
        if (std::strcmp(what, "greeting") == 0) {
          lprintf(m->reason, kTextSize - 1, "no greeting within %d s", m->timeout);
        } else {
          lprintf(m->reason, kTextSize - 1, "no reply to %s within %d s", step_of(what, step), m->timeout);
        }
        imsg("smail: %s\n", m->reason);
      } else if (lines > 1 && tcp_isopen(c)) {
        // Timed out waiting for more of a reply already begun: what was
        // left of the time-out ran out.
        lprintf(m->reason, kTextSize - 1, "Reply not complete after %d seconds", static_cast<int>(total / 1000));
        imsg("smail: %s\n", m->reason);
      } else {
        char e[kErrSize];
        lprintf(m->reason, kTextSize - 1, "%s", tcp_error(c, e));
        imsg("smail: read failed (%s)\n", m->reason);
      }
      code = -1;
      break;
    }
    redact(m, m->reason);
    imsg("smail: got (%s)\n", m->reason);
    bool more = false;
    code = line_code(m->reason, &more);
    if (ext && code > 0) {
      const std::string_view l(m->reason);
      ext->append(l.size() > 4 ? l.substr(4) : std::string_view());
      ext->push_back('\n');
    }
    if (!more) break;
    if (lines >= kSmailMaxReplyLines) {
      lprintf(m->reason, kTextSize - 1, "Reply of more than %d lines", kSmailMaxReplyLines);
      imsg("smail: %s\n", m->reason);
      code = -1;
      break;
    }
    const long long spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (spent >= total) {
      lprintf(m->reason, kTextSize - 1, "Reply not complete after %d seconds", static_cast<int>(total / 1000));
      imsg("smail: %s\n", m->reason);
      code = -1;
      break;
    }
    c->read_timeout = static_cast<int>(total - spent);
  }
  c->read_timeout = saved;
  m->temporary = code == -1 || (code >= 400 && code <= 499);
  return code;
}

// send_line - one command line: the pieces in order and CR LF, in one
// write (tcp_send; the text needs no formatting). The pieces are the
// program's words and values of at most 999 characters.
int send_line(Smail *m, std::initializer_list<std::string_view> pieces) {
  char line[3 * kTextSize];
  size_t n = 0;
  for (const std::string_view p : pieces) {
    const size_t k = std::min(p.size(), sizeof line - 2 - n);
    std::memcpy(line + n, p.data(), k);
    n += k;
  }
  std::memcpy(line + n, "\r\n", 2);
  return tcp_send(m->c, line, static_cast<int>(n + 2));
}

// sent - the result of writing a command: on failure the reason names the
// command and the channel's error, instead of the uninformative text a
// reply read on the closed channel would give.
int sent(Smail *m, int ok, const char *what) {
  if (ok) return 1;
  char e[kErrSize];
  if (m->timeout > 0 && tcp_time_left(m->c) == 0) {
    lprintf(e, kErrSize, "not sent within %d s", m->timeout);
  } else {
    tcp_error(m->c, e);
  }
  lprintf(m->reason, kTextSize - 1, "Sending %s failed (%s)", what, e);
  imsg("smail: %s\n", m->reason);
  m->temporary = 1;
  return 0;
}

// refuse - fail with a reason of the session's own that waiting will not
// mend.
[[gnu::format(printf, 2, 3)]] int refuse(Smail *m, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(m->reason, kTextSize, fmt, ap);
  va_end(ap);
  imsg("smail: %s\n", m->reason);
  m->temporary = 0;
  return 0;
}

// command - write one command and judge its reply (2xx only).
int command(Smail *m, int ok, const char *what) {
  if (!sent(m, ok, what)) return 0;
  const int code = reply(m, what);
  return code >= 200 && code <= 299;
}

// address_ok - an envelope address goes between angle brackets in a
// command line: a CR or LF in it would end that line and start a command
// of the address's choosing, and a text longer than the program's values
// could be cut before its line end. Such an address is refused, not
// repaired, so that mail never goes to an address nobody wrote.
int address_ok(Smail *m, const char *a) {
  const char *why = nullptr;
  if (std::strpbrk(a, "\r\n")) {
    why = "Envelope address with a line break refused";
  } else if (std::strlen(a) > kTextSize - 1) {
    why = "Envelope address longer than 999 characters refused";
  }
  if (!why) return 1;
  return refuse(m, "%s", why);
}

// add_recipients - the addresses of a recipient list onto *out: the text
// split at commas, blanks around each address dropped, empty ones left out.
void add_recipients(std::string_view list, std::vector<std::string> *out) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view a = list.substr(0, comma);
    while (!a.empty() && (a.front() == ' ' || a.front() == '\t')) a.remove_prefix(1);
    while (!a.empty() && (a.back() == ' ' || a.back() == '\t')) a.remove_suffix(1);
    if (!a.empty()) out->emplace_back(a);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// one_line - a header value on a single line: every CR and LF becomes a
// blank (RFC 5322 section 2.2: a field body holds no line break other
// than folding); at most kSmailMaxHeaderValue characters are kept so that
// a line always fits tcp_printf's area with its CR LF.
int one_line(const char *v, char *out) {
  const size_t n = strnlen(v, kSmailMaxHeaderValue);
  std::memcpy(out, v, n);
  out[n] = '\0';
  for (const char eol : {'\r', '\n'}) {
    for (char *p = out; (p = static_cast<char *>(std::memchr(p, eol, n - static_cast<size_t>(p - out)))) != nullptr;)
      *p++ = ' ';
  }
  return static_cast<int>(n);
}

// emit - bytes of the message: kept in a held session's message, else
// written to the channel (whose output buffer collects them until the end
// of data).
int emit(Smail *m, const char *s, int n) {
  if (m->opts.hold) {
    m->msg.data.append(s, static_cast<size_t>(n));
    return 1;
  }
  if (tcp_write(m->c, s, n) != n) return 0;
  if (m->c->isbuffer && m->c->buffer_len >= kHeldMax) {
    tcp_buffer_flush(m->c);  // closes the channel when not all was sent
    return tcp_isopen(m->c);
  }
  return 1;
}

// header_failed - the reason for a failed header write is the channel's
// error (the reply to DATA, still in reason, would read as success).
int header_failed(Smail *m) {
  char e[kErrSize];
  lprintf(m->reason, kTextSize - 1, "smail_header: %s", tcp_error(m->c, e));
  imsg("smail: %s\n", m->reason);
  return 0;
}

// header_line - write one header field on one line, or, when it is longer
// than 78 characters (RFC 5322 section 2.1.1), folded (section 2.2.3): CR
// LF goes in before the last blank that keeps the line within 78, or, when
// there is none, before the first blank after that, and the blank starts
// the next line, so unfolding gives the value back unchanged. A run
// without blanks cannot be folded and goes out as it stands. A field of
// the usual length is one write.
int header_line(Smail *m, const char *name, const char *value) {
  char field[kFieldSize];
  // The names are the program's own, all short.
  const size_t nlen = std::strlen(name);
  std::memcpy(field, name, nlen);
  std::memcpy(field + nlen, ": ", 2);
  const int n = static_cast<int>(nlen) + 2;
  std::string_view f(field, static_cast<size_t>(n + one_line(value, field + n)));
  // Never fold at the blank after the name (or at the blank that starts a
  // continuation line): that would leave the same run on the next line.
  size_t first = static_cast<size_t>(n);
  // A folded line goes out from the field itself: its CR LF stands for a
  // moment over the two bytes after it (the blank that starts the next
  // line, and one more, which the area always has), which are then put
  // back, so a fold needs no second copy of the field on the stack.
  const auto put_line = [&](std::string_view piece) {
    char *after = field + (piece.data() - field) + piece.size();
    const char kept[2] = {after[0], after[1]};
    std::memcpy(after, "\r\n", 2);
    const int ok = emit(m, piece.data(), static_cast<int>(piece.size()) + 2);
    std::memcpy(after, kept, 2);
    return ok;
  };
  while (f.size() > static_cast<size_t>(kMimeSoftLine)) {
    size_t p = f.substr(0, kMimeSoftLine + 1).find_last_of(" \t");
    if (p == std::string_view::npos || p < first) p = f.find_first_of(" \t", first);
    if (p == std::string_view::npos) break;
    if (!put_line(f.substr(0, p))) return header_failed(m);
    f.remove_prefix(p);
    first = 1;
  }
  // The last (usually the only) line ends where the field does: its CR LF
  // goes right after it (the area has room for it), with no copy.
  char *end = field + (f.data() - field) + f.size();
  std::memcpy(end, "\r\n", 2);
  if (!emit(m, f.data(), static_cast<int>(f.size()) + 2)) return header_failed(m);
  return 1;
}

// utf8_len - octets of the UTF-8 sequence a byte starts (1 for ASCII, for
// a continuation byte and for bytes that start no sequence), so that a
// split never falls inside a character.
int utf8_len(unsigned char b) {
  if (b >= 0xF0 && b <= 0xF7) return 4;
  if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

// Text - the wire form of collected message text, sent through the
// channel in pieces of at most kOutSize octets.
struct Text {
  Text(Smail *sm, bool split_long) : m(sm), split(split_long) {}
  Smail *m;
  bool split;          // split lines over kMaxLine (only text sent as is)
  char out[kOutSize];  // filled from the start; never read beyond len
  int len = 0;
  int linelen = 0;  // octets on the current line
  int ok = 1;

  void put(char ch) { out[len++] = ch; }
  // After a failed write nothing more is sent, and the area is emptied all
  // the same, so the rest of a long text can never run past its end.
  void flush() {
    if (ok && len > 0 && !emit(m, out, len)) ok = 0;
    len = 0;
  }
  // add - one byte of text whose line ends are CR LF already. Every line
  // start is dot-stuffed; with split set, an over-long line is split.
  void add(unsigned char b) {
    if (len > kOutSize - kOutSlack) flush();
    if (b == '\n') {
      put('\n');
      linelen = 0;
      return;
    }
    if (b == '\r') {
      put('\r');
      return;
    }
    if (split && linelen > 0 && linelen + utf8_len(b) > kMaxLine) {
      put('\r');
      put('\n');
      linelen = 0;
    }
    // RFC 5321 section 4.5.2. The added period is not counted in the
    // line's length (section 4.5.3.1.6 says so; the server removes it).
    if (linelen == 0 && b == '.') put('.');
    put(static_cast<char>(b));
    ++linelen;
  }
  // put_run - bytes without a line end, copied in pieces that fit.
  void put_run(std::string_view r) {
    while (!r.empty() && ok) {
      if (len >= kOutSize - kOutSlack) flush();
      const size_t n = std::min(r.size(), static_cast<size_t>(kOutSize - kOutSlack - len));
      std::memcpy(out + len, r.data(), n);
      len += static_cast<int>(n);
      r.remove_prefix(n);
    }
  }
  void add(std::string_view s) {
    if (split) {
      for (size_t i = 0; i < s.size() && ok; ++i) add(static_cast<unsigned char>(s[i]));
      return;
    }
    // No line is split: only line starts need a look, the rest is copied.
    while (!s.empty() && ok) {
      if (linelen == 0 && s[0] == '.') put('.');
      const size_t lf = s.find('\n');
      const size_t n = lf == std::string_view::npos ? s.size() : lf + 1;
      put_run(s.substr(0, n));
      linelen = lf == std::string_view::npos ? 1 : 0;
      s.remove_prefix(n);
    }
  }
};

// collect_into - add text to t with every line end made CR LF (a lone CR
// or LF included: RFC 5321 section 2.3.8; a server that took a bare one
// as a line end could be made to see the end of data early); *lastcr
// carries a CR at the end of one piece over to the next. Returns false,
// having added nothing more, when memory ran out.
bool collect_into(SmailText &t, int *lastcr, std::string_view text) {
  // Room for the text with every line end doubled at most, grown to at
  // least twice its size so that many small pieces are not many reallocs.
  // (Counted only when the area would not hold even twice the text.)
  if (t.len + 2 * text.size() > t.cap) {
    size_t most = text.size();
    for (const char ch : text) most += ch == '\r' || ch == '\n';
    const size_t cap = std::max({t.len + most, t.cap * 2, static_cast<size_t>(kTextStart)});
    char *p = static_cast<char *>(std::realloc(t.p, cap));
    if (!p) return false;
    t.p = p;
    t.cap = cap;
  }
  const auto put = [&t](const char *s, size_t n) {
    std::memcpy(t.p + t.len, s, n);
    t.len += n;
  };
  const char *const s = text.data();
  const size_t n = text.size();
  // The next CR and the next LF at or after a position (n when there is
  // none), each searched again only once the text is past it.
  const auto next = [s, n](size_t from, char ch) {
    if (n - from <= 16) {  // a short rest costs less than a call
      while (from < n && s[from] != ch) ++from;
      return from;
    }
    const void *p = std::memchr(s + from, ch, n - from);
    return p != nullptr ? static_cast<size_t>(static_cast<const char *>(p) - s) : n;
  };
  if (n == 0) return true;  // a CR before it still pairs with an LF after it
  size_t i = 0;
  if (*lastcr && s[0] == '\n') i = 1;  // the LF of a CR LF already kept
  *lastcr = 0;
  size_t cr = next(i, '\r');
  size_t lf = next(i, '\n');
  while (i < n) {
    if (cr < i) cr = next(i, '\r');
    if (lf < i) lf = next(i, '\n');
    const size_t eol = std::min(cr, lf);
    put(s + i, eol - i);
    if (eol == n) break;
    put("\r\n", 2);
    i = eol + 1;
    if (s[eol] == '\r') {
      if (i == n) {
        *lastcr = 1;
      } else if (s[i] == '\n') {
        ++i;
      }
    }
  }
  return true;
}

// collect - collect_into the message text.
bool collect(Smail *m, std::string_view text) { return collect_into(m->text, &m->lastcr, text); }

bool secured(const Smail *m) { return m->opts.tls != kSmailTlsNone; }
bool has_user(const Smail *m) { return m->opts.user && *m->opts.user; }
bool positive(int code) { return code >= 200 && code <= 299; }

// refused_as - put a label in front of the refused reply line kept as the
// reason ("Login refused (535 ...)"), so the page says which step it was.
void refused_as(Smail *m, const char *label) {
  char line[kTextSize];
  ncpy(line, m->reason, kTextSize - 1);
  lprintf(m->reason, kTextSize - 1, "%s (%s)", label, line);
  imsg("smail: %s\n", m->reason);
}

// ---------------------------------------------------------------------
// The capability list: the reply to EHLO, read once after each EHLO.
// ---------------------------------------------------------------------

// same_word - ASCII case does not count in EHLO keywords (RFC 5321
// section 2.4).
bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

// parse_caps - the record of what the server offers, from the text of the
// lines of its reply to EHLO (reply_lines: one line each, the code cut
// off). The first line greets and names the server (RFC 5321 section
// 4.1.1.1); each later one is a keyword and its parameters. "AUTH=" is the
// form some old servers use besides "AUTH".
void parse_caps(std::string_view ext, SmailCaps *caps) {
  *caps = SmailCaps{};
  caps->esmtp = 1;
  caps->size = -1;
  bool first = true;
  while (!ext.empty()) {
    const size_t nl = ext.find('\n');
    const std::string_view line = ext.substr(0, nl);
    ext.remove_prefix(nl == std::string_view::npos ? ext.size() : nl + 1);
    if (first) {
      first = false;
      continue;
    }
    const size_t end = line.find_first_of(" =");
    const std::string_view word = line.substr(0, end);
    std::string_view params = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
    if (same_word(word, "PIPELINING")) {
      caps->pipelining = 1;
    } else if (same_word(word, "STARTTLS")) {
      caps->starttls = 1;
    } else if (same_word(word, "8BITMIME")) {
      caps->eightbitmime = 1;
    } else if (same_word(word, "SIZE")) {
      long long v = 0;
      for (size_t i = 0; i < params.size() && params[i] >= '0' && params[i] <= '9' && v < (1LL << 50); ++i) {
        v = v * 10 + (params[i] - '0');
      }
      caps->size = v;
    } else if (same_word(word, "AUTH")) {
      caps->auth = 1;
      while (!params.empty()) {
        const size_t sp = params.find(' ');
        const std::string_view mech = params.substr(0, sp);
        params.remove_prefix(sp == std::string_view::npos ? params.size() : sp + 1);
        if (same_word(mech, "PLAIN")) caps->auth_plain = 1;
        if (same_word(mech, "LOGIN")) caps->auth_login = 1;
      }
    }
  }
}

// ---------------------------------------------------------------------
// The protocol steps, in the order a session takes them. Each writes its
// command(s), judges the reply and returns 1, or 0 with the reason set.
// ---------------------------------------------------------------------

// start_tls - the handshake on the connected channel (tls.h).
int start_tls(Smail *m) {
  const int k = tls_start(m->c, m->peer.c_str(), m->opts.ca_file, &m->tls, m->reason, kTextSize);
  if (k != 1) {
    imsg("smail: %s\n", m->reason);
    m->temporary = k == -1;
    return 0;
  }
  imsg("smail: TLS started with %s\n", m->peer.c_str());
  return 1;
}

// smtp_connect - the TCP connection, and for implicit TLS the handshake
// right after it (before the greeting, port 465).
int smtp_connect(Smail *m) {
  const char *host = m->peer.c_str();
  if (m->timeout > 0) {
    tcp_set_deadline(m->c, m->timeout > INT_MAX / 1000 ? INT_MAX : m->timeout * 1000);
  }
  if (!tcp_open_x(m->c, host, kSmtpPort, nullptr, "smail", __LINE__)) {
    char e[kErrSize];
    if (m->timeout > 0 && tcp_time_left(m->c) == 0) {
      lprintf(e, kErrSize, "no connection within %d s", m->timeout);
    } else {
      tcp_error(m->c, e);
    }
    lprintf(m->reason, kTextSize - 1, "open (%s) failed %s", host, e);
    imsg("smail: %s\n", m->reason);
    m->temporary = 1;
    return 0;
  }
#ifndef SMAIL_LINE_WRITES
  // The message goes out as one write (see smail_header); with Nagle's
  // algorithm off no part of it, nor a command, ever waits for the
  // server's delayed acknowledgement of an earlier segment. Only speed
  // depends on it, so a failure is ignored.
  tcp_set_nodelay(m->c, 1);
#endif
  imsg("smail: open worked %s\n", host);
  return m->opts.tls != kSmailTlsImplicit || start_tls(m);
}

// smtp_greeting - the server's greeting (2xx).
int smtp_greeting(Smail *m) {
  if (!command(m, 1, "greeting")) return 0;
  imsg("smail: open response %s\n", m->reason);
  return 1;
}

// smtp_helo - HELO, for a server that does not know EHLO: no extensions.
int smtp_helo(Smail *m, const char *name) {
  const int ok = send_line(m, {"HELO ", name});
  imsg("smail: send helo\n");
  m->caps = SmailCaps{};
  return command(m, ok, "HELO");
}

// smtp_ehlo - EHLO, and the capability list parsed from its reply. A
// client greets with EHLO (RFC 5321 section 3.2); a server that answers
// it with 500, 502 or 504 (does not know it) gets HELO instead (section
// 4.1.4), so that it still gets the message; any other refusal ends the
// session as a refused HELO did.
int smtp_ehlo(Smail *m, const char *name) {
  const int ok = send_line(m, {"EHLO ", name});
  imsg("smail: send ehlo\n");
  if (!sent(m, ok, "EHLO")) return 0;
  std::string ext;
  const int code = reply_lines(m, "EHLO", &ext);
  if (positive(code)) {
    parse_caps(ext, &m->caps);
    return 1;
  }
  if (code == 500 || code == 502 || code == 504) {
    imsg("smail: EHLO not known (%s), HELO instead\n", m->reason);
    return smtp_helo(m, name);
  }
  return 0;
}

// smtp_starttls - STARTTLS (RFC 3207), the handshake, and EHLO again:
// what the server said before TLS is forgotten (section 4.2). A server
// that does not offer STARTTLS, or refuses it, fails the session: it
// never goes on in plain text.
int smtp_starttls(Smail *m, const char *name) {
  if (!m->caps.starttls) return refuse(m, "STARTTLS not offered by the server");
  if (!sent(m, send_line(m, {"STARTTLS"}), "STARTTLS")) return 0;
  imsg("smail: send starttls\n");
  const int code = reply(m, "STARTTLS");
  if (code == -1) return 0;
  if (code != 220) {
    refused_as(m, "STARTTLS refused");
    return 0;
  }
  // Anything already read after the reply came in plain text, and would
  // be taken as the server's words inside TLS.
  if (m->c->inlen > m->c->inupto) {
    return refuse(m, "STARTTLS refused: the server sent data before the TLS handshake");
  }
  return start_tls(m) && smtp_ehlo(m, name);
}

// smtp_auth - AUTH PLAIN when offered (RFC 4616: an empty authorisation
// identity, the user, the password, in one command with the initial
// response, RFC 4954), else AUTH LOGIN (user and password each answering a
// 334 challenge). Nothing of it is logged, the traffic log is off from
// here on, and a reply that repeats the password has it masked (redact).
int smtp_auth(Smail *m) {
  if (!m->caps.auth) {
    return refuse(m, "Login impossible: the server offers no AUTH (smtp_user is set)");
  }
  if (!m->caps.auth_plain && !m->caps.auth_login) {
    return refuse(m, "Login impossible: the server offers neither AUTH PLAIN nor AUTH LOGIN");
  }
  const std::string_view user(m->opts.user);
  const std::string_view pass(m->opts.password ? m->opts.password : "");
  if (user.size() + pass.size() > 1000) return refuse(m, "Login impossible: user or password too long");

  char b64[kB64Size];
  std::string secret;
  m->c->log_write = 0;
  m->c->log_read = 0;
  int code = -1;
  if (m->caps.auth_plain) {
    secret.push_back('\0');
    secret.append(user);
    secret.push_back('\0');
    secret.append(pass);
    tls_base64(secret.data(), static_cast<int>(secret.size()), b64, sizeof b64);
    const int ok = tcp_printf(m->c, "AUTH PLAIN %s\r\n", b64);
    imsg("smail: send auth plain\n");
    if (sent(m, ok, "AUTH")) code = reply(m, "AUTH");
  } else {
    const int ok = tcp_printf(m->c, "AUTH LOGIN\r\n");
    imsg("smail: send auth login\n");
    if (sent(m, ok, "AUTH")) code = reply(m, "AUTH");
    for (int step = 0; step < 2 && code == 334; ++step) {
      const std::string_view v = step == 0 ? user : pass;
      tls_base64(v.data(), static_cast<int>(v.size()), b64, sizeof b64);
      const int sent_ok = tcp_printf(m->c, "%s\r\n", b64);
      code = sent(m, sent_ok, "AUTH") ? reply(m, "AUTH") : -1;
    }
  }
  OPENSSL_cleanse(b64, sizeof b64);
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  if (code == 235) {
    imsg("smail: logged in as %s\n", m->opts.user);
    return 1;
  }
  if (code > 0) refused_as(m, "Login refused");
  return 0;
}

// smtp_hello - the greeting's answer and everything before the envelope:
// EHLO (or HELO), then STARTTLS and AUTH when they are asked for.
int smtp_hello(Smail *m, const char *name) {
  // A login never goes over plain text: refused before anything is sent.
  if (has_user(m) && !secured(m)) {
    return refuse(m, "Login refused: smtp_user needs smtp_tls starttls or tls");
  }
  if (!smtp_ehlo(m, name)) return 0;
  if (m->opts.tls == kSmailStartTls && !smtp_starttls(m, name)) return 0;
  return !has_user(m) || smtp_auth(m);
}

// abort_data - the server took DATA (354) although a command before it in
// the same group was refused: the session fails as it would have without
// PIPELINING, so no message may go. Everything written now would be
// message text, and an end of data would deliver it to the recipients
// taken; the connection is closed instead, without the end of data, and
// the server drops the unfinished transaction.
void abort_data(Smail *m) {
  imsg("smail: closing without the end of data (%s)\n", m->reason);
  tls_stop(&m->tls, m->c);
  tcp_close_nice(m->c);
}

// judge_data - the reply to DATA: only 354 lets the message go (RFC 5321
// section 4.1.1.4); after any other reply the server still takes commands,
// and message text sent now would be read as commands.
int judge_data(Smail *m, int code) {
  if (code == 354) {
    imsg("smail: send data\n");
    return 1;
  }
  if (code > 0 && code < 400) refused_as(m, "Unexpected reply to DATA");
  return 0;
}

// smtp_envelope - MAIL FROM, RCPT TO for each recipient, DATA. Without
// PIPELINING each command waits for its reply and the first refusal ends
// the session. With it (RFC 2920) they go in one write, DATA last in the
// group (section 3.1), and the replies are judged in order as they come:
// the first refusal is the reason, as it would have been one command at a
// time, and a refused recipient still fails the session.
int smtp_envelope(Smail *m, const char *from, std::span<const char *const> rcpts) {
  if (!m->caps.pipelining) {
    if (!command(m, send_line(m, {"MAIL FROM:<", from, ">"}), "MAIL FROM")) return 0;
    imsg("smail: send rcpttop %s\n", rcpts.front());
    for (const char *r : rcpts) {
      if (!command(m, send_line(m, {"RCPT TO:<", r, ">"}), "RCPT TO")) return 0;
    }
    if (!sent(m, send_line(m, {"DATA"}), "DATA")) return 0;
    const int code = reply(m, "DATA");
    return code != -1 && judge_data(m, code);
  }

  std::string group;
  group.reserve(64 + rcpts.size() * (kTextSize + 16));
  group.append("MAIL FROM:<").append(from).append(">\r\n");
  for (const char *r : rcpts) group.append("RCPT TO:<").append(r).append(">\r\n");
  group.append("DATA\r\n");
  imsg("smail: send rcpttop %s\n", rcpts.front());
  if (!sent(m, tcp_send(m->c, group.data(), static_cast<int>(group.size())), "MAIL FROM")) return 0;

  // The first refusal, kept while the replies after it are read (each is
  // logged): a server that then hangs up or refuses DATA does not hide it.
  char first[kTextSize];
  first[0] = '\0';
  int first_temporary = 0;
  const auto judge = [&](const char *what) {
    const int code = reply(m, what);
    if (code != -1 && !positive(code) && !first[0]) {
      ncpy(first, m->reason, kTextSize - 1);
      first_temporary = m->temporary;
    }
    return code;
  };
  const auto refused = [&] {
    if (!first[0]) return false;
    ncpy(m->reason, first, kTextSize - 1);
    m->temporary = first_temporary;
    return true;
  };
  if (judge("MAIL FROM") == -1) return refused(), 0;
  for (size_t i = 0; i < rcpts.size(); ++i) {
    if (judge("RCPT TO") == -1) return refused(), 0;
  }
  const int code = reply(m, "DATA");
  if (refused()) {
    if (code == 354) abort_data(m);
    return 0;
  }
  return code != -1 && judge_data(m, code);
}

// smtp_end - judge the reply to the end of data (already written, ok its
// result), then QUIT (written with the end of data under PIPELINING,
// quit_sent), its reply, and the close. Once the end of data is accepted
// the message is sent: nothing after it may turn that into a failure, or
// the visitor sends it again and the owner gets it twice. So QUIT's reply
// only ends the dialogue politely (RFC 5321 section 4.1.1.10): it is
// waited for at most kQuitWait (and never past the deadline), and a
// failure there is logged, not reported.
int smtp_end(Smail *m, int ok, bool quit_sent) {
  if (!command(m, ok, "end of data")) return 0;
  m->state = kEnded;
  if (m->opts.accepted) m->opts.accepted(m->opts.accepted_arg);
  char accepted[kTextSize];
  ncpy(accepted, m->reason, kTextSize - 1);
  const int saved = m->c->read_timeout;
  if (saved == 0 || saved > kQuitWait) m->c->read_timeout = kQuitWait;
  const int sent_ok = quit_sent ? 1 : send_line(m, {"QUIT"});
  if (!command(m, sent_ok, "QUIT")) {
    imsg("smail: QUIT failed (%s), the message was accepted\n", m->reason);
    ncpy(m->reason, accepted, kTextSize - 1);
  }
  m->c->read_timeout = saved;
  m->temporary = 0;
  tls_stop(&m->tls, m->c);
  tcp_close_nice(m->c);
  return 1;
}

// announce_name - the name to announce: the record's host when set, else
// the local host name, cut at its first blank or control character (it
// goes on the EHLO line; the host-name cache is returned uncut after the
// first call).
void announce_name(Smail *m, char *name) {
  if (m->host[0]) {
    ncpy(name, m->host, kTextSize - 1);
  } else {
    tcp_hostname(name);
  }
  for (char *p = name; *p; ++p) {
    if (static_cast<unsigned char>(*p) <= ' ' || *p == 127) {
      *p = '\0';
      break;
    }
  }
}

// connect_greet - the connection and the greeting.
int connect_greet(Smail *m) {
  if (!smtp_connect(m) || !smtp_greeting(m)) return 0;
  // A held session is past its header already (its message is whole).
  if (!m->opts.hold) m->state = kGreeted;
  return 1;
}

// send_held - the whole dialogue of a held session, the message in one
// write with its end of data (and QUIT, under PIPELINING).
int send_held(Smail *m) {
  // The end of data needs a line end before it (see smail_send); the
  // message is kept with it, as it is sent.
  std::string &d = m->msg.data;
  if (!d.empty() && (d.size() < 2 || d.compare(d.size() - 2, 2, "\r\n") != 0)) d += "\r\n";
  char name[kTextSize];
  announce_name(m, name);
  if (!connect_greet(m) || !smtp_hello(m, name)) return 0;
  std::vector<const char *> rcpts;
  for (const std::string &r : m->msg.rcpts) rcpts.push_back(r.c_str());
  if (!smtp_envelope(m, m->msg.from.c_str(), rcpts)) return 0;
  const bool quit = m->caps.pipelining != 0;
  const std::string_view tail = quit ? ".\r\nQUIT\r\n" : ".\r\n";
  const auto put = [m](std::string_view s) {
    const int n = static_cast<int>(s.size());
    return tcp_write(m->c, s.data(), n) == n;
  };
  if (d.size() > static_cast<size_t>(kHeldMax)) {
    // A large message (attachments) goes out as it is kept, its end after
    // it: a copy for the one write would double what the session holds.
    return smtp_end(m, put(d) && put(tail), quit);
  }
  std::string wire;
  wire.reserve(d.size() + tail.size());
  wire.append(d).append(tail);
  return smtp_end(m, put(wire), quit);
}

}  // namespace

int smail_new(Smail **im, const char *host) { return smail_new_opts(im, host, nullptr); }

int smail_new_opts(Smail **im, const char *host, const SmailOpts *o) {
  Smail *m = new (std::nothrow) Smail{};
  *im = m;
  if (!m) return 0;
  if (o) m->opts = *o;
  m->timeout = m->opts.timeout > 0 ? m->opts.timeout : 0;
  m->peer = host;
  tcp_new_do(&m->c, "smail", __LINE__);
  if (m->opts.hold) return 1;
  return connect_greet(m);
}

int smail_temporary(const Smail *m) { return m && m->temporary ? 1 : 0; }

const SmailMessage *smail_held(const Smail *m) { return m && m->opts.hold && m->whole ? &m->msg : nullptr; }

int smail_hold_message(Smail *m, const SmailMessage &msg) {
  if (!m->opts.hold || m->state != kCreated || msg.rcpts.empty()) return 0;
  if (!address_ok(m, msg.from.c_str())) return 0;
  for (const std::string &r : msg.rcpts) {
    if (r.empty() || !address_ok(m, r.c_str())) return 0;
  }
  m->msg = msg;
  m->state = kInData;
  m->whole = 1;
  return 1;
}

int smail_header(Smail *m, const char *envfrom, const char *from, const char *to, const char *cc, const char *bcc,
                 const char *subject) {
  if (m->state != (m->opts.hold ? kCreated : kGreeted)) return 0;
  if (!address_ok(m, envfrom) || !address_ok(m, to) || !address_ok(m, cc) || !address_ok(m, bcc)) {
    return 0;
  }
  // Each of to, cc and bcc is a list: one RCPT TO per address. An empty
  // `to` is still one (empty) recipient, as it always was.
  std::vector<std::string> texts;
  add_recipients(to, &texts);
  if (texts.empty()) texts.emplace_back(to);
  add_recipients(cc, &texts);
  add_recipients(bcc, &texts);
  std::vector<const char *> rcpts;
  for (const std::string &t : texts) rcpts.push_back(t.c_str());
  const size_t nrcpts = rcpts.size();

  char name[kTextSize];
  announce_name(m, name);
  if (m->opts.hold) {
    // Nothing is sent yet: the envelope and the header block are kept
    // for smail_send.
    m->msg.from = envfrom;
    m->msg.rcpts = texts;
    m->msg.data.clear();
  } else if (!smtp_hello(m, name) || !smtp_envelope(m, envfrom, std::span<const char *const>(rcpts.data(), nrcpts))) {
    return 0;
  }
  m->state = kInData;
  m->lastcr = 0;
  m->text.len = 0;
#ifndef SMAIL_LINE_WRITES
  // From here to the end of data nothing is answered: the header block,
  // the message text and the end-of-data line are collected in the
  // channel's output buffer and sent with one write by smail_send, instead
  // of one small write (and one packet the server must take) per line.
  if (!m->opts.hold) m->c->isbuffer = 1;
#endif

  if (!m->addheaders) {
    // The subject is unstructured text: one with bytes beyond ASCII is
    // sent as encoded-words (RFC 2047), as the session is 7-bit only.
    // The area for the encoded-words is made only when they are needed:
    // kept on the stack it would deepen every call below for every mail.
    std::unique_ptr<char[]> words;
    const std::string_view subj(subject);
    // Text that holds "=?" is encoded too: left as it is, a reader would
    // decode it as an encoded-word and show something else. So is a run
    // without blanks too long for a line of 998 octets after the field
    // name or a folding blank: folding can't split it, encoded-words can.
    size_t run = 0, longest = 0;
    for (char ch : subj) {
      run = ch == ' ' || ch == '\t' ? 0 : run + 1;
      longest = std::max(longest, run);
    }
    if (std::any_of(subj.begin(), subj.end(), [](char ch) { return ch & 0x80; }) ||
        subj.find("=?") != std::string_view::npos ||
        longest > static_cast<size_t>(kMimeHardLine) - (sizeof "Subject: " - 1)) {
      constexpr size_t kWordsSize = kSmailMaxHeaderValue + 1;
      words = std::make_unique<char[]>(kWordsSize);
      mime_words(subj, kMimeSoftLine - static_cast<int>(sizeof "Subject: " - 1), words.get(), kWordsSize);
      subject = words.get();
    }
    const time_t now = std::time(nullptr);
    mime_date(now, m->date, kSmailIdSize);
    mime_message_id(now, name, m->msgid, kSmailIdSize);
    // The fields that make the message whole follow the four of the
    // notification; MIME-Version, Content-Type and
    // Content-Transfer-Encoding, which depend on the text and on what
    // goes with it, are written by smail_send (the bytes are collected
    // until the end of data all the same, so the wire is as before).
    if (!header_line(m, "From", from)) return 0;
    if (*cc && !header_line(m, "Cc", cc)) return 0;
    if (!header_line(m, "Subject", subject)) return 0;
    if (!header_line(m, "To", to)) return 0;
    if (m->replyto[0] && !header_line(m, "Reply-To", m->replyto)) return 0;
    if (!header_line(m, "Date", m->date)) return 0;
    if (!header_line(m, "Message-ID", m->msgid)) return 0;
    for (const auto &[fname, fvalue] : m->extra) {
      if (!header_line(m, fname.c_str(), fvalue.c_str())) return 0;
    }
  }
  imsg("smail: sent message %s\n", m->reason);
  return 1;
}

int smail_printf(Smail *m, const char *fmt, ...) {
  if (m->state != kInData || m->failed || m->whole) return 0;

  // Format into the fixed buffer; a longer text is formatted again into a
  // buffer of its own size, so that every character is sent.
  char bf[kTextSize];
  std::unique_ptr<char[]> big;
  const char *text = bf;
  va_list ap;
  va_list again;
  va_start(ap, fmt);
  va_copy(again, ap);
  int n = std::vsnprintf(bf, sizeof bf, fmt, ap);
  va_end(ap);
  if (n >= static_cast<int>(sizeof bf)) {
    big.reset(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
    if (big) {
      std::vsnprintf(big.get(), static_cast<size_t>(n) + 1, fmt, again);
      text = big.get();
    } else {
      n = -1;
    }
  }
  va_end(again);
  if (n < 0) {
    ncpy(m->reason, "smail_printf: the text could not be formatted", kTextSize - 1);
    imsg("smail: %s\n", m->reason);
    m->failed = 1;
    return 0;
  }

  if (!collect(m, std::string_view(text, static_cast<size_t>(n)))) {
    lprintf(m->reason, kTextSize - 1, "smail_printf: %s", std::strerror(ENOMEM));
    imsg("tcp_write did fail\n");
    m->failed = 1;
    return 0;
  }

  const std::string_view sv(text, static_cast<size_t>(n));
  const size_t lf = sv.find('\n');
  if (lf != std::string_view::npos && lf > 0 && sv[lf - 1] != '\r') {
    imsg("smail line termination MUST be crlf only found LF\n");
  }
  // The debug line stops at the first line end so that it stays one line.
  const size_t cut = sv.substr(0, 100).find_first_of("\r\n");
  const int shown = static_cast<int>(cut == std::string_view::npos ? std::min<size_t>(n, 100) : cut);
  dmsg("smail_printf (%.*s)\n", shown, text);
  return 1;
}

SmailText::~SmailText() { std::free(p); }

int smail_write(Smail *m, const char *text, size_t len) {
  if (m->state != kInData || m->failed || m->whole) return 0;
  if (!collect(m, std::string_view(text, len))) {
    lprintf(m->reason, kTextSize - 1, "smail_write: %s", std::strerror(ENOMEM));
    imsg("tcp_write did fail\n");
    m->failed = 1;
    return 0;
  }
  return 1;
}

int smail_html(Smail *m, const char *text, size_t len) {
  if (m->state != kInData || m->failed || m->addheaders) return 0;
  if (!collect_into(m->html, &m->html_lastcr, std::string_view(text, len))) {
    lprintf(m->reason, kTextSize - 1, "smail_html: %s", std::strerror(ENOMEM));
    imsg("smail: %s\n", m->reason);
    m->failed = 1;
    return 0;
  }
  return 1;
}

int smail_attach(Smail *m, const char *path, const char *name, const char *type) {
  if (m->state != kInData || m->failed || m->addheaders) return 0;
  char why[kTextSize];
  struct stat st {};
  const int fd = lib_open_regular(path, O_RDONLY, 0, why, sizeof why, &st);
  if (fd < 0) {
    return refuse(m, "Attachment (%s) could not be opened: %s", path, why);
  }
  try {
    m->files.push_back(SmailAttachment{fd, name, type, static_cast<long long>(st.st_size)});
  } catch (const std::bad_alloc &) {
    close(fd);
    return refuse(m, "Attachment (%s) could not be opened: %s", path, std::strerror(ENOMEM));
  }
  return 1;
}

namespace {

// The single text part's fields, as every message without an HTML
// alternative or attachments has always carried them.
constexpr std::string_view kMimeText = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n";
// The bytes of a file read at once: 256 lines of base64, so that each
// piece's encoding ends at a line's end (14 KiB read, 19 KiB encoded: the
// file's share of the memory stays small beside the channel's buffer).
constexpr size_t kFilePiece = 57 * 256;
// Boundaries made afresh at most this often when one occurs in the text.
constexpr int kBoundaryTries = 8;

// body - "Content-Transfer-Encoding", the end of the (part's) header and
// the text, as it is ("7bit") when it may go so, else quoted-printable.
// Encoded a piece of a line at a time (quoted-printable encodes each line
// on its own, and mime_qp_part carries the column across pieces), so that
// only one piece's encoding is held besides the text, however long the
// line. Returns 1, 0 when a write failed, -1 without memory (the reason
// set: without memory the data is never ended, so nothing is delivered).
int body(Smail *m, Text &t, std::string_view text) {
  if (mime_is_7bit(text)) {
    t.add("Content-Transfer-Encoding: 7bit\r\n\r\n");
    t.add(text);
    return t.ok;
  }
  t.add("Content-Transfer-Encoding: quoted-printable\r\n\r\n");
  std::string qp;
  for (std::string_view rest = text; t.ok;) {
    const size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    int col = 0;
    for (size_t from = 0; from < line.size() && t.ok; from += kQpPiece) {
      qp.clear();
      try {
        mime_qp_part(line, from, std::min(line.size(), from + kQpPiece), &col, &qp);
      } catch (const std::bad_alloc &) {
        ncpy(m->reason, "Sending end of data failed (out of memory)", kTextSize - 1);
        imsg("smail: %s\n", m->reason);
        return -1;
      }
      t.add(qp);
    }
    if (end == std::string_view::npos) break;
    t.add("\r\n");
    rest.remove_prefix(end + 2);
  }
  return t.ok;
}

// params_line - a part's header field: the value, then each parameter
// after "; ", folded as header_line folds (RFC 5322 section 2.2.3: CR LF
// before the last blank that keeps a line within 78 characters, the blank
// starting the next line, which the reader unfolds to the same value; a
// quoted file name may be folded at its own blanks, which unfolding keeps).
void params_line(Text &t, std::string_view name, std::string_view value, const std::vector<std::string> &params) {
  std::string field(name);
  field.append(": ").append(value);
  for (const std::string &p : params) field.append("; ").append(p);
  std::string_view f(field);
  std::string out;
  size_t first = name.size() + 2;
  while (f.size() > static_cast<size_t>(kMimeSoftLine)) {
    size_t p = f.substr(0, kMimeSoftLine + 1).find_last_of(' ');
    if (p == std::string_view::npos || p < first) p = f.find(' ', first);
    if (p == std::string_view::npos) break;
    out.append(f.substr(0, p)).append("\r\n");
    f.remove_prefix(p);
    first = 1;
  }
  out.append(f).append("\r\n");
  t.add(out);
}

// attachment - one attachment's part: its header, then the file's base64
// read and sent a piece at a time. Returns 1, 0 when a write failed, -1
// when the file could not be read or memory ran out (the reason set).
int attachment(Smail *m, Text &t, const SmailAttachment &a) {
  std::vector<std::string> params;
  mime_param("name", a.name, &params);
  params_line(t, "Content-Type", a.type.empty() ? "application/octet-stream" : a.type, params);
  params.clear();
  mime_param("filename", a.name, &params);
  params_line(t, "Content-Disposition", "attachment", params);
  t.add("Content-Transfer-Encoding: base64\r\n\r\n");
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kFilePiece]);
  if (!buf) {
    ncpy(m->reason, "Sending end of data failed (out of memory)", kTextSize - 1);
    imsg("smail: %s\n", m->reason);
    return -1;
  }
  if (lseek(a.fd, 0, SEEK_SET) != 0) {
    lprintf(m->reason, kTextSize - 1, "Attachment (%s) could not be read: %s", a.name.c_str(), std::strerror(errno));
    imsg("smail: %s\n", m->reason);
    return -1;
  }
  std::string b64;
  bool first = true;
  while (t.ok) {
    // A whole piece unless the file ends: the lines of one piece's
    // encoding then end where the next piece's begin.
    size_t got = 0;
    while (got < kFilePiece) {
      const ssize_t n = read(a.fd, buf.get() + got, kFilePiece - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        lprintf(m->reason, kTextSize - 1, "Attachment (%s) could not be read: %s", a.name.c_str(),
                std::strerror(errno));
        imsg("smail: %s\n", m->reason);
        return -1;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == 0) break;
    b64.clear();
    try {
      mime_base64(buf.get(), got, &b64);
    } catch (const std::bad_alloc &) {
      ncpy(m->reason, "Sending end of data failed (out of memory)", kTextSize - 1);
      imsg("smail: %s\n", m->reason);
      return -1;
    }
    if (!first) t.add("\r\n");
    first = false;
    t.add(b64);
    if (got < kFilePiece) break;
  }
  return t.ok;
}

// boundary - a boundary for the message that neither the text nor the
// HTML holds (mime_boundary's random part is not guessed; this makes sure).
void boundary(const Smail *m, const char *tag, char *out) {
  const std::string_view text(m->text.p ? m->text.p : "", m->text.len);
  const std::string_view html(m->html.p ? m->html.p : "", m->html.len);
  for (int i = 0; i < kBoundaryTries; ++i) {
    mime_boundary(tag, out, kMimeBoundarySize);
    if (text.find(out) == std::string_view::npos && html.find(out) == std::string_view::npos) return;
  }
}

// structured - the message with an HTML alternative or attachments (see
// MIME STRUCTURE in smail.h). Each part's content is followed by the CR LF
// that belongs to the next delimiter (RFC 2046 section 5.1.1), so a text
// ending in a line end keeps it. Results as body's.
int structured(Smail *m, Text &t) {
  const std::string_view text(m->text.p ? m->text.p : "", m->text.len);
  const std::string_view html(m->html.p ? m->html.p : "", m->html.len);
  const bool files = !m->files.empty();
  const bool alternative = m->html.len > 0;
  char mixed[kMimeBoundarySize] = "";
  char alt[kMimeBoundarySize] = "";
  if (files) boundary(m, "m", mixed);
  if (alternative) boundary(m, "a", alt);
  if (m->opts.hold) {
    // The held message grows to the whole message: room for the files'
    // base64 (4/3 of their size and a CR LF every 76) taken at once.
    size_t more = text.size() + html.size() + 1024;
    for (const SmailAttachment &a : m->files) {
      more += static_cast<size_t>(a.size) / 57 * 78 + 1024;
    }
    try {
      m->msg.data.reserve(m->msg.data.size() + more);
    } catch (const std::bad_alloc &) {
      ncpy(m->reason, "Sending end of data failed (out of memory)", kTextSize - 1);
      imsg("smail: %s\n", m->reason);
      return -1;
    }
  }
  const auto open_multipart = [&t](const char *subtype, const char *b) {
    params_line(t, "Content-Type", std::string("multipart/") + subtype, {std::string("boundary=\"") + b + "\""});
    t.add("\r\n--");
    t.add(b);
    t.add("\r\n");
  };
  const auto next = [&t](const char *b) {
    t.add("\r\n--");
    t.add(b);
    t.add("\r\n");
  };
  const auto close = [&t](const char *b) {
    t.add("\r\n--");
    t.add(b);
    t.add("--\r\n");
  };
  t.add("MIME-Version: 1.0\r\n");
  if (files) open_multipart("mixed", mixed);
  int r = 1;
  if (alternative) {
    open_multipart("alternative", alt);
    t.add("Content-Type: text/plain; charset=UTF-8\r\n");
    if ((r = body(m, t, text)) != 1) return r;
    next(alt);
    t.add("Content-Type: text/html; charset=UTF-8\r\n");
    if ((r = body(m, t, html)) != 1) return r;
    // Closed with the CR LF of its own line; the mixed delimiter that may
    // follow brings its own.
    t.add("\r\n--");
    t.add(alt);
    t.add("--");
    if (!files) t.add("\r\n");
  } else {
    t.add("Content-Type: text/plain; charset=UTF-8\r\n");
    if ((r = body(m, t, text)) != 1) return r;
  }
  for (const SmailAttachment &a : m->files) {
    next(mixed);
    if ((r = attachment(m, t, a)) != 1) return r;
  }
  if (files) close(mixed);
  t.flush();
  return t.ok;
}

// write_text - the collected text, with the MIME fields and its
// Content-Transfer-Encoding line unless the caller wrote the header (or
// the structure of an HTML alternative and attachments), through a Text
// whose 4 KiB area lives only for this call: kept out of smail_send's
// frame, it does not deepen the end-of-data dialogue below. 1 when all was
// written, 0 when a write failed, -1 without memory or when a file could
// not be read (the reason is set).
[[gnu::noinline]] int write_text(Smail *m) {
  const std::string_view text(m->text.p ? m->text.p : "", m->text.len);
  Text t(m, m->addheaders != 0);
  if (m->addheaders) {
    t.add(text);
    t.flush();
    return t.ok;
  }
  if (m->html.len > 0 || !m->files.empty()) return structured(m, t);
  t.add(kMimeText);
  const int r = body(m, t, text);
  if (r < 0) return r;
  t.flush();
  return t.ok;
}

}  // namespace

int smail_build(Smail *m) {
  if (!m->opts.hold || m->state != kInData || m->failed) return 0;
  if (m->whole) return 1;
  if (write_text(m) != 1) return 0;
  m->whole = 1;
  return 1;
}

int smail_send(Smail *m) {
  if (m->state != kInData || m->failed) return 0;
  // A held message is made whole (into the held message) and then sent;
  // any other is built into the channel's output buffer below.
  if (m->opts.hold) return smail_build(m) ? send_held(m) : 0;
  // The end of data is CR LF . CR LF: text that did not end with a line
  // end gets one first (RFC 5321 section 4.1.1.4), or the server would
  // never see the end and the session would wait out the read time-out.
  // (A message of several parts ends with its closing delimiter's line.)
  const std::string_view text(m->text.p ? m->text.p : "", m->text.len);
  const bool parts = !m->addheaders && (m->html.len > 0 || !m->files.empty());
  const char *eol = !parts && !text.empty() && text.back() != '\n' ? "\r\n" : "";
  const int wrote = write_text(m);
  if (wrote < 0) return 0;
  // Under PIPELINING QUIT goes with the end of data (RFC 2920 section
  // 3.1: QUIT ends a group): its reply then follows the end-of-data reply
  // without a round trip of its own.
  const bool quit = m->caps.pipelining != 0;
  int ok = wrote && send_line(m, {eol, quit ? ".\r\nQUIT" : "."});
  if (m->c->isbuffer) {
    // The collected message and its end go out now. A flush that cannot
    // send everything closes the channel and leaves its error in it, so
    // the failure is reported with the channel's reason.
    if (ok) tcp_buffer_flush(m->c);
    m->c->isbuffer = 0;
    ok = ok && tcp_isopen(m->c);
  }
  return smtp_end(m, ok, quit);
}

const char *smail_error(Smail *m) { return m ? m->reason : "No mail session"; }

int smail_close(Smail **out) {
  if (!out || !*out) return 1;
  Smail *m = *out;
  tls_stop(&m->tls, m->c);
  if (m->c) tcp_free(&m->c);
  for (const SmailAttachment &a : m->files) {
    if (a.fd >= 0) close(a.fd);
  }
  delete m;
  *out = nullptr;
  return 1;
}

int smail_response(Smail *m) {
  const int code = reply(m, "the command");
  return code >= 200 && code <= 299;
}

int smail_probe(Smail *m, const std::function<void(const char *step, int ok, const char *text)> &report) {
  if (m == nullptr || !m->opts.hold || m->state != kCreated || m->whole) lib_abort();
  m->state = kEnded;  // no message can follow
  // each step's report: its name, the outcome and the session's text.
  const auto step = [&](const char *name, int ok) {
    report(name, ok, m->reason);
    return ok;
  };
  const char *host = m->peer.c_str();
  int ok = smtp_connect(m);
  if (ok) {
    lprintf(m->reason, kTextSize - 1,
            m->opts.tls == kSmailTlsImplicit ? "connected to %s, TLS started" : "connected to %s", host);
  }
  if (!step("connect", ok)) return 0;
  if (!step("greeting", smtp_greeting(m))) return 0;
  char name[kTextSize];
  announce_name(m, name);
  if (has_user(m) && !secured(m)) {
    return step("AUTH", refuse(m, "Login refused: smtp_user needs smtp_tls starttls or tls"));
  }
  ok = smtp_ehlo(m, name);
  if (ok && m->caps.esmtp) {
    // What the server offers, for the owner choosing smtp_tls.
    const SmailCaps &c = m->caps;
    char said[kTextSize];
    ncpy(said, m->reason, kTextSize - 1);
    if (c.pipelining || c.starttls || c.auth_plain || c.auth_login) {
      lprintf(m->reason, kTextSize - 1, "%s (offers:%s%s%s%s)", said, c.pipelining ? " PIPELINING" : "",
              c.starttls ? " STARTTLS" : "", c.auth_plain ? " AUTH PLAIN" : "", c.auth_login ? " AUTH LOGIN" : "");
    } else {
      lprintf(m->reason, kTextSize - 1, "%s (offers no PIPELINING, STARTTLS or AUTH)", said);
    }
  }
  if (!step(m->caps.esmtp || !ok ? "EHLO" : "HELO", ok)) return 0;
  if (m->opts.tls == kSmailStartTls) {
    if (!smtp_starttls(m, name)) return step("STARTTLS", 0);
    char said[kTextSize];
    ncpy(said, m->reason, kTextSize - 1);
    lprintf(m->reason, kTextSize - 1, "TLS started with %s; EHLO again: %s", host, said);
    step("STARTTLS", 1);
  }
  if (has_user(m)) {
    if (!smtp_auth(m)) return step("AUTH", 0);
    lprintf(m->reason, kTextSize - 1, "logged in as %s", m->opts.user);
    step("AUTH", 1);
  }
  if (!step("RSET", command(m, send_line(m, {"RSET"}), "RSET"))) return 0;
  char accepted[kTextSize];
  ncpy(accepted, m->reason, kTextSize - 1);
  const int saved = m->c->read_timeout;
  if (saved == 0 || saved > kQuitWait) m->c->read_timeout = kQuitWait;
  step("QUIT", command(m, send_line(m, {"QUIT"}), "QUIT"));
  m->c->read_timeout = saved;
  ncpy(m->reason, accepted, kTextSize - 1);
  m->temporary = 0;
  tls_stop(&m->tls, m->c);
  tcp_close_nice(m->c);
  return 1;
}
