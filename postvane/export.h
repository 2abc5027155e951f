// export - the record file read back and written out as CSV, as one JSON
// array or as JSON lines (`postvane.cgi -export csv|json|jsonl [FILE]`).
//
// SUMMARY
//   RecordParser undoes the framing that do_record and washit write (see
//   postvane.h for the marker texts): the time line, one "name: value" line
//   per stored field, a multi-line value as its framed block (lines joined
//   by LF, the "+" in front of a line beginning "+--" removed), the closing
//   line. It takes the file's text in chunks of any size and hands over each
//   record as it ends. ExportWriter writes records in one of the three
//   formats; export_command is the whole command.
//
//   What a value read back holds, compared with what the visitor typed:
//   every line end (CR LF, lone LF, lone CR) is LF and one line end at the
//   very end of the value is gone (the block has no empty last line); a
//   line that begins "+--" loses its "+" (the writer puts "+" in front of
//   "--", so it can't tell the two apart); the value ends at its first NUL
//   (the form decoder cuts it there); bytes that are not UTF-8 are each
//   replaced by U+FFFD (the record is then reported as damaged); empty
//   fields were never stored. A multi-line value that the writer cut to fit
//   its buffer comes back cut.
//
// DAMAGE
//   A record that is not exactly what the writer leaves is exported as far
//   as it can be and reported once, through the warning function, with the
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
//   None shared: each RecordParser and ExportWriter owns its buffers.
//
// LIMITS
//   Memory holds one record (and for CSV the list of field names), never
//   the file: it grows with the largest record, not with the file. A line
//   outside any record that can't start one is not kept past 1 MiB (only
//   its end, where a time line could be glued on).
//   A field named "time", "_time", "__time" ... is exported under its name
//   with one more "_" in front, since "time" is the record's own time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

/// One stored field of a record, as read back.
struct ExportField {
  std::string name;
  std::string value;
  long line = 0;  ///< line of the file where the field starts
};

/// One record as read back. Only the first `count` entries of `fields` are
/// the record's (the rest are kept to reuse their memory).
struct ExportRecord {
  long line = 0;           ///< first line of the record in the file, from 1
  bool has_time = false;   ///< the time line gave a usable time
  long long seconds = 0;   ///< seconds since 1970-01-01 00:00 UTC
  std::vector<ExportField> fields;
  size_t count = 0;
};

/// RecordParser - the record file's text to records.
/// feed() takes the next piece of the text (any size, split anywhere);
/// finish() ends the text. on_record is called for each record in file
/// order (the record is valid only during the call); on_warning once for
/// each damaged record and each run of lines outside records, with a line
/// number and a description of the damage.
class RecordParser {
 public:
  using RecordFn = std::function<void(const ExportRecord &)>;
  using WarnFn = std::function<void(long line, const std::string &what)>;

  RecordParser(RecordFn on_record, WarnFn on_warning);
  void feed(std::string_view text);
  void finish();
  /// Whether any damage was reported.
  bool damaged() const { return damaged_; }

 private:
  enum class State { kOutside, kRecord, kBlock };
  struct Split {
    size_t field;      ///< index of the field whose value holds the glue
    size_t pos;        ///< where in that value the time line starts
    bool has_time;
    long long seconds;
    long line;
  };

  void line(std::string_view l);
  void outside(std::string_view l);
  void in_record(std::string_view l);
  void in_block(std::string_view l);
  void start(std::string_view time_line, bool with_time);
  void take_time(std::string_view l);
  ExportField &add_field(std::string_view name);
  void block_line(std::string_view text);
  void end_field();
  void end_record();
  void deliver(ExportRecord &r, std::vector<std::pair<long, std::string>> &problems);
  void problem(std::string what);
  void stray_done();
  void trim_stray();

