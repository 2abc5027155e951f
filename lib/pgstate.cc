// pgstate - the program's shared state in PostgreSQL; see pgstate.h.
#include "pgstate.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "lib.h"
#include "lprintf.h"
#include "safelib.h"

// sql/postvane.sql, built in by cmake/embed.cmake.
extern const char kPgSchemaText[];

namespace {

// The advisory lock that makes concurrent installs take turns: "postvane"
// read as a 64-bit number.
constexpr const char *kInstallLock = "SELECT pg_advisory_xact_lock(8101821198702308965)";
constexpr std::string_view kStepMark = "--- step ";

struct Step {
  int number = 0;
  std::string text;
};

// steps - the schema's preamble (number 0) and its numbered steps, in the
// file's order; a step runs from its mark to the next.
std::vector<Step> steps() {
  std::vector<Step> out(1);
  std::string_view t(kPgSchemaText);
  while (!t.empty()) {
    const size_t nl = t.find('\n');
    const std::string_view line = t.substr(0, nl == std::string_view::npos ? t.size() : nl + 1);
    t.remove_prefix(line.size());
    if (line.substr(0, kStepMark.size()) == kStepMark) {
      Step s;
      for (size_t i = kStepMark.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        s.number = s.number * 10 + (line[i] - '0');
      }
      out.push_back(std::move(s));
    }
    out.back().text.append(line);
  }
  return out;
}

std::string_view view(const unsigned char *p, int n) {
  return std::string_view(reinterpret_cast<const char *>(p), static_cast<size_t>(n));
}

// The time parameter: a number, or NULL for the server's clock.
void add_now(PgParams *p, long long now) {
  if (now > 0) {
    p->int8(now);
  } else {
    p->null();
  }
}

int odd(PgConn *c, const char *what, char *reason) { return pg_failed(c, what, reason); }

// utf8_line - t as one line of valid UTF-8: line ends and other controls
// become blanks, a byte that does not begin or continue a well-formed
// sequence becomes '?'.
std::string utf8_line(std::string_view t) {
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    const auto b = static_cast<unsigned char>(t[i]);
    if (b < 0x80) {
      out += b < 0x20 || b == 0x7f ? ' ' : static_cast<char>(b);
      ++i;
      continue;
    }
    size_t n = 0;
    unsigned lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      n = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      n = 2;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      n = 3;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    }
    bool ok = n > 0 && i + n < t.size();
    for (size_t k = 1; ok && k <= n; ++k) {
      const auto cb = static_cast<unsigned char>(t[i + k]);
      if (cb < (k == 1 ? lo : 0x80) || cb > (k == 1 ? hi : 0xbf)) ok = false;
    }
    if (ok) {
      out.append(t.substr(i, n + 1));
      i += n + 1;
    } else {
      out += '?';
      ++i;
    }
  }
  return out;
}

// submission - one row of the export's cursor into *s.
bool submission(const PgResult &r, int row, PgSubmission *s) {
  std::vector<std::string> names, vals;
  std::string verdict;
  if (!r.num(row, 0, &s->id) || !r.bytes(row, 1, &s->form) || !r.num(row, 2, &s->time) || !r.array(row, 3, &names) ||
      !r.array(row, 4, &vals) || names.size() != vals.size() || !r.bytes(row, 5, &verdict) ||
      !r.bytes(row, 6, &s->reference) || !r.bytes(row, 7, &s->route) || !r.array(row, 8, &s->uploads)) {
    return false;
  }
  s->spam = verdict == "spam";
  s->address.clear();
  if (!r.is_null(row, 9) && !r.bytes(row, 9, &s->address)) return false;
  s->fields.clear();
  for (size_t i = 0; i < names.size(); ++i) s->fields.push_back({std::move(names[i]), std::move(vals[i])});
  return true;
}

// submission_params - $1..$9 of a stored submission.
void submission_params(const PgSubmission &s, PgParams *p) {
  std::vector<std::string> names, vals;
  for (const PgField &f : s.fields) {
    names.push_back(f.name);
    vals.push_back(f.value);
  }
  p->text(s.form).int8(s.time).byteas(names).byteas(vals).text(s.spam ? "spam" : "ok");
  if (s.reference.empty()) {
    p->null();
  } else {
    p->text(s.reference);
  }
  if (s.route.empty()) {
    p->null();
  } else {
    p->text(s.route);
  }
  p->texts(s.uploads);
  if (s.address.empty()) {
    p->null();
  } else {
    p->bytes(pgstate_address(s.address));
  }
}

