// record - the record format: writer and reader; see record.h.
#include "record.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "lib.h"
#include "lprintf.h"
#include "safelib.h"
#include "text.h"

using record_detail::each_line;
using record_detail::starts_dashes;

// ---------------------------------------------------------------------------
// Writing

namespace {

constexpr std::string_view kCrLf = "\r\n";

/// Smallest outsz for which a block keeps both markers: the opening marker,
/// CR LF before the closing marker, the closing marker, the terminator.
constexpr int kWashMinimum = static_cast<int>(kMultiStart.size() + kCrLf.size() + kMultiEnd.size()) + 1;
static_assert(kWashSize >= kWashMinimum);

/// The record's first allocation: a typical record fits it, one allocation
/// and not one per doubling.
constexpr size_t kRecordStart = 2048;

/// Bounded appender over a caller's buffer: never writes past `cap`
/// characters and keeps the text terminated.
struct Out {
  char *buf;
  int len;
  int cap;

  int room() const { return cap - len; }
  void put(std::string_view s) {
    int n = static_cast<int>(s.size());
    if (n > room()) n = room();
    if (n <= 0) return;
    std::memcpy(buf + len, s.data(), static_cast<size_t>(n));
    len += n;
    buf[len] = '\0';
  }
};

}  // namespace

RecordText::~RecordText() { std::free(p_); }

bool RecordText::reserve(size_t n) {
  if (!ok_) return false;
  if (n <= cap_) return true;
  char *q = static_cast<char *>(std::realloc(p_, n));
  if (q == nullptr) {
    ok_ = false;
    return false;
  }
  p_ = q;
  cap_ = n;
  return true;
}

void RecordText::put(std::string_view s) {
  const size_t need = len_ + s.size() + 1;
  if (need > cap_ && !reserve(std::max(need, cap_ * 2))) return;
  std::memcpy(p_ + len_, s.data(), s.size());
  len_ += s.size();
  p_[len_] = '\0';
}

bool record_text(const Submission &s, RecordText *out) {
  out->reserve(kRecordStart);
  char tbuf[64];
  const time_t now = s.time;
  const char *ttext = safe_ctime(&now, tbuf);
  // "<seconds> <ctime text>".
  char num[24];
  const int nlen = lprintf(num, sizeof num, "%lld", static_cast<long long>(now));
  out->put(kTimeLineStart);
  out->put(std::string_view(num, static_cast<size_t>(nlen)));
  out->put(" ");
  out->put(ttext ? ttext : "\n");
  if (!s.route.empty()) {
    // One line whatever it holds (the settings' lines hold no line break,
    // but the format must not rest on that): a break would start a line
    // the reader takes for a field.
    std::string route = s.route;
    for (char &c : route) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    out->put(kRouteName);
    out->put(": ");
    out->put(route);
    out->put("\n");
  }
  for (const SubmissionFile &f : s.files) {
    out->put(kFileLineStart);
    out->put(record_file_text(f.field, f.stored, f.size, f.sha256, f.name));
    out->put("\n");
  }
  for (const SubmissionField &f : s.fields) {
    out->put(f.name);
    out->put(": ");
    washit_pieces(f.value, [out](std::string_view piece) { out->put(piece); });
    out->put("\n");
  }
  out->put(kRecordEnd);
  return out->ok();
}

std::string record_file_text(std::string_view field, std::string_view stored, long long size, std::string_view sha256,
                             std::string_view name) {
  // The texts are the program's own (uploads.h keeps no control character
  // in a name); a line break would still let one line pass for two, so
  // every control character is written as a blank.
  std::string t;
  const auto put_clean = [&t](std::string_view v) {
    for (const char c : v) t += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  };
  put_clean(field);
  t += " stored=";
  put_clean(stored);
  t += " size=";
  t += std::to_string(size);
  t += " sha256=";
  put_clean(sha256);
  t += " name=";
  put_clean(name);
  return t;
}

