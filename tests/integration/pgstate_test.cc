// pgstate against a real PostgreSQL server of the test's own
// (pg_server.h), installed by the schema's owner and used by a role with
// only SELECT, INSERT, UPDATE and DELETE on its tables, as a site would.
// Each test works on a form of its own name. Concurrency is real: threads
// with a connection each, and a child process killed while it holds a row.
#include "pgstate.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "lprintf.h"
#include "pg_server.h"
#include "safelib.h"

namespace {

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

struct Closer {
  void operator()(PgConn *c) const { pg_close(c); }
};
using Conn = std::unique_ptr<PgConn, Closer>;

std::string bytes16(int n) {
  std::string k(16, '\0');
  std::memcpy(k.data(), &n, sizeof n);
  return k;
}
const unsigned char *u(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

class PgstateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (PgServer::bindir().empty()) return;
    server = new PgServer;
    std::string why;
    if (!server->start(&why)) {
      setup_error = why;
      return;
    }
    char reason[kTextSize];
    PgFail kind = kPgNone;
    PgConn *c = pg_open(server->conninfo("pvowner").c_str(), PgServer::kOwnerPassword, 10000, &kind, reason);
    int from = -1, to = -1;
    if (!c || !pgstate_install(c, &from, &to, reason)) setup_error = reason;
    pg_close(c);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    PV_PG_SKIP_UNLESS_SERVER();
    ASSERT_TRUE(setup_error.empty()) << setup_error;
    form = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  static Conn open_as(const char *user, const char *password, int timeout_ms = 10000) {
    char reason[kTextSize];
    PgFail kind = kPgNone;
    PgConn *c = pg_open(server->conninfo(user).c_str(), password, timeout_ms, &kind, reason);
    EXPECT_NE(c, nullptr) << reason;
    return Conn(c);
  }
  static Conn web(int timeout_ms = 10000) { return open_as("pvweb", PgServer::kWebPassword, timeout_ms); }
  static Conn owner() { return open_as("pvowner", PgServer::kOwnerPassword); }

  // count - one number the owner reads.
  long long count(const std::string &sql) {
    Conn c = owner();
    PgParams p;
    p.text(form);
    PgResult r;
    EXPECT_TRUE(pg_exec(c.get(), sql.c_str(), &p, &r, reason)) << reason;
    long long n = -1;
    EXPECT_TRUE(r.num(0, 0, &n)) << sql;
    return n;
  }

  static PgServer *server;
  static std::string setup_error;
  std::string form;
  char reason[kTextSize] = "";
};

PgServer *PgstateTest::server = nullptr;
std::string PgstateTest::setup_error;

TEST_F(PgstateTest, InstallAppliesEachStepOnceEvenFromManyMachinesAtOnce) {
  std::string why;
  ASSERT_TRUE(server->admin("CREATE SCHEMA fresh AUTHORIZATION pvowner", &why)) << why;
  const std::string info = server->conninfo("pvowner") + " options='-csearch_path=fresh'";
  std::atomic<int> ok{0}, applied{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      char r[kTextSize];
      PgFail kind = kPgNone;
      Conn c(pg_open(info.c_str(), PgServer::kOwnerPassword, 20000, &kind, r));
      int from = -1, to = -1;
      if (c && pgstate_install(c.get(), &from, &to, r)) {
        ++ok;
        if (from == 0 && to == pgstate_schema_latest()) ++applied;
        EXPECT_EQ(to, pgstate_schema_latest());
      } else {
        ADD_FAILURE() << r;
      }
    });
  }
  for (auto &t : ts) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(applied.load(), 1);

  char r[kTextSize];
  PgFail kind = kPgNone;
  Conn c(pg_open(info.c_str(), PgServer::kOwnerPassword, 10000, &kind, r));
  int v = -1;
  ASSERT_TRUE(pgstate_version(c.get(), &v, r)) << r;
  EXPECT_EQ(v, pgstate_schema_latest());
  ASSERT_TRUE(server->admin("CREATE SCHEMA empty AUTHORIZATION pvowner", &why)) << why;
  Conn e(pg_open((server->conninfo("pvowner") + " options='-csearch_path=empty'").c_str(), PgServer::kOwnerPassword,
                 10000, &kind, r));
  ASSERT_TRUE(pgstate_version(e.get(), &v, r)) << r;
  EXPECT_EQ(v, 0);
  EXPECT_NE(std::string(pgstate_schema()).find("--- step 1"), std::string::npos);
}

