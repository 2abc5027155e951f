// Mail through a provider: STARTTLS, implicit TLS and AUTH against a real
// server (aiosmtpd, tests/support/smtp_capture.py) with a test CA and
// certificates made by tests/support/make_certs.sh; the faults a real
// server will not produce (STARTTLS refused, bytes injected before the
// handshake) from a scripted peer; and the same faults through the whole
// program, which must answer with the failure page and send nothing.
// Everything listens on 127.0.0.1 on ports the system picks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base64.h"
#include "cgi_support.h"
#include "emsg.h"
#include "loopback.h"
#include "smail.h"
#include "tcplib.h"
#include "testutil.h"

namespace {

using cgitest::CgiDir;
using cgitest::kHeader;
using cgitest::sent_page;

constexpr const char *kBounce = "bounce@example.org";
constexpr const char *kFrom = "\"J Smith\" <js@example.org>";
constexpr const char *kTo = "owner@example.org";
constexpr const char *kSubject = "Form";
const std::string kMime =
    "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
    "Content-Transfer-Encoding: 7bit\r\n\r\n";
const std::string kStored =
    "MAIL FROM:<bounce@example.org>\nRCPT TO:<owner@example.org>\n\n"
    "From: \"J Smith\" <js@example.org>\r\nSubject: Form\r\nTo: owner@example.org\r\n"
    "Date: D\r\nMessage-ID: M\r\n" +
    kMime + "email: js@example.org\r\n.dot line\r\n";

// The message with its Date and Message-ID values (made when it is
// composed) replaced by D and M.
std::string fixed(std::string t) {
  // The leading newline ties the match to the start of a line, so a field on the very first line
  // of t would not be found. Only the first match of each name is replaced.
  for (const char *field : {"\nDate: ", "\nMessage-ID: "}) {
    const size_t at = t.find(field);
    if (at == std::string::npos) continue;
    const size_t from = at + std::strlen(field);
    // Replaces from the end of the field name up to the carriage return: in "\nDate: Mon\r\n" at
    // is 0 and from is 7, the CR stands at 10, and the 3 characters of Mon become D. field[1] is
    // the first letter of the name, since field[0] is the newline.
    t.replace(from, t.find('\r', from) - from, field[1] == 'D' ? "D" : "M");
  }
  return t;
}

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
std::string cert(const std::string &name) { return certs() + "/" + name; }

// A server with its certificate (good, other, expired, stranger) and
// further options.
std::vector<std::string> served(const std::string &which, std::vector<std::string> more = {}) {
  // The name picks a pair of files: "good" gives good.pem and good.key. Table rows that use {}
  // instead of this function start a server with no certificate at all.
  std::vector<std::string> o{"--cert", cert(which + ".pem"), "--key", cert(which + ".key")};
  o.insert(o.end(), more.begin(), more.end());
  return o;
}

// The outcome of one session, copied out so that it outlives the Smail object. The defaults
// describe a failure, so a session that stops before smail_send reports ok as false.
struct Result {
  bool ok = false;
  std::string reason;
  bool temporary = false;
};

// Runs one whole mail: opens the session, sets the header, adds two body lines and sends. The
// second body line begins with a dot, which SMTP treats specially at the start of a line.
Result session(const std::string &host, SmailOpts opts) {
  Result r;
  Smail *m = nullptr;
  // The && chain stops at the first step that fails, so smail_send is reached only with a complete
  // message.
  if (smail_new_opts(&m, host.c_str(), &opts) && smail_header(m, kBounce, kFrom, kTo, "", "", kSubject) &&
      smail_printf(m, "email: js@example.org\r\n") && smail_printf(m, ".dot line\r\n")) {
    r.ok = smail_send(m) == 1;
  }
  // The reason and the temporary flag must be read before smail_close, which ends the session they
  // belong to.
  r.reason = smail_error(m);
  r.temporary = smail_temporary(m) == 1;
  smail_close(&m);
  return r;
}

// Gives each test its own log file in its own directory: googletest builds a new fixture object
// per test, so log_ is new each time. The log is not reopened between the rows of a table.
class MailTls : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, because a member would be reset with each new fixture object and tcp_init would run
    // again for every test.
    static bool started = false;
    if (!started) {
      tcp_init(emsg);
      started = true;
    }
    ASSERT_FALSE(certs().empty());
    // log() reads the file during the test while logging is still in use, so lines must not wait
    // in a buffer.
    emsg_set_flush(1);
    ASSERT_EQ(emsg_open(log_.file("t.log").c_str()), 1);
  }
  std::string log() { return pvtest::read_file(log_.file("t.log")); }

  pvtest::TempDir log_;
};