bool record_own_name(std::string_view name) {
  return name == kRouteName || name == kFileLineStart.substr(0, kFileLineStart.size() - 2);
}

const char *washit(const char *xin, char *out, int outsz) {
  if (std::strpbrk(xin, "\r\n") == nullptr) return xin;
  // No room even for the terminator: a caller's mistake, not a reason.
  if (outsz < 1) lib_abort();

  // Room is kept at the end for "\r\n--EOR--" (the last line's CR LF is part
  // of it), so a block that does not fit loses value text, never its closing
  // marker.
  Out o{out, 0, outsz - 1};
  out[0] = '\0';
  o.cap = o.cap - static_cast<int>(kMultiEnd.size());
  o.put(kMultiStart);
  each_line(xin, [&o](std::string_view text) {
    const bool plus = starts_dashes(text);
    const int need = static_cast<int>(text.size()) + (plus ? 1 : 0) + static_cast<int>(kCrLf.size());
    if (need > o.room()) {
      // The last line that fits, cut so that its CR LF still fits; the
      // rest of the value is dropped.
      const int keep = o.room() - static_cast<int>(kCrLf.size()) - (plus ? 1 : 0);
      if (keep >= 0) {
        if (plus) o.put("+");
        o.put(text.substr(0, static_cast<size_t>(keep)));
        o.put(kCrLf);
      }
      return false;
    }
    if (plus) o.put("+");
    o.put(text);
    o.put(kCrLf);
    return true;
  });
  o.cap = outsz - 1;
  o.put(kMultiEnd);
  return out;
}

