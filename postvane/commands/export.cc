// export - the record file read back and written out; see export.h.
#include "export.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <utility>

#include "cgilib.h"
#include "config.h"
#include "json.h"
#ifdef PV_DATABASE
#include "database.h"
#endif
#include "lib.h"
#include "safelib.h"

namespace {

/// Read and write pieces.
constexpr size_t kChunk = 1 << 20;

/// Eight bytes at once: whether any of them is one that makes a CSV cell
/// quoted (a test only for "any"; the byte loop then finds which).
constexpr unsigned long long kOnes = 0x0101010101010101ULL;
constexpr unsigned long long kHighs = 0x8080808080808080ULL;
inline bool has_zero(unsigned long long v) { return ((v - kOnes) & ~v & kHighs) != 0; }
inline bool csv_special(unsigned long long w) {
  return has_zero(w ^ (kOnes * ',')) || has_zero(w ^ (kOnes * '"')) || has_zero(w ^ (kOnes * '\r')) ||
         has_zero(w ^ (kOnes * '\n'));
}

/// Characters that make a CSV cell quoted, and those that make a cell
/// beginning with them a formula to a spreadsheet.
struct Tables {
  bool csv[256] = {};
  bool formula[256] = {};
  constexpr Tables() {
    for (int c : {',', '"', '\r', '\n'}) csv[c] = true;
    for (int c : {'=', '+', '-', '@', '\t', '\r', '\n'}) formula[c] = true;
  }
};
constexpr Tables kTables;

}  // namespace

// ---------------------------------------------------------------------------
// ExportWriter

bool export_format(std::string_view word, ExportFormat *f) {
  if (word == "csv") {
    *f = ExportFormat::kCsv;
  } else if (word == "json") {
    *f = ExportFormat::kJson;
  } else if (word == "jsonl") {
    *f = ExportFormat::kJsonl;
  } else {
    return false;
  }
  return true;
}

ExportWriter::ExportWriter(ExportFormat f, Sink sink, ExportCells cells)
    : format_(f), sink_(std::move(sink)), cells_mode_(cells) {
  out_.reserve(kChunk + kChunk / 4);
}

void ExportWriter::set_columns(const std::vector<std::string> &names, bool route) {
  route_ = route;
  columns_ = names;
  column_of_.clear();
  for (size_t i = 0; i < columns_.size(); ++i) column_of_.emplace(columns_[i], i);
}

bool ExportWriter::begin() {
  if (format_ == ExportFormat::kCsv) {
    out_ += "time";
    if (route_) out_.append(",").append(kRouteName);
    for (const std::string &c : columns_) {
      out_ += ',';
      csv_cell(export_column_name(c));
    }
    out_ += "\r\n";
  } else if (format_ == ExportFormat::kJson) {
    out_ += '[';
  }
  return flush_if_full();
}

