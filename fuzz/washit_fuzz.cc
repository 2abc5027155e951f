// Multi-line value encoding and the line iterator under it. Checks that the
// encoded block is framed (marker line first, "--EOR--" last), that every
// line break in it is CR LF, that no value line can pass for a marker, and
// that the bounded form (washit, in a buffer of washit_size) is the very
// text the record and the mail write (washit_pieces).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib.h"
#include "record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string value(reinterpret_cast<const char *>(data), size);
  value = value.substr(0, value.find('\0'));
  static char out[32000];
  const char *r = washit(value.c_str(), out, sizeof out);
  bool multi = value.find_first_of("\r\n") != std::string::npos;
  if (!multi) {
    if (r != value.c_str()) abort();
  } else {
    std::string_view enc(r);
    if (r != out || enc.size() > sizeof out - 1) abort();
    if (enc.substr(0, 22) != "--MULTI-LINE-FIELD--\r\n") abort();
    if (enc.size() < 7 || enc.substr(enc.size() - 7) != "--EOR--") abort();
    for (size_t i = 0; i < enc.size(); i++) {
      if (enc[i] == '\r' && (i + 1 == enc.size() || enc[i + 1] != '\n')) abort();
      if (enc[i] == '\n' && (i == 0 || enc[i - 1] != '\r')) abort();
    }
    // Inner lines never begin with "--".
    std::string_view inner = enc.substr(22, enc.size() - 22 - 7);
    size_t at = 0;
    while (at < inner.size()) {
      size_t eol = inner.find("\r\n", at);
      if (eol == std::string_view::npos) abort();
      if (inner.substr(at, 2) == "--") abort();
      at = eol + 2;
    }
  }

  std::string pieces;
  washit_pieces(value, [&pieces](std::string_view p) { pieces.append(p); });
  std::vector<char> sized(washit_size(value.c_str()));
  if (pieces != washit(value.c_str(), sized.data(), static_cast<int>(sized.size()))) abort();
  if (pieces.size() + 1 != sized.size()) abort();

  // The iterator directly: it must stay inside the text and the scratch
  // buffer, whatever the starting carry-over state.
  std::vector<char> text(value.begin(), value.end());
  text.push_back('\0');
  Strlines v;
  char tmp[1000];
  int goteol = 0, ended_with_cr = size ? data[0] & 1 : 0;
  str_lines_start(&v, text.data(), static_cast<int>(value.size()));
  int lines = 0;
  while (char *line = str_lines_next_any(&v, &goteol, &ended_with_cr, tmp)) {
    if (strlen(line) > value.size() + 2 && line != tmp) abort();
    if (++lines > static_cast<int>(value.size()) + 1) abort();
  }
  str_lines_end(&v);
  return 0;
}