TEST_F(MailTls, DeliveredInEveryMode) {
  struct Row {
    const char *name;
    std::vector<std::string> server;
    int tls;
    const char *user;
    const char *host;  // the name connected to: checked against the certificate
    const char *logged;
  } rows[] = {
      {"STARTTLS, by name", served("good"), kSmailStartTls, "", "localhost", "smail: TLS started"},
      {"STARTTLS, by address", served("good"), kSmailStartTls, "", "127.0.0.1", "smail: TLS started"},
      {"implicit TLS", served("good", {"--tls"}), kSmailTlsImplicit, "", "localhost", "smail: TLS started"},
      {"STARTTLS and AUTH PLAIN", served("good", {"--auth", "sender:s3cr3t pass"}), kSmailStartTls, "sender",
       "localhost", "smail: send auth plain"},
      {"STARTTLS and AUTH LOGIN", served("good", {"--auth", "sender:s3cr3t pass", "--no-plain"}), kSmailStartTls,
       "sender", "localhost", "smail: send auth login"},
      {"implicit TLS and AUTH", served("good", {"--tls", "--auth", "sender:s3cr3t pass"}), kSmailTlsImplicit, "sender",
       "127.0.0.1", "smail: logged in as sender"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    pvtest::TempDir mail;
    pvtest::CaptureServer server(mail.path(), row.server);
    ASSERT_TRUE(server.ok());
    SmailOpts o;
    o.tls = row.tls;
    const std::string ca = cert("ca.pem");
    o.ca_file = ca.c_str();
    o.user = row.user;
    o.password = "s3cr3t pass";
    const Result r = session(std::string(row.host) + ":" + std::to_string(server.port()), o);
    EXPECT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(fixed(pvtest::read_file(mail.file("msg1.eml"))), kStored);
    const std::string l = log();
    EXPECT_NE(l.find(row.logged), std::string::npos) << l;
    EXPECT_NE(l.find("smail: send ehlo"), std::string::npos);
    EXPECT_EQ(l.find("smail: send helo"), std::string::npos);
    EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << "the password reached the log";
  }
}

TEST_F(MailTls, RefusedCertificatesAndLogins) {
  const std::string ca = cert("ca.pem");
  struct Row {
    const char *name;
    std::vector<std::string> server;
    int tls;
    const char *host;
    const char *ca_file;
    const char *user;
    std::string reason;  // a part of it
  } rows[] = {
      {"certificate for another name", served("other"), kSmailStartTls, "localhost", ca.c_str(), "",
       "server certificate not accepted (hostname mismatch)"},
      {"certificate for another address", served("other"), kSmailStartTls, "127.0.0.1", ca.c_str(), "",
       "server certificate not accepted (IP address mismatch)"},
      {"expired certificate", served("expired"), kSmailStartTls, "localhost", ca.c_str(), "",
       "server certificate not accepted (certificate has expired)"},
      {"unknown CA", served("stranger"), kSmailStartTls, "localhost", ca.c_str(), "",
       "server certificate not accepted (unable to get local issuer certificate)"},
      // Only the subjectAltName counts: a CN naming the host is not enough.
      {"host named in the CN only", served("cnonly"), kSmailStartTls, "localhost", ca.c_str(), "",
       "server certificate not accepted (hostname mismatch): localhost is not among the DNS names "
       "of its subjectAltName"},
      {"test CA not in the system store", served("good"), kSmailStartTls, "localhost", "", "",
       "server certificate not accepted (unable to get local issuer certificate)"},
      {"CA file missing", served("good"), kSmailStartTls, "localhost", "/nonexistent/ca.pem", "",
       "TLS with localhost failed: the CA file (/nonexistent/ca.pem) could not be read"},
      {"implicit TLS, expired", served("expired", {"--tls"}), kSmailTlsImplicit, "localhost", ca.c_str(), "",
       "server certificate not accepted (certificate has expired)"},
      {"implicit TLS to a plain server",
       {},
       kSmailTlsImplicit,
       "localhost",
       ca.c_str(),
       "",
       "TLS with localhost failed: "},
      {"STARTTLS not offered", {}, kSmailStartTls, "localhost", ca.c_str(), "", "STARTTLS not offered by the server"},
      {"wrong password", served("good", {"--auth", "sender:other"}), kSmailStartTls, "localhost", ca.c_str(), "sender",
       "Login refused (535 5.7.8 Authentication credentials invalid)"},
      {"login without TLS",
       {},
       kSmailTlsNone,
       "localhost",
       "",
       "sender",
       "Login refused: smtp_user needs smtp_tls starttls or tls"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    pvtest::TempDir mail;
    pvtest::CaptureServer server(mail.path(), row.server);
    ASSERT_TRUE(server.ok());
    SmailOpts o;
    o.tls = row.tls;
    o.ca_file = row.ca_file;
    o.user = row.user;
    o.password = "s3cr3t";
    const Result r = session(std::string(row.host) + ":" + std::to_string(server.port()), o);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.reason.find(row.reason), std::string::npos) << r.reason;
    EXPECT_FALSE(r.temporary) << "a refusal that waiting will not mend";
    EXPECT_FALSE(pvtest::file_exists(mail.file("msg1.eml")));
    EXPECT_EQ(log().find("s3cr3t"), std::string::npos);
  }
}

// The round trips a session waits for, counted by a relay between it and
// the server (each flight of the server's after the client spoke: the
// greeting, each reply it waited for, each flight of the TLS handshake).
// Against a server without PIPELINING every command waits for its reply;
// with it, MAIL, RCPT and DATA go together and QUIT goes with the end of
// data. The connect's own round trip comes on top of each.
TEST_F(MailTls, RoundTripsPerSession) {
  struct Row {
    const char *name;
    std::vector<std::string> server;
    int tls;
    const char *user;
    int flights;
  } rows[] = {
      {"plain, no PIPELINING", {}, kSmailTlsNone, "", 7},
      {"STARTTLS and AUTH, no PIPELINING", served("good", {"--auth", "sender:s3cr3t pass"}), kSmailStartTls, "sender",
       11},
      {"plain, PIPELINING", {"--pipelining"}, kSmailTlsNone, "", 4},
      {"STARTTLS, PIPELINING", served("good", {"--pipelining"}), kSmailStartTls, "", 7},
      {"STARTTLS and AUTH, PIPELINING", served("good", {"--pipelining", "--auth", "sender:s3cr3t pass"}),
       kSmailStartTls, "sender", 8},
  };
  const std::string ca = cert("ca.pem");
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    pvtest::TempDir mail;
    pvtest::CaptureServer server(mail.path(), row.server);
    ASSERT_TRUE(server.ok());
    pvtest::Relay relay(server.port(), row.tls != kSmailTlsNone);
    SmailOpts o;
    o.tls = row.tls;
    o.ca_file = ca.c_str();
    o.user = row.user;
    o.password = "s3cr3t pass";
    const Result r = session(relay.host("localhost"), o);
    EXPECT_TRUE(r.ok) << r.reason;
    const std::vector<int> got = relay.flights(1);
    ASSERT_EQ(got.size(), 1u);
    std::printf("round trips, aiosmtpd, %s: %d\n", row.name, got[0]);
    EXPECT_EQ(got[0], row.flights);
    EXPECT_EQ(fixed(pvtest::read_file(mail.file("msg1.eml"))), kStored);
  }
}

