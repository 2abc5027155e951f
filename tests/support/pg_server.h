// pg_server - a PostgreSQL server of a test's own: initdb into a fresh
// temporary directory, postgres listening only on a Unix socket in that
// directory (no TCP at all), stopped by its process id.
//
// PostgreSQL refuses to run as root, and CI runs the tests as root: then
// the directory is given to the `postgres` user (which Debian's package
// makes) and initdb and postgres run as that user. The test connects over
// the socket as roles the site setup makes:
//   pvadmin  the cluster's superuser (trusted on the socket, no password)
//   pvowner  owns the schema pv (password kOwnerPassword): installs
//   pvweb    only SELECT/INSERT/UPDATE/DELETE on pv's tables (kWebPassword)
//   pvnone   may log in and see pv, no rights on its tables (kNonePassword)
// in the database "postvane", each with search_path pv. Every other role
// logs in with SCRAM passwords, so the password paths are real.
//
// The server binaries are found in $PV_PG_BINDIR, else the newest
// /usr/lib/postgresql/<version>/bin, else initdb on PATH. When there are
// none, PV_PG_SKIP_UNLESS_SERVER skips the test (fails it when
// PV_E2E_REQUIRE=1, as scripts/test.sh sets). Every wait is bounded.
#pragma once

#include <string>

#include <gtest/gtest.h>

class PgServer {
 public:
  static constexpr const char *kOwnerPassword = "owner-Secret-7";
  static constexpr const char *kWebPassword = "web-Secret-8";
  static constexpr const char *kNonePassword = "none-Secret-9";

  PgServer() = default;
  ~PgServer();
  PgServer(const PgServer &) = delete;
  PgServer &operator=(const PgServer &) = delete;

  /// bindir - the directory of initdb and postgres, empty when not found.
  static std::string bindir();

  /// start - a fresh cluster, started, with the site's database and roles.
  /// False with *why (and the server's log) when any step fails.
  bool start(std::string *why);
  /// stop - fast shutdown (SIGINT) by the process id, waited for (at most
  /// 20 s, then SIGKILL). The data stay for restart.
  void stop();
  /// restart - start the stopped server again on the same data.
  bool restart(std::string *why);
  /// freeze / thaw - SIGSTOP / SIGCONT the postmaster: new connections get
  /// no answer; sessions already open go on.
  void freeze();
  void thaw();

  /// conninfo - a libpq connection string for user to database db over
  /// the socket (no password in it).
  std::string conninfo(const std::string &user, const std::string &db = "postvane") const;
  /// admin - run sql (one or more statements) as pvadmin in db; false with
  /// *why on failure.
  bool admin(const std::string &sql, std::string *why, const std::string &db = "postvane") const;
  const std::string &dir() const { return dir_; }
  int pid() const { return pid_; }
  /// log - the server's log so far.
  std::string log() const;

 private:
  bool launch(std::string *why);
  std::string dir_;
  int pid_ = 0;
  int uid_ = -1;  // the user the server runs as when the test runs as root
  int gid_ = -1;
};

/// Skip (or, with PV_E2E_REQUIRE=1, fail) the test when no server is found.
#define PV_PG_SKIP_UNLESS_SERVER()                                                   \
  do {                                                                               \
    if (PgServer::bindir().empty()) {                                                \
      const char *req = getenv("PV_E2E_REQUIRE");                                    \
      if (req && std::string(req) == "1") FAIL() << "no PostgreSQL server binaries"; \
      GTEST_SKIP() << "no PostgreSQL server binaries (Debian package postgresql)";   \
    }                                                                                \
  } while (0)
