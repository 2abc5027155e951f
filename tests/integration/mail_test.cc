// Program-level tests of the whole request with the mail stage: a real
// SMTP server (aiosmtpd, through tests/support/smtp_capture.py) receives
// the notification, and a scripted peer refuses or hangs up on demand.
// Both listen on 127.0.0.1 on a port the system picks, and are stopped by
// their process id or joined.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cgi_support.h"
#include "postvane.h"
#include "testutil.h"

namespace {

using cgitest::CgiDir;
using cgitest::failed_page;
using cgitest::kHeader;
using cgitest::kRecordEnd;
using cgitest::log_texts;
using cgitest::sent_page;

// ---------------------------------------------------------------------------
// The real server

class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // No skip when the server is missing: a skipped mail test would let a
    // machine without Debian's python3-aiosmtpd pass for a tested one.
    server_ = std::make_unique<pvtest::CaptureServer>(mail_.path());
    ASSERT_TRUE(server_->ok()) << "the capture server did not start (it needs python3-aiosmtpd)";
  }
  std::string message(int n = 1) const {
    return pvtest::read_file(mail_.file("msg" + std::to_string(n) + ".eml"));
  }

  pvtest::TempDir mail_;
  std::unique_ptr<pvtest::CaptureServer> server_;
  CgiDir d_;
};

TEST_F(RealServer, ValidSubmissionIsRecordedMailedAndAnswered) {
  d_.default_ini(server_->host(), "cc copy@example.org\n");
  const std::string body =
      "email=visitor%40example.net&name=J+Smith&message=Hello%0D%0A.%0D%0A..two%0D%0A--dash%0D%0A";
  pvtest::RunResult r = d_.post(body);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ(kHeader + sent_page(), r.out);

  EXPECT_EQ("MAIL FROM:<bounce@example.org>\n"
            "RCPT TO:<owner@example.org>\n"
            "RCPT TO:<copy@example.org>\n"
            "\n"
            "From: \"J Smith\" <visitor@example.net>\r\n"
            "Cc: copy@example.org\r\n"
            "Subject: Postvane\r\n"
            "To: owner@example.org\r\n"
            "\r\n"
            "email: visitor@example.net\r\n"
            "message: --MULTI-LINE-FIELD--\r\n"
            "Hello\r\n"
            ".\r\n"
            "..two\r\n"
            "+--dash\r\n"
            "--EOR--\r\n"
            "name: J Smith\r\n",
            message());

  const std::string rec = pvtest::read_file(d_.rec());
  EXPECT_NE(std::string::npos,
            rec.find("\nemail: visitor@example.net\n"
                     "message: --MULTI-LINE-FIELD--\r\nHello\r\n.\r\n..two\r\n+--dash\r\n--EOR--\n"
                     "name: J Smith\n" +
                     kRecordEnd))
      << rec;

  // The driver's lines in order, the mail session's own lines between.
  std::vector<std::string> log = log_texts(d_.log());
  ASSERT_GE(log.size(), 7u);
  EXPECT_EQ("Call cgi_decode", log[0]);
  EXPECT_EQ("Get required fields", log[1]);
  EXPECT_EQ("Record results", log[2]);
  EXPECT_EQ("Send the email", log[3]);
  EXPECT_EQ("Finished ok", log.back());
  bool saw_send = false;
  for (const std::string& l : log) saw_send |= l == "Call smail_send";
  EXPECT_TRUE(saw_send);
}

