// record - the record format: the framing of a multi-line value (washit),
// the writer of one submission's record, and the reader that takes a
// record file back apart.
//
// FORMAT
//   A record file is a sequence of records with no file header; each
//   record, byte for byte:
//     "x-time: <seconds since 1970> <ctime text>"  (the text ends in LF)
//     "x-route: <text>\n"   only when a route sent the mail: the routes
//                           that fired (compose.h), one line
//     "x-file: <field> stored=<stored> size=<bytes> sha256=<hex> name=<name>\n"
//                           one line per uploaded file, in the order the
//                           post carried them (only when it carried any):
//                           the form field, the name of the stored file
//                           (under <work>/<root>.files, or .spam.files for
//                           spam), its size in decimal, its SHA-256 as 64
//                           lower-case hex digits, and last, since it may
//                           hold blanks, the client's file name as kept
//                           (no control characters, so one line)
//     "<name>: <value>\n"   one line per stored field, in order; a value
//                           with a line end in it is written framed:
//                           "--MULTI-LINE-FIELD--\r\n", each line of the
//                           value without its ending (CR LF, lone LF or
//                           lone CR) with "+" in front of a line that
//                           begins "--", each followed by "\r\n", and last
//                           "--EOR--"; a value that ends with a line break
//                           has no empty last line
//     "--RECORD-ENDS" and 40 dashes, "\n"
//   The markers below are the one definition of these texts. No value can
//   forge a marker line: every value line that begins "--" gets its "+".
//
// WRITING
//   A Submission is what a record holds: the time, the uploaded files and
//   the stored fields in order (the stages build it from the form; the
//   format reads no form itself). record_text builds the record's bytes. washit_pieces hands the
//   framed form of one value over piece by piece, so that the record and
//   the mail body frame a value without a copy of it; washit is the same
//   framing into a caller's fixed buffer.
//
// READING
//   RecordParser undoes the framing: the time line, the record's own lines
//   after it, before the first field: "x-route: " (the record's route) and
//   "x-file: " lines of exactly the shape above (a file of the record; a
//   field that an older program stored as x-file, or a line of another
//   shape, stays a field); record_own_name tells those names; one "name: value" line
//   per stored field, a multi-line value as its framed block (lines joined
//   by LF, the "+" in front of a line beginning "+--" removed), the closing
//   line. It takes the file's text in chunks of any size and hands over each
//   record as it ends.
//
//   What a value read back holds, compared with what the visitor typed:
//   every line end (CR LF, lone LF, lone CR) is LF and one line end at the
//   very end of the value is gone (the block has no empty last line); a
//   line that begins "+--" loses its "+" (the writer puts "+" in front of
//   "--", so it can't tell the two apart); the value ends at its first NUL
//   (the form decoder cuts it there); bytes that are not UTF-8 are each
//   replaced by U+FFFD (text.h; the record is then reported as damaged);
//   empty fields were never stored. A multi-line value that a writer cut
//   to fit its buffer comes back cut.
//
// DAMAGE
//   A record that is not exactly what the writer leaves is read as far as
//   it can be and reported once, through the warning function, with the
//   number of its first line and what is wrong:
//   - no closing line: a time line (at the start of a line, or glued to the
//     end of a broken line) ends the record before it and starts the next;
//   - the file ends inside a record, a line or a multi-line value: what was
//     read is the record;
//   - a multi-line value whose block is broken (a line without CR LF, no
//     closing marker): the lines read are the value;
//   - no time line: the record has no time (the line starts a record when it
//     is a field line);
//   - a line inside a record that is not a field line: skipped;
//   - bytes that are not UTF-8 in a name or value: each maximal invalid
//     sequence becomes U+FFFD;
//   - a name stored twice with different values: the first value is kept
//     (the writer stores a name twice only with the same value, which is
//     kept once);
//   - a one-line value that ends in a whole time line, followed in the same
//     record by a name the record already has: the record was cut inside
//     that value and the next one glued on; it is split there. Without the
//     repeated name the text is taken for what a visitor typed, so no
//     visitor can make one submission read as two.
//   Lines outside any record that start none are skipped, with one warning
//   for each run of them.
//
// STATE OWNED
//   None shared: each RecordParser and RecordText owns its buffers.
//
// LIMITS
//   The writer keeps every value whole, whatever its length. The reader's
//   memory holds one record, never the file: it grows with the largest
//   record. A line outside any record that can't start one is not kept past
//   1 MiB (only its end, where a time line could be glued on). Times are
//   read back only for the years 0000-9999 (ISO 8601's four digits).
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// The texts that frame the record file: the opening and closing markers of
/// a multi-line value, the start of the time line and the closing line.
inline constexpr std::string_view kMultiStart = "--MULTI-LINE-FIELD--\r\n";
inline constexpr std::string_view kMultiEnd = "--EOR--";
inline constexpr std::string_view kTimeLineStart = "x-time: ";
inline constexpr std::string_view kRecordEnd = "--RECORD-ENDS----------------------------------------\n";
/// The name of the record's route line (without ": ").
inline constexpr std::string_view kRouteName = "x-route";

