// webhook - one signed HTTP POST of a submission; see webhook.h.
#include "webhook.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "emsg.h"
#include "json.h"
#include "lprintf.h"
#include "mime.h"
#include "safelib.h"
#include "tcplib.h"
#include "tls.h"

namespace {

constexpr const char *kUserAgent = "Postvane-Webhook/1.0";
constexpr const char *kPrefix = "whsec_";
constexpr int kKeyMin = 24;     // the convention's shortest secret (192 bits)
constexpr int kKeyMax = 64;     // and its longest (512 bits)
constexpr int kHostMax = 253;   // the longest DNS name (RFC 1035 section 2.3.4)
constexpr int kAddrMax = 16;    // addresses of one lookup that are tried
constexpr int kPhraseMax = 80;  // characters of a status's reason phrase kept
constexpr int kShownMax = 100;  // characters of a setting's word in a reason
constexpr int kReadChunk = 4096;
constexpr const char *kEllipsis = "\xe2\x80\xa6";  // U+2026, one UTF-16 unit

// Every character RFC 3986 lets a URL hold (unreserved, reserved and '%').
bool url_char(unsigned char ch) {
  if (ch <= 0x20 || ch >= 0x7f) return false;
  return std::strchr("\"<>\\^`{|}", ch) == nullptr;
}

bool name_char(unsigned char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
         ch == '_';
}

char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string lowered(std::string_view s) {
  std::string r(s);
  for (char &ch : r) ch = lower(ch);
  return r;
}

// A text from outside (a status phrase, a setting's word) made fit for a
// one-line reason: printable ASCII only, cut to max characters.
std::string shown(std::string_view s, size_t max) {
  std::string r;
  for (char ch : s) {
    if (r.size() >= max) break;
    r += ch >= 0x20 && ch < 0x7f ? ch : '?';
  }
  return r;
}

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int ms_until(int64_t end) {
  const int64_t left = end - now_ms();
  return left > 0 ? static_cast<int>(left) : 0;
}

// ---------------------------------------------------------------------
// Addresses: every address as 16 bytes, an IPv4 one in its mapped form
// ::ffff:a.b.c.d, so that one rule and one allow list cover both.

struct Ip {
  unsigned char b[16];
};

bool mapped(const Ip &a) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.b, kMapped, 12) == 0;
}

bool parse_ip(std::string_view text, Ip *out) {
  if (text.empty() || text.size() > 45) return false;
  char t[46];
  std::memcpy(t, text.data(), text.size());
  t[text.size()] = '\0';
  in_addr v4{};
  if (inet_pton(AF_INET, t, &v4) == 1) {
    std::memset(out->b, 0, 10);
    out->b[10] = out->b[11] = 0xff;
    std::memcpy(out->b + 12, &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, t, &v6) != 1) return false;
  std::memcpy(out->b, &v6, 16);
  return true;
}

std::string ip_text(const Ip &a) {
  char t[INET6_ADDRSTRLEN];
  if (mapped(a)) {
    in_addr v4{};
    std::memcpy(&v4, a.b + 12, 4);
    inet_ntop(AF_INET, &v4, t, sizeof t);
  } else {
    in6_addr v6{};
    std::memcpy(&v6, a.b, 16);
    inet_ntop(AF_INET6, &v6, t, sizeof t);
  }
  return t;
}

// Whether the first bits of a and of prefix agree.
bool in_net(const unsigned char *a, const unsigned char *prefix, int bits) {
  const int whole = bits / 8;
  if (std::memcmp(a, prefix, static_cast<size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[whole] & mask) == (prefix[whole] & mask);
}

struct Net4 {
  unsigned char p[4];
  int bits;
  const char *kind;
};

// IANA's special-purpose IPv4 registry (RFC 6890 and its updates), as far
// as a receiver on the public Internet can't be there.
constexpr Net4 kNets4[] = {
    {{0, 0, 0, 0}, 32, "unspecified"},
    {{0, 0, 0, 0}, 8, "reserved (this network)"},
    {{10, 0, 0, 0}, 8, "private"},
    {{100, 64, 0, 0}, 10, "shared (carrier-grade NAT)"},
    {{127, 0, 0, 0}, 8, "loopback"},
    {{169, 254, 0, 0}, 16, "link-local"},
    {{172, 16, 0, 0}, 12, "private"},
    {{192, 0, 0, 0}, 24, "reserved (IETF protocol assignments)"},
    {{192, 0, 2, 0}, 24, "documentation"},
    {{192, 88, 99, 0}, 24, "reserved (6to4 relay)"},
    {{192, 168, 0, 0}, 16, "private"},
    {{198, 18, 0, 0}, 15, "benchmarking"},
    {{198, 51, 100, 0}, 24, "documentation"},
    {{203, 0, 113, 0}, 24, "documentation"},
    {{224, 0, 0, 0}, 4, "multicast"},
    {{255, 255, 255, 255}, 32, "broadcast"},
    {{240, 0, 0, 0}, 4, "reserved"},
};

const char *kind4(const unsigned char *v4) {
  for (const Net4 &n : kNets4)
    if (in_net(v4, n.p, n.bits)) return n.kind;
  return nullptr;
}

struct Net6 {
  unsigned char p[16];
  int bits;
  const char *kind;
};

// The parts of 2000::/3 (global unicast) that are not the Internet, and
// the named parts of the rest, for the reason's word.
constexpr Net6 kNets6[] = {
    {{0x20, 0x01, 0x0d, 0xb8}, 32, "documentation"},
    {{0x3f, 0xff}, 20, "documentation"},
    {{0x20, 0x01, 0x00, 0x02, 0x00, 0x00}, 48, "benchmarking"},
    {{0x20, 0x01}, 32, "reserved (Teredo)"},
    {{0x20, 0x01}, 23, "reserved (IETF protocol assignments)"},
    {{0xfc}, 7, "unique-local"},
    {{0xfe, 0x80}, 10, "link-local"},
    {{0xfe, 0xc0}, 10, "site-local"},
    {{0xff}, 8, "multicast"},
};

const unsigned char kNat64[12] = {0x00, 0x64, 0xff, 0x9b};  // 64:ff9b::/96

// kind - why the address is no place for a webhook, or nullptr when it is
// on the public Internet.
const char *kind(const Ip &a) {
  if (mapped(a)) return kind4(a.b + 12);
  static const unsigned char kZero[16] = {};
  if (std::memcmp(a.b, kZero, 16) == 0) return "unspecified";
  if (std::memcmp(a.b, kZero, 15) == 0 && a.b[15] == 1) return "loopback";
  // The forms that carry an IPv4 address go where that address goes.
  if (std::memcmp(a.b, kNat64, 12) == 0) return kind4(a.b + 12);
  if (a.b[0] == 0x20 && a.b[1] == 0x02) return kind4(a.b + 2);
  for (const Net6 &n : kNets6)
    if (in_net(a.b, n.p, n.bits)) return n.kind;
  if ((a.b[0] & 0xe0) != 0x20) return "reserved";
  return nullptr;
}

bool loopback(const Ip &a) {
  if (mapped(a)) return a.b[12] == 127;
  static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.b, kOne, 16) == 0;
}

