// mime - header and body encodings of a notification; see mime.h.
//
// RFC 2045 (MIME bodies, quoted-printable), RFC 2047 (encoded-words),
// RFC 5322 (line lengths, quoted-strings, addr-spec, date-time, msg-id).
#include "mime.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace {

constexpr const char kHex[] = "0123456789ABCDEF";
// "=?UTF-8?B?" and "?=" around the base64 text of every word.
constexpr std::string_view kWordOpen = "=?UTF-8?B?";
constexpr int kWordFrame = static_cast<int>(kWordOpen.size()) + 2;
constexpr int kWordMax = 75;  // RFC 2047 section 2
constexpr int kWordMin = 16;  // room for one character of up to 3 octets
// RFC 2045 section 6.7 rule 5: at most 76 characters, the '=' of a soft
// line break included.
constexpr int kQpLine = 76;

// Windows-1252 0x80..0x9F; the five unassigned bytes keep their value (as
// the WHATWG encoding standard, and so every browser, reads them).
constexpr uint16_t kCp1252[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

constexpr const char *kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

unsigned ids_made = 0;  // message ids made by this process

// part_len - the UTF-8 sequence rule of the program (RFC 3629 section 4):
// n > 0 when a non-empty s starts with a well-formed sequence of n octets;
// -n when its first n octets (n >= 1) are one maximal invalid part (a lead
// octet and the continuation octets that could still have followed it, or
// one stray octet), the unit that one U+FFFD replaces.
int part_len(std::string_view s) {
  const auto b = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  int n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  int k = 1;
  for (; k < n && static_cast<size_t>(k) < s.size(); ++k) {
    const unsigned char x = b(static_cast<size_t>(k));
    if (k == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) break;
  }
  return k == n ? n : -k;
}

// seq_len - the length of the well-formed UTF-8 sequence at the start of
// s, or 0 when there is none.
int seq_len(std::string_view s) {
  const int n = part_len(s);
  return n > 0 ? n : 0;
}

// char_len - octets of the character at the start of s: its sequence
// length, or 1 for a byte that starts none (so text is never cut inside a
// character, and never loops).
int char_len(std::string_view s) {
  const int n = seq_len(s);
  return n > 0 ? n : 1;
}

void put_utf8(uint32_t cp, std::string *out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_ascii(std::string_view s) {
  for (const char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// b64 - the base64 form of s at out (which has room for b64_len and the
// terminator OpenSSL writes after it); its length.
int b64(std::string_view s, char *out) {
  return EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out), reinterpret_cast<const unsigned char *>(s.data()),
                         static_cast<int>(s.size()));
}

// The pieces of one quoted-printable line, written with soft line breaks.
struct QpLine {
  std::string *out;
  int col = 0;

  void soft_break() {
    out->append("=\r\n");
    col = 0;
  }
  void encoded(unsigned char c) {
    const char e[3] = {'=', kHex[c >> 4], kHex[c & 15]};
    out->append(e, 3);
    col += 3;
  }
  void line(std::string_view s) { part(s, 0, s.size()); }
  // part - octets [from, to) of the line s; col carries over between parts.
  void part(std::string_view s, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      const bool last = i + 1 == s.size();
      // Blanks are literal except at the end of the line, where transport
      // may strip them (rule 3).
      bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
      int len = literal ? 1 : 3;
      // Keep room for the '=' of a soft break unless this is the line's
      // last piece.
      if (col + len > (last ? kQpLine : kQpLine - 1)) soft_break();
      if (col == 0 && (c == '.' || (c == 'F' && s.substr(i, 5) == "From "))) literal = false;
      if (literal) {
        out->push_back(static_cast<char>(c));
        ++col;
      } else {
        encoded(c);
      }
    }
  }
};

// quoted - the body of a quoted-string for s (RFC 5322 section 3.2.4) into
// out, at most cap characters, never ending inside a quoted-pair; control
// characters become blanks. Returns the length.
int quoted(std::string_view s, char *out, int cap) {
  int n = 0;
  for (const char ch : s) {
    const bool esc = ch == '"' || ch == '\\';
    if (n + (esc ? 2 : 1) > cap) break;
    if (esc) out[n++] = '\\';
    out[n++] = is_control(static_cast<unsigned char>(ch)) ? ' ' : ch;
  }
  out[n] = '\0';
  return n;
}

bool is_atext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool is_domain_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// dot_atom - s is non-empty runs of allowed characters joined by single
// dots (RFC 5322 section 3.2.3).
template <typename Allowed>
bool dot_atom(std::string_view s, Allowed allowed) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char before = '\0';
  for (const char ch : s) {
    if (ch == '.' ? before == '.' : !allowed(static_cast<unsigned char>(ch))) return false;
    before = ch;
  }
  return true;
}

