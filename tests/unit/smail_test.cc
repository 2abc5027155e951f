// smail_test - the SMTP session against a scripted peer (the exact bytes
// the client sends, refusals at every step, multi-line, malformed, slow and
// vanishing replies, failing writes) and against a real server, Debian's
// aiosmtpd run by tests/support/smtp_capture.py, which stores what it got.
#include "smail.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "emsg.h"
#include "loopback.h"
#include "safelib.h"
#include "tcplib.h"
#include "testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The scripted peer of tests/support/loopback.h; received() is what the
// client sent with Date and Message-ID masked (below). For the tests that
// drive a socket themselves, a bare loopback listener.
class Peer : public pvtest::SmtpPeer {
 public:
  using pvtest::SmtpPeer::SmtpPeer;
  std::string received();
};
using pvtest::listen_loopback;
using pvtest::Listener;

using pvtest::masked;
std::string Peer::received() { return masked(raw()); }

// The envelope and headers every session here uses, and what goes on the
// wire for them.
constexpr const char *kBounce = "bounce@example.org";
constexpr const char *kFrom = "\"J Smith\" <js@example.org>";
constexpr const char *kTo = "owner@example.org";
constexpr const char *kCc = "cc@example.org";
constexpr const char *kSubject = "Form";
const std::string kMail = "MAIL FROM:<bounce@example.org>\r\n";
const std::string kRcpt = "RCPT TO:<owner@example.org>\r\n";
const std::string kRcptCc = "RCPT TO:<cc@example.org>\r\n";
const std::string kData = "DATA\r\n";
// The fields every message has after the four of the notification, up to
// the encoding of the text.
const std::string kMime =
    "Date: <date>\r\nMessage-ID: <id>\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=UTF-8\r\n";
const std::string k7bit = kMime + "Content-Transfer-Encoding: 7bit\r\n\r\n";
const std::string kQp = kMime + "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
const std::string kHeader =
    "From: \"J Smith\" <js@example.org>\r\nCc: cc@example.org\r\nSubject: Form\r\n"
    "To: owner@example.org\r\n" +
    k7bit;
const std::string kBody = "email: js@example.org\r\n";
const std::string kEnd = ".\r\n";
const std::string kQuit = "QUIT\r\n";

// The greeting's answer: EHLO with the local host name (a server that
// answers it with a single "250" line offers no extension, so the rest of
// the dialogue is the plain one).
std::string helo() {
  char name[1000];
  tcp_hostname(name);
  std::string s(name);
  s = s.substr(0, s.find(' '));
  return "EHLO " + s + "\r\n";
}

// A folded header field with every CR LF taken out, as a reader unfolds it
// (RFC 5322 section 2.2.3).
std::string unfold(const std::string &field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field.compare(i, 2, "\r\n") == 0) {
      ++i;
      continue;
    }
    out += field[i];
  }
  return out;
}

std::vector<std::string> good_replies() {
  return {"220 mx ready\r\n", "250 mx\r\n",       "250 ok\r\n",     "250 ok\r\n",
          "250 ok\r\n",       "354 go ahead\r\n", "250 queued\r\n", "221 bye\r\n"};
}

// Where a session stopped: 0 it went through, else the call that failed.
enum Stage { kOk = 0, kNew = 1, kHeader_ = 2, kPrintf = 3, kSend = 4 };

struct Outcome {
  int stage = kOk;
  std::string reason;
  bool temporary = false;  // smail_temporary
};

struct Session {
  std::vector<std::string> text{kBody};  // one smail_printf("%s") each
  bool raw = false;                      // smail_write instead, bytes as they are
  std::function<void(Smail *)> after_new;
  const char *envfrom = kBounce;
  const char *from = kFrom;
  const char *to = kTo;
  const char *cc = kCc;
  const char *bcc = "";
  const char *subject = kSubject;
  int timeout = 0;                     // seconds for the whole session (SmailOpts.timeout), 0 none
  std::function<bool(Smail *)> extra;  // after the text: smail_html, smail_attach
};

Outcome run_session(const std::string &host, const Session &s = Session{}) {
  Outcome o;
  Smail *m = nullptr;
  SmailOpts opts;
  opts.timeout = s.timeout;
  if (!(s.timeout > 0 ? smail_new_opts(&m, host.c_str(), &opts) : smail_new(&m, host.c_str()))) {
    o.stage = kNew;
  } else {
    if (s.after_new) s.after_new(m);
    if (!smail_header(m, s.envfrom, s.from, s.to, s.cc, s.bcc, s.subject)) {
      o.stage = kHeader_;
    } else {
      for (const std::string &t : s.text) {
        if (!(s.raw ? smail_write(m, t.data(), t.size()) : smail_printf(m, "%s", t.c_str()))) {
          o.stage = kPrintf;
          break;
        }
      }
      if (o.stage == kOk && s.extra && !s.extra(m)) o.stage = kPrintf;
      if (o.stage == kOk && !smail_send(m)) o.stage = kSend;
    }
  }
  o.reason = smail_error(m);
  o.temporary = smail_temporary(m) == 1;
  EXPECT_EQ(smail_close(&m), 1);
  EXPECT_EQ(m, nullptr);
  return o;
}

class SmailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool started = false;
    if (!started) {
      tcp_init(emsg);
      started = true;
    }
    emsg_set_flush(1);
    ASSERT_EQ(emsg_open(dir_.file("t.log").c_str()), 1);
  }

  // The session's own log lines as "Level:message", without the time and
  // the process tag and without the line end.
  std::vector<std::string> log() {
    std::vector<std::string> out;
    for (const std::string &l : pvtest::read_lines(dir_.file("t.log"))) {
      size_t p = l.find(":p=");
      size_t msg = l.find("  ", p);
      if (p == std::string::npos || msg == std::string::npos) continue;
      size_t lvl = l.rfind(':', p - 1);
      std::string text = l.substr(msg + 2);
      if (text.rfind("smail", 0) != 0 && text.rfind("tcp_write did fail", 0) != 0) continue;
      out.push_back(l.substr(lvl + 1, p - lvl - 1) + ":" + text);
    }
    return out;
  }
  std::string last_log() {
    auto l = log();
    return l.empty() ? "" : l.back();
  }

  pvtest::TempDir dir_;
  pvtest::InDir in_{dir_.path()};
};

// ---------------------------------------------------------------------
// The dialogue
// ---------------------------------------------------------------------

TEST_F(SmailTest, WholeDialogueExactBytesAndLog) {
  Peer peer(good_replies());
  Outcome o = run_session(peer.host());
  EXPECT_EQ(o.stage, kOk);
  EXPECT_EQ(o.reason, "221 bye");
  EXPECT_EQ(peer.received(), helo() + kMail + kRcpt + kRcptCc + kData + kHeader + kBody + kEnd + kQuit);
  std::vector<std::string> want = {
      "Info:smail: open worked " + peer.host(),
      "Info:smail: got (220 mx ready)",
      "Info:smail: open response 220 mx ready",
      "Info:smail: send ehlo",
      "Info:smail: got (250 mx)",
      "Info:smail: got (250 ok)",
      "Info:smail: send rcpttop owner@example.org",
      "Info:smail: got (250 ok)",
      "Info:smail: got (250 ok)",
      "Info:smail: got (354 go ahead)",
      "Info:smail: send data",
      "Info:smail: sent message 354 go ahead",
      "dbg:smail_printf (email: js@example.org)",
      "Info:smail: got (250 queued)",
      "Info:smail: got (221 bye)",
  };
  EXPECT_EQ(log(), want);
}

TEST_F(SmailTest, EmptyCcAndBccAndAddheaders) {
  // No cc: one RCPT and no Cc field; a bcc is an envelope recipient only.
  {
    Peer peer(good_replies());
    Session s;
    s.cc = "";
    s.bcc = "hidden@example.org";
    EXPECT_EQ(run_session(peer.host(), s).stage, kOk);
    EXPECT_EQ(peer.received(), helo() + kMail + kRcpt + "RCPT TO:<hidden@example.org>\r\n" + kData +
                                   "From: \"J Smith\" <js@example.org>\r\nSubject: Form\r\n"
                                   "To: owner@example.org\r\n" +
                                   k7bit + kBody + kEnd + kQuit);
  }
  // addheaders: the caller writes its own headers.
  {
    Peer peer(good_replies());
    Session s;
    s.after_new = [](Smail *m) { m->addheaders = 1; };
    s.text = {"X-Own: 1\r\n\r\n", kBody};
    EXPECT_EQ(run_session(peer.host(), s).stage, kOk);
    EXPECT_EQ(peer.received(), helo() + kMail + kRcpt + kRcptCc + kData + "X-Own: 1\r\n\r\n" + kBody + kEnd + kQuit);
  }
}

