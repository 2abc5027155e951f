// store_db - the state behind the seam (store.h) kept in PostgreSQL, for a
// site served by several machines: kDbStores, the set stores_for returns
// when the setting `database` is given.
//
// SUMMARY
//   Every machine that names the same database shares the records, the
//   rate limits, the used challenges, the challenge key and the mail queue.
//   The form is the program's root name (contact.cgi: "contact"), so
//   several forms share one database. Each step is one statement of
//   lib/pgstate, which is one round trip and its own transaction:
//     records  INSERT (pgstate_append), committed before the mail is sent:
//              verdict ok (records) or spam (the spam box), the fields in
//              order with their exact bytes, the run's reference, and the
//              visitor's address (the stored field from_field names, for
//              erasing on request)
//     rate     SELECT postvane_rate_check(...) on the server's clock, so
//              that every machine counts on one clock
//     used     check: one SELECT (no lock, no write); record: SELECT
//              postvane_use(...), with room for what the limits admit while
//              a challenge lives (spamstate_used_slots entries in all, a
//              quarter of them for one client)
//     key      one statement: the stored key, or the first machine's
//     queue    put: INSERT of kind mail (named q<id>); flush: each due row
//              taken FOR UPDATE SKIP LOCKED and finished in its own
//              transaction (pgstate_queue_flush), the file queue's backoff
//              and give-up
//   The steps are not one transaction: the field check between the spam
//   defence and the record would hold the form's rate lock across it, and
//   a rate check that runs out of time (let through) would take the used
//   challenge's record (refused) back with it. Each statement is whole or
//   not there, so nothing is half-written.
//
// THE CONNECTION
//   One per process, opened on the first use with cfg.database, the
//   password from database_password_file (lib_read_secret's rule: owner
//   only) or libpq's own means, closed by store_db_close, which runs at
//   exit too. Each step, its connect included, ends within
//   database_timeout. When the connection can't be had (the server down,
//   unreachable or silent, the login refused, the password file unusable)
//   or is lost, no later step of the process tries again: each fails at
//   once with "database not tried again: <the first reason>", so a server
//   that can't be reached costs a run one wait, not one per step. A
//   statement that ran out of time (a lock held) ends that step only.
//
// WHEN THE DATABASE CAN'T ANSWER (store.h, WHEN A STORE CAN'T ANSWER)
//   records  the record failure (500 with a reference); nothing stored
//   rate     let through, logged ("defence: <reason>, post let through")
//   used     refused for now: 503 with Retry-After (retry_later)
//   key      refused for now: 503 with Retry-After (retry_later)
//   queue    put: not queued (the mail stage's failure, 502; the record is
//            stored); flush: stops with the reason, rows not finished stay
//   A statement that fails because the schema is not there names the
//   remedy: "...; is the schema installed? (-install-database)".
//
// STATE OWNED
//   The process's connection and, once it failed, the reason it did.
#pragma once

#include "pgdb.h"
#include "store.h"

struct Config;

/// The PostgreSQL set (see SUMMARY).
extern const Stores kDbStores;

/// store_db_conn - the process's connection for cfg, opened when there is
/// none yet (the commands use it for what the stores do not do: the
/// schema, the export, the import). Each later call of it bounds the next
/// statement by database_timeout. Null with the reason in `reason`
/// (1000 bytes) when it can't be had.
PgConn *store_db_conn(const Config &cfg, char *reason);

/// store_db_close - close the process's connection (none: nothing), and
/// forget a failure, so that a later use connects again.
void store_db_close();
