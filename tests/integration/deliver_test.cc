// The deliveries through the whole program: with `deliver after` the visitor
// has the whole answer while the mail server has not even greeted (a relay,
// tests/support/slow_proxy.py, holds the server until the test lets it
// speak), and the same process, on its own, sends the mail afterwards; a
// failure stays queued for -flush with the backoff; the delivering process
// killed at any instant loses nothing; webhooks are queued after the record
// and sent after the answer, signed (checked by the receiver's own code,
// tests/support/webhook_receiver.py), retried and given up as their
// receivers answer. Loopback only; every process is stopped by its id and
// every wait is bounded.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cgi_support.h"
#include "testutil.h"

namespace {

using cgitest::CgiDir;
using cgitest::kHeader;
using cgitest::RefusedPort;
using cgitest::sent_page;
using Clock = std::chrono::steady_clock;

constexpr const char *kSecret = "whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw";

std::vector<std::string> files(const std::string &dir, const std::string &ending) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n[0] != '.' && n.size() > ending.size() && n.compare(n.size() - ending.size(), ending.size(), ending) == 0) {
        out.push_back(n);
      }
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// wait_until - polls `done` every 10 ms for at most ms; whether it came.
bool wait_until(const std::function<bool()> &done, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// alive - whether the process runs: a zombie (ended, not yet reaped by
// whoever took it over) has let go of everything and counts as ended.
bool alive(long pid) {
  if (pid <= 0) return false;
  const std::string s = pvtest::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = s.rfind(')');
  if (close == std::string::npos || close + 2 >= s.size()) return kill(static_cast<pid_t>(pid), 0) == 0;
  return s[close + 2] != 'Z' && s[close + 2] != 'X';
}

// The process a run left to deliver, from its log line (0: none).
long delivering_pid(const std::string &log, size_t from = 0) {
  const std::string mark = "deliver: after the answer in process ";
  const size_t at = log.find(mark, from);
  return at == std::string::npos ? 0 : std::atol(log.c_str() + at + mark.size());
}

// A field of /proc/<pid>/stat (1: the pid, 6: the session).
long stat_field(long pid, int n) {
  const std::string s = pvtest::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  size_t at = close + 2;  // the state
  for (int i = 3; i < n && at != std::string::npos; ++i) at = s.find(' ', at) + 1;
  return std::atol(s.c_str() + at);
}

std::string head_value(const std::string &text, const std::string &key) {
  const size_t at = text.find("\n" + key + " ");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  return text.substr(from, text.find('\n', from) - from);
}

// make_due - the queue file at path tried again at the next flush.
void make_due(const std::string &path) {
  std::string t = pvtest::read_file(path);
  const size_t at = t.find("\nnext ");
  ASSERT_NE(at, std::string::npos);
  t.replace(at, t.find('\n', at + 1) - at, "\nnext 0");
  pvtest::write_file(path, t);
}

// The message part of a stored mail (after the envelope and empty line).
std::string stored_data(const std::string &path) {
  const std::string t = pvtest::read_file(path);
  const size_t d = t.find("\n\n");
  return d == std::string::npos ? "" : t.substr(d + 2);
}

class Deliver : public ::testing::Test {
 protected:
  std::string qdir() const { return d_.work() + "/postvane.queue"; }
  std::string log() const { return pvtest::read_file(d_.log()); }
  pvtest::RunResult flush() const {
    pvtest::RunOptions o;
    o.args = {"-flush"};
    o.env = {"PATH=/usr/bin:/bin"};
    o.cwd = d_.path();
    o.no_stdin = true;
    o.timeout_ms = 60000;
    return pvtest::run(pvtest::cgi_path(), o);
  }
  // Waits until the delivering process of the last run has ended.
  bool delivered_all(int ms = 30000) {
    const std::string l = log();
    const std::string mark = "deliver: after the answer in process ";
    const size_t at = l.rfind(mark);
    if (at == std::string::npos) return false;
    const long pid = std::atol(l.c_str() + at + mark.size());
    return wait_until([&] { return !alive(pid); }, ms);
  }
  // The certificates of tests/support/make_certs.sh, made once.
  static const std::string &certs() {
    static pvtest::TempDir *dir = [] {
      auto *d = new pvtest::TempDir;
      const std::string cmd = "bash " + pvtest::source_dir() + "/tests/support/make_certs.sh " + d->path();
      if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "make_certs.sh failed (needs openssl)";
      return d;
    }();
    static const std::string path = dir->path();
    return path;
  }
  // The webhook settings for a receiver on loopback with the test CA.
  std::string webhook_settings(const std::string &url, const std::string &extra = "") {
    const std::string secret = d_.path() + "/webhook.secret";
    pvtest::write_file(secret, std::string(kSecret) + "\n");
    chmod(secret.c_str(), 0600);
    return "webhook " + url + "\nwebhook_secret_file " + secret + "\nwebhook_ca_file " + certs() +
           "/ca.pem\nwebhook_allow_private localhost\n" + extra;
  }

  CgiDir d_;
};

TEST_F(Deliver, TheVisitorHasTheAnswerBeforeTheMailServerGreets) {
  pvtest::TempDir mail, gate;
  pvtest::CaptureServer server(mail.path());
  ASSERT_TRUE(server.ok());
  const std::string open_gate = gate.file("open");
  pvtest::CaptureServer held(std::to_string(server.port()), {"--gate", open_gate, "--log", gate.file("proxy.log")},
                             "slow_proxy.py");
  ASSERT_TRUE(held.ok());
  d_.default_ini(held.host(), "deliver after\n");

  const pvtest::RunResult r = d_.post("email=v%40example.net&name=Jo&message=Hello");
  // run() returns once standard output and standard error are closed on the
  // program's side and the process it started has ended: the web server's
  // view of a finished CGI program.
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.out, kHeader + sent_page());
  EXPECT_EQ(r.err, "");
  const std::string before = log();
  EXPECT_NE(before.find("postvane: mail queued as q"), std::string::npos) << before;
  EXPECT_LT(before.find("Finished ok"), before.find("deliver: after the answer in process ")) << before;
  const long pid = delivering_pid(before);
  ASSERT_GT(pid, 0) << before;
  ASSERT_EQ(files(qdir(), ".msg").size(), 1u) << "on disk before the answer";
  // The mail server has said nothing yet, so nothing can have been sent,
  // and the delivering process waits on its own: a session of its own,
  // nothing of the web server's held.
  EXPECT_TRUE(files(mail.path(), ".eml").empty());
  ASSERT_TRUE(alive(pid));
  // (The run logs the child's id right after the fork, maybe before the
  // child has run at all.)
  EXPECT_TRUE(wait_until([&] { return stat_field(pid, 6) == pid; }, 5000))
      << "a session leader: out of the web server's process group (session " << stat_field(pid, 6) << ")";
  for (int fd = 0; fd <= 2; ++fd) {
    char target[256] = "";
    const ssize_t n =
        readlink(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    EXPECT_EQ(std::string(target, n > 0 ? static_cast<size_t>(n) : 0), "/dev/null") << fd;
  }
  EXPECT_EQ(log().find("deliver: sent"), std::string::npos);

  pvtest::write_file(open_gate, "");
  ASSERT_TRUE(wait_until([&] { return !files(mail.path(), ".eml").empty(); }, 20000)) << log();
  ASSERT_TRUE(wait_until([&] { return !alive(pid); }, 20000));
  EXPECT_TRUE(files(qdir(), ".msg").empty());
  const std::string after = log();
  EXPECT_NE(after.find("deliver: sent q"), std::string::npos) << after;
  EXPECT_NE(after.find("deliver: 1 sent, 0 kept for later, 0 given up, 0 busy, 0 skipped"), std::string::npos) << after;
  const std::string got = stored_data(mail.file("msg1.eml"));
  EXPECT_NE(got.find("\r\nSubject: Postvane\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("email: v@example.net\r\nmessage: Hello\r\nname: Jo\r\n"), std::string::npos) << got;
}

TEST_F(Deliver, AFailureStaysQueuedForFlushWithTheBackoff) {
  {
    RefusedPort down;
    d_.default_ini(down.host(), "deliver after\n");
    const long long now = static_cast<long long>(time(nullptr));
    const pvtest::RunResult r = d_.post("email=v%40example.net&message=later");
    EXPECT_EQ(r.out, kHeader + sent_page()) << "the visitor is not told about the mail server";
    ASSERT_TRUE(delivered_all()) << log();
    const std::vector<std::string> q = files(qdir(), ".msg");
    ASSERT_EQ(q.size(), 1u);
    const std::string text = pvtest::read_file(qdir() + "/" + q[0]);
    EXPECT_EQ(head_value(text, "tries"), "1");
    const long long next = std::atoll(head_value(text, "next").c_str());
    EXPECT_GE(next, now + 300);
    EXPECT_LE(next, now + 360);
    EXPECT_NE(log().find("deliver: kept " + q[0] + " (try 1, next at "), std::string::npos) << log();
    make_due(qdir() + "/" + q[0]);
  }
  pvtest::TempDir mail;
  pvtest::CaptureServer server(mail.path());
  ASSERT_TRUE(server.ok());
  d_.default_ini(server.host(), "deliver after\n");
  const pvtest::RunResult f = flush();
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_NE(f.out.find("flush: 1 sent, 0 kept for later, 0 given up, 0 not due yet, 0 busy, 0 skipped"),
            std::string::npos)
      << f.out;
  EXPECT_EQ(files(mail.path(), ".eml").size(), 1u);

  // A refusal for good is set aside at once, with an error line.
  pvtest::TempDir mail2;
  pvtest::CaptureServer refusing(mail2.path(), {"--rcpt-reply", "550 5.1.1 no such user"});
  ASSERT_TRUE(refusing.ok());
  d_.default_ini(refusing.host(), "deliver after\n");
  EXPECT_EQ(d_.post("email=v%40example.net&message=never").out, kHeader + sent_page());
  ASSERT_TRUE(delivered_all()) << log();
  EXPECT_EQ(files(qdir(), ".dead").size(), 1u);
  EXPECT_NE(pvtest::read_file(d_.work() + "/postvane.err").find("deliver: gave up q"), std::string::npos);
  EXPECT_NE(log().find("refused: 550 5.1.1 no such user"), std::string::npos) << log();
}

TEST_F(Deliver, AMailThatCannotBeQueuedIsSentAtOnce) {
  pvtest::TempDir mail;
  pvtest::CaptureServer server(mail.path());
  ASSERT_TRUE(server.ok());
  d_.default_ini(server.host(), "deliver after\n");
  pvtest::write_file(qdir(), "not a directory");  // nothing can be queued there
  const pvtest::RunResult r = d_.post("email=v%40example.net&message=now");
  EXPECT_EQ(r.out, kHeader + sent_page());
  EXPECT_EQ(files(mail.path(), ".eml").size(), 1u) << "sent before the answer, as with deliver now";
  EXPECT_NE(log().find("postvane: the mail could not be queued (Could not create ("), std::string::npos) << log();
  EXPECT_NE(log().find("; sending it now"), std::string::npos);
  EXPECT_EQ(log().find("deliver: after the answer"), std::string::npos) << "nothing left to deliver";
}

// The delivering process killed at random instants: whatever it had not
// finished, -flush delivers; a message is sent twice only when the kill
// came after the server had taken it and before its file was removed.
TEST_F(Deliver, KilledAtAnyInstantNothingIsLost) {
  constexpr int kTrials = 200;
  pvtest::TempDir mail;
  pvtest::CaptureServer server(mail.path());
  ASSERT_TRUE(server.ok());
  // A few milliseconds for every reply, so that the session lasts long
  // enough for the kills to land all over it.
  pvtest::CaptureServer slow(std::to_string(server.port()), {"--delay", "3"}, "slow_proxy.py");
  ASSERT_TRUE(slow.ok());
  d_.default_ini(slow.host(), "deliver after\n");
  // How long an unharmed delivery takes, from the end of the run to the
  // file's removal; the kills are spread over half as much again.
  std::vector<long long> spans;
  for (int i = 0; i < 5; ++i) {
    d_.post("email=v%40example.net&message=calibrate");
    const auto t0 = Clock::now();
    ASSERT_TRUE(wait_until([&] { return files(qdir(), ".msg").empty(); }, 20000));
    spans.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
  }
  std::sort(spans.begin(), spans.end());
  const long long span = std::max(spans[2], 2000LL);

  std::mt19937 rng(20261230);
  std::uniform_int_distribution<long long> when(0, span * 3 / 2);
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  const std::string mark = "deliver: after the answer in process ";
  std::map<std::string, int> trial_of_run;  // the run's process id, as in its queue file's name
  size_t seen = log().size();               // past the calibration's lines
  int trials = 0;
  for (; trials < kTrials && Clock::now() < deadline; ++trials) {
    const pvtest::RunResult r = d_.post("email=v%40example.net&message=trial-" + std::to_string(trials));
    ASSERT_EQ(r.out, kHeader + sent_page());
    const std::string l = log();
    const size_t at = l.find(mark, seen);
    ASSERT_NE(at, std::string::npos);
    seen = at + 1;
    const long pid = std::atol(l.c_str() + at + mark.size());
    const size_t p = l.rfind(":p=", at);
    trial_of_run[l.substr(p + 3, l.find(' ', p) - p - 3)] = trials;
    std::this_thread::sleep_for(std::chrono::microseconds(when(rng)));
    kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(wait_until([&] { return !alive(pid); }, 10000));
  }
  ASSERT_EQ(trials, kTrials) << "the trials took longer than their time limit";

  // Before the flush: what the server took from the killed processes, and
  // what they left.
  const auto copies_of = [&] {
    std::map<int, int> copies;
    for (const std::string &e : files(mail.path(), ".eml")) {
      const std::string t = stored_data(mail.file(e));
      const size_t at = t.find("message: trial-");
      if (at != std::string::npos) ++copies[std::atoi(t.c_str() + at + 15)];
    }
    return copies;
  };
  std::map<int, int> taken = copies_of();
  std::set<int> left;
  for (const std::string &f : files(qdir(), ".msg")) {
    const size_t a = f.find('-') + 1;
    left.insert(trial_of_run.at(f.substr(a, f.find('-', a) - a)));
  }

  const pvtest::RunResult f = flush();
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_NE(f.out.find("flush: " + std::to_string(left.size()) + " sent, 0 kept"), std::string::npos) << f.out;
  EXPECT_TRUE(files(qdir(), ".msg").empty());
  EXPECT_TRUE(files(qdir(), ".bad").empty()) << "no file was left half written";

  const std::map<int, int> copies = copies_of();
  int done = 0, before = 0, twice = 0;
  for (int i = 0; i < kTrials; ++i) {
    const int c = copies.count(i) ? copies.at(i) : 0;
    EXPECT_GE(c, 1) << "trial " << i << " was lost";
    EXPECT_LE(c, 2) << "trial " << i;
    const bool was_taken = taken[i] > 0, was_left = left.count(i) > 0;
    EXPECT_TRUE(was_taken || was_left) << "trial " << i << ": neither sent nor kept";
    if (was_taken && !was_left) ++done;
    if (!was_taken && was_left) ++before;
    if (was_taken && was_left) {
      ++twice;
      EXPECT_EQ(c, 2) << "trial " << i;
    }
  }
  std::printf(
      "kill test: %d kills at random instants 0..%lld ms after the answer (an unharmed delivery takes %lld ms): "
      "%d after the server took the message and its file was removed, %d before the server took it (sent by "
      "-flush), %d in between (the server's 250 and the removal: sent twice); none lost\n",
      kTrials, span * 3 / 2000, span / 1000, done, before, twice);
}

TEST_F(Deliver, WebhooksGoAfterTheAnswerSigned) {
  pvtest::TempDir mail, got;
  pvtest::CaptureServer server(mail.path());
  ASSERT_TRUE(server.ok());
  pvtest::WebhookReceiver rx(got.path(),
                             {"--cert", certs() + "/good.pem", "--key", certs() + "/good.key", "--secret", kSecret});
  ASSERT_TRUE(rx.ok());
  const std::string url = "https://localhost:" + std::to_string(rx.port()) + "/in/T01/s3cret-path";
  d_.default_ini(server.host(), webhook_settings(url));
  const pvtest::RunResult r = d_.post("email=v%40example.net&name=Jo+%22J%22&message=caf%C3%A9%0D%0Aline+two");
  EXPECT_EQ(r.out, kHeader + sent_page());
  EXPECT_EQ(files(mail.path(), ".eml").size(), 1u) << "deliver now: the mail before the answer";
  ASSERT_TRUE(wait_until([&] { return pvtest::file_exists(got.file("req1.check")); }, 20000)) << log();
  EXPECT_EQ(rx.check(1), "signature ok");
  const std::string req = rx.request(1);
  EXPECT_EQ(req.substr(0, req.find("\r\n")), "POST /in/T01/s3cret-path HTTP/1.1");
  const std::string body = req.substr(req.find("\r\n\r\n") + 4);
  EXPECT_EQ(body.substr(0, body.find("\"timestamp\"")), "{\"type\":\"form.submitted\",");
  EXPECT_NE(body.find("\"data\":{\"form\":\"postvane\",\"reference\":\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"fields\":[{\"name\":\"email\",\"value\":\"v@example.net\"},{\"name\":\"message\","
                      "\"value\":\"caf\xc3\xa9\\r\\nline two\"},{\"name\":\"name\",\"value\":\"Jo \\\"J\\\"\"}]}}"),
            std::string::npos)
      << body;
  ASSERT_TRUE(delivered_all()) << log();
  EXPECT_TRUE(files(qdir(), ".msg").empty());
  const std::string l = log();
  EXPECT_NE(l.find("postvane: 1 webhook deliveries queued"), std::string::npos) << l;
  EXPECT_NE(l.find(": webhook to localhost:" + std::to_string(rx.port()) + " (127.0.0.1): HTTP 200"), std::string::npos)
      << l;
  EXPECT_EQ(l.find("s3cret-path"), std::string::npos) << "the URL's path is its password: never logged";
  EXPECT_EQ(l.find("MfKQ9r8"), std::string::npos) << "nor the secret";
  for (const std::string &f : files(qdir(), ""))
    EXPECT_EQ(pvtest::read_file(qdir() + "/" + f).find("whsec_"), std::string::npos);

  // Spam and refused posts send nothing.
  d_.default_ini(server.host(), webhook_settings(url, "honeypot website\norigins https://shop.example\n"));
  EXPECT_EQ(d_.post("email=v%40example.net&message=spam&website=x").out, "Vary: Origin\n" + kHeader + sent_page());
  d_.post("email=v%40example.net&message=refused&website=", {"HTTP_ORIGIN=https://evil.example"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rx.count(), 1);
  EXPECT_TRUE(files(qdir(), ".msg").empty());
}

TEST_F(Deliver, WebhookOutcomesThroughTheQueue) {
  pvtest::TempDir mail, got;
  pvtest::CaptureServer server(mail.path());
  ASSERT_TRUE(server.ok());
  pvtest::WebhookReceiver rx(got.path(),
                             {"--cert", certs() + "/good.pem", "--key", certs() + "/good.key", "--secret", kSecret});
  ASSERT_TRUE(rx.ok());
  const std::string base = "https://localhost:" + std::to_string(rx.port());
  struct Row {
    const char *name;
    std::string url;
    std::string extra;
    const char *ending;   // what the file becomes
    long long next_from;  // seconds after now of the next try (kept ones)
    std::string line;     // in the log
    int requests;         // what the receiver got
  } rows[] = {
      {"5xx: tried again after the backoff", base + "/status/503", "", ".msg", 300, "HTTP 503 Test, will retry", 1},
      {"429 with Retry-After: at least that long", base + "/status/429?after=7200", "", ".msg", 7200,
       "HTTP 429 Test, retry after 7200 s", 1},
      {"410: given up at once", base + "/status/410", "", ".msg.dead", -1, "the receiver takes no more, given up", 1},
      {"a receiver that never answers: bounded", base + "/hang", "webhook_timeout 2s\n", ".msg", 300,
       "no answer within 2 s, will retry", 1},
      {"loopback without the allow list: refused before anything is sent",
       "https://127.0.0.1:" + std::to_string(rx.port()) + "/h", "webhook_allow_private 10.9.9.9\n", ".msg.dead", -1,
       "127.0.0.1 is a loopback address: a webhook goes there only when webhook_allow_private lists it", 0},
      {"a private address: refused, never connected to", "https://10.0.0.1/h", "", ".msg.dead", -1,
       "10.0.0.1 is a private address", 0},
      {"IPv6 loopback: refused", "https://[::1]:" + std::to_string(rx.port()) + "/h", "", ".msg.dead", -1,
       "::1 is a loopback address", 0},
  };
  int requests = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::system(("rm -rf " + qdir()).c_str());
    std::string extra = row.extra;
    d_.default_ini(server.host(), webhook_settings(row.url, extra));
    // webhook_settings wrote webhook_allow_private first; a second line of
    // the row replaces it (the last line counts).
    const long long now = static_cast<long long>(time(nullptr));
    EXPECT_EQ(d_.post("email=v%40example.net&message=hook").out, kHeader + sent_page());
    ASSERT_TRUE(delivered_all(30000)) << log();
    requests += row.requests;
    EXPECT_EQ(rx.count(), requests);
    const std::vector<std::string> f = files(qdir(), row.ending);
    ASSERT_EQ(f.size(), 1u) << log();
    const std::string text = pvtest::read_file(qdir() + "/" + f[0]);
    EXPECT_NE(log().find(row.line), std::string::npos) << log();
    if (row.next_from >= 0) {
      const long long next = std::atoll(head_value(text, "next").c_str());
      EXPECT_GE(next, now + row.next_from);
      EXPECT_LE(next, now + row.next_from + 30);
    }
  }
}

TEST_F(Deliver, AWebhookThatFailedIsSentByFlushWithTheSameId) {
  pvtest::TempDir mail, got, gate;
  pvtest::CaptureServer server(mail.path());
  ASSERT_TRUE(server.ok());
  pvtest::WebhookReceiver rx(got.path(),
                             {"--cert", certs() + "/good.pem", "--key", certs() + "/good.key", "--secret", kSecret});
  ASSERT_TRUE(rx.ok());
  // The receiver's answers are held (its TLS handshake included) until the
  // gate opens: the first attempt runs out of time.
  pvtest::CaptureServer held(std::to_string(rx.port()), {"--gate", gate.file("open")}, "slow_proxy.py");
  ASSERT_TRUE(held.ok());
  d_.default_ini(server.host(), webhook_settings("https://localhost:" + std::to_string(held.port()) + "/h",
                                                 "deliver after\nwebhook_timeout 1s\n"));
  EXPECT_EQ(d_.post("email=v%40example.net&message=retry").out, kHeader + sent_page());
  ASSERT_TRUE(delivered_all()) << log();
  EXPECT_EQ(files(mail.path(), ".eml").size(), 1u) << "the mail went; the webhook waits";
  const std::vector<std::string> q = files(qdir(), ".msg");
  ASSERT_EQ(q.size(), 1u);
  const std::string id = head_value(pvtest::read_file(qdir() + "/" + q[0]), "id");
  EXPECT_EQ(id.substr(0, 4), "msg_");
  EXPECT_EQ(id.size(), 26u);

  pvtest::write_file(gate.file("open"), "");
  make_due(qdir() + "/" + q[0]);
  const pvtest::RunResult f = flush();
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_NE(f.out.find("sent " + q[0] + ": webhook to localhost:"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("flush: 1 sent"), std::string::npos) << f.out;
  ASSERT_GE(rx.count(), 1);
  const std::string req = rx.request(rx.count());
  EXPECT_NE(req.find("\r\nwebhook-id: " + id + "\r\n"), std::string::npos) << req;
  EXPECT_EQ(rx.check(rx.count()), "signature ok");

  // A secret file that others may read is refused at each attempt, and the
  // delivery waits for the owner to mend it.
  chmod((d_.path() + "/webhook.secret").c_str(), 0644);
  EXPECT_EQ(d_.post("email=v%40example.net&message=mode").out, kHeader + sent_page());
  ASSERT_TRUE(delivered_all()) << log();
  EXPECT_NE(log().find("Webhook secret file (" + d_.path() + "/webhook.secret) may be read by group or others"),
            std::string::npos)
      << log();
  EXPECT_EQ(files(qdir(), ".msg").size(), 1u);
}

}  // namespace
