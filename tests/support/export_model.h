// export_model - what the exporter should give back, written without its
// code, for the round-trip tests and the export fuzz target.
//
// SUMMARY
//   valid_utf8() checks a text against RFC 3629 on its own terms (the
//   exporter's output must pass it); read_back() is the documented reading
//   of a value a visitor typed: cut at the first NUL, and for a multi-line
//   value every line end LF, none at the very end, and the "+" dropped from
//   a line that begins "+--".
//
// STATE OWNED
//   None: header-only, inline functions.
#pragma once

#include <string>
#include <vector>

namespace pvtest {

/// Whether s is valid UTF-8 (RFC 3629), decoded code point by code point:
/// no overlong form, no surrogate, nothing past U+10FFFF.
inline bool valid_utf8(const std::string &s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) return false;
    unsigned long cp = len == 1 ? c : c & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((b >> 6) != 2) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    static const unsigned long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<size_t>(len);
  }
  return true;
}

/// What a value typed by a visitor reads back as, by the rules the
/// exporter documents (see the header comment).
inline std::string read_back(std::string v) {
  v = v.substr(0, v.find('\0'));
  if (v.find_first_of("\r\n") == std::string::npos) return v;
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\r' || v[i] == '\n') {
      if (v[i] == '\r' && i + 1 < v.size() && v[i + 1] == '\n') ++i;
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += v[i];
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i].compare(0, 3, "+--") == 0 ? lines[i].substr(1) : lines[i];
  }
  return out;
}

}  // namespace pvtest
