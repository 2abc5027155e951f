// Webhooks delivered to a real HTTPS receiver (tests/support/
// webhook_receiver.py, Python's http.server and ssl, with the test CA of
// tests/support/make_certs.sh) that stores every request as it came and
// checks its signature with Python's own hmac and base64: the request on
// the wire, the outcome of each kind of answer, the wait on a receiver
// that never answers, the certificate checks, and the destinations the
// address rule refuses before anything is sent. Everything listens on
// loopback on ports the system picks.
#include <ctime>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emsg.h"
#include "lib.h"
#include "loopback.h"
#include "tcplib.h"
#include "testutil.h"
#include "webhook.h"

namespace {

constexpr const char *kSecret = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";

// The certificates, made once for all tests of this program.
const std::string &certs() {
  static pvtest::TempDir *dir = [] {
    auto *d = new pvtest::TempDir;
    const std::string cmd = "bash " + pvtest::source_dir() + "/tests/support/make_certs.sh " + d->path();
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "make_certs.sh failed (needs openssl)";
    return d;
  }();
  static const std::string path = dir->path();
  return path;
}

// A receiver's options: its certificate (good, other, expired, stranger)
// and the secret it checks signatures with.
std::vector<std::string> served(const std::string &which) {
  return {"--cert", certs() + "/" + which + ".pem", "--key", certs() + "/" + which + ".key", "--secret", kSecret};
}

struct Sent {
  int result = -9;
  Webhook_answer answer{};
  std::string reason;
  long long ms = 0;
};

struct Target {
  std::string url;
  std::string allow = "localhost 127.0.0.1";
  int insecure = 0;
  int timeout_ms = 10000;
  std::string secret = kSecret;
};

Sent send(const Target &t, const std::string &body, const char *id = "msg_2KWPBgLlAfxdpx2AI54pPJ85f4W") {
  const std::string ca = certs() + "/ca.pem";
  const Webhook w{t.url.c_str(), t.secret.c_str(), ca.c_str(), t.allow.c_str(), t.insecure, t.timeout_ms};
  Sent s;
  char reason[kTextSize] = "";
  const auto start = std::chrono::steady_clock::now();
  s.result = webhook_send(&w, id, static_cast<long long>(time(nullptr)), body.data(), static_cast<int>(body.size()),
                          &s.answer, reason);
  s.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  s.reason = reason;
  return s;
}

std::string http_date(long long t) {
  const time_t tt = static_cast<time_t>(t);
  tm g{};
  gmtime_r(&tt, &g);
  char bf[64];
  strftime(bf, sizeof bf, "%a,%%20%d%%20%b%%20%Y%%20%H:%M:%S%%20GMT", &g);  // %-encoded for a query
  return bf;
}

std::vector<std::string> head_lines(const std::string &raw) {
  std::vector<std::string> lines;
  const size_t end = raw.find("\r\n\r\n");
  size_t at = 0;
  while (at < end) {
    const size_t eol = raw.find("\r\n", at);
    lines.push_back(raw.substr(at, eol - at));
    at = eol + 2;
  }
  return lines;
}

class WebhookDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool started = false;
    if (!started) {
      tcp_init(emsg);
      started = true;
    }
    ASSERT_FALSE(certs().empty());
    emsg_set_flush(1);
    ASSERT_EQ(emsg_open(log_.file("t.log").c_str()), 1);
  }
  pvtest::TempDir log_;
  pvtest::TempDir got_;
};

