// export - the record file read back and written out; see export.h.
#include "export.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <utility>

#include "cgilib.h"
#include "lib.h"
#include "lprintf.h"
#include "myini.h"
#include "postvane.h"
#include "sini.h"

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
/// Read and write pieces.
constexpr size_t kChunk = 1 << 20;
/// A line outside records is trimmed once it is this long (trim_stray).
constexpr size_t kStrayKeep = 1 << 20;
/// Records with more fields than this find repeated names through a map.
constexpr size_t kSmallRecord = 32;
/// The times a four-digit year can show: 0000-01-01T00:00:00Z and
/// 9999-12-31T23:59:59Z, in seconds since 1970.
constexpr long long kFirstSecond = -62167219200LL;
constexpr long long kLastSecond = 253402300799LL;

/// Eight bytes at once: whether any of them is below 0x20 or equals one of
/// the given bytes (each repeated in every byte of the word). A test only
/// for "any"; the byte loop then finds which.
constexpr unsigned long long kOnes = 0x0101010101010101ULL;
constexpr unsigned long long kHighs = 0x8080808080808080ULL;
inline bool has_zero(unsigned long long v) { return ((v - kOnes) & ~v & kHighs) != 0; }
inline bool json_special(unsigned long long w) {
  return (((w - kOnes * 0x20) & ~w & kHighs) != 0) || has_zero(w ^ (kOnes * '"')) || has_zero(w ^ (kOnes * '\\'));
}
inline bool csv_special(unsigned long long w) {
  return has_zero(w ^ (kOnes * ',')) || has_zero(w ^ (kOnes * '"')) || has_zero(w ^ (kOnes * '\r')) ||
         has_zero(w ^ (kOnes * '\n'));
}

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

/// utf8_prefix - the length of the longest prefix of s that is valid
/// UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing past
/// U+10FFFF).
size_t utf8_prefix(std::string_view s) {
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Plain ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      unsigned long long w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (i + len > n) return i;
    if (p[i + 1] < lo || p[i + 1] > hi) return i;
    for (size_t k = 2; k < len; ++k) {
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return i;
    }
    i += len;
  }
  return n;
}

/// invalid_length - how many bytes at the start of s (which does not start
/// with a valid sequence) form one maximal invalid subpart: the lead byte and
/// the continuation bytes that still fit its pattern. Each such part becomes
/// one U+FFFD, the practice the Unicode standard recommends.
size_t invalid_length(std::string_view s) {
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  const unsigned c = p[0];
  size_t len;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t k = 1;
  for (; k < len && k < s.size(); ++k) {
    const unsigned b = p[k];
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
  }
  return k;
}