// The same count against a real Postfix (tests/support/postfix.sh), which
// offers PIPELINING and STARTTLS.
TEST_F(MailTls, RoundTripsAgainstPostfix) {
  if (access("/usr/sbin/postfix", X_OK) != 0 || geteuid() != 0) {
    GTEST_SKIP() << "needs Debian's postfix and root";
  }
  pvtest::TempDir dir;
  int port = 0;
  close(pvtest::listen_loopback(&port));
  const std::string script = "bash " + pvtest::source_dir() + "/tests/support/postfix.sh ";
  const std::string start = script + "start " + dir.path() + " " + std::to_string(port) + " " + certs();
  ASSERT_EQ(std::system(start.c_str()), 0) << "postfix did not start";
  struct Row {
    const char *name;
    int tls;
    int flights;
  } rows[] = {{"plain", kSmailTlsNone, 4}, {"STARTTLS", kSmailStartTls, 7}};
  const std::string ca = cert("ca.pem");
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    pvtest::Relay relay(port, row.tls != kSmailTlsNone);
    SmailOpts o;
    o.tls = row.tls;
    o.ca_file = ca.c_str();
    o.timeout = 20;
    const Result r = session(relay.host(), o);
    EXPECT_TRUE(r.ok) << r.reason;
    const std::vector<int> got = relay.flights(1);
    ASSERT_EQ(got.size(), 1u);
    std::printf("round trips, Postfix, %s: %d\n", row.name, got[0]);
    EXPECT_EQ(got[0], row.flights);
  }
  EXPECT_EQ(std::system((script + "stop " + dir.path()).c_str()), 0);
}