TEST_F(PgstateTest, RolesWithoutRightsAreRefusedWithAClearReason) {
  Conn w = web();
  int from = 0, to = 0;
  EXPECT_EQ(pgstate_install(w.get(), &from, &to, reason), 0);
  EXPECT_EQ(pg_fail(w.get()), kPgRefused) << reason;
  EXPECT_STREQ(reason, "database refused: permission denied for schema pv (42501)");

  Conn none = open_as("pvnone", PgServer::kNonePassword);
  PgRate rate;
  EXPECT_EQ(pgstate_rate(none.get(), form, u(bytes16(1)), {5, 60}, {}, 0, &rate, reason), 0);
  EXPECT_EQ(pg_fail(none.get()), kPgRefused);
  EXPECT_EQ(std::string(reason).rfind("database refused: permission denied for table postvane_", 0), 0u) << reason;
  PgSubmission s;
  s.form = form;
  EXPECT_EQ(pgstate_append(none.get(), s, nullptr, reason), 0);
  EXPECT_STREQ(reason, "database refused: permission denied for table postvane_submission (42501)");
}

PgSubmission sample(const std::string &form, long long t, int i) {
  PgSubmission s;
  s.form = form;
  s.time = t;
  s.fields = {{"email", "v" + std::to_string(i) + "@Example.ORG"},
              {"message", std::string("line one\r\nline \0two \xff\xfe end", 25)},
              {"message", "the same name twice"},
              {"", ""},
              {"name", "J\xc3\xa9r\xc3\xb4me"}};
  s.spam = i % 3 == 0;
  s.reference = i % 2 ? "R-" + std::to_string(i) : "";
  s.route = i % 2 ? "" : "sales";
  s.uploads = i % 4 ? std::vector<std::string>{} : std::vector<std::string>{"R-" + std::to_string(i) + "-1.pdf"};
  s.address = s.fields[0].value;
  return s;
}

TEST_F(PgstateTest, SubmissionsComeBackExactlyInOrderAcrossBatches) {
  Conn c = web();
  const int n = kPgExportBatch * 2 + 7;
  ASSERT_TRUE(pg_begin(c.get(), nullptr, reason));
  for (int i = 0; i < n; ++i) {
    // Times out of storing order, so the order of time is what is seen.
    long long id = 0;
    ASSERT_TRUE(pgstate_append(c.get(), sample(form, 1700000000 + (i * 7919) % n, i), &id, reason)) << reason;
    EXPECT_GT(id, 0);
  }
  ASSERT_TRUE(pg_commit(c.get(), reason)) << reason;

  for (const char *verdict : {static_cast<const char *>(nullptr), "ok", "spam"}) {
    SCOPED_TRACE(verdict ? verdict : "both");
    std::vector<PgSubmission> got;
    long long handed = 0;
    ASSERT_TRUE(pgstate_export(
        c.get(), form, verdict,
        [&](const PgSubmission &s, char *) {
          got.push_back(s);
          return 1;
        },
        &handed, reason))
        << reason;
    int want = 0;
    for (int i = 0; i < n; ++i) want += !verdict || (std::string(verdict) == "spam") == (i % 3 == 0);
    ASSERT_EQ(static_cast<int>(got.size()), want);
    EXPECT_EQ(handed, want);
    for (size_t k = 1; k < got.size(); ++k) ASSERT_LE(got[k - 1].time, got[k].time);
    for (const PgSubmission &s : got) {
      // Find which one it was from its time: i * 7919 % n is one to one.
      int i = 0;
      while ((i * 7919) % n != s.time - 1700000000) ++i;
      PgSubmission want_s = sample(form, s.time, i);
      ASSERT_EQ(s.fields.size(), want_s.fields.size());
      for (size_t f = 0; f < s.fields.size(); ++f) {
        EXPECT_EQ(s.fields[f].name, want_s.fields[f].name);
        EXPECT_EQ(s.fields[f].value, want_s.fields[f].value);
      }
      EXPECT_EQ(s.spam, want_s.spam);
      EXPECT_EQ(s.reference, want_s.reference);
      EXPECT_EQ(s.route, want_s.route);
      EXPECT_EQ(s.uploads, want_s.uploads);
      EXPECT_EQ(s.address, "v" + std::to_string(i) + "@example.org");  // the domain in lower case
    }
  }

  // A writer that stops stops the export with its reason.
  long long handed = 0;
  EXPECT_EQ(pgstate_export(
                c.get(), form, nullptr,
                [](const PgSubmission &, char *r) {
                  lprintf(r, kTextSize, "standard output: No space left on device");
                  return 0;
                },
                &handed, reason),
            0);
  EXPECT_STREQ(reason, "standard output: No space left on device");
  EXPECT_EQ(pg_in_transaction(c.get()), 0);
}