// to and cc are lists: one RCPT TO per address, in order, blanks and empty
// entries dropped; the header fields carry the texts as given. A refused
// second recipient stops the session there.
TEST_F(SmailTest, RecipientLists) {
  {
    std::vector<std::string> replies = good_replies();
    replies.insert(replies.begin() + 4, {"250 ok\r\n", "250 ok\r\n"});
    Peer peer(replies);
    Session s;
    s.to = "owner@example.org, sales@example.org";
    s.cc = " copy@example.org ,, audit@example.org";
    EXPECT_EQ(run_session(peer.host(), s).stage, kOk);
    EXPECT_EQ(peer.received(), helo() + kMail + kRcpt + "RCPT TO:<sales@example.org>\r\n" +
                                   "RCPT TO:<copy@example.org>\r\nRCPT TO:<audit@example.org>\r\n" + kData +
                                   "From: \"J Smith\" <js@example.org>\r\nCc:  copy@example.org ,, "
                                   "audit@example.org\r\nSubject: Form\r\n"
                                   "To: owner@example.org, sales@example.org\r\n" +
                                   k7bit + kBody + kEnd + kQuit);
  }
  {
    Peer peer({"220 mx ready\r\n", "250 mx\r\n", "250 ok\r\n", "250 ok\r\n", "550 no such user\r\n"});
    Session s;
    s.to = "owner@example.org,nobody@example.org";
    s.cc = "";
    const Outcome o = run_session(peer.host(), s);
    EXPECT_EQ(o.stage, kHeader_);
    EXPECT_EQ(o.reason, "550 no such user");
    EXPECT_EQ(peer.received(), helo() + kMail + kRcpt + "RCPT TO:<nobody@example.org>\r\n");
  }
}

// Every step refused with a 4xx and with a 5xx reply: the session stops
// there, the reply is the reason, and nothing after that command is sent.
TEST_F(SmailTest, RefusalAtEveryStep) {
  const std::vector<std::string> wire = {"", helo(), kMail, kRcpt, kRcptCc, kData, kHeader + kBody + kEnd};
  const char *steps[] = {"greeting", "EHLO", "MAIL", "RCPT", "RCPT cc", "DATA", "end of data"};
  const int stage[] = {kNew, kHeader_, kHeader_, kHeader_, kHeader_, kHeader_, kSend};
  const char *refusals[] = {"421 4.3.2 service not available", "451 4.3.0 try again later", "450 4.2.1 mailbox busy",
                            "554 5.7.1 refused", "550 5.1.1 no such user"};
  for (int k = 0; k < 7; ++k) {
    for (const char *line : refusals) {
      SCOPED_TRACE(std::string(steps[k]) + " answered " + line);
      std::vector<std::string> script = good_replies();
      script.resize(static_cast<size_t>(k) + 1);
      script[static_cast<size_t>(k)] = std::string(line) + "\r\n";
      Peer peer(script);
      Outcome o = run_session(peer.host());
      EXPECT_EQ(o.stage, stage[k]);
      EXPECT_EQ(o.reason, line);
      std::string sent;
      for (int i = 0; i <= k; ++i) sent += wire[static_cast<size_t>(i)];
      EXPECT_EQ(peer.received(), sent);
      EXPECT_EQ(last_log(), std::string("Info:smail: got (") + line + ")");
    }
  }
}