constexpr const char *kInsertSubmission =
    "INSERT INTO postvane_submission (form, submitted, names, vals, verdict, reference, route, uploads, "
    "address";

// finish_failed - end the transaction of a call that failed (what it
// changed is undone); the call's reason and kind stay. Returns 0.
int finish_failed(PgConn *c) {
  char ignored[kTextSize];
  pg_rollback(c, ignored);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Schema

const char *pgstate_schema() { return kPgSchemaText; }

int pgstate_schema_latest() {
  int latest = 0;
  for (const Step &s : steps()) latest = s.number > latest ? s.number : latest;
  return latest;
}

int pgstate_version(PgConn *c, int *version, char *reason) {
  PgResult r;
  long long v = 0;
  if (!pg_exec(c, "SELECT to_regclass('postvane_schema') IS NOT NULL", nullptr, &r, reason)) return 0;
  if (!r.num(0, 0, &v)) return odd(c, "the schema version could not be read", reason);
  if (v) {
    if (!pg_exec(c, "SELECT coalesce(max(version), 0)::bigint FROM postvane_schema", nullptr, &r, reason)) {
      return 0;
    }
    if (!r.num(0, 0, &v)) return odd(c, "the schema version could not be read", reason);
  }
  *version = static_cast<int>(v);
  return 1;
}

int pgstate_install(PgConn *c, int *from, int *to, char *reason) {
  const std::vector<Step> all = steps();
  if (!pg_begin(c, nullptr, reason) || !pg_exec(c, kInstallLock, nullptr, nullptr, reason) ||
      !pg_exec_script(c, all[0].text.c_str(), reason)) {
    return finish_failed(c);
  }
  PgResult r;
  long long had = 0;
  if (!pg_exec(c, "SELECT coalesce(max(version), 0)::bigint FROM postvane_schema", nullptr, &r, reason)) {
    return finish_failed(c);
  }
  if (!r.num(0, 0, &had)) {
    odd(c, "the schema version could not be read", reason);
    return finish_failed(c);
  }
  long long now_at = had;
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i].number <= had) continue;
    if (!pg_exec_script(c, all[i].text.c_str(), reason)) return finish_failed(c);
    now_at = all[i].number;
  }
  if (!pg_exec(c, "SELECT coalesce(max(version), 0)::bigint FROM postvane_schema", nullptr, &r, reason)) {
    return finish_failed(c);
  }
  long long check = 0;
  if (!r.num(0, 0, &check) || check != now_at) {
    lprintf(reason, kTextSize, "database statement failed: schema step %lld did not record itself", now_at);
    odd(c, reason, reason);
    return finish_failed(c);
  }
  if (!pg_commit(c, reason)) return finish_failed(c);
  if (from) *from = static_cast<int>(had);
  if (to) *to = static_cast<int>(now_at);
  return 1;
}

// ---------------------------------------------------------------------------
// Submissions

int pgstate_append(PgConn *c, const PgSubmission &s, long long *id, char *reason) {
  PgParams p;
  submission_params(s, &p);
  PgResult r;
  const std::string sql = std::string(kInsertSubmission) +
                          ") VALUES ($1, to_timestamp($2::double precision), $3, $4, $5, $6, $7, $8, $9) "
                          "RETURNING id";
  if (!pg_exec(c, sql.c_str(), &p, &r, reason)) return 0;
  long long got = 0;
  if (!r.num(0, 0, &got)) return odd(c, "the new submission's id was not given", reason);
  if (id) *id = got;
  return 1;
}

int pgstate_import(PgConn *c, const PgSubmission &s, std::string_view raw, int *added, char *reason) {
  PgParams p;
  submission_params(s, &p);
  p.bytes(raw);
  const std::string sql = std::string(kInsertSubmission) +
                          ", digest) VALUES ($1, to_timestamp($2::double precision), $3, $4, $5, $6, $7, $8, $9, "
                          "sha256($10)) ON CONFLICT (form, submitted, digest) WHERE digest IS NOT NULL DO NOTHING";
  PgResult r;
  if (!pg_exec(c, sql.c_str(), &p, &r, reason)) return 0;
  *added = r.changed() > 0 ? 1 : 0;
  return 1;
}