/// record_own_name - whether `name` is one of the lines the record writes
/// itself after its time line (x-route, x-file): no stored field may take it, or
/// the reader would take the field for the record's own line.
bool record_own_name(std::string_view name);

/// A washit buffer size that keeps the closing marker of any block.
constexpr int kWashSize = 32000;

// ---------------------------------------------------------------------------
// Writing

/// One stored field of a submission: the name as the settings list it and
/// the value as posted (not empty). The texts are the caller's.
struct SubmissionField {
  std::string_view name;
  std::string_view value;
};

/// One uploaded file of a submission, as its x-file line names it. The
/// texts are the caller's; none holds a line break (record_text writes a
/// control character it finds there as a blank all the same).
struct SubmissionFile {
  std::string_view field;   ///< the form field it came in
  std::string_view stored;  ///< the stored file's name, in its directory
  long long size = 0;       ///< bytes
  std::string_view sha256;  ///< 64 lower-case hex digits
  std::string_view name;    ///< the client's file name as kept
};

/// What one record holds. Later kinds of content (a verdict, a reference,
/// a route) are members added here, written by record_text in their own
/// lines.
struct Submission {
  time_t time = 0;                      ///< seconds since 1970
  std::string reference;                ///< the run's reference (failure.h); not in the record file
  std::string route;                    ///< the routes that fired (one line), empty none: "x-route: " line
  std::vector<SubmissionFile> files;    ///< uploaded files, in the post's order
  std::vector<SubmissionField> fields;  ///< in stored order
};

/// RecordText - a record's bytes in one block that grows without throwing:
/// running out of memory shows in ok() (nothing more is added), so a writer
/// checks once when it is built.
class RecordText {
 public:
  RecordText() = default;
  ~RecordText();
  RecordText(const RecordText &) = delete;
  RecordText &operator=(const RecordText &) = delete;

  const char *data() const { return p_; }
  size_t size() const { return len_; }
  bool ok() const { return ok_; }
  /// reserve - room for n bytes in all; false (and not ok) without memory.
  bool reserve(size_t n);
  void put(std::string_view s);

 private:
  char *p_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
  bool ok_ = true;
};

/// record_text - the record of `s` into *out (emptied first): the time
/// line (the local time as ctime writes it), the route line when s.route
/// is not empty (its CR and LF written as blanks), one line per file, one
/// line per field, the closing line. Returns false when memory ran out
/// (out->ok() is false).
bool record_text(const Submission &s, RecordText *out);

/// washit_pieces - the framed form of `value`, as washit makes it but never
/// cut, handed to put(std::string_view) piece by piece: the value itself
/// when it has no CR or LF, else the markers, the "+" and the lines in
/// order. No copy of the value is made.
template <typename Put>
void washit_pieces(std::string_view value, Put put);

/// washit - frame a multi-line value so that its lines survive the
/// line-oriented record file and mail body, into a caller's fixed buffer.
/// A value without CR or LF anywhere in it is returned as it is (`xin`
/// itself, not copied, whatever its length). Otherwise the framed value
/// (see FORMAT) is written into `out` (`outsz` bytes, terminator included)
/// and `out` is returned. Every line is kept whole, whatever its length or
/// ending, while it fits.
/// Limits: the result holds at most outsz - 1 characters; an `outsz` of
/// washit_size(xin) always holds the whole block. When a smaller block does
/// not fit, value text is dropped from the end of the block, never the
/// closing marker: a block always ends in "\r\n--EOR--" (given an `outsz`
/// of at least 32). `xin` is never changed. An `outsz` below 1 for a
/// multi-line value is a programming error and ends the process through
/// the fatal stop.
/// The record and the mail use washit_pieces, which never cuts; washit is
/// the framing's bounded form (its callers are the tests and the fuzz
/// target, which hold it to the same text as washit_pieces). Kept for the
/// specified interface.
const char *washit(const char *xin, char *out, int outsz);

/// washit_size - the bytes (terminator included) that washit needs to frame
/// `xin` whole: strlen(xin) + 1 for a single-line value. Test-only, like
/// washit: the tests and the fuzz target size washit's block with it.
size_t washit_size(const char *xin);

// ---------------------------------------------------------------------------
// Reading

/// One stored field of a record, as read back.
struct StoredField {
  std::string name;
  std::string value;
  long line = 0;  ///< line of the file where the field starts
};

/// One uploaded file of a record, as read back from its x-file line.
struct StoredFile {
  std::string field;
  std::string stored;
  long long size = 0;
  std::string sha256;
  std::string name;
};

/// One record as read back. Only the first `count` entries of `fields` are
/// the record's (the rest are kept to reuse their memory).
struct StoredRecord {
  long line = 0;          ///< first line of the record in the file, from 1
  long long start = 0;    ///< the record's bytes in the text fed: from start
  long long end = 0;      ///< up to (not including) end; what lies between
                          ///< one record's end and the next one's start
                          ///< belongs to no record
  bool has_time = false;  ///< the time line gave a usable time
  long long seconds = 0;  ///< seconds since 1970-01-01 00:00 UTC
  std::string route;      ///< the "x-route: " line's text, empty without one
  std::vector<StoredField> fields;
  size_t count = 0;
  std::vector<StoredFile> files;  ///< its uploaded files, in order (all of them its own)
};