// Peer - the scripted peer of tests/support/loopback.h, which, once its
// script is used up, reads what else the client sends until it has been
// silent for half a second (a client waiting for a TLS handshake).
class Peer : public pvtest::SmtpPeer {
 public:
  // The 500 is the silence in milliseconds after which the peer stops reading.
  explicit Peer(std::vector<std::string> script) : SmtpPeer(std::move(script), 500) {}
  std::string received() { return raw(); }
};

TEST_F(MailTls, StarttlsRefusedOrTamperedNeverFallsBack) {
  const std::string ehlo_reply = "250-mx\r\n250-SIZE 1000\r\n250 STARTTLS\r\n";
  struct Row {
    const char *name;
    std::vector<std::string> script;
    std::string reason;
    bool temporary;
  } rows[] = {
      {"refused for now",
       {"220 mx\r\n", ehlo_reply, "454 4.7.0 TLS not available\r\n"},
       "STARTTLS refused (454 4.7.0 TLS not available)",
       true},
      {"refused", {"220 mx\r\n", ehlo_reply, "502 not here\r\n"}, "STARTTLS refused (502 not here)", false},
      {"data injected before the handshake",
       {"220 mx\r\n", ehlo_reply, "220 go ahead\r\n250 injected\r\n"},
       "STARTTLS refused: the server sent data before the TLS handshake",
       false},
      {"extension in lower case, then the server hangs up",
       {"220 mx\r\n", "250-mx\r\n250 starttls\r\n", "220 go ahead\r\n"},
       "TLS with 127.0.0.1 failed",
       true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Peer peer(row.script);
    SmailOpts o;
    o.tls = kSmailStartTls;
    const Result r = session(peer.host(), o);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.reason.find(row.reason), std::string::npos) << r.reason;
    EXPECT_EQ(r.temporary, row.temporary);
    const std::string got = peer.received();
    EXPECT_EQ(got.rfind("EHLO ", 0), 0u) << got;
    EXPECT_EQ(got.find("MAIL FROM"), std::string::npos) << "went on in plain text: " << got;
  }
}