bool ExportWriter::record(const StoredRecord &r) {
  if (!ok_) return false;
  if (format_ == ExportFormat::kCsv) {
    bool same = r.count == last_names_.size();
    for (size_t i = 0; same && i < r.count; ++i) same = r.fields[i].name == last_names_[i];
    if (!same) {
      last_names_.resize(r.count);
      last_cols_.resize(r.count);
      for (size_t i = 0; i < r.count; ++i) {
        last_names_[i] = r.fields[i].name;
        auto it = column_of_.find(r.fields[i].name);
        last_cols_[i] = it != column_of_.end() ? it->second : SIZE_MAX;
      }
    }
    cells_.assign(columns_.size(), nullptr);
    for (size_t i = 0; i < r.count; ++i) {
      if (last_cols_[i] != SIZE_MAX) cells_[last_cols_[i]] = &r.fields[i].value;
    }
    // Each file under its field's file column; a field's several files in
    // one cell, a line each.
    if (!r.files.empty()) file_cells_.resize(columns_.size());
    for (const StoredFile &f : r.files) {
      auto it = column_of_.find(export_file_column(f.field));
      if (it == column_of_.end()) continue;
      std::string &cell = file_cells_[it->second];
      if (cells_[it->second] == &cell) {
        cell += '\n';
      } else {
        cell.clear();
      }
      cell.append(f.name).append(" (").append(std::to_string(f.size)).append(" bytes, stored as ").append(f.stored);
      cell += ')';
      cells_[it->second] = &cell;
    }
    if (r.has_time) {
      time_text(r);
      out_ += last_time_;
    }
    if (route_) {
      out_ += ',';
      csv_cell(r.route);
    }
    for (const std::string *c : cells_) {
      out_ += ',';
      if (c) csv_cell(*c);
    }
    out_ += "\r\n";
  } else {
    if (format_ == ExportFormat::kJson) out_ += first_ ? "\n" : ",\n";
    out_ += "{\"time\":";
    if (r.has_time) {
      time_text(r);
      out_ += '"';
      out_ += last_time_;
      out_ += '"';
    } else {
      out_ += "null";
    }
    if (!r.route.empty()) {
      out_ += ',';
      json_string(kRouteName, &out_);
      out_ += ':';
      json_string(r.route, &out_);
    }
    for (size_t i = 0; i < r.count; ++i) {
      out_ += ',';
      const std::string &name = r.fields[i].name;
      // Most names need no change; only "time", "_time", ... and "files",
      // "_files", ... are renamed.
      if ((name.size() >= 4 && name.compare(name.size() - 4, 4, "time") == 0) ||
          (name.size() >= 5 && name.compare(name.size() - 5, 5, "files") == 0)) {
        json_string(export_json_key(name), &out_);
      } else {
        json_string(name, &out_);
      }
      out_ += ':';
      json_string(r.fields[i].value, &out_);
    }
    if (!r.files.empty()) {
      out_ += ",\"files\":[";
      for (size_t i = 0; i < r.files.size(); ++i) {
        const StoredFile &f = r.files[i];
        out_ += i ? ",{\"field\":" : "{\"field\":";
        json_string(f.field, &out_);
        out_ += ",\"name\":";
        json_string(f.name, &out_);
        out_ += ",\"stored\":";
        json_string(f.stored, &out_);
        out_ += ",\"size\":";
        out_ += std::to_string(f.size);
        out_ += ",\"sha256\":";
        json_string(f.sha256, &out_);
        out_ += '}';
      }
      out_ += ']';
    }
    out_ += '}';
    if (format_ == ExportFormat::kJsonl) out_ += '\n';
  }
  first_ = false;
  return flush_if_full();
}

bool ExportWriter::end() {
  if (format_ == ExportFormat::kJson) out_ += first_ ? "]\n" : "\n]\n";
  if (ok_ && !out_.empty()) ok_ = sink_(out_);
  out_.clear();
  return ok_;
}

bool ExportWriter::flush_if_full() {
  if (!ok_) return false;
  if (out_.size() >= kChunk) {
    ok_ = sink_(out_);
    out_.clear();
  }
  return ok_;
}

void ExportWriter::time_text(const StoredRecord &r) {
  if (!last_time_.empty() && r.seconds == last_secs_) return;
  // The date as the C library's gmtime would give it, without its
  // time-zone work for every record.
  long long days = r.seconds / 86400, rem = r.seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  long long year;
  int month, day;
  lib_civil_from_days(days, &year, &month, &day);
  // The reader keeps only times of the years 0000-9999.
  char buf[21] = "0000-00-00T00:00:00Z";
  auto put = [&buf](int at, int width, long long v) {
    for (int k = at + width - 1; k >= at; --k, v /= 10) buf[k] = static_cast<char>('0' + v % 10);
  };
  put(0, 4, year);
  put(5, 2, month);
  put(8, 2, day);
  put(11, 2, rem / 3600);
  put(14, 2, rem / 60 % 60);
  put(17, 2, rem % 60);
  last_time_.assign(buf, 20);
  last_secs_ = r.seconds;
}

