// store_db - the state behind the seam kept in PostgreSQL; see store_db.h.
#include "store_db.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cgilib.h"
#include "config.h"
#include "emsg.h"
#include "lib.h"
#include "lprintf.h"
#include "pgstate.h"
#include "safelib.h"

namespace {

static_assert(kPgClientSize == kSpamKeySize && kPgIdSize == kAltchaIdSize && kPgKeySize == kAltchaKeySize,
              "the database keeps the sizes the defence uses");

/// The process's connection, and why it can't be had once that is known.
PgConn *conn = nullptr;
bool spent = false;
char spent_reason[kTextSize];
bool closer_set = false;

long long mono_ms() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void close_at_exit() { store_db_close(); }

/// spend - after `reason`, no step of this process tries the database
/// again.
void spend(const char *reason) {
  if (spent) return;
  spent = true;
  lprintf(spent_reason, kTextSize - 1, "database not tried again: %s", reason);
}

/// open_conn - the connection, opened within timeout_ms when there is none.
PgConn *open_conn(const Config &cfg, int timeout_ms, char *reason) {
  if (conn) return conn;
  if (spent) {
    ncpy(reason, spent_reason, kTextSize - 1);
    return nullptr;
  }
  std::string password;
  if (!cfg.database_password_file.empty() && !lib_read_secret(cfg.database_password_file.c_str(), &password, reason)) {
    spend(reason);
    return nullptr;
  }
  PgFail kind = kPgNone;
  conn = pg_open(cfg.database.c_str(), password.empty() ? nullptr : password.c_str(), timeout_ms, &kind, reason);
  if (!password.empty()) explicit_bzero(password.data(), password.size());
  if (!conn) {
    spend(reason);
    return nullptr;
  }
  if (!closer_set) {
    // PQfinish tells the server the session ends; without it the server
    // finds out from the closed socket, which is as safe but logs it.
    std::atexit(close_at_exit);
    closer_set = true;
  }
  return conn;
}

int timeout_ms(const Config &cfg) { return static_cast<int>(cfg.database_timeout * 1000); }

/// step - the connection for one step: the connect and the step's
/// statement end within database_timeout together. Null with the reason.
PgConn *step(const Config &cfg, char *reason) {
  const long long start = mono_ms();
  PgConn *c = open_conn(cfg, timeout_ms(cfg), reason);
  if (!c) return nullptr;
  const long long left = timeout_ms(cfg) - (mono_ms() - start);
  pg_set_deadline(c, left < 1 ? 1 : static_cast<int>(left));
  return c;
}

/// failed - a step's failure: a server that went away is not tried again
/// by this process (a statement that ran out of time is no reason not to
/// try the next: a lock may hold one table only); a missing table or
/// function names the remedy. Returns 0.
int failed(PgConn *c, char *reason) {
  const PgFail k = pg_fail(c);
  if (k == kPgFailed && (std::strstr(reason, "(42P01)") || std::strstr(reason, "(42883)"))) {
    const size_t n = std::strlen(reason);
    lprintf(reason + n, kTextSize - 1 - static_cast<int>(n), "; is the schema installed? (-install-database)");
  }
  if (k == kPgDown) spend(reason);
  return 0;
}

// ---------------------------------------------------------------------------
// records

int db_append(const Config &cfg, StoreBox box, const Submission &s, char *reason) {
  PgSubmission p;
  p.form = cfg.root;
  p.time = static_cast<long long>(s.time);
  p.spam = box == kStoreSpam;
  p.reference = s.reference;
  p.route = s.route;
  // Each file by its record line's text: the database's record is then the
  // file's whole, and -export and -purge read it back the same way.
  for (const SubmissionFile &f : s.files) {
    p.uploads.push_back(record_file_text(f.field, f.stored, f.size, f.sha256, f.name));
  }
  p.fields.reserve(s.fields.size());
  for (const SubmissionField &f : s.fields) {
    p.fields.push_back({std::string(f.name), std::string(f.value)});
    if (!cfg.from_field.empty() && f.name == cfg.from_field && p.address.empty()) p.address = f.value;
  }
  PgConn *c = step(cfg, reason);
  if (!c) return 0;
  if (!pgstate_append(c, p, nullptr, reason)) return failed(c, reason);
  return 1;
}

// ---------------------------------------------------------------------------
// the spam defence's state

SpamState db_admit(const Config &cfg, const unsigned char *key, SpamLimit per, SpamLimit total, long long,
                   SpamInfo *info, char *reason) {
  *info = SpamInfo{};
  PgConn *c = step(cfg, reason);
  if (!c) return kSpamError;
  PgRate r;
  // Now is the server's: machines whose clocks differ count alike.
  if (!pgstate_rate(c, cfg.root, key, {per.n, per.seconds}, {total.n, total.seconds}, 0, &r, reason)) {
    failed(c, reason);
    return kSpamError;
  }
  if (r.admitted) return kSpamOk;
  info->retry_after = r.retry_after;
  info->which = r.which;
  return kSpamOver;
}

std::string db_where(const Config &cfg) { return "in the database (form " + cfg.root + ")"; }

SpamState db_use(const Config &cfg, const unsigned char *id, const unsigned char *client, long long expires, long long,
                 SpamUseMode mode, SpamInfo *info, char *reason) {
  *info = SpamInfo{};
  const SpamLimit per{cfg.rate_limit.n, cfg.rate_limit.seconds};
  const SpamLimit total{cfg.rate_limit_total.n, cfg.rate_limit_total.seconds};
  // As many live entries as the file list would hold for these limits,
  // and a quarter of them for one client: four times what the limits
  // admit while a challenge lives, so only a flood meets the caps.
  const long long slots = spamstate_used_slots(per, total, cfg.challenge_expire);
  const int max_live = static_cast<int>(slots);
  const int per_client = static_cast<int>(slots / 4);
  PgConn *c = step(cfg, reason);
  if (!c) return kSpamError;
  PgUse u = kPgUseOk;
  const int ok = mode == kSpamRecord
                     ? pgstate_use(c, cfg.root, id, expires, client, max_live, per_client, 0, &u, reason)
                     : pgstate_use_check(c, cfg.root, id, client, max_live, per_client, 0, &u, reason);
  if (!ok) {
    failed(c, reason);
    return kSpamError;
  }
  switch (u) {
    case kPgUseOk: return kSpamOk;
    case kPgUseReplay: return kSpamOver;
    case kPgUseClientFull: info->which = 1; break;
    case kPgUseFull: info->which = 2; break;
  }
  // The oldest live entry's expiry is not asked for: a challenge's life.
  info->retry_after = cfg.challenge_expire;
  return kSpamFull;
}

int db_key(const Config &cfg, unsigned char key[kAltchaKeySize], char *reason) {
  // A candidate is made for every run, used only by the first machine.
  unsigned char candidate[kAltchaKeySize];
  if (!altcha_new_key(candidate, reason)) return 0;
  PgConn *c = step(cfg, reason);
  int ok = c != nullptr;
  if (ok && !pgstate_key(c, cfg.root, candidate, key, reason)) ok = failed(c, reason);
  explicit_bzero(candidate, sizeof candidate);
  return ok;
}

// ---------------------------------------------------------------------------
// the queue

int db_queue_put(const Config &cfg, const MqItem &item, const std::string &why, std::string *name,
                 std::string *reason) {
  char bf[kTextSize];
  PgConn *c = step(cfg, bf);
  if (!c) {
    *reason = bf;
    return 0;
  }
  PgQueued m;
  m.form = cfg.root;
  if (item.kind == MqKind::kWebhook) {
    // A webhook's row: its receiver and its message id where a mail keeps
    // its envelope, its body as the data.
    m.kind = "webhook";
    m.envelope = {item.url, item.id};
    m.data = item.body;
  } else {
    m.kind = "mail";
    m.envelope.reserve(item.mail.rcpts.size() + 1);
    m.envelope.push_back(item.mail.from);
    m.envelope.insert(m.envelope.end(), item.mail.rcpts.begin(), item.mail.rcpts.end());
    m.data = item.mail.data;
  }
  m.last = why;
  // The visitor's address, so that an erase finds what names it.
  if (!cfg.from_field.empty()) m.address = cgi_get(cfg.from_field.c_str());
  long long id = 0;
  if (!pgstate_queue_put(c, m, &id, bf)) {
    failed(c, bf);
    *reason = bf;
    return 0;
  }
  *name = "q" + std::to_string(id);
  return 1;
}

int db_queue_flush(const Config &cfg, const MqPolicy &policy, const MqSend &send, const MqReport &report,
                   MqCounts *counts, std::string *reason) {
  *counts = MqCounts{};
  char bf[kTextSize];
  PgConn *c = step(cfg, bf);
  if (!c) {
    *reason = bf;
    return 0;
  }
  // A flush runs as long as the queue takes: each statement has its own
  // database_timeout, the flush as a whole none.
  pg_set_deadline(c, 0);
  // Each row back as the item it was. A row stays locked in its
  // transaction until the attempt ends, so an early "taken" can't remove
  // it: a flush killed after the receiver took it sends it again (at least
  // once). A receiver's Retry-After is not kept: the row waits the backoff.
  const auto deliver = [&send](const PgQueued &q, std::string *why) {
    MqItem item;
    if (q.kind == "webhook") {
      if (q.envelope.size() != 2) {
        *why = "the queued row has no receiver";
        return MqSent::kRefused;
      }
      item.kind = MqKind::kWebhook;
      item.url = q.envelope[0];
      item.id = q.envelope[1];
      item.body = q.data;
    } else {
      if (q.envelope.size() < 2) {
        *why = "the queued row has no recipient";
        return MqSent::kRefused;
      }
      item.mail.from = q.envelope[0];
      item.mail.rcpts.assign(q.envelope.begin() + 1, q.envelope.end());
      item.mail.data = q.data;
    }
    MqAttempt a;
    a.taken = [] {};
    const MqSent r = send(item, &a);
    *why = a.why;
    return r;
  };
  for (const char *kind : {"mail", "webhook"}) {
    MqCounts n;
    if (!pgstate_queue_flush(c, cfg.root, kind, policy, deliver, report, &n, bf)) {
      failed(c, bf);
      *reason = bf;
      return 0;
    }
    counts->sent += n.sent;
    counts->kept += n.kept;
    counts->dead += n.dead;
    counts->waiting += n.waiting;
    counts->busy += n.busy;
  }
  return 1;
}

// The run's own deliveries after its answer: every due row of the form,
// its own among them (a row another run or flush holds is skipped).
int db_queue_deliver(const Config &cfg, const std::vector<std::string> &, const MqPolicy &policy, const MqSend &send,
                     const MqReport &report, MqCounts *counts) {
  std::string ignored;
  return db_queue_flush(cfg, policy, send, report, counts, &ignored);
}

// The database's queue belongs to no user of this machine: its rights are
// the database's, so whoever runs the flush may.
int db_queue_owner(const Config &, unsigned *uid, std::string *) {
  *uid = static_cast<unsigned>(geteuid());
  return 1;
}

// ---------------------------------------------------------------------------
// taking records out

/// stored_names - the stored names of the files a database record's
/// upload lines name.
std::vector<std::string> stored_names(const std::vector<std::string> &uploads) {
  std::vector<std::string> names;
  for (const std::string &u : uploads) {
    StoredFile f;
    if (record_file_line(std::string(kFileLineStart) + u, &f)) names.push_back(f.stored);
  }
  return names;
}

const char *verdict_of(StoreBox box) { return box == kStoreSpam ? "spam" : "ok"; }

std::string box_where(const Config &cfg, StoreBox box) {
  return "the database (form " + cfg.root + ", " + verdict_of(box) + ")";
}

int db_purge(const Config &cfg, StoreBox box, long long before, StoreRewrite *r, char *reason) {
  *r = StoreRewrite{};
  r->where = box_where(cfg, box);
  PgConn *c = step(cfg, reason);
  if (!c) return 0;
  long long removed = 0, kept = 0;
  std::vector<std::string> uploads;
  if (!pgstate_purge(c, cfg.root, verdict_of(box), before, &removed, &kept, &uploads, reason)) {
    return failed(c, reason);
  }
  r->removed = static_cast<long>(removed);
  r->kept = static_cast<long>(kept);
  r->files = stored_names(uploads);
  return 1;
}

// The visitor's queued mail and confirmation counts go with the erase of
// the records' box (one statement): the queue's erase has nothing left.
int db_erase(const Config &cfg, StoreBox box, const char *address, StoreRewrite *r, char *reason) {
  *r = StoreRewrite{};
  r->where = box_where(cfg, box);
  PgConn *c = step(cfg, reason);
  if (!c) return 0;
  PgErased e;
  if (!pgstate_erase(c, cfg.root, verdict_of(box), address, &e, reason)) return failed(c, reason);
  r->removed = static_cast<long>(e.submissions);
  r->kept = static_cast<long>(e.kept);
  r->files = stored_names(e.uploads);
  if (e.queued > 0 || e.confirms > 0) {
    imsg("erase: %lld queued messages and %lld confirmation counts of %s taken out of the database\n", e.queued,
         e.confirms, address);
  }
  return 1;
}

int db_queue_erase(const Config &, const std::function<bool(const SmailMessage &)> &, MqErased *counts, std::string *) {
  *counts = MqErased{};
  return 1;
}

// ---------------------------------------------------------------------------
// the confirmations to visitors

SpamState db_confirm(const Config &cfg, const std::string &address, long long, int limit, SpamInfo *info,
                     char *reason) {
  *info = SpamInfo{};
  PgConn *c = step(cfg, reason);
  if (!c) return kSpamError;
  int allowed = 0, sent = 0;
  // The day is the server's: machines whose clocks differ count alike.
  if (!pgstate_confirm(c, cfg.root, address, limit, 0, &allowed, &sent, reason)) {
    failed(c, reason);
    return kSpamError;
  }
  info->count = sent;
  return allowed ? kSpamOk : kSpamOver;
}

}  // namespace

const Stores kDbStores = {
    "database",
    {db_append, db_purge, db_erase},
    {db_admit, db_where},
    {db_use, db_where, true},
    {db_key, true},
    {db_queue_put, db_queue_flush, db_queue_deliver, db_queue_owner, db_where, db_queue_erase},
    {db_confirm, db_where},
};

PgConn *store_db_conn(const Config &cfg, char *reason) { return step(cfg, reason); }

void store_db_close() {
  pg_close(conn);
  conn = nullptr;
  spent = false;
  spent_reason[0] = '\0';
}
