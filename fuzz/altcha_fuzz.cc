// The challenge payload a post carries: arbitrary bytes as the field's
// value, and the same bytes base64-encoded (so the JSON reader behind the
// decoder is reached), checked against a fixed key. Every input must be
// refused with one of the documented reasons, or pass only when it really
// is a signed, solved, unexpired challenge. Then a round trip: a challenge
// built from the input the way the site builds one (salt, expiry, number),
// signed with the key and solved, passes exactly when its expiry is in the
// site's life, and every other split of its salt and number is refused.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "altcha.h"
#include "base64.h"

namespace {

using pvtest::b64;

constexpr long long kNow = 1800000000;

void check(const unsigned char *key, const std::string &payload) {
  unsigned char id[kAltchaIdSize];
  long long expires = 0;
  char reason[1000] = "";
  if (altcha_verify(key, payload.c_str(), kNow, 86400, id, &expires, reason)) {
    // Passing needs the key's signature: random input can't have it.
    if (expires <= kNow) std::abort();
    return;
  }
  if (std::strlen(reason) == 0 || std::strncmp(reason, "challenge", 9) != 0) {
    if (std::strcmp(reason, "no challenge payload") != 0) std::abort();
  }
}

std::string payload(const unsigned char *key, const std::string &salt, const std::string &number,
                    const std::string &challenge) {
  char sig[65];
  if (!altcha_sign(key, challenge.c_str(), sig)) std::abort();
  return b64("{\"algorithm\":\"SHA-256\",\"challenge\":\"" + challenge + "\",\"number\":" + number + ",\"salt\":\"" +
             salt + "\",\"signature\":\"" + sig + "\"}");
}

/// verify - 1 when the payload passes at kNow under `life`.
int verify(const unsigned char *key, const std::string &p, long long life, long long *expires, char *reason) {
  unsigned char id[kAltchaIdSize];
  return altcha_verify(key, p.c_str(), kNow, life, id, expires, reason);
}

void round_trip(const unsigned char *key, const uint8_t *data, size_t size) {
  if (size < 19) return;
  static const char digits[] = "0123456789abcdef";
  std::string salt;
  for (int i = 0; i < 12; ++i) {
    salt += digits[data[i] >> 4];
    salt += digits[data[i] & 15];
  }
  const long long offset = static_cast<int16_t>(data[12] | data[13] << 8);
  const long long life = data[14] * 300LL;
  const uint32_t raw = static_cast<uint32_t>(data[15] | data[16] << 8 | data[17] << 16 | data[18] << 24);
  const std::string number = std::to_string(raw % 1000000001U);
  char exp_text[16];
  std::snprintf(exp_text, sizeof exp_text, "%010lld", kNow + offset);
  salt += std::string("?expires=") + exp_text;
  char challenge[65];
  if (!altcha_sha256_hex((salt + number).c_str(), challenge)) std::abort();

  long long expires = 0;
  char reason[1000] = "";
  const bool want = offset > 0 && offset <= life;
  const int ok = verify(key, payload(key, salt, number, challenge), life, &expires, reason);
  if (ok != (want ? 1 : 0)) std::abort();
  if (ok && expires != kNow + offset) std::abort();
  if (!ok && std::strcmp(reason, "challenge expired") != 0 && std::strcmp(reason, "challenge expires too late") != 0)
    std::abort();
  // The same text under the same signed hash, split elsewhere: leading
  // digits of the number moved into the salt, or the salt's last digit
  // into the number. None passes, whatever the life.
  for (size_t k = 1; k < number.size(); ++k) {
    if (number[k] == '0') continue;  // not a JSON number's form
    if (verify(key, payload(key, salt + number.substr(0, k), number.substr(k), challenge), 86400, &expires, reason))
      std::abort();
  }
  if (salt.back() != '0' &&
      verify(key, payload(key, salt.substr(0, salt.size() - 1), salt.substr(salt.size() - 1) + number, challenge),
             86400, &expires, reason))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static unsigned char key[kAltchaKeySize];
  std::string in(reinterpret_cast<const char *>(data), size);
  in = in.substr(0, in.find('\0'));
  check(key, in);
  check(key, b64(in));
  round_trip(key, data, size);
  return 0;
}
