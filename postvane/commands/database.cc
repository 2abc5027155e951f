// database - the commands of a site whose state is in PostgreSQL; see
// database.h.
#include "database.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cgilib.h"
#include "config.h"
#include "lib.h"
#include "lprintf.h"
#include "pgstate.h"
#include "record.h"
#include "safelib.h"
#include "store_db.h"
#include "text.h"

namespace {

/// Records moved per transaction.
constexpr int kImportBatch = 500;
/// Read pieces.
constexpr size_t kChunk = 1 << 20;
/// How long -install-database waits for each statement of the schema.
constexpr int kInstallTimeoutMs = 60000;

const char *prog_name(const char *argv0) {
  const char *prog = argv0 ? argv0 : "postvane.cgi";
  if (const char *slash = std::strrchr(prog, '/')) prog = slash + 1;
  return prog;
}

/// load - the settings of argv0's root; false after printing each problem.
bool load(const char *argv0, Config *cfg, bool quiet = false) {
  char root[kTextSize];
  cgi_find_root(argv0, root);
  std::vector<std::string> problems;
  if (config_load(root, cfg, &problems)) return true;
  if (!quiet) {
    for (const std::string &p : problems) std::fprintf(stderr, "%s: settings: %s\n", prog_name(argv0), p.c_str());
  }
  return false;
}

/// needs_database - false, after saying so, when the settings name none.
bool needs_database(const Config &cfg, const char *prog) {
  if (!cfg.database.empty()) return true;
  std::fprintf(stderr, "%s: the setting database is not set in %s\n", prog, cfg.ini_file.c_str());
  return false;
}

/// content_key - what makes a record read from a file the same record:
/// its time and its fields, each length-prefixed (no value can pass for a
/// boundary), and how many identical records of the same second came
/// before it in the file.
std::string content_key(const StoredRecord &r, int before) {
  std::string k = std::to_string(r.has_time ? r.seconds : 0) + (r.has_time ? "t" : "n");
  for (size_t i = 0; i < r.count; ++i) {
    const StoredField &f = r.fields[i];
    k += std::to_string(f.name.size()) + ":" + f.name + std::to_string(f.value.size()) + ":" + f.value;
  }
  return k + "#" + std::to_string(before);
}

/// Import - one file's records into the database, a batch at a time.
struct Import {
  Import(PgConn *conn, const Config &config, bool as_spam) : c(conn), cfg(config), spam(as_spam) {}
  PgConn *c;
  const Config &cfg;
  bool spam;
  long long added = 0, there = 0, read = 0;
  int in_batch = 0;
  bool failed = false;
  char reason[kTextSize] = "";
  long long second = -1;
  std::map<std::string, int> same;  // records of `second` seen so far