// Every wait of a TLS session ends at the session's deadline: the
// handshake, each command, the message and the close. A server that stops
// talking at any of these points, over STARTTLS or implicit TLS, is given
// up within the deadline and a second, with a reason that says where;
// the failure may pass (the message is kept for a later try).
TEST_F(MailTls, EveryTlsWaitEndsAtTheDeadline) {
  constexpr int kTimeout = 2;
  struct Row {
    const char *name;
    std::vector<std::string> peer;    // tls_peer.py's options, or empty: a scripted plain peer
    std::vector<std::string> script;  // the scripted peer's replies (then silence)
    int tls;
    std::string reason;  // a part of it
  } rows[] = {
      {"STARTTLS, silent after the handshake",
       served("good", {"--silent-after", "handshake"}),
       {},
       kSmailStartTls,
       "no reply to EHLO within 2 s"},
      {"implicit TLS, silent after the handshake",
       served("good", {"--implicit", "--silent-after", "handshake"}),
       {},
       kSmailTlsImplicit,
       "no greeting within 2 s"},
      {"STARTTLS, silent after the message",
       served("good", {"--silent-after", "data"}),
       {},
       kSmailStartTls,
       "no reply to end of data within 2 s"},
      {"implicit TLS, silent after the message",
       served("good", {"--implicit", "--silent-after", "data"}),
       {},
       kSmailTlsImplicit,
       "no reply to end of data within 2 s"},
      {"STARTTLS, handshake never answered",
       {},
       {"220 mx\r\n", "250-mx\r\n250 STARTTLS\r\n", "220 go ahead\r\n"},
       kSmailStartTls,
       "TLS with 127.0.0.1 failed: no answer within"},
      {"implicit TLS, handshake never answered",
       {},
       {},
       kSmailTlsImplicit,
       "TLS with 127.0.0.1 failed: no answer within"},
  };
  const std::string ca = cert("ca.pem");
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    pvtest::TempDir unused;
    std::unique_ptr<pvtest::CaptureServer> tls_peer;
    std::unique_ptr<pvtest::SmtpPeer> plain_peer;
    std::string host;
    if (!row.peer.empty()) {
      tls_peer = std::make_unique<pvtest::CaptureServer>(unused.path(), row.peer, "tls_peer.py");
      ASSERT_TRUE(tls_peer->ok());
      host = tls_peer->host();
    } else {
      plain_peer = std::make_unique<pvtest::SmtpPeer>(row.script, 20000);
      host = plain_peer->host();
    }
    SmailOpts o;
    o.tls = row.tls;
    o.ca_file = ca.c_str();
    o.timeout = kTimeout;
    const auto t0 = std::chrono::steady_clock::now();
    const Result r = session(host, o);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.reason.find(row.reason), std::string::npos) << r.reason;
    EXPECT_TRUE(r.temporary);
    EXPECT_GE(took, kTimeout * 1000 - 100);
    EXPECT_LT(took, kTimeout * 1000 + 1000);
  }
}

// A server that repeats the password in its refusal: neither the password
// nor the Base64 forms the login sent reach the reason (shown on the page
// with show_details), the log or the traffic log; "****" stands in them.
TEST_F(MailTls, EchoedPasswordIsMasked) {
  const std::string pass = "hunter2 s3cr3t";
  const std::string user = "sender";
  const std::string plain = std::string(1, '\0') + user + std::string(1, '\0') + pass;
  const std::vector<std::string> forms = {pass, pvtest::b64(plain), pvtest::b64(pass)};
  const std::string ca = cert("ca.pem");
  for (const bool login : {false, true}) {
    SCOPED_TRACE(login ? "AUTH LOGIN" : "AUTH PLAIN");
    pvtest::TempDir dir;
    pvtest::InDir in(dir.path());  // the traffic log tcp.log goes here
    std::vector<std::string> opts = {"--echo-auth"};
    if (login) opts.push_back("--no-plain");
    pvtest::CaptureServer peer(dir.path(), served("good", opts), "tls_peer.py");
    ASSERT_TRUE(peer.ok());
    SmailOpts o;
    o.tls = kSmailStartTls;
    o.ca_file = ca.c_str();
    o.user = user.c_str();
    o.password = pass.c_str();
    Smail *m = nullptr;
    ASSERT_EQ(smail_new_opts(&m, peer.host().c_str(), &o), 1) << smail_error(m);
    m->c->log_read = 1;
    m->c->log_write = 1;
    EXPECT_EQ(smail_header(m, kBounce, kFrom, kTo, "", "", kSubject), 0);
    const std::string reason = smail_error(m);
    smail_close(&m);
    EXPECT_EQ(reason.rfind("Login refused (535 5.7.8 bad login ****", 0), 0u) << reason;
    EXPECT_NE(reason.find("(password ****)"), std::string::npos) << reason;
    const std::string traffic = pvtest::file_exists("tcp.log") ? pvtest::read_file("tcp.log") : "";
    for (const std::string &f : forms) {
      SCOPED_TRACE(f);
      EXPECT_EQ(reason.find(f), std::string::npos);
      EXPECT_EQ(log().find(f), std::string::npos);
      EXPECT_EQ(traffic.find(f), std::string::npos);
    }
    EXPECT_NE(log().find("smail: got (535 5.7.8 bad login ****"), std::string::npos);
  }
}