/// make_utf8 - replace each invalid part of *s by U+FFFD. Returns false
/// when there was one.
bool make_utf8(std::string *s) {
  size_t ok = utf8_prefix(*s);
  if (ok == s->size()) return true;
  std::string out(*s, 0, ok);
  std::string_view rest = std::string_view(*s).substr(ok);
  while (!rest.empty()) {
    const size_t bad = invalid_length(rest);
    out += "\xEF\xBF\xBD";
    rest.remove_prefix(bad);
    ok = utf8_prefix(rest);
    out.append(rest.substr(0, ok));
    rest.remove_prefix(ok);
  }
  s->swap(out);
  return false;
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

// ---------------------------------------------------------------------------
// RecordParser

RecordParser::RecordParser(RecordFn on_record, WarnFn on_warning)
    : on_record_(std::move(on_record)), on_warning_(std::move(on_warning)) {}

void RecordParser::feed(std::string_view text) {
  while (!text.empty()) {
    const void *nl = std::memchr(text.data(), '\n', text.size());
    if (nl == nullptr) {
      carry_.append(text);
      trim_stray();
      return;
    }
    const size_t len = static_cast<size_t>(static_cast<const char *>(nl) - text.data());
    if (carry_.empty() && !trimmed_) {
      line(text.substr(0, len));
    } else {
      carry_.append(text.substr(0, len));
      line(carry_);
      carry_.clear();
      trimmed_ = false;
    }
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
  carry_.erase(0, carry_.size() - kGlueWindow);
  trimmed_ = true;
}

void RecordParser::finish() {
  if (!carry_.empty() || trimmed_) {
    at_end_ = true;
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
    end_record();
  }
  stray_done();
}

void RecordParser::line(std::string_view l) {
  ++lineno_;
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
    end_record();
    return;
  }
  long long secs;
  if (time_line(l, &secs)) {
    problem(at_line("no closing line before line", lineno_));
    end_record();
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
      end_record();
      start(l.substr(name.size() - kTag), true);
      return;
    }
    ExportField &f = add_field(name);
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
    if (glue != std::string_view::npos) splits_.push_back({rec_.count - 1, glue, true, secs, lineno_});
    return;
  }
  const size_t glue = glued_time(l, 1, &secs);
  if (glue != std::string_view::npos) {
    problem(at_line("the record is cut in line", lineno_));
    end_record();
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
    end_record();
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
  rec_.has_time = false;
  rec_.seconds = 0;
  rec_.count = 0;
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
      end_record();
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

ExportField &RecordParser::add_field(std::string_view name) {
  if (rec_.count == rec_.fields.size()) rec_.fields.emplace_back();
  ExportField &f = rec_.fields[rec_.count++];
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
  ExportField &f = rec_.fields[rec_.count - 1];
  if (!make_utf8(&f.name)) {
    problem(at_line("bytes that are not UTF-8 (each part written as U+FFFD) in the name in line", f.line));
  }
  if (!make_utf8(&f.value)) {
    problem("bytes that are not UTF-8 (each part written as U+FFFD) in the value of " + shown(f.name) +
            " from line " + std::to_string(f.line));
  }
  if (f.value.find('\0') != std::string::npos) {
    problem("NUL bytes in the value of " + shown(f.name) + " from line " + std::to_string(f.line));
  }
}

void RecordParser::end_record() {
  open_ = false;
  state_ = State::kOutside;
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
  ExportRecord part;
  size_t f = 0;
  for (size_t c = 0; c <= cuts.size(); ++c) {
    const size_t last = c < cuts.size() ? cuts[c].field : rec_.count - 1;
    part.line = c == 0 ? rec_.line : cuts[c - 1].line;
    part.has_time = c == 0 ? rec_.has_time : cuts[c - 1].has_time;
    part.seconds = c == 0 ? rec_.seconds : cuts[c - 1].seconds;
    part.count = 0;
    part.fields.clear();
    for (; f <= last && f < rec_.count; ++f) {
      part.fields.push_back(std::move(rec_.fields[f]));
      ++part.count;
    }
    const long end_line = c < cuts.size() ? cuts[c].line : lineno_ + 1;
    std::vector<std::pair<long, std::string>> mine;
    for (auto &p : problems_) {
      if (p.first >= part.line && p.first < end_line) mine.push_back(p);
    }
    if (c < cuts.size()) {
      part.fields.back().value.resize(cuts[c].pos);
      mine.emplace_back(cuts[c].line, at_line("the record is cut in line", cuts[c].line) +
                                          " (the next record is glued to a value)");
      if (part.fields.back().value.empty()) {
        part.fields.pop_back();
        --part.count;
      }
    }
    deliver(part, mine);
  }
}

void RecordParser::deliver(ExportRecord &r, std::vector<std::pair<long, std::string>> &problems) {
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

// ---------------------------------------------------------------------------
// ExportWriter

namespace {

/// Characters that make a CSV cell quoted, and the ones JSON escapes.
struct Tables {
  bool csv[256] = {};
  bool json[256] = {};
  constexpr Tables() {
    for (int c : {',', '"', '\r', '\n'}) csv[c] = true;
    for (int c = 0; c < 0x20; ++c) json[c] = true;
    json[static_cast<int>('"')] = json[static_cast<int>('\\')] = true;
  }
};
constexpr Tables kTables;

}  // namespace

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

ExportWriter::ExportWriter(ExportFormat f, Sink sink) : format_(f), sink_(std::move(sink)) {
  out_.reserve(kChunk + kChunk / 4);
}

void ExportWriter::set_columns(const std::vector<std::string> &names) {
  columns_ = names;
  column_of_.clear();
  for (size_t i = 0; i < columns_.size(); ++i) column_of_.emplace(columns_[i], i);
}

bool ExportWriter::begin() {
  if (format_ == ExportFormat::kCsv) {
    out_ += "time";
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

bool ExportWriter::record(const ExportRecord &r) {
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
    if (r.has_time) {
      time_text(r);
      out_ += last_time_;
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
    for (size_t i = 0; i < r.count; ++i) {
      out_ += ',';
      const std::string &name = r.fields[i].name;
      // Most names need no change; only "time", "_time", ... are renamed.
      if (name.size() >= 4 && name.compare(name.size() - 4, 4, "time") == 0) {
        json_string(export_column_name(name));
      } else {
        json_string(name);
      }
      out_ += ':';
      json_string(r.fields[i].value);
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

void ExportWriter::time_text(const ExportRecord &r) {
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
  bool quote = false;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    unsigned long long w;
    std::memcpy(&w, s.data() + i, 8);
    if (csv_special(w)) break;
  }
  for (; i < s.size() && !quote; ++i) quote = kTables.csv[static_cast<unsigned char>(s[i])];
  if (!quote) {
    out_.append(s);
    return;
  }
  out_ += '"';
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

void ExportWriter::json_string(std::string_view s) {
  out_ += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i + 8 <= s.size()) {
      unsigned long long w;
      std::memcpy(&w, s.data() + i, 8);
      if (!json_special(w)) {
        i += 7;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kTables.json[c]) continue;
    out_.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      default: {
        char u[8];
        std::snprintf(u, sizeof u, "\\u%04x", c);
        out_ += u;
      }
    }
  }
  out_.append(s.substr(run));
  out_ += '"';
}

void export_names(const ExportRecord &r, std::vector<std::string> *names) {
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
}

std::string export_column_name(std::string_view name) {
  const size_t u = name.find_first_not_of('_');
  if (u != std::string_view::npos && name.substr(u) == "time") return "_" + std::string(name);
  return std::string(name);
}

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

int export_command(const char *format, const char *file, const char *argv0) {
  const char *prog = argv0 ? argv0 : "postvane.cgi";
  if (const char *slash = std::strrchr(prog, '/')) prog = slash + 1;
  ExportFormat fmt;
  if (format == nullptr || !export_format(format, &fmt)) {
    std::fprintf(stderr, "usage: %s -export csv|json|jsonl [FILE]\n", prog);
    return 2;
  }

  std::string path;
  if (file == nullptr) {
    char root[kReasonSize];
    cgi_find_root(argv0, root);
    char ininame[kReasonSize];
    lprintf(ininame, kReasonSize - 1, "%s.ini", root);
    sini_init(ini_identifiers);
    char reason[kReasonSize] = "";
    if (!sini_load(ininame, reason)) {
      std::fprintf(stderr, "%s: settings: %s\n", prog, reason);
      return 2;
    }
    path = std::string(sini_get(kIniWork)) + "/" + root + ".rec";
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
  ExportWriter writer(fmt, [&werr](std::string_view s) { return write_all(1, s, &werr); });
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
    RecordParser names_pass([&names](const ExportRecord &r) { export_names(r, &names); },
                            [](long, const std::string &) {});
    if (!read_into(in, limit, &names_pass, &got, &rerr)) return fail_read(rerr);
    if (::lseek(in, start, SEEK_SET) != start) return fail_read(errno);
    writer.set_columns(names);
  }
  writer.begin();
  RecordParser parser([&writer](const ExportRecord &r) { writer.record(r); }, warn);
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