// ---------------------------------------------------------------------
// The allow list: host names, addresses and networks.

// allow_match - 1 when host or a is in the list, 0 when not, -1 when an
// entry can't be read (reason written).
int allow_match(const char *allow, std::string_view host, const Ip *a, char *reason) {
  std::string_view rest = allow != nullptr ? allow : "";
  int found = 0;
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \t,");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::string_view e = rest.substr(0, rest.find_first_of(" \t,"));
    rest.remove_prefix(e.size());
    const size_t slash = e.find('/');
    Ip net{};
    int bits = 128;
    bool ok = parse_ip(e.substr(0, slash), &net);
    if (ok && slash != std::string_view::npos) {
      const std::string_view b = e.substr(slash + 1);
      // The prefix counts in the address's own family: /8 of an IPv4
      // network is /104 of its mapped form.
      const bool v4 = e.substr(0, slash).find(':') == std::string_view::npos;
      ok = !b.empty() && b.size() <= 3 && b.find_first_not_of("0123456789") == std::string_view::npos;
      bits = 0;
      for (char ch : b) bits = bits * 10 + (ch - '0');
      ok = ok && bits <= (v4 ? 32 : 128);
      if (v4) bits += 96;
    }
    if (ok) {
      if (a != nullptr && in_net(a->b, net.b, bits)) found = 1;
      continue;
    }
    bool name = slash == std::string_view::npos && e.size() <= kHostMax;
    for (char ch : e) name = name && name_char(static_cast<unsigned char>(ch));
    if (!name) {
      lprintf(reason, kTextSize - 1,
              "webhook_allow_private: \"%s\" is not a host name, an address or a network (address/bits)",
              shown(e, kShownMax).c_str());
      return -1;
    }
    if (!host.empty() && same_text(e, host)) found = 1;
  }
  return found;
}

