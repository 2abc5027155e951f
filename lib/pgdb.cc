// pgdb - a thin client of one PostgreSQL connection over libpq; see pgdb.h.
#include "pgdb.h"

#include <dlfcn.h>
#include <libpq-fe.h>
#include <poll.h>
#include <string.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "lprintf.h"
#include "safelib.h"

struct PgConn {
  PGconn *pg = nullptr;
  int timeout_ms = 0;
  long long deadline = 0;  // monotonic ms, 0 none
  bool pending = false;    // a cancelled statement's answer is still to be read
  bool dead = false;       // the connection is gone; dead_reason says how
  PgFail fail = kPgNone;
  std::string dead_reason;
  std::string secret1;  // the password given apart
  std::string secret2;  // a password inside the connection string
};

namespace {

// libpq is loaded when the first connection is opened, not when the
// program starts: with Debian's libpq, the library and the twenty it
// brings (Kerberos, LDAP, GnuTLS and theirs) cost a run several
// milliseconds of mapping and start-up (bench/db.sh), which a run of a
// site without a database must not pay. Each function is taken by its name
// from the library's own header, so a signature that changed would not
// compile.
constexpr const char *kLibpq = "libpq.so.5";

// clang-format off
#define PGDB_FUNCTIONS(X) \
  X(PQbackendPID) X(PQcancel) X(PQclear) X(PQcmdStatus) X(PQcmdTuples) X(PQconnectPoll) X(PQconnectStartParams) \
  X(PQconnectionNeedsPassword) X(PQconninfoFree) X(PQconninfoParse) X(PQconsumeInput) X(PQerrorMessage) \
  X(PQfinish) X(PQflush) X(PQfreeCancel) X(PQfreemem) X(PQftype) X(PQgetCancel) X(PQgetResult) \
  X(PQgetisnull) X(PQgetlength) X(PQgetvalue) X(PQisBusy) X(PQnfields) X(PQntuples) X(PQresultErrorField) \
  X(PQresultErrorMessage) X(PQresultStatus) X(PQsendQuery) X(PQsendQueryParams) X(PQsetErrorVerbosity) \
  X(PQsetNoticeProcessor) X(PQsetnonblocking) X(PQsocket) X(PQstatus) X(PQtransactionStatus)
// clang-format on

/// The library's functions, null until pq_load found them all.
struct Pq {
#define PGDB_MEMBER(f) decltype(&::f) f = nullptr;
  PGDB_FUNCTIONS(PGDB_MEMBER)
#undef PGDB_MEMBER
};
Pq pq;
bool pq_ready = false;

/// pq_load - load libpq and take its functions, once. 1, or 0 with the
/// reason (the library or one of its functions is missing).
int pq_load(char *reason) {
  if (pq_ready) return 1;
  void *h = dlopen(kLibpq, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char *e = dlerror();
    lprintf(reason, kTextSize, "database client library (%s) could not be loaded: %s", kLibpq, e ? e : "not found");
    return 0;
  }
  Pq got;
  const char *missing = nullptr;
  // A function pointer is copied out of dlsym's object pointer (POSIX
  // makes the two the same size), not cast from it.
#define PGDB_LOAD(f)                                  \
  if (!missing) {                                     \
    void *sym = dlsym(h, #f);                         \
    static_assert(sizeof sym == sizeof got.f);        \
    if (sym) std::memcpy(&got.f, &sym, sizeof got.f); \
    if (!got.f) missing = #f;                         \
  }
  PGDB_FUNCTIONS(PGDB_LOAD)
#undef PGDB_LOAD
  if (missing) {
    lprintf(reason, kTextSize, "database client library (%s) has no %s", kLibpq, missing);
    return 0;
  }
  pq = got;
  pq_ready = true;
  return 1;
}

// Type numbers of the server's catalog (pg_type), fixed since the types
// were made; the client library's headers do not carry them.
constexpr unsigned kOidBool = 16;
constexpr unsigned kOidBytea = 17;
constexpr unsigned kOidInt8 = 20;
constexpr unsigned kOidInt2 = 21;
constexpr unsigned kOidInt4 = 23;
constexpr unsigned kOidText = 25;
constexpr unsigned kOidVarchar = 1043;
constexpr unsigned kOidByteaArray = 1001;
constexpr unsigned kOidTextArray = 1009;

long long mono_ms() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// call_end - the monotonic time by which a call starting now must be over.
long long call_end(const PgConn *c) {
  const long long end = mono_ms() + c->timeout_ms;
  return c->deadline > 0 && c->deadline < end ? c->deadline : end;
}

// wait_fd - 1 when fd is ready for reading (or writing, or either when
// both are asked), 0 when end passed first, -1 when poll fails.
int wait_fd(int fd, bool rd, bool wr, long long end) {
  if (fd < 0) return -1;
  for (;;) {
    const long long left = end - mono_ms();
    if (left <= 0) return 0;
    struct pollfd p {};
    p.fd = fd;
    p.events = static_cast<short>((rd ? POLLIN : 0) | (wr ? POLLOUT : 0));
    const int r = poll(&p, 1, left > 1000000 ? 1000000 : static_cast<int>(left));
    if (r > 0) return 1;
    if (r == 0) continue;  // the loop's own check ends it
    if (errno != EINTR) return -1;
  }
}

void put32(std::string *s, uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  s->append(b, 4);
}

uint32_t get32(const unsigned char *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// one_line - libpq's and the server's text as one line: line ends and tabs
// become blanks, runs of blanks one, the verbose form's LOCATION lines go.
std::string one_line(std::string_view t) {
  std::string out;
  while (!t.empty()) {
    const size_t nl = t.find('\n');
    std::string_view line = t.substr(0, nl);
    t.remove_prefix(nl == std::string_view::npos ? t.size() : nl + 1);
    if (line.substr(0, 9) == "LOCATION:") continue;
    for (char ch : line) {
      const char b = (ch == '\t' || ch == '\r' || static_cast<unsigned char>(ch) < 0x20) ? ' ' : ch;
      if (b == ' ' && (out.empty() || out.back() == ' ')) continue;
      out += b;
    }
    if (!out.empty() && out.back() != ' ') out += ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void scrub(std::string *t, const std::string &secret) {
  if (secret.empty()) return;
  for (size_t at = t->find(secret); at != std::string::npos; at = t->find(secret, at + 3)) {
    t->replace(at, secret.size(), "***");
  }
}

// fail - set the connection's failure kind and the reason: prefix and
// text as one line, without the connection's secrets.
int fail(PgConn *c, PgFail kind, const char *prefix, std::string_view text, char *reason) {
  std::string t = std::string(prefix) + one_line(text);
  if (c) {
    scrub(&t, c->secret1);
    scrub(&t, c->secret2);
    c->fail = kind;
  }
  lprintf(reason, kTextSize, "%s", t.c_str());
  return 0;
}

// mark_dead - the connection is gone: later calls fail at once.
int mark_dead(PgConn *c, std::string_view text, char *reason) {
  fail(c, kPgDown, "database down or unreachable: ", text, reason);
  c->dead = true;
  c->dead_reason = reason;
  c->pending = false;
  return 0;
}

// sqlstate_kind - the failure kind of a server error code.
PgFail sqlstate_kind(std::string_view code) {
  if (code.substr(0, 2) == "08" || code == "57P01" || code == "57P02" || code == "57P03" || code == "53300") {
    return kPgDown;
  }
  if (code == "57014" || code == "55P03") return kPgTimeout;
  if (code.substr(0, 2) == "28" || code == "42501" || code == "3D000") return kPgRefused;
  return kPgFailed;
}

const char *kind_prefix(PgFail k) {
  switch (k) {
    case kPgDown: return "database down or unreachable: ";
    case kPgTimeout: return "database timed out: ";
    case kPgRefused: return "database refused: ";
    default: return "database statement failed: ";
  }
}

// connect_sqlstate - the error code of a login refusal in libpq's
// verbose text ("FATAL:  28P01: password ..."), empty when there is none.
std::string connect_sqlstate(std::string_view msg) {
  for (size_t at = msg.find("FATAL:  "); at != std::string_view::npos; at = msg.find("FATAL:  ", at + 1)) {
    std::string_view code = msg.substr(at + 8, 6);
    if (code.size() == 6 && code[5] == ':') return std::string(code.substr(0, 5));
  }
  return "";
}

int timed_out(PgConn *c, long long ms, const char *what, char *reason) {
  c->fail = kPgTimeout;
  lprintf(reason, kTextSize, "database timed out after %lld ms %s", ms, what);
  return 0;
}

// cancel - ask the server to end the statement now running.
void cancel(PgConn *c) {
  PGcancel *cn = pq.PQgetCancel(c->pg);
  if (!cn) return;
  char why[256];
  pq.PQcancel(cn, why, sizeof why);
  pq.PQfreeCancel(cn);
  c->pending = true;
}

// wait_results - wait within end until every answer of the statement sent
// is in, and hand back the one that counts (the first failure, else the
// last), or null with the reason set (*gone: the connection went; a time-out
// leaves the statement pending).
PGresult *wait_results(PgConn *c, long long end, bool *timed, char *reason) {
  *timed = false;
  PGresult *keep = nullptr;
  for (;;) {
    while (pq.PQisBusy(c->pg)) {
      const int w = wait_fd(pq.PQsocket(c->pg), true, false, end);
      if (w == 0) {
        if (keep) pq.PQclear(keep);
        *timed = true;
        return nullptr;
      }
      if (w < 0 || !pq.PQconsumeInput(c->pg)) {
        if (keep) pq.PQclear(keep);
        mark_dead(c, pq.PQerrorMessage(c->pg), reason);
        return nullptr;
      }
    }
    PGresult *r = pq.PQgetResult(c->pg);
    if (!r) break;
    if (keep && pq.PQresultStatus(keep) == PGRES_FATAL_ERROR) {
      pq.PQclear(r);
    } else {
      if (keep) pq.PQclear(keep);
      keep = r;
    }
  }
  if (!keep) {
    if (pq.PQstatus(c->pg) == CONNECTION_BAD) {
      mark_dead(c, pq.PQerrorMessage(c->pg), reason);
    } else {
      fail(c, kPgFailed, "database statement failed: ", "no answer", reason);
    }
  }
  return keep;
}

// drain - read and drop the answer of a statement cancelled before.
int drain(PgConn *c, long long start, long long end, char *reason) {
  bool timed = false;
  PGresult *r = wait_results(c, end, &timed, reason);
  if (timed) return timed_out(c, end - start, "(the statement cancelled before has not ended yet)", reason);
  if (c->dead) return 0;
  pq.PQclear(r);
  c->pending = false;
  return 1;
}

// run - send one statement and wait for its answer; null with the reason
// and kind set on failure.
PGresult *run(PgConn *c, const char *sql, const PgParams *params, bool script, char *reason) {
  if (c->dead) {
    c->fail = kPgDown;
    lprintf(reason, kTextSize, "%s", c->dead_reason.c_str());
    return nullptr;
  }
  const long long start = mono_ms();
  const long long end = call_end(c);
  if (c->pending && !drain(c, start, end, reason)) return nullptr;

  std::vector<const char *> vals;
  std::vector<int> lens, fmts;
  std::vector<unsigned> types;
  if (params) {
    if (params->count() > kPgMaxParams) {
      fail(c, kPgFailed, "database statement failed: ", "too many parameters", reason);
      return nullptr;
    }
    params->arrays(&vals, &lens, &fmts, &types);
  }
  const int n = static_cast<int>(vals.size());
  const int sent = script ? pq.PQsendQuery(c->pg, sql)
                          : pq.PQsendQueryParams(c->pg, sql, n, n ? types.data() : nullptr, n ? vals.data() : nullptr,
                                                 n ? lens.data() : nullptr, n ? fmts.data() : nullptr, 1);
  if (!sent) {
    if (pq.PQstatus(c->pg) == CONNECTION_BAD) {
      mark_dead(c, pq.PQerrorMessage(c->pg), reason);
    } else {
      fail(c, kPgFailed, "database statement failed: ", pq.PQerrorMessage(c->pg), reason);
    }
    return nullptr;
  }
  // A statement half sent can't be taken back: the connection is closed
  // (the server rolls back whatever it had open).
  for (;;) {
    const int f = pq.PQflush(c->pg);
    if (f == 0) break;
    const int w = f < 0 ? -1 : wait_fd(pq.PQsocket(c->pg), true, true, end);
    if (w == 0) {
      timed_out(c, end - start, "(sending the statement)", reason);
      c->dead = true;
      c->dead_reason = "database connection closed after a time-out";
      pq.PQfinish(c->pg);
      c->pg = nullptr;
      return nullptr;
    }
    if (w < 0 || !pq.PQconsumeInput(c->pg)) {
      mark_dead(c, pq.PQerrorMessage(c->pg), reason);
      return nullptr;
    }
  }
  bool timed = false;
  PGresult *r = wait_results(c, end, &timed, reason);
  if (timed) {
    cancel(c);
    timed_out(c, end - start, "(the statement was cancelled)", reason);
    return nullptr;
  }
  if (!r) return nullptr;
  const ExecStatusType st = pq.PQresultStatus(r);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
    c->fail = kPgNone;
    return r;
  }
  const char *code = pq.PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char *msg = pq.PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  std::string text = msg ? msg : pq.PQresultErrorMessage(r);
  if (code) text += std::string(" (") + code + ")";
  PgFail kind = code ? sqlstate_kind(code) : kPgFailed;
  pq.PQclear(r);
  if (pq.PQstatus(c->pg) == CONNECTION_BAD || kind == kPgDown) {
    mark_dead(c, text, reason);
  } else {
    fail(c, kind, kind_prefix(kind), text, reason);
  }
  return nullptr;
}

void wipe(std::string *s) {
  if (!s->empty()) explicit_bzero(s->data(), s->size());
  s->clear();
}

// The server's notices (NOTICE, WARNING) are not the program's output:
// libpq would print them on standard error, which a CGI program shares
// with the web server's log.
void drop_notice(void *, const char *) {}

}  // namespace

// ---------------------------------------------------------------------------
// PgParams

PgParams &PgParams::add(std::string v, unsigned type, bool is_null) {
  values_.push_back(std::move(v));
  types_.push_back(type);
  nulls_.push_back(is_null);
  return *this;
}

PgParams &PgParams::text(std::string_view v) { return add(std::string(v), kOidText, false); }
PgParams &PgParams::bytes(std::string_view v) { return add(std::string(v), kOidBytea, false); }

PgParams &PgParams::int8(long long v) {
  std::string s;
  const auto u = static_cast<unsigned long long>(v);
  put32(&s, static_cast<uint32_t>(u >> 32));
  put32(&s, static_cast<uint32_t>(u));
  return add(std::move(s), kOidInt8, false);
}

PgParams &PgParams::boolean(bool v) { return add(std::string(1, v ? '\1' : '\0'), kOidBool, false); }
PgParams &PgParams::null() { return add(std::string(), 0, true); }

// The binary array form (the server's array_recv): dimensions, a has-nulls
// flag, the element type, each dimension's length and lower bound, then
// each element as a 32-bit length and its bytes.
PgParams &PgParams::array(const std::vector<std::string> &v, unsigned elem, unsigned type) {
  std::string s;
  put32(&s, v.empty() ? 0 : 1);
  put32(&s, 0);
  put32(&s, elem);
  if (!v.empty()) {
    put32(&s, static_cast<uint32_t>(v.size()));
    put32(&s, 1);
  }
  for (const std::string &e : v) {
    put32(&s, static_cast<uint32_t>(e.size()));
    s += e;
  }
  return add(std::move(s), type, false);
}

PgParams &PgParams::texts(const std::vector<std::string> &v) { return array(v, kOidText, kOidTextArray); }
PgParams &PgParams::byteas(const std::vector<std::string> &v) { return array(v, kOidBytea, kOidByteaArray); }

void PgParams::arrays(std::vector<const char *> *vals, std::vector<int> *lens, std::vector<int> *fmts,
                      std::vector<unsigned> *types) const {
  for (size_t i = 0; i < values_.size(); ++i) {
    vals->push_back(nulls_[i] ? nullptr : values_[i].data());
    lens->push_back(static_cast<int>(values_[i].size()));
    fmts->push_back(1);
    types->push_back(types_[i]);
  }
}

// ---------------------------------------------------------------------------
// PgResult

PgResult::~PgResult() { reset(nullptr); }

void PgResult::reset(void *pgresult) {
  if (res_) pq.PQclear(static_cast<PGresult *>(res_));
  res_ = pgresult;
}

int PgResult::rows() const { return res_ ? pq.PQntuples(static_cast<const PGresult *>(res_)) : 0; }
int PgResult::cols() const { return res_ ? pq.PQnfields(static_cast<const PGresult *>(res_)) : 0; }

long long PgResult::changed() const {
  if (!res_) return 0;
  const char *t = pq.PQcmdTuples(static_cast<PGresult *>(res_));
  long long n = 0;
  for (; t && *t >= '0' && *t <= '9'; ++t) n = n * 10 + (*t - '0');
  return n;
}

bool PgResult::is_null(int row, int col) const {
  return !res_ || row < 0 || col < 0 || row >= rows() || col >= cols() ||
         pq.PQgetisnull(static_cast<const PGresult *>(res_), row, col);
}

bool PgResult::num(int row, int col, long long *out) const {
  if (is_null(row, col)) return false;
  const auto *r = static_cast<const PGresult *>(res_);
  const auto *p = reinterpret_cast<const unsigned char *>(pq.PQgetvalue(r, row, col));
  const int len = pq.PQgetlength(r, row, col);
  const unsigned t = pq.PQftype(r, col);
  if (t == kOidInt8 && len == 8) {
    const uint64_t u = (static_cast<uint64_t>(get32(p)) << 32) | get32(p + 4);
    *out = static_cast<long long>(u);
  } else if (t == kOidInt4 && len == 4) {
    *out = static_cast<int32_t>(get32(p));
  } else if (t == kOidInt2 && len == 2) {
    *out = static_cast<int16_t>((p[0] << 8) | p[1]);
  } else if (t == kOidBool && len == 1) {
    *out = p[0] ? 1 : 0;
  } else {
    return false;
  }
  return true;
}

bool PgResult::bytes(int row, int col, std::string *out) const {
  if (is_null(row, col)) return false;
  const auto *r = static_cast<const PGresult *>(res_);
  const unsigned t = pq.PQftype(r, col);
  if (t != kOidBytea && t != kOidText && t != kOidVarchar) return false;
  out->assign(pq.PQgetvalue(r, row, col), static_cast<size_t>(pq.PQgetlength(r, row, col)));
  return true;
}

bool PgResult::array(int row, int col, std::vector<std::string> *out) const {
  if (is_null(row, col)) return false;
  const auto *r = static_cast<const PGresult *>(res_);
  const unsigned t = pq.PQftype(r, col);
  if (t != kOidByteaArray && t != kOidTextArray) return false;
  const auto *p = reinterpret_cast<const unsigned char *>(pq.PQgetvalue(r, row, col));
  size_t left = static_cast<size_t>(pq.PQgetlength(r, row, col));
  auto take32 = [&p, &left](uint32_t *v) {
    if (left < 4) return false;
    *v = get32(p);
    p += 4;
    left -= 4;
    return true;
  };
  uint32_t ndim = 0, flags = 0, elem = 0, dim = 0, lbound = 0;
  if (!take32(&ndim) || !take32(&flags) || !take32(&elem)) return false;
  std::vector<std::string> v;
  if (ndim == 0) {
    *out = std::move(v);
    return true;
  }
  if (ndim != 1 || !take32(&dim) || !take32(&lbound) || dim > left / 4) return false;
  v.reserve(dim);
  for (uint32_t i = 0; i < dim; ++i) {
    uint32_t len = 0;
    if (!take32(&len) || len == 0xffffffffu || len > left) return false;
    v.emplace_back(reinterpret_cast<const char *>(p), len);
    p += len;
    left -= len;
  }
  *out = std::move(v);
  return true;
}

// ---------------------------------------------------------------------------
// Connections

PgConn *pg_open(const char *conninfo, const char *password, int timeout_ms, PgFail *kind, char *reason) {
  *kind = kPgNone;
  if (!pq_load(reason)) {
    *kind = kPgDown;
    return nullptr;
  }
  auto *c = new PgConn;
  c->timeout_ms = timeout_ms < 1 ? 1 : timeout_ms;
  if (password) c->secret1 = password;

  // What the caller's string sets: its password (kept out of reasons), and
  // whether it names the encoding and server options itself.
  char *perr = nullptr;
  PQconninfoOption *given = pq.PQconninfoParse(conninfo ? conninfo : "", &perr);
  if (!given) {
    // libpq's text may quote a piece of the string, which can hold a
    // password: it is not shown.
    if (perr) pq.PQfreemem(perr);
    *kind = kPgRefused;
    lprintf(reason, kTextSize,
            "database connection string could not be read (see the libpq "
            "connection string and URI forms)");
    delete c;
    return nullptr;
  }
  std::string options;
  bool has_encoding = false;
  for (PQconninfoOption *o = given; o->keyword; ++o) {
    if (!o->val) continue;
    if (std::strcmp(o->keyword, "password") == 0) c->secret2 = o->val;
    if (std::strcmp(o->keyword, "options") == 0) options = o->val;
    if (std::strcmp(o->keyword, "client_encoding") == 0) has_encoding = true;
  }
  pq.PQconninfoFree(given);
  // The server ends any one statement running past the time-out even when
  // this client is gone and can't cancel it.
  if (!options.empty()) options += ' ';
  options += "-c statement_timeout=" + std::to_string(c->timeout_ms);

  std::vector<const char *> keys = {"dbname", "options", "fallback_application_name"};
  std::vector<const char *> vals = {conninfo ? conninfo : "", options.c_str(), "postvane"};
  if (!has_encoding) {
    keys.push_back("client_encoding");
    vals.push_back("UTF8");
  }
  if (password && *password) {
    keys.push_back("password");
    vals.push_back(password);
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);

  const long long end = mono_ms() + c->timeout_ms;
  c->pg = pq.PQconnectStartParams(keys.data(), vals.data(), 1);
  if (!c->pg) {
    *kind = kPgDown;
    lprintf(reason, kTextSize, "database down or unreachable: out of memory");
    delete c;
    return nullptr;
  }
  pq.PQsetNoticeProcessor(c->pg, drop_notice, nullptr);
  // The verbose form carries the server's error code in a refused login.
  pq.PQsetErrorVerbosity(c->pg, PQERRORS_VERBOSE);
  PostgresPollingStatusType st = pq.PQstatus(c->pg) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED) {
    if (st != PGRES_POLLING_READING && st != PGRES_POLLING_WRITING) {
      st = pq.PQconnectPoll(c->pg);  // nothing to wait for: go on at once
      continue;
    }
    const int w = wait_fd(pq.PQsocket(c->pg), st == PGRES_POLLING_READING, st == PGRES_POLLING_WRITING, end);
    if (w == 0) {
      lprintf(reason, kTextSize, "database timed out after %d ms while connecting", c->timeout_ms);
      *kind = kPgTimeout;
      pg_close(c);
      return nullptr;
    }
    if (w < 0) break;
    st = pq.PQconnectPoll(c->pg);
  }
  if (st != PGRES_POLLING_OK || pq.PQstatus(c->pg) != CONNECTION_OK) {
    const std::string msg = pq.PQerrorMessage(c->pg);
    const std::string code = connect_sqlstate(msg);
    PgFail k = code.empty() ? kPgDown : sqlstate_kind(code);
    if (k == kPgTimeout || k == kPgFailed) k = kPgDown;
    if (pq.PQconnectionNeedsPassword(c->pg)) k = kPgRefused;
    fail(c, k, k == kPgRefused ? "database refused the login: " : "database down or unreachable: ", msg, reason);
    *kind = k;
    pg_close(c);
    return nullptr;
  }
  pq.PQsetErrorVerbosity(c->pg, PQERRORS_DEFAULT);
  pq.PQsetnonblocking(c->pg, 1);
  return c;
}

void pg_close(PgConn *c) {
  if (!c) return;
  if (c->pg) pq.PQfinish(c->pg);
  wipe(&c->secret1);
  wipe(&c->secret2);
  delete c;
}

void pg_set_deadline(PgConn *c, int msec) { c->deadline = msec > 0 ? mono_ms() + msec : 0; }

int pg_exec(PgConn *c, const char *sql, const PgParams *params, PgResult *res, char *reason) {
  PGresult *r = run(c, sql, params, false, reason);
  if (!r) return 0;
  if (res) {
    res->reset(r);
  } else {
    pq.PQclear(r);
  }
  return 1;
}

int pg_exec_script(PgConn *c, const char *sql, char *reason) {
  PGresult *r = run(c, sql, nullptr, true, reason);
  if (!r) return 0;
  pq.PQclear(r);
  return 1;
}

int pg_begin(PgConn *c, const char *begin_sql, char *reason) {
  return pg_exec(c, begin_sql ? begin_sql : "BEGIN", nullptr, nullptr, reason);
}

int pg_commit(PgConn *c, char *reason) {
  PGresult *r = run(c, "COMMIT", nullptr, false, reason);
  if (!r) return 0;
  // The server answers the COMMIT of a failed transaction with ROLLBACK.
  const bool committed = std::strcmp(pq.PQcmdStatus(r), "COMMIT") == 0;
  pq.PQclear(r);
  if (committed) return 1;
  return fail(c, kPgFailed, "database statement failed: ", "the transaction had failed and was rolled back", reason);
}

int pg_rollback(PgConn *c, char *reason) {
  if (c->dead) return 1;
  if (!c->pending && pq.PQtransactionStatus(c->pg) == PQTRANS_IDLE) return 1;
  const PgFail before = c->fail;
  if (!pg_exec(c, "ROLLBACK", nullptr, nullptr, reason)) return 0;
  c->fail = before;
  return 1;
}

int pg_failed(PgConn *c, const char *text, char *reason) {
  return fail(c, kPgFailed, "database statement failed: ", text, reason);
}

PgFail pg_fail(const PgConn *c) { return c->fail; }

const char *pg_fail_name(PgFail f) {
  switch (f) {
    case kPgNone: return "none";
    case kPgDown: return "down";
    case kPgTimeout: return "timed out";
    case kPgRefused: return "refused";
    case kPgFailed: return "failed";
  }
  return "failed";
}

int pg_in_transaction(const PgConn *c) {
  if (c->dead || !c->pg) return 0;
  const PGTransactionStatusType t = pq.PQtransactionStatus(c->pg);
  return t == PQTRANS_INTRANS || t == PQTRANS_INERROR || (t == PQTRANS_ACTIVE && c->pending) ? 1 : 0;
}

int pg_backend_pid(const PgConn *c) { return c->dead || !c->pg ? 0 : pq.PQbackendPID(c->pg); }