TEST_F(WebhookDelivery, RequestOnTheWireIsSignedAsTheConventionSays) {
  pvtest::WebhookReceiver rx(got_.path(), served("good"));
  ASSERT_TRUE(rx.ok());
  Pair *fields = nullptr;
  pair_add(&fields, "name", "Jo \"J\" Smith", 0, 1);
  pair_add(&fields, "message", "caf\xc3\xa9\r\nline two", 0, 1);
  const Webhook_submission sub{"contact", 1714566896, "K7Q2-9F3A", fields};
  std::string body(static_cast<size_t>(webhook_body(kWebhookJson, &sub, nullptr, 0)), '\0');
  webhook_body(kWebhookJson, &sub, body.data(), static_cast<int>(body.size()) + 1);
  pair_free(&fields);

  struct Row {
    const char *name;
    std::string url;
    std::string host;  // the Host header's value
    std::string target;
    std::string who;  // the reason's name for the receiver
  } rows[] = {
      // By name: looked up (in a child process), then checked by address.
      {"by name", "https://LocalHost:" + std::to_string(rx.port()) + "/hooks/in?x=1&y=%20",
       "localhost:" + std::to_string(rx.port()), "/hooks/in?x=1&y=%20",
       "localhost:" + std::to_string(rx.port()) + " (127.0.0.1)"},
      {"by address, query only", "https://127.0.0.1:" + std::to_string(rx.port()) + "?q",
       "127.0.0.1:" + std::to_string(rx.port()), "/?q", "127.0.0.1:" + std::to_string(rx.port())},
  };
  int n = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const long long before = static_cast<long long>(time(nullptr));
    const Sent s = send({row.url}, body);
    ASSERT_EQ(s.result, 1) << s.reason;
    EXPECT_EQ(s.answer.status, 200);
    EXPECT_EQ(s.answer.retry_after, -1);
    EXPECT_EQ(s.reason, "webhook to " + row.who + ": HTTP 200 Test");
    ASSERT_EQ(rx.count(), ++n);
    EXPECT_EQ(rx.check(n), "signature ok");
    const std::string raw = rx.request(n);
    const std::vector<std::string> lines = head_lines(raw);
    ASSERT_EQ(lines.size(), 9u) << raw;
    EXPECT_EQ(lines[0], "POST " + row.target + " HTTP/1.1");
    EXPECT_EQ(lines[1], "Host: " + row.host);
    EXPECT_EQ(lines[2], "User-Agent: Postvane-Webhook/1.0");
    EXPECT_EQ(lines[3], "Content-Type: application/json");
    EXPECT_EQ(lines[4], "Content-Length: " + std::to_string(body.size()));
    EXPECT_EQ(lines[5], "webhook-id: msg_2KWPBgLlAfxdpx2AI54pPJ85f4W");
    const long long stamp = std::atoll(lines[6].c_str() + std::strlen("webhook-timestamp: "));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, before + 2);
    EXPECT_EQ(lines[7].substr(0, 22), "webhook-signature: v1,");
    EXPECT_EQ(lines[8], "Connection: close");
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), body);
  }
  EXPECT_EQ(body.find("caf\xc3\xa9\\r\\nline two"), body.find("caf"));  // the body went as made
}

TEST_F(WebhookDelivery, OutcomeOfEachAnswer) {
  pvtest::WebhookReceiver rx(got_.path(), served("good"));
  ASSERT_TRUE(rx.ok());
  const long long now = static_cast<long long>(time(nullptr));
  struct Row {
    const char *name;
    std::string path;
    int result;
    int status;
    int retry_after;
    std::string reason;  // after "webhook to 127.0.0.1:<port>: "
  } rows[] = {
      {"204", "/status/204", 1, 204, -1, "HTTP 204 Test"},
      {"an interim 103 first", "/interim", 1, 204, -1, "HTTP 204 Test"},
      {"lone LF line ends", "/lf", 1, 202, -1, "HTTP 202 Accepted"},
      {"20 KB of headers", "/bigheaders", 1, 200, -1, "HTTP 200 Test"},
      {"500", "/status/500", -1, 500, -1, "HTTP 500 Test, will retry"},
      {"503 with seconds", "/status/503?after=120", -1, 503, 120, "HTTP 503 Test, retry after 120 s"},
      {"429 with a date, counted from the receiver's Date",
       "/status/429?after=" + http_date(now + 90) + "&date=" + http_date(now - 1000), -1, 429, 1090,
       "HTTP 429 Test, retry after 1090 s"},
      {"429 past the cap", "/status/429?after=999999", -1, 429, kWebhookRetryAfterMax,
       "HTTP 429 Test, retry after 86400 s"},
      {"408", "/status/408", -1, 408, -1, "HTTP 408 Test, will retry"},
      {"410", "/status/410?after=60", 0, 410, 60, "HTTP 410 Test: the receiver takes no more, given up"},
      {"301", "/status/301", 0, 301, -1,
       "HTTP 301 Test to https://moved.example.org: redirects are not followed, given up (set the new URL)"},
      {"404", "/status/404", 0, 404, -1, "refused with HTTP 404 Test, given up"},
      {"501", "/status/501", 0, 501, -1, "refused with HTTP 501 Test, given up"},
      {"not HTTP", "/garbage", -1, 0, -1, "the answer is not HTTP, will retry"},
  };
  const std::string who = "webhook to 127.0.0.1:" + std::to_string(rx.port()) + ": ";
  int n = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const Sent s = send({"https://127.0.0.1:" + std::to_string(rx.port()) + row.path}, "{\"n\":1}");
    EXPECT_EQ(s.result, row.result) << s.reason;
    EXPECT_EQ(s.answer.status, row.status);
    EXPECT_EQ(s.answer.retry_after, row.retry_after);
    EXPECT_EQ(s.reason, who + row.reason);
    // Neither the path (a chat service's password) nor the secret shows.
    EXPECT_EQ(s.reason.find("/status"), std::string::npos);
    EXPECT_EQ(s.reason.find("s3cret-token"), std::string::npos);
    EXPECT_EQ(s.reason.find("whsec_"), std::string::npos);
    ASSERT_EQ(rx.count(), ++n);
    EXPECT_EQ(rx.check(n), "signature ok");
  }
}

