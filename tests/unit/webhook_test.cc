// Unit tests of the webhook module's rules that need no receiver: the
// address rule and its allow list, the URL and secret checks, the
// signature against a vector computed with Python's hmac, Retry-After in
// its three date forms, and the body shapes with their escaping and cuts.
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib.h"
#include "testutil.h"
#include "webhook.h"

namespace {

// 32 bytes 0x01..0x20, and the signature Python's hmac gives for it over
// "msg_2KWPBgLlAfxdpx2AI54pPJ85f4W.1674087231.{"type":"form.submitted"}".
constexpr const char *kSecret = "whsec_AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
constexpr const char *kSigned = "v1,Vt0zIBVxZAtXFKdd8MSokPUHk+WEIh4i/IGnheR8Xac=";

TEST(WebhookAddress, RuleAndAllowList) {
  struct Row {
    const char *name;
    const char *host;
    const char *address;
    const char *allow;
    int want;
    const char *why;  // part of the reason when refused
  } rows[] = {
      {"private 10/8", "h.example", "10.0.0.1", "", 0, "10.0.0.1 is a private address"},
      {"private 172.16/12 end", "h", "172.31.255.255", "", 0, "private"},
      {"just past 172.16/12", "h", "172.32.0.1", "", 1, ""},
      {"private 192.168/16", "h", "192.168.1.1", "", 0, "private"},
      {"IPv6 loopback", "h", "::1", "", 0, "::1 is a loopback address"},
      {"IPv4 loopback", "h", "127.0.0.1", "", 0, "loopback"},
      {"loopback anywhere in 127/8", "h", "127.8.9.10", "", 0, "loopback"},
      {"IPv6 link-local", "h", "fe80::1", "", 0, "link-local"},
      {"unique-local", "h", "fd00::1", "", 0, "unique-local"},
      {"cloud metadata", "h", "169.254.169.254", "", 0, "link-local"},
      {"IPv4-mapped private", "h", "::ffff:10.0.0.1", "", 0, "10.0.0.1 is a private address"},
      {"IPv4-mapped loopback", "h", "::ffff:127.0.0.1", "", 0, "loopback"},
      {"NAT64 of a private address", "h", "64:ff9b::10.0.0.1", "", 0, "private"},
      {"NAT64 of a public address", "h", "64:ff9b::8.8.8.8", "", 1, ""},
      {"6to4 of a private address", "h", "2002:0a00:0001::1", "", 0, "private"},
      {"6to4 of a public address", "h", "2002:0808:0808::1", "", 1, ""},
      {"shared (CGNAT)", "h", "100.64.0.1", "", 0, "shared"},
      {"just below 100.64/10", "h", "100.63.255.255", "", 1, ""},
      {"just past 100.64/10", "h", "100.128.0.0", "", 1, ""},
      {"unspecified IPv4", "h", "0.0.0.0", "", 0, "unspecified"},
      {"this network", "h", "0.1.2.3", "", 0, "reserved"},
      {"unspecified IPv6", "h", "::", "", 0, "unspecified"},
      {"broadcast", "h", "255.255.255.255", "", 0, "broadcast"},
      {"reserved 240/4", "h", "240.0.0.1", "", 0, "reserved"},
      {"multicast IPv4", "h", "224.0.0.1", "", 0, "multicast"},
      {"multicast IPv6", "h", "ff02::1", "", 0, "multicast"},
      {"documentation IPv4", "h", "203.0.113.7", "", 0, "documentation"},
      {"documentation IPv6", "h", "2001:db8::1", "", 0, "documentation"},
      {"documentation IPv6, new block", "h", "3fff::1", "", 0, "documentation"},
      {"benchmarking IPv4", "h", "198.19.255.1", "", 0, "benchmarking"},
      {"benchmarking IPv6", "h", "2001:2::1", "", 0, "benchmarking"},
      {"Teredo", "h", "2001::1", "", 0, "Teredo"},
      {"site-local", "h", "fec0::1", "", 0, "site-local"},
      {"IPv4-compatible (outside 2000::/3)", "h", "::10.0.0.1", "", 0, "reserved"},
      {"public IPv4", "h", "93.184.216.34", "", 1, ""},
      {"public IPv4 next to 10/8", "h", "11.0.0.1", "", 1, ""},
      {"public IPv6", "h", "2606:4700::1111", "", 1, ""},
      {"loopback listed as an address", "h", "127.0.0.1", "127.0.0.1", 1, ""},
      {"loopback listed by host name", "LocalHost", "127.0.0.1", "localhost", 1, ""},
      {"another name listed", "evil.example", "127.0.0.1", "localhost", 0, "loopback"},
      {"network listed", "h", "10.1.2.3", "10.1.0.0/16", 1, ""},
      {"outside the network listed", "h", "10.2.0.1", "10.1.0.0/16", 0, "private"},
      {"IPv6 network listed", "h", "fd12::5", "fd00::/8", 1, ""},
      {"mapped form of a listed address", "h", "::ffff:10.0.0.5", "10.0.0.5", 1, ""},
      {"a network written in mapped form", "h", "10.9.0.1", "::ffff:10.0.0.0/104", 1, ""},
      {"an IPv4 network past /32", "h", "10.9.0.1", "10.0.0.0/104", 0, "is not a host name"},
      {"list separated by commas and blanks", "h", "::1", "localhost, 10.0.0.0/8 ,::1", 1, ""},
      {"a bad network in the list", "h", "10.0.0.1", "10.0.0.0/33", 0,
       "webhook_allow_private: \"10.0.0.0/33\" is not a host name, an address or a network"},
      {"a bad word in the list", "h", "8.8.8.8", "local/host", 0, "is not a host name"},
      {"not an address", "h", "10.0.0", "", 0, "\"10.0.0\" is not an address"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    char reason[kTextSize] = "";
    EXPECT_EQ(webhook_address_allowed(row.host, row.address, row.allow, reason), row.want) << reason;
    if (row.want == 0) {
      EXPECT_NE(std::strstr(reason, row.why), nullptr) << "reason: " << reason;
    }
  }
}

TEST(WebhookCheck, Urls) {
  struct Row {
    const char *name;
    const char *url;
    int insecure;
    const char *want;  // the reason, "" accepted
  } rows[] = {
      {"https with path and query", "https://hooks.example.org/in/T01/abc?x=1&y=%20", 0, ""},
      {"https with a port", "https://HOOKS.example.org:8443", 0, ""},
      {"an IPv4 literal", "https://192.0.2.1/h", 0, ""},
      {"http with insecure", "http://localhost:8080/h", 1, ""},
      {"http to an IPv6 literal", "http://[::1]:8080/h", 1, ""},
      {"http without insecure (loopback is judged by address)", "http://localhost/h", 0, ""},
      {"another scheme", "ftp://example.org/h", 0, "webhook URL refused: its scheme is not https://"},
      {"no scheme", "example.org/h", 0, "webhook URL refused: its scheme is not https://"},
      {"user and password", "https://u:p@example.org/h", 0,
       "webhook URL refused: it has a user name or password (user@host)"},
      {"user only", "https://u@example.org/h", 0, "webhook URL refused: it has a user name or password (user@host)"},
      {"a fragment", "https://example.org/h#frag", 0, "webhook URL refused: it has a fragment (#...)"},
      {"port 0", "https://example.org:0/h", 0, "webhook URL refused: its port is not a number from 1 to 65535"},
      {"port 65536", "https://example.org:65536/h", 0, "webhook URL refused: its port is not a number from 1 to 65535"},
      {"port 65535", "https://example.org:65535/h", 0, ""},
      {"port not a number", "https://example.org:8o/h", 0,
       "webhook URL refused: its port is not a number from 1 to 65535"},
      {"a line feed", "https://example.org/h\nX-Injected: 1", 0, "webhook URL refused: it holds a control character"},
      {"a carriage return", "https://example.org/h\r", 0, "webhook URL refused: it holds a control character"},
      {"a space", "https://example.org/a b", 0, "webhook URL refused: it holds a space"},
      {"a non-ASCII byte", "https://ex\xc3\xa4mple.org/", 0,
       "webhook URL refused: it holds a non-ASCII byte (write it %-encoded)"},
      {"a backslash", "https://example.org\\@10.0.0.1/", 0,
       "webhook URL refused: it holds a character no URL may hold"},
      {"no host", "https:///h", 0, "webhook URL refused: it has no host"},
      {"a percent in the host", "https://exa%6dple.org/", 0,
       "webhook URL refused: its host is not a name or an address"},
      {"https to an IPv6 literal", "https://[2606:4700::1111]/", 0, ""},
      {"an IPv6 literal without its ]", "https://[2606:4700::1111/", 0,
       "webhook URL refused: its IPv6 address has no ]"},
      {"an IPv6 zone", "http://[fe80::1%25eth0]/", 1, "webhook URL refused: its IPv6 address can't be read"},
      {"empty", "", 0, "webhook URL refused: it is empty"},
      {"too long", nullptr, 0, "webhook URL refused: it is too long"},
  };
  const std::string long_url = "https://example.org/" + std::string(kWebhookUrlMax - 19, 'a');
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const Webhook w{row.url != nullptr ? row.url : long_url.c_str(), kSecret, nullptr, nullptr, row.insecure, 0};
    char reason[kTextSize] = "";
    EXPECT_EQ(webhook_check(&w, reason), row.want[0] == '\0' ? 1 : 0) << reason;
    if (row.want[0] != '\0') {
      EXPECT_STREQ(reason, row.want);
    }
  }
  // One character less is within the limit.
  const std::string at_limit = long_url.substr(0, kWebhookUrlMax);
  const Webhook w{at_limit.c_str(), kSecret, nullptr, nullptr, 0, 0};
  char reason[kTextSize] = "";
  EXPECT_EQ(webhook_check(&w, reason), 1) << reason;

  // Without a secret (a setting read before its secret file) the URL and
  // the allow list are still judged.
  const Webhook unsigned_ok{"https://example.org/h", nullptr, nullptr, "10.0.0.0/8", 0, 0};
  EXPECT_EQ(webhook_check(&unsigned_ok, reason), 1) << reason;
  const Webhook bad_url{"ftp://example.org/h", nullptr, nullptr, nullptr, 0, 0};
  EXPECT_EQ(webhook_check(&bad_url, reason), 0);
  EXPECT_STREQ(reason, "webhook URL refused: its scheme is not https://");
  const Webhook bad_list{"https://example.org/h", nullptr, nullptr, "10.0.0.0/33", 0, 0};
  EXPECT_EQ(webhook_check(&bad_list, reason), 0);
  EXPECT_NE(std::string(reason).find("webhook_allow_private: \"10.0.0.0/33\""), std::string::npos) << reason;
}

TEST(WebhookSign, SecretsAndTheSignature) {
  const std::string body = "{\"type\":\"form.submitted\"}";
  char sig[kWebhookSignatureSize];
  char reason[kTextSize] = "";
  ASSERT_EQ(webhook_sign(kSecret, "msg_2KWPBgLlAfxdpx2AI54pPJ85f4W", 1674087231, body.data(),
                         static_cast<int>(body.size()), sig, sizeof sig, reason),
            1)
      << reason;
  EXPECT_STREQ(sig, kSigned);

  struct Row {
    const char *name;
    const char *secret;
    const char *id;
    const char *want;  // "" signs
  } rows[] = {
      {"without padding", "whsec_AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA", "msg_2KWPBgLlAfxdpx2AI54pPJ85f4W", ""},
      {"with a line end after it", "whsec_AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\n",
       "msg_2KWPBgLlAfxdpx2AI54pPJ85f4W", ""},
      {"24 bytes", "whsec_ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7", "m", "ok"},
      {"64 bytes",
       "whsec_AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+Pw==", "m", "ok"},
      {"no prefix", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=", "m",
       "webhook secret refused: it does not start with whsec_"},
      {"not base64", "whsec_AQIDBAUG*wgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=", "m",
       "webhook secret refused: what follows whsec_ is not base64"},
      {"base64 cut short", "whsec_AQIDB", "m", "webhook secret refused: what follows whsec_ is not base64"},
      {"16 bytes", "whsec_AAAAAAAAAAAAAAAAAAAAAA==", "m", "webhook secret refused: it is shorter than 24 bytes"},
      {"65 bytes", "whsec_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
       "m", "webhook secret refused: it is longer than 64 bytes"},
      {"empty", "", "m", "webhook secret refused: it does not start with whsec_"},
      {"an id with a dot", kSecret, "msg.1", "webhook id refused: 1 to 100 letters, digits, _ or -"},
      {"an id with a line end", kSecret, "msg\r\nX: 1", "webhook id refused: 1 to 100 letters, digits, _ or -"},
      {"an empty id", kSecret, "", "webhook id refused: 1 to 100 letters, digits, _ or -"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    reason[0] = '\0';
    const int got = webhook_sign(row.secret, row.id, 1674087231, body.data(), static_cast<int>(body.size()), sig,
                                 sizeof sig, reason);
    if (row.want[0] == '\0') {
      EXPECT_EQ(got, 1) << reason;
      EXPECT_STREQ(sig, kSigned);
    } else if (std::strcmp(row.want, "ok") == 0) {
      EXPECT_EQ(got, 1) << reason;
      EXPECT_EQ(std::strlen(sig), 47u) << sig;
    } else {
      EXPECT_EQ(got, 0);
      EXPECT_STREQ(reason, row.want);
      EXPECT_STREQ(sig, "");
    }
  }
  // An id of 100 characters signs; 101 do not.
  const std::string id100(kWebhookIdMax, 'a');
  EXPECT_EQ(webhook_sign(kSecret, id100.c_str(), 1, "", 0, sig, sizeof sig, reason), 1) << reason;
  EXPECT_EQ(webhook_sign(kSecret, (id100 + "a").c_str(), 1, "", 0, sig, sizeof sig, reason), 0);
}

TEST(WebhookId, FreshAndSafe) {
  char a[kWebhookIdSize];
  char b[kWebhookIdSize];
  ASSERT_EQ(webhook_new_id(a, sizeof a), 1);
  ASSERT_EQ(webhook_new_id(b, sizeof b), 1);
  EXPECT_STRNE(a, b);
  ASSERT_EQ(std::strlen(a), 26u);
  EXPECT_EQ(std::string(a, 4), "msg_");
  EXPECT_EQ(std::strspn(a + 4, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), 22u) << a;
  char small[kWebhookIdSize - 1];
  EXPECT_EQ(webhook_new_id(small, sizeof small), 0);
  EXPECT_STREQ(small, "");
}

TEST(WebhookRetryAfter, SecondsAndDates) {
  constexpr long long kDate = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Row {
    const char *name;
    const char *value;
    long long now;
    int want;
  } rows[] = {
      {"seconds", "120", 0, 120},
      {"zero", "0", 0, 0},
      {"blanks around", " 30 ", 0, 30},
      {"at the cap", "86400", 0, 86400},
      {"past the cap", "86401", 0, 86400},
      {"a huge number", "99999999999999999999", 0, 86400},
      {"IMF-fixdate", "Sun, 06 Nov 1994 08:49:37 GMT", kDate - 60, 60},
      {"RFC 850 date", "Sunday, 06-Nov-94 08:49:37 GMT", kDate - 60, 60},
      {"asctime date", "Sun Nov  6 08:49:37 1994", kDate - 60, 60},
      {"a date in the past", "Sun, 06 Nov 1994 08:49:37 GMT", kDate + 5, 0},
      {"a date past the cap", "Sun, 06 Nov 1994 08:49:37 GMT", kDate - 200000, 86400},
      {"negative", "-5", 0, -1},
      {"a fraction", "1.5", 0, -1},
      {"a word", "soon", 0, -1},
      {"empty", "", 0, -1},
      {"day 32", "Sun, 32 Nov 1994 08:49:37 GMT", 0, -1},
      {"no month", "Sun, 06 Xyz 1994 08:49:37 GMT", 0, -1},
      {"no time", "Sun, 06 Nov 1994 GMT", 0, -1},
      {"hour 24", "Sun, 06 Nov 1994 24:00:00 GMT", 0, -1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(webhook_retry_after(row.value, row.now), row.want);
  }
}

// A submission's fields, in order; the list frees itself.
struct Fields {
  Pair *head = nullptr;
  explicit Fields(std::initializer_list<std::pair<std::string, std::string>> kv) {
    for (const auto &[k, v] : kv) pair_add(&head, k.c_str(), v.c_str(), 0, 1);
  }
  ~Fields() { pair_free(&head); }
};

std::string body(int format, const Webhook_submission &s) {
  const int n = webhook_body(format, &s, nullptr, 0);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  EXPECT_EQ(webhook_body(format, &s, out.data(), n + 1), n);
  out.resize(static_cast<size_t>(n));
  return out;
}

constexpr long long kTime = 1714566896;  // 2024-05-01 12:34:56 UTC

TEST(WebhookBody, Shapes) {
  Fields f({{"email", "jo@example.org"},
            {"message", "Hi \"there\"\r\n<!channel> & @room @everyone"},
            {"email", "second@example.org"}});
  const Webhook_submission s{"contact", kTime, "K7Q2-9F3A", f.head};
  EXPECT_EQ(body(kWebhookJson, s),
            "{\"type\":\"form.submitted\",\"timestamp\":\"2024-05-01T12:34:56Z\",\"data\":{\"form\":\"contact\","
            "\"reference\":\"K7Q2-9F3A\",\"fields\":[{\"name\":\"email\",\"value\":\"jo@example.org\"},"
            "{\"name\":\"message\",\"value\":\"Hi \\\"there\\\"\\r\\n<!channel> & @room @everyone\"},"
            "{\"name\":\"email\",\"value\":\"second@example.org\"}]}}");
  const std::string text =
      "Form contact, reference K7Q2-9F3A, 2024-05-01 12:34:56 UTC\\nemail: jo@example.org\\n"
      "message: Hi \\\"there\\\"\\n";
  EXPECT_EQ(body(kWebhookSlack, s),
            "{\"text\":\"" + text + "&lt;!channel&gt; &amp; @room @everyone\\nemail: second@example.org\"}");
  EXPECT_EQ(body(kWebhookDiscord, s), "{\"content\":\"" + text +
                                          "<!channel> & @room @everyone\\nemail: second@example.org\","
                                          "\"allowed_mentions\":{\"parse\":[]}}");
  EXPECT_EQ(body(kWebhookMatrix, s), "{\"msgtype\":\"m.text\",\"body\":\"" + text +
                                         "<!channel> & @room @everyone\\nemail: second@example.org\","
                                         "\"m.mentions\":{}}");
  EXPECT_EQ(body(99, s), body(kWebhookJson, s));

  // No fields, no reference.
  const Webhook_submission bare{"f", 0, "", nullptr};
  EXPECT_EQ(body(kWebhookJson, bare),
            "{\"type\":\"form.submitted\",\"timestamp\":\"1970-01-01T00:00:00Z\",\"data\":{\"form\":\"f\","
            "\"reference\":\"\",\"fields\":[]}}");
  EXPECT_EQ(body(kWebhookSlack, bare), "{\"text\":\"Form f, 1970-01-01 00:00:00 UTC\"}");
}

TEST(WebhookBody, Escaping) {
  struct Row {
    const char *name;
    std::string value;
    std::string want;  // the value as JSON, without its quotes
  } rows[] = {
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"other controls", "\x01\x1f", "\\u0001\\u001f"},
      {"DEL escaped, slash as it is", "\x7f/", "\\u007f/"},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a stray byte",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"Latin-1 text", "caf\xe9", "caf\xef\xbf\xbd"},
      {"an overlong slash", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"a surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut short at the end", "a\xe2\x82", "a\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Fields f({{"v", row.value}});
    const std::string b = body(kWebhookJson, {"f", 0, "", f.head});
    EXPECT_NE(b.find("{\"name\":\"v\",\"value\":\"" + row.want + "\"}"), std::string::npos) << b;
  }
}

TEST(WebhookBody, CutsAndBuffers) {
  // Discord: 2000 UTF-16 units at most, ending in an ellipsis when cut; an
  // emoji is two units and is never split.
  const std::string head = "Form f, 1970-01-01 00:00:00 UTC\nv: ";  // 35 units
  for (int extra : {0, 1}) {
    SCOPED_TRACE(extra);
    Fields f({{"v", std::string(static_cast<size_t>(2000 - 35 + extra), 'x')}});
    const std::string b = body(kWebhookDiscord, {"f", 0, "", f.head});
    const std::string content = b.substr(12, b.find("\",\"allowed") - 12);
    const size_t xs = content.size() - content.find("v: ") - 3;
    if (extra == 0) {
      EXPECT_EQ(xs, 1965u);  // exactly 2000 units: not cut
    } else {
      EXPECT_EQ(content.substr(content.size() - 3), "\xe2\x80\xa6");
      EXPECT_EQ(xs, 1964u + 3);  // 1999 units and the ellipsis
    }
  }
  {
    std::string v(2000 - 35 - 3, 'x');
    for (int i = 0; i < 3; ++i) v += "\xf0\x9f\x98\x80";  // 1962 + 6 units
    Fields f({{"v", v}});
    const std::string b = body(kWebhookDiscord, {"f", 0, "", f.head});
    // 1962 x and one emoji (1999 units), no half emoji, then the ellipsis.
    EXPECT_NE(b.find(std::string(1962, 'x') + "\xf0\x9f\x98\x80\xe2\x80\xa6\","), std::string::npos);
  }
  {
    // Matrix: the escaped text is cut to kWebhookMatrixMax bytes; quotes
    // count twice.
    Fields f({{"v", std::string(40000, '"')}});
    const std::string b = body(kWebhookMatrix, {"f", 0, "", f.head});
    const size_t start = b.find("\"body\":\"") + 8;
    const size_t end = b.find("\",\"m.mentions\"");
    EXPECT_LE(end - start, static_cast<size_t>(kWebhookMatrixMax));
    EXPECT_GT(end - start, static_cast<size_t>(kWebhookMatrixMax) - 4);
    EXPECT_EQ(b.substr(end - 3, 3), "\xe2\x80\xa6");
  }
  {
    // snprintf's way: the whole length, what fits, always terminated.
    Fields f({{"a", "b"}});
    const Webhook_submission s{"f", 0, "", f.head};
    const std::string whole = body(kWebhookJson, s);
    char small[10];
    EXPECT_EQ(webhook_body(kWebhookJson, &s, small, sizeof small), static_cast<int>(whole.size()));
    EXPECT_EQ(std::string(small), whole.substr(0, 9));
    char one[1] = {'x'};
    EXPECT_EQ(webhook_body(kWebhookJson, &s, one, 1), static_cast<int>(whole.size()));
    EXPECT_EQ(one[0], '\0');
  }
}

TEST(WebhookFormat, Names) {
  EXPECT_EQ(webhook_format_named("json"), kWebhookJson);
  EXPECT_EQ(webhook_format_named("Slack"), kWebhookSlack);
  EXPECT_EQ(webhook_format_named("discord"), kWebhookDiscord);
  EXPECT_EQ(webhook_format_named("MATRIX"), kWebhookMatrix);
  EXPECT_EQ(webhook_format_named("teams"), -1);
  EXPECT_EQ(webhook_format_named(""), -1);
}

}  // namespace
