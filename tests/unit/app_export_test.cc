// Unit tests of the record file reader and the CSV / JSON writers: values
// written by the record stage come back as the visitor typed them (up to the
// documented differences), damaged files are read as far as they can be with
// one warning per damaged record, and the output formats quote and escape
// what they must.
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "cgilib.h"
#include "export.h"
#include "export_model.h"
#include "json.h"
#include "postvane.h"
#include "record.h"
#include "testutil.h"

namespace {

const std::string kEnd(kRecordEnd);
const std::string kT1 = "x-time: 1766082893 Thu Dec 18 18:34:53 2025\n";
const std::string kT2 = "x-time: 1766082894 Thu Dec 18 18:34:54 2025\n";
const std::string kFffd = "\xEF\xBF\xBD";

struct Parsed {
  std::vector<StoredRecord> records;
  std::vector<std::string> warnings;  // "<line>: <what>"
  bool damaged = false;
};

/// Parses text fed in pieces of `piece` bytes (0: all at once).
Parsed parse(const std::string& text, size_t piece = 0) {
  Parsed p;
  RecordParser rp(
      [&p](const StoredRecord& r) {
        StoredRecord c = r;
        c.fields.resize(r.count);
        p.records.push_back(c);
      },
      [&p](long line, const std::string& what) { p.warnings.push_back(std::to_string(line) + ": " + what); });
  if (piece == 0) {
    rp.feed(text);
  } else {
    for (size_t i = 0; i < text.size(); i += piece) rp.feed(std::string_view(text).substr(i, piece));
  }
  rp.finish();
  p.damaged = rp.damaged();
  return p;
}

/// A record as "<line> <seconds or -> name=value|name=value".
std::string show(const StoredRecord& r) {
  std::string s = std::to_string(r.line) + " " + (r.has_time ? std::to_string(r.seconds) : "-");
  for (size_t i = 0; i < r.count; ++i) s += (i ? "|" : " ") + r.fields[i].name + "=" + r.fields[i].value;
  return s;
}

/// Each record's byte range, in order.
std::vector<std::pair<long long, long long>> ranges(const Parsed& p) {
  std::vector<std::pair<long long, long long>> out;
  for (const StoredRecord& r : p.records) out.emplace_back(r.start, r.end);
  return out;
}

std::vector<std::string> shown(const Parsed& p) {
  std::vector<std::string> out;
  for (const StoredRecord& r : p.records) out.push_back(show(r));
  return out;
}

using pvtest::read_back;
using pvtest::valid_utf8;

std::string url_encode(const std::string& v) {
  std::string out;
  char b[4];
  for (unsigned char c : v) {
    std::snprintf(b, sizeof b, "%%%02X", c);
    out += b;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Round trip through the record stage

class RoundTrip : public pvtest::AppTest {
 protected:
  /// Stores one submission of `values` (fields f0, f1, ...) with the
  /// record stage and returns what the exporter reads from the file.
  Parsed store(const std::vector<std::string>& values) {
    std::string body;
    cfg_.store_fields.clear();
    for (size_t i = 0; i < values.size(); ++i) {
      cfg_.store_fields.push_back("f" + std::to_string(i));
      body += (i ? "&f" : "f") + std::to_string(i) + "=" + url_encode(values[i]);
    }
    form(body);
    unlink(rec_file().c_str());
    char reason[kReasonSize] = "";
    EXPECT_EQ(1, do_record(reason)) << reason;
    return parse(pvtest::read_file(rec_file()));
  }
  /// Checks that every value reads back as read_back() says.
  void check(const std::vector<std::string>& values) {
    const Parsed p = store(values);
    ASSERT_EQ(1u, p.records.size());
    EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
    const StoredRecord& r = p.records[0];
    EXPECT_TRUE(r.has_time);
    size_t k = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      if (values[i].substr(0, values[i].find('\0')).empty()) continue;  // not stored
      const std::string want = read_back(values[i]);
      ASSERT_LT(k, r.count);
      // Appended rather than "literal" + string, on which g++ 12 at -O3 gives a
      // false -Wrestrict warning.
      EXPECT_EQ(std::string("f").append(std::to_string(i)), r.fields[k].name);
      EXPECT_EQ(want, r.fields[k].value) << "value " << i;
      ++k;
    }
    EXPECT_EQ(k, r.count);
  }
};

TEST_F(RoundTrip, ValuesComeBackUpToTheDocumentedDifferences) {
  struct Row {
    const char* name;
    std::string value;
    std::string want;  // what the exporter gives
  };
  const std::string closing = kEnd.substr(0, kEnd.size() - 1);
  const Row rows[] = {
      {"single line with a colon", "a: b", "a: b"},
      {"CR LF", "a\r\nb", "a\nb"},
      {"lone LF and lone CR", "a\nb\rc", "a\nb\nc"},
      {"one line end at the end is gone", "a\r\n", "a"},
      {"only the last one", "a\n\n", "a\n"},
      {"only a line break", "\n", ""},
      {"empty lines inside stay", "a\r\n\r\nb", "a\n\nb"},
      {"lines beginning with dashes", "x\n--\n--EOR--\n-- sig", "x\n--\n--EOR--\n-- sig"},
      {"a line beginning +-- loses its plus", "x\n+--y\n+x", "x\n--y\n+x"},
      {"single line +-- is kept", "+--y", "+--y"},
      {"the markers as single-line values", "--MULTI-LINE-FIELD--", "--MULTI-LINE-FIELD--"},
      {"the closing marker alone", "--EOR--", "--EOR--"},
      {"closing line text on one line", closing, closing},
      {"closing line text inside a block", "a\n" + closing + "\nb", "a\n" + closing + "\nb"},
      {"time line text inside a block", "a\n" + kT1.substr(0, kT1.size() - 1) + "\nb",
       "a\n" + kT1.substr(0, kT1.size() - 1) + "\nb"},
      {"time line text ending a block line", "a\nsee " + kT1 + "b", "a\nsee " + kT1 + "b"},
      {"time line text ending a single line", "see " + kT1.substr(0, kT1.size() - 1),
       "see " + kT1.substr(0, kT1.size() - 1)},
      {"NUL cuts the value", std::string("ab\0cd", 5), "ab"},
      {"long line with LF ends", std::string(5000, 'a') + "\n" + std::string(3000, 'b'),
       std::string(5000, 'a') + "\n" + std::string(3000, 'b')},
      {"long line with CR ends", std::string(5000, 'a') + "\r" + std::string(3000, 'b') + "\r",
       std::string(5000, 'a') + "\n" + std::string(3000, 'b')},
      {"long single line", std::string(100000, 'z'), std::string(100000, 'z')},
      {"multi-line value past 31999 characters", std::string(40000, 'a') + "\r\n--" + std::string(9000, 'b'),
       std::string(40000, 'a') + "\n--" + std::string(9000, 'b')},
      {"UTF-8 is kept", "gr\xC3\xBC\xC3\x9F\n\xE2\x82\xAC \xF0\x9F\x98\x80",
       "gr\xC3\xBC\xC3\x9F\n\xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"tabs and other controls are kept", "a\tb\x01\x7F", "a\tb\x01\x7F"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.want, read_back(row.value));  // the model itself
    check({row.value, "tail"});
  }
}

TEST_F(RoundTrip, NonUtf8BytesBecomeReplacementCharactersAndAreReported) {
  struct Row {
    const char* name;
    std::string value;
    std::string want;
  };
  const Row rows[] = {
      {"a lone byte",
       "a\xFF"
       "b",
       "a" + kFffd + "b"},
      {"a cut sequence is one part",
       "a\xE2\x82"
       "b",
       "a" + kFffd + "b"},
      {"an overlong form", "\xC0\xAF", kFffd + kFffd},
      {"a surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"Latin-1 in a multi-line value", "caf\xE9\r\nna\xEFve", "caf" + kFffd + "\nna" + kFffd + "ve"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Parsed p = store({"ok", row.value, "after"});
    ASSERT_EQ(1u, p.records.size());
    ASSERT_EQ(3u, p.records[0].count);
    EXPECT_EQ(row.want, p.records[0].fields[1].value);
    EXPECT_EQ("after", p.records[0].fields[2].value);
    ASSERT_EQ(1u, p.warnings.size());
    EXPECT_EQ(
        "1: damaged record: bytes that are not UTF-8 (each part written as U+FFFD) in the value of f1 from line 3",
        p.warnings[0]);
  }
}

TEST_F(RoundTrip, RandomValues) {
  // Values built from the pieces that matter to the framing, in random
  // order and number, seeded so that a failure repeats.
  const std::string closing = kEnd.substr(0, kEnd.size() - 1);
  const std::vector<std::string> pieces = {
      "a",
      "b c",
      "\r\n",
      "\n",
      "\r",
      "\r\r\n",
      "--",
      "+--",
      "+",
      "-",
      "x-time: ",
      kT1,
      closing,
      "--EOR--",
      "--MULTI-LINE-FIELD--",
      ": ",
      std::string(1, '\0'),
      std::string(1200, 'L'),
      "\xC3\xA9",
      "\t",
      "\"",
      ",",
  };
  std::mt19937 rng(18);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> values(3);
    for (std::string& v : values) {
      const int n = static_cast<int>(rng() % 12);
      for (int i = 0; i < n; ++i) v += pieces[rng() % pieces.size()];
    }
    SCOPED_TRACE("round " + std::to_string(round));
    check(values);
    if (HasFatalFailure()) return;
  }
}

// ---------------------------------------------------------------------------
// Damaged files

TEST(RecordParser, DamagedFilesAreReadAsFarAsTheyCanBe) {
  const std::string ok2 = kT2 + "b: 2\n" + kEnd;  // a good record after the damage
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> records;
    std::vector<std::string> warnings;  // "<line>: " and the start of the text
  };
  const std::string t1 = kT1.substr(0, kT1.size() - 1);
  const std::string zeros(300, '\0');
  const Row rows[] = {
      {"whole records", kT1 + "a: 1\n" + kEnd + ok2, {"1 1766082893 a=1", "4 1766082894 b=2"}, {}},
      {"empty file", "", {}, {}},
      {"no closing line",
       kT1 + "a: 1\n" + ok2,
       {"1 1766082893 a=1", "3 1766082894 b=2"},
       {"1: damaged record: no closing line before line 3"}},
      {"cut after a whole line",
       kT1 + "a: 1\n",
       {"1 1766082893 a=1"},
       {"1: damaged record: the file ends before the record's closing line"}},
      {"cut inside a value at the end",
       kT1 + "a: 1\nb: 2",
       {"1 1766082893 a=1|b=2"},
       {"1: damaged record: the file ends inside line 3; the file ends before"}},
      {"cut inside a block at the end",
       kT1 + "m: --MULTI-LINE-FIELD--\r\nx\r\ny",
       {"1 1766082893 m=x\ny"},
       {"1: damaged record: the file ends inside line 4; the file ends inside the multi-line value of m"}},
      {"cut inside the closing line at the end",
       kT1 + "a: 1\n--RECORD-END",
       {"1 1766082893 a=1"},
       {"1: damaged record: the file ends inside line 3; line 3 is not a field line"}},
      {"closing line without its LF",
       kT1 + "a: 1\n" + kEnd.substr(0, kEnd.size() - 1),
       {"1 1766082893 a=1"},
       {"1: damaged record: the file ends inside line 3"}},
      {"cut inside the time line, next glued on",
       "x-time: 17660" + ok2,
       {"1 -", "1 1766082894 b=2"},
       {"1: damaged record: the time line is cut in line 1"}},
      {"cut inside a name, next glued on",
       kT1 + "ema" + ok2,
       {"1 1766082893", "2 1766082894 b=2"},
       {"1: damaged record: the record is cut in line 2"}},
      {"cut inside a block line, next glued on",
       kT1 + "m: --MULTI-LINE-FIELD--\r\nab" + ok2,
       {"1 1766082893 m=ab", "3 1766082894 b=2"},
       {"1: damaged record: the record is cut in line 3"}},
      {"cut between CR and LF in a block",
       kT1 + "m: --MULTI-LINE-FIELD--\r\nab\r" + ok2,
       {"1 1766082893 m=ab", "3 1766082894 b=2"},
       {"1: damaged record: the record is cut in line 3"}},
      {"cut after a block line, next at a line start",
       kT1 + "m: --MULTI-LINE-FIELD--\r\nab\r\n" + ok2,
       {"1 1766082893 m=ab", "4 1766082894 b=2"},
       {"1: damaged record: the multi-line value of m has no closing marker before line 4; no closing line"}},
      {"cut inside the closing line, next glued on",
       kT1 + "a: 1\n--RECORD-EN" + ok2,
       {"1 1766082893 a=1", "3 1766082894 b=2"},
       {"1: damaged record: the record is cut in line 3"}},
      {"cut inside a value, the next repeats its names",
       kT1 + "b: 1\nc: Jo" + ok2,
       {"1 1766082893 b=1|c=Jo", "3 1766082894 b=2"},
       {"1: damaged record: the record is cut in line 3 (the next record is glued to a value)"}},
      {"a value ending in time text without a repeat stays",
       kT1 + "c: Jo " + t1 + "\nb: 2\n" + kEnd,
       {"1 1766082893 c=Jo " + t1 + "|b=2"},
       {}},
      {"zeros a crash left, then a record",
       kT1 + "a: 1\n" + kEnd + zeros + ok2,
       {"1 1766082893 a=1", "4 1766082894 b=2"},
       {"4: line 4 is not part of any record; skipped"}},
      {"stray lines between records",
       kT1 + kEnd + "junk\n\n" + ok2,
       {"1 1766082893", "5 1766082894 b=2"},
       {"3: lines 3-4 are not part of any record; skipped"}},
      {"no time line",
       "a: 1\n" + kEnd + ok2,
       {"1 - a=1", "3 1766082894 b=2"},
       {"1: damaged record: the record has no time line"}},
      {"malformed time line",
       "x-time: soon\na: 1\n" + kEnd,
       {"1 - a=1"},
       {"1: damaged record: the time line is malformed in line 1"}},
      {"a line that is not a field line",
       kT1 + "a: 1\nnonsense\nb: 2\n" + kEnd,
       {"1 1766082893 a=1|b=2"},
       {"1: damaged record: line 3 is not a field line; skipped"}},
      {"block line without CR LF",
       kT1 + "m: --MULTI-LINE-FIELD--\r\nx\ny\r\n--EOR--\n" + kEnd,
       {"1 1766082893 m=x\ny"},
       {"1: damaged record: line 3 of the multi-line value of m does not end with CR LF"}},
      {"a name stored twice, same value", kT1 + "a: 1\na: 1\n" + kEnd, {"1 1766082893 a=1"}, {}},
      {"a name stored twice, another value",
       kT1 + "a: 1\na: 2\n" + kEnd,
       {"1 1766082893 a=1"},
       {"1: damaged record: the name a in line 3 was stored before with another value; the first is kept"}},
      {"a field called x-time is a field", kT1 + "x-time: soon\n" + kEnd, {"1 1766082893 x-time=soon"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::pair<long long, long long>> whole = ranges(parse(row.text));
    for (size_t piece : {0, 1, 7}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      const Parsed p = parse(row.text, piece);
      EXPECT_EQ(row.records, shown(p));
      // Each record's bytes, the same however the text came, in file order
      // and apart from each other.
      const auto r = ranges(p);
      EXPECT_EQ(whole, r);
      long long last = 0;
      for (const auto& [start, end] : r) {
        EXPECT_LE(last, start);
        EXPECT_LE(start, end);
        last = end;
      }
      EXPECT_LE(last, static_cast<long long>(row.text.size()));
      ASSERT_EQ(row.warnings.size(), p.warnings.size()) << (p.warnings.empty() ? "" : p.warnings[0]);
      for (size_t i = 0; i < row.warnings.size(); ++i) {
        EXPECT_EQ(row.warnings[i], p.warnings[i].substr(0, row.warnings[i].size()));
      }
      EXPECT_EQ(!row.warnings.empty(), p.damaged);
    }
  }
}

TEST(RecordParser, NothingAfterGarbageIsLost) {
  // Whatever precedes it, a whole record after a line end is read whole.
  const std::string good = kT2 + "a: 1\nm: --MULTI-LINE-FIELD--\r\nx\r\n+--y\r\n--EOR--\n" + kEnd;
  std::mt19937 rng(7);
  const std::vector<std::string> bits = {
      "x-time: ", "a: ", "m: --MULTI-LINE-FIELD--\r", "\r",  "\n", "--EOR--", kEnd, kT1, "--",
      "+--",      "z",   std::string(1, '\0'),        "\xFF"};
  for (int round = 0; round < 500; ++round) {
    std::string garbage;
    const int n = static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) garbage += bits[rng() % bits.size()];
    const Parsed p = parse(garbage + "\n" + good);
    ASSERT_FALSE(p.records.empty());
    const StoredRecord& r = p.records.back();
    SCOPED_TRACE(garbage);
    EXPECT_EQ("1766082894 a=1|m=x\n--y", show(r).substr(show(r).find(' ') + 1));
  }
}

// The bytes a record was read from: a whole record runs from its time
// line through its closing line; one cut off ends where the next one,
// glued on, starts; what belongs to no record lies between the ranges. So
// a rewrite that copies some ranges and every gap keeps the rest byte for
// byte.
TEST(RecordParser, EachRecordKnowsItsBytes) {
  const std::string a = kT1 + "a: 1\nm: --MULTI-LINE-FIELD--\r\nx\r\n--EOR--\n" + kEnd;
  const std::string b = kT2 + "b: 2\n" + kEnd;
  const long long la = static_cast<long long>(a.size()), lb = static_cast<long long>(b.size());
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::pair<long long, long long>> want;
  };
  const long long cut = static_cast<long long>((kT1 + "b: 1\nc: Jo").size());
  const Row rows[] = {
      {"two whole records", a + b, {{0, la}, {la, la + lb}}},
      {"stray lines between them", a + "junk\n\n" + b, {{0, la}, {la + 6, la + 6 + lb}}},
      {"a record cut inside a value, the next glued on", kT1 + "b: 1\nc: Jo" + b, {{0, cut}, {cut, cut + lb}}},
      {"a record cut at the end", a + kT2 + "b: 2", {{0, la}, {la, la + static_cast<long long>(kT2.size()) + 4}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (size_t piece : {0, 1, 5}) EXPECT_EQ(row.want, ranges(parse(row.text, piece)));
  }
}

TEST(RecordParser, LongStrayRunsAreReadThrough) {
  // Megabytes of zeros (what a crash can leave) without a line end, then a
  // record glued on, and a long stray line that holds nothing.
  const std::string good = kT2 + "a: 1\n" + kEnd;
  const std::string text = kT1 + kEnd + std::string(5 << 20, '\0') + good + std::string(3 << 20, 'z') + "\n" + good;
  const Parsed p = parse(text, 65536);
  EXPECT_EQ((std::vector<std::string>{"1 1766082893", "3 1766082894 a=1", "7 1766082894 a=1"}), shown(p));
  // The record glued to the zeros starts after them, though only their
  // end was kept while they were read.
  const long long first = static_cast<long long>((kT1 + kEnd).size()), g = static_cast<long long>(good.size());
  const long long second = first + (5 << 20);
  const long long third = second + g + (3 << 20) + 1;
  EXPECT_EQ((std::vector<std::pair<long long, long long>>{{0, first}, {second, second + g}, {third, third + g}}),
            ranges(p));
  EXPECT_EQ((std::vector<std::string>{"3: line 3 is not part of any record; skipped",
                                      "6: line 6 is not part of any record; skipped"}),
            p.warnings);
}

// ---------------------------------------------------------------------------
// Writers

std::string write(ExportFormat f, const std::string& text, const std::vector<std::string>* columns = nullptr,
                  ExportCells cells = kExportCsvSafe) {
  std::string out;
  ExportWriter w(
      f,
      [&out](std::string_view s) {
        out.append(s);
        return true;
      },
      cells);
  std::vector<std::string> names;
  bool routes = false;
  if (f == ExportFormat::kCsv) {
    RecordParser first(
        [&names, &routes](const StoredRecord& r) {
          export_names(r, &names);
          routes = routes || !r.route.empty();
        },
        [](long, const std::string&) {});
    first.feed(text);
    first.finish();
    w.set_columns(columns ? *columns : names, routes);
  }
  w.begin();
  RecordParser p([&w](const StoredRecord& r) { w.record(r); }, [](long, const std::string&) {});
  p.feed(text);
  p.finish();
  w.end();
  return out;
}

TEST(ExportWriter, CsvQuotesWhatItMustAndOrdersColumnsByFirstAppearance) {
  const std::string text = kT1 + "name: Jo\nnote: a,b\n" + kEnd + kT2 + "quote: say \"hi\"\nname: Al\n" + kEnd +
                           "a: 1\nm: --MULTI-LINE-FIELD--\r\nx\r\ny\r\n--EOR--\n" + kEnd;
  EXPECT_EQ(
      "time,name,note,quote,a,m\r\n"
      "2025-12-18T18:34:53Z,Jo,\"a,b\",,,\r\n"
      "2025-12-18T18:34:54Z,Al,,\"say \"\"hi\"\"\",,\r\n"
      ",,,,1,\"x\ny\"\r\n",
      write(ExportFormat::kCsv, text));
  EXPECT_EQ("time\r\n", write(ExportFormat::kCsv, ""));
  // A column name that needs quoting, and the field called time.
  EXPECT_EQ("time,\"a\"\"b\",_time,__time\r\n2025-12-18T18:34:53Z,1,2,3\r\n",
            write(ExportFormat::kCsv, kT1 + "a\"b: 1\ntime: 2\n_time: 3\n" + kEnd));
}

TEST(ExportWriter, CsvCellsThatASpreadsheetWouldRunGetAQuoteMark) {
  struct Row {
    const char* name;
    std::string stored;  // the record's line for field v (after "v: ")
    std::string safe;    // the cell as exported by default
  } rows[] = {
      {"formula", "=HYPERLINK(\"http://x.example\",\"go\")", "\"'=HYPERLINK(\"\"http://x.example\"\",\"\"go\"\")\""},
      {"DDE", "=cmd|' /C calc'!A0", "'=cmd|' /C calc'!A0"},
      {"plus", "+1+2", "'+1+2"},
      {"minus", "-1", "'-1"},
      {"at", "@SUM(A1:A2)", "'@SUM(A1:A2)"},
      {"tab", "\t=1", "'\t=1"},
      {"quoted for its comma", "=1,2", "\"'=1,2\""},
      {"multi-line, first line empty", "--MULTI-LINE-FIELD--\r\n\r\n=1\r\n--EOR--", "\"'\n=1\""},
      {"multi-line, first line a formula", "--MULTI-LINE-FIELD--\r\n=1\r\nx\r\n--EOR--", "\"'=1\nx\""},
      {"plus and dashes", "+--x", "'+--x"},
      {"inside only", "a=b-c", "a=b-c"},
      {"blank first", " =1", " =1"},
      {"quote mark already", "'=1", "'=1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = kT1 + "v: " + row.stored + "\n" + kEnd;
    EXPECT_EQ("time,v\r\n2025-12-18T18:34:53Z," + row.safe + "\r\n", write(ExportFormat::kCsv, text));
    // --raw: the value as a plain CSV writer gives it.
    std::string value;
    RecordParser p([&value](const StoredRecord& r) { value = r.fields[0].value; }, [](long, const std::string&) {});
    p.feed(text);
    p.finish();
    std::string cell = value;
    if (value.find_first_of(",\"\r\n") != std::string::npos) {
      cell = "\"";
      for (char c : value) cell += c == '"' ? std::string("\"\"") : std::string(1, c);
      cell += "\"";
    }
    EXPECT_EQ("time,v\r\n2025-12-18T18:34:53Z," + cell + "\r\n",
              write(ExportFormat::kCsv, text, nullptr, kExportCsvRaw));
    // JSON keeps the value exactly, whatever the cells' rule.
    std::string json = "{\"time\":\"2025-12-18T18:34:53Z\",\"v\":";
    json_string(value, &json);
    EXPECT_EQ(json + "}\n", write(ExportFormat::kJsonl, text));
  }
  // Column names too: a field named so is text in the header row.
  EXPECT_EQ("time,'=x,'-y\r\n2025-12-18T18:34:53Z,1,2\r\n", write(ExportFormat::kCsv, kT1 + "=x: 1\n-y: 2\n" + kEnd));
  EXPECT_EQ("time,=x,-y\r\n2025-12-18T18:34:53Z,1,2\r\n",
            write(ExportFormat::kCsv, kT1 + "=x: 1\n-y: 2\n" + kEnd, nullptr, kExportCsvRaw));
}

TEST(ExportWriter, JsonEscapesAndKeepsRecordOrder) {
  const std::string text = kT1 + "b: q\"\\/\x01\x1F\x7F\xC3\xA9\tz\nm: --MULTI-LINE-FIELD--\r\nx\r\ny\r\n--EOR--\n" +
                           kEnd + "time: 5\n" + kEnd;
  EXPECT_EQ(
      "[\n"
      // DEL is written \u007f, as the answers write it (one escaper).
      "{\"time\":\"2025-12-18T18:34:53Z\",\"b\":\"q\\\"\\\\/\\u0001\\u001f\\u007f\xC3\xA9\\tz\",\"m\":\"x\\ny\"},\n"
      "{\"time\":null,\"_time\":\"5\"}\n"
      "]\n",
      write(ExportFormat::kJson, text));
  EXPECT_EQ("[]\n", write(ExportFormat::kJson, ""));
  EXPECT_EQ("{\"time\":\"2025-12-18T18:34:53Z\"}\n{\"time\":\"2025-12-18T18:34:54Z\",\"a\":\"1\"}\n",
            write(ExportFormat::kJsonl, kT1 + kEnd + kT2 + "a: 1\n" + kEnd));
  EXPECT_EQ("", write(ExportFormat::kJsonl, ""));
}

// The route line is the record's own: written after the time line when a
// route fired, read back as the record's route (never as a field), and
// exported as x-route.
TEST_F(RoundTrip, TheRouteLineIsTheRecordsOwn) {
  cfg_.store_fields = {"topic", "email"};
  cfg_.routes = {"topic Sales sales@example.org", "topic sales second@example.org"};
  form("topic=sales&email=a%40b.example");
  char reason[kReasonSize] = "";
  ASSERT_EQ(1, do_record(reason)) << reason;
  const std::string text = pvtest::read_file(rec_file());
  const size_t eol = text.find('\n');
  EXPECT_EQ("x-route: topic=Sales, topic=sales\ntopic: sales\nemail: a@b.example\n" + kEnd, text.substr(eol + 1));
  Parsed p = parse(text);
  ASSERT_EQ(1u, p.records.size());
  EXPECT_TRUE(p.warnings.empty());
  EXPECT_EQ("topic=Sales, topic=sales", p.records[0].route);
  EXPECT_EQ(2u, p.records[0].count);
  // No route fired: no line.
  form("topic=Other");
  unlink(rec_file().c_str());
  ASSERT_EQ(1, do_record(reason)) << reason;
  EXPECT_EQ(std::string::npos, pvtest::read_file(rec_file()).find("x-route"));
}

TEST(RecordParser, OnlyTheLineBeforeTheFieldsIsTheRoute) {
  // A stored field called x-route in an older file, after the first field,
  // stays a field; one before them is taken as the route. Every piece size.
  const std::string text = kT1 + "x-route: topic=Sales\ntopic: Sales\n" + kEnd + kT2 + "a: 1\nx-route: typed\n" + kEnd;
  for (size_t piece : {size_t(0), size_t(1), size_t(7)}) {
    SCOPED_TRACE(piece);
    Parsed p = parse(text, piece);
    ASSERT_EQ(2u, p.records.size());
    EXPECT_EQ("topic=Sales", p.records[0].route);
    EXPECT_EQ("1 1766082893 topic=Sales", show(p.records[0]));
    EXPECT_EQ("", p.records[1].route);
    EXPECT_EQ("5 1766082894 a=1|x-route=typed", show(p.records[1]));
    EXPECT_TRUE(p.warnings.empty());
  }
}

TEST(ExportWriter, RoutesAreAColumnAfterTheTime) {
  const std::string text = kT1 + "x-route: topic=Sales\nname: Jo\n" + kEnd + kT2 + "name: Al\n" + kEnd;
  EXPECT_EQ("time,x-route,name\r\n2025-12-18T18:34:53Z,topic=Sales,Jo\r\n2025-12-18T18:34:54Z,,Al\r\n",
            write(ExportFormat::kCsv, text));
  EXPECT_EQ(
      "{\"time\":\"2025-12-18T18:34:53Z\",\"x-route\":\"topic=Sales\",\"name\":\"Jo\"}\n"
      "{\"time\":\"2025-12-18T18:34:54Z\",\"name\":\"Al\"}\n",
      write(ExportFormat::kJsonl, text));
  // Without any route the columns are as they always were.
  EXPECT_EQ("time,name\r\n2025-12-18T18:34:54Z,Al\r\n", write(ExportFormat::kCsv, kT2 + "name: Al\n" + kEnd));
}

TEST(ExportWriter, TimesAreUtcWhateverTheTimeText) {
  // The seconds count is the time; the ctime text is local and is not read.
  const std::string text = "x-time: 0 Thu Jan  1 01:00:00 1970\n" + kEnd + "x-time: -1 \n" + kEnd +
                           "x-time: 951782400 Tue Feb 29 00:00:00 2000\n" + kEnd + "x-time: 253402300799 \n" + kEnd +
                           "x-time: -62167219200 \n" + kEnd + "x-time: 253402300800 \n" + kEnd;
  EXPECT_EQ(
      "{\"time\":\"1970-01-01T00:00:00Z\"}\n{\"time\":\"1969-12-31T23:59:59Z\"}\n"
      "{\"time\":\"2000-02-29T00:00:00Z\"}\n{\"time\":\"9999-12-31T23:59:59Z\"}\n"
      "{\"time\":\"0000-01-01T00:00:00Z\"}\n{\"time\":null}\n",
      write(ExportFormat::kJsonl, text));
  const Parsed p = parse("x-time: 253402300800 \n" + kEnd);
  ASSERT_EQ(1u, p.warnings.size());
  EXPECT_EQ("1: damaged record: the time is out of range in line 1", p.warnings[0]);
  // Every day of four centuries against the C library's calendar.
  std::string many;
  for (long long t = -2208988800LL; t < 10413792000LL; t += 86400 + 3671)
    many += "x-time: " + std::to_string(t) + " \n" + kEnd;
  const std::string got = write(ExportFormat::kJsonl, many);
  std::string want;
  for (long long t = -2208988800LL; t < 10413792000LL; t += 86400 + 3671) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm;
    gmtime_r(&tt, &tm);
    char b[64];
    strftime(b, sizeof b, "{\"time\":\"%Y-%m-%dT%H:%M:%SZ\"}\n", &tm);
    want += b;
  }
  EXPECT_EQ(want, got);
}

TEST(ExportWriter, OutputIsHandedOverInPiecesAndAFailedSinkStops) {
  std::string big;
  for (int i = 0; i < 3000; ++i) big += kT1 + "v: " + std::string(1000, 'v') + "\n" + kEnd;
  size_t calls = 0, bytes = 0;
  ExportWriter w(ExportFormat::kJsonl, [&](std::string_view s) {
    ++calls;
    bytes += s.size();
    return calls < 2;
  });
  w.begin();
  RecordParser p([&w](const StoredRecord& r) { w.record(r); }, [](long, const std::string&) {});
  p.feed(big);
  p.finish();
  EXPECT_FALSE(w.end());
  EXPECT_EQ(2u, calls);  // nothing after the failure
  EXPECT_GE(bytes, size_t{1} << 20);
}

TEST(ExportFormat, Words) {
  ExportFormat f;
  EXPECT_TRUE(export_format("csv", &f));
  EXPECT_EQ(ExportFormat::kCsv, f);
  EXPECT_TRUE(export_format("json", &f));
  EXPECT_EQ(ExportFormat::kJson, f);
  EXPECT_TRUE(export_format("jsonl", &f));
  EXPECT_EQ(ExportFormat::kJsonl, f);
  EXPECT_FALSE(export_format("CSV", &f));
  EXPECT_FALSE(export_format("", &f));
}

TEST(ExportWriter, ValidUtf8Out) {
  // Whatever bytes a damaged file holds, the output is UTF-8.
  std::string text = kT1 + "a\xFF: \xC3\x28\xE0\x80\xF8\n" + kEnd;
  for (ExportFormat f : {ExportFormat::kCsv, ExportFormat::kJson}) EXPECT_TRUE(valid_utf8(write(f, text)));
}

// ---------------------------------------------------------------------------
// Uploaded files

const std::string kSha = "0a77c12246998e9ccf5484223f4f4e3643688272b42224395864f9bc3b56003c";

std::string record_of(const Submission& s) {
  RecordText t;
  EXPECT_TRUE(record_text(s, &t));
  return std::string(t.data(), t.size());
}

// The writer's file lines, one per file between the time line and the
// fields, and the reader's: each the record's own, never a field.
TEST(RecordFiles, WrittenAndReadBack) {
  Submission s;
  s.time = 1766082893;
  s.files = {{"cv", "20251218-183453-4242-1.pdf", 48213, kSha, "My CV 2025 (final).pdf"},
             {"photos", "20251218-183453-4242-2.jpg", 0, kSha, "Gr\xC3\xBC\xC3\x9F\r\nx-time: 1 Thu.jpg"}};
  s.fields = {{"email", "a@b.example"}, {"x-file", "a value under an old name"}};
  const std::string rec = record_of(s);
  const std::string lines = rec.substr(rec.find('\n') + 1);
  EXPECT_EQ(lines, "x-file: cv stored=20251218-183453-4242-1.pdf size=48213 sha256=" + kSha +
                       " name=My CV 2025 (final).pdf\n"
                       "x-file: photos stored=20251218-183453-4242-2.jpg size=0 sha256=" +
                       kSha +
                       " name=Gr\xC3\xBC\xC3\x9F  x-time: 1 Thu.jpg\n"  // a control character as a blank
                       "email: a@b.example\nx-file: a value under an old name\n" +
                       kEnd);
  const Parsed p = parse(rec + rec, 7);
  ASSERT_EQ(p.records.size(), 2u);
  EXPECT_TRUE(p.warnings.empty()) << p.warnings[0];
  for (const StoredRecord& r : p.records) {
    ASSERT_EQ(r.files.size(), 2u);
    EXPECT_EQ(r.files[0].field, "cv");
    EXPECT_EQ(r.files[0].stored, "20251218-183453-4242-1.pdf");
    EXPECT_EQ(r.files[0].size, 48213);
    EXPECT_EQ(r.files[0].sha256, kSha);
    EXPECT_EQ(r.files[0].name, "My CV 2025 (final).pdf");
    EXPECT_EQ(r.files[1].name, "Gr\xC3\xBC\xC3\x9F  x-time: 1 Thu.jpg");
    // A field stored under the word before this program kept it stays a
    // field: it comes after the first field.
    EXPECT_EQ(show(r).substr(show(r).find(' ', 2)), " email=a@b.example|x-file=a value under an old name");
  }
}

// Only a line of exactly the writer's shape, before the first field, is a
// file; any other is read as it always was.
TEST(RecordFiles, OnlyTheWritersShapeIsAFile) {
  const std::string good = "x-file: cv stored=s.pdf size=12 sha256=" + kSha + " name=a.pdf";
  const struct {
    const char* name;
    std::string line;
    bool file;
  } rows[] = {
      {"the shape", good, true},
      {"an empty name", "x-file: cv stored=s.pdf size=12 sha256=" + kSha + " name=", true},
      {"no size", "x-file: cv stored=s.pdf sha256=" + kSha + " name=a.pdf", false},
      {"a size with a sign", "x-file: cv stored=s.pdf size=-12 sha256=" + kSha + " name=a.pdf", false},
      {"a short hash", "x-file: cv stored=s.pdf size=12 sha256=" + kSha.substr(1) + " name=a.pdf", false},
      {"an upper-case hash", "x-file: cv stored=s.pdf size=12 sha256=" + std::string(64, 'A') + " name=a.pdf", false},
      {"no name", "x-file: cv stored=s.pdf size=12 sha256=" + kSha, false},
      {"no field", "x-file:  stored=s.pdf size=12 sha256=" + kSha + " name=a.pdf", false},
      {"a visitor's text", "x-file: see attached", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Parsed p = parse(kT1 + row.line + "\nemail: e\n" + kEnd);
    ASSERT_EQ(p.records.size(), 1u);
    EXPECT_EQ(p.records[0].files.size(), row.file ? 1u : 0u);
    EXPECT_EQ(p.records[0].fields.size(), row.file ? 1u : 2u);
    EXPECT_FALSE(p.damaged);
  }
  // After a field it is a field of that name, whatever its shape.
  const Parsed p = parse(kT1 + "email: e\n" + good + "\n" + kEnd);
  ASSERT_EQ(p.records.size(), 1u);
  EXPECT_TRUE(p.records[0].files.empty());
  EXPECT_EQ(show(p.records[0]), "1 1766082893 email=e|x-file=" + good.substr(8));
  // Bytes that are not UTF-8 in a name are replaced and reported.
  const Parsed bad = parse(kT1 + "x-file: cv stored=s.pdf size=1 sha256=" + kSha + " name=caf\xE9.pdf\n" + kEnd);
  ASSERT_EQ(bad.records.size(), 1u);
  ASSERT_EQ(bad.records[0].files.size(), 1u);
  EXPECT_EQ(bad.records[0].files[0].name, "caf" + kFffd + ".pdf");
  EXPECT_TRUE(bad.damaged);
}

TEST(ExportWriter, FilesInEveryFormat) {
  const std::string f1 = "x-file: cv stored=1-1.pdf size=48213 sha256=" + kSha + " name=My CV, \"final\".pdf\n";
  const std::string f2 = "x-file: photos stored=1-2.jpg size=10 sha256=" + kSha + " name=a.jpg\n";
  const std::string f3 = "x-file: photos stored=1-3.png size=20 sha256=" + kSha + " name=b.png\n";
  const std::string text =
      kT1 + f1 + f2 + f3 + "email: a@b.example\nfiles: typed\n" + kEnd + kT2 + "email: c@d.example\n" + kEnd;
  EXPECT_EQ(
      "time,email,files,cv (file),photos (file)\r\n"
      "2025-12-18T18:34:53Z,a@b.example,typed,\"My CV, \"\"final\"\".pdf (48213 bytes, stored as 1-1.pdf)\","
      "\"a.jpg (10 bytes, stored as 1-2.jpg)\nb.png (20 bytes, stored as 1-3.png)\"\r\n"
      "2025-12-18T18:34:54Z,c@d.example,,,\r\n",
      write(ExportFormat::kCsv, text));
  EXPECT_EQ(
      "{\"time\":\"2025-12-18T18:34:53Z\",\"email\":\"a@b.example\",\"_files\":\"typed\",\"files\":["
      "{\"field\":\"cv\",\"name\":\"My CV, \\\"final\\\".pdf\",\"stored\":\"1-1.pdf\",\"size\":48213,\"sha256\":\"" +
          kSha +
          "\"},"
          "{\"field\":\"photos\",\"name\":\"a.jpg\",\"stored\":\"1-2.jpg\",\"size\":10,\"sha256\":\"" +
          kSha +
          "\"},"
          "{\"field\":\"photos\",\"name\":\"b.png\",\"stored\":\"1-3.png\",\"size\":20,\"sha256\":\"" +
          kSha +
          "\"}]}\n"
          "{\"time\":\"2025-12-18T18:34:54Z\",\"email\":\"c@d.example\"}\n",
      write(ExportFormat::kJsonl, text));
}

}  // namespace