TEST_F(RealServer, FromTextEdgeCases) {
  struct Row {
    const char* name;
    std::string body;
    std::string from;
    std::string from_field = "email";
  };
  const Row rows[] = {
      {"no name field", "email=a%40b.example&message=m", "From: \"\" <a@b.example>\r\n"},
      {"empty address field", "name=Ann&message=m", "From: \"Ann\" <>\r\n"},
      {"quote and backslash in the name",
       "name=x%22+%3Cboss%40example.org%3E%2C+%22%5C&email=a%40b.example&message=m",
       "From: \"x\\\" <boss@example.org>, \\\"\\\\\" <a@b.example>\r\n"},
      // Neither closing the brackets nor a separator inside them may add a
      // second mailbox (a lenient reader splits "<a@b, boss@...>" in two).
      {"angle brackets in the address", "name=A&email=a%40b%3E%2C+%3Cboss%40example.org&message=m",
       "From: \"A\" <a@b boss@example.org>\r\n"},
      {"list separators in the address", "name=A&email=a%40b%2C+boss%40example.org%3B+c%40d&message=m",
       "From: \"A\" <a@b boss@example.org c@d>\r\n"},
      {"from_field unset: an empty address, even with an empty-named field",
       "=forged%40example.org&email=a%40b.example&name=N&message=m", "From: \"N\" <>\r\n", ""},
      {"well-formed address kept as typed", "name=A&email=first.o%27n%2Btag%40sub.example.org&message=m",
       "From: \"A\" <first.o'n+tag@sub.example.org>\r\n"},
      {"line break in the name", "name=A%0D%0ABcc%3A+x%40y&email=a%40b.example&message=m",
       "From: \"A  Bcc: x@y\" <a@b.example>\r\n"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    d_.ini("host " + server_->host() + "\nwork " + d_.work() +
           "\nto owner@example.org\nstore_fields message\nrequired message\nbounce b@example.org\n"
           "from_field " + row.from_field + "\nsubject S\n");
    pvtest::RunResult r = d_.post(row.body);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(kHeader + sent_page(), r.out);
    std::string msg = message(++n);
    EXPECT_NE(std::string::npos, msg.find("\n\n" + row.from + "Subject: S\r\n")) << msg;
  }
}

TEST_F(RealServer, LongMessageArrivesWhole) {
  // Several thousand characters in lines of 70, and one line of 2500: every
  // character reaches the server; the long line arrives split into lines
  // of at most 998 characters.
  std::string value, enc;
  for (int i = 0; i < 80; ++i) {
    std::string l = "line " + std::to_string(i) + " " + std::string(60, static_cast<char>('a' + i % 26));
    value += l + "\r\n";
    enc += l + "%0D%0A";
  }
  std::string longline;
  for (int i = 0; i < 2500; ++i) longline += static_cast<char>('A' + i % 26);
  value += longline;
  enc += longline;
  d_.default_ini(server_->host());
  pvtest::RunResult r = d_.post("email=a%40b.example&name=N&message=" + enc);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(kHeader + sent_page(), r.out);
  std::string msg = message();
  const size_t start = msg.find("message: --MULTI-LINE-FIELD--\r\n");
  const size_t end = msg.find("--EOR--\r\nname: N\r\n");
  ASSERT_NE(std::string::npos, start);
  ASSERT_NE(std::string::npos, end);
  std::string got = msg.substr(start + 31, end - start - 31);
  for (size_t p = 0, q; p < got.size(); p = q + 2) {
    q = got.find("\r\n", p);
    ASSERT_NE(std::string::npos, q);
    EXPECT_LE(q - p, 998u);
  }
  auto strip = [](std::string s) {
    std::erase(s, '\r');
    std::erase(s, '\n');
    return s;
  };
  EXPECT_EQ(strip(value), strip(got));
  // The record keeps the long line whole.
  EXPECT_NE(std::string::npos, pvtest::read_file(d_.rec()).find("\r\n" + longline + "\r\n--EOR--\n"));
}

// ---------------------------------------------------------------------------
// The scripted peer

/// Answers one SMTP client from a list of replies: replies[0] is the
/// greeting, each later one answers the next command (or the end of data).
/// An empty reply closes the connection instead. Collects the command
/// lines it received, without their CR LF, and the message data.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  /// Valid once the client is done (after the run returned).
  const std::vector<std::string>& commands() const { return commands_; }

 private:
  void serve() {
    // Wait at most ten seconds for the client, in short steps so that the
    // destructor is never held up for long.
    int c = -1;
    for (int i = 0; i < 100 && !stop_ && c < 0; ++i) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, 100) > 0) c = accept(fd_, nullptr, nullptr);
    }
    if (c < 0) return;
    timeval tv{5, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    size_t next = 0;
    bool in_data = false;
    std::string buf;
    auto answer = [&]() -> bool {
      if (next >= replies_.size() || replies_[next].empty()) return false;
      std::string r = replies_[next++];
      send(c, r.data(), r.size(), MSG_NOSIGNAL);
      return true;
    };
    if (answer()) {
      char chunk[4096];
      bool open = true;
      while (open) {
        size_t nl;
        while (open && (nl = buf.find("\r\n")) != std::string::npos) {
          std::string line = buf.substr(0, nl);
          buf.erase(0, nl + 2);
          if (in_data) {
            if (line == ".") {
              in_data = false;
              open = answer();
            }
            continue;
          }
          commands_.push_back(line);
          const bool data = line == "DATA";
          const bool go_data = data && next < replies_.size() && replies_[next].rfind("354", 0) == 0;
          open = answer();
          if (go_data) in_data = true;
        }
        if (!open) break;
        ssize_t n = recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
      }
    }
    close(c);
  }

  std::vector<std::string> replies_;
  std::vector<std::string> commands_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ScriptedServer, RefusedRecipientIsEscapedOnThePage) {
  CgiDir d;
  ScriptedPeer peer({"220 ready\r\n", "250 ok\r\n", "250 ok\r\n",
                     "550 5.1.1 <owner@example.org>: Recipient \"address\" & 'rejected'\r\n"});
  d.default_ini(peer.host());
  pvtest::RunResult r = d.post("email=a%40b.example&name=N&message=hi");
  ASSERT_TRUE(r.exited);
  EXPECT_NE(std::string::npos,
            r.out.find("failed (550 5.1.1 &lt;owner@example.org&gt;: Recipient &quot;address&quot; "
                       "&amp; &#39;rejected&#39;)\n"))
      << r.out;
  EXPECT_EQ("Failed for some reason (Sending email message to (owner@example.org) host (" +
                peer.host() +
                ") failed (550 5.1.1 <owner@example.org>: Recipient \"address\" & 'rejected'))",
            log_texts(d.log()).back());
}

