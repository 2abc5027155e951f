// pgdb - a thin client of one PostgreSQL server connection over libpq:
// connect, run parameterised statements and transactions, every wait
// bounded, every failure one line that says what kind it is.
//
// SUMMARY
//   pg_open connects from a libpq connection string or URI, with a password
//   given apart from it (or libpq's own means: PGPASSWORD, the password
//   file). Statements go out with PQsendQueryParams: the SQL text is the
//   caller's constant, every value travels as a parameter (PgParams) in
//   the binary format, and results come back in the binary format
//   (PgResult decodes the few types the program uses). No caller text is
//   ever put into SQL. pg_begin, pg_commit and pg_rollback bracket a
//   transaction.
//
//   This is the only module that names libpq, and the program is not
//   linked to it: the first pg_open loads the shared library (libpq.so.5,
//   with dlopen) and takes its functions by name, so a run that opens no
//   connection neither loads nor starts it. A library that is missing, or
//   lacks a function, fails pg_open as kPgDown ("database client library
//   (libpq.so.5) could not be loaded: ...").
//
// WAITING
//   Every wait (the connect, sending, each answer) polls PQsocket for at
//   most the time left before the call's end: the connection's time-out
//   from pg_open counted from the call's start, or the deadline of
//   pg_set_deadline when that comes first. When a statement's time is up
//   its cancel is sent (PQcancel) and the call fails as kPgTimeout at
//   once; the cancelled statement's answer is read and dropped by the next
//   call, within that call's own time, so a statement held by a lock ends
//   at the deadline and the connection stays usable. A time-out inside a
//   transaction leaves the transaction failed: roll it back. The server
//   also ends any one statement that runs past the connection's time-out
//   by itself (statement_timeout, set at connect), so a client that
//   vanishes leaves no statement running on.
//
// FAILURES
//   A call returns 1, or 0 with a one-line reason of at most 999
//   characters in the caller's 1000-byte buffer and the kind in
//   pg_fail(conn):
//     kPgDown     the server can't be reached, went away, or is starting
//                 or stopping ("database down or unreachable: ...")
//     kPgTimeout  the call's time ran out ("database timed out after N ms")
//     kPgRefused  the server refused the login or the statement for want
//                 of rights ("database refused: ..."; SQLSTATE class 28,
//                 42501, or a database or role that does not exist)
//     kPgFailed   the statement itself failed ("database statement
//                 failed: ... (SQLSTATE)")
//   The password, and a password written inside the connection string, are
//   never part of a reason: libpq's texts are searched for them and any
//   copy is replaced by "***"; the connection string itself is never
//   shown. After kPgDown the connection is dead: every later call fails at
//   once with kPgDown.
//
// STATE OWNED
//   None at module level. A PgConn owns its libpq connection, its time-out
//   and deadline, and whether a cancelled statement's answer is still due;
//   PgParams and PgResult own what they hold. One PgConn is used by one
//   thread at a time; separate connections may be used by separate threads.
//
// LIMITS
//   A host name in the connection string is looked up by libpq before the
//   first poll, and that lookup is not bounded (give hostaddr to bound the
//   whole connect). PQcancel opens a connection of its own to send the
//   cancel and libpq 15 does not bound it: on a Unix socket or a reachable
//   host it takes one round trip; the server's statement_timeout ends the
//   statement when the cancel can't get through. Results are held whole
//   in memory: read large tables in pieces (a cursor and FETCH). At most
//   kPgMaxParams parameters per statement.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// Parameters of one statement.
constexpr int kPgMaxParams = 64;

/// The kind of the last failure of a connection.
enum PgFail {
  kPgNone = 0,     ///< the last call succeeded
  kPgDown = 1,     ///< server down, unreachable, gone, starting or stopping
  kPgTimeout = 2,  ///< the call's time ran out
  kPgRefused = 3,  ///< login or statement refused for want of rights
  kPgFailed = 4,   ///< the statement failed
};

struct PgConn;

/// The values of one statement's parameters, $1, $2, ... in the order
/// added, each sent in the binary format with its type named, so the
/// server never guesses a type from text. A text value must be valid
/// UTF-8 without NUL bytes (the server refuses it otherwise: kPgFailed);
/// bytes may hold anything.
class PgParams {
 public:
  PgParams &text(std::string_view v);                   ///< text
  PgParams &bytes(std::string_view v);                  ///< bytea
  PgParams &int8(long long v);                          ///< bigint
  PgParams &boolean(bool v);                            ///< boolean
  PgParams &null();                                     ///< NULL (type left to the statement)
  PgParams &texts(const std::vector<std::string> &v);   ///< text[], one dimension
  PgParams &byteas(const std::vector<std::string> &v);  ///< bytea[], one dimension