  void record(const StoredRecord &r) {
    if (failed) return;
    ++read;
    const long long t = r.has_time ? r.seconds : 0;
    if (t != second) {
      same.clear();
      second = t;
    }
    const std::string base = content_key(r, 0);
    const int before = same[base]++;
    PgSubmission s;
    s.form = cfg.root;
    s.time = t;
    s.spam = spam;
    s.route = r.route;
    for (const StoredFile &f : r.files)
      s.uploads.push_back(record_file_text(f.field, f.stored, f.size, f.sha256, f.name));
    for (size_t i = 0; i < r.count; ++i) {
      s.fields.push_back({r.fields[i].name, r.fields[i].value});
      if (!cfg.from_field.empty() && r.fields[i].name == cfg.from_field && s.address.empty()) {
        s.address = r.fields[i].value;
      }
    }
    if (in_batch == 0 && !pg_begin(c, nullptr, reason)) {
      failed = true;
      return;
    }
    int got = 0;
    if (!pgstate_import(c, s, before == 0 ? base : content_key(r, before), &got, reason)) {
      failed = true;
      return;
    }
    if (got) {
      ++added;
    } else {
      ++there;
    }
    if (++in_batch == kImportBatch) commit();
  }
  void commit() {
    if (failed || in_batch == 0) return;
    in_batch = 0;
    if (!pg_commit(c, reason)) failed = true;
  }
};

/// import_file - move one record file; 0 whole, 1 damaged, 2 failed.
int import_file(PgConn *c, const Config &cfg, const std::string &path, bool spam, const char *prog) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", prog, path.c_str(), std::strerror(errno));
    return 2;
  }
  // As -export does: the size while no submission is being appended (they
  // append under an exclusive lock), so only whole records are read.
  long long limit = -1;
  struct stat st;
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    int r;
    do {
      r = flock(fd.get(), LOCK_SH);
    } while (r != 0 && errno == EINTR);
    if (fstat(fd.get(), &st) == 0) limit = st.st_size;
    if (r == 0) flock(fd.get(), LOCK_UN);
  }
  Import im(c, cfg, spam);
  RecordParser parser([&im](const StoredRecord &r) { im.record(r); },
                      [&path](long line, const std::string &what) {
                        std::fprintf(stderr, "%s:%ld: %s\n", path.c_str(), line, what.c_str());
                      });
  std::vector<char> buf(kChunk);
  long long got = 0;
  while (!im.failed && (limit < 0 || got < limit)) {
    size_t want = buf.size();
    if (limit >= 0 && static_cast<long long>(want) > limit - got) want = static_cast<size_t>(limit - got);
    const ssize_t n = ::read(fd.get(), buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "%s: reading %s: %s\n", prog, path.c_str(), std::strerror(errno));
      char ignored[kTextSize];
      pg_rollback(c, ignored);
      return 2;
    }
    if (n == 0) break;
    parser.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
    got += n;
  }
  if (!im.failed) parser.finish();
  im.commit();
  if (im.failed) {
    char ignored[kTextSize];
    pg_rollback(c, ignored);
    std::fprintf(stderr, "%s: %s: %s (the records of the batch that failed are not in; run it again)\n", prog,
                 path.c_str(), im.reason);
    return 2;
  }
  std::printf("%s: %lld records read, %lld moved in%s, %lld there already\n", path.c_str(), im.read, im.added,
              spam ? " as spam" : "", im.there);
  return parser.damaged() ? 1 : 0;
}

