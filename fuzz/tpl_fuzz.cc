// The template renderer: arbitrary template lines, with variables set (some
// values hold references and directives themselves), written to /dev/null;
// and the substitution into buffers of every small size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tpl.h"

namespace {
int handler(char *) { return 1; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = false;
  if (!once) {
    once = true;
    if (!freopen("/dev/null", "w", stdout)) abort();
    tpl_var_add("error", "Required field (message) missing or blank");
    tpl_var_add("x", "||x||");
    tpl_var_add("y", "||ifdef||x||else||");
    tpl_var_add("big", std::string(5000, 'b').c_str());
    tpl_var_add("", "empty name");
    tpl_callback("block", handler);
  }
  std::string in(reinterpret_cast<const char *>(data), size);
  size_t pos = 0;
  while (pos <= in.size()) {
    size_t nl = in.find('\n', pos);
    std::string line = in.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos + 1);
    line = line.substr(0, line.find('\0'));
    tpl_show_line(line.c_str());
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  char out[300];
  std::string text = in.substr(0, in.find('\0'));
  int outlen = size ? data[0] % sizeof out : 0;
  memset(out, 'z', sizeof out);
  tpl_var_replace(text.c_str(), out, outlen);
  if (outlen > 0 && memchr(out, 0, outlen) == nullptr) abort();
  for (int i = outlen; i < static_cast<int>(sizeof out); i++)
    if (out[i] != 'z') abort();
  return 0;
}