TEST_F(PgstateTest, ImportTwiceAddsNothingTheSecondTime) {
  Conn c = web();
  std::vector<std::pair<PgSubmission, std::string>> recs;
  for (int i = 0; i < 5; ++i) {
    PgSubmission s = sample(form, 1600000000 + i / 2, i);  // two records share a time
    recs.push_back({s, "x-time: ... record " + std::to_string(i) + "\n--RECORD-ENDS--\n"});
  }
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    int added_all = 0;
    ASSERT_TRUE(pg_begin(c.get(), nullptr, reason));
    for (const auto &[s, raw] : recs) {
      int added = -1;
      ASSERT_TRUE(pgstate_import(c.get(), s, raw, &added, reason)) << reason;
      added_all += added;
    }
    ASSERT_TRUE(pg_commit(c.get(), reason)) << reason;
    EXPECT_EQ(added_all, pass == 0 ? 5 : 0);
  }
  EXPECT_EQ(count("SELECT count(*) FROM postvane_submission WHERE form = $1"), 5);
}

TEST_F(PgstateTest, PurgeByAgeAndEraseByAddress) {
  Conn c = web();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pgstate_append(c.get(), sample(form, 1000 + i, i), nullptr, reason));
  PgQueued m;
  m.form = form;
  m.envelope = {"bounce@example.org", "owner@example.org"};
  m.data = "mail";
  m.address = "v5@EXAMPLE.org";
  ASSERT_TRUE(pgstate_queue_put(c.get(), m, nullptr, reason)) << reason;
  int allowed = 0, sent = 0;
  ASSERT_TRUE(pgstate_confirm(c.get(), form, "v5@example.ORG", 3, 0, &allowed, &sent, reason)) << reason;

  long long removed = 0, kept = 0;
  std::vector<std::string> files;
  // A box at a time (every third sample is spam: 0, 3 and 6).
  ASSERT_TRUE(pgstate_purge(c.get(), form, "spam", 1004, &removed, &kept, &files, reason)) << reason;
  EXPECT_EQ(removed, 2);
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(files, (std::vector<std::string>{"R-0-1.pdf"}));
  files.clear();
  ASSERT_TRUE(pgstate_purge(c.get(), form, "ok", 1004, &removed, &kept, &files, reason)) << reason;
  EXPECT_EQ(removed, 2);
  EXPECT_EQ(kept, 3);
  EXPECT_EQ(files, std::vector<std::string>{});

  PgErased e;
  // The spam box alone leaves the visitor's queued mail and counts.
  ASSERT_TRUE(pgstate_erase(c.get(), form, "spam", "v5@Example.Org", &e, reason)) << reason;
  EXPECT_EQ(e.submissions, 0);
  EXPECT_EQ(e.queued, 0);
  ASSERT_TRUE(pgstate_erase(c.get(), form, "ok", "v5@Example.Org", &e, reason)) << reason;
  EXPECT_EQ(e.submissions, 1);
  EXPECT_EQ(e.queued, 1);
  EXPECT_EQ(e.confirms, 1);
  EXPECT_EQ(e.kept, 2);
  ASSERT_TRUE(pgstate_erase(c.get(), form, nullptr, "V4@example.org", &e, reason)) << reason;
  EXPECT_EQ(e.submissions, 0);  // the local part keeps its case
  ASSERT_TRUE(pgstate_erase(c.get(), form, nullptr, "v4@example.org", &e, reason)) << reason;
  EXPECT_EQ(e.submissions, 1);
  EXPECT_EQ(e.uploads, (std::vector<std::string>{"R-4-1.pdf"}));
  EXPECT_EQ(count("SELECT count(*) FROM postvane_submission WHERE form = $1"), 2);
}

