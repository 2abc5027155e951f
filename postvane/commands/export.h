// export - the record file read back and written out as CSV, as one JSON
// array or as JSON lines (`postvane.cgi -export csv|json|jsonl [FILE]`).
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
//   with one more "_" in front, since "time" is the record's own time.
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
///   strings as text_json_append writes them.
class ExportWriter {
 public:
  using Sink = std::function<bool(std::string_view)>;
  ExportWriter(ExportFormat f, Sink sink);
  /// CSV only, before begin(): the stored field names in column order.
  /// A name of a record that is not among them is left out of its row.
  void set_columns(const std::vector<std::string> &names);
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
void export_names(const StoredRecord &r, std::vector<std::string> *names);

/// export_column_name - the column or key a stored field name is exported
/// under: the name itself, or for "time" with any number of "_" in front,
/// one "_" more.
std::string export_column_name(std::string_view name);

/// export_command - the -export command: read the record file `file` (null:
/// the record file of <root>.ini in the current directory, config.h, root
/// from argv0 as a script's name gives it; "-": standard input) and write
/// it in `format` to standard output; warnings, one line each,
/// "<file>:<line>: <what>", and failures to standard error (each settings
/// problem "<prog>: settings: <problem>").
/// An unknown format is said ("<prog>: no export format <word>: the
/// formats are csv, json and jsonl") before the usage line.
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