  RecordFn on_record_;
  WarnFn on_warning_;
  State state_ = State::kOutside;
  std::string carry_;  ///< a line that the last piece ended inside
  long lineno_ = 0;
  bool at_end_ = false;  ///< the line being read is the file's last, cut one
  bool trimmed_ = false; ///< carry_ holds only the end of a long stray line
  bool open_ = false;
  ExportRecord rec_;
  bool block_first_ = true;
  std::vector<std::pair<long, std::string>> problems_;
  std::vector<Split> splits_;
  long stray_first_ = 0;
  long stray_last_ = 0;
  bool damaged_ = false;
};

enum class ExportFormat { kCsv, kJson, kJsonl };

/// export_format - the format a command word names: "csv", "json" or
/// "jsonl". Returns false for any other word.
bool export_format(std::string_view word, ExportFormat *f);

/// ExportWriter - records to text in one format, handed to `sink` in pieces
/// of about 1 MiB (sink returns false when it could not take them; nothing
/// is handed over after that and every call returns false).
///   CSV (RFC 4180): a header row, "time" then the column names; one row
///   per record, CRLF after each row; a cell is quoted when it holds a
///   comma, a quote, CR or LF, a quote inside doubled. A record's value
///   goes under its name's column; cells of names it lacks are empty.
///   JSON: one array, one object per record on a line of its own; JSONL:
///   one object per line. An object holds "time" and then the record's
///   fields in record order.
///   "time" is the record's time as ISO 8601 UTC ("2026-12-18T18:34:53Z");
///   empty (CSV) or null (JSON) when the record has none. Text is written
///   as the record holds it (UTF-8 without a byte-order mark); JSON
///   escapes '"', '\' and control characters.
class ExportWriter {
 public:
  using Sink = std::function<bool(std::string_view)>;
  ExportWriter(ExportFormat f, Sink sink);
  /// CSV only, before begin(): the stored field names in column order.
  /// A name of a record that is not among them is left out of its row.
  void set_columns(const std::vector<std::string> &names);
  bool begin();
  bool record(const ExportRecord &r);
  /// Ends the output and hands over what is left.
  bool end();

 private:
  bool flush_if_full();
  void time_text(const ExportRecord &r);
  void csv_cell(std::string_view s);
  void json_string(std::string_view s);

  ExportFormat format_;
  Sink sink_;
  bool ok_ = true;
  bool first_ = true;
  std::string out_;
  std::vector<std::string> columns_;
  std::unordered_map<std::string, size_t> column_of_;
  std::vector<const std::string *> cells_;
  std::vector<std::string> last_names_;  ///< names of the last CSV row, in order
  std::vector<size_t> last_cols_;        ///< their columns
  long long last_secs_ = 0;
  std::string last_time_;
};

/// export_names - add to `names` each stored name of `r` that it does not
/// hold yet, in order (a CSV export's first pass).
void export_names(const ExportRecord &r, std::vector<std::string> *names);

/// export_column_name - the column or key a stored field name is exported
/// under: the name itself, or for "time" with any number of "_" in front,
/// one "_" more.
std::string export_column_name(std::string_view name);

/// export_command - the -export command: read the record file `file` (null:
/// <work>/<root>.rec with the `work` setting of <root>.ini in the current
/// directory, root from argv0 as a script's name gives it; "-": standard
/// input) and write it in `format` to standard output; warnings, one line
/// each, "<file>:<line>: <what>", and failures to standard error.
/// Returns the exit status: 0 when every record was read whole, 1 when
/// damage was reported (everything that could be read was written), 2 when
/// the export failed (unknown format, settings or file unreadable, a read
/// or write error).
/// CSV reads the file twice (the header names every field first): a file
/// that is not a regular file (a pipe) is first copied to an unnamed
/// temporary file in $TMPDIR (or /tmp). A regular file is read up to the
/// size it has when a shared lock on it is first granted (do_record appends
/// under an exclusive one), so records appended meanwhile are left for the
/// next export and no half-written one is read; the lock is not held while
/// reading, so submissions never wait for an export.
int export_command(const char *format, const char *file, const char *argv0);