// The rules of the rate limit, written plainly: the posts admitted, and a
// post admitted when fewer than n of its list are within the window.
struct RateModel {
  std::map<int, std::vector<long long>> per;
  std::vector<long long> total;
  static long long in(const std::vector<long long> &v, long long now, long long s) {
    long long k = 0;
    for (long long t : v) k += now - s < t;
    return k;
  }
  static long long wait(std::vector<long long> v, long long now, PgLimit l) {
    std::vector<long long> w;
    for (long long t : v)
      if (now - l.seconds < t) w.push_back(t);
    std::sort(w.rbegin(), w.rend());
    return w[static_cast<size_t>(l.n - 1)] + l.seconds - now;
  }
  PgRate check(int client, PgLimit p, PgLimit t, long long now) {
    PgRate r;
    const bool over_p = p.n && in(per[client], now, p.seconds) >= p.n;
    const bool over_t = t.n && in(total, now, t.seconds) >= t.n;
    if (over_p || over_t) {
      long long w = 0;
      if (over_p) w = wait(per[client], now, p);
      if (over_t) w = std::max(w, wait(total, now, t));
      r.retry_after = std::max(1LL, w);
      r.which = over_p ? 1 : 2;
      return r;
    }
    r.admitted = 1;
    per[client].push_back(now);
    total.push_back(now);
    return r;
  }
};

TEST_F(PgstateTest, RateCheckFollowsThePlainRulesOnALongRandomRun) {
  Conn c = web();
  const PgLimit per{3, 60}, total{7, 100};
  RateModel model;
  std::mt19937 rnd(27);
  long long now = 1700000000;
  for (int i = 0; i < 400; ++i) {
    now += rnd() % 9;
    const int client = static_cast<int>(rnd() % 4);
    SCOPED_TRACE("post " + std::to_string(i) + " at " + std::to_string(now));
    PgRate got;
    ASSERT_TRUE(pgstate_rate(c.get(), form, u(bytes16(client)), per, total, now, &got, reason)) << reason;
    const PgRate want = model.check(client, per, total, now);
    ASSERT_EQ(got.admitted, want.admitted);
    ASSERT_EQ(got.retry_after, want.retry_after);
    ASSERT_EQ(got.which, want.which);
  }
  // Posts older than the longest window are gone from the table.
  EXPECT_LE(count("SELECT count(*) FROM postvane_rate WHERE form = $1"), 7 + 4 * 3);
  PgRate off;
  ASSERT_TRUE(pgstate_rate(c.get(), form, u(bytes16(1)), {}, {}, now, &off, reason));
  EXPECT_EQ(off.admitted, 1);
}

TEST_F(PgstateTest, RateCheckAdmitsExactlyNOfManyConcurrentPosts) {
  // 32 connections at once: 4 clients of 8 posts, 3 per client, 10 in all.
  std::atomic<int> admitted{0}, ready{0};
  std::map<int, int> per_client;
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int i = 0; i < 32; ++i) {
    ts.emplace_back([&, i] {
      char r[kTextSize];
      Conn c = web();
      ++ready;
      while (ready.load() < 32) std::this_thread::yield();
      PgRate got;
      ASSERT_TRUE(pgstate_rate(c.get(), form, u(bytes16(i % 4)), {3, 3600}, {10, 3600}, 0, &got, r)) << r;
      if (got.admitted) {
        ++admitted;
        std::lock_guard<std::mutex> g(mu);
        ++per_client[i % 4];
      } else {
        EXPECT_GT(got.retry_after, 3500);
      }
    });
  }
  for (auto &t : ts) t.join();
  EXPECT_EQ(admitted.load(), 10);
  for (const auto &[client, n] : per_client) EXPECT_LE(n, 3) << client;
  EXPECT_EQ(count("SELECT count(*) FROM postvane_rate WHERE form = $1"), 10);
}

