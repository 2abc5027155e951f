// The mail queue through the whole program: with `queue yes`, mail that
// cannot be handed over for a reason that may pass is kept on disk and the
// visitor gets the success page; `postvane.cgi -flush` sends it later
// against a real server (aiosmtpd, tests/support/smtp_capture.py), every
// message exactly once, also when a flush is killed half-way or two run at
// once. Loopback only; every child is stopped by its process id.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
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

// The data part of a queue file (after its "data <n>" line).
std::string queued_data(const std::string &path) {
  const std::string t = pvtest::read_file(path);
  // The leading newline makes this match only at the start of a line. In "a\ndata 5\nhello" d is
  // 1, the search from 2 finds the line's end at 8, and the result is "hello".
  const size_t d = t.find("\ndata ");
  if (d == std::string::npos) return "";
  return t.substr(t.find('\n', d + 1) + 1);
}

// The message part of a stored mail (after the envelope and empty line).
std::string stored_data(const std::string &path) {
  const std::string t = pvtest::read_file(path);
  // The envelope ends its lines with a bare newline and the message with CR LF, so the first
  // "\n\n" is the separator and not a blank line inside the message.
  const size_t d = t.find("\n\n");
  return d == std::string::npos ? "" : t.substr(d + 2);
}

class Queue : public ::testing::Test {
 protected:
  std::string qdir() const { return d_.work() + "/postvane.queue"; }
  void settings(const std::string &host, const std::string &extra = "") { d_.default_ini(host, "queue yes\n" + extra); }
  // n submissions while the server is down; their queued data, in order.
  std::vector<std::string> queue_while_down(int n) {
    RefusedPort down;
    settings(down.host());
    for (int i = 0; i < n; ++i) {
      // Under CGI the word -flush is ignored: the first request is handled
      // as any other.
      const std::vector<std::string> args = i == 0 ? std::vector<std::string>{"-flush"} : std::vector<std::string>{};
      const pvtest::RunResult r =
          d_.post("email=v" + std::to_string(i) + "%40example.net&message=m" + std::to_string(i), {}, args);
      EXPECT_EQ(r.out, kHeader + sent_page()) << "a queued mail is a received request";
    }
    std::vector<std::string> data;
    for (const std::string &f : files(qdir(), ".msg")) data.push_back(queued_data(qdir() + "/" + f));
    EXPECT_EQ(static_cast<int>(data.size()), n);
    return data;
  }
  pvtest::RunResult flush() const {
    pvtest::RunOptions o;
    o.args = {"-flush"};
    o.env = {"PATH=/usr/bin:/bin"};
    o.cwd = d_.path();
    o.no_stdin = true;
    o.timeout_ms = 60000;
    return pvtest::run(pvtest::cgi_path(), o);
  }
  // What the server stored, message parts only, sorted.
  static std::vector<std::string> delivered(const pvtest::TempDir &mail) {
    std::vector<std::string> out;
    for (const std::string &f : files(mail.path(), ".eml")) out.push_back(stored_data(mail.file(f)));
    std::sort(out.begin(), out.end());
    return out;
  }

  CgiDir d_;
};