TEST(ScriptedServer, RefusalsAndHangUps) {
  const std::string g = "220 peer ready\r\n", ok = "250 ok\r\n", go = "354 go ahead\r\n";
  struct Row {
    const char* name;
    std::vector<std::string> replies;
    std::string last;  // the last part of the reason; empty: the mail was sent
    std::vector<std::string> commands;  // the commands the peer received
    bool in_header = false;             // failed in the envelope and header exchange
  };
  const std::vector<std::string> full = {"HELO", "MAIL FROM:<bounce@example.org>",
                                         "RCPT TO:<owner@example.org>", "DATA", "QUIT"};
  const Row rows[] = {
      {"greeting refused", {"554 no service here\r\n"}, "554 no service here", {}},
      {"greeting 421", {"421 busy, try later\r\n"}, "421 busy, try later", {}},
      {"HELO refused", {g, "501 bad HELO\r\n"}, "501 bad HELO", {"HELO"}, true},
      {"MAIL refused", {g, ok, "451 local error\r\n"}, "451 local error",
       {"HELO", "MAIL FROM:<bounce@example.org>"}, true},
      {"RCPT refused",
       {g, ok, ok, "550 5.1.1 <owner@example.org>: Recipient address rejected\r\n"},
       "550 5.1.1 <owner@example.org>: Recipient address rejected",
       {"HELO", "MAIL FROM:<bounce@example.org>", "RCPT TO:<owner@example.org>"}, true},
      {"DATA refused", {g, ok, ok, ok, "554 no data\r\n"}, "554 no data",
       {"HELO", "MAIL FROM:<bounce@example.org>", "RCPT TO:<owner@example.org>", "DATA"}, true},
      {"end of data 451", {g, ok, ok, ok, go, "451 try again later\r\n"}, "451 try again later",
       {"HELO", "MAIL FROM:<bounce@example.org>", "RCPT TO:<owner@example.org>", "DATA"}},
      {"multi-line greeting and replies",
       {"220-first\r\n220-second\r\n220 ready\r\n", "250-peer\r\n250 hello\r\n", ok, ok, go, ok,
        "221 bye\r\n"},
       "",
       full},
      {"closed before QUIT is answered", {g, ok, ok, ok, go, ok, ""}, "", full},
      {"closed in the middle", {g, ok, ""}, "Connection was closed.",
       {"HELO", "MAIL FROM:<bounce@example.org>"}, true},
      {"reply without a number", {g, "hello there\r\n"}, "hello there", {"HELO"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CgiDir d;
    ScriptedPeer peer(row.replies);
    d.default_ini(peer.host());
    pvtest::RunResult r = d.post("email=a%40b.example&name=N&message=hi", {}, {}, 15000);
    ASSERT_TRUE(r.exited);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(1, r.exit_code);
    // The record is on file whatever the mail did.
    EXPECT_NE(std::string::npos, pvtest::read_file(d.rec()).find("\nmessage: hi\n"));
    std::vector<std::string> log = log_texts(d.log());
    if (row.last.empty()) {
      EXPECT_EQ(kHeader + sent_page(), r.out);
      ASSERT_FALSE(log.empty());
      EXPECT_EQ("Finished ok", log.back());
    } else {
      const std::string reason = "Sending email message to (owner@example.org) host (" +
                                 peer.host() + ") failed (" + row.last + ")";
      char esc[8000];
      EXPECT_EQ(cgitest::header(502) + failed_page(html_escape(reason.c_str(), esc, sizeof esc)), r.out);
      ASSERT_GE(log.size(), 2u);
      EXPECT_EQ("postvane: Send email failed (" + reason + ")", log[log.size() - 2]);
      EXPECT_EQ("Failed for some reason (" + reason + ")", log.back());
      bool header_line = false;
      for (const std::string& l : log) header_line |= l == "smail_header";
      EXPECT_EQ(row.in_header, header_line);
    }
    std::vector<std::string> cmds = peer.commands();
    // HELO carries the local host name: compare the command word only.
    if (!cmds.empty() && cmds[0].rfind("HELO ", 0) == 0) cmds[0] = "HELO";
    EXPECT_EQ(row.commands, cmds);
  }
}

}  // namespace
