// altcha - the proof-of-work challenge; see altcha.h.
#include "altcha.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "lib.h"
#include "lprintf.h"
#include "safelib.h"

namespace {

constexpr int kReason = kTextSize - 1;  // lprintf size for the caller's reason buffer
constexpr int kHexSize = 65;            // 64 hex digits of a SHA-256 value and the terminator
constexpr int kSaltBytes = 12;
/// Longest salt read from a payload; ours are exactly kSaltLength.
constexpr size_t kSaltMax = 200;
constexpr std::string_view kExpiresParam = "?expires=";
constexpr size_t kExpiresDigits = 10;
constexpr size_t kSaltLength = 2 * kSaltBytes + kExpiresParam.size() + kExpiresDigits;
/// What the used-list identity signs before the challenge: a text that
/// starts with no hex digit, so it is never the text of a signature.
constexpr std::string_view kIdLabel = "used-list identity ";
constexpr long long kNumberMax = 1000000000;  // largest maxnumber handed out

/// crypto_init - start the library with only what is used here: no
/// system openssl.cnf (nothing here needs it; reading it would cost every
/// defended post a file parse and let a machine-wide setting choose the
/// providers that hash our challenges), no table of every cipher and digest
/// name, no error texts (reasons here are our own) and no clean-up at exit
/// (the process ends right after its one request). Each of these costs a
/// CGI run, which starts the library afresh, measurable time.
bool crypto_init() {
  return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                                 OPENSSL_INIT_NO_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                                 OPENSSL_INIT_NO_ATEXIT,
                             nullptr) == 1;
}

void to_hex(const unsigned char *in, size_t n, char *out) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[in[i] >> 4];
    out[2 * i + 1] = digits[in[i] & 15];
  }
  out[2 * n] = '\0';
}

bool sha256(std::string_view text, unsigned char *md) {
  unsigned int len = 0;
  return EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr) == 1 && len == 32;
}

bool hmac(const unsigned char *key, std::string_view text, unsigned char *md) {
  unsigned int len = 0;
  return HMAC(EVP_sha256(), key, kAltchaKeySize, reinterpret_cast<const unsigned char *>(text.data()), text.size(), md,
              &len) != nullptr &&
         len == 32;
}

bool hmac_hex(const unsigned char *key, std::string_view text, char *hex) {
  unsigned char md[EVP_MAX_MD_SIZE];
  if (!hmac(key, text, md)) return false;
  to_hex(md, 32, hex);
  return true;
}

/// read_key - 1: read; 0: no such file; -1: failed (reason written).
int read_key(const char *path, unsigned char *key, char *reason) {
  // Only a regular file, opened without waiting (a FIFO at the name must
  // not hold the run).
  char why[kReason + 1];
  struct stat st;
  Fd fd(lib_open_regular(path, O_RDONLY | O_NOFOLLOW, 0, why, sizeof why, &st));
  if (fd.get() < 0) {
    if (errno == ENOENT) return 0;
    lprintf(reason, kReason, "key file (%s) %s", path, why);
    return -1;
  }
  if (st.st_size != kAltchaKeySize) {
    lprintf(reason, kReason, "key file (%s) is not %d bytes", path, kAltchaKeySize);
    return -1;
  }
  // Whoever can read the key can sign challenges (and so skip the work);
  // the same rule as for the mail password file.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    lprintf(reason, kReason,
            "key file (%s) may be read by group or others (mode %03o): allow its owner only (chmod 600)", path,
            static_cast<unsigned>(st.st_mode & 0777));
    return -1;
  }
  ssize_t n;
  do {
    n = ::read(fd.get(), key, kAltchaKeySize);
  } while (n < 0 && errno == EINTR);
  if (n != kAltchaKeySize) {
    lprintf(reason, kReason, "key file (%s) %s", path, n < 0 ? std::strerror(errno) : "short read");
    return -1;
  }
  return 1;
}

/// A flat JSON object's members that a payload needs. Values of other
/// members are skipped; nested objects and arrays are refused (a payload
/// never has them).
struct Payload {
  std::string algorithm, challenge, salt, signature;
  long long number = -1;
};