// 64 random bits for this message, from the system's random source. Ids
// of one process also differ by the caller's counter, and those of a
// forked child by its process id.
uint64_t random64() {
  uint64_t r = 0;
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    // No randomness to be had: the time in nanoseconds still separates
    // processes that share a process id across restarts.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    r = static_cast<uint64_t>(ts.tv_nsec) * 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(ts.tv_sec);
  }
  return r;
}

}  // namespace

size_t mime_utf8_prefix(std::string_view s) {
  size_t at = 0;
  while (at < s.size()) {
    // Runs of ASCII, the usual case, in one pass, eight bytes at a time.
    for (std::uint64_t w; at + 8 <= s.size(); at += 8) {
      std::memcpy(&w, s.data() + at, 8);
      if ((w & 0x8080808080808080ULL) != 0) break;
    }
    while (at < s.size() && static_cast<unsigned char>(s[at]) < 0x80) ++at;
    if (at == s.size()) break;
    const int n = seq_len(s.substr(at));
    if (n == 0) return at;
    at += static_cast<size_t>(n);
  }
  return s.size();
}

int mime_utf8_valid(std::string_view s) { return mime_utf8_prefix(s) == s.size() ? 1 : 0; }

int mime_utf8_seq(std::string_view s) { return s.empty() ? 0 : seq_len(s); }

int mime_utf8_part(std::string_view s) { return s.empty() ? 0 : part_len(s); }

void mime_cp1252_utf8(std::string_view s, std::string *out) {
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out->push_back(ch);
    } else {
      put_utf8(c < 0xA0 ? kCp1252[c - 0x80] : c, out);
    }
  }
}

const char *mime_utf8(const char *s, std::string *work) {
  if (mime_utf8_valid(s)) return s;
  work->clear();
  mime_cp1252_utf8(s, work);
  return work->c_str();
}

namespace {

// clean_run - whether n octets at p hold no 0 byte, no LF and nothing
// above 127, looked at eight at a time.
bool clean_run(const char *p, size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t w) { return ((w - kOnes) & ~w & kHigh) != 0; };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if ((w & kHigh) != 0 || has_zero(w) || has_zero(w ^ (kOnes * '\n'))) return false;
  }
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == 0 || c >= 0x80 || c == '\n') return false;
  }
  return true;
}

}  // namespace

int mime_is_7bit(std::string_view text) {
  // Line by line: up to the next CR, which must be followed by LF.
  const char *p = text.data();
  const char *const end = p + text.size();
  while (p < end) {
    const void *found = std::memchr(p, '\r', static_cast<size_t>(end - p));
    const char *cr = found != nullptr ? static_cast<const char *>(found) : end;
    if (cr - p > kMimeHardLine || !clean_run(p, static_cast<size_t>(cr - p))) return 0;
    if (cr == end) break;
    if (cr + 1 == end || cr[1] != '\n') return 0;
    p = cr + 2;
  }
  return 1;
}

void mime_qp(std::string_view text, std::string *out) {
  out->reserve(out->size() + text.size() + text.size() / 8);
  for (;;) {
    const size_t eol = text.find("\r\n");
    QpLine q{out};
    q.line(text.substr(0, eol));
    if (eol == std::string_view::npos) break;
    out->append("\r\n");
    text.remove_prefix(eol + 2);
  }
}

void mime_qp_part(std::string_view line, size_t from, size_t to, int *col, std::string *out) {
  QpLine q{out, *col};
  q.part(line, from, to);
  *col = q.col;
}

