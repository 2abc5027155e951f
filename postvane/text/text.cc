// text - the text forms of the application's own; see text.h.
#include "text.h"

#include <cstdint>
#include <cstring>

#include "mime.h"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

/// Eight bytes at once: whether any is at or above 0x80 (the valid start
/// of a text is found a word at a time).
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

}  // namespace

bool text_utf8_fix(std::string *s) {
  // The valid start, ASCII eight bytes at a time.
  size_t ok = 0;
  for (;;) {
    for (std::uint64_t w; ok + 8 <= s->size(); ok += 8) {
      std::memcpy(&w, s->data() + ok, 8);
      if ((w & kHighs) != 0) break;
    }
    if (ok == s->size()) return true;
    const int n = mime_utf8_part(std::string_view(*s).substr(ok));
    if (n < 0) break;
    ok += static_cast<size_t>(n);
  }
  std::string out(*s, 0, ok);
  std::string_view rest = std::string_view(*s).substr(ok);
  while (!rest.empty()) {
    const int n = mime_utf8_part(rest);
    if (n > 0) {
      out.append(rest.substr(0, static_cast<size_t>(n)));
      rest.remove_prefix(static_cast<size_t>(n));
    } else {
      out += kReplacement;
      rest.remove_prefix(static_cast<size_t>(-n));
    }
  }
  s->swap(out);
  return false;
}

char *html_escape(const char *src, char *out, int outsz) {
  if (outsz < 1) return out;
  int len = 0;
  const int cap = outsz - 1;
  out[0] = '\0';
  for (; *src; ++src) {
    std::string_view piece;
    switch (*src) {
      case '&': piece = "&amp;"; break;
      case '<': piece = "&lt;"; break;
      case '>': piece = "&gt;"; break;
      case '"': piece = "&quot;"; break;
      case '\'': piece = "&#39;"; break;
      default: piece = std::string_view(src, 1); break;
    }
    if (static_cast<int>(piece.size()) > cap - len) break;
    std::memcpy(out + len, piece.data(), piece.size());
    len += static_cast<int>(piece.size());
    out[len] = '\0';
  }
  return out;
}

namespace {

/// The code point of the well-formed sequence of n bytes at p.
unsigned code_point(const unsigned char *p, int n) {
  switch (n) {
    case 1: return p[0];
    case 2: return (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
    case 3: return (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    default: return (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
  }
}

bool blank_point(unsigned c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || c == 0x180E ||
         (c >= 0x2000 && c <= 0x200D) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x2060 ||
         c == 0x3000 || c == 0xFEFF;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trimmed(std::string_view v) {
  const size_t b = v.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return v.substr(b, v.find_last_not_of(" \t") - b + 1);
}

}  // namespace

bool text_blank(std::string_view s) {
  bool utf8 = true;
  for (std::string_view r = s; !r.empty();) {
    const int n = mime_utf8_part(r);
    if (n < 0) {
      utf8 = false;
      break;
    }
    if (!blank_point(code_point(reinterpret_cast<const unsigned char *>(r.data()), n))) return false;
    r.remove_prefix(static_cast<size_t>(n));
  }
  if (utf8) return true;
  // windows-1252: its one white-space byte above ASCII is the no-break
  // space.
  for (unsigned char c : s) {
    if (!((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0)) return false;
  }
  return true;
}

bool text_same_address(std::string_view a, std::string_view b) {
  a = trimmed(a);
  b = trimmed(b);
  const size_t at_a = a.rfind('@'), at_b = b.rfind('@');
  if (at_a == std::string_view::npos || at_b == std::string_view::npos) return false;
  if (at_a == 0 || at_a + 1 == a.size() || at_b == 0 || at_b + 1 == b.size()) return false;
  if (a.substr(0, at_a) != b.substr(0, at_b)) return false;
  const std::string_view da = a.substr(at_a + 1), db = b.substr(at_b + 1);
  if (da.size() != db.size()) return false;
  for (size_t i = 0; i < da.size(); ++i) {
    if (ascii_lower(da[i]) != ascii_lower(db[i])) return false;
  }
  return true;
}