// A server that offers PIPELINING gets MAIL, both RCPTs and DATA in one
// write and QUIT with the end of data: the bytes are those of the dialogue
// one command at a time. The replies are judged in order, and the first
// refusal ends the session with its line as the reason, as without
// PIPELINING; when DATA was taken all the same, the connection is closed
// without the end of data, so no message goes to the recipients taken.
TEST_F(SmailTest, PipelinedEnvelope) {
  const std::string ehlo = "250-mx\r\n250-SIZE 1000000\r\n250 PIPELINING\r\n";
  const std::string all = helo() + kMail + kRcpt + kRcptCc + kData;
  struct Row {
    const char *name;
    std::vector<std::string> script;  // after the greeting and the reply to EHLO
    int stage;
    std::string reason;
    std::string wire;  // after EHLO
    bool temporary;
  } rows[] = {
      {"everything taken",
       {"250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "221 bye\r\n"},
       kOk,
       "221 bye",
       kMail + kRcpt + kRcptCc + kData + kHeader + kBody + kEnd + kQuit,
       false},
      {"sender refused",
       {"550 5.7.1 sender refused\r\n", "503 5.5.1 need MAIL\r\n", "503 5.5.1 need MAIL\r\n",
        "554 5.5.1 no valid recipients\r\n"},
       kHeader_,
       "550 5.7.1 sender refused",
       kMail + kRcpt + kRcptCc + kData,
       false},
      {"copy recipient refused, DATA taken",
       {"250 ok\r\n", "250 ok\r\n", "550 5.1.1 no such user\r\n", "354 go\r\n"},
       kHeader_,
       "550 5.1.1 no such user",
       kMail + kRcpt + kRcptCc + kData,
       false},
      {"recipient deferred",
       {"250 ok\r\n", "451 4.3.0 try later\r\n", "250 ok\r\n", "354 go\r\n"},
       kHeader_,
       "451 4.3.0 try later",
       kMail + kRcpt + kRcptCc + kData,
       true},
      {"sender refused, then the server hangs up",
       {"550 5.7.1 go away\r\n", "<close>"},
       kHeader_,
       "550 5.7.1 go away",
       kMail + kRcpt + kRcptCc + kData,
       false},
      {"DATA refused",
       {"250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "554 5.5.0 no\r\n"},
       kHeader_,
       "554 5.5.0 no",
       kMail + kRcpt + kRcptCc + kData,
       false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> script = {"220 mx\r\n", ehlo};
    script.insert(script.end(), r.script.begin(), r.script.end());
    Peer peer(script);
    Outcome o = run_session(peer.host());
    EXPECT_EQ(o.stage, r.stage);
    EXPECT_EQ(o.reason, r.reason);
    EXPECT_EQ(o.temporary, r.temporary);
    EXPECT_EQ(peer.received(), helo() + r.wire);
  }
  auto l = log();
  EXPECT_NE(std::find(l.begin(), l.end(), "Info:smail: closing without the end of data (550 5.1.1 no such user)"),
            l.end());
}

// A server that does not know EHLO (500, 502 or 504) gets HELO and the
// message; any other refusal of EHLO ends the session.
TEST_F(SmailTest, HeloAfterEhloIsNotKnown) {
  const std::string helo_line = "HELO" + helo().substr(4);
  for (const char *no : {"500 5.5.1 what?", "502 5.5.2 not implemented", "504 5.5.4 no"}) {
    SCOPED_TRACE(no);
    std::vector<std::string> script = good_replies();
    script.insert(script.begin() + 1, std::string(no) + "\r\n");
    Peer peer(script);
    Outcome o = run_session(peer.host());
    EXPECT_EQ(o.stage, kOk);
    EXPECT_EQ(peer.received(), helo() + helo_line + kMail + kRcpt + kRcptCc + kData + kHeader + kBody + kEnd + kQuit);
    auto l = log();
    EXPECT_NE(std::find(l.begin(), l.end(), "Info:smail: EHLO not known (" + std::string(no) + "), HELO instead"),
              l.end());
  }
  Peer peer({"220 mx\r\n", "550 5.7.1 not you\r\n"});
  Outcome o = run_session(peer.host());
  EXPECT_EQ(o.stage, kHeader_);
  EXPECT_EQ(o.reason, "550 5.7.1 not you");
  EXPECT_EQ(peer.received(), helo());
}

// DATA goes on only with 354: any other reply, 2xx included, ends the
// session before a byte of the message is sent.
TEST_F(SmailTest, DataNeeds354) {
  struct Row {
    const char *name;
    const char *reply;
    const char *reason;
  } rows[] = {
      {"250", "250 ok", "Unexpected reply to DATA (250 ok)"},
      {"220", "220 hello", "Unexpected reply to DATA (220 hello)"},
      {"354 in continuation only", "354-go\r\n250 ok", "Unexpected reply to DATA (250 ok)"},
      {"no number", "go ahead", "go ahead"},
      {"451", "451 try later", "451 try later"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> script = good_replies();
    script.resize(6);
    script[5] = std::string(r.reply) + "\r\n";
    Peer peer(script);
    Outcome o = run_session(peer.host());
    EXPECT_EQ(o.stage, kHeader_);
    EXPECT_EQ(o.reason, r.reason);
    EXPECT_EQ(peer.received(), helo() + kMail + kRcpt + kRcptCc + kData);
  }
}

// A reply is read whole, and its last line is judged.
TEST_F(SmailTest, MultiLineAndMalformedReplies) {
  struct Row {
    const char *name;
    int step;  // index in the script
    const char *reply;
    int stage;
    const char *reason;
  } rows[] = {
      {"greeting of three lines", 0, "220-mx.example.org\r\n220-welcome\r\n220 ready\r\n", kOk, "221 bye"},
      {"EHLO reply of two lines", 1, "250-mx\r\n250 hello\r\n", kOk, "221 bye"},
      {"bare code as last line", 2, "250-a\r\n250\r\n", kOk, "221 bye"},
      {"end of data reply of two lines", 6, "250-queued\r\n250 as 42\r\n", kOk, "221 bye"},
      {"refusal after continuation", 3, "550-5.1.1 no such user\r\n550 5.1.1 go away\r\n", kHeader_,
       "550 5.1.1 go away"},
      {"2xx continuation, 5xx last line", 2, "250-fine\r\n550 not fine\r\n", kHeader_, "550 not fine"},
      {"no number", 2, "hello there\r\n", kHeader_, "hello there"},
      {"no number after continuation", 2, "250-a\r\nxyz\r\n", kHeader_, "xyz"},
      {"code without blank", 2, "250ok\r\n", kHeader_, "250ok"},
      {"two-digit code", 2, "25 ok\r\n", kHeader_, "25 ok"},
      {"leading blank", 2, " 250 ok\r\n", kHeader_, " 250 ok"},
      {"1xx", 1, "150 wait\r\n", kHeader_, "150 wait"},
      {"3xx outside DATA", 2, "354 go\r\n", kHeader_, "354 go"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> script = good_replies();
    script[static_cast<size_t>(r.step)] = r.reply;
    if (r.stage != kOk) script.resize(static_cast<size_t>(r.step) + 1);
    Peer peer(script);
    Outcome o = run_session(peer.host());
    EXPECT_EQ(o.stage, r.stage);
    EXPECT_EQ(o.reason, r.reason);
    if (r.stage == kOk) {
      // No reply was taken for the next command's: the whole dialogue ran.
      EXPECT_EQ(peer.received(), helo() + kMail + kRcpt + kRcptCc + kData + kHeader + kBody + kEnd + kQuit);
    }
  }
  // Each line of a reply is logged.
  std::vector<std::string> script = good_replies();
  script[0] = "220-one\r\n220 two\r\n";
  Peer p2(script);
  run_session(p2.host());
  auto l = log();
  EXPECT_NE(std::find(l.begin(), l.end(), "Info:smail: got (220-one)"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "Info:smail: open response 220 two"), l.end());
}

// A server cannot hold a reply open beyond its line limit or the read
// time-out, and a silent one is given up after the read time-out.
TEST_F(SmailTest, HostileReplies) {
  {
    std::string flood;
    for (int i = 0; i < 150; ++i) flood += "250-x\r\n";
    Peer peer({"220 mx\r\n", flood + "250 ok\r\n"});
    Outcome o = run_session(peer.host());
    EXPECT_EQ(o.stage, kHeader_);
    EXPECT_EQ(o.reason, "Reply of more than 100 lines");
    EXPECT_EQ(last_log(), "Info:smail: Reply of more than 100 lines");
    EXPECT_EQ(peer.received(), helo());
  }
  {
    Peer peer({"220 mx\r\n", "<trickle>"});
    Session s;
    s.after_new = [](Smail *m) { m->c->read_timeout = 1000; };
    auto t0 = Clock::now();
    Outcome o = run_session(peer.host(), s);
    EXPECT_LT(ms_since(t0), 4000);
    EXPECT_EQ(o.stage, kHeader_);
    EXPECT_EQ(o.reason, "Reply not complete after 1 seconds");
    EXPECT_EQ(peer.received(), helo());
  }
  {
    Peer peer({"220 mx\r\n"});  // then says nothing
    Session s;
    s.after_new = [](Smail *m) { m->c->read_timeout = 1000; };
    auto t0 = Clock::now();
    Outcome o = run_session(peer.host(), s);
    EXPECT_LT(ms_since(t0), 4000);
    EXPECT_EQ(o.stage, kHeader_);
    EXPECT_EQ(o.reason, std::strerror(EAGAIN));
    EXPECT_EQ(last_log(), "Info:smail: read failed (" + o.reason + ")");
  }
}

// One deadline bounds the whole session: a server that is silent, answers
// every step late or drips its replies byte by byte is given up within the
// deadline (plus scheduling slack), and the reason names the step that ran
// out of time. Without it each reply had a time-out of its own, so a slow
// server could hold the session for many times that.
TEST_F(SmailTest, SessionDeadlineNamesTheStep) {
  struct Row {
    const char *name;
    std::vector<std::string> script;
    int stage;
    std::string reason;
  };
  const std::vector<std::string> g = good_replies();
  const Row rows[] = {
      {"no greeting", {}, kNew, "no greeting within 1 s"},
      {"greeting dripped", {"<drip>220 mx ready\r\n"}, kNew, "no greeting within 1 s"},
      {"silent after the greeting", {g[0]}, kHeader_, "no reply to EHLO within 1 s"},
      {"every reply late",
       {"<after 400>" + g[0], "<after 400>" + g[1], "<after 400>" + g[2]},
       kHeader_,
       "no reply to MAIL within 1 s"},
      {"RCPT unanswered", {g[0], g[1], g[2]}, kHeader_, "no reply to RCPT within 1 s"},
      {"cc unanswered", {g[0], g[1], g[2], g[3]}, kHeader_, "no reply to RCPT within 1 s"},
      {"DATA unanswered", {g[0], g[1], g[2], g[3], g[4]}, kHeader_, "no reply to DATA within 1 s"},
      {"end of data unanswered", {g[0], g[1], g[2], g[3], g[4], g[5]}, kSend, "no reply to end of data within 1 s"},
      // Once the message is accepted, a late QUIT changes nothing.
      {"QUIT unanswered", {g[0], g[1], g[2], g[3], g[4], g[5], g[6]}, kOk, g[6].substr(0, 10)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Peer peer(row.script);
    Session s;
    s.timeout = 1;
    const auto t0 = Clock::now();
    Outcome o = run_session(peer.host(), s);
    const long long took = ms_since(t0);
    EXPECT_EQ(o.stage, row.stage);
    EXPECT_EQ(o.reason, row.reason);
    EXPECT_GE(took, row.stage == kOk ? 0 : 900);
    EXPECT_LT(took, 1900);
  }
}

// A connect that the server never completes (its accept queue is full, so
// the handshake is not answered) is bounded by the deadline too.
TEST_F(SmailTest, SessionDeadlineBoundsTheConnect) {
  int port = 0;
  int lfd = listen_loopback(&port);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(0, listen(lfd, 0));
  // Fill the accept queue with connections nobody accepts.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connect(f, reinterpret_cast<sockaddr *>(&a), sizeof a);
    fillers.push_back(f);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Session s;
  s.timeout = 1;
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const auto t0 = Clock::now();
  Outcome o = run_session(host, s);
  const long long took = ms_since(t0);
  for (int f : fillers) close(f);
  close(lfd);
  EXPECT_LT(took, 1900);
  EXPECT_EQ(o.stage, kNew);
  // Either the connect itself is held (the usual case) or it completes and
  // the greeting never comes; both end at the deadline with their step.
  EXPECT_TRUE(o.reason == "open (" + host + ") failed no connection within 1 s" || o.reason == "no greeting within 1 s")
      << o.reason;
}

// Once the end of data is accepted the mail is sent, whatever QUIT gets.
TEST_F(SmailTest, QuitFailureAfterAcceptedData) {
  struct Row {
    const char *name;
    const char *quit_reply;
    const char *logged;
  } rows[] = {
      {"close before answering QUIT", "<close>", "Connection was closed."},
      {"QUIT refused", "421 bye anyway\r\n", "421 bye anyway"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> script = good_replies();
    script[7] = r.quit_reply;
    Peer peer(script);
    Outcome o = run_session(peer.host());
    EXPECT_EQ(o.stage, kOk);
    EXPECT_EQ(o.reason, "250 queued");
    EXPECT_EQ(last_log(), std::string("Info:smail: QUIT failed (") + r.logged + "), the message was accepted");
    EXPECT_EQ(peer.received(), helo() + kMail + kRcpt + kRcptCc + kData + kHeader + kBody + kEnd + kQuit);
  }
}

// The server goes away in the middle: the read failure is the reason.
TEST_F(SmailTest, CloseInTheMiddle) {
  const int stage[] = {kNew, kHeader_, kHeader_, kHeader_, kHeader_, kHeader_, kSend};
  for (int k : {0, 3, 5, 6}) {
    SCOPED_TRACE(k);
    std::vector<std::string> script = good_replies();
    script.resize(static_cast<size_t>(k) + 1);
    script[static_cast<size_t>(k)] = "<close>";
    Peer peer(script);
    Outcome o = run_session(peer.host());
    EXPECT_EQ(o.stage, stage[k]);
    EXPECT_EQ(o.reason, "Connection was closed.");
    EXPECT_EQ(last_log(), "Info:smail: read failed (Connection was closed.)");
  }
}

TEST_F(SmailTest, ConnectionRefused) {
  int port = 0;
  int fd = listen_loopback(&port);
  close(fd);  // nothing listens there now
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string want = "open (" + host + ") failed " + std::strerror(ECONNREFUSED);
  Outcome o = run_session(host);
  EXPECT_EQ(o.stage, kNew);
  EXPECT_EQ(o.reason, want);
  EXPECT_EQ(last_log(), "Info:smail: " + want);
}

// Writes that fail: the channel's error is the reason. The header block,
// the message text and the end of data are collected after DATA and go out
// as one write, so a failure there is reported at the end of data.
struct Gate {
  int fd;
  int allow;  // writes let through before they start to fail
  int writes = 0;
};
int gate_write(void *p, const char *data, int len) {
  auto *g = static_cast<Gate *>(p);
  ++g->writes;
  if (g->allow-- > 0) return static_cast<int>(send(g->fd, data, static_cast<size_t>(len), MSG_NOSIGNAL));
  errno = EPIPE;
  return -1;
}

TEST_F(SmailTest, FailedWritesGiveTheChannelError) {
  const std::string broken = std::strerror(EPIPE);
  // Writes: EHLO, MAIL, RCPT, RCPT (cc), DATA, the message with its end,
  // QUIT.
  struct Row {
    const char *name;
    int allow;
    int stage;
    std::string reason;
    std::string wire;
    std::string logged;
    int writes;
  } rows[] = {
      {"EHLO", 0, kHeader_, "Sending EHLO failed (" + broken + ")", "",
       "Info:smail: Sending EHLO failed (" + broken + ")", 1},
      {"the message and its end", 5, kSend, "Sending end of data failed (" + broken + ")",
       helo() + kMail + kRcpt + kRcptCc + kData, "Info:smail: Sending end of data failed (" + broken + ")", 6},
      {"QUIT, after the message was accepted", 6, kOk, "250 queued",
       helo() + kMail + kRcpt + kRcptCc + kData + kHeader + kBody + kEnd,
       "Info:smail: QUIT failed (Sending QUIT failed (" + broken + ")), the message was accepted", 7},
      {"nothing fails", 100, kOk, "221 bye", helo() + kMail + kRcpt + kRcptCc + kData + kHeader + kBody + kEnd + kQuit,
       "Info:smail: got (221 bye)", 7},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Peer peer(good_replies());
    Gate g{-1, r.allow};
    Session s;
    s.after_new = [&g](Smail *m) {
      g.fd = m->c->sk;
      m->c->out_fn = gate_write;
      m->c->out_p1 = &g;
    };
    Outcome o = run_session(peer.host(), s);
    EXPECT_EQ(o.stage, r.stage);
    EXPECT_EQ(o.reason, r.reason);
    EXPECT_EQ(last_log(), r.logged);
    EXPECT_EQ(peer.received(), r.wire);
    EXPECT_EQ(g.writes, r.writes);
  }
  {
    // Many pieces of text are still one write, and a failed one is never
    // taken for success: every call before the end says 1 (the text was
    // collected), the end of data says 0 with the channel's error.
    Peer peer(good_replies());
    Gate g{-1, 5};
    Smail *m = nullptr;
    ASSERT_EQ(smail_new(&m, peer.host().c_str()), 1);
    g.fd = m->c->sk;
    m->c->out_fn = gate_write;
    m->c->out_p1 = &g;
    ASSERT_EQ(smail_header(m, kBounce, kFrom, kTo, kCc, "", kSubject), 1);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(smail_printf(m, "line %d\r\n", i), 1);
    EXPECT_EQ(g.writes, 5);
    EXPECT_EQ(smail_send(m), 0);
    EXPECT_EQ(g.writes, 6);
    EXPECT_STREQ(smail_error(m), ("Sending end of data failed (" + broken + ")").c_str());
    EXPECT_EQ(m->c->sk, -1);
    smail_close(&m);
    EXPECT_EQ(peer.received(), helo() + kMail + kRcpt + kRcptCc + kData);
  }
  for (const std::string &text : {kBody, std::string(20000, 'v') + "\r\n"}) {
    // The collected message that cannot be put in the output buffer (it
    // cannot grow): the end of data fails with the channel's reason, and
    // the work area is never run past, short text or long (QP) alike.
    SCOPED_TRACE(text.size());
    Peer peer(good_replies());
    Smail *m = nullptr;
    ASSERT_EQ(smail_new(&m, peer.host().c_str()), 1);
    ASSERT_EQ(smail_header(m, kBounce, kFrom, kTo, kCc, "", kSubject), 1);
    EXPECT_EQ(smail_printf(m, "%s", text.c_str()), 1);
    const int held = m->c->buffer_len;
    m->c->buffer_len = INT_MAX - 4;  // as if the buffer were full to its limit
    EXPECT_EQ(smail_send(m), 0);
    m->c->buffer_len = held;
    EXPECT_STREQ(smail_error(m), ("Sending end of data failed (" + std::string(std::strerror(ENOMEM)) + ")").c_str());
    EXPECT_EQ(smail_printf(m, "more\r\n"), 1);  // still collected, never sent
    smail_close(&m);
    // What was buffered before may have gone out, but never the end of
    // data: the server takes no message.
    const std::string got = peer.received();
    const std::string before = helo() + kMail + kRcpt + kRcptCc + kData;
    EXPECT_EQ(got.substr(0, before.size()), before);
    EXPECT_EQ(got.find("\r\n.\r\n", before.size() - 2), std::string::npos);
  }
}

// ---------------------------------------------------------------------
// Nothing from a value reaches the wire as a line break
// ---------------------------------------------------------------------

TEST_F(SmailTest, EnvelopeAddressWithLineBreakIsRefused) {
  const std::string evil = "owner@example.org>\r\nRCPT TO:<evil@example.org";
  const std::string lf = "a@example.org\nDATA";
  const std::string cr = "a@example.org\rQUIT";
  const std::string longaddr = std::string(1000, 'a');
  struct Row {
    const char *name;
    const char *envfrom, *to, *cc, *bcc;
    const char *reason;
  } rows[] = {
      {"to with CR LF", kBounce, evil.c_str(), "", "", "Envelope address with a line break refused"},
      {"cc with LF", kBounce, kTo, lf.c_str(), "", "Envelope address with a line break refused"},
      {"bcc with CR", kBounce, kTo, "", cr.c_str(), "Envelope address with a line break refused"},
      {"envfrom with LF", lf.c_str(), kTo, "", "", "Envelope address with a line break refused"},
      {"to of 1000 characters", kBounce, longaddr.c_str(), "", "",
       "Envelope address longer than 999 characters refused"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Peer peer(good_replies());
    Session s;
    s.envfrom = r.envfrom;
    s.to = r.to;
    s.cc = r.cc;
    s.bcc = r.bcc;
    Outcome o = run_session(peer.host(), s);
    EXPECT_EQ(o.stage, kHeader_);
    EXPECT_EQ(o.reason, r.reason);
    EXPECT_EQ(last_log(), std::string("Info:smail: ") + r.reason);
    EXPECT_EQ(peer.received(), "");
  }
}

TEST_F(SmailTest, HeaderValuesStayOnOneLine) {
  Peer peer(good_replies());
  Session s;
  s.from = "\"x\"\r\nBcc: evil@example.org <js@example.org>";
  s.subject = "one\rtwo\nthree\r\n\r\n.\r\nQUIT";
  Outcome o = run_session(peer.host(), s);
  EXPECT_EQ(o.stage, kOk);
  EXPECT_EQ(peer.received(), helo() + kMail + kRcpt + kRcptCc + kData +
                                 "From: \"x\"  Bcc: evil@example.org <js@example.org>\r\n"
                                 "Cc: cc@example.org\r\n"
                                 "Subject: one two three    .  QUIT\r\n"
                                 "To: owner@example.org\r\n" +
                                 k7bit + kBody + kEnd + kQuit);
}

// The fields after the notification's four: Reply-To when the caller set
// one, Date and Message-ID as the record keeps them, the caller's further
// fields, the MIME fields; a subject beyond ASCII, or one holding "=?", as
// encoded-words; the announced name in EHLO and in the Message-ID.
TEST_F(SmailTest, AddedHeaderFields) {
  std::vector<std::string> replies = good_replies();
  replies.erase(replies.begin() + 4);  // no cc
  Peer peer(replies);
  Smail *m = nullptr;
  ASSERT_EQ(smail_new(&m, peer.host().c_str()), 1);
  ncpy(m->host, "mail.example.org", sizeof m->host);
  ncpy(m->replyto, "\"J Smith\" <js@example.net>", sizeof m->replyto);
  m->extra = {{"Auto-Submitted", "auto-replied"}, {"X-Test", "a\r\nBcc: x@y"}};
  ASSERT_EQ(smail_header(m, kBounce, kFrom, kTo, "", "",
                         "Gr\xc3\xbc\xc3\x9f"
                         "e"),
            1);
  ASSERT_EQ(smail_printf(m, "%s", kBody.c_str()), 1);
  ASSERT_EQ(smail_send(m), 1);
  const std::string date = m->date, id = m->msgid;
  smail_close(&m);
  EXPECT_TRUE(
      std::regex_match(date, std::regex(R"([A-Z][a-z]{2}, \d{1,2} [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4})")))
      << date;
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(<\d{14}\.\d+\.[0-9a-f]{16}@mail\.example\.org>)"))) << id;
  EXPECT_EQ(peer.raw(), "EHLO mail.example.org\r\n" + kMail + kRcpt + kData +
                            "From: \"J Smith\" <js@example.org>\r\nSubject: =?UTF-8?B?R3LDvMOfZQ==?=\r\n"
                            "To: owner@example.org\r\nReply-To: \"J Smith\" <js@example.net>\r\n"
                            "Date: " +
                            date + "\r\nMessage-ID: " + id +
                            "\r\nAuto-Submitted: auto-replied\r\nX-Test: a  Bcc: x@y\r\n"
                            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                            "Content-Transfer-Encoding: 7bit\r\n\r\n" +
                            kBody + kEnd + kQuit);
}

// An ASCII subject that holds "=?" is encoded, so that a reader shows it as
// given instead of decoding the text as an encoded-word of its own.
TEST_F(SmailTest, SubjectThatLooksLikeAnEncodedWordIsEncoded) {
  std::vector<std::string> replies = good_replies();
  replies.erase(replies.begin() + 4);  // no cc
  Peer peer(replies);
  Smail *m = nullptr;
  ASSERT_EQ(smail_new(&m, peer.host().c_str()), 1);
  ASSERT_EQ(smail_header(m, kBounce, kFrom, kTo, "", "", "Re =?utf-8?q?=0D=0ABcc:_x?="), 1);
  ASSERT_EQ(smail_send(m), 1);
  smail_close(&m);
  const std::string raw = peer.raw();
  const size_t at = raw.find("\r\nSubject: ");
  ASSERT_NE(at, std::string::npos) << raw;
  const std::string line = raw.substr(at + 2, raw.find("\r\nTo: ") - at - 2);
  EXPECT_EQ(0u, line.find("Subject: =?UTF-8?B?")) << line;
  EXPECT_EQ(std::string::npos, line.find("=?utf-8?q?")) << line;
}

// A run without blanks that no line of 998 octets could hold after a
// folding blank is encoded (encoded-words split it); one that fits is not.
TEST_F(SmailTest, SubjectRunTooLongForALineIsEncoded) {
  for (const size_t len : {size_t(989), size_t(990)}) {
    SCOPED_TRACE(len);
    std::vector<std::string> replies = good_replies();
    replies.erase(replies.begin() + 4);  // no cc
    Peer peer(replies);
    Smail *m = nullptr;
    ASSERT_EQ(smail_new(&m, peer.host().c_str()), 1);
    const std::string subject = "Re: " + std::string(len, 'v');
    ASSERT_EQ(smail_header(m, kBounce, kFrom, kTo, "", "", subject.c_str()), 1);
    ASSERT_EQ(smail_send(m), 1);
    smail_close(&m);
    const std::string raw = peer.raw();
    size_t longest = 0;
    for (size_t at = 0; at < raw.size();) {
      const size_t e = raw.find("\r\n", at);
      longest = std::max(longest, (e == std::string::npos ? raw.size() : e) - at);
      at = e == std::string::npos ? raw.size() : e + 2;
    }
    EXPECT_LE(longest, 998u);
    EXPECT_EQ(len > 989, raw.find("Subject: =?UTF-8?B?") != std::string::npos);
  }
}

// A field longer than 78 characters is folded before a blank; unfolding
// gives the value back. A run without blanks cannot be folded.
TEST_F(SmailTest, LongHeaderFieldsAreFolded) {
  std::string subject;
  for (int i = 0; i < 300; ++i) subject += "word" + std::to_string(i) + " ";
  ASSERT_EQ(subject.size(), 2290u);
  const std::string solid(1200, 's');
  Peer peer(good_replies());
  Session s;
  s.subject = subject.c_str();
  s.from = solid.c_str();
  ASSERT_EQ(run_session(peer.host(), s).stage, kOk);
  const std::string got = peer.received();
  const size_t from = got.find("Subject: ");
  const size_t end = got.find("\r\nTo: ", from);  // Subject is followed by To
  ASSERT_NE(end, std::string::npos);
  std::string field = got.substr(from, end - from);
  size_t lines = 1;
  size_t start = 0;
  for (size_t eol; (eol = field.find("\r\n", start)) != std::string::npos; start = eol + 2) {
    EXPECT_LE(eol - start, 78u);
    EXPECT_GT(eol - start, 70u);     // folded close to the limit, not at every blank
    EXPECT_EQ(field[eol + 2], ' ');  // each fold is followed by the blank
    ++lines;
  }
  EXPECT_EQ(unfold(field), "Subject: " + subject);
  EXPECT_NE(got.find(kData + "From: " + solid + "\r\nCc: "), std::string::npos);
}

// Message text: every line end goes out as CR LF, every line start is
// dot-stuffed, long lines are split, and nothing is lost.
TEST_F(SmailTest, MessageTextOnTheWire) {
  const std::string x998(998, 'x');
  const std::string x997(997, 'x');
  const std::string e_acute = "\xc3\xa9";
  const std::string euro = "\xe2\x82\xac";
  std::string many;  // 60 lines of 99 characters in one call
  for (int i = 0; i < 60; ++i) many += std::string(99, static_cast<char>('a' + i % 26)) + "\n";
  std::string many_wire;
  for (int i = 0; i < 60; ++i) many_wire += std::string(99, static_cast<char>('a' + i % 26)) + "\r\n";
  struct Row {
    const char *name;
    std::vector<std::string> calls;
    std::string wire;  // what goes between the header block and QUIT
  } rows[] = {
      {"CR LF kept", {"a\r\nb\r\n"}, "a\r\nb\r\n.\r\n"},
      {"lone LF", {"a\nb\n"}, "a\r\nb\r\n.\r\n"},
      {"lone CR", {"a\rb\r"}, "a\r\nb\r\n.\r\n"},
      {"LF CR is two line ends", {"a\n\rb\r\n"}, "a\r\n\r\nb\r\n.\r\n"},
      {"CR LF split across calls", {"a\r", "\nb\r\n"}, "a\r\nb\r\n.\r\n"},
      {"CR ending a call, then other text", {"a\r", "b\r", "", "\n"}, "a\r\nb\r\n.\r\n"},
      {"lone LFs, then lone CRs, then CR LF",
       {"a\nb\n\nc\rd\r\re\r\nf"},
       "a\r\nb\r\n\r\nc\r\nd\r\n\r\ne\r\nf\r\n.\r\n"},
      {"single period line", {"x\r\n", ".\r\n", "y\r\n"}, "x\r\n..\r\ny\r\n.\r\n"},
      {"period first in the text", {".\r\n"}, "..\r\n.\r\n"},
      {"period starting a line", {".hidden\r\n"}, "..hidden\r\n.\r\n"},
      {"period inside a line", {"a.b\r\n", "c", ".d\r\n"}, "a.b\r\nc.d\r\n.\r\n"},
      {"end of data after a bare LF",
       {"a\n.\nMAIL FROM:<x@example.org>\n"},
       "a\r\n..\r\nMAIL FROM:<x@example.org>\r\n.\r\n"},
      {"end of data after a bare CR", {"a\r.\rQUIT\r"}, "a\r\n..\r\nQUIT\r\n.\r\n"},
      {"smuggling LF . CR LF", {"a\n.\r\nRSET\r\n"}, "a\r\n..\r\nRSET\r\n.\r\n"},
      {"no line end at the end", {"abc"}, "abc\r\n.\r\n"},
      {"empty text", {"", kBody}, kBody + ".\r\n"},
      {"998 characters", {x998 + "\r\n"}, x998 + "\r\n.\r\n"},
      {"several thousand characters in one call", {many}, many_wire + ".\r\n"},
      {"a format directive is text", {"100%s %n%d\r\n"}, "100%s %n%d\r\n.\r\n"},
  };
  // smail_write puts on the wire exactly what smail_printf("%s") does.
  for (const Row &r : rows)
    for (const bool raw : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (raw ? " (smail_write)" : " (smail_printf)"));
      Peer peer(good_replies());
      Session s;
      s.text = r.calls;
      s.raw = raw;
      Outcome o = run_session(peer.host(), s);
      EXPECT_EQ(o.stage, kOk);
      const std::string got = peer.received();
      const std::string head = helo() + kMail + kRcpt + kRcptCc + kData + kHeader;
      ASSERT_EQ(got.substr(0, head.size()), head);
      EXPECT_EQ(got.substr(head.size()), r.wire + kQuit);
    }
}

// The text as a receiver decodes a quoted-printable body: dot-stuffing
// undone, soft line breaks removed, =XX made the octet again.
std::string qp_decode(const std::string &wire) {
  std::string un;
  for (size_t p = 0; p < wire.size();) {
    if (wire.compare(p, 2, "..") == 0) ++p;
    const size_t e = wire.find("\r\n", p);
    const size_t end = e == std::string::npos ? wire.size() : e + 2;
    un.append(wire, p, end - p);
    p = end;
  }
  std::string out;
  for (size_t i = 0; i < un.size(); ++i) {
    if (un[i] != '=') {
      out += un[i];
    } else if (un.compare(i, 3, "=\r\n") == 0) {
      i += 2;
    } else {
      out += static_cast<char>(std::stoi(un.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

// Text that is not plain short-lined ASCII goes quoted-printable: every
// line of the wire within 76, long lines whole after decoding, and no
// visitor text can make a line of its own.
TEST_F(SmailTest, QuotedPrintableText) {
  const std::string x998(998, 'x');
  struct Row {
    const char *name;
    std::vector<std::string> calls;
    std::string text;  // what the receiver decodes
    std::string wire;  // when not empty: the exact body on the wire
  } rows[] = {
      {"999 characters", {x998 + "y\r\n"}, x998 + "y\r\n", ""},
      {"1000 characters over two calls", {x998, "yz\r\n"}, x998 + "yz\r\n", ""},
      {"3000 characters", {std::string(3000, 'q') + "\r\n"}, std::string(3000, 'q') + "\r\n", ""},
      {"a long line is not where a forged line starts",
       {std::string(989, 'a') + "name: Boss <boss@example.org>\r\n"},
       std::string(989, 'a') + "name: Boss <boss@example.org>\r\n",
       ""},
      {"period first in a long text", {"." + x998 + "\r\n.\r\n"}, "." + x998 + "\r\n.\r\n", ""},
      {"two-octet character", {"\xc3\xa9\r\n"}, "\xc3\xa9\r\n", "=C3=A9\r\n.\r\n"},
      {"letters, emoji, '=', a period line and a trailing blank",
       {"Gr\xc3\xbc\xc3\x9f"
        "e \xf0\x9f\x99\x82 a=b \r\n.\r\nFrom here\r\n"},
       "Gr\xc3\xbc\xc3\x9f"
       "e \xf0\x9f\x99\x82 a=b \r\n.\r\nFrom here\r\n",
       "Gr=C3=BC=C3=9Fe =F0=9F=99=82 a=3Db=20\r\n=2E\r\n=46rom here\r\n.\r\n"},
      {"bare line ends made CR LF first",
       {"\xc3\xa9\n.\rQUIT"},
       "\xc3\xa9\r\n.\r\nQUIT\r\n",
       "=C3=A9\r\n=2E\r\nQUIT\r\n.\r\n"},
      // Longer than the piece the encoder takes at once: the pieces join
      // without a break, and "From " and a trailing blank are judged on
      // the whole line wherever the pieces end.
      {"a line of 50000 characters in pieces",
       {std::string(16383, 'a') + "=" + std::string(16383, 'b') + "\r\n" + std::string(15, 'c'),
        std::string(20000, 'd') + " \r\n"},
       std::string(16383, 'a') + "=" + std::string(16383, 'b') + "\r\n" + std::string(15, 'c') +
           std::string(20000, 'd') + " \r\n",
       ""},
  };
  for (const Row &r : rows)
    for (const bool raw : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (raw ? " (smail_write)" : " (smail_printf)"));
      Peer peer(good_replies());
      Session s;
      s.text = r.calls;
      s.raw = raw;
      ASSERT_EQ(run_session(peer.host(), s).stage, kOk);
      const std::string got = peer.received();
      const std::string head = helo() + kMail + kRcpt + kRcptCc + kData +
                               "From: \"J Smith\" <js@example.org>\r\nCc: cc@example.org\r\n"
                               "Subject: Form\r\nTo: owner@example.org\r\n" +
                               kQp;
      ASSERT_EQ(got.substr(0, head.size()), head);
      ASSERT_GE(got.size(), head.size() + kEnd.size() + kQuit.size());
      const std::string body = got.substr(head.size(), got.size() - head.size() - kQuit.size());
      if (!r.wire.empty()) {
        EXPECT_EQ(body, r.wire);
      }
      ASSERT_EQ(body.substr(body.size() - 3), kEnd);
      const std::string text = body.substr(0, body.size() - 3);
      EXPECT_EQ(qp_decode(text), r.text);
      size_t start = 0;
      for (size_t eol; (eol = text.find("\r\n", start)) != std::string::npos; start = eol + 2) {
        EXPECT_LE(eol - start, 76u) << "line at " << start;
        EXPECT_NE(text[start], '.') << "a line of text starting with a period";
      }
    }
}

TEST_F(SmailTest, BareLineFeedIsLoggedAndDebugLineStaysOneLine) {
  Peer peer(good_replies());
  Session s;
  s.text = {"first\nsecond\r\n", std::string(150, 'z')};
  run_session(peer.host(), s);
  auto l = log();
  EXPECT_NE(std::find(l.begin(), l.end(), "Info:smail line termination MUST be crlf only found LF"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "dbg:smail_printf (first)"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "dbg:smail_printf (" + std::string(100, 'z') + ")"), l.end());
}

// The probe of a settings check: the way to the server up to the login,
// then RSET and QUIT, no envelope and no message; each step reported with
// the server's words, and the first refusal ends it there.
TEST_F(SmailTest, ProbeTakesEveryStepButTheMessage) {
  struct Row {
    const char *name;
    std::vector<std::string> script;
    std::string sent;
    std::vector<std::string> steps;  // "<step> <ok>: <text>"
    int result;
  };
  const std::string ehlo = "250-mx\r\n250-PIPELINING\r\n250 AUTH PLAIN\r\n";
  const Row rows[] = {
      {"every step passes",
       {"220 mx ready\r\n", ehlo, "250 2.0.0 reset\r\n", "221 bye\r\n"},
       helo() + "RSET\r\nQUIT\r\n",
       {"connect 1: connected to HOST", "greeting 1: 220 mx ready",
        "EHLO 1: 250 AUTH PLAIN (offers: PIPELINING AUTH PLAIN)", "RSET 1: 250 2.0.0 reset", "QUIT 1: 221 bye"},
       1},
      {"a server without EHLO gets HELO",
       {"220 mx\r\n", "502 no\r\n", "250 mx\r\n", "250 ok\r\n", "221 bye\r\n"},
       helo() + "HELO" + helo().substr(4) + "RSET\r\nQUIT\r\n",
       {"connect 1: connected to HOST", "greeting 1: 220 mx", "HELO 1: 250 mx", "RSET 1: 250 ok", "QUIT 1: 221 bye"},
       1},
      {"a refused greeting ends it",
       {"554 no service here\r\n"},
       "",
       {"connect 1: connected to HOST", "greeting 0: 554 no service here"},
       0},
      {"a refused RSET fails the probe",
       {"220 mx\r\n", "250 mx\r\n", "502 5.5.1 no RSET\r\n"},
       helo() + "RSET\r\n",
       {"connect 1: connected to HOST", "greeting 1: 220 mx", "EHLO 1: 250 mx (offers no PIPELINING, STARTTLS or AUTH)",
        "RSET 0: 502 5.5.1 no RSET"},
       0},
      {"QUIT unanswered within a second is reported, the probe still passes",
       {"220 mx\r\n", "250 mx\r\n", "250 ok\r\n"},
       helo() + "RSET\r\nQUIT\r\n",
       {"connect 1: connected to HOST", "greeting 1: 220 mx", "EHLO 1: 250 mx (offers no PIPELINING, STARTTLS or AUTH)",
        "RSET 1: 250 ok", "QUIT 0: Resource temporarily unavailable"},
       1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    Peer peer(row.script);
    SmailOpts o;
    o.hold = 1;
    o.timeout = 10;
    Smail *m = nullptr;
    ASSERT_EQ(smail_new_opts(&m, peer.host().c_str(), &o), 1);
    std::vector<std::string> steps;
    const int r = smail_probe(m, [&](const char *step, int ok, const char *text) {
      std::string t = text;
      const size_t at = t.find(peer.host());
      if (at != std::string::npos) t.replace(at, peer.host().size(), "HOST");
      steps.push_back(std::string(step) + " " + std::to_string(ok) + ": " + t);
    });
    EXPECT_EQ(row.result, r);
    EXPECT_EQ(row.steps, steps);
    // Nothing can be sent through a probed session.
    EXPECT_EQ(0, smail_header(m, kBounce, kFrom, kTo, "", "", kSubject));
    smail_close(&m);
    EXPECT_EQ(row.sent, peer.received());
  }
  // A login without TLS is refused before anything is sent.
  Peer peer({"220 mx\r\n"});
  SmailOpts o;
  o.hold = 1;
  o.user = "u";
  o.password = "secret";
  Smail *m = nullptr;
  ASSERT_EQ(smail_new_opts(&m, peer.host().c_str(), &o), 1);
  std::vector<std::string> steps;
  EXPECT_EQ(0, smail_probe(m, [&](const char *step, int ok, const char *text) {
              steps.push_back(std::string(step) + " " + std::to_string(ok) + ": " + text);
            }));
  ASSERT_EQ(3u, steps.size());
  EXPECT_EQ("AUTH 0: Login refused: smtp_user needs smtp_tls starttls or tls", steps[2]);
  smail_close(&m);
  EXPECT_EQ("", peer.received());
}

TEST_F(SmailTest, CallsOutOfOrderAndClose) {
  Smail *m = nullptr;
  EXPECT_EQ(smail_close(&m), 1);  // nothing to release
  EXPECT_STREQ(smail_error(nullptr), "No mail session");

  Peer peer({"554 go away\r\n"});
  ASSERT_EQ(smail_new(&m, peer.host().c_str()), 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(smail_header(m, kBounce, kFrom, kTo, "", "", kSubject), 0);
  EXPECT_EQ(smail_printf(m, "x\r\n"), 0);
  EXPECT_EQ(smail_send(m), 0);
  EXPECT_STREQ(smail_error(m), "554 go away");
  EXPECT_EQ(smail_close(&m), 1);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(peer.received(), "");
}

TEST_F(SmailTest, HeldMessageBuiltWithoutSendingThenSentElsewhere) {
  // A held session connects nowhere: the message is made whole by
  // smail_build, kept, and sent by a second session that is given it.
  Listener none(Listener::kBoundOnly);  // nothing may connect while building
  SmailOpts o;
  o.hold = 1;
  Smail *m = nullptr;
  ASSERT_EQ(smail_new_opts(&m, none.host().c_str(), &o), 1);
  EXPECT_EQ(smail_build(m), 0) << "nothing to build before the header";
  ASSERT_EQ(smail_header(m, kBounce, kFrom, kTo, kCc, "", kSubject), 1);
  EXPECT_EQ(smail_held(m), nullptr);
  ASSERT_EQ(smail_printf(m, "%s", "email: js@example.org\n.dot line\nno end"), 1);
  ASSERT_EQ(smail_build(m), 1) << smail_error(m);
  EXPECT_EQ(smail_build(m), 1) << "building twice changes nothing";
  ASSERT_NE(smail_held(m), nullptr);
  const SmailMessage kept = *smail_held(m);
  EXPECT_EQ(kept.from, kBounce);
  EXPECT_EQ(kept.rcpts, (std::vector<std::string>{kTo, kCc}));
  EXPECT_EQ(masked(kept.data), kHeader + "email: js@example.org\r\n..dot line\r\nno end");
  EXPECT_EQ(smail_printf(m, "more"), 0) << "the text is closed once built";
  EXPECT_EQ(smail_close(&m), 1);

  Peer peer(good_replies());
  ASSERT_EQ(smail_new_opts(&m, peer.host().c_str(), &o), 1);
  ASSERT_EQ(smail_hold_message(m, kept), 1);
  EXPECT_EQ(smail_send(m), 1) << smail_error(m);
  EXPECT_EQ(smail_close(&m), 1);
  EXPECT_EQ(peer.received(), helo() + kMail + kRcpt + kRcptCc + kData + kHeader +
                                 "email: js@example.org\r\n..dot line\r\nno end\r\n" + kEnd + kQuit);

  // Not held: nothing to build (the text goes to the server as it comes).
  Peer plain(good_replies());
  ASSERT_EQ(smail_new(&m, plain.host().c_str()), 1);
  ASSERT_EQ(smail_header(m, kBounce, kFrom, kTo, kCc, "", kSubject), 1);
  EXPECT_EQ(smail_build(m), 0);
  EXPECT_EQ(smail_close(&m), 1);
}

// ---------------------------------------------------------------------
// An HTML alternative and attachments
// ---------------------------------------------------------------------

// mask_boundaries - the random boundaries of a message as <M> (mixed) and
// <A> (alternative), each checked for mime_boundary's shape.
std::string mask_boundaries(std::string s) {
  s = std::regex_replace(s, std::regex("=_pv_[0-9a-f]{32}m"), "<M>");
  return std::regex_replace(s, std::regex("=_pv_[0-9a-f]{32}a"), "<A>");
}

// The structure on the wire: the parts in order, each delimiter with the
// CR LF before it, the text still dot-stuffed, the file in base64.
TEST_F(SmailTest, HtmlAndAttachmentOnTheWire) {
  pvtest::write_file(dir_.file("note.txt"), "Zo\xC3\xAB\n");
  Peer peer(good_replies());
  Session s;
  s.text = {"email: js@example.org\r\n.\r\n"};
  const std::string note = dir_.file("note.txt");
  s.extra = [&note](Smail *m) {
    return smail_html(m, "<p>Hi</p>", 9) && smail_attach(m, note.c_str(), "note.txt", "text/plain; charset=UTF-8");
  };
  Outcome o = run_session(peer.host(), s);
  ASSERT_EQ(o.stage, kOk) << o.reason;
  const std::string head =
      "From: \"J Smith\" <js@example.org>\r\nCc: cc@example.org\r\nSubject: Form\r\nTo: owner@example.org\r\n"
      "Date: <date>\r\nMessage-ID: <id>\r\n";
  EXPECT_EQ(mask_boundaries(peer.received()),
            helo() + kMail + kRcpt + kRcptCc + kData + head +
                "MIME-Version: 1.0\r\n"
                "Content-Type: multipart/mixed;\r\n boundary=\"<M>\"\r\n\r\n"
                "--<M>\r\n"
                "Content-Type: multipart/alternative;\r\n boundary=\"<A>\"\r\n\r\n"
                "--<A>\r\n"
                "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
                "email: js@example.org\r\n..\r\n"
                "\r\n--<A>\r\n"
                "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
                "<p>Hi</p>"
                "\r\n--<A>--"
                "\r\n--<M>\r\n"
                "Content-Type: text/plain; charset=UTF-8; name=\"note.txt\"\r\n"
                "Content-Disposition: attachment; filename=\"note.txt\"\r\n"
                "Content-Transfer-Encoding: base64\r\n\r\n"
                "Wm/Dqwo="
                "\r\n--<M>--\r\n" +
                kEnd + kQuit);
  // Only an HTML alternative: one multipart/alternative.
  Peer alt(good_replies());
  s.extra = [](Smail *m) { return smail_html(m, "<p>Hi</p>\r\n", 11) == 1; };
  ASSERT_EQ(run_session(alt.host(), s).stage, kOk);
  EXPECT_EQ(mask_boundaries(alt.received()),
            helo() + kMail + kRcpt + kRcptCc + kData + head +
                "MIME-Version: 1.0\r\n"
                "Content-Type: multipart/alternative;\r\n boundary=\"<A>\"\r\n\r\n"
                "--<A>\r\n"
                "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
                "email: js@example.org\r\n..\r\n"
                "\r\n--<A>\r\n"
                "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
                "<p>Hi</p>\r\n"
                "\r\n--<A>--\r\n" +
                kEnd + kQuit);
}

TEST_F(SmailTest, AttachmentsThatCannotBeTaken) {
  mkdir(dir_.file("a-directory").c_str(), 0700);
  const struct {
    const char *name;
    std::string path;
    std::string reason;
  } rows[] = {
      {"missing", dir_.file("gone.pdf"),
       "Attachment (" + dir_.file("gone.pdf") + ") could not be opened: No such file or directory"},
      {"a directory", dir_.file("a-directory"), "Attachment (" + dir_.file("a-directory") + ") could not be opened: "},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    Peer peer(good_replies());
    Session s;
    s.extra = [&row](Smail *m) { return smail_attach(m, row.path.c_str(), "x.pdf", "application/pdf") == 1; };
    Outcome o = run_session(peer.host(), s);
    EXPECT_EQ(o.stage, kPrintf);
    EXPECT_EQ(o.reason.substr(0, row.reason.size()), row.reason);
    EXPECT_FALSE(o.temporary);
  }
  // Outside the data, or where the caller writes the headers itself.
  pvtest::write_file(dir_.file("x.pdf"), "%PDF-");
  Smail *m = nullptr;
  Peer peer(good_replies());
  ASSERT_EQ(smail_new(&m, peer.host().c_str()), 1);
  EXPECT_EQ(smail_attach(m, dir_.file("x.pdf").c_str(), "x.pdf", ""), 0);
  EXPECT_EQ(smail_html(m, "<p>", 3), 0);
  m->addheaders = 1;
  ASSERT_EQ(smail_header(m, kBounce, kFrom, kTo, kCc, "", kSubject), 1);
  EXPECT_EQ(smail_attach(m, dir_.file("x.pdf").c_str(), "x.pdf", ""), 0);
  EXPECT_EQ(smail_html(m, "<p>", 3), 0);
  smail_close(&m);
}

// ---------------------------------------------------------------------
// A real SMTP server
// ---------------------------------------------------------------------

class SmailServerTest : public SmailTest {
 protected:
  void SetUp() override {
    SmailTest::SetUp();
    mkdir(dir_.file("mail").c_str(), 0700);
    mta_ = std::make_unique<pvtest::CaptureServer>(dir_.file("mail"));
    ASSERT_GT(mta_->port(), 0) << "smtp_capture.py did not start";
  }
  void TearDown() override {
    mta_.reset();
    SmailTest::TearDown();
  }
  std::string stored(int n) { return masked(pvtest::read_file(dir_.file("mail/msg" + std::to_string(n) + ".eml"))); }
  std::unique_ptr<pvtest::CaptureServer> mta_;
};

TEST_F(SmailServerTest, StoredEnvelopeHeadersAndBody) {
  std::string long_line;
  for (int i = 0; i < 3000; ++i) long_line += static_cast<char>('a' + i % 26);
  std::string big;  // several thousand characters in one call
  for (int i = 0; i < 50; ++i) big += "line " + std::to_string(i) + " " + std::string(90, 'w') + "\r\n";
  Session s;
  s.bcc = "hidden@example.org";
  s.text = {
      "email: js@example.org\r\n",   "message: --MULTI-LINE-FIELD--\r\nHello\r\n.\r\n..two\r\nWorld\r\n--EOR--\r\n",
      "long: " + long_line + "\r\n", big,
      "name: J Smith\r\n",
  };
  Outcome o = run_session(mta_->host(), s);
  ASSERT_EQ(o.stage, kOk) << o.reason;
  // The long line makes the text quoted-printable; it decodes to exactly
  // what was written.
  const std::string head =
      "MAIL FROM:<bounce@example.org>\n"
      "RCPT TO:<owner@example.org>\nRCPT TO:<cc@example.org>\nRCPT TO:<hidden@example.org>\n"
      "\nFrom: \"J Smith\" <js@example.org>\r\nCc: cc@example.org\r\nSubject: Form\r\n"
      "To: owner@example.org\r\n" +
      kQp;
  const std::string msg = stored(1);
  ASSERT_EQ(msg.substr(0, head.size()), head);
  std::string all;
  for (const std::string &t : s.text) all += t;
  EXPECT_EQ(qp_decode(msg.substr(head.size())), all);
  EXPECT_EQ(o.reason, "221 Bye");
}

// A From text of 998 characters makes a 1004-octet line, beyond what the
// server takes; folded, it is accepted and unfolds to the same text.
TEST_F(SmailServerTest, LongFromIsFoldedAndAccepted) {
  std::string name;
  while (name.size() < 970) name += "Namepart ";
  const std::string from = "\"" + name.substr(0, 970) + "\" <js@example.org>";
  std::string from998 = from + std::string(998 - from.size(), 'x');
  ASSERT_EQ(from998.size(), 998u);
  Session s;
  s.from = from998.c_str();
  Outcome o = run_session(mta_->host(), s);
  ASSERT_EQ(o.stage, kOk) << o.reason;
  std::string msg = stored(1);
  const size_t a = msg.find("From: ");
  const size_t b = msg.find("\r\nCc: ", a);
  ASSERT_NE(b, std::string::npos);
  std::string field = msg.substr(a, b - a);
  EXPECT_NE(field.find("\r\n "), std::string::npos);
  EXPECT_EQ(unfold(field), "From: " + from998);
}

TEST_F(SmailServerTest, EmptyCcAndUnendedText) {
  Session s;
  s.cc = "";
  s.text = {"only: one line without an end"};
  Outcome o = run_session(mta_->host(), s);
  ASSERT_EQ(o.stage, kOk) << o.reason;
  EXPECT_EQ(stored(1),
            "MAIL FROM:<bounce@example.org>\nRCPT TO:<owner@example.org>\n\n"
            "From: \"J Smith\" <js@example.org>\r\nSubject: Form\r\nTo: owner@example.org\r\n" +
                k7bit + "only: one line without an end\r\n");
}

// The header block and text are written without replies in between; with
// Nagle's algorithm and the server's delayed acknowledgement each mail
// would stall about 40 ms. A bounded loop of mails shows the time per mail.
TEST_F(SmailServerTest, NoStallPerMail) {
  if (pvtest::kSanitized) GTEST_SKIP() << "a time under the address sanitizer says nothing of the program";
  constexpr int kMails = 20;
  Session s;
  s.text = {"email: js@example.org\r\n", "message: --MULTI-LINE-FIELD--\r\nHello\r\nWorld\r\n--EOR--\r\n",
            "name: J Smith\r\n"};
  const double per_mail =
      pvtest::ms_per_run_best(3, kMails, 35.0, [&] { return run_session(mta_->host(), s).stage == kOk; });
  ASSERT_GE(per_mail, 0) << "a session failed";
  std::printf("smail: %.1f ms per mail over %d mails (best round)\n", per_mail, kMails);
  EXPECT_LT(per_mail, 35.0);  // with the stall it is above 45
}

// The files arrive byte for byte and under their names, as Python's email
// package reads them: a large file in several pieces, one of exactly one
// piece, an empty one, names beyond ASCII and long enough for RFC 2231
// continuations; the text and the HTML decode to what was written.
TEST_F(SmailServerTest, AttachmentsArriveByteForByte) {
  std::string big = "%PDF-1.7\n";
  for (int i = 0; big.size() < 200001; ++i) big += static_cast<char>((i * 2654435761u) >> 24);
  std::string exact(57 * 1024, '\0');
  for (size_t i = 0; i < exact.size(); ++i) exact[i] = static_cast<char>(i % 251);
  pvtest::write_file(dir_.file("big"), big);
  pvtest::write_file(dir_.file("exact"), exact);
  pvtest::write_file(dir_.file("empty"), "");
  const std::string big_name =
      "M\xC3\xBCller Lebenslauf mit einem sehr langen Namen, der Fortsetzungszeilen braucht \xE2\x82\xAC.pdf";
  const std::string html =
      "<p>Gr\xC3\xBC\xC3\x9F"
      "e</p>\r\n";
  Session s;
  s.text = {"email: js@example.org\r\n.\r\n..\r\nlast\r\n"};
  s.extra = [&](Smail *m) {
    return smail_html(m, html.data(), html.size()) &&
           smail_attach(m, dir_.file("big").c_str(), big_name.c_str(), "application/pdf") &&
           smail_attach(m, dir_.file("exact").c_str(), "exact \"one piece\".bin", "") &&
           smail_attach(m, dir_.file("empty").c_str(), "empty.txt", "text/plain; charset=UTF-8");
  };
  Outcome o = run_session(mta_->host(), s);
  ASSERT_EQ(o.stage, kOk) << o.reason;
  mkdir(dir_.file("parts").c_str(), 0700);
  const pvtest::MailParts p = pvtest::mail_parts(dir_.file("mail/msg1.eml"), dir_.file("parts"));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.defects, "none");
  EXPECT_EQ(p.structure,
            "multipart/mixed(multipart/alternative(text/plain,text/html),application/pdf,application/octet-stream,"
            "text/plain)");
  ASSERT_EQ(p.parts.size(), 5u);
  EXPECT_EQ(p.parts[0].data, s.text[0]);
  EXPECT_EQ(p.parts[1].data, html);
  EXPECT_EQ(p.parts[2].filename, big_name);
  EXPECT_TRUE(p.parts[2].data == big) << "the large file differs";
  EXPECT_EQ(p.parts[3].filename, "exact \"one piece\".bin");
  EXPECT_TRUE(p.parts[3].data == exact) << "the file of one piece differs";
  EXPECT_EQ(p.parts[4].filename, "empty.txt");
  EXPECT_EQ(p.parts[4].data, "");
  // Every line of the message keeps to 78 octets, but the base64 of 76.
  for (const std::string &l : pvtest::read_lines(dir_.file("mail/msg1.eml"))) EXPECT_LE(l.size(), 79u) << l;
}

// A held session's message is whole, attachments and all: kept when the
// server can't be reached, it is sent later as it was kept.
TEST_F(SmailServerTest, HeldMessageCarriesItsAttachments) {
  std::string photo = "\x89PNG\r\n\x1A\n";
  for (int i = 0; photo.size() < 70000; ++i) photo += static_cast<char>(i * 31);
  pvtest::write_file(dir_.file("photo"), photo);
  pvtest::Listener refused(pvtest::Listener::kBoundOnly);
  SmailOpts held;
  held.hold = 1;
  Smail *m = nullptr;
  ASSERT_EQ(smail_new_opts(&m, refused.host().c_str(), &held), 1);
  ASSERT_EQ(smail_header(m, kBounce, kFrom, kTo, "", "", kSubject), 1);
  ASSERT_EQ(smail_printf(m, "email: js@example.org\r\n"), 1);
  ASSERT_EQ(smail_attach(m, dir_.file("photo").c_str(), "Fot\xC3\xB6.png", "image/png"), 1);
  EXPECT_EQ(smail_send(m), 0);
  EXPECT_EQ(smail_temporary(m), 1);
  ASSERT_NE(smail_held(m), nullptr);
  const SmailMessage kept = *smail_held(m);
  smail_close(&m);
  unlink(dir_.file("photo").c_str());  // the message needs the file no more

  ASSERT_EQ(smail_new_opts(&m, mta_->host().c_str(), &held), 1);
  ASSERT_EQ(smail_hold_message(m, kept), 1);
  ASSERT_EQ(smail_send(m), 1) << smail_error(m);
  smail_close(&m);
  mkdir(dir_.file("parts").c_str(), 0700);
  const pvtest::MailParts p = pvtest::mail_parts(dir_.file("mail/msg1.eml"), dir_.file("parts"));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.defects, "none");
  EXPECT_EQ(p.structure, "multipart/mixed(text/plain,image/png)");
  ASSERT_EQ(p.parts.size(), 2u);
  EXPECT_EQ(p.parts[1].filename, "Fot\xC3\xB6.png");
  EXPECT_TRUE(p.parts[1].data == photo);
}

}  // namespace