TEST_F(PgstateTest, AChallengeIsAcceptedOnceAndOneClientCannotFillTheList) {
  Conn c = web();
  const long long now = 1700000000;
  const std::string id = bytes16(42), a = bytes16(1), b = bytes16(2);
  struct Row {
    const char *name;
    std::string id, client;
    long long expires, at;
    PgUse want;
  } rows[] = {
      {"first post", id, a, now + 600, now, kPgUseOk},
      {"replay", id, a, now + 600, now + 1, kPgUseReplay},
      {"replay from elsewhere", id, b, now + 600, now + 2, kPgUseReplay},
      {"a's second", bytes16(43), a, now + 600, now + 3, kPgUseOk},
      {"a's third is over a's cap of 2", bytes16(44), a, now + 600, now + 4, kPgUseClientFull},
      {"b still gets in", bytes16(45), b, now + 600, now + 5, kPgUseOk},
      {"b's second fills the form's cap of 4", bytes16(46), b, now + 600, now + 6, kPgUseOk},
      {"then the form is full", bytes16(47), bytes16(3), now + 600, now + 7, kPgUseFull},
      {"after expiry the identity is free again", id, b, now + 1300, now + 600, kPgUseOk},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The check alone says what the record then does, and writes nothing.
    PgUse checked = kPgUseFull;
    ASSERT_TRUE(pgstate_use_check(c.get(), form, u(row.id), u(row.client), 4, 2, row.at, &checked, reason)) << reason;
    EXPECT_EQ(checked, row.want);
    PgUse got = kPgUseFull;
    ASSERT_TRUE(pgstate_use(c.get(), form, u(row.id), row.expires, u(row.client), 4, 2, row.at, &got, reason))
        << reason;
    EXPECT_EQ(got, row.want);
  }
  EXPECT_EQ(count("SELECT count(*) FROM postvane_used WHERE form = $1"), 1);  // the expired ones went

  // One payload posted from four machines at once: accepted once.
  std::atomic<int> ok{0}, replays{0}, ready{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      char r[kTextSize];
      Conn w = web();
      ++ready;
      while (ready.load() < 4) std::this_thread::yield();
      PgUse got = kPgUseFull;
      ASSERT_TRUE(pgstate_use(w.get(), form, u(bytes16(99)), 4102444800, u(bytes16(i)), 0, 0, 0, &got, r)) << r;
      (got == kPgUseOk ? ok : replays)++;
    });
  }
  for (auto &t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(replays.load(), 3);
}

TEST_F(PgstateTest, TheKeyMadeConcurrentlyIsOneKeyForAll) {
  std::vector<std::string> candidates, got(16);
  for (int i = 0; i < 16; ++i) candidates.push_back(std::string(32, static_cast<char>('a' + i)));
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&, i] {
      char r[kTextSize];
      Conn c = web();
      ++ready;
      while (ready.load() < 16) std::this_thread::yield();
      unsigned char key[kPgKeySize];
      ASSERT_TRUE(pgstate_key(c.get(), form, u(candidates[i]), key, r)) << r;
      got[i].assign(reinterpret_cast<char *>(key), kPgKeySize);
    });
  }
  for (auto &t : ts) t.join();
  for (const std::string &k : got) EXPECT_EQ(k, got[0]);
  EXPECT_NE(std::find(candidates.begin(), candidates.end(), got[0]), candidates.end());
  Conn c = web();
  unsigned char key[kPgKeySize];
  ASSERT_TRUE(pgstate_key(c.get(), form, u(std::string(32, 'z')), key, reason)) << reason;
  EXPECT_EQ(std::string(reinterpret_cast<char *>(key), kPgKeySize), got[0]);
}