void ExportWriter::csv_cell(std::string_view s) {
  // A spreadsheet reads a cell that starts so as a formula (=HYPERLINK,
  // =cmd|...) or, with TAB, CR or LF, may strip that and read the rest
  // as one: the "'" makes it text, and spreadsheets show the cell without it.
  const bool mark = cells_mode_ == kExportCsvSafe && !s.empty() && kTables.formula[static_cast<unsigned char>(s[0])];
  bool quote = false;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    unsigned long long w;
    std::memcpy(&w, s.data() + i, 8);
    if (csv_special(w)) break;
  }
  for (; i < s.size() && !quote; ++i) quote = kTables.csv[static_cast<unsigned char>(s[i])];
  if (!quote) {
    if (mark) out_ += '\'';
    out_.append(s);
    return;
  }
  out_ += '"';
  if (mark) out_ += '\'';
  for (;;) {
    const size_t q = s.find('"');
    if (q == std::string_view::npos) break;
    out_.append(s.substr(0, q + 1));
    out_ += '"';
    s.remove_prefix(q + 1);
  }
  out_.append(s);
  out_ += '"';
}

void export_names(const StoredRecord &r, std::vector<std::string> *names) {
  // Records of one form mostly repeat the names of the one before: those
  // are found at the same places without a search.
  for (size_t i = 0; i < r.count; ++i) {
    const std::string &n = r.fields[i].name;
    if (i < names->size() && (*names)[i] == n) continue;
    bool have = false;
    for (const std::string &m : *names) {
      if (m == n) {
        have = true;
        break;
      }
    }
    if (!have) names->push_back(n);
  }
  for (const StoredFile &f : r.files) {
    std::string c = export_file_column(f.field);
    if (std::find(names->begin(), names->end(), c) == names->end()) names->push_back(std::move(c));
  }
}

std::string export_column_name(std::string_view name) {
  const size_t u = name.find_first_not_of('_');
  // Appended rather than "_" + string, on which g++ 12 at -O3 gives a false
  // -Wrestrict warning.
  if (u != std::string_view::npos && name.substr(u) == "time") return std::string("_").append(name);
  return std::string(name);
}

std::string export_json_key(std::string_view name) {
  const size_t u = name.find_first_not_of('_');
  if (u != std::string_view::npos && name.substr(u) == "files") return std::string("_").append(name);
  return export_column_name(name);
}

std::string export_file_column(std::string_view field) { return std::string(field).append(" (file)"); }

// ---------------------------------------------------------------------------
// export_command

namespace {

bool write_all(int fd, std::string_view s, int *err) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

/// read_into - feed `limit` bytes of fd (all of it when limit < 0) to p and
/// finish it; *got is the count read. False with *err on a read error.
bool read_into(int fd, long long limit, RecordParser *p, long long *got, int *err) {
  std::vector<char> buf(kChunk);
  *got = 0;
  while (limit < 0 || *got < limit) {
    size_t want = buf.size();
    if (limit >= 0 && static_cast<long long>(want) > limit - *got) want = static_cast<size_t>(limit - *got);
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    if (n == 0) break;
    p->feed(std::string_view(buf.data(), static_cast<size_t>(n)));
    *got += n;
  }
  p->finish();
  return true;
}

/// spool - copy fd to an unnamed temporary file; its descriptor, or -1 with
/// *err.
int spool(int fd, int *err) {
  const char *dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/postvane-export.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int t = ::mkstemp(name.data());
  if (t < 0) {
    *err = errno;
    return -1;
  }
  ::unlink(name.data());
  std::vector<char> buf(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || !write_all(t, std::string_view(buf.data(), static_cast<size_t>(n < 0 ? 0 : n)), err)) {
      if (n < 0) *err = errno;
      ::close(t);
      return -1;
    }
    if (n == 0) break;
  }
  if (::lseek(t, 0, SEEK_SET) != 0) {
    *err = errno;
    ::close(t);
    return -1;
  }
  return t;
}

}  // namespace

int export_words(int n, const char *const *words, const char *argv0) {
  const char *format = n > 0 ? words[0] : nullptr;
  int at = 1;
  ExportCells cells = kExportCsvSafe;
  if (at < n && std::strcmp(words[at], "--raw") == 0) {
    cells = kExportCsvRaw;
    ++at;
  }
  const char *file = at < n ? words[at++] : nullptr;
  // More words than these (a second file, an option after FILE) is a
  // command line the user meant otherwise: say how it goes.
  if (at < n) format = nullptr;
  return export_command(format, file, argv0, cells);
}

