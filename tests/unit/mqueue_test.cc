// mqueue_test - the queue's retry times and age setting, and a message
// kept and flushed back whole (the program-level tests run the queue
// through postvane.cgi -flush).
#include "mqueue.h"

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

}  // namespace
