// pgdb against a real PostgreSQL server of the test's own (pg_server.h):
// values in and out byte for byte, each kind of failure with its reason,
// and every wait ending at its deadline.
#include "pgdb.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

class PgdbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (PgServer::bindir().empty()) return;
    server = new PgServer;
    std::string why;
    if (!server->start(&why)) {
      setup_error = why;
      return;
    }
    if (!server->admin("CREATE TABLE pv.t (n integer); GRANT SELECT, INSERT ON pv.t TO pvweb", &why)) {
      setup_error = why;
    }
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    PV_PG_SKIP_UNLESS_SERVER();
    ASSERT_TRUE(setup_error.empty()) << setup_error;
    std::string why;
    ASSERT_TRUE(server->admin("TRUNCATE pv.t", &why)) << why;
  }

  Conn web(int timeout_ms = 5000) {
    PgFail kind = kPgNone;
    PgConn *c = pg_open(server->conninfo("pvweb").c_str(), PgServer::kWebPassword, timeout_ms, &kind, reason);
    EXPECT_NE(c, nullptr) << reason;
    return Conn(c);
  }

  Conn admin() {
    PgFail kind = kPgNone;
    PgConn *c = pg_open(server->conninfo("pvadmin").c_str(), nullptr, 5000, &kind, reason);
    EXPECT_NE(c, nullptr) << reason;
    return Conn(c);
  }

  static PgServer *server;
  static std::string setup_error;
  char reason[kTextSize] = "";
};

PgServer *PgdbTest::server = nullptr;
std::string PgdbTest::setup_error;

TEST_F(PgdbTest, ValuesGoInAndComeBackByteForByte) {
  Conn c = web();
  ASSERT_TRUE(c);
  const std::string bytes("a\0b\xff\r\n", 6);
  const std::vector<std::string> arr = {"", std::string("x\0y", 3), "\xc3\xa9", std::string(70000, 'z')};
  for (long long n : {0LL, -1LL, 1LL << 40, LLONG_MIN, LLONG_MAX}) {
    SCOPED_TRACE(n);
    PgParams p;
    p.text("caf\xc3\xa9 'quoted' $1").bytes(bytes).int8(n).boolean(true).texts({"a", "b,c", "{}"}).byteas(arr).null();
    PgResult r;
    ASSERT_TRUE(pg_exec(c.get(), "SELECT $1, $2, $3, $4, $5, $6, $7::bytea IS NULL, $7::bytea", &p, &r, reason))
        << reason;
    std::string s;
    long long v = 0;
    std::vector<std::string> a;
    ASSERT_TRUE(r.bytes(0, 0, &s));
    EXPECT_EQ(s, "caf\xc3\xa9 'quoted' $1");
    ASSERT_TRUE(r.bytes(0, 1, &s));
    EXPECT_EQ(s, bytes);
    ASSERT_TRUE(r.num(0, 2, &v));
    EXPECT_EQ(v, n);
    ASSERT_TRUE(r.num(0, 3, &v));
    EXPECT_EQ(v, 1);
    ASSERT_TRUE(r.array(0, 4, &a));
    EXPECT_EQ(a, (std::vector<std::string>{"a", "b,c", "{}"}));
    ASSERT_TRUE(r.array(0, 5, &a));
    EXPECT_EQ(a, arr);
    ASSERT_TRUE(r.num(0, 6, &v));
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(r.is_null(0, 7));
    EXPECT_FALSE(r.bytes(0, 7, &s));  // NULL is not a value
    EXPECT_FALSE(r.num(0, 0, &v));    // text is not a number
  }
  PgParams empty;
  empty.byteas({}).texts({});
  PgResult r;
  ASSERT_TRUE(pg_exec(c.get(), "SELECT $1, cardinality($1), $2", &empty, &r, reason)) << reason;
  std::vector<std::string> a = {"left"};
  ASSERT_TRUE(r.array(0, 0, &a));
  EXPECT_TRUE(a.empty());
}

TEST_F(PgdbTest, TextTheServerCannotTakeIsAFailedStatementNotACut) {
  Conn c = web();
  ASSERT_TRUE(c);
  for (const std::string &bad : {std::string("a\0b", 3), std::string("\xff\xfe")}) {
    PgParams p;
    p.text(bad);
    EXPECT_EQ(pg_exec(c.get(), "INSERT INTO t VALUES (length($1))", &p, nullptr, reason), 0);
    EXPECT_EQ(pg_fail(c.get()), kPgFailed);
    EXPECT_NE(std::string(reason).find("database statement failed: invalid byte sequence"), std::string::npos)
        << reason;
  }
  // The connection goes on.
  ASSERT_TRUE(pg_exec(c.get(), "INSERT INTO t VALUES (1)", nullptr, nullptr, reason)) << reason;
  EXPECT_EQ(pg_fail(c.get()), kPgNone);
}