// allowed - the address rule for a (found for host); plain http also
// needs a loopback address unless insecure. 1 or 0 with the reason.
int allowed(const char *allow, std::string_view host, const Ip &a, bool plain, bool insecure, char *reason) {
  const int listed = allow_match(allow, host, &a, reason);
  if (listed < 0) return 0;
  const char *k = kind(a);
  if (k != nullptr && listed == 0) {
    lprintf(reason, kTextSize - 1, "%s is a %s address: a webhook goes there only when webhook_allow_private lists it",
            ip_text(a).c_str(), k);
    return 0;
  }
  // Plain text crosses no network but the machine's own unless the owner
  // says it may (a receiver on a private network without TLS).
  if (plain && !insecure && !loopback(a)) {
    lprintf(reason, kTextSize - 1,
            "%s is not a loopback address: http:// goes only to loopback unless webhook_insecure yes",
            ip_text(a).c_str());
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------
// The URL

struct Url {
  bool tls = true;
  std::string host;      // lower case, an IPv6 address without brackets
  bool literal = false;  // host is an address
  int port = 0;
  std::string authority;  // host[:port] as Host and the reasons write it
  std::string target;     // path and query, at least "/"
};

bool url_fail(char *reason, const char *why) {
  lprintf(reason, kTextSize - 1, "webhook URL refused: %s", why);
  return false;
}

bool parse_url(const char *text, Url *u, char *reason) {
  std::string_view s = text != nullptr ? text : "";
  if (s.empty()) return url_fail(reason, "it is empty");
  if (s.size() > static_cast<size_t>(kWebhookUrlMax)) return url_fail(reason, "it is too long");
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return url_fail(reason, "it holds a control character");
    if (c == ' ') return url_fail(reason, "it holds a space");
    if (c > 0x7f) return url_fail(reason, "it holds a non-ASCII byte (write it %-encoded)");
    if (!url_char(c)) return url_fail(reason, "it holds a character no URL may hold");
  }
  if (s.find('#') != std::string_view::npos) return url_fail(reason, "it has a fragment (#...)");
  const size_t colon = s.find("://");
  const std::string_view scheme = colon == std::string_view::npos ? "" : s.substr(0, colon);
  if (same_text(scheme, "https")) {
    u->tls = true;
  } else if (same_text(scheme, "http")) {
    u->tls = false;
  } else {
    return url_fail(reason, "its scheme is not https://");
  }
  s.remove_prefix(colon + 3);
  const size_t end = s.find_first_of("/?");
  std::string_view auth = s.substr(0, end);
  const std::string_view target = end == std::string_view::npos ? "" : s.substr(end);
  if (auth.find('@') != std::string_view::npos) return url_fail(reason, "it has a user name or password (user@host)");
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (!auth.empty() && auth[0] == '[') {
    const size_t close = auth.find(']');
    if (close == std::string_view::npos) return url_fail(reason, "its IPv6 address has no ]");
    host = auth.substr(1, close - 1);
    const std::string_view after = auth.substr(close + 1);
    if (!after.empty() && after[0] != ':') return url_fail(reason, "text follows its IPv6 address");
    has_port = !after.empty();
    if (has_port) port = after.substr(1);
    Ip ip{};
    if (host.find('%') != std::string_view::npos || !parse_ip(host, &ip))
      return url_fail(reason, "its IPv6 address can't be read");
    u->literal = true;
  } else {
    const size_t c = auth.find(':');
    host = auth.substr(0, c);
    has_port = c != std::string_view::npos;
    if (has_port) port = auth.substr(c + 1);
    if (host.empty()) return url_fail(reason, "it has no host");
    if (host.size() > static_cast<size_t>(kHostMax)) return url_fail(reason, "its host name is too long");
    for (char ch : host)
      if (!name_char(static_cast<unsigned char>(ch))) return url_fail(reason, "its host is not a name or an address");
    Ip ip{};
    u->literal = parse_ip(host, &ip);
  }
  u->port = u->tls ? 443 : 80;
  if (has_port && !port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
      return url_fail(reason, "its port is not a number from 1 to 65535");
    int p = 0;
    for (char ch : port) p = p * 10 + (ch - '0');
    if (p < 1 || p > 65535) return url_fail(reason, "its port is not a number from 1 to 65535");
    u->port = p;
  }
  u->host = lowered(host);
  const bool v6 = host.find(':') != std::string_view::npos;
  u->authority = v6 ? "[" + u->host + "]" : u->host;
  if (u->port != (u->tls ? 443 : 80)) u->authority += ":" + std::to_string(u->port);
  u->target = target.empty() ? "/" : target[0] == '?' ? "/" + std::string(target) : std::string(target);
  return true;
}

// ---------------------------------------------------------------------
// The secret and the signature

bool secret_fail(char *reason, const char *why) {
  lprintf(reason, kTextSize - 1, "webhook secret refused: %s", why);
  return false;
}

// parse_key - the key of a "whsec_<base64>" secret (trailing blanks and
// line ends ignored, as a secret file may end in one), kKeyMin..kKeyMax bytes.
bool parse_key(const char *secret, unsigned char *key, int *len, char *reason) {
  std::string_view s = secret != nullptr ? secret : "";
  while (!s.empty() && std::strchr(" \t\r\n", s.back()) != nullptr) s.remove_suffix(1);
  if (s.substr(0, std::strlen(kPrefix)) != kPrefix) return secret_fail(reason, "it does not start with whsec_");
  s.remove_prefix(std::strlen(kPrefix));
  // Standard base64; the padding may be left off.
  size_t pad = 0;
  while (!s.empty() && s.back() == '=' && pad < 2) {
    s.remove_suffix(1);
    ++pad;
  }
  if (s.empty() ||
      s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") != std::string_view::npos)
    return secret_fail(reason, "what follows whsec_ is not base64");
  if (s.size() % 4 == 1 || (pad != 0 && (s.size() + pad) % 4 != 0))
    return secret_fail(reason, "what follows whsec_ is not base64");
  if (s.size() > 4 * ((kKeyMax + 2) / 3)) return secret_fail(reason, "it is longer than 64 bytes");
  char in[4 * ((kKeyMax + 2) / 3) + 4];
  size_t n = s.size();
  std::memcpy(in, s.data(), n);
  size_t added = 0;
  while (n % 4 != 0) {
    in[n++] = '=';
    ++added;
  }
  unsigned char out[sizeof in];
  const int got = EVP_DecodeBlock(out, reinterpret_cast<unsigned char *>(in), static_cast<int>(n));
  if (got < 0) return secret_fail(reason, "what follows whsec_ is not base64");
  const int bytes = got - static_cast<int>(added);
  if (bytes < kKeyMin) return secret_fail(reason, "it is shorter than 24 bytes");
  if (bytes > kKeyMax) return secret_fail(reason, "it is longer than 64 bytes");
  std::memcpy(key, out, static_cast<size_t>(bytes));
  OPENSSL_cleanse(out, sizeof out);
  OPENSSL_cleanse(in, sizeof in);
  *len = bytes;
  return true;
}

// The id goes into the signed text between dots and into a header line:
// no dot, no blank, nothing a header could not hold.
bool id_ok(const char *id, char *reason) {
  const size_t n = id != nullptr ? std::strlen(id) : 0;
  bool ok = n >= 1 && n <= static_cast<size_t>(kWebhookIdMax);
  for (size_t i = 0; ok && i < n; ++i) {
    const char ch = id[i];
    ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
  }
  if (!ok) lprintf(reason, kTextSize - 1, "webhook id refused: 1 to %d letters, digits, _ or -", kWebhookIdMax);
  return ok;
}

// sign - "v1," and the base64 HMAC-SHA256 of id.timestamp.body.
bool sign(const unsigned char *key, int klen, const char *id, long long timestamp, const char *body, int len, char *out,
          int size, char *reason) {
  char ts[24];
  lprintf(ts, sizeof ts, "%lld", timestamp);
  unsigned char md[EVP_MAX_MD_SIZE];
  size_t mdlen = 0;
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX *ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  auto u = [](const char *p) { return reinterpret_cast<const unsigned char *>(p); };
  bool ok = ctx != nullptr && EVP_MAC_init(ctx, key, static_cast<size_t>(klen), params) == 1 &&
            EVP_MAC_update(ctx, u(id), std::strlen(id)) == 1 && EVP_MAC_update(ctx, u("."), 1) == 1 &&
            EVP_MAC_update(ctx, u(ts), std::strlen(ts)) == 1 && EVP_MAC_update(ctx, u("."), 1) == 1 &&
            EVP_MAC_update(ctx, u(body), static_cast<size_t>(len)) == 1 &&
            EVP_MAC_final(ctx, md, &mdlen, sizeof md) == 1 && mdlen == 32;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok || size < kWebhookSignatureSize) {
    lprintf(reason, kTextSize - 1, "webhook signature failed (crypto)");
    if (size > 0) out[0] = '\0';
    return false;
  }
  std::memcpy(out, "v1,", 3);
  EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out + 3), md, 32);
  return true;
}

