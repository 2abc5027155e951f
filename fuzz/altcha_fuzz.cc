// The challenge payload a post carries: arbitrary bytes as the field's
// value, and the same bytes base64-encoded (so the JSON reader behind the
// decoder is reached), checked against a fixed key. Every input must be
// refused with one of the documented reasons, or pass only when it really
// is a signed, solved, unexpired challenge.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "altcha.h"
#include "base64.h"

namespace {

using pvtest::b64;

void check(const unsigned char *key, const std::string &payload) {
  unsigned char id[kAltchaIdSize];
  long long expires = 0;
  char reason[1000] = "";
  if (altcha_verify(key, payload.c_str(), 1800000000, id, &expires, reason)) {
    // Passing needs the key's signature: random input can't have it.
    if (expires <= 1800000000) std::abort();
    return;
  }
  if (std::strlen(reason) == 0 || std::strncmp(reason, "challenge", 9) != 0) {
    if (std::strcmp(reason, "no challenge payload") != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static unsigned char key[kAltchaKeySize];
  std::string in(reinterpret_cast<const char *>(data), size);
  in = in.substr(0, in.find('\0'));
  check(key, in);
  check(key, b64(in));
  return 0;
}