TEST_F(WebhookDelivery, ReceiverThatNeverAnswersEndsAtTheDeadline) {
  pvtest::WebhookReceiver rx(got_.path(), served("good"));
  ASSERT_TRUE(rx.ok());
  // Silent after the request; and silent from the start (no TLS handshake).
  pvtest::Listener mute;
  struct Row {
    const char *name;
    std::string url;
    std::string reason;
  } rows[] = {
      {"no answer to the request", "https://127.0.0.1:" + std::to_string(rx.port()) + "/hang",
       "webhook to 127.0.0.1:" + std::to_string(rx.port()) + ": no answer within 2 s, will retry"},
      {"no TLS handshake", "https://127.0.0.1:" + std::to_string(mute.port()) + "/",
       "webhook to 127.0.0.1:" + std::to_string(mute.port()) +
           ": TLS with 127.0.0.1 failed: no answer within 2 s, will retry"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Target t{row.url};
    t.timeout_ms = 1500;
    const Sent s = send(t, "{}");
    EXPECT_EQ(s.result, -1);
    EXPECT_EQ(s.answer.status, 0);
    EXPECT_EQ(s.reason, row.reason);
    EXPECT_GE(s.ms, 1400);
    EXPECT_LT(s.ms, 4000);
  }
  EXPECT_EQ(rx.count(), 1);
}

TEST_F(WebhookDelivery, CertificatesAreChecked) {
  struct Row {
    const char *cert;
    std::string host;
    const char *why;
  } rows[] = {
      {"stranger", "localhost", "server certificate not accepted (unable to get local issuer certificate)"},
      {"other", "localhost", "server certificate not accepted (hostname mismatch)"},
      {"expired", "127.0.0.1", "server certificate not accepted (certificate has expired)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.cert);
    pvtest::TempDir got;
    pvtest::WebhookReceiver rx(got.path(), served(row.cert));
    ASSERT_TRUE(rx.ok());
    const Sent s = send({"https://" + row.host + ":" + std::to_string(rx.port()) + "/h"}, "{}");
    EXPECT_EQ(s.result, -1);
    EXPECT_NE(s.reason.find(row.why), std::string::npos) << s.reason;
    EXPECT_EQ(rx.count(), 0);
  }
}

TEST_F(WebhookDelivery, DestinationsRefusedBeforeAnythingIsSent) {
  pvtest::WebhookReceiver rx(got_.path(), served("good"));
  ASSERT_TRUE(rx.ok());
  const std::string port = std::to_string(rx.port());
  struct Row {
    const char *name;
    Target t;
    std::string reason;
  } rows[] = {
      {"a name that is loopback, not listed",
       {"https://localhost:" + port + "/h", ""},
       "webhook to localhost:" + port +
           ": 127.0.0.1 is a loopback address: a webhook goes there only when webhook_allow_private lists it, "
           "given up"},
      {"loopback written as one number",
       {"https://2130706433:" + port + "/h", "localhost"},
       "webhook to 2130706433:" + port + ": 127.0.0.1 is a loopback address"},
      {"a private address", {"https://10.0.0.1/h", "localhost"}, "webhook to 10.0.0.1: 10.0.0.1 is a private address"},
      {"cloud metadata",
       {"https://169.254.169.254/latest/meta-data/", ""},
       "webhook to 169.254.169.254: 169.254.169.254 is a link-local address"},
      {"IPv6 loopback over http, not listed",
       {"http://[::1]:" + port + "/h", "", 1},
       "webhook to [::1]:" + port + ": ::1 is a loopback address"},
      {"http to a listed address that is not loopback, without insecure",
       {"http://10.0.0.1:" + port + "/h", "10.0.0.1", 0},
       "webhook to 10.0.0.1:" + port +
           ": 10.0.0.1 is not a loopback address: http:// goes only to loopback unless webhook_insecure yes"},
      {"http to loopback without insecure, not listed",
       {"http://localhost:" + port + "/h", ""},
       "webhook to localhost:" + port + ": 127.0.0.1 is a loopback address"},
      {"a secret that is not whsec_",
       {"https://localhost:" + port + "/h", "localhost", 0, 10000, "s3cret"},
       "webhook secret refused: it does not start with whsec_"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const Sent s = send(row.t, "{}");
    EXPECT_EQ(s.result, 0) << s.reason;
    EXPECT_EQ(s.reason.substr(0, row.reason.size()), row.reason);
  }
  EXPECT_EQ(rx.count(), 0);
}

TEST_F(WebhookDelivery, HttpsToAnIpv6Literal) {
  std::vector<std::string> o = served("good");
  o.insert(o.end(), {"--bind", "::1"});
  pvtest::WebhookReceiver rx(got_.path(), o);
  if (!rx.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  const std::string port = std::to_string(rx.port());
  // The certificate names ::1 among its IP entries.
  const Sent s = send({"https://[::1]:" + port + "/h", "::1"}, "{}");
  EXPECT_EQ(s.result, 1) << s.reason;
  EXPECT_EQ(rx.check(1), "signature ok");
  EXPECT_EQ(head_lines(rx.request(1)).at(1), "Host: [::1]:" + port);

  // One that names only mail.example.org is no certificate for ::1.
  pvtest::TempDir got2;
  std::vector<std::string> o2 = served("other");
  o2.insert(o2.end(), {"--bind", "::1"});
  pvtest::WebhookReceiver wrong(got2.path(), o2);
  ASSERT_TRUE(wrong.ok());
  const Sent w = send({"https://[::1]:" + std::to_string(wrong.port()) + "/h", "::1"}, "{}");
  EXPECT_EQ(w.result, -1) << w.reason;
  EXPECT_NE(w.reason.find("mismatch"), std::string::npos) << w.reason;
  EXPECT_EQ(wrong.count(), 0);
}

TEST_F(WebhookDelivery, PlainHttpToIpv6LoopbackAndARefusedConnection) {
  pvtest::WebhookReceiver rx(got_.path(), {"--plain", "--bind", "::1", "--secret", kSecret});
  if (!rx.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  const std::string port = std::to_string(rx.port());
  // Plain http to loopback needs the allow list, not webhook_insecure.
  Target t{"http://[::1]:" + port + "/h", "::1", 0};
  const Sent s = send(t, "{\"v6\":true}");
  EXPECT_EQ(s.result, 1) << s.reason;
  ASSERT_EQ(rx.count(), 1);
  EXPECT_EQ(rx.check(1), "signature ok");
  EXPECT_EQ(head_lines(rx.request(1)).at(1), "Host: [::1]:" + port);

  pvtest::Listener closed(pvtest::Listener::kBoundOnly);
  const Sent r = send({"https://127.0.0.1:" + std::to_string(closed.port()) + "/h"}, "{}");
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.reason, "webhook to 127.0.0.1:" + std::to_string(closed.port()) +
                          ": connecting failed (Connection refused), will retry");
}

}  // namespace
