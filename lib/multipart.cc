// multipart - a multipart/form-data body read as it arrives; see
// multipart.h for the contract.
//
// RFC 7578 (multipart/form-data: Content-Disposition, name, filename) and
// RFC 2046 section 5.1.1 (boundaries, delimiters, preamble and epilogue).
#include "multipart.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "lprintf.h"
#include "safelib.h"

namespace {

// Content is handed on in pieces of at most this size.
constexpr std::size_t kPiece = 65536;
// LF "--" and the boundary: what a delimiter is found by.
constexpr std::size_t kDelimMax = 3 + kMultipartBoundaryMax;
// The window the body is read through: a piece of content, or a whole
// header block, plus what is held back because it may be the start of a
// delimiter whose line end has not arrived yet.
constexpr std::size_t kWindow = kPiece + kMultipartHeaderMax + kDelimMax + kMultipartPadMax + 8;

enum State { kPreamble, kHeaders, kBody, kEpilogue, kOver };

}  // namespace

// The read of one body. win[pos, len) is what has arrived and is not yet
// read; in a header block, scan is where the search for its empty line
// stands (the lines before it are complete).
struct Multipart {
  MultipartHandler h;
  char delim[kDelimMax];
  std::size_t dlen;
  State state;
  int part;    // the part being read (0 in the preamble)
  int result;  // once kOver: what every later call returns (0 or -1)
  std::size_t len, pos, scan;
  char win[kWindow];
  char hdr[kMultipartHeaderMax + 1];    // the header block, continuation lines joined
  char vals[kMultipartHeaderMax + 64];  // the values of MultipartPart
};

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool lower_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// copy_cut - s into out (outsz bytes), cut to outsz - 1 characters; its
// length.
int copy_cut(std::string_view s, char *out, int outsz) {
  const std::size_t n = s.size() < static_cast<std::size_t>(outsz - 1) ? s.size() : static_cast<std::size_t>(outsz - 1);
  std::memcpy(out, s.data(), n);
  out[n] = '\0';
  return static_cast<int>(n);
}

int over(Multipart &m, int result) {
  m.state = kOver;
  m.result = result;
  return result;
}

// emit - hand win[pos, to) on as content (in the preamble: drop it).
bool emit(Multipart &m, std::size_t to) {
  while (m.pos < to) {
    const std::size_t n = to - m.pos < kPiece ? to - m.pos : kPiece;
    if (m.state == kBody && m.h.data(m.h.ctx, m.win + m.pos, n) == 0) return false;
    m.pos += n;
  }
  return true;
}