// A held session says nothing before smail_send and sends what an
// ordinary one sends; the message of one that failed can be sent again.
TEST_F(MailTls, HeldSessionAndItsMessage) {
  cgitest::RefusedPort down;
  SmailOpts o;
  o.hold = 1;
  Smail *m = nullptr;
  ASSERT_EQ(smail_new_opts(&m, down.host().c_str(), &o), 1);
  EXPECT_EQ(smail_held(m), nullptr);
  ASSERT_EQ(smail_header(m, kBounce, kFrom, kTo, "cc@example.org", "", kSubject), 1);
  ASSERT_EQ(smail_printf(m, "email: js@example.org\r\n"), 1);
  ASSERT_EQ(smail_printf(m, "no line end"), 1);
  EXPECT_EQ(smail_send(m), 0);
  EXPECT_EQ(smail_temporary(m), 1);
  EXPECT_NE(std::string(smail_error(m)).find("open (127.0.0.1:"), std::string::npos);
  ASSERT_NE(smail_held(m), nullptr);
  const SmailMessage kept = *smail_held(m);
  smail_close(&m);
  EXPECT_EQ(kept.from, kBounce);
  EXPECT_EQ(kept.rcpts, (std::vector<std::string>{kTo, "cc@example.org"}));
  EXPECT_EQ(fixed("\n" + kept.data),
            "\nFrom: \"J Smith\" <js@example.org>\r\nCc: cc@example.org\r\nSubject: Form\r\n"
            "To: owner@example.org\r\nDate: D\r\nMessage-ID: M\r\n" +
                kMime + "email: js@example.org\r\nno line end\r\n");

  pvtest::TempDir mail;
  pvtest::CaptureServer server(mail.path(), served("good"));
  ASSERT_TRUE(server.ok());
  const std::string ca = cert("ca.pem");
  o.tls = kSmailStartTls;
  o.ca_file = ca.c_str();
  ASSERT_EQ(smail_new_opts(&m, ("localhost:" + std::to_string(server.port())).c_str(), &o), 1);
  SmailMessage bad = kept;
  bad.rcpts.push_back("x@example.org\r\nDATA");
  EXPECT_EQ(smail_hold_message(m, bad), 0);
  ASSERT_EQ(smail_hold_message(m, kept), 1);
  EXPECT_EQ(smail_send(m), 1) << smail_error(m);
  smail_close(&m);
  EXPECT_EQ(pvtest::read_file(mail.file("msg1.eml")),
            "MAIL FROM:<bounce@example.org>\nRCPT TO:<owner@example.org>\nRCPT TO:<cc@example.org>\n\n" + kept.data);
}

// The header block and the text go out in one TLS write: no 40 ms stall
// per mail for a delayed acknowledgement.
TEST_F(MailTls, NoStallPerMailOverTls) {
  if (pvtest::kSanitized) GTEST_SKIP() << "a time under the address sanitizer says nothing of the program";
  pvtest::TempDir mail;
  pvtest::CaptureServer server(mail.path(), served("good", {"--tls"}));
  ASSERT_TRUE(server.ok());
  const std::string ca = cert("ca.pem");
  SmailOpts o;
  o.tls = kSmailTlsImplicit;
  o.ca_file = ca.c_str();
  const std::string host = "localhost:" + std::to_string(server.port());
  constexpr int kMails = 20;
  const double per_mail = pvtest::ms_per_run_best(3, kMails, 35.0, [&] { return session(host, o).ok; });
  ASSERT_GE(per_mail, 0) << "a session failed";
  std::printf("smail over TLS: %.1f ms per mail over %d mails (best round)\n", per_mail, kMails);
  EXPECT_LT(per_mail, 35.0);
}