void skip_ws(std::string_view &s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\n' || s[0] == '\r')) s.remove_prefix(1);
}

/// json_string - a string at the front of s (after its opening quote was
/// seen), with the escapes of RFC 8259 section 7; \u escapes are taken only
/// for ASCII, which is all a payload holds.
bool json_string(std::string_view &s, std::string &out) {
  out.clear();
  if (s.empty() || s[0] != '"') return false;
  s.remove_prefix(1);
  while (!s.empty()) {
    // A run of plain characters, taken in one piece.
    size_t n = 0;
    while (n < s.size() && s[n] != '"' && s[n] != '\\' && static_cast<unsigned char>(s[n]) >= 0x20) ++n;
    out.append(s.data(), n);
    s.remove_prefix(n);
    if (s.empty()) return false;
    char c = s[0];
    s.remove_prefix(1);
    if (c == '"') return true;
    if (c != '\\') return false;  // a control character
    if (s.empty()) return false;
    char e = s[0];
    s.remove_prefix(1);
    switch (e) {
      case '"':
      case '\\':
      case '/': out += e; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        if (s.size() < 4) return false;
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
          char h = s[static_cast<size_t>(i)];
          v <<= 4;
          if (h >= '0' && h <= '9')
            v |= static_cast<unsigned>(h - '0');
          else if (h >= 'a' && h <= 'f')
            v |= static_cast<unsigned>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F')
            v |= static_cast<unsigned>(h - 'A' + 10);
          else
            return false;
        }
        if (v == 0 || v > 0x7f) return false;
        out += static_cast<char>(v);
        s.remove_prefix(4);
        break;
      }
      default: return false;
    }
  }
  return false;
}