bool same_file(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

int database_install_command(const char *argv0, const char *conninfo) {
  const char *prog = prog_name(argv0);
  Config cfg;
  const bool loaded = load(argv0, &cfg, conninfo != nullptr);
  if (!conninfo && (!loaded || !needs_database(cfg, prog))) return 1;
  char reason[kTextSize];
  PgConn *c = nullptr;
  if (conninfo) {
    PgFail kind = kPgNone;
    c = pg_open(conninfo, nullptr, kInstallTimeoutMs, &kind, reason);
  } else {
    c = store_db_conn(cfg, reason);
    if (c) pg_set_deadline(c, 0);
  }
  if (!c) {
    std::fprintf(stderr, "%s: %s\n", prog, reason);
    return 1;
  }
  int from = 0, to = 0;
  const int ok = pgstate_install(c, &from, &to, reason);
  PgResult r;
  std::string schema;
  if (ok && pg_exec(c, "SELECT current_schema()::text", nullptr, &r, reason)) r.bytes(0, 0, &schema);
  if (conninfo) pg_close(c);
  if (!ok) {
    std::fprintf(stderr, "%s: the schema was not installed: %s\n", prog, reason);
    return 1;
  }
  const int latest = pgstate_schema_latest();
  if (from > latest) {
    std::printf("The database's schema is at step %d, later than this program's (%d): left as it is.\n", from, latest);
  } else if (from == to) {
    std::printf("The database's schema is at step %d already: nothing to do.\n", to);
  } else {
    std::printf("The database's schema is at step %d (it was at %d).\n", to, from);
  }
  if (schema.empty()) schema = "SCHEMA";
  std::printf(
      "A role that serves the forms (ROLE) and does not own the tables needs only:\n"
      "  GRANT USAGE ON SCHEMA %s TO ROLE;\n"
      "  GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA %s TO ROLE;\n"
      "  GRANT USAGE ON ALL SEQUENCES IN SCHEMA %s TO ROLE;\n"
      "  ALTER ROLE ROLE SET search_path = %s;\n",
      schema.c_str(), schema.c_str(), schema.c_str(), schema.c_str());
  return 0;
}

int database_import_command(const char *argv0, const char *file) {
  const char *prog = prog_name(argv0);
  Config cfg;
  if (!load(argv0, &cfg) || !needs_database(cfg, prog)) return 2;
  char reason[kTextSize];
  PgConn *c = store_db_conn(cfg, reason);
  if (!c) {
    std::fprintf(stderr, "%s: %s\n", prog, reason);
    return 2;
  }
  // Each statement has its own time; the import as a whole has none.
  pg_set_deadline(c, 0);
  std::vector<std::pair<std::string, bool>> files;
  if (file) {
    files.emplace_back(file, same_file(file, cfg.spam_file));
  } else {
    files.emplace_back(cfg.rec_file, false);
    if (access(cfg.spam_file.c_str(), F_OK) == 0) files.emplace_back(cfg.spam_file, true);
  }
  int status = 0;
  for (const auto &[path, spam] : files) {
    const int s = import_file(c, cfg, path, spam, prog);
    if (s > status) status = s;
    if (s == 2) break;
  }
  return status;
}

int database_export(const Config &cfg, ExportFormat f, bool spam, const char *prog) {
  char reason[kTextSize];
  PgConn *c = store_db_conn(cfg, reason);
  if (!c) {
    std::fprintf(stderr, "%s: %s\n", prog, reason);
    return 2;
  }
  pg_set_deadline(c, 0);
  int werr = 0;
  ExportWriter writer(f, [&werr](std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::write(1, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        werr = errno;
        return false;
      }
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  });
  const char *verdict = spam ? "spam" : "ok";
  long long count = 0;
  // Both passes of a CSV export read one snapshot.
  if (!pg_begin(c, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", reason)) {
    std::fprintf(stderr, "%s: %s\n", prog, reason);
    return 2;
  }
  StoredRecord rec;
  // to_record - a stored submission as the writer takes a record: the
  // values as posted, bytes that are not UTF-8 replaced (and said).
  bool damaged = false;
  const auto to_record = [&rec, &damaged, prog](const PgSubmission &s) {
    rec.line = 0;
    rec.has_time = true;
    rec.seconds = s.time;
    if (rec.fields.size() < s.fields.size()) rec.fields.resize(s.fields.size());
    rec.count = s.fields.size();
    rec.route = s.route;
    rec.files.clear();
    for (const std::string &u : s.uploads) {
      StoredFile sf;
      if (record_file_line(std::string(kFileLineStart) + u, &sf)) rec.files.push_back(std::move(sf));
    }
    bool fixed = true;
    for (size_t i = 0; i < s.fields.size(); ++i) {
      rec.fields[i].name = s.fields[i].name;
      rec.fields[i].value = s.fields[i].value;
      fixed = text_utf8_fix(&rec.fields[i].name) && fixed;
      fixed = text_utf8_fix(&rec.fields[i].value) && fixed;
    }
    if (!fixed) {
      damaged = true;
      std::fprintf(stderr, "%s: submission %lld: bytes that are not UTF-8 (each part written as U+FFFD)\n", prog, s.id);
    }
  };
  if (f == ExportFormat::kCsv) {
    std::vector<std::string> names;
    bool routes = false;
    const auto each_names = [&names, &routes](const PgSubmission &s, char *) {
      StoredRecord r;
      r.count = s.fields.size();
      for (const PgField &fl : s.fields) r.fields.push_back({fl.name, "", 0});
      for (StoredField &sf : r.fields) text_utf8_fix(&sf.name);
      for (const std::string &u : s.uploads) {
        StoredFile sf;
        if (record_file_line(std::string(kFileLineStart) + u, &sf)) r.files.push_back(std::move(sf));
      }
      export_names(r, &names);
      routes = routes || !s.route.empty();
      return 1;
    };
    if (!pgstate_export(c, cfg.root, verdict, each_names, &count, reason)) {
      std::fprintf(stderr, "%s: %s\n", prog, reason);
      return 2;
    }
    writer.set_columns(names, routes);
  }
  writer.begin();
  const auto each = [&](const PgSubmission &s, char *why) {
    to_record(s);
    if (writer.record(rec)) return 1;
    lprintf(why, kTextSize - 1, "writing the export: %s", std::strerror(werr));
    return 0;
  };
  if (!pgstate_export(c, cfg.root, verdict, each, &count, reason)) {
    writer.end();
    std::fprintf(stderr, "%s: %s\n", prog, reason);
    return 2;
  }
  char ignored[kTextSize];
  pg_rollback(c, ignored);  // a read-only snapshot: nothing to keep
  if (!writer.end()) {
    std::fprintf(stderr, "%s: writing the export: %s\n", prog, std::strerror(werr));
    return 2;
  }
  return damaged ? 1 : 0;
}
