// mqueue_test - the queue's retry times and age setting, a message kept
// and flushed back whole, and the erase of the messages a match picks (the
// program-level tests run the queue through postvane.cgi -flush and
// -erase).
#include "mqueue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

TEST(Mqueue, BackoffDoublesUpToFourHours) {
  const struct {
    int tries;
    long long secs;
  } rows[] = {{1, 300}, {2, 600}, {3, 1200}, {6, 9600}, {7, 14400}, {50, 14400}, {1000000, 14400}};
  for (const auto &r : rows) EXPECT_EQ(mq_backoff(r.tries), r.secs) << r.tries;
}

TEST(Mqueue, KeptMessageComesBackWhole) {
  pvtest::TempDir d;
  const std::string q = d.file("q");
  SmailMessage msg{"b@example.org",
                   {"o@example.org", "c@example.org"},
                   std::string("From: x\r\n\r\n..dot\r\nline with \0 byte\r\ndata 3\r\n", 40)};
  std::string name, reason;
  ASSERT_EQ(mq_put(q, msg, "open failed\r\nsecond line", &name, &reason), 1) << reason;
  std::vector<SmailMessage> seen;
  std::vector<std::string> lines;
  MqCounts n;
  ASSERT_EQ(mq_flush(
                q, MqPolicy{},
                [&](const SmailMessage &m, std::string *) {
                  seen.push_back(m);
                  return MqSent::kAccepted;
                },
                [&](const std::string &l) { lines.push_back(l); }, &n, &reason),
            1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].from, msg.from);
  EXPECT_EQ(seen[0].rcpts, msg.rcpts);
  EXPECT_EQ(seen[0].data, msg.data);
  EXPECT_EQ(n.sent, 1);
  EXPECT_EQ(lines, std::vector<std::string>{"sent " + name});
  EXPECT_FALSE(pvtest::file_exists(q + "/" + name));

  // No queue directory: nothing queued, not an error.
  EXPECT_EQ(mq_flush(d.file("none"), MqPolicy{}, nullptr, nullptr, &n, &reason), 1);
  EXPECT_EQ(n.sent, 0);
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
