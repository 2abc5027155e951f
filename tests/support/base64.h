// base64 - standard padded base64, as a browser's btoa() writes it, for
// tests and fuzz targets that build the payloads a browser would post.
//
// STATE OWNED
//   None: header-only.
#pragma once

#include <string>

namespace pvtest {

/// b64 - s in standard padded base64 (RFC 4648 section 4).
inline std::string b64(const std::string &s) {
  static const char *abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < s.size() ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < s.size() ? abc[v & 63] : '=';
  }
  return out;
}

}  // namespace pvtest