TEST_F(Queue, ServerDownThenUpThenFlush) {
  std::vector<std::string> data = queue_while_down(3);
  std::sort(data.begin(), data.end());
  for (const std::string &f : files(qdir(), ".msg")) {
    struct stat st {};
    ASSERT_EQ(stat((qdir() + "/" + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  const std::string log = pvtest::read_file(d_.log());
  EXPECT_NE(log.find("postvane: mail queued as q"), std::string::npos) << log;
  EXPECT_NE(log.find("Finished ok"), std::string::npos);

  pvtest::TempDir mail;
  pvtest::CaptureServer server(mail.path());
  ASSERT_TRUE(server.ok());
  settings(server.host());
  pvtest::RunResult r = flush();
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("flush: 3 sent, 0 kept for later, 0 given up, 0 not due yet, 0 busy"), std::string::npos)
      << r.out;
  EXPECT_EQ(delivered(mail), data) << "each message once, bytes as queued";
  EXPECT_TRUE(files(qdir(), ".msg").empty());

  r = flush();
  EXPECT_NE(r.out.find("flush: 0 sent"), std::string::npos) << r.out;
  EXPECT_EQ(delivered(mail).size(), 3u);
  EXPECT_NE(pvtest::read_file(d_.log()).find("flush: 3 sent"), std::string::npos);
}

TEST_F(Queue, WhatIsQueuedAndWhatFails) {
  struct Row {
    const char *name;
    std::vector<std::string> server;
    bool queued;
  } rows[] = {
      {"a 4xx refusal may pass", {"--rcpt-reply", "451 4.3.0 try again later"}, true},
      {"a 5xx refusal fails as before", {"--rcpt-reply", "550 5.1.1 no such user"}, false},
  };
  // The rows share one queue and their order matters: the first leaves one file, and the second
  // expects that count to be still 1.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    pvtest::TempDir mail;
    pvtest::CaptureServer server(mail.path(), row.server);
    ASSERT_TRUE(server.ok());
    settings(server.host());
    const pvtest::RunResult r = d_.post("email=a%40b.example&message=hi");
    if (row.queued) {
      EXPECT_EQ(r.out, kHeader + sent_page());
      EXPECT_EQ(files(qdir(), ".msg").size(), 1u);
    } else {
      EXPECT_NE(r.out.find("Reference "), std::string::npos) << r.out;
      EXPECT_NE(pvtest::read_file(d_.log()).find("550 5.1.1 no such user"), std::string::npos);
      EXPECT_EQ(files(qdir(), ".msg").size(), 1u) << "nothing more queued";
    }
  }
}

TEST_F(Queue, RetriesWithBackoffThenGivesUp) {
  queue_while_down(1);
  RefusedPort down;
  settings(down.host());
  pvtest::RunResult r = flush();
  // A server that is down is no error of the flush itself, so the exit code stays 0. The failed
  // hand-over at submission is not counted either: this flush is try 1.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("(try 1, next at "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("): open (127.0.0.1:"), std::string::npos) << r.out;
  const std::vector<std::string> q = files(qdir(), ".msg");
  ASSERT_EQ(q.size(), 1u);
  const std::string path = qdir() + "/" + q[0];
  std::string text = pvtest::read_file(path);
  EXPECT_NE(text.find("\ntries 1\n"), std::string::npos) << text;
  // The 6 skips "\nnext ", and atoll stops at the end of the line.
  const long long next = std::atoll(text.substr(text.find("\nnext ") + 6).c_str());
  const long long now = static_cast<long long>(time(nullptr));
  // The first retry is due about 300 seconds after the failure; ten seconds either way allow for a
  // slow run.
  EXPECT_GE(next, now + 290);
  EXPECT_LE(next, now + 310);

  r = flush();
  EXPECT_NE(r.out.find("waiting " + q[0]), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 not due yet"), std::string::npos) << r.out;

  // Due again, and too old: given up, kept aside for the owner.
  const size_t at = text.find("\nnext ");
  // Replaces from the newline before "next" up to, but not including, the one that ends the line,
  // so "\nnext 1700\n" becomes "\nnext 0\n" and the other lines stay intact.
  text.replace(at, text.find('\n', at + 1) - at, "\nnext 0");
  pvtest::write_file(path, text);
  settings(down.host(), "queue_max_age 0s\n");
  r = flush();
  // The count went from 1 to 2, so a message past its age still gets one more try before it is
  // given up.
  EXPECT_NE(r.out.find("gave up " + q[0] + " after 2 tries"), std::string::npos) << r.out;
  EXPECT_TRUE(files(qdir(), ".msg").empty());
  EXPECT_EQ(files(qdir(), ".dead").size(), 1u);
  EXPECT_NE(pvtest::read_file(d_.log()).find("flush: gave up"), std::string::npos);

  // A value that is no duration stops the flush with exit code 1 and names the setting on stderr.
  settings(down.host(), "queue_max_age soon\n");
  r = flush();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("queue_max_age (soon)"), std::string::npos) << r.err;
}

TEST_F(Queue, UnreadableFileIsSetAside) {
  queue_while_down(1);
  // The first line is that of a queue file, but the creation time is no number and the data part
  // is absent. The good message beside it must still be sent.
  pvtest::write_file(qdir() + "/q1-1-1.msg", "postvane-queue 1\ncreated x\n");
  pvtest::TempDir mail;
  pvtest::CaptureServer server(mail.path());
  ASSERT_TRUE(server.ok());
  settings(server.host());
  const pvtest::RunResult r = flush();
  EXPECT_NE(r.out.find("unreadable q1-1-1.msg"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 sent"), std::string::npos) << r.out;
  EXPECT_EQ(files(qdir(), ".bad").size(), 1u);
}

TEST_F(Queue, TwoFlushesAtOnceSendEachMessageOnce) {
  std::vector<std::string> data = queue_while_down(6);
  std::sort(data.begin(), data.end());
  pvtest::TempDir mail;
  // The delay at each RCPT keeps both flushes busy long enough to overlap.
  pvtest::CaptureServer server(mail.path(), {"--rcpt-delay", "0.2"});
  ASSERT_TRUE(server.ok());
  settings(server.host());
  pvtest::RunResult a, b;
  std::thread ta([&] { a = flush(); });
  std::thread tb([&] { b = flush(); });
  // Each thread writes only its own result, and neither is read before both joins.
  ta.join();
  tb.join();
  EXPECT_EQ(delivered(mail), data) << a.out << "---\n" << b.out;
  EXPECT_TRUE(files(qdir(), ".msg").empty());
  const auto sent = [](const std::string &out) {
    const size_t p = out.find("flush: ");
    return p == std::string::npos ? -1 : std::atoi(out.c_str() + p + 7);
  };
  // How the two share the work is left open; only the sum is fixed, so 4 and 2 pass as well as 6
  // and 0.
  EXPECT_EQ(sent(a.out) + sent(b.out), 6) << a.out << "---\n" << b.out;
}

TEST_F(Queue, FlushKilledHalfWayAndStartedAgain) {
  std::vector<std::string> data = queue_while_down(4);
  std::sort(data.begin(), data.end());
  pvtest::TempDir mail;
  pvtest::CaptureServer server(mail.path(), {"--rcpt-delay", "1.0"});
  ASSERT_TRUE(server.ok());
  settings(server.host());

  const std::string cgi = pvtest::cgi_path();
  // Forked by hand because the test needs the process id while the flush is still running; flush()
  // returns only after it has ended.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // _exit leaves the child without running the test program's exit handlers or flushing its
    // copied output buffers.
    if (chdir(d_.path().c_str()) != 0) _exit(126);
    char *argv[] = {const_cast<char *>(cgi.c_str()), const_cast<char *>("-flush"), nullptr};
    char *envp[] = {const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
    execve(cgi.c_str(), argv, envp);
    _exit(127);
  }
  // Kill it once the first message was taken and removed from the queue:
  // it is then waiting on the second one's RCPT, which was not accepted.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Both counts are needed: one stored message and three of four still queued mean the first is
  // finished on both sides. Polling every 10 ms fits well inside the one-second RCPT delay. If the
  // state is not reached in 20 seconds, the asserts after the kill fail.
  while (std::chrono::steady_clock::now() < end &&
         !(files(mail.path(), ".eml").size() == 1 && files(qdir(), ".msg").size() == 3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  // Waiting reaps the child and makes sure it is gone before the files are counted again.
  waitpid(pid, nullptr, 0);
  ASSERT_EQ(files(mail.path(), ".eml").size(), 1u);
  ASSERT_EQ(files(qdir(), ".msg").size(), 3u);

  // The message in progress at the kill must not stay claimed: all three remaining ones go out
  // now, and with the first they make up the four queued.
  const pvtest::RunResult r = flush();
  EXPECT_NE(r.out.find("flush: 3 sent"), std::string::npos) << r.out;
  EXPECT_EQ(delivered(mail), data);
}

// Only the queue's owner may flush it: another user (root from a crontab,
// say) would rewrite the messages it keeps as its own, out of the owner's
// reach. And the owner's flush reports, without waiting or following,
// everything in the queue that is not a message of its own.
TEST_F(Queue, FlushKeepsTheQueueWithItsOwner) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  constexpr unsigned kNobody = 65534;
  queue_while_down(1);
  const std::vector<std::string> q = files(qdir(), ".msg");
  ASSERT_EQ(q.size(), 1u);
  const std::string path = qdir() + "/" + q[0];
  const std::string kept = pvtest::read_file(path);
  // The site as the web server's user has it: its directories and files.
  chmod(d_.path().c_str(), 0755);
  ASSERT_EQ(std::system(("chown -R 65534:65534 " + d_.work()).c_str()), 0);
  unlink(d_.log().c_str());

  const pvtest::RunResult r = flush();  // as root
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "flush: the queue (" + qdir() +
                       ") belongs to nobody (uid 65534), not to root (uid 0), who runs this flush: a flush by another "
                       "user would leave the messages it keeps in that user's hands; run it as the queue's owner, "
                       "e.g. su -s /bin/sh nobody -c 'cd " +
                       d_.path() + " && ./postvane.cgi -flush'\n");
  EXPECT_EQ(pvtest::read_file(path), kept);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_FALSE(pvtest::file_exists(d_.log())) << "nothing made under another user's name";

  // In the owner's queue: a FIFO (a reader would wait for ever), a link,
  // root's copies of a message (one only root may read), all named like
  // messages.
  ASSERT_EQ(mkfifo((qdir() + "/q0-fifo.msg").c_str(), 0600), 0);
  ASSERT_EQ(symlink(path.c_str(), (qdir() + "/q0-link.msg").c_str()), 0);
  pvtest::write_file(qdir() + "/q0-root.msg", kept);
  chmod((qdir() + "/q0-root.msg").c_str(), 0600);
  pvtest::write_file(qdir() + "/q0-roots.msg", kept);
  chmod((qdir() + "/q0-roots.msg").c_str(), 0644);
  ASSERT_EQ(lchown((qdir() + "/q0-fifo.msg").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(lchown((qdir() + "/q0-link.msg").c_str(), kNobody, kNobody), 0);

  pvtest::TempDir mail;
  pvtest::CaptureServer server(mail.path());
  ASSERT_TRUE(server.ok());
  settings(server.host());
  pvtest::RunOptions o;
  o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", pvtest::cgi_path(), "-flush"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.cwd = d_.path();
  o.no_stdin = true;
  const pvtest::RunResult own = pvtest::run("/usr/bin/setpriv", o);
  EXPECT_FALSE(own.timed_out) << "the FIFO held the flush";
  EXPECT_EQ(own.exit_code, 0) << own.err;
  for (const std::string &want : std::vector<std::string>{
           "skipped q0-fifo.msg: not a regular file (a FIFO)\n", "skipped q0-link.msg: a symbolic link, not followed\n",
           "skipped q0-root.msg: cannot be opened (Permission denied)\n",
           "skipped q0-roots.msg: belongs to uid 0, not to uid 65534 that runs this flush; left as it is\n",
           "sent " + q[0] + "\n", "flush: 1 sent, 0 kept for later, 0 given up, 0 not due yet, 0 busy, 4 skipped\n"}) {
    EXPECT_NE(own.out.find(want), std::string::npos) << want << "---\n" << own.out;
  }
  EXPECT_EQ(files(mail.path(), ".eml").size(), 1u) << "the message through the link was not sent again";
  EXPECT_EQ(pvtest::read_file(qdir() + "/q0-roots.msg"), kept);
  ASSERT_EQ(stat((qdir() + "/q0-roots.msg").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_NE(pvtest::read_file(d_.log()).find("flush: skipped q0-fifo.msg"), std::string::npos);
}

}  // namespace