size_t washit_size(const char *xin) {
  const size_t len = std::strlen(xin);
  if (std::strpbrk(xin, "\r\n") == nullptr) return len + 1;
  size_t n = kMultiStart.size() + kMultiEnd.size() + 1;
  each_line(xin, [&n](std::string_view text) {
    n += text.size() + (starts_dashes(text) ? 1 : 0) + kCrLf.size();
    return true;
  });
  return n;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

/// The opening marker as it ends a field line: the LF is the line's end.
constexpr std::string_view kBlockOpen = kMultiStart.substr(0, kMultiStart.size() - 1);
/// The closing line without its LF.
constexpr std::string_view kCloseLine = kRecordEnd.substr(0, kRecordEnd.size() - 1);
/// A time line is at most this long ("x-time: ", a 64-bit number, a blank,
/// a ctime text with a long year): a time line glued to the end of another
/// line is looked for only in that many last characters, which keeps the
/// search constant per line.
constexpr size_t kGlueWindow = 96;
/// A line outside records is trimmed once it is this long (trim_stray).
constexpr size_t kStrayKeep = 1 << 20;
/// Records with more fields than this find repeated names through a map.
constexpr size_t kSmallRecord = 32;
/// The times a four-digit year can show: 0000-01-01T00:00:00Z and
/// 9999-12-31T23:59:59Z, in seconds since 1970.
constexpr long long kFirstSecond = -62167219200LL;
constexpr long long kLastSecond = 253402300799LL;

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool digit(char c) { return c >= '0' && c <= '9'; }

/// is_ctime - the 24-character calendar form (longer for a year past 9999)
/// of ctime: "Www Mmm dd hh:mm:ss yyyy".
bool is_ctime(std::string_view t) {
  static constexpr std::string_view kDays = "SunMonTueWedThuFriSat";
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  if (t.size() < 24) return false;
  const size_t d = kDays.find(t.substr(0, 3));
  const size_t m = kMonths.find(t.substr(4, 3));
  if (d == std::string_view::npos || d % 3 != 0 || m == std::string_view::npos || m % 3 != 0) return false;
  if (t[3] != ' ' || t[7] != ' ' || t[10] != ' ' || t[13] != ':' || t[16] != ':' || t[19] != ' ') return false;
  if (!(t[8] == ' ' || digit(t[8])) || !digit(t[9])) return false;
  for (size_t i : {11, 12, 14, 15, 17, 18}) {
    if (!digit(t[i])) return false;
  }
  for (size_t i = 20; i < t.size(); ++i) {
    if (!digit(t[i])) return false;
  }
  return true;
}

/// leading_seconds - the signed decimal number at the start of s, followed
/// by a blank; *rest is what follows the blank.
bool leading_seconds(std::string_view s, long long *secs, std::string_view *rest) {
  size_t i = 0;
  const bool neg = !s.empty() && s[0] == '-';
  if (neg) i = 1;
  unsigned long long v = 0;
  const size_t first = i;
  for (; i < s.size() && digit(s[i]); ++i) {
    if (v > (~0ULL >> 1) / 10) return false;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  if (i == first || i - first > 19 || i >= s.size() || s[i] != ' ') return false;
  if (v > static_cast<unsigned long long>(~0ULL >> 1)) return false;
  *secs = neg ? -static_cast<long long>(v) : static_cast<long long>(v);
  *rest = s.substr(i + 1);
  return true;
}

/// time_line - whether l is a whole time line as do_record writes it:
/// "x-time: <seconds> <ctime text>" (the text empty when the writer could
/// not convert the time).
bool time_line(std::string_view l, long long *secs) {
  if (!starts(l, kTimeLineStart)) return false;
  std::string_view rest;
  if (!leading_seconds(l.substr(kTimeLineStart.size()), secs, &rest)) return false;
  return rest.empty() || is_ctime(rest);
}

/// glued_time - where in l, at or after `from`, a whole time line starts
/// that runs to the end of l; npos when none does.
size_t glued_time(std::string_view l, size_t from, long long *secs) {
  size_t at = l.size() > kGlueWindow ? l.size() - kGlueWindow : 0;
  if (at < from) at = from;
  for (;;) {
    at = l.find(kTimeLineStart, at);
    if (at == std::string_view::npos) return at;
    if (time_line(l.substr(at), secs)) return at;
    ++at;
  }
}

/// field_line - "name: value" with a name that the writer could have
/// written: not empty and without the list separators blank, comma, tab.
bool field_line(std::string_view l, std::string_view *name, std::string_view *value) {
  const size_t c = l.find(": ");
  if (c == 0 || c == std::string_view::npos) return false;
  *name = l.substr(0, c);
  if (name->find_first_of(" ,\t") != std::string_view::npos) return false;
  *value = l.substr(c + 2);
  return true;
}

/// shown - a name as a warning shows it: at most 60 characters, control
/// characters as '?', so that a damaged file can't send terminal controls.
std::string shown(std::string_view name) {
  std::string out;
  for (char c : name.substr(0, 60)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  if (name.size() > 60) out += "...";
  return out;
}

std::string at_line(const char *what, long line) { return std::string(what) + " " + std::to_string(line); }

}  // namespace

bool record_file_line(std::string_view l, StoredFile *f) {
  if (!starts(l, kFileLineStart)) return false;
  l.remove_prefix(kFileLineStart.size());
  // word - the text up to the next blank, after the label `key` ("" for
  // the field); not empty.
  const auto word = [&l](std::string_view key, std::string_view *out) {
    if (!starts(l, key)) return false;
    l.remove_prefix(key.size());
    const size_t sp = l.find(' ');
    if (sp == 0 || sp == std::string_view::npos) return false;
    *out = l.substr(0, sp);
    l.remove_prefix(sp + 1);
    return true;
  };
  std::string_view field, stored, size, sha;
  if (!word("", &field) || !word("stored=", &stored) || !word("size=", &size) || !word("sha256=", &sha)) return false;
  if (!starts(l, "name=") || size.size() > 18 || sha.size() != 64) return false;
  long long n = 0;
  for (char c : size) {
    if (!digit(c)) return false;
    n = n * 10 + (c - '0');
  }
  for (char c : sha) {
    if (!digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  f->field.assign(field);
  f->stored.assign(stored);
  f->size = n;
  f->sha256.assign(sha);
  f->name.assign(l.substr(5));
  return true;
}

// ---------------------------------------------------------------------------
// RecordParser

RecordParser::RecordParser(RecordFn on_record, WarnFn on_warning)
    : on_record_(std::move(on_record)), on_warning_(std::move(on_warning)) {}

void RecordParser::feed(std::string_view text) {
  long long base = fed_;  // where text[0] is in the whole text
  fed_ += static_cast<long long>(text.size());
  while (!text.empty()) {
    const void *nl = std::memchr(text.data(), '\n', text.size());
    if (nl == nullptr) {
      if (carry_.empty() && !trimmed_) carry_at_ = base;
      carry_.append(text);
      trim_stray();
      return;
    }
    const size_t len = static_cast<size_t>(static_cast<const char *>(nl) - text.data());
    line_end_ = base + static_cast<long long>(len) + 1;
    if (carry_.empty() && !trimmed_) {
      line_at_ = base;
      line(text.substr(0, len));
    } else {
      carry_.append(text.substr(0, len));
      line_at_ = carry_at_;
      line(carry_);
      carry_.clear();
      trimmed_ = false;
    }
    base += static_cast<long long>(len) + 1;
    text.remove_prefix(len + 1);
  }
}

void RecordParser::trim_stray() {
  // A long run of bytes without a line end outside any record (such as the
  // zeros a crash can leave in place of lost data) is kept only as far as
  // a time line glued to its end could reach, so memory does not grow with
  // it. A line that starts a time line or has a name first (": " within a
  // name's length) may be a record, and is kept whole.
  if (state_ != State::kOutside || carry_.size() < kStrayKeep) return;
  if (!trimmed_ && (starts(carry_, kTimeLineStart) ||
                    std::string_view(carry_).substr(0, kTextSize + 2).find(": ") != std::string_view::npos)) {
    return;
  }
  carry_at_ += static_cast<long long>(carry_.size() - kGlueWindow);
  carry_.erase(0, carry_.size() - kGlueWindow);
  trimmed_ = true;
}

void RecordParser::finish() {
  if (!carry_.empty() || trimmed_) {
    at_end_ = true;
    line_at_ = carry_at_;
    line_end_ = carry_at_ + static_cast<long long>(carry_.size());
    line(carry_);
    carry_.clear();
    trimmed_ = false;
    at_end_ = false;
  }
  if (state_ == State::kBlock) {
    problem("the file ends inside the multi-line value of " + shown(rec_.fields[rec_.count - 1].name));
    end_field();
  }
  if (open_) {
    problem("the file ends before the record's closing line");
    end_record(fed_);
  }
  stray_done();
}

void RecordParser::line(std::string_view l) {
  ++lineno_;
  line_data_ = l.data();
  const bool was_open = open_;
  if (at_end_ && was_open) problem(at_line("the file ends inside line", lineno_));
  switch (state_) {
    case State::kOutside: outside(l); break;
    case State::kRecord: in_record(l); break;
    case State::kBlock: in_block(l); break;
  }
  if (at_end_ && !was_open && open_) problem(at_line("the file ends inside line", lineno_));
}

void RecordParser::outside(std::string_view l) {
  long long secs;
  if (trimmed_) {
    // Only the end of a long stray line is left: it can hold a glued time
    // line, nothing else.
    if (stray_first_ == 0) stray_first_ = lineno_;
    stray_last_ = lineno_;
    const size_t glue = glued_time(l, 0, &secs);
    if (glue != std::string_view::npos) {
      stray_done();
      start(l.substr(glue), true);
    }
    return;
  }
  if (starts(l, kTimeLineStart)) {
    stray_done();
    start(l, true);
    return;
  }
  const size_t glue = glued_time(l, 1, &secs);
  if (glue != std::string_view::npos) {
    // The head of the line belongs to no record (a record cut inside its
    // time line, or bytes such as the zeros a crash can leave).
    if (stray_first_ == 0) stray_first_ = lineno_;
    stray_last_ = lineno_;
    stray_done();
    start(l.substr(glue), true);
    return;
  }
  std::string_view name, value;
  if (field_line(l, &name, &value) || l == kCloseLine) {
    stray_done();
    start({}, false);
    problem("the record has no time line");
    in_record(l);
    return;
  }
  if (stray_first_ == 0) stray_first_ = lineno_;
  stray_last_ = lineno_;
}

void RecordParser::in_record(std::string_view l) {
  if (l == kCloseLine) {
    end_record(line_end_);
    return;
  }
  // The file lines come before the first field; anything else (a field an
  // older program stored under that name) is read as a field below.
  if (rec_.count == 0 && starts(l, kFileLineStart)) {
    StoredFile f;
    if (record_file_line(l, &f)) {
      if (!text_utf8_fix(&f.field) || !text_utf8_fix(&f.name)) {
        problem(at_line("bytes that are not UTF-8 (each part written as U+FFFD) in the file line", lineno_));
      }
      rec_.files.push_back(std::move(f));
      return;
    }
  }
  long long secs;
  if (time_line(l, &secs)) {
    problem(at_line("no closing line before line", lineno_));
    end_record(line_at_);
    start(l, true);
    return;
  }
  std::string_view name, value;
  if (field_line(l, &name, &value)) {
    // A record cut inside a name, or just after it, and the next record
    // glued on: the "name" ends in the time line's own "x-time".
    constexpr size_t kTag = kTimeLineStart.size() - 2;
    if (name.size() > kTag && time_line(l.substr(name.size() - kTag), &secs)) {
      problem(at_line("the record is cut in line", lineno_));
      end_record(at(l.substr(name.size() - kTag)));
      start(l.substr(name.size() - kTag), true);
      return;
    }
    // The record's own line comes before its first field.
    if (rec_.count == 0 && rec_.route.empty() && name == kRouteName && !value.empty()) {
      rec_.route.assign(value);
      if (!text_utf8_fix(&rec_.route)) problem(at_line("bytes that are not UTF-8 in the route in line", lineno_));
      return;
    }
    StoredField &f = add_field(name);
    if (value == kBlockOpen) {
      state_ = State::kBlock;
      block_first_ = true;
      return;
    }
    f.value.assign(value);
    end_field();
    // A value that ends in a whole time line: typed so, or a record cut
    // inside this value with the next glued on. end_record decides.
    const size_t glue = glued_time(f.value, 0, &secs);
    if (glue != std::string_view::npos) {
      splits_.push_back({rec_.count - 1, glue, true, secs, lineno_, at(value) + static_cast<long long>(glue)});
    }
    return;
  }
  const size_t glue = glued_time(l, 1, &secs);
  if (glue != std::string_view::npos) {
    problem(at_line("the record is cut in line", lineno_));
    end_record(at(l.substr(glue)));
    start(l.substr(glue), true);
    return;
  }
  problem(at_line("line", lineno_) + " is not a field line; skipped");
}

void RecordParser::in_block(std::string_view l) {
  if (l == kMultiEnd) {
    end_field();
    state_ = State::kRecord;
    return;
  }
  if (!l.empty() && l.back() == '\r') {
    block_line(l.substr(0, l.size() - 1));
    return;
  }
  const std::string name = shown(rec_.fields[rec_.count - 1].name);
  long long secs;
  if (time_line(l, &secs) || l == kCloseLine) {
    problem("the multi-line value of " + name + " has no closing marker before line " + std::to_string(lineno_));
    end_field();
    state_ = State::kRecord;
    in_record(l);
    return;
  }
  const size_t glue = glued_time(l, 1, &secs);
  if (glue != std::string_view::npos) {
    // The cut line's text is the value's last line (or lines, at the CRs).
    std::string_view head = l.substr(0, glue);
    while (!head.empty()) {
      const size_t cr = head.find('\r');
      block_line(head.substr(0, cr));
      if (cr == std::string_view::npos) break;
      head.remove_prefix(cr + 1);
    }
    problem(at_line("the record is cut in line", lineno_));
    end_field();
    end_record(at(l.substr(glue)));
    start(l.substr(glue), true);
    return;
  }
  if (!at_end_) {
    problem(at_line("line", lineno_) + " of the multi-line value of " + name + " does not end with CR LF");
  }
  block_line(l);
}

void RecordParser::start(std::string_view time_text, bool with_time) {
  open_ = true;
  state_ = State::kRecord;
  rec_.line = lineno_;
  // A record without a time line starts with the line that starts it.
  rec_.start = with_time ? at(time_text) : line_at_;
  rec_.has_time = false;
  rec_.seconds = 0;
  rec_.route.clear();
  rec_.count = 0;
  rec_.files.clear();
  problems_.clear();
  splits_.clear();
  if (with_time) take_time(time_text);
}

void RecordParser::take_time(std::string_view l) {
  long long secs = 0;
  bool ok = time_line(l, &secs);
  if (!ok) {
    const size_t glue = glued_time(l, 1, &secs);
    if (glue != std::string_view::npos) {
      problem(at_line("the time line is cut in line", lineno_));
      end_record(at(l.substr(glue)));
      start(l.substr(glue), true);
      return;
    }
    problem(at_line("the time line is malformed in line", lineno_));
    std::string_view rest;
    ok = leading_seconds(l.substr(kTimeLineStart.size()), &secs, &rest);
  }
  if (!ok) return;
  // ISO 8601 without its extended forms has four-digit years: 0000-9999.
  if (secs < kFirstSecond || secs > kLastSecond) {
    problem(at_line("the time is out of range in line", lineno_));
    return;
  }
  rec_.has_time = true;
  rec_.seconds = secs;
}

StoredField &RecordParser::add_field(std::string_view name) {
  if (rec_.count == rec_.fields.size()) rec_.fields.emplace_back();
  StoredField &f = rec_.fields[rec_.count++];
  f.name.assign(name);
  f.value.clear();
  f.line = lineno_;
  return f;
}

void RecordParser::block_line(std::string_view text) {
  std::string &v = rec_.fields[rec_.count - 1].value;
  if (!block_first_) v += '\n';
  block_first_ = false;
  // The writer put "+" in front of each line that begins with "--".
  if (starts(text, "+--")) text.remove_prefix(1);
  v.append(text);
}

void RecordParser::end_field() {
  StoredField &f = rec_.fields[rec_.count - 1];
  if (!text_utf8_fix(&f.name)) {
    problem(at_line("bytes that are not UTF-8 (each part written as U+FFFD) in the name in line", f.line));
  }
  if (!text_utf8_fix(&f.value)) {
    problem("bytes that are not UTF-8 (each part written as U+FFFD) in the value of " + shown(f.name) + " from line " +
            std::to_string(f.line));
  }
  if (f.value.find('\0') != std::string::npos) {
    problem("NUL bytes in the value of " + shown(f.name) + " from line " + std::to_string(f.line));
  }
}

void RecordParser::end_record(long long end) {
  open_ = false;
  state_ = State::kOutside;
  rec_.end = end;
  // A split is taken only when the part after it repeats a name of the
  // part before: a record glued on brings its own fields again, which a
  // visitor's text can't do.
  std::vector<Split> cuts;
  size_t from = 0;
  for (size_t i = 0; i < splits_.size(); ++i) {
    const size_t k = splits_[i].field;
    const size_t to = i + 1 < splits_.size() ? splits_[i + 1].field + 1 : rec_.count;
    bool repeat = false;
    for (size_t a = k + 1; a < to && !repeat; ++a) {
      for (size_t b = from; b <= k && !repeat; ++b) repeat = rec_.fields[a].name == rec_.fields[b].name;
    }
    if (repeat) {
      cuts.push_back(splits_[i]);
      from = k + 1;
    }
  }
  if (cuts.empty()) {
    deliver(rec_, problems_);
    return;
  }
  // Each part becomes a record of its own; problems go with the lines.
  StoredRecord part;
  size_t f = 0;
  for (size_t c = 0; c <= cuts.size(); ++c) {
    const size_t last = c < cuts.size() ? cuts[c].field : rec_.count - 1;
    part.line = c == 0 ? rec_.line : cuts[c - 1].line;
    part.start = c == 0 ? rec_.start : cuts[c - 1].at;
    part.end = c < cuts.size() ? cuts[c].at : rec_.end;
    part.has_time = c == 0 ? rec_.has_time : cuts[c - 1].has_time;
    part.seconds = c == 0 ? rec_.seconds : cuts[c - 1].seconds;
    // A record glued on inside a value had its route line read as a field
    // (taken back below).
    part.route = c == 0 ? rec_.route : std::string();
    part.count = 0;
    part.fields.clear();
    // The file lines stand before the fields: they are the first part's.
    part.files.clear();
    if (c == 0) part.files = std::move(rec_.files);
    for (; f <= last && f < rec_.count; ++f) {
      part.fields.push_back(std::move(rec_.fields[f]));
      ++part.count;
    }
    if (c > 0 && part.count > 0 && part.fields[0].name == kRouteName) {
      part.route = std::move(part.fields[0].value);
      part.fields.erase(part.fields.begin());
      --part.count;
    }
    const long end_line = c < cuts.size() ? cuts[c].line : lineno_ + 1;
    std::vector<std::pair<long, std::string>> mine;
    for (auto &p : problems_) {
      if (p.first >= part.line && p.first < end_line) mine.push_back(p);
    }
    if (c < cuts.size()) {
      part.fields.back().value.resize(cuts[c].pos);
      mine.emplace_back(cuts[c].line,
                        at_line("the record is cut in line", cuts[c].line) + " (the next record is glued to a value)");
      if (part.fields.back().value.empty()) {
        part.fields.pop_back();
        --part.count;
      }
    }
    deliver(part, mine);
  }
}

void RecordParser::deliver(StoredRecord &r, std::vector<std::pair<long, std::string>> &problems) {
  // A name stored twice: the writer does so only with the same value.
  size_t w = 0;
  std::unordered_map<std::string_view, size_t> seen;
  const bool big = r.count > kSmallRecord;
  for (size_t i = 0; i < r.count; ++i) {
    size_t dup = SIZE_MAX;
    if (big) {
      auto it = seen.find(r.fields[i].name);
      if (it != seen.end()) dup = it->second;
    } else {
      for (size_t j = 0; j < w; ++j) {
        if (r.fields[j].name == r.fields[i].name) dup = j;
      }
    }
    if (dup != SIZE_MAX) {
      if (r.fields[dup].value != r.fields[i].value) {
        problems.emplace_back(r.fields[i].line, "the name " + shown(r.fields[i].name) + " in line " +
                                                    std::to_string(r.fields[i].line) +
                                                    " was stored before with another value; the first is kept");
      }
      continue;
    }
    if (w != i) std::swap(r.fields[w], r.fields[i]);
    if (big) seen.emplace(r.fields[w].name, w);
    ++w;
  }
  r.count = w;
  if (!problems.empty()) {
    damaged_ = true;
    std::string what = "damaged record: ";
    for (size_t i = 0; i < problems.size(); ++i) {
      if (i) what += "; ";
      what += problems[i].second;
    }
    on_warning_(r.line, what);
  }
  on_record_(r);
}

void RecordParser::problem(std::string what) { problems_.emplace_back(lineno_, std::move(what)); }

void RecordParser::stray_done() {
  if (stray_first_ == 0) return;
  damaged_ = true;
  std::string what = stray_first_ == stray_last_
                         ? at_line("line", stray_first_) + " is not part of any record; skipped"
                         : "lines " + std::to_string(stray_first_) + "-" + std::to_string(stray_last_) +
                               " are not part of any record; skipped";
  on_warning_(stray_first_, what);
  stray_first_ = stray_last_ = 0;
}