int mime_words(std::string_view text, int first, char *out, int outsz) {
  if (outsz < 1) return 0;
  int n = 0;
  out[0] = '\0';
  int room = first < kWordMin ? kWordMin : (first > kWordMax ? kWordMax : first);
  char chunk[kWordMax];  // the octets of one word, blanks for controls
  while (!text.empty()) {
    // As many whole characters as the word has room for, and as the
    // caller's buffer has room for.
    const int sep = n > 0 ? 1 : 0;
    const int left = outsz - 1 - n - sep - kWordFrame;
    int max_octets = (room - kWordFrame) / 4 * 3;
    const bool cut = left / 4 * 3 < max_octets;
    if (cut) max_octets = left < 4 ? 0 : left / 4 * 3;
    int take = 0;
    while (take < static_cast<int>(text.size())) {
      const int len = char_len(text.substr(static_cast<size_t>(take)));
      if (take + len > max_octets) break;
      for (int i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[static_cast<size_t>(take + i)]);
        chunk[take + i] = is_control(c) ? ' ' : static_cast<char>(c);
      }
      take += len;
    }
    if (take == 0) break;
    if (sep) out[n++] = ' ';
    std::memcpy(out + n, kWordOpen.data(), kWordOpen.size());
    n += static_cast<int>(kWordOpen.size());
    n += b64(std::string_view(chunk, static_cast<size_t>(take)), out + n);
    out[n++] = '?';
    out[n++] = '=';
    out[n] = '\0';
    text.remove_prefix(static_cast<size_t>(take));
    if (cut) break;  // the caller's buffer is full
    room = kWordMax;
  }
  return n;
}

int mime_mailbox(const char *name, const char *addr, int field, char *out, int outsz) {
  if (outsz < 1) return 0;
  out[0] = '\0';
  const int alen = static_cast<int>(std::strlen(addr));
  // " <" addr ">" after the name, and the terminator.
  const int tail = alen + 3;
  const std::string_view nm(name);
  int n;
  // An ASCII name that holds "=?" goes as encoded-words too: readers
  // decode an encoded-word even inside a quoted string (which RFC 2047
  // section 5 forbids), and would show, or choke on, what it decodes to.
  if (is_ascii(nm) && nm.find("=?") == std::string_view::npos) {
    // The field is one line: name, quotes, the address and the field name
    // together within 998 octets, and within the caller's buffer.
    int cap = kMimeHardLine - field - tail - 2;
    if (cap > outsz - 1 - tail - 2) cap = outsz - 1 - tail - 2;
    if (cap < 0) return 0;
    out[0] = '"';
    n = 1 + quoted(nm, out + 1, cap);
    out[n++] = '"';
  } else {
    const int cap = outsz - tail;
    if (cap < 1) return 0;
    n = mime_words(nm, kMimeSoftLine - field, out, cap);
  }
  // The caps above leave room for it.
  out[n++] = ' ';
  out[n++] = '<';
  std::memcpy(out + n, addr, static_cast<size_t>(alen));
  n += alen;
  out[n++] = '>';
  out[n] = '\0';
  return n;
}

int mime_address_ok(const char *a) {
  const std::string_view s(a);
  if (s.empty() || s.size() > static_cast<size_t>(kMimeMaxAddress)) return 0;
  const size_t at = s.find('@');
  if (at == std::string_view::npos || s.find('@', at + 1) != std::string_view::npos) return 0;
  const std::string_view local = s.substr(0, at);
  const std::string_view domain = s.substr(at + 1);
  if (local.size() > 64) return 0;  // RFC 5321 section 4.5.3.1.1
  // "=?" is atext, but it opens an encoded word (RFC 2047), and readers
  // that decode one inside an address show, and reply to, the address it
  // decodes to instead of this one. The domain can't hold '=' or '?'.
  if (local.find("=?") != std::string_view::npos) return 0;
  return dot_atom(local, is_atext) && dot_atom(domain, is_domain_char) ? 1 : 0;
}

int mime_date(time_t t, char *out, int outsz) {
  if (outsz < 1) return 0;
  out[0] = '\0';
  tm lt{};
  if (!localtime_r(&t, &lt)) return 0;
  // The names are written from tables, not by strftime, so that the
  // process's locale can never change them.
  long off = lt.tm_gmtoff / 60;
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  const int n = std::snprintf(out, static_cast<size_t>(outsz), "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                              kDays[lt.tm_wday % 7], lt.tm_mday, kMonths[lt.tm_mon % 12], lt.tm_year + 1900, lt.tm_hour,
                              lt.tm_min, lt.tm_sec, sign, off / 60, off % 60);
  if (n < 0 || n >= outsz) {
    out[0] = '\0';
    return 0;
  }
  return n;
}