TEST_F(PgstateTest, ConfirmationsStopAtTheDailyLimitUnderConcurrency) {
  std::atomic<int> allowed_all{0}, ready{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 32; ++i) {
    ts.emplace_back([&] {
      char r[kTextSize];
      Conn c = web();
      ++ready;
      while (ready.load() < 32) std::this_thread::yield();
      int allowed = 0, sent = 0;
      ASSERT_TRUE(pgstate_confirm(c.get(), form, "visitor@example.org", 3, 1700000000, &allowed, &sent, r)) << r;
      allowed_all += allowed;
    });
  }
  for (auto &t : ts) t.join();
  EXPECT_EQ(allowed_all.load(), 3);
  Conn c = web();
  int allowed = 0, sent = 0;
  ASSERT_TRUE(pgstate_confirm(c.get(), form, "VISITOR@example.org", 3, 1700000000, &allowed, &sent, reason));
  EXPECT_EQ(allowed, 1);  // another address: the local part counts as written
  ASSERT_TRUE(pgstate_confirm(c.get(), form, "visitor@EXAMPLE.org", 3, 1700000000 + 86400, &allowed, &sent, reason));
  EXPECT_EQ(allowed, 1);  // the next day
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(count("SELECT count(*) FROM postvane_confirm WHERE form = $1"), 1);  // the day before went
}

PgQueued mail(const std::string &form, int i) {
  PgQueued m;
  m.form = form;
  m.envelope = {"bounce@example.org", "owner@example.org", "cc@example.org"};
  m.data = "Subject: " + std::to_string(i) + "\r\n\r\nbody\0\xff\r\n.\r\n";
  m.last = "held";
  return m;
}