// ---------------------------------------------------------------------
// JSON

// Out - snprintf's way of writing: everything is counted, what fits is
// stored, and the text is terminated.
struct Out {
  char *p;
  int size;
  long long n = 0;
  void put(char ch) {
    if (n < size - 1) p[n] = ch;
    ++n;
  }
  void put(std::string_view s) {
    for (char ch : s) put(ch);
  }
  int finish() {
    if (size > 0) p[n < size ? n : size - 1] = '\0';
    return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
  }
};

// next_cp - the next code point of s (consumed); a byte that does not
// start a well-formed UTF-8 sequence (mime_utf8_seq: overlong, surrogate,
// past U+10FFFF, cut short) is consumed alone and gives U+FFFD.
uint32_t next_cp(std::string_view &s) {
  const int n = mime_utf8_seq(s);
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (n <= 0) {
    s.remove_prefix(1);
    return 0xfffd;
  }
  // The lead octet's payload bits, then six from each continuation octet.
  static constexpr unsigned char kLeadBits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  uint32_t cp = b0 & kLeadBits[n];
  for (int i = 1; i < n; ++i) cp = cp << 6 | (static_cast<unsigned char>(s[static_cast<size_t>(i)]) & 0x3f);
  s.remove_prefix(static_cast<size_t>(n));
  return cp;
}