int export_command(const char *format, const char *file, const char *argv0, ExportCells cells) {
  const char *prog = argv0 ? argv0 : "postvane.cgi";
  if (const char *slash = std::strrchr(prog, '/')) prog = slash + 1;
  ExportFormat fmt;
  if (format == nullptr || !export_format(format, &fmt)) {
    if (format != nullptr) {
      std::fprintf(stderr, "%s: no export format %.100s: the formats are csv, json and jsonl\n", prog, format);
    }
    std::fprintf(stderr, "usage: %s -export csv|json|jsonl [--raw] [FILE|-spam]\n", prog);
    return 2;
  }

  std::string path;
  const bool spam = file != nullptr && std::strcmp(file, "-spam") == 0;
  if (file == nullptr || spam) {
    char root[kTextSize];
    cgi_find_root(argv0, root);
    Config cfg;
    std::vector<std::string> problems;
    if (!config_load(root, &cfg, &problems)) {
      for (const std::string &p : problems) std::fprintf(stderr, "%s: settings: %s\n", prog, p.c_str());
      return 2;
    }
#ifdef PV_DATABASE
    if (!cfg.database.empty()) return database_export(cfg, fmt, spam, prog);
#endif
    path = spam ? cfg.spam_file : cfg.rec_file;
  } else {
    path = file;
  }
  const bool from_stdin = path == "-";
  const std::string label = from_stdin ? "standard input" : path;

  Fd opened(from_stdin ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int in = from_stdin ? 0 : opened.get();
  if (in < 0) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", prog, path.c_str(), std::strerror(errno));
    return 2;
  }
  posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);

  int werr = 0;
  ExportWriter writer(
      fmt, [&werr](std::string_view s) { return write_all(1, s, &werr); }, cells);
  bool damaged = false;
  auto warn = [&label](long line, const std::string &what) {
    std::fprintf(stderr, "%s:%ld: %s\n", label.c_str(), line, what.c_str());
  };
  auto fail_read = [&](int err) {
    std::fprintf(stderr, "%s: reading %s: %s (the export is incomplete)\n", prog, label.c_str(), std::strerror(err));
    return 2;
  };

  int rerr = 0;
  long long got = 0;
  // A regular file is read up to the size it has while no submission is
  // being appended (do_record appends under an exclusive lock): the part up
  // to there holds whole records only, and stays as it is while it is read.
  struct stat st;
  const bool regular = fstat(in, &st) == 0 && S_ISREG(st.st_mode);
  off_t start = 0;
  long long limit = -1;
  if (regular) {
    start = ::lseek(in, 0, SEEK_CUR);
    if (start < 0) start = 0;
    int r;
    do {
      r = flock(in, LOCK_SH);
    } while (r != 0 && errno == EINTR);
    if (fstat(in, &st) == 0) limit = st.st_size > start ? st.st_size - start : 0;
    if (r == 0) flock(in, LOCK_UN);
  }
  // CSV reads twice; a pipe is copied to a temporary file for that.
  const bool spool_it = fmt == ExportFormat::kCsv && !regular;
  Fd spooled(spool_it ? spool(in, &rerr) : -1);
  if (spool_it) {
    if (spooled.get() < 0) {
      std::fprintf(stderr, "%s: copying %s to a temporary file: %s\n", prog, label.c_str(), std::strerror(rerr));
      return 2;
    }
    in = spooled.get();
  }
  if (fmt == ExportFormat::kCsv) {
    // First pass: the names for the header row.
    std::vector<std::string> names;
    bool routes = false;
    RecordParser names_pass(
        [&names, &routes](const StoredRecord &r) {
          export_names(r, &names);
          routes = routes || !r.route.empty();
        },
        [](long, const std::string &) {});
    if (!read_into(in, limit, &names_pass, &got, &rerr)) return fail_read(rerr);
    if (::lseek(in, start, SEEK_SET) != start) return fail_read(errno);
    writer.set_columns(names, routes);
  }
  writer.begin();
  RecordParser parser([&writer](const StoredRecord &r) { writer.record(r); }, warn);
  if (!read_into(in, fmt == ExportFormat::kCsv ? got : limit, &parser, &got, &rerr)) {
    writer.end();
    return fail_read(rerr);
  }
  damaged = parser.damaged();
  if (!writer.end()) {
    std::fprintf(stderr, "%s: writing the export: %s\n", prog, std::strerror(werr));
    return 2;
  }
  return damaged ? 1 : 0;
}