TEST_F(PgdbTest, EachConnectFailureHasItsKindAndNeverThePassword) {
  const std::string dir = server->dir();
  struct Row {
    const char *name;
    std::string conninfo;
    const char *password;
    PgFail kind;
    const char *says;
  } rows[] = {
      {"no server there", "host=/nonexistent/dir port=5432 user=pvweb dbname=postvane", "pw-never-shown", kPgDown,
       "database down or unreachable: connection to server on socket"},
      {"wrong password", server->conninfo("pvweb"), "pw-never-shown", kPgRefused,
       "password authentication failed for user \"pvweb\""},
      {"wrong password in the URI", "postgresql://pvweb:uri-pw-never-shown@/postvane?host=" + dir, nullptr, kPgRefused,
       "password authentication failed"},
      {"no password at all", server->conninfo("pvweb"), nullptr, kPgRefused, "database refused the login:"},
      {"no such role", server->conninfo("nobody"), "pw-never-shown", kPgRefused, "database refused the login:"},
      {"no such database", server->conninfo("pvweb", "nodb"), PgServer::kWebPassword, kPgRefused,
       "database \"nodb\" does not exist"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    PgFail kind = kPgNone;
    // PGPASSFILE to nowhere: the user's own password file must not answer.
    setenv("PGPASSFILE", "/nonexistent", 1);
    PgConn *c = pg_open(row.conninfo.c_str(), row.password, 5000, &kind, reason);
    EXPECT_EQ(c, nullptr);
    pg_close(c);
    EXPECT_EQ(kind, row.kind) << reason;
    EXPECT_NE(std::string(reason).find(row.says), std::string::npos) << reason;
    EXPECT_EQ(std::string(reason).find("never-shown"), std::string::npos) << reason;
    EXPECT_EQ(std::strchr(reason, '\n'), nullptr) << reason;
  }
  PgFail kind = kPgNone;
  EXPECT_EQ(pg_open("host=/tmp port='unclosed", "pw-never-shown", 1000, &kind, reason), nullptr);
  EXPECT_EQ(kind, kPgRefused);
  EXPECT_STREQ(reason, "database connection string could not be read (see the libpq connection string and URI forms)");
}

TEST_F(PgdbTest, ASilentServerTimesTheConnectOut) {
  server->freeze();
  const long long t0 = now_ms();
  PgFail kind = kPgNone;
  PgConn *c = pg_open(server->conninfo("pvweb").c_str(), PgServer::kWebPassword, 300, &kind, reason);
  const long long took = now_ms() - t0;
  server->thaw();
  EXPECT_EQ(c, nullptr);
  pg_close(c);
  EXPECT_EQ(kind, kPgTimeout);
  EXPECT_STREQ(reason, "database timed out after 300 ms while connecting");
  EXPECT_GE(took, 290);
  EXPECT_LT(took, 1500);
}

TEST_F(PgdbTest, AStatementHeldByALockEndsAtTheDeadlineAndDoesNotRunLater) {
  Conn holder = admin();
  Conn c = web();
  ASSERT_TRUE(holder && c);
  ASSERT_TRUE(pg_begin(holder.get(), nullptr, reason) &&
              pg_exec(holder.get(), "LOCK TABLE pv.t IN ACCESS EXCLUSIVE MODE", nullptr, nullptr, reason))
      << reason;
  pg_set_deadline(c.get(), 300);
  const long long t0 = now_ms();
  EXPECT_EQ(pg_exec(c.get(), "INSERT INTO t VALUES (7)", nullptr, nullptr, reason), 0);
  const long long took = now_ms() - t0;
  EXPECT_EQ(pg_fail(c.get()), kPgTimeout);
  EXPECT_NE(std::string(reason).find("database timed out after 300 ms (the statement was cancelled)"),
            std::string::npos)
      << reason;
  EXPECT_GE(took, 290);
  EXPECT_LT(took, 1500);
  ASSERT_TRUE(pg_commit(holder.get(), reason)) << reason;

  // The cancelled insert's answer is read by the next call; the insert
  // never ran, and the connection works.
  pg_set_deadline(c.get(), 0);
  PgResult r;
  ASSERT_TRUE(pg_exec(c.get(), "SELECT count(*) FROM t", nullptr, &r, reason)) << reason;
  long long n = -1;
  ASSERT_TRUE(r.num(0, 0, &n));
  EXPECT_EQ(n, 0);
}

TEST_F(PgdbTest, ASlowStatementEndsAtTheConnectionsTimeOut) {
  Conn c = web(400);
  ASSERT_TRUE(c);
  const long long t0 = now_ms();
  EXPECT_EQ(pg_exec(c.get(), "SELECT pg_sleep(5)", nullptr, nullptr, reason), 0);
  EXPECT_EQ(pg_fail(c.get()), kPgTimeout) << reason;
  EXPECT_LT(now_ms() - t0, 1500);
  PgResult r;
  ASSERT_TRUE(pg_exec(c.get(), "SELECT 1::bigint", nullptr, &r, reason)) << reason;
}

TEST_F(PgdbTest, TransactionsCommitRollBackAndReportAFailedOne) {
  Conn c = web();
  ASSERT_TRUE(c);
  ASSERT_TRUE(pg_begin(c.get(), nullptr, reason));
  EXPECT_EQ(pg_in_transaction(c.get()), 1);
  ASSERT_TRUE(pg_exec(c.get(), "INSERT INTO t VALUES (1)", nullptr, nullptr, reason));
  ASSERT_TRUE(pg_rollback(c.get(), reason));
  EXPECT_EQ(pg_in_transaction(c.get()), 0);

  ASSERT_TRUE(pg_begin(c.get(), nullptr, reason));
  ASSERT_TRUE(pg_exec(c.get(), "INSERT INTO t VALUES (2)", nullptr, nullptr, reason));
  EXPECT_EQ(pg_exec(c.get(), "INSERT INTO t VALUES ('x')", nullptr, nullptr, reason), 0);
  EXPECT_EQ(pg_in_transaction(c.get()), 1);
  EXPECT_EQ(pg_commit(c.get(), reason), 0);
  EXPECT_EQ(pg_fail(c.get()), kPgFailed);
  EXPECT_STREQ(reason, "database statement failed: the transaction had failed and was rolled back");

  ASSERT_TRUE(pg_begin(c.get(), nullptr, reason));
  ASSERT_TRUE(pg_exec(c.get(), "INSERT INTO t VALUES (3)", nullptr, nullptr, reason));
  ASSERT_TRUE(pg_commit(c.get(), reason)) << reason;
  PgResult r;
  ASSERT_TRUE(pg_exec(c.get(), "SELECT coalesce(sum(n), 0)::bigint FROM t", nullptr, &r, reason));
  long long sum = 0;
  ASSERT_TRUE(r.num(0, 0, &sum));
  EXPECT_EQ(sum, 3);
}

TEST_F(PgdbTest, RightsAndStatementsFailWithTheirKinds) {
  PgFail kind = kPgNone;
  Conn none(pg_open(server->conninfo("pvnone").c_str(), PgServer::kNonePassword, 5000, &kind, reason));
  ASSERT_TRUE(none) << reason;
  EXPECT_EQ(pg_exec(none.get(), "INSERT INTO t VALUES (1)", nullptr, nullptr, reason), 0);
  EXPECT_EQ(pg_fail(none.get()), kPgRefused);
  EXPECT_STREQ(reason, "database refused: permission denied for table t (42501)");

  Conn c = web();
  ASSERT_TRUE(c);
  EXPECT_EQ(pg_exec(c.get(), "SELECT * FROM missing", nullptr, nullptr, reason), 0);
  EXPECT_EQ(pg_fail(c.get()), kPgFailed);
  EXPECT_STREQ(reason, "database statement failed: relation \"missing\" does not exist (42P01)");
  EXPECT_STREQ(pg_fail_name(kPgTimeout), "timed out");
}

TEST_F(PgdbTest, AServerThatStopsFailsEveryCallAsDownWithinTheDeadline) {
  Conn c = web(2000);
  ASSERT_TRUE(c);
  ASSERT_TRUE(pg_begin(c.get(), nullptr, reason));
  ASSERT_TRUE(pg_exec(c.get(), "INSERT INTO t VALUES (5)", nullptr, nullptr, reason));
  server->stop();
  const long long t0 = now_ms();
  EXPECT_EQ(pg_commit(c.get(), reason), 0);
  EXPECT_EQ(pg_fail(c.get()), kPgDown) << reason;
  EXPECT_EQ(std::string(reason).rfind("database down or unreachable: ", 0), 0u) << reason;
  EXPECT_EQ(pg_exec(c.get(), "SELECT 1", nullptr, nullptr, reason), 0);
  EXPECT_EQ(pg_fail(c.get()), kPgDown);
  PgFail kind = kPgNone;
  EXPECT_EQ(pg_open(server->conninfo("pvweb").c_str(), PgServer::kWebPassword, 2000, &kind, reason), nullptr);
  EXPECT_EQ(kind, kPgDown) << reason;
  EXPECT_LT(now_ms() - t0, 2000);
  EXPECT_EQ(pg_rollback(c.get(), reason), 1);  // nothing is open on a dead connection

  std::string why;
  ASSERT_TRUE(server->restart(&why)) << why;
  Conn again = web();
  ASSERT_TRUE(again);
  PgResult r;
  ASSERT_TRUE(pg_exec(again.get(), "SELECT count(*) FROM t", nullptr, &r, reason)) << reason;
  long long n = -1;
  ASSERT_TRUE(r.num(0, 0, &n));
  EXPECT_EQ(n, 0);  // the transaction the stop cut is not half there
}

}  // namespace
