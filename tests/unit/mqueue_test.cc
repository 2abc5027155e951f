// mqueue_test - the queue's files (both kinds, both versions), its retry
// times, what a flush does with everything in the directory that is not a
// delivery of its own user, and the erase of the deliveries a match picks
// (the program-level tests run the queue through postvane.cgi -flush,
// -erase and the run that delivers after its answer).
#include "mqueue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

using Clock = std::chrono::steady_clock;

// A flush that records what it was given and answers as told.
struct Flush {
  MqSent answer = MqSent::kAccepted;
  std::string why;
  long long wait = -1;
  std::vector<MqItem> seen;
  std::vector<std::string> lines;
  MqCounts n;
  std::string reason;

  std::function<void(const MqAttempt &)> during;  // runs inside the attempt
  MqSend send() {
    return [this](const MqItem &item, MqAttempt *a) {
      EXPECT_EQ(a->wait, -1);
      EXPECT_TRUE(a->why.empty());
      seen.push_back(item);
      if (during) during(*a);
      a->why = why;
      a->wait = wait;
      return answer;
    };
  }
  MqReport report() {
    return [this](const std::string &l) { lines.push_back(l); };
  }
  int run(const std::string &dir, const MqPolicy &p = MqPolicy{}) {
    seen.clear();
    lines.clear();
    return mq_flush(dir, p, send(), report(), &n, &reason);
  }
};

// The names in dir (but . and ..).
std::vector<std::string> files_in(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    }
    closedir(d);
  }
  return out;
}

std::string head_value(const std::string &text, const std::string &key) {
  const size_t at = text.find("\n" + key + " ");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  return text.substr(from, text.find('\n', from) - from);
}

TEST(Mqueue, BackoffDoublesUpToFourHoursAndHonoursTheReceiversWait) {
  const struct {
    int tries;
    long long asked;
    long long secs;
  } rows[] = {{1, -1, 300},    {2, -1, 600},         {3, -1, 1200}, {6, -1, 9600},   {7, -1, 14400},
              {50, -1, 14400}, {1000000, -1, 14400}, {1, 10, 300},  {1, 7200, 7200}, {7, 86400, 86400}};
  for (const auto &r : rows) {
    if (r.asked < 0) {
      EXPECT_EQ(mq_backoff(r.tries), r.secs) << r.tries;
    }
    EXPECT_EQ(mq_next_wait(r.tries, r.asked), r.secs) << r.tries << " asked " << r.asked;
  }
}