void put_utf8(std::string &o, uint32_t cp) {
  if (cp < 0x80) {
    o += static_cast<char>(cp);
  } else if (cp < 0x800) {
    o += static_cast<char>(0xc0 | cp >> 6);
    o += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    o += static_cast<char>(0xe0 | cp >> 12);
    o += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    o += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    o += static_cast<char>(0xf0 | cp >> 18);
    o += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
    o += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    o += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// escaped_cp - the JSON form of one code point inside a string, as
// json_string writes it (what cut counts).
std::string escaped_cp(uint32_t cp) {
  std::string u;
  put_utf8(u, cp);
  std::string j;
  json_string(u, &j);
  return j.substr(1, j.size() - 2);
}

// put_string - s as a JSON string, quotes included.
void put_string(Out &o, std::string_view s) {
  std::string j;
  json_string(s, &j);
  o.put(j);
}

// cut - s made to fit the chat service's limit: at most max_units UTF-16
// units and max_bytes bytes once written as JSON, ending in "…" when cut.
// s is valid UTF-8 (the text is made of it).
std::string cut(std::string_view s, long long max_units, long long max_bytes) {
  long long units = 0;
  long long bytes = 0;
  std::string_view rest = s;
  while (!rest.empty()) {
    const std::string_view before = rest;
    const uint32_t cp = next_cp(rest);
    units += cp >= 0x10000 ? 2 : 1;
    bytes += static_cast<long long>(escaped_cp(cp).size());
    if (units > max_units || bytes > max_bytes) {
      // Cut here, then take back code points until the ellipsis fits.
      std::string kept(s.substr(0, s.size() - before.size()));
      long long u = units - (cp >= 0x10000 ? 2 : 1);
      long long by = bytes - static_cast<long long>(escaped_cp(cp).size());
      while (!kept.empty() && (u + 1 > max_units || by + 3 > max_bytes)) {
        size_t at = kept.size() - 1;
        while (at > 0 && (static_cast<unsigned char>(kept[at]) & 0xc0) == 0x80) --at;
        std::string_view last(kept.data() + at, kept.size() - at);
        const uint32_t lc = next_cp(last);
        u -= lc >= 0x10000 ? 2 : 1;
        by -= static_cast<long long>(escaped_cp(lc).size());
        kept.resize(at);
      }
      return kept + kEllipsis;
    }
  }
  return std::string(s);
}

std::string iso_time(long long t, bool chat) {
  const time_t tt = static_cast<time_t>(t);
  tm g{};
  char bf[64] = "";
  if (gmtime_r(&tt, &g) != nullptr) strftime(bf, sizeof bf, chat ? "%Y-%m-%d %H:%M:%S UTC" : "%Y-%m-%dT%H:%M:%SZ", &g);
  return bf;
}

// The message text for the chat formats: a head line, then one line per
// field. Line ends become LF (a textarea sends CR LF); the text is valid
// UTF-8.
std::string chat_text(const Webhook_submission *s) {
  std::string raw = "Form ";
  raw += s->form != nullptr ? s->form : "";
  if (s->reference != nullptr && s->reference[0] != '\0') {
    raw += ", reference ";
    raw += s->reference;
  }
  raw += ", " + iso_time(s->time, true) + "\n";
  for (const Pair *p = s->fields; p != nullptr; p = p->next) {
    raw += p->var;
    raw += ": ";
    raw += p->val;
    raw += '\n';
  }
  if (!raw.empty() && raw.back() == '\n') raw.pop_back();
  std::string t;
  std::string_view rest = raw;
  while (!rest.empty()) {
    if (rest[0] == '\r') {
      t += '\n';
      rest.remove_prefix(rest.size() > 1 && rest[1] == '\n' ? 2 : 1);
      continue;
    }
    put_utf8(t, next_cp(rest));
  }
  return t;
}

std::string slack_escaped(std::string_view s) {
  std::string o;
  for (char ch : s) {
    if (ch == '&')
      o += "&amp;";
    else if (ch == '<')
      o += "&lt;";
    else if (ch == '>')
      o += "&gt;";
    else
      o += ch;
  }
  return o;
}

// ---------------------------------------------------------------------
// Retry-After

bool digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

int number(std::string_view s) {
  int v = 0;
  for (char ch : s) v = v > 100000000 ? v : v * 10 + (ch - '0');
  return v;
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
long long days_from_civil(long long y, int m, int d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// http_date - seconds since 1970 of an HTTP-date in any of its three forms
//   Sun, 06 Nov 1994 08:49:37 GMT     (IMF-fixdate)
//   Sunday, 06-Nov-94 08:49:37 GMT    (RFC 850)
//   Sun Nov  6 08:49:37 1994          (asctime)
// which agree in this: a day name, then the day before the year, a month
// name and a time. -1 when it is none of them.
long long http_date(std::string_view s) {
  static const char *const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  static const char *const kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  int month = 0;
  int numbers[2] = {-1, -1};
  int nnum = 0;
  int hms[3] = {-1, -1, -1};
  size_t year_digits = 0;
  bool named_day = false;
  int tokens = 0;
  while (!s.empty()) {
    const size_t start = s.find_first_not_of(" ,-");
    if (start == std::string_view::npos) break;
    s.remove_prefix(start);
    const std::string_view t = s.substr(0, s.find_first_of(" ,-"));
    s.remove_prefix(t.size());
    if (++tokens > 8) return -1;
    if (t.find(':') != std::string_view::npos) {
      if (t.size() != 8 || t[2] != ':' || t[5] != ':' || !digits(t.substr(0, 2)) || !digits(t.substr(3, 2)) ||
          !digits(t.substr(6, 2)) || hms[0] >= 0)
        return -1;
      hms[0] = number(t.substr(0, 2)), hms[1] = number(t.substr(3, 2)), hms[2] = number(t.substr(6, 2));
    } else if (digits(t)) {
      if (nnum == 2 || t.size() > 4) return -1;
      if (nnum == 1) year_digits = t.size();
      numbers[nnum++] = number(t);
    } else if (same_text(t, "gmt")) {
      continue;
    } else {
      bool known = false;
      for (int i = 0; i < 12 && !known; ++i)
        if (same_text(t, kMonths[i])) month = i + 1, known = true;
      for (int i = 0; i < 7 && !known && !named_day && tokens == 1; ++i)
        if (same_text(t.substr(0, 3), kDays[i])) named_day = known = true;
      if (!known) return -1;
    }
  }
  if (!named_day || month == 0 || nnum != 2 || hms[0] < 0) return -1;
  const int day = numbers[0];
  long long year = numbers[1];
  if (year_digits == 2)
    year += year < 70 ? 2000 : 1900;  // RFC 850's two digits
  else if (year_digits != 4)
    return -1;
  if (day < 1 || day > 31 || hms[0] > 23 || hms[1] > 59 || hms[2] > 60) return -1;
  return days_from_civil(year, month, day) * 86400 + hms[0] * 3600 + hms[1] * 60 + hms[2];
}

int retry_after(std::string_view v, long long now) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (digits(v)) {
    const int n = number(v);
    return n > kWebhookRetryAfterMax ? kWebhookRetryAfterMax : n;
  }
  const long long at = http_date(v);
  if (at < 0) return -1;
  const long long wait = at - now;
  return wait <= 0 ? 0 : wait > kWebhookRetryAfterMax ? kWebhookRetryAfterMax : static_cast<int>(wait);
}

// ---------------------------------------------------------------------
// The lookup

// What the lookup's child writes back in one write (below PIPE_BUF, so it
// arrives whole or not at all).
struct Found {
  int rc;
  int n;
  Ip a[kAddrMax];
};
static_assert(sizeof(Found) <= 512, "the answer of the lookup fits one pipe write");

// resolve - the addresses of host, looked up in a child process: the
// resolver has no time-out of its own, and a child can be killed at the
// deadline. 1 with the addresses, 0 with the reason.
int resolve(const std::string &host, int64_t end, Found *f, char *reason, const std::string &who) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    lprintf(reason, kTextSize - 1, "webhook to %s: no lookup (%s)", who.c_str(), std::strerror(errno));
    return 0;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Found r{};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    r.rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    for (const addrinfo *p = r.rc == 0 ? res : nullptr; p != nullptr && r.n < kAddrMax; p = p->ai_next) {
      Ip a{};
      if (p->ai_family == AF_INET) {
        a.b[10] = a.b[11] = 0xff;
        std::memcpy(a.b + 12, &reinterpret_cast<const sockaddr_in *>(p->ai_addr)->sin_addr, 4);
      } else if (p->ai_family == AF_INET6) {
        std::memcpy(a.b, &reinterpret_cast<const sockaddr_in6 *>(p->ai_addr)->sin6_addr, 16);
      } else {
        continue;
      }
      r.a[r.n++] = a;
    }
    const ssize_t w = write(fds[1], &r, sizeof r);
    _exit(w == static_cast<ssize_t>(sizeof r) ? 0 : 1);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    lprintf(reason, kTextSize - 1, "webhook to %s: no lookup (%s)", who.c_str(), std::strerror(errno));
    return 0;
  }
  size_t got = 0;
  auto *into = reinterpret_cast<char *>(f);
  bool timed_out = false;
  while (got < sizeof *f) {
    pollfd p{fds[0], POLLIN, 0};
    const int r = poll(&p, 1, ms_until(end));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) timed_out = true;
    if (r <= 0) break;
    const ssize_t n = read(fds[0], into + got, sizeof *f - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  if (got < sizeof *f) kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (got < sizeof *f) {
    lprintf(reason, kTextSize - 1, "webhook to %s: %s", who.c_str(),
            timed_out ? "the name lookup did not end in time" : "the name lookup failed");
    return 0;
  }
  if (f->rc != 0) {
    lprintf(reason, kTextSize - 1, "webhook to %s: the name lookup failed (%s)", who.c_str(), gai_strerror(f->rc));
    return 0;
  }
  if (f->n <= 0 || f->n > kAddrMax) {
    lprintf(reason, kTextSize - 1, "webhook to %s: the name has no address", who.c_str());
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------
// The connection

// connect_to - connect c to a:port, waiting at most until end. 1, or 0
// with the system's error in *err.
int connect_to(Chan *c, const Ip &a, int port, int64_t end, int *err) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (mapped(a)) {
    auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin->sin_addr, a.b + 12, 4);
    len = sizeof *sin;
  } else {
    auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin6->sin6_addr, a.b, 16);
    len = sizeof *sin6;
  }
  const int16_t sk = tcp_dupsocket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (sk < 0) {
    *err = errno;
    return 0;
  }
  int r = connect(sk, reinterpret_cast<const sockaddr *>(&ss), len);
  int e = r == 0 ? 0 : errno;
  if (r != 0 && (e == EINPROGRESS || e == EINTR)) {
    for (;;) {
      pollfd p{sk, POLLOUT, 0};
      const int w = poll(&p, 1, ms_until(end));
      if (w < 0 && errno == EINTR) continue;
      if (w == 0) {
        e = ETIMEDOUT;
      } else if (w < 0) {
        e = errno;
      } else {
        socklen_t el = sizeof e;
        if (getsockopt(sk, SOL_SOCKET, SO_ERROR, &e, &el) != 0) e = errno;
      }
      break;
    }
  }
  if (e != 0) {
    tcp_save_sk(sk, 0);
    tcp_socket_close(sk, __FILE__, __LINE__);
    *err = e;
    return 0;
  }
  tcp_setblockraw(sk, 1);
  c->sk = sk;
  c->in_close = 0;
  c->never_close = 0;
  return 1;
}

// ---------------------------------------------------------------------
// The answer

struct Answer {
  int status = 0;
  std::string phrase;
  std::string retry_after;  // the header's value, "" none
  std::string date;
  std::string location;
};

// block_end - the length of the head up to and with its empty line (CR LF
// or a lone LF, which RFC 9112 section 2.2 lets a recipient take), or 0.
size_t block_end(std::string_view s) {
  for (size_t i = s.find('\n'); i != std::string_view::npos; i = s.find('\n', i + 1)) {
    if (i + 1 < s.size() && s[i + 1] == '\n') return i + 2;
    if (i + 2 < s.size() && s[i + 1] == '\r' && s[i + 2] == '\n') return i + 3;
  }
  return 0;
}

// parse_head - the status line and the headers looked at (RFC 9112
// sections 4 and 5). false when the first line is not a status line.
bool parse_head(std::string_view head, Answer *a) {
  size_t eol = head.find('\n');
  std::string_view line = head.substr(0, eol);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || line[6] != '.' || line[8] != ' ' ||
      !digits(line.substr(5, 1)) || !digits(line.substr(7, 1)) || !digits(line.substr(9, 3)) ||
      (line.size() > 12 && line[12] != ' '))
    return false;
  a->status = number(line.substr(9, 3));
  a->phrase = line.size() > 13 ? shown(line.substr(13), kPhraseMax) : "";
  head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 1);
  while (!head.empty()) {
    eol = head.find('\n');
    line = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (same_text(name, "retry-after"))
      a->retry_after = std::string(value.substr(0, 100));
    else if (same_text(name, "date"))
      a->date = std::string(value.substr(0, 100));
    else if (same_text(name, "location"))
      a->location = std::string(value.substr(0, kWebhookUrlMax));
  }
  return true;
}