int pgstate_export(PgConn *c, const std::string &form, const char *verdict,
                   const std::function<int(const PgSubmission &, char *)> &each, long long *count, char *reason) {
  *count = 0;
  // Inside the caller's transaction the caller's snapshot holds (two
  // passes over one snapshot); otherwise one of its own.
  const bool own = !pg_in_transaction(c);
  if (own && !pg_begin(c, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", reason)) return 0;
  PgParams p;
  p.text(form);
  if (verdict) {
    p.text(verdict);
  } else {
    p.null();
  }
  if (!pg_exec(c,
               "DECLARE postvane_export NO SCROLL CURSOR FOR "
               "SELECT id, form, extract(epoch FROM submitted)::bigint, names, vals, verdict, "
               "coalesce(reference, ''), coalesce(route, ''), uploads, address FROM postvane_submission "
               "WHERE form = $1 AND ($2::text IS NULL OR verdict = $2::text) ORDER BY submitted, id",
               &p, nullptr, reason)) {
    return finish_failed(c);
  }
  const std::string fetch = "FETCH FORWARD " + std::to_string(kPgExportBatch) + " FROM postvane_export";
  for (;;) {
    PgResult r;
    if (!pg_exec(c, fetch.c_str(), nullptr, &r, reason)) return finish_failed(c);
    if (r.rows() == 0) break;
    for (int i = 0; i < r.rows(); ++i) {
      PgSubmission s;
      if (!submission(r, i, &s)) {
        odd(c, "a submission could not be read", reason);
        return finish_failed(c);
      }
      if (!each(s, reason)) {
        char ignored[kTextSize];
        pg_rollback(c, ignored);
        return 0;
      }
      ++*count;
    }
  }
  if (!own) return pg_exec(c, "CLOSE postvane_export", nullptr, nullptr, reason) ? 1 : finish_failed(c);
  if (!pg_commit(c, reason)) return finish_failed(c);
  return 1;
}

int pgstate_purge(PgConn *c, const std::string &form, const char *verdict, long long before, long long *removed,
                  long long *kept, std::vector<std::string> *uploads, char *reason) {
  PgParams p;
  p.text(form).int8(before);
  if (verdict) {
    p.text(verdict);
  } else {
    p.null();
  }
  PgResult r;
  // One statement: what went and what is left of the verdict, from one
  // snapshot (the count sees the rows the delete takes as still there).
  if (!pg_exec(c,
               "WITH d AS (DELETE FROM postvane_submission WHERE form = $1 AND submitted < to_timestamp($2::double "
               "precision) AND ($3::text IS NULL OR verdict = $3) RETURNING uploads) "
               "SELECT (SELECT count(*) FROM d), "
               "(SELECT count(*) FROM postvane_submission WHERE form = $1 AND ($3::text IS NULL OR verdict = $3)) - "
               "(SELECT count(*) FROM d), "
               "(SELECT coalesce(array_agg(u), '{}'::text[]) FROM d, unnest(d.uploads) AS u)",
               &p, &r, reason)) {
    return 0;
  }
  long long left = 0;
  std::vector<std::string> u;
  if (!r.num(0, 0, removed) || !r.num(0, 1, &left) || !r.array(0, 2, &u)) {
    return odd(c, "the purge's counts were not given", reason);
  }
  if (kept) *kept = left;
  if (uploads) uploads->insert(uploads->end(), u.begin(), u.end());
  return 1;
}

std::string pgstate_address(std::string_view address) {
  std::string a(address);
  const size_t at = a.rfind('@');
  if (at == std::string::npos) return a;
  for (size_t i = at + 1; i < a.size(); ++i) {
    if (a[i] >= 'A' && a[i] <= 'Z') a[i] = static_cast<char>(a[i] - 'A' + 'a');
  }
  return a;
}

int pgstate_erase(PgConn *c, const std::string &form, const char *verdict, std::string_view address, PgErased *out,
                  char *reason) {
  *out = PgErased{};
  PgParams p;
  p.text(form).bytes(pgstate_address(address));
  if (verdict) {
    p.text(verdict);
  } else {
    p.null();
  }
  PgResult r;
  if (!pg_exec(c,
               "WITH s AS (DELETE FROM postvane_submission WHERE form = $1 AND address = $2 AND ($3::text IS NULL OR "
               "verdict = $3) RETURNING uploads), "
               "q AS (DELETE FROM postvane_queue WHERE form = $1 AND address = $2 AND $3::text IS DISTINCT FROM "
               "'spam' RETURNING 1), "
               "k AS (DELETE FROM postvane_confirm WHERE form = $1 AND address = $2 AND $3::text IS DISTINCT FROM "
               "'spam' RETURNING 1) "
               "SELECT (SELECT count(*) FROM s), (SELECT count(*) FROM q), (SELECT count(*) FROM k), "
               "(SELECT coalesce(array_agg(u), '{}'::text[]) FROM s, unnest(s.uploads) AS u), "
               "(SELECT count(*) FROM postvane_submission WHERE form = $1 AND ($3::text IS NULL OR verdict = $3)) - "
               "(SELECT count(*) FROM s)",
               &p, &r, reason)) {
    return 0;
  }
  if (!r.num(0, 0, &out->submissions) || !r.num(0, 1, &out->queued) || !r.num(0, 2, &out->confirms) ||
      !r.array(0, 3, &out->uploads) || !r.num(0, 4, &out->kept)) {
    return odd(c, "the erase's counts were not given", reason);
  }
  return 1;
}

// ---------------------------------------------------------------------------
// The spam defence's state

int pgstate_rate(PgConn *c, const std::string &form, const unsigned char *client, PgLimit per, PgLimit total,
                 long long now, PgRate *out, char *reason) {
  *out = PgRate{};
  if (per.n < 0) per.n = 0;
  if (total.n < 0) total.n = 0;
  if (per.n == 0 && total.n == 0) {
    out->admitted = 1;
    return 1;
  }
  PgParams p;
  p.text(form).bytes(view(client, kPgClientSize)).int8(per.n).int8(per.seconds).int8(total.n).int8(total.seconds);
  add_now(&p, now);
  PgResult r;
  if (!pg_exec(c,
               "SELECT admitted, retry_after, which FROM postvane_rate_check($1, $2, $3::integer, $4, "
               "$5::integer, $6, $7::double precision)",
               &p, &r, reason)) {
    return 0;
  }
  long long admitted = 0, which = 0;
  if (!r.num(0, 0, &admitted) || !r.num(0, 1, &out->retry_after) || !r.num(0, 2, &which)) {
    return odd(c, "the rate check gave no outcome", reason);
  }
  out->admitted = static_cast<int>(admitted);
  out->which = static_cast<int>(which);
  return 1;
}

int pgstate_use(PgConn *c, const std::string &form, const unsigned char *id, long long expires,
                const unsigned char *client, int max_live, int per_client, long long now, PgUse *out, char *reason) {
  PgParams p;
  p.text(form).bytes(view(id, kPgIdSize)).int8(expires).bytes(view(client, kPgClientSize));
  p.int8(max_live < 0 ? 0 : max_live).int8(per_client < 0 ? 0 : per_client);
  add_now(&p, now);
  PgResult r;
  if (!pg_exec(c,
               "SELECT postvane_use($1, $2, $3::double precision, $4, $5::integer, $6::integer, "
               "$7::double precision)",
               &p, &r, reason)) {
    return 0;
  }
  long long v = -1;
  if (!r.num(0, 0, &v) || v < 0 || v > 3) return odd(c, "the used-challenge check gave no outcome", reason);
  *out = static_cast<PgUse>(v);
  return 1;
}

int pgstate_use_check(PgConn *c, const std::string &form, const unsigned char *id, const unsigned char *client,
                      int max_live, int per_client, long long now, PgUse *out, char *reason) {
  PgParams p;
  p.text(form).bytes(view(id, kPgIdSize)).bytes(view(client, kPgClientSize));
  add_now(&p, now);
  PgResult r;
  if (!pg_exec(c,
               "WITH t AS (SELECT coalesce(to_timestamp($4::double precision), clock_timestamp()) AS t), "
               "live AS (SELECT u.id, u.client FROM postvane_used u, t WHERE u.form = $1 AND u.expires > t.t) "
               "SELECT (SELECT count(*) FROM live WHERE id = $2), (SELECT count(*) FROM live WHERE client = $3), "
               "(SELECT count(*) FROM live)",
               &p, &r, reason)) {
    return 0;
  }
  long long seen = 0, mine = 0, all = 0;
  if (!r.num(0, 0, &seen) || !r.num(0, 1, &mine) || !r.num(0, 2, &all)) {
    return odd(c, "the used-challenge check gave no outcome", reason);
  }
  // In the order postvane_use decides.
  if (seen > 0) {
    *out = kPgUseReplay;
  } else if (per_client > 0 && mine >= per_client) {
    *out = kPgUseClientFull;
  } else if (max_live > 0 && all >= max_live) {
    *out = kPgUseFull;
  } else {
    *out = kPgUseOk;
  }
  return 1;
}

int pgstate_key(PgConn *c, const std::string &form, const unsigned char *candidate, unsigned char *key, char *reason) {
  // When the row is there, `have` gives it and nothing is written. When it
  // is not, the insert runs; a concurrent first use that inserted before
  // makes it a conflict, and DO UPDATE (a no-op update that locks the row
  // and reads its latest version) gives that machine's key.
  PgParams p;
  p.text(form).bytes(view(candidate, kPgKeySize));
  PgResult r;
  if (!pg_exec(c,
               "WITH have AS (SELECT key FROM postvane_key WHERE form = $1), "
               "made AS (INSERT INTO postvane_key AS k (form, key) SELECT $1, $2 "
               "WHERE NOT EXISTS (SELECT 1 FROM have) "
               "ON CONFLICT (form) DO UPDATE SET key = k.key RETURNING k.key) "
               "SELECT key FROM have UNION ALL SELECT key FROM made",
               &p, &r, reason)) {
    return 0;
  }
  std::string k;
  if (!r.bytes(0, 0, &k) || k.size() != static_cast<size_t>(kPgKeySize)) {
    return odd(c, "the challenge key was not 32 bytes", reason);
  }
  std::memcpy(key, k.data(), kPgKeySize);
  return 1;
}

int pgstate_confirm(PgConn *c, const std::string &form, std::string_view address, int limit, long long now,
                    int *allowed, int *sent, char *reason) {
  *allowed = 0;
  *sent = 0;
  if (limit <= 0) return 1;
  PgParams p;
  p.text(form).bytes(pgstate_address(address)).int8(limit);
  add_now(&p, now);
  PgResult r;
  if (!pg_exec(c,
               "WITH today AS (SELECT (coalesce(to_timestamp($4::double precision), now()) AT TIME ZONE "
               "'UTC')::date AS d), "
               "old AS (DELETE FROM postvane_confirm WHERE form = $1 AND day < (SELECT d FROM today)) "
               "INSERT INTO postvane_confirm AS c (form, address, day, sent) "
               "SELECT $1, $2, d, 1 FROM today "
               "ON CONFLICT (form, address, day) DO UPDATE SET sent = c.sent + 1 WHERE c.sent < $3::integer "
               "RETURNING sent",
               &p, &r, reason)) {
    return 0;
  }
  long long n = 0;
  if (r.rows() == 1 && r.num(0, 0, &n)) {
    *allowed = 1;
    *sent = static_cast<int>(n);
  }
  return 1;
}

// ---------------------------------------------------------------------------
// The delivery queue

int pgstate_queue_put(PgConn *c, const PgQueued &m, long long *id, char *reason) {
  PgParams p;
  p.text(m.form).text(m.kind).texts(m.envelope).bytes(m.data);
  if (m.address.empty()) {
    p.null();
  } else {
    p.bytes(pgstate_address(m.address));
  }
  p.text(utf8_line(m.last));
  PgResult r;
  if (!pg_exec(c,
               "INSERT INTO postvane_queue (form, kind, envelope, data, address, last_reason) "
               "VALUES ($1, $2, $3, $4, $5, $6) RETURNING id",
               &p, &r, reason)) {
    return 0;
  }
  long long got = 0;
  if (!r.num(0, 0, &got)) return odd(c, "the queued row's id was not given", reason);
  if (id) *id = got;
  return 1;
}

int pgstate_queue_take(PgConn *c, const std::string &form, const std::string &kind, PgQueued *m, int *got,
                       char *reason) {
  *got = 0;
  if (!pg_begin(c, nullptr, reason)) return finish_failed(c);
  PgParams p;
  p.text(form).text(kind);
  PgResult r;
  if (!pg_exec(c,
               "SELECT id, envelope, data, address, extract(epoch FROM created)::bigint, tries, last_reason, "
               "extract(epoch FROM now())::bigint FROM postvane_queue "
               "WHERE form = $1 AND kind = $2 AND NOT dead AND next_try <= now() "
               "ORDER BY next_try, id LIMIT 1 FOR UPDATE SKIP LOCKED",
               &p, &r, reason)) {
    return finish_failed(c);
  }
  if (r.rows() == 0) {
    if (!pg_commit(c, reason)) return finish_failed(c);
    return 1;
  }
  PgQueued q;
  q.form = form;
  q.kind = kind;
  long long tries = 0;
  if (!r.num(0, 0, &q.id) || !r.array(0, 1, &q.envelope) || !r.bytes(0, 2, &q.data) ||
      (!r.is_null(0, 3) && !r.bytes(0, 3, &q.address)) || !r.num(0, 4, &q.created) || !r.num(0, 5, &tries) ||
      !r.bytes(0, 6, &q.last) || !r.num(0, 7, &q.taken)) {
    odd(c, "a queued row could not be read", reason);
    return finish_failed(c);
  }
  q.tries = static_cast<int>(tries);
  *m = std::move(q);
  *got = 1;
  return 1;
}

int pgstate_queue_done(PgConn *c, const PgQueued &m, char *reason) {
  PgParams p;
  p.int8(m.id);
  if (!pg_exec(c, "DELETE FROM postvane_queue WHERE id = $1", &p, nullptr, reason) || !pg_commit(c, reason)) {
    return finish_failed(c);
  }
  return 1;
}

int pgstate_queue_failed(PgConn *c, const PgQueued &m, MqSent sent, const std::string &why, const MqPolicy &policy,
                         int *dead, long long *next, char *reason) {
  const int tries = m.tries + 1;
  const long long age = m.taken - m.created;
  const bool give_up = sent == MqSent::kRefused || age >= policy.max_age;
  const long long wait = give_up ? 0 : mq_backoff(tries);
  PgParams p;
  p.int8(m.id).int8(tries).int8(wait).text(utf8_line(why)).boolean(give_up);
  PgResult r;
  if (!pg_exec(c,
               "UPDATE postvane_queue SET tries = $2::integer, next_try = now() + make_interval(secs => $3), "
               "last_reason = $4, dead = $5 WHERE id = $1 RETURNING extract(epoch FROM next_try)::bigint",
               &p, &r, reason) ||
      !pg_commit(c, reason)) {
    return finish_failed(c);
  }
  long long at = 0;
  r.num(0, 0, &at);
  if (dead) *dead = give_up ? 1 : 0;
  if (next) *next = at;
  return 1;
}

int pgstate_queue_flush(PgConn *c, const std::string &form, const std::string &kind, const MqPolicy &policy,
                        const std::function<MqSent(const PgQueued &, std::string *)> &send,
                        const std::function<void(const std::string &)> &report, MqCounts *counts, char *reason) {
  *counts = MqCounts{};
  for (;;) {
    PgQueued m;
    int got = 0;
    if (!pgstate_queue_take(c, form, kind, &m, &got, reason)) return 0;
    if (!got) break;
    const std::string name = "q" + std::to_string(m.id);
    std::string why;
    const MqSent s = send(m, &why);
    if (s == MqSent::kAccepted) {
      ++counts->sent;
      if (!pgstate_queue_done(c, m, reason)) {
        report("sent " + name + ", but it could not be removed and will be sent again: " + reason);
        return 0;
      }
      report("sent " + name);
      continue;
    }
    int dead = 0;
    long long next = 0;
    if (!pgstate_queue_failed(c, m, s, why, policy, &dead, &next, reason)) {
      report("kept " + name + " (the failure could not be saved: " + reason + "): " + why);
      return 0;
    }
    if (dead) {
      ++counts->dead;
      const long long age = m.taken - m.created;
      report("gave up " + name + " after " + std::to_string(m.tries + 1) + " tries" +
             (s == MqSent::kRefused ? std::string(", refused") : ", " + std::to_string(age / 3600) + " hours old") +
             ": " + why);
    } else {
      ++counts->kept;
      report("kept " + name + " (try " + std::to_string(m.tries + 1) + ", next at " + lib_utc_text(next) + "): " + why);
    }
  }
  PgParams p;
  p.text(form).text(kind);
  PgResult r;
  if (!pg_exec(c,
               "SELECT count(*) FILTER (WHERE next_try > now()), count(*) FILTER (WHERE next_try <= now()) "
               "FROM postvane_queue WHERE form = $1 AND kind = $2 AND NOT dead",
               &p, &r, reason)) {
    return 0;
  }
  long long waiting = 0, busy = 0;
  if (!r.num(0, 0, &waiting) || !r.num(0, 1, &busy)) return odd(c, "the queue's counts were not given", reason);
  counts->waiting = static_cast<int>(waiting > counts->kept ? waiting - counts->kept : 0);
  counts->busy = static_cast<int>(busy);
  return 1;
}