/// json_scalar - skip a number, true, false or null; for "number", its
/// value when it is a plain non-negative integer (else -1).
bool json_scalar(std::string_view &s, long long *as_int) {
  size_t n = 0;
  while (n < s.size() && std::strchr("0123456789+-.eEtruefalsn", s[n]) != nullptr) ++n;
  if (n == 0) return false;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  if (tok == "true" || tok == "false" || tok == "null") return true;
  if (tok.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return false;
  long long v = 0;
  bool plain = tok.size() <= 10 && tok.find_first_not_of("0123456789") == std::string_view::npos;
  if (plain)
    for (char c : tok) v = v * 10 + (c - '0');
  if (as_int) *as_int = plain ? v : -1;
  return true;
}

bool parse_payload(std::string_view s, Payload &p) {
  skip_ws(s);
  if (s.empty() || s[0] != '{') return false;
  s.remove_prefix(1);
  skip_ws(s);
  if (!s.empty() && s[0] == '}') return false;
  std::string key, val;
  for (;;) {
    skip_ws(s);
    if (!json_string(s, key)) return false;
    skip_ws(s);
    if (s.empty() || s[0] != ':') return false;
    s.remove_prefix(1);
    skip_ws(s);
    if (s.empty()) return false;
    if (s[0] == '"') {
      if (!json_string(s, val)) return false;
      if (key == "algorithm")
        p.algorithm = val;
      else if (key == "challenge")
        p.challenge = val;
      else if (key == "salt")
        p.salt = val;
      else if (key == "signature")
        p.signature = val;
      else if (key == "number")
        return false;
    } else {
      long long v = -1;
      if (!json_scalar(s, key == "number" ? &v : nullptr)) return false;
      if (key == "number") p.number = v;
    }
    skip_ws(s);
    if (s.empty()) return false;
    if (s[0] == '}') {
      s.remove_prefix(1);
      skip_ws(s);
      return s.empty();
    }
    if (s[0] != ',') return false;
    s.remove_prefix(1);
  }
}

/// b64_decode - strict standard base64 (padded, as btoa writes it).
bool b64_decode(std::string_view in, std::string &out) {
  if (in.empty() || in.size() % 4 != 0 || in.size() > static_cast<size_t>(kAltchaPayloadMax)) return false;
  size_t pad = 0;
  if (in.back() == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  if (in.substr(0, in.size() - pad)
          .find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") !=
      std::string_view::npos)
    return false;
  out.resize(in.size() / 4 * 3);
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) return false;
  out.resize(static_cast<size_t>(n) - pad);
  return out.find('\0') == std::string::npos;
}

bool is_hex64(const std::string &s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

/// salt_expiry - the expiry of a salt of exactly our shape (24 lower-case
/// hex digits, "?expires=", 10 digits), or -1 for any other text. The
/// exact length is what keeps salt and number apart (see altcha.h).
long long salt_expiry(std::string_view salt) {
  if (salt.size() != kSaltLength) return -1;
  const std::string_view hex = salt.substr(0, 2 * kSaltBytes);
  const std::string_view param = salt.substr(2 * kSaltBytes, kExpiresParam.size());
  const std::string_view digits = salt.substr(2 * kSaltBytes + kExpiresParam.size());
  if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos || param != kExpiresParam ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return -1;
  long long v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

int altcha_key(const char *path, unsigned char key[kAltchaKeySize], char *reason) {
  int r = read_key(path, key, reason);
  if (r != 0) return r > 0;
  if (!crypto_init() || RAND_bytes(key, kAltchaKeySize) != 1) {
    lprintf(reason, kReason, "key file (%s) no random bytes", path);
    return 0;
  }
  // A private temporary name, filled and synced before it is linked to the
  // key's name: the key appears whole or not at all, and link() fails when
  // another process got there first, so every process ends up with the key
  // that is on disk.
  char tmp[1100];
  lprintf(tmp, sizeof tmp, "%s.%ld.tmp", path, static_cast<long>(getpid()));
  {
    Fd fd(::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) {
      lprintf(reason, kReason, "key file (%s) %s", tmp, std::strerror(errno));
      return 0;
    }
    ssize_t n;
    do {
      n = ::write(fd.get(), key, kAltchaKeySize);
    } while (n < 0 && errno == EINTR);
    if (n != kAltchaKeySize || fsync(fd.get()) != 0) {
      lprintf(reason, kReason, "key file (%s) %s", tmp, n < 0 ? std::strerror(errno) : "short write");
      ::unlink(tmp);
      return 0;
    }
  }
  const int linked = ::link(tmp, path);
  const int link_errno = errno;
  ::unlink(tmp);
  if (linked != 0 && link_errno != EEXIST) {
    lprintf(reason, kReason, "key file (%s) %s", path, std::strerror(link_errno));
    return 0;
  }
  return read_key(path, key, reason) > 0;
}

int altcha_new_key(unsigned char key[kAltchaKeySize], char *reason) {
  if (!crypto_init() || RAND_bytes(key, kAltchaKeySize) != 1) {
    lprintf(reason, kReason, "no random bytes");
    return 0;
  }
  return 1;
}

int altcha_challenge(const unsigned char key[kAltchaKeySize], long long expires, long maxnumber, char *json,
                     char *reason) {
  if (maxnumber < 1) maxnumber = 1;
  if (maxnumber > kNumberMax) maxnumber = kNumberMax;
  if (expires < 0 || expires > kAltchaExpiresMax) {
    lprintf(reason, kReason, "challenge: expiry %lld out of range", expires);
    return 0;
  }
  unsigned char raw[kSaltBytes];
  if (!crypto_init() || RAND_bytes(raw, kSaltBytes) != 1) {
    lprintf(reason, kReason, "challenge: no random bytes");
    return 0;
  }
  // An even draw from 0..maxnumber: values from the incomplete last round
  // of the 64-bit range are drawn again (a second draw is needed with a
  // chance below 1 in 10^10).
  const uint64_t range = static_cast<uint64_t>(maxnumber) + 1;
  const uint64_t limit = UINT64_MAX - UINT64_MAX % range;
  uint64_t r = limit;
  for (int tries = 0; tries < 8 && r >= limit; ++tries) {
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&r), sizeof r) != 1) r = limit;
  }
  if (r >= limit) {
    lprintf(reason, kReason, "challenge: no random bytes");
    return 0;
  }
  const unsigned long long number = r % range;

  char salt[80];
  char hex[2 * kSaltBytes + 1];
  to_hex(raw, kSaltBytes, hex);
  lprintf(salt, sizeof salt, "%s?expires=%010lld", hex, expires);
  char text[120];
  lprintf(text, sizeof text, "%s%llu", salt, number);
  unsigned char md[32];
  char challenge[kHexSize];
  char signature[kHexSize];
  if (!sha256(text, md)) {
    lprintf(reason, kReason, "challenge: SHA-256 failed");
    return 0;
  }
  to_hex(md, 32, challenge);
  if (!hmac_hex(key, challenge, signature)) {
    lprintf(reason, kReason, "challenge: HMAC failed");
    return 0;
  }
  lprintf(json, kAltchaJsonSize,
          "{\"algorithm\":\"SHA-256\",\"challenge\":\"%s\",\"maxnumber\":%ld,\"salt\":\"%s\","
          "\"signature\":\"%s\"}",
          challenge, maxnumber, salt, signature);
  return 1;
}