// Where a redirect points, by scheme and host only (its path may hold a
// token like the webhook's own URL).
std::string redirect_target(std::string_view loc) {
  const size_t colon = loc.find("://");
  if (colon == std::string_view::npos) return "a path on the same host";
  std::string_view auth = loc.substr(colon + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  const size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth.remove_prefix(at + 1);
  return shown(loc.substr(0, colon + 3), 10) + shown(auth, kShownMax);
}

// Reading ends: a complete head, a head cut at the limit (its status line
// whole), or a failure.
enum class Read { kHead, kTimeout, kClosed, kError, kNotHttp };

Read read_answer(Chan *c, Answer *a) {
  std::string bf;
  char chunk[kReadChunk];
  for (;;) {
    size_t end = block_end(bf);
    // An interim answer (1xx but 101) comes before the final one and is
    // passed over (RFC 9110 section 15.2).
    while (end != 0) {
      Answer interim;
      if (!parse_head(std::string_view(bf).substr(0, end), &interim)) return Read::kNotHttp;
      if (interim.status >= 200 || interim.status == 101 || interim.status < 100) {
        *a = interim;
        return Read::kHead;
      }
      bf.erase(0, end);
      end = block_end(bf);
    }
    if (bf.size() >= static_cast<size_t>(kWebhookHeaderMax)) {
      if (bf.find('\n') == std::string::npos || !parse_head(bf.substr(0, bf.rfind('\n') + 1), a)) return Read::kNotHttp;
      return a->status >= 200 || a->status == 101 || a->status < 100 ? Read::kHead : Read::kNotHttp;
    }
    if (bf.size() >= 5 && bf.compare(0, 5, "HTTP/") != 0) return Read::kNotHttp;
    const int want = static_cast<int>(std::min(sizeof chunk, kWebhookHeaderMax - bf.size()));
    const int n = tcp_read_timed_raw(c, chunk, want, tcp_time_left(c));
    if (n == -2) return Read::kTimeout;
    if (n == 0) return Read::kClosed;
    if (n < 0) return Read::kError;
    bf.append(chunk, static_cast<size_t>(n));
  }
}

// The outcome of a final status, with its reason.
int judge(const Answer &h, const std::string &who, long long now, Webhook_answer *out, char *reason) {
  out->status = h.status;
  if (!h.retry_after.empty()) {
    // An HTTP-date counts from the receiver's own Date when it sent one.
    const long long then = h.date.empty() ? -1 : http_date(h.date);
    out->retry_after = retry_after(h.retry_after, then >= 0 ? then : now);
  }
  const std::string said = std::to_string(h.status) + (h.phrase.empty() ? std::string() : " " + h.phrase);
  const int s = h.status;
  if (s >= 200 && s <= 299) {
    lprintf(reason, kTextSize - 1, "webhook to %s: HTTP %s", who.c_str(), said.c_str());
    return 1;
  }
  const bool again = s == 408 || s == 425 || s == 429 || (s >= 500 && s <= 599 && s != 501 && s != 505);
  if (again) {
    if (out->retry_after >= 0)
      lprintf(reason, kTextSize - 1, "webhook to %s: HTTP %s, retry after %d s", who.c_str(), said.c_str(),
              out->retry_after);
    else
      lprintf(reason, kTextSize - 1, "webhook to %s: HTTP %s, will retry", who.c_str(), said.c_str());
    return -1;
  }
  if (s < 100 || s > 599) {
    lprintf(reason, kTextSize - 1, "webhook to %s: the answer's status %d is not HTTP's, will retry", who.c_str(), s);
    return -1;
  }
  if (s == 410) {
    lprintf(reason, kTextSize - 1, "webhook to %s: HTTP %s: the receiver takes no more, given up", who.c_str(),
            said.c_str());
  } else if (s >= 300 && s <= 399) {
    lprintf(reason, kTextSize - 1,
            "webhook to %s: HTTP %s to %s: redirects are not followed, given up (set the new URL)", who.c_str(),
            said.c_str(), redirect_target(h.location).c_str());
  } else {
    lprintf(reason, kTextSize - 1, "webhook to %s: refused with HTTP %s, given up", who.c_str(), said.c_str());
  }
  return 0;
}

// One attempt on a connected channel: TLS, the request, the answer.
int exchange(Chan *c, const Webhook *w, const Url &u, const std::string &request, const std::string &where, int timeout,
             Webhook_answer *answer, char *reason) {
  Tls *t = nullptr;
  if (u.tls) {
    char why[kTextSize];
    const int r = tls_start(c, u.host.c_str(), w->ca_file, &t, why, kTextSize - 1);
    if (r != 1) {
      lprintf(reason, kTextSize - 1, "webhook to %s: %s, will retry", where.c_str(), why);
      return -1;
    }
  }
  int result = -1;
  if (tcp_write(c, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size())) {
    if (tcp_time_left(c) == 0)
      lprintf(reason, kTextSize - 1, "webhook to %s: the request was not taken within %d s, will retry", where.c_str(),
              (timeout + 999) / 1000);
    else
      lprintf(reason, kTextSize - 1, "webhook to %s: sending failed (%s), will retry", where.c_str(),
              c->xerrno > 0 ? std::strerror(c->xerrno) : "connection closed");
  } else {
    Answer h;
    switch (read_answer(c, &h)) {
      case Read::kHead:
        dmsg("webhook: %s answered %d\n", where.c_str(), h.status);
        result = judge(h, where, static_cast<long long>(time(nullptr)), answer, reason);
        break;
      case Read::kTimeout:
        lprintf(reason, kTextSize - 1, "webhook to %s: no answer within %d s, will retry", where.c_str(),
                (timeout + 999) / 1000);
        break;
      case Read::kClosed:
        lprintf(reason, kTextSize - 1, "webhook to %s: the connection closed before an answer, will retry",
                where.c_str());
        break;
      case Read::kError:
        lprintf(reason, kTextSize - 1, "webhook to %s: reading the answer failed (%s), will retry", where.c_str(),
                c->xerrno > 0 ? std::strerror(c->xerrno) : "connection closed");
        break;
      case Read::kNotHttp:
        lprintf(reason, kTextSize - 1, "webhook to %s: the answer is not HTTP, will retry", where.c_str());
        break;
    }
  }
  tls_stop(&t, c);
  return result;
}

}  // namespace