int mime_message_id(time_t t, const char *host, char *out, int outsz) {
  if (outsz < 1) return 0;
  char h[256];
  int k = 0;
  for (const char *p = host; *p && k < static_cast<int>(sizeof h) - 1; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // A dot-atom (RFC 5322 section 3.6.4): no dot first, last or twice.
    if (is_domain_char(c) || (c == '.' && k > 0 && h[k - 1] != '.')) h[k++] = *p;
  }
  if (k > 0 && h[k - 1] == '.') --k;
  h[k] = '\0';
  const uint64_t r = random64() + 0x9E3779B97F4A7C15ULL * ++ids_made;
  tm ut{};
  gmtime_r(&t, &ut);
  const int n = std::snprintf(out, static_cast<size_t>(outsz), "<%04d%02d%02d%02d%02d%02d.%d.%016llx@%s>",
                              ut.tm_year + 1900, ut.tm_mon + 1, ut.tm_mday, ut.tm_hour, ut.tm_min, ut.tm_sec,
                              static_cast<int>(getpid()), static_cast<unsigned long long>(r), k ? h : "localhost");
  return n < 0 ? 0 : (n >= outsz ? outsz - 1 : n);
}

int mime_boundary(const char *tag, char *out, int outsz) {
  if (outsz < kMimeBoundarySize) {
    if (outsz > 0) out[0] = '\0';
    return 0;
  }
  char t[9];
  int k = 0;
  for (const char *p = tag ? tag : ""; *p && k < 8; ++p) {
    if ((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9')) t[k++] = *p;
  }
  t[k] = '\0';
  const uint64_t a = random64() + 0x9E3779B97F4A7C15ULL * ++ids_made;
  const uint64_t b = random64() ^ (static_cast<uint64_t>(getpid()) << 32);
  const int n = std::snprintf(out, static_cast<size_t>(outsz), "=_pv_%016llx%016llx%s",
                              static_cast<unsigned long long>(a), static_cast<unsigned long long>(b), t);
  return n < 0 || n >= outsz ? 0 : n;
}

void mime_param(std::string_view attr, std::string_view value, std::vector<std::string> *pieces) {
  const auto plain = [](unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; };
  bool simple = true;
  for (const char ch : value) simple = simple && plain(static_cast<unsigned char>(ch));
  std::string stand_in(attr);
  stand_in.append("=\"");
  for (size_t i = 0; i < value.size();) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      stand_in.push_back(plain(c) ? static_cast<char>(c) : '_');
      ++i;
    } else {
      stand_in.push_back('_');
      i += static_cast<size_t>(char_len(value.substr(i)));
    }
  }
  stand_in.push_back('"');
  if (!simple) {
    // RFC 2231 section 7 (RFC 5987's attr-char): what may stand as it is.
    const auto attr_char = [](unsigned char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             (c != '\0' && std::strchr("!#$&+-.^_`|~", c) != nullptr);
    };
    constexpr size_t kPiece = 60;
    std::vector<std::string> enc(1, "UTF-8''");
    for (const char ch : value) {
      const unsigned char c = static_cast<unsigned char>(ch);
      const size_t add = attr_char(c) ? 1 : 3;
      if (enc.back().size() + add > kPiece) enc.emplace_back();
      if (add == 1) {
        enc.back().push_back(static_cast<char>(c));
      } else {
        const char e[3] = {'%', kHex[c >> 4], kHex[c & 15]};
        enc.back().append(e, 3);
      }
    }
    // The exact form first: a reader that knows both takes the first it
    // finds (Python's email package, for one), one that knows only the
    // plain form skips to it.
    if (enc.size() == 1) {
      pieces->push_back(std::string(attr).append("*=").append(enc[0]));
    } else {
      for (size_t i = 0; i < enc.size(); ++i) {
        pieces->push_back(std::string(attr).append("*").append(std::to_string(i)).append("*=").append(enc[i]));
      }
    }
  }
  pieces->push_back(std::move(stand_in));
}

void mime_base64(const void *bytes, size_t n, std::string *out) {
  constexpr size_t kIn = 57;  // 76 characters of base64 a line (RFC 2045 section 6.8)
  const auto *p = static_cast<const unsigned char *>(bytes);
  char line[80];
  out->reserve(out->size() + (n + kIn - 1) / kIn * 78);
  for (size_t at = 0; at < n; at += kIn) {
    const size_t k = n - at < kIn ? n - at : kIn;
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(line), p + at, static_cast<int>(k));
    if (at > 0) out->append("\r\n");
    out->append(line, static_cast<size_t>(len));
  }
}
