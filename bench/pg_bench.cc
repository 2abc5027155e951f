// pg_bench - what each of pgstate's statements costs on one connection,
// and what a CGI run's connection costs, against the server bench/pg.sh
// starts on a Unix socket. Prints, per step, the median and the 10th and
// 90th percentiles in microseconds over RUNS repetitions.
//
//   pg_bench CONNINFO OWNER_CONNINFO RUNS
// The passwords come from PV_PG_WEB_PASSWORD and PV_PG_OWNER_PASSWORD;
// the owner installs the schema first. PV_PG_TRUST, when set, is a
// connection string that needs no password, to tell SCRAM's share of a
// connection.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pgstate.h"
#include "safelib.h"

namespace {

long long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

char reason[kTextSize];

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "pg_bench: %s: %s\n", what, reason);
  std::exit(1);
}

void report(const char *name, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&us](double q) { return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))]; };
  std::printf("%-44s %9.1f %9.1f %9.1f\n", name, at(0.5), at(0.1), at(0.9));
}

// measure - run one() runs times, each timed alone.
void measure(const char *name, int runs, const std::function<void(int)> &one) {
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    const long long t0 = now_ns();
    one(i);
    us.push_back(static_cast<double>(now_ns() - t0) / 1000.0);
  }
  report(name, us);
}

PgConn *open(const char *info, const char *pw) {
  PgFail kind = kPgNone;
  PgConn *c = pg_open(info, pw, 5000, &kind, reason);
  if (!c) die("connect");
  return c;
}

std::string key16(int i, int salt) {
  std::string k(16, '\0');
  std::memcpy(k.data(), &i, sizeof i);
  std::memcpy(k.data() + 8, &salt, sizeof salt);
  return k;
}
const unsigned char *u(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

PgSubmission submission(int i) {
  PgSubmission s;
  s.form = "bench";
  s.time = 1700000000 + i;
  s.fields = {{"email", "visitor" + std::to_string(i) + "@example.org"},
              {"message", "Hello,\r\nI would like to know more about your offer.\r\nRegards"},
              {"name", "A Visitor"}};
  s.reference = "R" + std::to_string(i);
  s.address = s.fields[0].value;
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pg_bench CONNINFO OWNER_CONNINFO RUNS\n");
    return 2;
  }
  const char *info = argv[1];
  const int runs = std::max(10, std::atoi(argv[3]));
  const char *web_pw = getenv("PV_PG_WEB_PASSWORD");
  const char *owner_pw = getenv("PV_PG_OWNER_PASSWORD");
  {
    PgConn *o = open(argv[2], owner_pw);
    if (!pgstate_install(o, nullptr, nullptr, reason)) die("install");
    pg_close(o);
  }
  std::printf("%-44s %9s %9s %9s\n", "microseconds per step", "median", "p10", "p90");

  // What every CGI run pays once: the connection (a server process is
  // forked per connection), and the first call of each function in a new
  // session (PL/pgSQL compiles it then).
  measure("connect + close (SCRAM password)", runs, [&](int) { pg_close(open(info, web_pw)); });
  if (const char *trust = getenv("PV_PG_TRUST")) {
    measure("connect + close (trusted socket, no password)", runs, [&](int) { pg_close(open(trust, nullptr)); });
  }
  measure("connect + first rate check + close", runs, [&](int i) {
    PgConn *c = open(info, web_pw);
    PgRate r;
    if (!pgstate_rate(c, "bench-cold", u(key16(i, 1)), {1000, 1}, {}, 0, &r, reason)) die("rate");
    pg_close(c);
  });

  PgConn *c = open(info, web_pw);
  // Warm: the session has run each statement once.
  measure("append a submission", runs, [&](int i) {
    if (!pgstate_append(c, submission(i), nullptr, reason)) die("append");
  });
  measure("rate check (per client and total)", runs, [&](int i) {
    PgRate r;
    if (!pgstate_rate(c, "bench", u(key16(i, 2)), {5, 3600}, {1000000, 3600}, 0, &r, reason)) die("rate");
  });
  measure("used challenge (check and insert)", runs, [&](int i) {
    PgUse r;
    if (!pgstate_use(c, "bench", u(key16(i, 3)), 4102444800, u(key16(i, 2)), 0, 10, 0, &r, reason)) die("use");
  });
  measure("challenge key (read)", runs, [&](int) {
    unsigned char key[kPgKeySize], cand[kPgKeySize] = {1};
    if (!pgstate_key(c, "bench", cand, key, reason)) die("key");
  });
  measure("confirmation counter", runs, [&](int i) {
    int allowed = 0, sent = 0;
    if (!pgstate_confirm(c, "bench", "v" + std::to_string(i) + "@example.org", 3, 0, &allowed, &sent, reason)) {
      die("confirm");
    }
  });
  measure("queue put", runs, [&](int i) {
    PgQueued m;
    m.form = "bench";
    m.envelope = {"bounce@example.org", "owner@example.org"};
    m.data = std::string(2000, 'x') + std::to_string(i);
    if (!pgstate_queue_put(c, m, nullptr, reason)) die("put");
  });
  measure("queue take + done (2 statements + commit)", runs, [&](int) {
    PgQueued m;
    int got = 0;
    if (!pgstate_queue_take(c, "bench", "mail", &m, &got, reason) || !got) die("take");
    if (!pgstate_queue_done(c, m, reason)) die("done");
  });
  measure("one transaction: rate + used + append", runs, [&](int i) {
    PgRate r;
    PgUse use;
    if (!pg_begin(c, nullptr, reason) ||
        !pgstate_rate(c, "bench-tx", u(key16(i, 4)), {5, 3600}, {1000000, 3600}, 0, &r, reason) ||
        !pgstate_use(c, "bench-tx", u(key16(i, 5)), 4102444800, u(key16(i, 4)), 0, 10, 0, &use, reason) ||
        !pgstate_append(c, submission(i), nullptr, reason) || !pg_commit(c, reason)) {
      die("transaction");
    }
  });
  // What store_db does instead: each its own statement (and transaction).
  measure("rate + used + append, a statement each", runs, [&](int i) {
    PgRate r;
    PgUse use;
    if (!pgstate_rate(c, "bench-each", u(key16(i, 8)), {5, 3600}, {1000000, 3600}, 0, &r, reason) ||
        !pgstate_use(c, "bench-each", u(key16(i, 9)), 4102444800, u(key16(i, 8)), 0, 10, 0, &use, reason) ||
        !pgstate_append(c, submission(i), nullptr, reason)) {
      die("statements");
    }
  });
  pg_close(c);

  // A CGI run with the database: connect, the three in one transaction,
  // close.
  measure("CGI run's share: connect + transaction + close", runs, [&](int i) {
    PgConn *k = open(info, web_pw);
    PgRate r;
    PgUse use;
    if (!pg_begin(k, nullptr, reason) ||
        !pgstate_rate(k, "bench-cgi", u(key16(i, 6)), {5, 3600}, {1000000, 3600}, 0, &r, reason) ||
        !pgstate_use(k, "bench-cgi", u(key16(i, 7)), 4102444800, u(key16(i, 6)), 0, 10, 0, &use, reason) ||
        !pgstate_append(k, submission(i), nullptr, reason) || !pg_commit(k, reason)) {
      die("cgi transaction");
    }
    pg_close(k);
  });
  return 0;
}
