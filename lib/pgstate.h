// pgstate - the program's shared state in PostgreSQL: the schema, and the
// statements for submissions, the rate limits, the used challenges, the
// challenge key, the delivery queue and the confirmation counter, each
// taking and giving plain values.
//
// SUMMARY
//   The schema is sql/postvane.sql, built into the program (pgstate_schema);
//   pgstate_install applies the steps a database lacks. Every other call is
//   one statement (one round trip) on a connection of pgdb.h, except
//   where noted: the export (a cursor read in batches), the queue's take
//   and finish (a transaction held open while a message is delivered),
//   and pgstate_queue_flush, which runs those in turn. A call made inside
//   a transaction the caller opened (pg_begin) is part of it, so a caller
//   may put the rate check, the used challenge and the submission into one
//   transaction.
//
//   What each call runs:
//     pgstate_append   INSERT INTO postvane_submission ... RETURNING id
//     pgstate_import   the same with digest = sha256(record bytes),
//                      ON CONFLICT (form, submitted, digest) DO NOTHING
//     pgstate_export   DECLARE CURSOR ... ORDER BY submitted, id; FETCH
//                      kPgExportBatch at a time, in one read-only
//                      repeatable-read transaction (or the caller's); CLOSE
//     pgstate_purge    DELETE ... WHERE submitted < before RETURNING uploads
//     pgstate_erase    one statement deleting the address's submissions,
//                      queued messages and confirmation counts
//     pgstate_rate     SELECT postvane_rate_check(...): lock the form's rate
//                      row, remove expired posts, count, admit or not
//     pgstate_use      SELECT postvane_use(...): lock the form's used row,
//                      remove expired entries, look, cap, record
//     pgstate_use_check  one SELECT of the live entries: seen, the client's
//                      and the form's counts (no lock, no write)
//     pgstate_key      one statement: the key when there is one, else the
//                      candidate inserted, else (a concurrent first use)
//                      the winner's key through ON CONFLICT DO UPDATE
//     pgstate_confirm  INSERT ... ON CONFLICT DO UPDATE SET sent = sent + 1
//                      WHERE sent < limit RETURNING sent
//     queue            INSERT; SELECT ... FOR UPDATE SKIP LOCKED LIMIT 1;
//                      DELETE or UPDATE, then COMMIT
//
// TIME
//   Calls that take `now` (seconds since 1970) use the server's clock when
//   it is 0, so that every machine counts on one clock; tests pass a time.
//   The queue always uses the server's clock.
//
// FAILURES
//   Each call returns 1 when it ran (the outcome is in its result values),
//   or 0 with the reason in the caller's 1000-byte buffer and the kind in
//   pg_fail(conn) (pgdb.h: down, timed out, refused, failed). A statement
//   that fails changes nothing; a failed call inside the caller's
//   transaction leaves that transaction to be rolled back.
//
// STATE OWNED
//   None; the database is the state. The schema text is a constant.
//
// LIMITS
//   A client key and a challenge identity are 16 bytes, a key 32. A
//   submission's fields, names and values, are kept byte for byte (NUL and
//   bytes that are not UTF-8 included); reference and route must be UTF-8
//   text without NUL. The queue's envelope must be UTF-8 text; its last
//   reason is kept as one line of UTF-8 (other bytes become '?').
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mqueue.h"
#include "pgdb.h"

constexpr int kPgClientSize = 16;
constexpr int kPgIdSize = 16;
constexpr int kPgKeySize = 32;
/// Rows read per FETCH by pgstate_export.
constexpr int kPgExportBatch = 500;

/// One stored field: its name and value, exact bytes.
struct PgField {
  std::string name;
  std::string value;
};

/// One submission as stored.
struct PgSubmission {
  long long id = 0;                  ///< given by the database (append, export)
  std::string form;                  ///< the form: the program's root name
  long long time = 0;                ///< seconds since 1970
  std::vector<PgField> fields;       ///< in the order stored
  bool spam = false;                 ///< verdict: spam, else ok
  std::string reference;             ///< the answer's reference, empty none
  std::string route;                 ///< the route that fired, empty none
  std::vector<std::string> uploads;  ///< names of the stored files
  std::string address;               ///< the visitor's address, empty none
};

/// One limit: at most n in any `seconds`; n 0 is off.
struct PgLimit {
  long long n = 0;
  long long seconds = 0;
};

/// The outcome of a rate check.
struct PgRate {
  int admitted = 0;           ///< 1 admitted and counted
  long long retry_after = 0;  ///< not admitted: seconds (at least 1) until one would be
  int which = 0;              ///< not admitted: 1 the per-client limit, 2 the total
};

/// The outcome of recording a used challenge.
enum PgUse {
  kPgUseOk = 0,          ///< recorded
  kPgUseReplay = 1,      ///< recorded before and not expired
  kPgUseClientFull = 2,  ///< the client holds its cap of live entries
  kPgUseFull = 3,        ///< the form holds its cap of live entries
};