TEST_F(PgstateTest, QueueKeepsTheFileQueuesRules) {
  Conn c = web();
  long long ids[3];
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pgstate_queue_put(c.get(), mail(form, i), &ids[i], reason)) << reason;
  std::vector<std::string> lines;
  int calls = 0;
  MqCounts counts;
  MqPolicy policy;
  ASSERT_TRUE(pgstate_queue_flush(
      c.get(), form, "mail", policy,
      [&](const PgQueued &m, std::string *why) {
        EXPECT_EQ(m.envelope, mail(form, 0).envelope);
        EXPECT_EQ(m.data, mail(form, static_cast<int>(m.id - ids[0])).data);
        ++calls;
        if (m.id == ids[0]) return MqSent::kAccepted;
        *why = m.id == ids[1] ? "451 try later\r\n\xff" : "550 no such user";
        return m.id == ids[1] ? MqSent::kTemporary : MqSent::kRefused;
      },
      [&](const std::string &l) { lines.push_back(l); }, &counts, reason))
      << reason;
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(counts.sent, 1);
  EXPECT_EQ(counts.kept, 1);
  EXPECT_EQ(counts.dead, 1);
  EXPECT_EQ(counts.waiting, 0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "sent q" + std::to_string(ids[0]));
  EXPECT_EQ(lines[1].rfind("kept q" + std::to_string(ids[1]) + " (try 1, next at ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "gave up q" + std::to_string(ids[2]) + " after 1 tries, refused: 550 no such user");
  EXPECT_EQ(count("SELECT count(*) FROM postvane_queue WHERE form = $1 AND tries = 1 AND NOT dead AND "
                  "last_reason = '451 try later  ?' AND next_try BETWEEN now() + interval '299 s' AND "
                  "now() + interval '301 s'"),
            1);

  // Not due: a second flush sends nothing and counts it waiting.
  ASSERT_TRUE(pgstate_queue_flush(
      c.get(), form, "mail", policy, [&](const PgQueued &, std::string *) { return MqSent::kAccepted; },
      [](const std::string &) {}, &counts, reason));
  EXPECT_EQ(counts.sent, 0);
  EXPECT_EQ(counts.waiting, 1);

  // Due again after its wait, but older than the policy allows: given up.
  Conn o = owner();
  PgParams p;
  p.int8(ids[1]);
  ASSERT_TRUE(pg_exec(o.get(),
                      "UPDATE postvane_queue SET next_try = now(), created = now() - interval '6 days' WHERE id = $1",
                      &p, nullptr, reason))
      << reason;
  lines.clear();
  ASSERT_TRUE(pgstate_queue_flush(
      c.get(), form, "mail", policy,
      [&](const PgQueued &, std::string *why) {
        *why = "451 still later";
        return MqSent::kTemporary;
      },
      [&](const std::string &l) { lines.push_back(l); }, &counts, reason));
  EXPECT_EQ(counts.dead, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "gave up q" + std::to_string(ids[1]) + " after 2 tries, 144 hours old: 451 still later");
}

TEST_F(PgstateTest, TwoFlushersNeverSendOneRowTwice) {
  Conn c = web();
  const int n = 40;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(pgstate_queue_put(c.get(), mail(form, i), nullptr, reason)) << reason;
  std::mutex mu;
  std::multiset<long long> sent;
  std::vector<int> by(2, 0);
  std::vector<std::thread> ts;
  for (int f = 0; f < 2; ++f) {
    ts.emplace_back([&, f] {
      char r[kTextSize];
      Conn w = web();
      MqCounts counts;
      ASSERT_TRUE(pgstate_queue_flush(
          w.get(), form, "mail", MqPolicy{},
          [&](const PgQueued &m, std::string *) {
            usleep(2000);  // a delivery takes a while: the other flush works meanwhile
            std::lock_guard<std::mutex> g(mu);
            sent.insert(m.id);
            ++by[f];
            return MqSent::kAccepted;
          },
          [](const std::string &) {}, &counts, r))
          << r;
    });
  }
  for (auto &t : ts) t.join();
  EXPECT_EQ(static_cast<int>(sent.size()), n);
  EXPECT_EQ(static_cast<int>(std::set<long long>(sent.begin(), sent.end()).size()), n);
  EXPECT_GT(by[0], 0);
  EXPECT_GT(by[1], 0);
  EXPECT_EQ(count("SELECT count(*) FROM postvane_queue WHERE form = $1"), 0);
}

TEST_F(PgstateTest, AFlusherKilledMidSendLeavesItsRowForTheNext) {
  Conn c = web();
  long long id = 0;
  ASSERT_TRUE(pgstate_queue_put(c.get(), mail(form, 0), &id, reason)) << reason;
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const std::string info = server->conninfo("pvweb");
  const pid_t child = fork();
  if (child == 0) {
    // A flusher of its own, on its own connection: it takes the row, says
    // so, and hangs "in the middle of sending" until it is killed.
    char r[kTextSize];
    PgFail kind = kPgNone;
    PgConn *w = pg_open(info.c_str(), PgServer::kWebPassword, 5000, &kind, r);
    PgQueued m;
    int got = 0;
    if (!w || !pgstate_queue_take(w, form, "mail", &m, &got, r) || !got) _exit(1);
    if (write(pipefd[1], "t", 1) != 1) _exit(1);
    for (;;) pause();
  }
  ASSERT_GT(child, 0);
  char ch = 0;
  ASSERT_EQ(read(pipefd[0], &ch, 1), 1);
  PgQueued m;
  int got = -1;
  ASSERT_TRUE(pgstate_queue_take(c.get(), form, "mail", &m, &got, reason)) << reason;
  EXPECT_EQ(got, 0);  // held by the other flush
  kill(child, SIGKILL);
  int st = 0;
  waitpid(child, &st, 0);
  close(pipefd[0]);
  close(pipefd[1]);
  const long long end = now_ms() + 5000;
  while (got != 1 && now_ms() < end) {
    ASSERT_TRUE(pgstate_queue_take(c.get(), form, "mail", &m, &got, reason)) << reason;
    if (!got) usleep(10000);
  }
  ASSERT_EQ(got, 1);
  EXPECT_EQ(m.id, id);
  EXPECT_EQ(m.tries, 0);  // as it was: the dead flush changed nothing
  ASSERT_TRUE(pgstate_queue_done(c.get(), m, reason)) << reason;
}

TEST_F(PgstateTest, ALockedRateRowEndsTheCheckAtTheDeadline) {
  Conn holder = owner();
  Conn c = web();
  PgRate rate;
  ASSERT_TRUE(pgstate_rate(c.get(), form, u(bytes16(1)), {5, 60}, {}, 0, &rate, reason)) << reason;
  PgParams p;
  p.text(form);
  ASSERT_TRUE(pg_begin(holder.get(), nullptr, reason) &&
              pg_exec(holder.get(), "SELECT 1 FROM postvane_locks WHERE form = $1 FOR UPDATE", &p, nullptr, reason))
      << reason;
  pg_set_deadline(c.get(), 100);
  const long long t0 = now_ms();
  EXPECT_EQ(pgstate_rate(c.get(), form, u(bytes16(1)), {5, 60}, {}, 0, &rate, reason), 0);
  const long long took = now_ms() - t0;
  EXPECT_EQ(pg_fail(c.get()), kPgTimeout) << reason;
  EXPECT_GE(took, 95);
  EXPECT_LT(took, 1000);
  ASSERT_TRUE(pg_commit(holder.get(), reason));
  pg_set_deadline(c.get(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM postvane_rate WHERE form = $1"), 1);  // the cancelled one never counted
  ASSERT_TRUE(pgstate_rate(c.get(), form, u(bytes16(1)), {5, 60}, {}, 0, &rate, reason)) << reason;
  EXPECT_EQ(rate.admitted, 1);
}

TEST_F(PgstateTest, AServerStoppedMidRunFailsEveryCallAndHalfWritesNothing) {
  Conn c = web(1000);
  ASSERT_TRUE(pgstate_append(c.get(), sample(form, 1, 1), nullptr, reason)) << reason;
  ASSERT_TRUE(pg_begin(c.get(), nullptr, reason));
  PgRate rate;
  ASSERT_TRUE(pgstate_rate(c.get(), form, u(bytes16(1)), {5, 60}, {}, 0, &rate, reason)) << reason;
  ASSERT_TRUE(pgstate_append(c.get(), sample(form, 2, 2), nullptr, reason)) << reason;
  server->stop();
  const long long t0 = now_ms();
  EXPECT_EQ(pg_commit(c.get(), reason), 0);
  EXPECT_EQ(pg_fail(c.get()), kPgDown);
  unsigned char key[kPgKeySize];
  PgUse use;
  int got = 0;
  PgQueued m;
  long long count_out = 0;
  const std::vector<std::pair<const char *, std::function<int()>>> calls = {
      {"append", [&] { return pgstate_append(c.get(), sample(form, 3, 3), nullptr, reason); }},
      {"rate",
       [&] {
         return pgstate_rate(c.get(), form, u(bytes16(1)), {5, 60}, {}, 0, &rate, reason);
       }},
      {"use", [&] { return pgstate_use(c.get(), form, u(bytes16(1)), 2, u(bytes16(1)), 0, 0, 0, &use, reason); }},
      {"key", [&] { return pgstate_key(c.get(), form, u(std::string(32, 'k')), key, reason); }},
      {"take", [&] { return pgstate_queue_take(c.get(), form, "mail", &m, &got, reason); }},
      {"export",
       [&] {
         return pgstate_export(
             c.get(), form, nullptr, [](const PgSubmission &, char *) { return 1; }, &count_out, reason);
       }},
  };
  for (const auto &[name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(), 0);
    EXPECT_EQ(pg_fail(c.get()), kPgDown);
    EXPECT_EQ(std::string(reason).rfind("database down or unreachable: ", 0), 0u) << reason;
  }
  EXPECT_LT(now_ms() - t0, 1000);
  std::string why;
  ASSERT_TRUE(server->restart(&why)) << why;
  EXPECT_EQ(count("SELECT count(*) FROM postvane_submission WHERE form = $1"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM postvane_rate WHERE form = $1"), 0);
}

}  // namespace
