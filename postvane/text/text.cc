// text - the text forms the answers and the export share; see text.h.
#include "text.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

/// Eight bytes at once: whether any is below 0x20, at or above 0x7f, or a
/// '"' or '\' (a test for "any"; the byte loop then finds which).
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
bool has_zero(std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; }
bool json_plain_word(std::uint64_t w) {
  return ((w - kOnes * 0x20) & ~w & kHighs) == 0 && (w & kHighs) == 0 && !has_zero(w ^ (kOnes * 0x7f)) &&
         !has_zero(w ^ (kOnes * '"')) && !has_zero(w ^ (kOnes * '\\'));
}

}  // namespace

int text_utf8_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  int len;
  unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  int k = 1;
  for (; k < len && static_cast<size_t>(k) < s.size(); ++k) {
    const unsigned b = p[k];
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
  }
  return k == len ? len : -k;
}

bool text_utf8_fix(std::string *s) {
  // The valid start, ASCII eight bytes at a time.
  size_t ok = 0;
  for (;;) {
    for (std::uint64_t w; ok + 8 <= s->size(); ok += 8) {
      std::memcpy(&w, s->data() + ok, 8);
      if ((w & kHighs) != 0) break;
    }
    if (ok == s->size()) return true;
    const int n = text_utf8_length(std::string_view(*s).substr(ok));
    if (n < 0) break;
    ok += static_cast<size_t>(n);
  }
  std::string out(*s, 0, ok);
  std::string_view rest = std::string_view(*s).substr(ok);
  while (!rest.empty()) {
    const int n = text_utf8_length(rest);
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

void text_json_append(std::string *out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  *out += '"';
  size_t run = 0;  // start of the plain bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
    if (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (json_plain_word(w)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const int n = text_utf8_length(s.substr(i));
      if (n > 0) {
        i += static_cast<size_t>(n);
        continue;
      }
      out->append(s.substr(run, i - run));
      *out += kReplacement;
      i += static_cast<size_t>(-n);
      run = i;
      continue;
    }
    out->append(s.substr(run, i - run));
    switch (c) {
      case '"': *out += "\\\""; break;
      case '\\': *out += "\\\\"; break;
      case '\b': *out += "\\b"; break;
      case '\f': *out += "\\f"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      default:
        *out += "\\u00";
        *out += kHex[c >> 4];
        *out += kHex[c & 15];
    }
    ++i;
    run = i;
  }
  out->append(s.substr(run));
  *out += '"';
}

std::string text_json_string(std::string_view s) {
  std::string out;
  text_json_append(&out, s);
  return out;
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
    const int n = text_utf8_length(r);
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