/// What pgstate_erase removed.
struct PgErased {
  long long submissions = 0;
  long long queued = 0;
  long long confirms = 0;
  std::vector<std::string> uploads;  ///< stored files of the removed submissions
  long long kept = 0;                ///< submissions of the verdict left
};

/// One queued delivery.
struct PgQueued {
  long long id = 0;                   ///< given by the database
  std::string form;                   ///< the form it belongs to
  std::string kind = "mail";          ///< "mail" or "webhook"
  std::vector<std::string> envelope;  ///< mail: sender, then each recipient
  std::string data;                   ///< mail: the message as it goes on the wire
  std::string address;                ///< the visitor's address it carries, empty none
  long long created = 0;              ///< seconds since 1970 (take)
  int tries = 0;                      ///< failed attempts so far (take)
  std::string last;                   ///< the last failure's reason
  long long taken = 0;                ///< the server's time at the take
};

// ---------------------------------------------------------------------------
// Schema

/// pgstate_schema - the text of sql/postvane.sql as built in.
const char *pgstate_schema();

/// pgstate_schema_latest - the number of its last step.
int pgstate_schema_latest();

/// pgstate_version - the schema step the database is at into *version (0:
/// not installed). Returns 1, or 0 with the reason.
int pgstate_version(PgConn *c, int *version, char *reason);

/// pgstate_install - apply every step of the schema the database does not
/// have, in one transaction under an advisory lock (concurrent installs
/// wait and then find nothing to do). *from and *to (either may be null)
/// get the version before and after. A database at a later step than this
/// program knows is left as it is. Returns 1, or 0 with the reason
/// (nothing applied).
int pgstate_install(PgConn *c, int *from, int *to, char *reason);

// ---------------------------------------------------------------------------
// Submissions

/// pgstate_append - store s (its id is ignored; the new row's goes to *id,
/// which may be null). Returns 1 once the row is in (committed, unless the
/// caller holds a transaction open), or 0 with the reason and nothing
/// stored.
int pgstate_append(PgConn *c, const PgSubmission &s, long long *id, char *reason);

/// pgstate_import - store s, moved from a record file whose bytes for it
/// are `raw`, unless a submission of the same form and time with the same
/// bytes was moved before. *added: 1 stored, 0 there already. Returns 1,
/// or 0 with the reason. Many of these in one transaction (pg_begin,
/// pg_commit) move a file faster.
int pgstate_import(PgConn *c, const PgSubmission &s, std::string_view raw, int *added, char *reason);

/// pgstate_export - hand each submission of `form` to each(), in the order
/// of time and then of storing, with verdict `verdict` ("ok", "spam", or
/// null for both), from one snapshot: submissions stored meanwhile are not
/// seen. Called inside a transaction the caller opened (for example
/// "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", for two passes over
/// one snapshot), it reads in that one and leaves it open; otherwise in a
/// read-only repeatable-read transaction of its own. At most kPgExportBatch are held at once. each() returns 1 to go
/// on, or 0 with its reason in its buffer to stop (then this returns 0
/// with that reason and pg_fail(c) is kPgNone). *count gets the number
/// handed out. Returns 1, or 0 with the reason.
int pgstate_export(PgConn *c, const std::string &form, const char *verdict,
                   const std::function<int(const PgSubmission &, char *)> &each, long long *count, char *reason);

/// pgstate_purge - remove the submissions of `form` with verdict `verdict`
/// ("ok", "spam", or null for both) older than `before` (seconds since
/// 1970); their number to *removed, the number of that verdict left to
/// *kept (null: not wanted), and their uploads appended to *uploads (null:
/// not wanted). One statement. Returns 1, or 0 with the reason and nothing
/// removed.
int pgstate_purge(PgConn *c, const std::string &form, const char *verdict, long long before, long long *removed,
                  long long *kept, std::vector<std::string> *uploads, char *reason);

/// pgstate_erase - remove what of `form` holds `address` (compared as
/// pgstate_address makes it): the submissions with verdict `verdict` ("ok",
/// "spam", or null for both) and, unless the verdict is "spam", the
/// queued messages and confirmation counts (the visitor's, whichever box
/// the submissions are in); what went to *out, and the submissions of that
/// verdict left to out->kept. One statement: all or nothing.
int pgstate_erase(PgConn *c, const std::string &form, const char *verdict, std::string_view address, PgErased *out,
                  char *reason);

/// pgstate_address - an address as it is stored and compared: the domain
/// (after the last '@') in lower case (ASCII letters), the rest as given.
std::string pgstate_address(std::string_view address);

// ---------------------------------------------------------------------------
// The spam defence's state

/// pgstate_rate - admit one post of the client `client` (16 bytes,
/// spamstate_client_key) to `form` at `now` under `per` (per client) and
/// `total` (all clients), and count it when admitted; a refused post counts
/// nowhere. A post counts while now - seconds < its time, so at most n are
/// admitted in any `seconds`, across every machine sharing the database:
/// the form's checks take turns on one row lock. Both limits off: admitted
/// without a round trip. Returns 1 with *out set, or 0 with the reason.
int pgstate_rate(PgConn *c, const std::string &form, const unsigned char *client, PgLimit per, PgLimit total,
                 long long now, PgRate *out, char *reason);

