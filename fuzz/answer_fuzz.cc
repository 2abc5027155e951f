// The answer's text handling: the Accept parser, JSON strings and the
// redirect URL with its error parameter. The input is cut at its first
// newline: before it an Accept header or URL, after it a reason. Checks that
// a JSON string is always valid UTF-8 with every control character escaped
// and no quote left bare, and that a redirect target that may be used stays
// one (no blank or control character can reach the Location header) once
// the reason is added.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "answer.h"
#include "config.h"
#include "json.h"

namespace {

// Whether s is well-formed UTF-8 (RFC 3629).
bool utf8_ok(const std::string &s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    const auto d = static_cast<unsigned char>(n > 1 ? s[i + 1] : 0);
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90))
      return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), size);
  in = in.substr(0, in.find('\0'));
  const size_t nl = in.find('\n');
  const std::string head = in.substr(0, nl);
  const std::string reason = nl == std::string::npos ? "" : in.substr(nl + 1);

  (void)answer_prefers_json(head.c_str());

  std::string j;
  json_string(reason, &j);
  if (j.size() < 2 || j.front() != '"' || j.back() != '"' || !utf8_ok(j)) abort();
  for (size_t i = 1; i + 1 < j.size(); ++i) {
    const auto c = static_cast<unsigned char>(j[i]);
    if (c < 0x20 || c == 0x7f) abort();
    if (c == '\\') {
      ++i;  // the escaped character
    } else if (c == '"') {
      abort();
    }
  }

  if (config_url(head) && !config_url(answer_url_with_error(head.c_str(), reason.c_str()))) abort();
  return 0;
}