  int count() const { return static_cast<int>(values_.size()); }
  /// For pg_exec: the values, lengths, formats and types, parallel arrays.
  void arrays(std::vector<const char *> *vals, std::vector<int> *lens, std::vector<int> *fmts,
              std::vector<unsigned> *types) const;

 private:
  PgParams &add(std::string v, unsigned type, bool is_null);
  PgParams &array(const std::vector<std::string> &v, unsigned elem, unsigned type);
  std::vector<std::string> values_;
  std::vector<unsigned> types_;
  std::vector<bool> nulls_;
};

/// The rows of one statement, in the binary format. Each accessor returns
/// false, leaving *out alone, when the row or column does not exist, the
/// value is NULL, or the column is not of a type it reads.
class PgResult {
 public:
  PgResult() = default;
  ~PgResult();
  PgResult(const PgResult &) = delete;
  PgResult &operator=(const PgResult &) = delete;

  int rows() const;
  int cols() const;
  /// The count of rows a statement changed (INSERT, UPDATE, DELETE), 0 when
  /// it reports none.
  long long changed() const;
  bool is_null(int row, int col) const;
  /// smallint, integer, bigint or boolean (false 0, true 1).
  bool num(int row, int col, long long *out) const;
  /// bytea or text: the exact bytes.
  bool bytes(int row, int col, std::string *out) const;
  /// A one-dimensional bytea[] or text[] without NULL elements (an empty
  /// array gives an empty vector).
  bool array(int row, int col, std::vector<std::string> *out) const;

  /// For pg_exec: replace what is held by a libpq result (PGresult *).
  void reset(void *pgresult);

 private:
  void *res_ = nullptr;
};

/// pg_open - connect to `conninfo` (a libpq connection string or
/// postgresql:// URI) with `password` (null or empty: libpq's own means),
/// within timeout_ms (at least 1), which then bounds each later call too.
/// The session's client_encoding is UTF8 and its application name
/// "postvane" unless the connection string says otherwise. Returns the
/// connection, or null with *fail (kPgDown, kPgTimeout or kPgRefused) and
/// the reason set.
PgConn *pg_open(const char *conninfo, const char *password, int timeout_ms, PgFail *fail, char *reason);

/// pg_close - end the connection (a transaction still open is rolled back
/// by the server) and free it. Null is ignored.
void pg_close(PgConn *c);

/// pg_set_deadline - every call of c ends within msec from now (and
/// within its own time-out when that is shorter); msec 0 or less removes
/// the deadline.
void pg_set_deadline(PgConn *c, int msec);

/// pg_exec - run one statement with `params` (null: none) and keep its
/// rows in *res (null: dropped). Returns 1, or 0 with pg_fail(c) and the
/// reason set (see FAILURES).
int pg_exec(PgConn *c, const char *sql, const PgParams *params, PgResult *res, char *reason);

/// pg_exec_script - run `sql`, one or more statements separated by
/// semicolons, without parameters (the simple query protocol), for the
/// program's own constant text such as the schema; never for text that
/// holds a value. As pg_exec: the first failure's reason is given, and the
/// statements after it are not run.
int pg_exec_script(PgConn *c, const char *sql, char *reason);

/// pg_begin - BEGIN, or `begin_sql` when not null (for example "BEGIN
/// ISOLATION LEVEL REPEATABLE READ READ ONLY"). As pg_exec.
int pg_begin(PgConn *c, const char *begin_sql, char *reason);

/// pg_commit - COMMIT. Returns 1 only when the transaction was committed:
/// a COMMIT of a failed transaction (which the server answers with a
/// ROLLBACK) is kPgFailed, and a connection lost before the answer is
/// kPgDown (whether the commit happened is then not known).
int pg_commit(PgConn *c, char *reason);

/// pg_rollback - ROLLBACK when a transaction is open (failed or not).
/// Returns 1, or 0 as pg_exec; a dead connection has nothing open and
/// gives 1. A rollback that succeeds leaves pg_fail as it was, so the kind
/// of the failure that led to it stays readable.
int pg_rollback(PgConn *c, char *reason);

/// pg_failed - record a failure the caller found in an answer (a value of
/// the wrong type, a row missing): kPgFailed with "database statement
/// failed: " and text as the reason. Returns 0.
int pg_failed(PgConn *c, const char *text, char *reason);

/// pg_fail - the kind of c's last failure, kPgNone after a success.
PgFail pg_fail(const PgConn *c);

/// pg_fail_name - "none", "down", "timed out", "refused" or "failed".
const char *pg_fail_name(PgFail f);

/// pg_in_transaction - 1 while a transaction is open (also a failed one).
int pg_in_transaction(const PgConn *c);

/// pg_backend_pid - the server process serving c (for tests and logs), 0
/// when not connected.
int pg_backend_pid(const PgConn *c);
