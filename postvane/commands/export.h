// export - the record file read back and written out as CSV, as one JSON
// array or as JSON lines (`postvane.cgi -export csv|json|jsonl [--raw]
// [FILE]`).
//
// SUMMARY
//   The record file is read back by the record module's RecordParser
//   (record.h says what a value read back holds and how damage is
//   reported); ExportWriter writes the records in one of three formats;
//   export_command is the whole command.
//
// STATE OWNED
//   None shared: each ExportWriter owns its buffers.
//
// LIMITS
//   Memory holds one record (and for CSV the list of field names), never
//   the file: it grows with the largest record, not with the file.
//   A field named "time", "_time", "__time" ... is exported under its name
//   with one more "_" in front, since "time" is the record's own time; in
//   JSON so is one named "files", "_files" ..., since "files" holds the
//   record's uploaded files.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "record.h"

enum class ExportFormat { kCsv, kJson, kJsonl };

/// export_format - the format a command word names: "csv", "json" or
/// "jsonl". Returns false for any other word.
bool export_format(std::string_view word, ExportFormat *f);

/// How CSV cells are written: kExportCsvSafe (the default) puts a "'" in
/// front of a cell that begins with '=', '+', '-', '@', TAB, CR or LF, so
/// that a spreadsheet takes it for text rather than a formula (OWASP's
/// advice against CSV injection; LF is there because the record's line ends
/// come back as LF, so a value that began with CR LF begins with LF);
/// kExportCsvRaw writes every cell as the record holds it.
enum ExportCells { kExportCsvSafe, kExportCsvRaw };

/// ExportWriter - records to text in one format, handed to `sink` in pieces
/// of about 1 MiB (sink returns false when it could not take them; nothing
/// is handed over after that and every call returns false).
///   CSV (RFC 4180): a header row, "time" then the column names; one row
///   per record, CRLF after each row; a cell is quoted when it holds a
///   comma, a quote, CR or LF, a quote inside doubled (the "'" of
///   kExportCsvSafe is inside the quotes). A record's value goes under its
///   name's column; cells of names it lacks are empty. `cells` applies to
///   every cell but the time, header row included.
///   JSON: one array, one object per record on a line of its own; JSONL:
///   one object per line. An object holds "time" and then the record's
///   fields in record order.
///   A record's route line is "x-route": a CSV column right after "time"
///   when set_columns was told any record has one, a JSON member after
///   "time" in the records that have one (no stored field can have that
///   name).
///   A record's uploaded files (its x-file lines): in CSV a column for each
///   file field, "<field> (file)" (a stored name holds no blank, so it is
///   never a field's column), its cell "<name> (<size> bytes, stored as
///   <stored name>)", a line each when the field carried several files; in
///   JSON a member "files" after the fields, only in a record that has
///   files: an array of {"field","name","stored","size","sha256"} in the
///   post's order (size a number).
///   "time" is the record's time as ISO 8601 UTC ("2026-12-18T18:34:53Z");
///   empty (CSV) or null (JSON) when the record has none. Text is written
///   as the record holds it (UTF-8 without a byte-order mark); JSON
///   strings as json_string writes them (lib/json.h), whatever `cells`.
class ExportWriter {
 public:
  using Sink = std::function<bool(std::string_view)>;
  ExportWriter(ExportFormat f, Sink sink, ExportCells cells = kExportCsvSafe);
  /// CSV only, before begin(): the stored field names in column order.
  /// A name of a record that is not among them is left out of its row.
  void set_columns(const std::vector<std::string> &names, bool route = false);
  bool begin();
  bool record(const StoredRecord &r);
  /// Ends the output and hands over what is left.
  bool end();

 private:
  bool flush_if_full();
  void time_text(const StoredRecord &r);
  void csv_cell(std::string_view s);

  ExportFormat format_;
  Sink sink_;
  ExportCells cells_mode_;
  bool ok_ = true;
  bool first_ = true;
  bool route_ = false;  ///< CSV: the x-route column is there
  std::string out_;
  std::vector<std::string> columns_;
  std::unordered_map<std::string, size_t> column_of_;
  std::vector<const std::string *> cells_;
  std::vector<std::string> file_cells_;  ///< the file columns' cells of a CSV row
  std::vector<std::string> last_names_;  ///< names of the last CSV row, in order
  std::vector<size_t> last_cols_;        ///< their columns
  long long last_secs_ = 0;
  std::string last_time_;
};

/// export_names - add to `names` each stored name of `r` that it does not
/// hold yet, in order, then the file column of each field its files came
/// in (export_file_column) likewise (a CSV export's first pass).
void export_names(const StoredRecord &r, std::vector<std::string> *names);

/// export_column_name - the column or key a stored field name is exported
/// under: the name itself, or for "time" with any number of "_" in front,
/// one "_" more.
std::string export_column_name(std::string_view name);

/// export_words - the -export command from the words after "-export"
/// (`n` of them): FORMAT, then "--raw" if given, then FILE if given, as
/// export_command takes them ("--raw": CSV cells kExportCsvRaw; a file
/// called --raw is named ./--raw). Any other arrangement, or more words,
/// prints "usage: <prog> -export csv|json|jsonl [--raw] [FILE|-spam]" and
/// returns 2. Returns export_command's status otherwise.
int export_words(int n, const char *const *words, const char *argv0);

/// export_json_key - the key a stored field name is exported under in
/// JSON: export_column_name's, and for "files" with any number of "_" in
/// front, one "_" more.
std::string export_json_key(std::string_view name);

/// export_file_column - the CSV column of the files of `field`:
/// "<field> (file)".
std::string export_file_column(std::string_view field);

/// export_command - the -export command: read the record file `file` (null:
/// the record file of <root>.ini in the current directory, config.h, root
/// from argv0 as a script's name gives it; "-spam": the spam file it names;
/// "-": standard input) and write it in `format` to standard output, CSV
/// cells as `cells` says (with `database` set, null and "-spam" read the
/// form's submissions or spam from the database instead: database.h);
/// warnings, one line each, "<file>:<line>: <what>", and failures to
/// standard error (each settings problem "<prog>: settings: <problem>"; a
/// missing format the usage line; an unknown one is said first, "<prog>: no
/// export format <word>: the formats are csv, json and jsonl").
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
int export_command(const char *format, const char *file, const char *argv0, ExportCells cells = kExportCsvSafe);