int webhook_send(const Webhook *w, const char *id, long long timestamp, const char *body, int len,
                 Webhook_answer *answer, char *reason) {
  answer->status = 0;
  answer->retry_after = -1;
  const int timeout = w->timeout_ms > 0 ? w->timeout_ms : kWebhookTimeout;
  const int64_t end = now_ms() + timeout;
  Url u;
  if (!parse_url(w->url, &u, reason)) return 0;
  char signature[kWebhookSignatureSize];
  if (body == nullptr || len < 0) lib_abort();
  if (webhook_sign(w->secret, id, timestamp, body, len, signature, sizeof signature, reason) != 1) return 0;
  const std::string &who = u.authority;

  Found found{};
  if (u.literal) {
    parse_ip(u.host, &found.a[0]);
    found.n = 1;
  } else if (!resolve(u.host, end, &found, reason, who)) {
    return -1;
  }
  // The addresses the rule lets through, in the lookup's order.
  Ip use[kAddrMax];
  int nuse = 0;
  char refused[kTextSize] = "";
  for (int i = 0; i < found.n; ++i) {
    char why[kTextSize];
    if (allowed(w->allow_private, u.host, found.a[i], !u.tls, w->insecure != 0, why))
      use[nuse++] = found.a[i];
    else if (refused[0] == '\0')
      ncpy(refused, why, kTextSize - 1);
  }
  if (nuse == 0) {
    lprintf(reason, kTextSize - 1, "webhook to %s: %s, given up", who.c_str(), refused);
    return 0;
  }

  std::string request;
  request.reserve(600 + static_cast<size_t>(len));
  request += "POST " + u.target + " HTTP/1.1\r\nHost: " + u.authority + "\r\nUser-Agent: " + kUserAgent +
             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(len) + "\r\nwebhook-id: " + id +
             "\r\nwebhook-timestamp: " + std::to_string(timestamp) + "\r\nwebhook-signature: " + signature +
             "\r\nConnection: close\r\n\r\n";
  request.append(body, static_cast<size_t>(len));

  Chan *c = nullptr;
  tcp_new(&c);
  int result = -1;
  int err = 0;
  std::string where;
  bool connected = false;
  for (int i = 0; i < nuse && !connected; ++i) {
    // An address that does not answer leaves time for the next ones.
    const int64_t now = now_ms();
    const int64_t until = i + 1 < nuse ? now + (end - now) / 2 : end;
    where = who + (u.literal ? std::string() : " (" + ip_text(use[i]) + ")");
    dmsg("webhook: connecting to %s\n", where.c_str());
    connected = connect_to(c, use[i], u.port, until, &err) == 1;
  }
  if (!connected) {
    if (err == ETIMEDOUT && ms_until(end) == 0)
      lprintf(reason, kTextSize - 1, "webhook to %s: no connection within %d s, will retry", where.c_str(),
              (timeout + 999) / 1000);
    else
      lprintf(reason, kTextSize - 1, "webhook to %s: connecting failed (%s), will retry", where.c_str(),
              std::strerror(err));
  } else {
    const int left = ms_until(end);
    tcp_set_deadline(c, left > 0 ? left : 1);
    c->read_timeout = left > 0 ? left : 1;
    c->write_timeout = left > 0 ? left : 1;
    dmsg("webhook: POST to %s, %d bytes\n", where.c_str(), len);
    result = exchange(c, w, u, request, where, timeout, answer, reason);
  }
  tcp_free(&c);
  return result;
}