TEST(Mqueue, BothKindsComeBackWhole) {
  pvtest::TempDir d;
  const std::string q = d.file("q");
  MqItem mail;
  mail.mail = SmailMessage{"b@example.org",
                           {"o@example.org", "c@example.org"},
                           std::string("From: x\r\n\r\n..dot\r\nline with \0 byte\r\ndata 3\r\n", 40)};
  MqItem hook;
  hook.kind = MqKind::kWebhook;
  hook.url = "https://hooks.example.org/in/T01/secret-part?x=1";
  hook.id = "msg_2KWPBgLlAfxdpx2AI54pPJ85f4W";
  hook.body = "{\"text\":\"line\\none\"}\nnot a head line\n";
  std::string mname, hname, reason;
  ASSERT_EQ(mq_put_item(q, mail, "open failed\r\nsecond line", &mname, &reason), 1) << reason;
  ASSERT_EQ(mq_put_item(q, hook, "", &hname, &reason), 1) << reason;
  ASSERT_LT(mname, hname) << "names sort in the order they were queued";

  const std::string text = pvtest::read_file(q + "/" + hname);
  EXPECT_EQ(text.substr(0, text.find("\ncreated")), "postvane-queue 2\nkind webhook");
  EXPECT_EQ(head_value(text, "url"), hook.url);
  EXPECT_EQ(head_value(text, "id"), hook.id);
  EXPECT_EQ(head_value(pvtest::read_file(q + "/" + mname), "last"), "open failed  second line");
  struct stat st {};
  ASSERT_EQ(stat((q + "/" + hname).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(q.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Flush f;
  f.why = "HTTP 204";
  ASSERT_EQ(f.run(q), 1);
  ASSERT_EQ(f.seen.size(), 2u);
  EXPECT_EQ(f.seen[0].kind, MqKind::kMail);
  EXPECT_EQ(f.seen[0].mail.from, mail.mail.from);
  EXPECT_EQ(f.seen[0].mail.rcpts, mail.mail.rcpts);
  EXPECT_EQ(f.seen[0].mail.data, mail.mail.data);
  EXPECT_EQ(f.seen[1].kind, MqKind::kWebhook);
  EXPECT_EQ(f.seen[1].url, hook.url);
  EXPECT_EQ(f.seen[1].id, hook.id);
  EXPECT_EQ(f.seen[1].body, hook.body);
  EXPECT_EQ(f.n.sent, 2);
  EXPECT_EQ(f.lines, (std::vector<std::string>{"sent " + mname + ": HTTP 204", "sent " + hname + ": HTTP 204"}));
  EXPECT_FALSE(pvtest::file_exists(q + "/" + mname));
  EXPECT_FALSE(pvtest::file_exists(q + "/" + hname));

  // Nothing to deliver is refused before anything is written.
  MqItem empty;
  EXPECT_EQ(mq_put_item(q, empty, "", &mname, &reason), 0);
  EXPECT_EQ(reason, "nothing to queue: a mail without a recipient");
  MqItem nourl;
  nourl.kind = MqKind::kWebhook;
  nourl.id = "msg_x";
  EXPECT_EQ(mq_put_item(q, nourl, "", &mname, &reason), 0);
  EXPECT_EQ(reason, "nothing to queue: a webhook without its URL or id");

  // No queue directory: nothing queued, not an error.
  EXPECT_EQ(f.run(d.file("none")), 1);
  EXPECT_EQ(f.n.sent, 0);
}

TEST(Mqueue, AFileOfTheFirstVersionIsStillSent) {
  // A mail queued before the kind line existed, byte for byte as it was
  // written then.
  pvtest::TempDir d;
  const std::string q = d.file("q");
  ASSERT_EQ(mkdir(q.c_str(), 0700), 0);
  const std::string data = "From: x\r\nSubject: old\r\n\r\nkept since the upgrade\r\n";
  pvtest::write_file(q + "/q1700000000-42-1.msg",
                     "postvane-queue 1\ncreated 1700000000\ntries 2\nnext 0\nlast 451 try later\n"
                     "from b@example.org\nrcpt o@example.org\ndata " +
                         std::to_string(data.size()) + "\n" + data);
  Flush f;
  f.answer = MqSent::kTemporary;
  f.why = "451 still later";
  ASSERT_EQ(f.run(q, MqPolicy{36500LL * 86400}), 1);
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_EQ(f.seen[0].kind, MqKind::kMail);
  EXPECT_EQ(f.seen[0].mail.rcpts, std::vector<std::string>{"o@example.org"});
  EXPECT_EQ(f.seen[0].mail.data, data);
  // Kept, now in the second version, with its history.
  const std::string text = pvtest::read_file(q + "/q1700000000-42-1.msg");
  EXPECT_EQ(text.substr(0, text.find("\ncreated")), "postvane-queue 2\nkind mail");
  EXPECT_EQ(head_value(text, "created"), "1700000000");
  EXPECT_EQ(head_value(text, "tries"), "3");
  EXPECT_EQ(text.substr(text.size() - data.size()), data);

  f.answer = MqSent::kAccepted;
  const std::string due =
      text.substr(0, text.find("\nnext ")) + "\nnext 0" + text.substr(text.find('\n', text.find("\nnext ") + 1));
  pvtest::write_file(q + "/q1700000000-42-1.msg", due);
  ASSERT_EQ(f.run(q, MqPolicy{36500LL * 86400}), 1);
  EXPECT_EQ(f.n.sent, 1);
  EXPECT_EQ(f.seen.at(0).mail.data, data);
}

TEST(Mqueue, FailuresKeepRefuseAndSetAside) {
  struct Row {
    const char *name;
    MqSent answer;
    long long wait;  // what the receiver asked for
    MqPolicy policy;
    std::string line;      // the report's start
    long long next_after;  // seconds after now the next try is, -1 none (set aside)
    const char *ending;    // the file it becomes
  } rows[] = {
      {"may pass", MqSent::kTemporary, -1, MqPolicy{}, "kept ", 300, ".msg"},
      {"may pass, the receiver asks for two hours", MqSent::kTemporary, 7200, MqPolicy{}, "kept ", 7200, ".msg"},
      {"may pass, the receiver asks for less than the backoff", MqSent::kTemporary, 5, MqPolicy{}, "kept ", 300,
       ".msg"},
      {"refused", MqSent::kRefused, -1, MqPolicy{}, "gave up ", -1, ".msg.dead"},
      {"too old", MqSent::kTemporary, -1, MqPolicy{0}, "gave up ", -1, ".msg.dead"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    pvtest::TempDir d;
    const std::string q = d.file("q");
    MqItem hook;
    hook.kind = MqKind::kWebhook;
    hook.url = "https://hooks.example.org/h";
    hook.id = "msg_a";
    hook.body = "{}";
    std::string name, reason;
    ASSERT_EQ(mq_put_item(q, hook, "", &name, &reason), 1);
    Flush f;
    f.answer = row.answer;
    f.why = "webhook to hooks.example.org: HTTP 503";
    f.wait = row.wait;
    const long long before = static_cast<long long>(time(nullptr));
    ASSERT_EQ(f.run(q, row.policy), 1);
    ASSERT_EQ(f.lines.size(), 1u);
    EXPECT_EQ(f.lines[0].substr(0, row.line.size() + name.size()), row.line + name) << f.lines[0];
    EXPECT_NE(f.lines[0].find(": webhook to hooks.example.org: HTTP 503"), std::string::npos) << f.lines[0];
    const std::string base = name.substr(0, name.size() - 4);
    ASSERT_TRUE(pvtest::file_exists(q + "/" + base + row.ending));
    const std::string text = pvtest::read_file(q + "/" + base + row.ending);
    EXPECT_EQ(head_value(text, "tries"), "1");
    EXPECT_EQ(head_value(text, "last"), "webhook to hooks.example.org: HTTP 503");
    EXPECT_EQ(text.substr(text.size() - 2), "{}");
    if (row.next_after >= 0) {
      const long long next = std::atoll(head_value(text, "next").c_str());
      EXPECT_GE(next, before + row.next_after);
      EXPECT_LE(next, before + row.next_after + 5);
      EXPECT_EQ(f.n.kept, 1);
      // Not due: passed over without an attempt.
      ASSERT_EQ(f.run(q), 1);
      EXPECT_TRUE(f.seen.empty());
      EXPECT_EQ(f.n.waiting, 1);
      EXPECT_EQ(f.lines.at(0).rfind("waiting " + name + ": next try at ", 0), 0u) << f.lines.at(0);
    } else {
      EXPECT_EQ(f.n.dead, 1);
      ASSERT_EQ(f.run(q), 1);
      EXPECT_TRUE(f.lines.empty()) << "a file set aside is not looked at again";
    }
  }

  // A file that is not whole is set aside for the owner.
  pvtest::TempDir d;
  const std::string q = d.file("q");
  ASSERT_EQ(mkdir(q.c_str(), 0700), 0);
  pvtest::write_file(q + "/q1-1-1.msg",
                     "postvane-queue 2\nkind webhook\ncreated 1\ntries 0\nnext 0\nlast \n"
                     "url https://x.example/\nid msg_a\ndata 10\n{}");
  Flush f;
  ASSERT_EQ(f.run(q), 1);
  EXPECT_TRUE(f.seen.empty());
  EXPECT_EQ(f.lines, std::vector<std::string>{"unreadable q1-1-1.msg: set aside as q1-1-1.msg.bad"});
  EXPECT_TRUE(pvtest::file_exists(q + "/q1-1-1.msg.bad"));
}

TEST(Mqueue, WhatIsNotADeliveryOfThisUserIsReportedNotTouched) {
  pvtest::TempDir d;
  const std::string q = d.file("q");
  MqItem m;
  m.mail = SmailMessage{"b@example.org", {"o@example.org"}, "x\r\n"};
  std::string good, reason;
  ASSERT_EQ(mq_put_item(q, m, "", &good, &reason), 1);
  // A link to another queue file (a planted one could lead anywhere), a
  // FIFO that would hang a reader, and a directory, all named like
  // deliveries.
  std::string linked;
  ASSERT_EQ(mq_put_item(d.file("elsewhere"), m, "", &linked, &reason), 1);
  const std::string target = d.file("elsewhere") + "/" + linked;
  const std::string target_before = pvtest::read_file(target);
  ASSERT_EQ(symlink(target.c_str(), (q + "/q0-link.msg").c_str()), 0);
  ASSERT_EQ(mkfifo((q + "/q0-fifo.msg").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((q + "/q0-dir.msg").c_str(), 0700), 0);
  std::vector<std::string> want = {"skipped q0-dir.msg: not a regular file (a directory)",
                                   "skipped q0-fifo.msg: not a regular file (a FIFO)",
                                   "skipped q0-link.msg: a symbolic link, not followed"};
  const bool root = geteuid() == 0;
  std::string other;
  if (root) {
    // A device, and a delivery of another user (written by a flush run
    // as root, say): neither is read, and the foreign one is never
    // rewritten under this user.
    ASSERT_EQ(mknod((q + "/q0-dev.msg").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(mq_put_item(q, m, "", &other, &reason), 1);
    ASSERT_EQ(chown((q + "/" + other).c_str(), 65534, 65534), 0);
    want.insert(want.begin(), "skipped q0-dev.msg: not a regular file (a character device)");
    want.push_back("skipped " + other + ": belongs to uid 65534, not to uid 0 that runs this flush; left as it is");
  }
  const std::string foreign_before = root ? pvtest::read_file(q + "/" + other) : "";
  Flush f;
  f.answer = MqSent::kTemporary;
  f.why = "451 later";
  const auto start = Clock::now();
  ASSERT_EQ(f.run(q), 1);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count(), 5) << "nothing waited";
  // One line each, whatever the order of the names.
  std::vector<std::string> got = f.lines;
  ASSERT_EQ(got.size(), want.size() + 1) << ::testing::PrintToString(got);
  for (const std::string &w : want) {
    EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w;
  }
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [&](const std::string &l) { return l.rfind("kept " + good + " (try 1, next at ", 0) == 0; }),
            1);
  EXPECT_EQ(f.n.kept, 1);
  EXPECT_EQ(f.n.skipped, root ? 5 : 3);
  ASSERT_EQ(f.seen.size(), 1u) << "only the user's own delivery was tried";
  EXPECT_EQ(pvtest::read_file(target), target_before) << "a link's target is not touched";
  if (root) {
    struct stat st {};
    ASSERT_EQ(stat((q + "/" + other).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(pvtest::read_file(q + "/" + other), foreign_before);
  }
}

TEST(Mqueue, ATakenDeliveryIsRemovedAtOnce) {
  // The receiver has it (a mail's end of data was accepted) while the
  // attempt still runs (its QUIT): the file goes then, not at the end, and
  // stays gone whatever the rest of the attempt says.
  pvtest::TempDir d;
  const std::string q = d.file("q");
  MqItem m;
  m.mail = SmailMessage{"b@example.org", {"o@example.org"}, "x\r\n"};
  std::string name, reason;
  ASSERT_EQ(mq_put_item(q, m, "", &name, &reason), 1);
  Flush f;
  f.answer = MqSent::kTemporary;  // the QUIT's trouble, after the message was taken
  bool gone_during = false;
  f.during = [&](const MqAttempt &a) {
    a.taken();
    gone_during = !pvtest::file_exists(q + "/" + name);
    a.taken();  // a second call changes nothing
  };
  ASSERT_EQ(f.run(q), 1);
  EXPECT_TRUE(gone_during);
  EXPECT_EQ(f.n.sent, 1);
  EXPECT_EQ(f.n.kept, 0);
  EXPECT_EQ(f.lines, std::vector<std::string>{"sent " + name});
  EXPECT_TRUE(files_in(q).empty());
}

TEST(Mqueue, DeliverTriesTheNamedOnesOnly) {
  pvtest::TempDir d;
  const std::string q = d.file("q");
  MqItem m;
  m.mail = SmailMessage{"b@example.org", {"o@example.org"}, "x\r\n"};
  std::string a, b, reason;
  ASSERT_EQ(mq_put_item(q, m, "", &a, &reason), 1);
  ASSERT_EQ(mq_put_item(q, m, "", &b, &reason), 1);
  Flush f;
  MqCounts n;
  ASSERT_EQ(mq_deliver(q, {b, "q9-gone.msg", "../" + a, ".tmp-1-1"}, MqPolicy{}, f.send(), f.report(), &n), 1);
  EXPECT_EQ(f.seen.size(), 1u);
  EXPECT_EQ(f.lines, std::vector<std::string>{"sent " + b});
  EXPECT_EQ(n.sent, 1);
  EXPECT_TRUE(pvtest::file_exists(q + "/" + a)) << "not named, not tried";
  EXPECT_FALSE(pvtest::file_exists(q + "/" + b));
}

TEST(Mqueue, WhatACutOffWriteLeftIsSweptOnceItIsOld) {
  pvtest::TempDir d;
  const std::string q = d.file("q");
  ASSERT_EQ(mkdir(q.c_str(), 0700), 0);
  pvtest::write_file(q + "/.tmp-1-1", "postvane-queue 2\nkind ma");
  pvtest::write_file(q + "/.tmp-1-2", "postvane-queue 2\nkind ma");
  const timeval old[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
  ASSERT_EQ(utimes((q + "/.tmp-1-1").c_str(), old), 0);
  Flush f;
  ASSERT_EQ(f.run(q), 1);
  EXPECT_TRUE(f.lines.empty());
  EXPECT_FALSE(pvtest::file_exists(q + "/.tmp-1-1"));
  EXPECT_TRUE(pvtest::file_exists(q + "/.tmp-1-2")) << "a young one may be a write in progress";
}

/// The names in dir, sorted.
std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') out.push_back(e->d_name);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The erase takes out every message the match picks, waiting ones and
// given-up ones alike, leaves the others and counts the unreadable files
// it can't judge; a missing queue is nothing to erase.
TEST(Mqueue, EraseTakesOutWhatTheMatchPicks) {
  pvtest::TempDir d;
  const std::string q = d.file("q");
  std::string reason;
  const auto put = [&](const std::string &data) {
    std::string name;
    EXPECT_EQ(mq_put(q, SmailMessage{"b@example.org", {"o@example.org"}, data}, "why", &name, &reason), 1) << reason;
    return name;
  };
  const std::string pick1 = put("From: <jo@example.org>\r\n\r\nhi\r\n");
  const std::string keep = put("From: <ann@example.org>\r\n\r\nhi\r\n");
  const std::string pick2 = put("From: <x@example.org>\r\n\r\nemail: jo@example.org\r\n");
  // One given up on, and one that can't be read at all.
  const std::string dead = put("From: <jo@example.org>\r\n\r\nold\r\n");
  ASSERT_EQ(rename((q + "/" + dead).c_str(), (q + "/" + dead + ".dead").c_str()), 0);
  pvtest::write_file(q + "/q1-1-1.msg.bad", "garbage\n");

  const auto picks = [](const SmailMessage &m) { return m.data.find("jo@example.org") != std::string::npos; };
  MqErased n;
  ASSERT_EQ(mq_erase(q, picks, &n, &reason), 1) << reason;
  EXPECT_EQ(n.removed, 3);
  EXPECT_EQ(n.unreadable, 1);
  EXPECT_EQ(names_in(q), (std::vector<std::string>{"q1-1-1.msg.bad", keep}));

  EXPECT_EQ(mq_erase(d.file("none"), picks, &n, &reason), 1);
  EXPECT_EQ(n.removed, 0);
}

// A message a flush holds is waited for, not skipped: erased once the
// flush lets go of it.
TEST(Mqueue, EraseWaitsForAFlushThatHoldsTheMessage) {
  pvtest::TempDir d;
  const std::string q = d.file("q");
  std::string name, reason;
  ASSERT_EQ(mq_put(q, SmailMessage{"b@example.org", {"jo@example.org"}, "x\r\n"}, "why", &name, &reason), 1);
  const int fd = open((q + "/" + name).c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fd);  // the lock belongs to the parent's descriptor, not this one
    MqErased n;
    std::string why;
    const int ok = mq_erase(
        q, [](const SmailMessage &m) { return m.rcpts[0] == "jo@example.org"; }, &n, &why);
    _exit(ok == 1 && n.removed == 1 ? 0 : 1);
  }
  usleep(200000);
  EXPECT_TRUE(pvtest::file_exists(q + "/" + name)) << "erased under another's lock";
  close(fd);  // the flush is done with it
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(pvtest::file_exists(q + "/" + name));
}

}  // namespace