/// The start of a record's line for an uploaded file.
inline constexpr std::string_view kFileLineStart = "x-file: ";

/// record_file_text - the text of an uploaded file's line after
/// kFileLineStart, as record_text writes it: "<field> stored=<stored>
/// size=<bytes> sha256=<hex> name=<name>", every control character of the
/// texts written as a blank (so it is one line). The database keeps it as
/// the file's reference, so a record read back from there is the same.
std::string record_file_text(std::string_view field, std::string_view stored, long long size, std::string_view sha256,
                             std::string_view name);

/// record_file_line - whether l (without its line end) is an uploaded
/// file's line of exactly the shape record_text writes; its parts into *f.
bool record_file_line(std::string_view l, StoredFile *f);

/// RecordParser - the record file's text to records.
/// feed() takes the next piece of the text (any size, split anywhere);
/// finish() ends the text. on_record is called for each record in file
/// order (the record is valid only during the call); on_warning once for
/// each damaged record and each run of lines outside records, with a line
/// number and a description of the damage.
class RecordParser {
 public:
  using RecordFn = std::function<void(const StoredRecord &)>;
  using WarnFn = std::function<void(long line, const std::string &what)>;

  RecordParser(RecordFn on_record, WarnFn on_warning);
  void feed(std::string_view text);
  void finish();
  /// Whether any damage was reported.
  bool damaged() const { return damaged_; }

 private:
  enum class State { kOutside, kRecord, kBlock };
  struct Split {
    size_t field;  ///< index of the field whose value holds the glue
    size_t pos;    ///< where in that value the time line starts
    bool has_time;
    long long seconds;
    long line;
    long long at;  ///< where in the text the time line starts
  };

  void line(std::string_view l);
  void outside(std::string_view l);
  void in_record(std::string_view l);
  void in_block(std::string_view l);
  void start(std::string_view time_line, bool with_time);
  void take_time(std::string_view l);
  StoredField &add_field(std::string_view name);
  void block_line(std::string_view text);
  void end_field();
  void end_record(long long end);
  long long at(std::string_view part) const { return line_at_ + (part.data() - line_data_); }
  void deliver(StoredRecord &r, std::vector<std::pair<long, std::string>> &problems);
  void problem(std::string what);
  void stray_done();
  void trim_stray();

  RecordFn on_record_;
  WarnFn on_warning_;
  State state_ = State::kOutside;
  std::string carry_;  ///< a line that the last piece ended inside
  long lineno_ = 0;
  bool at_end_ = false;   ///< the line being read is the file's last, cut one
  bool trimmed_ = false;  ///< carry_ holds only the end of a long stray line
  bool open_ = false;
  StoredRecord rec_;
  bool block_first_ = true;
  std::vector<std::pair<long, std::string>> problems_;
  std::vector<Split> splits_;
  long stray_first_ = 0;
  long stray_last_ = 0;
  bool damaged_ = false;
  long long fed_ = 0;                ///< bytes fed so far
  long long carry_at_ = 0;           ///< where carry_[0] is in the text
  long long line_at_ = 0;            ///< where the line being read starts
  long long line_end_ = 0;           ///< where the next line starts
  const char *line_data_ = nullptr;  ///< the line being read, as handed to line()
};

// ---------------------------------------------------------------------------
// washit_pieces, inline: the record and the mail body call it for every
// value with their own put.

namespace record_detail {

/// line_end - where the first CR or LF of s is, or npos (a plain scan:
/// find_first_of would search the set once for every byte).
inline size_t line_end(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') return i;
  }
  return std::string_view::npos;
}

/// each_line - fn(text) for each line of a multi-line value, without its
/// ending (CR LF, lone LF or lone CR), until fn returns false. A value that
/// ends with a line break has no empty last line.
template <typename Fn>
void each_line(std::string_view rest, Fn fn) {
  while (!rest.empty()) {
    const size_t end = line_end(rest);
    const std::string_view text = rest.substr(0, end);
    if (end == std::string_view::npos) {
      rest = {};
    } else {
      const bool crlf = rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n';
      rest.remove_prefix(end + (crlf ? 2 : 1));
    }
    if (!fn(text)) return;
  }
}

/// starts_dashes - a line that begins with "--" gets a "+" in front, so no
/// value can forge a marker line.
inline bool starts_dashes(std::string_view text) { return text.substr(0, 2) == "--"; }

}  // namespace record_detail

template <typename Put>
void washit_pieces(std::string_view value, Put put) {
  if (record_detail::line_end(value) == std::string_view::npos) {
    put(value);
    return;
  }
  put(kMultiStart);
  record_detail::each_line(value, [&put](std::string_view text) {
    if (record_detail::starts_dashes(text)) put(std::string_view("+"));
    put(text);
    put(std::string_view("\r\n"));
    return true;
  });
  put(kMultiEnd);
}