// part_begins - the header block win[pos, end) read into a MultipartPart
// for the handler. 1, 0 (reason) or -1.
int part_begins(Multipart &m, std::size_t end, char *reason) {
  // The logical header lines, continuation lines joined with a blank.
  std::size_t h = 0;
  for (std::size_t at = m.pos; at < end;) {
    const auto *nl = static_cast<const char *>(std::memchr(m.win + at, '\n', end - at));
    const std::size_t stop = static_cast<std::size_t>(nl - m.win);
    std::string_view line(m.win + at, stop - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = stop + 1;
    if (!line.empty() && blank(line.front()) && h > 0) {
      line = trim(line);
      m.hdr[h++] = ' ';
    } else if (h > 0) {
      m.hdr[h++] = '\n';
    }
    std::memcpy(m.hdr + h, line.data(), line.size());
    h += line.size();
  }
  std::string_view disposition, type, encoding;
  bool have_d = false, have_t = false, have_e = false;
  for (std::string_view rest(m.hdr, h); !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (!have_d && lower_eq(name, "content-disposition")) {
      disposition = value;
      have_d = true;
    } else if (!have_t && lower_eq(name, "content-type")) {
      type = value;
      have_t = true;
    } else if (!have_e && lower_eq(name, "content-transfer-encoding")) {
      encoding = value;
      have_e = true;
    }
  }
  if (!have_d) {
    lprintf(reason, kTextSize - 1, "Part %d of the form has no name", m.part);
    return over(m, 0);
  }
  char *v = m.vals;
  const auto room = [&m, &v] { return static_cast<int>(sizeof m.vals - static_cast<std::size_t>(v - m.vals)); };
  multipart_media_type(disposition, v, room());
  if (std::strcmp(v, "form-data") != 0) {
    lprintf(reason, kTextSize - 1, "Part %d of the form is not form-data", m.part);
    return over(m, 0);
  }
  MultipartPart p{m.part, v, nullptr, "", "", ""};
  int got = multipart_param(disposition, "name", v, room());
  if (got == 0) {
    lprintf(reason, kTextSize - 1, "Part %d of the form has no name", m.part);
    return over(m, 0);
  }
  bool unended = got < 0;
  v += std::strlen(v) + 1;
  got = multipart_param(disposition, "filename", v, room());
  unended = unended || got < 0;
  if (got > 0) {
    p.filename = v;
    v += std::strlen(v) + 1;
  }
  if (have_t) {
    p.type = v;
    v += multipart_media_type(type, v, room()) + 1;
    got = multipart_param(type, "charset", v, room());
    unended = unended || got < 0;
    p.charset = v;
    v += std::strlen(v) + 1;
  }
  if (have_e) {
    p.encoding = v;
    v += multipart_media_type(encoding, v, room()) + 1;
  }
  if (unended) {
    lprintf(reason, kTextSize - 1, "A quoted parameter in the header of part %d of the form does not end", m.part);
    return over(m, 0);
  }
  return m.h.begin(m.h.ctx, &p) == 0 ? over(m, -1) : 1;
}

// headers - read the header block at win[pos...]: 2 when it is complete and
// the part's content begins, 1 when more input is wanted, 0 or -1.
int headers(Multipart &m, bool final, char *reason) {
  for (;;) {
    const auto *nl = static_cast<const char *>(std::memchr(m.win + m.scan, '\n', m.len - m.scan));
    if (nl == nullptr) {
      if (m.len - m.pos > static_cast<std::size_t>(kMultipartHeaderMax)) break;
      if (final) {
        lprintf(reason, kTextSize - 1, "The form ends inside part %d", m.part);
        return over(m, 0);
      }
      return 1;
    }
    const std::size_t line = m.scan;
    const std::size_t lf = static_cast<std::size_t>(nl - m.win);
    m.scan = lf + 1;
    if (m.scan - m.pos > static_cast<std::size_t>(kMultipartHeaderMax)) break;
    if (lf == line || (lf == line + 1 && m.win[line] == '\r')) {
      const int r = part_begins(m, line, reason);
      if (r != 1) return r;
      m.pos = m.scan;
      m.state = kBody;
      return 2;
    }
  }
  lprintf(reason, kTextSize - 1, "The header of part %d of the form is longer than %d bytes", m.part,
          kMultipartHeaderMax);
  return over(m, 0);
}

// content - read the preamble or a part's content at win[pos...] up to the
// next delimiter: 2 when it was found (the next part's header or the
// epilogue follows), 1 when more input is wanted, 0 or -1.
int content(Multipart &m, bool final, char *reason) {
  std::size_t from = m.pos;
  std::size_t undecided = SIZE_MAX;  // a boundary whose line end has not arrived
  for (;;) {
    const void *found = m.len > from ? memmem(m.win + from, m.len - from, m.delim, m.dlen) : nullptr;
    if (found == nullptr) break;
    const std::size_t i = static_cast<std::size_t>(static_cast<const char *>(found) - m.win);
    const std::size_t j = i + m.dlen;
    std::size_t k = j;
    while (k < m.len && blank(m.win[k]) && k - j <= static_cast<std::size_t>(kMultipartPadMax)) k++;
    if (k - j > static_cast<std::size_t>(kMultipartPadMax)) {
      lprintf(reason, kTextSize - 1, "The boundary line before part %d of the form is too long", m.part + 1);
      return over(m, 0);
    }
    // The line end (or "--") may not have arrived: wait for it, unless the
    // body has ended, when this is no delimiter.
    const bool cut = k == m.len || (k + 1 == m.len && (m.win[k] == '\r' || m.win[k] == '-'));
    if (cut && !final) {
      undecided = i;
      break;
    }
    std::size_t end = 0;
    bool closing = false;
    if (k < m.len && m.win[k] == '\n') {
      end = k + 1;
    } else if (k + 1 < m.len && m.win[k] == '\r' && m.win[k + 1] == '\n') {
      end = k + 2;
    } else if (k == j && k + 1 < m.len && m.win[k] == '-' && m.win[k + 1] == '-') {
      end = k + 2;
      closing = true;
    }
    if (end == 0) {  // the boundary followed by something else: content
      from = i + 1;
      continue;
    }
    // The content ends before the delimiter's LF, and before a CR in front
    // of it (which was held back, so it is still in the window).
    std::size_t stop = i;
    if (stop > m.pos && m.win[stop - 1] == '\r') stop--;
    if (!emit(m, stop)) return over(m, -1);
    if (m.state == kBody && m.h.end(m.h.ctx) == 0) return over(m, -1);
    m.pos = end;
    if (closing) {
      m.state = kEpilogue;
    } else {
      m.state = kHeaders;
      m.scan = end;
      if (m.part < INT_MAX) m.part++;
    }
    return 2;
  }
  if (final) {
    if (m.state == kPreamble) {
      lprintf(reason, kTextSize - 1, "The form's boundary does not appear in its body");
    } else {
      lprintf(reason, kTextSize - 1, "The form ends inside part %d", m.part);
    }
    return over(m, 0);
  }
  // Hand on what cannot be part of a delimiter: all but the last bytes
  // that could start one (with the CR before it), or what comes before the
  // undecided one.
  std::size_t to;
  if (undecided != SIZE_MAX) {
    to = undecided > m.pos ? undecided - 1 : m.pos;
  } else {
    to = m.len > m.dlen + 1 ? m.len - m.dlen - 1 : 0;
  }
  if (to > m.pos && !emit(m, to)) return over(m, -1);
  return 1;
}

// step - read as much of the window as can be read now: 1 (more input
// wanted, or the epilogue reached), 0 or -1.
int step(Multipart &m, bool final, char *reason) {
  for (;;) {
    int r;
    switch (m.state) {
      case kEpilogue: m.pos = m.len; return 1;
      case kOver: return m.result;
      case kHeaders: r = headers(m, final, reason); break;
      default: r = content(m, final, reason); break;
    }
    if (r != 2) return r;
  }
}

}  // namespace

