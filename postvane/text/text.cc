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