int altcha_verify(const unsigned char key[kAltchaKeySize], const char *payload, long long now, long long max_life,
                  unsigned char id[kAltchaIdSize], long long *expires, char *reason) {
  if (payload == nullptr || *payload == '\0') {
    lprintf(reason, kReason, "no challenge payload");
    return 0;
  }
  Payload p;
  std::string json;
  if (std::strlen(payload) > static_cast<size_t>(kAltchaPayloadMax) || !b64_decode(payload, json) ||
      !parse_payload(json, p) || p.number < 0 || !is_hex64(p.challenge) || !is_hex64(p.signature) || p.salt.empty() ||
      p.salt.size() > kSaltMax) {
    lprintf(reason, kReason, "challenge payload is not base64 JSON");
    return 0;
  }
  if (p.algorithm != "SHA-256") {
    lprintf(reason, kReason, "challenge algorithm is not SHA-256");
    return 0;
  }
  if (!crypto_init()) {
    lprintf(reason, kReason, "challenge check failed (crypto)");
    return 0;
  }
  // The signature first: a salt, an expiry or a number is only worth
  // reading in a challenge this site made.
  char want[kHexSize];
  if (!hmac_hex(key, p.challenge, want)) {
    lprintf(reason, kReason, "challenge check failed (crypto)");
    return 0;
  }
  if (CRYPTO_memcmp(want, p.signature.data(), 64) != 0) {
    lprintf(reason, kReason, "challenge signature is wrong");
    return 0;
  }
  const long long exp = salt_expiry(p.salt);
  if (exp < 0) {
    lprintf(reason, kReason, "challenge salt is malformed");
    return 0;
  }
  // No challenge of ours lives longer than the site's life for it; a later
  // expiry is not one we gave (or the clock was set back since).
  if (max_life < 0 || exp > now + max_life) {
    lprintf(reason, kReason, "challenge expires too late");
    return 0;
  }
  if (exp <= now) {
    lprintf(reason, kReason, "challenge expired");
    return 0;
  }
  const std::string text = p.salt + std::to_string(p.number);
  unsigned char md[32];
  if (!sha256(text, md)) {
    lprintf(reason, kReason, "challenge check failed (crypto)");
    return 0;
  }
  char got[kHexSize];
  to_hex(md, 32, got);
  if (p.challenge != got) {
    lprintf(reason, kReason, "challenge number is wrong");
    return 0;
  }
  // The challenge names the salt and number together, and so one solved
  // challenge. Its identity is keyed: the used list places it by the
  // identity, and a place an outsider could compute is one they could
  // crowd with challenges picked for it.
  std::string label(kIdLabel);
  label += p.challenge;
  unsigned char cid[EVP_MAX_MD_SIZE];
  if (!hmac(key, label, cid)) {
    lprintf(reason, kReason, "challenge check failed (crypto)");
    return 0;
  }
  std::memcpy(id, cid, kAltchaIdSize);
  *expires = exp;
  return 1;
}

int altcha_sign(const unsigned char key[kAltchaKeySize], const char *text, char *hex) {
  return crypto_init() && hmac_hex(key, text, hex) ? 1 : 0;
}

int altcha_sha256_hex(const char *text, char *hex) {
  unsigned char md[32];
  if (!crypto_init() || !sha256(text, md)) return 0;
  to_hex(md, 32, hex);
  return 1;
}