int multipart_boundary_ok(std::string_view b) {
  if (b.empty() || b.size() > static_cast<std::size_t>(kMultipartBoundaryMax) || b.back() == ' ') return 0;
  for (const char c : b) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("'()+_,-./:=? ").find(c) == std::string_view::npos) return 0;
  }
  return 1;
}

Multipart *multipart_new(std::string_view boundary, const MultipartHandler *h, char *reason) {
  if (!multipart_boundary_ok(boundary)) {
    lprintf(reason, kTextSize - 1,
            "The form's boundary is not valid: 1 to 70 letters, digits, blanks or '()+_,-./:=? characters, "
            "not ending in a blank");
    return nullptr;
  }
  auto *m = static_cast<Multipart *>(std::malloc(sizeof(Multipart)));
  if (m == nullptr) {
    lprintf(reason, kTextSize - 1, "No memory to read the form");
    return nullptr;
  }
  m->h = *h;
  std::memcpy(m->delim, "\n--", 3);
  std::memcpy(m->delim + 3, boundary.data(), boundary.size());
  m->dlen = 3 + boundary.size();
  m->state = kPreamble;
  m->part = 0;
  m->result = 0;
  // The body's first delimiter may open it, with no line end before it:
  // a line end in front makes it one like the others.
  std::memcpy(m->win, "\r\n", 2);
  m->len = 2;
  m->pos = m->scan = 0;
  return m;
}

int multipart_feed(Multipart *m, const char *bytes, std::size_t n, char *reason) {
  while (n > 0) {
    if (m->state == kOver) return m->result;
    if (m->pos == m->len) {
      m->pos = m->scan = m->len = 0;
    } else if (m->len == kWindow || (m->pos > 0 && kWindow - m->len < n)) {
      // What is left (a held-back delimiter start, or a header block not
      // yet complete) moves to the window's start, only when the window
      // is full: a client sending a byte at a time then costs no more.
      std::memmove(m->win, m->win + m->pos, m->len - m->pos);
      m->len -= m->pos;
      m->scan -= m->scan >= m->pos ? m->pos : m->scan;
      m->pos = 0;
    }
    const std::size_t take = n < kWindow - m->len ? n : kWindow - m->len;
    std::memcpy(m->win + m->len, bytes, take);
    m->len += take;
    bytes += take;
    n -= take;
    const int r = step(*m, false, reason);
    if (r != 1) return r;
  }
  return m->state == kOver ? m->result : 1;
}

int multipart_finish(Multipart *m, char *reason) { return step(*m, true, reason); }

void multipart_free(Multipart *m) { std::free(m); }

int multipart_media_type(std::string_view value, char *out, int outsz) {
  const int n = copy_cut(trim(value.substr(0, value.find(';'))), out, outsz);
  for (int i = 0; i < n; i++) out[i] = lower(out[i]);
  return n;
}

int multipart_param(std::string_view v, std::string_view name, char *out, int outsz) {
  out[0] = '\0';
  std::size_t i = v.find(';');  // the parameters follow the first ';'
  while (i < v.size()) {        // at a ';'
    i++;
    const std::size_t a = i;
    while (i < v.size() && v[i] != '=' && v[i] != ';') i++;
    const bool match = lower_eq(trim(v.substr(a, i - a)), name);
    if (i >= v.size() || v[i] == ';') continue;  // a parameter without a value
    i++;
    while (i < v.size() && blank(v[i])) i++;
    if (i < v.size() && v[i] == '"') {
      int n = 0;
      bool ended = false;
      for (i++; i < v.size();) {
        char c = v[i++];
        if (c == '"') {
          ended = true;
          break;
        }
        if (c == '\\' && i < v.size() && (v[i] == '"' || v[i] == '\\')) c = v[i++];
        if (match && n < outsz - 1) out[n++] = c;
      }
      out[match ? n : 0] = '\0';
      if (!ended) {
        out[0] = '\0';
        return -1;
      }
      if (match) return 1;
      while (i < v.size() && v[i] != ';') i++;  // anything after the quotes
    } else {
      const std::size_t b = i;
      while (i < v.size() && v[i] != ';') i++;
      if (match) {
        copy_cut(trim(v.substr(b, i - b)), out, outsz);
        return 1;
      }
    }
  }
  return 0;
}