int webhook_body(int format, const Webhook_submission *s, char *out, int size) {
  Out o{out, size};
  if (format == kWebhookSlack || format == kWebhookDiscord || format == kWebhookMatrix) {
    const std::string text = chat_text(s);
    if (format == kWebhookSlack) {
      o.put("{\"text\":");
      put_string(o, slack_escaped(text));
      o.put('}');
    } else if (format == kWebhookDiscord) {
      o.put("{\"content\":");
      put_string(o, cut(text, kWebhookDiscordMax, INT64_MAX));
      o.put(",\"allowed_mentions\":{\"parse\":[]}}");
    } else {
      o.put("{\"msgtype\":\"m.text\",\"body\":");
      put_string(o, cut(text, INT64_MAX, kWebhookMatrixMax));
      o.put(",\"m.mentions\":{}}");
    }
    return o.finish();
  }
  o.put("{\"type\":\"form.submitted\",\"timestamp\":");
  put_string(o, iso_time(s->time, false));
  o.put(",\"data\":{\"form\":");
  put_string(o, s->form != nullptr ? s->form : "");
  o.put(",\"reference\":");
  put_string(o, s->reference != nullptr ? s->reference : "");
  o.put(",\"fields\":[");
  for (const Pair *p = s->fields; p != nullptr; p = p->next) {
    if (p != s->fields) o.put(',');
    o.put("{\"name\":");
    put_string(o, p->var);
    o.put(",\"value\":");
    put_string(o, p->val);
    o.put('}');
  }
  o.put("]}}");
  return o.finish();
}

int webhook_check(const Webhook *w, char *reason) {
  Url u;
  if (!parse_url(w->url, &u, reason)) return 0;
  if (w->secret != nullptr) {
    unsigned char key[kKeyMax];
    int klen = 0;
    const bool ok = parse_key(w->secret, key, &klen, reason);
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) return 0;
  }
  return allow_match(w->allow_private, "", nullptr, reason) >= 0 ? 1 : 0;
}

int webhook_new_id(char *out, int size) {
  unsigned char raw[16];
  if (size > 0) out[0] = '\0';
  if (size < kWebhookIdSize || RAND_bytes(raw, sizeof raw) != 1) return 0;
  char b64[32];
  EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64), raw, sizeof raw);  // 22 + "=="
  std::memcpy(out, "msg_", 4);
  for (int i = 0; i < 22; ++i) out[4 + i] = b64[i] == '+' ? '-' : b64[i] == '/' ? '_' : b64[i];
  out[26] = '\0';
  return 1;
}

int webhook_sign(const char *secret, const char *id, long long timestamp, const char *body, int len, char *out,
                 int size, char *reason) {
  if (size > 0) out[0] = '\0';
  if (!id_ok(id, reason)) return 0;
  unsigned char key[kKeyMax];
  int klen = 0;
  if (!parse_key(secret, key, &klen, reason)) return 0;
  const bool ok = sign(key, klen, id, timestamp, body, len, out, size, reason);
  OPENSSL_cleanse(key, sizeof key);
  return ok ? 1 : 0;
}

int webhook_address_allowed(const char *host, const char *address, const char *allow, char *reason) {
  Ip a{};
  if (address == nullptr || !parse_ip(address, &a)) {
    lprintf(reason, kTextSize - 1, "\"%s\" is not an address", shown(address ? address : "", kShownMax).c_str());
    return 0;
  }
  return allowed(allow, lowered(host != nullptr ? host : ""), a, false, false, reason);
}

int webhook_retry_after(const char *value, long long now) { return retry_after(value ? value : "", now); }

int webhook_format_named(const char *name) {
  static const char *const kNames[] = {"json", "slack", "discord", "matrix"};
  for (int i = 0; i < 4; ++i)
    if (same_text(name != nullptr ? name : "", kNames[i])) return i;
  return -1;
}