// ---------------------------------------------------------------------
// Through the whole program
// ---------------------------------------------------------------------

TEST(MailTlsProgram, FaultsGiveTheFailurePageAndNoMail) {
  CgiDir d;
  const std::string pw = d.path() + "/smtp.pw";
  pvtest::write_file(pw, "s3cr3t\n");
  chmod(pw.c_str(), 0600);
  const std::string open_pw = d.path() + "/open.pw";
  pvtest::write_file(open_pw, "s3cr3t\n");
  chmod(open_pw.c_str(), 0644);
  struct Row {
    const char *name;
    std::vector<std::string> server;
    std::string settings;
    std::string reason;
  } rows[] = {
      {"expired certificate", served("expired"), "smtp_tls starttls\nsmtp_ca_file " + cert("ca.pem"),
       "server certificate not accepted (certificate has expired)"},
      {"wrong password", served("good", {"--auth", "sender:other"}),
       "smtp_tls starttls\nsmtp_ca_file " + cert("ca.pem") + "\nsmtp_user sender\nsmtp_password_file " + pw,
       "Login refused (535 5.7.8 Authentication credentials invalid)"},
      {"password file readable by others", served("good", {"--auth", "sender:s3cr3t"}),
       "smtp_tls starttls\nsmtp_ca_file " + cert("ca.pem") + "\nsmtp_user sender\nsmtp_password_file " + open_pw,
       "Password file (" + open_pw + ") may be read by group or others (mode 644)"},
      {"STARTTLS not offered", {}, "smtp_tls starttls", "STARTTLS not offered by the server"},
      {"certificate for another name", served("other"), "smtp_tls starttls\nsmtp_ca_file " + cert("ca.pem"),
       "(hostname mismatch)"},
      {"unknown CA", served("stranger", {"--tls"}), "smtp_tls tls\nsmtp_ca_file " + cert("ca.pem"),
       "(unable to get local issuer certificate)"},
      {"unknown smtp_tls value", served("good"), "smtp_tls maybe",
       "Setting smtp_tls (maybe) is not valid: none, starttls or tls"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    pvtest::TempDir mail;
    pvtest::CaptureServer server(mail.path(), row.server);
    ASSERT_TRUE(server.ok());
    d.default_ini("localhost:" + std::to_string(server.port()), row.settings + "\nqueue yes\n");
    const pvtest::RunResult r = d.post("email=a%40b.example&message=hi");
    ASSERT_TRUE(r.exited);
    EXPECT_NE(r.out.find("Sorry an error occured: "), std::string::npos) << r.out;
    // The page shows a reference; the log's error line the reason.
    EXPECT_NE(r.out.find("Reference "), std::string::npos) << r.out;
    EXPECT_NE(pvtest::read_file(d.log()).find(row.reason), std::string::npos);
    EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos);
    EXPECT_FALSE(pvtest::file_exists(mail.file("msg1.eml")));
    EXPECT_FALSE(pvtest::file_exists(d.work() + "/postvane.queue/")) << "a refusal is not queued";
    EXPECT_EQ(pvtest::read_file(d.log()).find("s3cr3t"), std::string::npos);
  }

  // And with everything right, the mail goes.
  pvtest::TempDir mail;
  pvtest::CaptureServer server(mail.path(), served("good", {"--auth", "sender:s3cr3t"}));
  ASSERT_TRUE(server.ok());
  d.default_ini(
      "localhost:" + std::to_string(server.port()),
      "smtp_tls starttls\nsmtp_ca_file " + cert("ca.pem") + "\nsmtp_user sender\nsmtp_password_file " + pw + "\n");
  const pvtest::RunResult r = d.post("email=a%40b.example&message=hi");
  EXPECT_EQ(r.out, kHeader + sent_page());
  EXPECT_TRUE(pvtest::file_exists(mail.file("msg1.eml")));
}