/// pgstate_use - record the challenge identity `id` (16 bytes) of `form`
/// as used until `expires` (seconds since 1970) by `client` (16 bytes), at
/// `now`. *out: kPgUseOk recorded; kPgUseReplay recorded before (accepted
/// once across every machine); kPgUseClientFull the client already holds
/// per_client live entries; kPgUseFull the form holds max_live (either 0:
/// no cap). Expired entries are removed first and never count. Returns 1,
/// or 0 with the reason.
int pgstate_use(PgConn *c, const std::string &form, const unsigned char *id, long long expires,
                const unsigned char *client, int max_live, int per_client, long long now, PgUse *out, char *reason);

/// pgstate_use_check - what pgstate_use would say for the same arguments
/// now, without recording anything: one SELECT that takes no lock, so a
/// post recorded meanwhile by another run is seen by the record that
/// follows, not here. Returns 1 with *out, or 0 with the reason.
int pgstate_use_check(PgConn *c, const std::string &form, const unsigned char *id, const unsigned char *client,
                      int max_live, int per_client, long long now, PgUse *out, char *reason);

/// pgstate_key - the challenge key of `form` into `key` (32 bytes): the
/// stored one, or, when there is none yet, `candidate` (32 random bytes
/// the caller made) stored and given back. Concurrent first uses all get
/// the one key stored first. Returns 1, or 0 with the reason.
int pgstate_key(PgConn *c, const std::string &form, const unsigned char *candidate, unsigned char *key, char *reason);

/// pgstate_confirm - count one confirmation to `address` (pgstate_address)
/// for `form` on the day (UTC) of `now`, when fewer than `limit` were
/// counted that day: *allowed 1 and *sent the day's count with this one;
/// else *allowed 0 and nothing counted. Days before are removed. limit 0
/// or less: never allowed, no round trip. Returns 1, or 0 with the reason.
int pgstate_confirm(PgConn *c, const std::string &form, std::string_view address, int limit, long long now,
                    int *allowed, int *sent, char *reason);

// ---------------------------------------------------------------------------
// The delivery queue

/// pgstate_queue_put - queue m (form, kind, envelope, data, address; last
/// as the first reason), due at once; its id to *id (may be null). Returns
/// 1 once it is stored, or 0 with the reason and nothing stored.
int pgstate_queue_put(PgConn *c, const PgQueued &m, long long *id, char *reason);

/// pgstate_queue_take - open a transaction and take the first due row of
/// (form, kind) that no other flush holds, locked until the transaction
/// ends: *got 1 with *m filled, the transaction left open for
/// pgstate_queue_done or pgstate_queue_failed; *got 0 when none is due
/// (the transaction is closed). A flush that dies holding a row leaves it
/// as it was, for the next. Returns 1, or 0 with the reason (nothing held).
int pgstate_queue_take(PgConn *c, const std::string &form, const std::string &kind, PgQueued *m, int *got,
                       char *reason);

/// pgstate_queue_done - the taken row was delivered: removed, and the
/// transaction committed. Returns 1, or 0 with the reason (the row then
/// stays queued and is delivered again: at least once).
int pgstate_queue_done(PgConn *c, const PgQueued &m, char *reason);

/// pgstate_queue_failed - the taken row's attempt failed with `why`: one
/// more try counted and the reason kept; refused for good (`sent`
/// MqSent::kRefused) or older than policy.max_age it is dead (kept, never
/// tried again), otherwise due again mq_backoff(tries) seconds later
/// (mqueue.h). *dead and *next (seconds since 1970; either may be null)
/// say which. The transaction is committed. Returns 1, or 0 with the
/// reason (the row then stays as it was).
int pgstate_queue_failed(PgConn *c, const PgQueued &m, MqSent sent, const std::string &why, const MqPolicy &policy,
                         int *dead, long long *next, char *reason);

/// pgstate_queue_flush - deliver every due row of (form, kind) through
/// send(m, &why) (accepted: removed; refused or too old: dead; otherwise
/// kept with the backoff), one row at a time with pgstate_queue_take and
/// the matching finish. report() gets one line per row ("sent q12", "kept
/// q12 (try 2, next at ...): why", "gave up q12 after 3 tries, refused:
/// why") like mq_flush. counts: sent, kept and dead as handled; waiting is
/// the rows of (form, kind) not due after the run, less the ones kept by
/// it; busy the rows still due, which other flushes hold. Returns 1, or 0
/// with the reason when the database failed (rows not finished stay as
/// they were).
int pgstate_queue_flush(PgConn *c, const std::string &form, const std::string &kind, const MqPolicy &policy,
                        const std::function<MqSent(const PgQueued &, std::string *)> &send,
                        const std::function<void(const std::string &)> &report, MqCounts *counts, char *reason);