// A server whose 535 repeats the login: with show_details yes the page
// carries the session's full reason, and that reason has "****" where the
// password was, in every form the login sent it (plain, and Base64 alone
// or in AUTH PLAIN's answer); the log and the record never hold it either.
TEST(MailTlsProgram, EchoedPasswordNeverReachesThePage) {
  CgiDir d;
  const std::string pass = "hunter2 s3cr3t";
  const std::string pw = d.path() + "/smtp.pw";
  pvtest::write_file(pw, pass + "\n");
  chmod(pw.c_str(), 0600);
  const std::string plain = std::string(1, '\0') + "sender" + std::string(1, '\0') + pass;
  const std::vector<std::string> forms = {pass, pvtest::b64(plain), pvtest::b64(pass), "s3cr3t"};
  struct Row {
    const char *name;
    bool login;  // the server offers AUTH LOGIN only
    std::vector<std::string> env;
  } rows[] = {
      {"AUTH PLAIN, page", false, {}},
      {"AUTH LOGIN, JSON", true, {"HTTP_ACCEPT=application/json"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    pvtest::TempDir unused;
    std::vector<std::string> opts = {"--echo-auth"};
    if (row.login) opts.push_back("--no-plain");
    pvtest::CaptureServer peer(unused.path(), served("good", opts), "tls_peer.py");
    ASSERT_TRUE(peer.ok());
    d.default_ini(peer.host(), "smtp_tls starttls\nsmtp_ca_file " + cert("ca.pem") +
                                   "\nsmtp_user sender\nsmtp_password_file " + pw + "\nshow_details yes\n");
    const pvtest::RunResult r = d.post("email=a%40b.example&message=hi", row.env);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(0u, r.out.find("Status: 502 Bad Gateway\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Login refused (535 5.7.8 bad login ****")) << r.out;
    for (const std::string &f : forms) {
      SCOPED_TRACE(f);
      EXPECT_EQ(std::string::npos, r.out.find(f)) << r.out;
      EXPECT_EQ(std::string::npos, pvtest::read_file(d.log()).find(f));
      EXPECT_EQ(std::string::npos, pvtest::read_file(d.rec()).find(f));
    }
  }
}

// smtp_timeout bounds a TLS session of the program, for a submission and
// for -flush: a server silent after the handshake holds neither longer
// than the timeout and a second (the message is queued, then kept).
TEST(MailTlsProgram, SilentTlsServerBoundsRunAndFlush) {
  CgiDir d;
  const auto settings = [&](const pvtest::CaptureServer &peer) {
    d.default_ini(peer.host(), "smtp_tls starttls\nsmtp_ca_file " + cert("ca.pem") + "\nsmtp_timeout 2\nqueue yes\n");
  };
  const auto ms = [](std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  };
  pvtest::TempDir unused;
  {
    pvtest::CaptureServer peer(unused.path(), served("good", {"--silent-after", "handshake"}), "tls_peer.py");
    ASSERT_TRUE(peer.ok());
    settings(peer);
    const auto t0 = std::chrono::steady_clock::now();
    const pvtest::RunResult r = d.post("email=a%40b.example&message=hi");
    const long long took = ms(t0);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.out, kHeader + sent_page()) << "queued for later";
    EXPECT_GE(took, 1900);
    EXPECT_LT(took, 3000);
  }
  pvtest::CaptureServer peer(unused.path(), served("good", {"--silent-after", "handshake"}), "tls_peer.py");
  ASSERT_TRUE(peer.ok());
  settings(peer);
  pvtest::RunOptions o;
  o.args = {"-flush"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.cwd = d.path();
  o.no_stdin = true;
  o.timeout_ms = 60000;
  const auto t0 = std::chrono::steady_clock::now();
  const pvtest::RunResult r = pvtest::run(pvtest::cgi_path(), o);
  const long long took = ms(t0);
  ASSERT_TRUE(r.exited);
  EXPECT_NE(r.out.find("flush: 0 sent, 1 kept for later"), std::string::npos) << r.out;
  EXPECT_GE(took, 1900);
  EXPECT_LT(took, 3000);
}

}  // namespace
