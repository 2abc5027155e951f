// Unit tests of the application stages: the required-field check, the
// multi-line value encoding, the record file and the helpers of the driver.
// Each test builds the configuration it relies on and decodes a fresh form
// (app_fixture.h).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "cgilib.h"
#include "config.h"
#include "lib.h"
#include "lprintf.h"
#include "postvane.h"
#include "record.h"
#include "run.h"
#include "store.h"
#include "testutil.h"

namespace {

using Stages = pvtest::AppTest;

// ---------------------------------------------------------------------------
// do_required

TEST_F(Stages, RequiredFields) {
  struct Row {
    const char* name;
    const char* required;
    const char* body;
    int result;
    const char* reason;
  };
  const Row rows[] = {
      {"all present", "email,message", "email=a%40b&message=hi", 1, ""},
      {"empty value names the field", "email,message", "email=a%40b&message=", 0,
       "Required field (message) missing or blank"},
      {"first missing field wins", "email message", "x=1", 0, "Required field (email) missing or blank"},
      {"comma and blank between names, no empty name", "email, message", "email=a%40b&message=b", 1, ""},
      {"runs of separators and tabs", ",\t email ,,\tmessage ,", "email=a%40b", 0,
       "Required field (message) missing or blank"},
      // White space alone is nothing typed: missing, as the reason says.
      {"blanks only", "message", "message=+++", 0, "Required field (message) missing or blank"},
      {"tabs and line ends only", "message", "message=%09%0D%0A%09", 0, "Required field (message) missing or blank"},
      {"no-break, ideographic and zero-width spaces", "message", "message=%C2%A0%E3%80%80%E2%80%8B%E2%80%A8", 0,
       "Required field (message) missing or blank"},
      {"a no-break space in windows-1252", "message", "message=%A0+", 0, "Required field (message) missing or blank"},
      {"one character among blanks is a value", "message", "message=+.+", 1, ""},
      {"a letter after a no-break space is a value", "message", "message=%C2%A0x", 1, ""},
      {"names are case-sensitive", "Email", "email=a", 0, "Required field (Email) missing or blank"},
      // A value of one blank splits into no names at all.
      {"only separators require nothing", " ", "", 1, ""},
      // The field from_field names, when required, must hold an address.
      {"required address", "email,message", "email=a%40b.example&message=hi&from=x", 1, ""},
      {"required address that is none", "message,email", "email=a+b%40c&message=hi", 0,
       "Field (email) does not hold an e-mail address"},
      {"a missing field before it wins", "message,email", "email=nobody", 0,
       "Required field (message) missing or blank"},
      {"address not required: not checked", "message", "email=nobody&message=hi", 1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    cfg_.required = config_names(row.required);
    cfg_.from_field = "email";
    form(row.body);
    char reason[kReasonSize] = "";
    EXPECT_EQ(row.result, do_required(reason));
    if (row.result == 0) {
      EXPECT_STREQ(row.reason, reason);
    }
  }
}

TEST_F(Stages, RequiredFieldNameIsBoundedInReason) {
  std::string longname(1200, 'n');
  cfg_.required = {longname};
  form("x=1");
  char reason[kReasonSize];
  std::memset(reason, 'Z', sizeof reason);
  EXPECT_EQ(0, do_required(reason));
  // The reason is formatted into 999 bytes: 998 characters and the
  // terminator.
  EXPECT_EQ(998u, std::strlen(reason));
  EXPECT_EQ(0, std::strncmp(reason, "Required field (nnn", 19));
}

// ---------------------------------------------------------------------------
// washit

std::string wash(const std::string& in, int outsz = kWashSize) {
  std::vector<char> out(static_cast<size_t>(outsz), 'Z');
  const char* r = washit(in.c_str(), out.data(), outsz);
  return r;
}

TEST(Washit, Encodings) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::string ab = "--MULTI-LINE-FIELD--\r\na\r\nb\r\n--EOR--";
  const Row rows[] = {
      {"single line unchanged", "hello world", "hello world"},
      {"empty value unchanged", "", ""},
      {"CR LF", "a\r\nb", ab},
      {"trailing line break gives no empty line", "a\r\nb\r\n", ab},
      {"bare LF", "a\nb", ab},
      {"lone CR", "a\rb", ab},
      {"lone CR at the end", "a\rb\r", ab},
      {"empty line kept (CR LF)", "a\r\n\r\nb", "--MULTI-LINE-FIELD--\r\na\r\n\r\nb\r\n--EOR--"},
      {"empty line kept (LF)", "a\n\nb", "--MULTI-LINE-FIELD--\r\na\r\n\r\nb\r\n--EOR--"},
      {"only a line break", "\r\n", "--MULTI-LINE-FIELD--\r\n\r\n--EOR--"},
      {"only a lone LF", "\n", "--MULTI-LINE-FIELD--\r\n\r\n--EOR--"},
      {"line starting with two dashes gets a plus", "--x\r\ny", "--MULTI-LINE-FIELD--\r\n+--x\r\ny\r\n--EOR--"},
      {"markers inside a value are disarmed", "a\n--EOR--\n--MULTI-LINE-FIELD--",
       "--MULTI-LINE-FIELD--\r\na\r\n+--EOR--\r\n+--MULTI-LINE-FIELD--\r\n--EOR--"},
      {"one dash and blank-dash-dash unchanged", "-x\n --x", "--MULTI-LINE-FIELD--\r\n-x\r\n --x\r\n--EOR--"},
      {"two dashes alone", "--\n", "--MULTI-LINE-FIELD--\r\n+--\r\n--EOR--"},
      {"mixed endings", "a\r\nb\nc\rd", "--MULTI-LINE-FIELD--\r\na\r\nb\r\nc\r\nd\r\n--EOR--"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.want, wash(row.in));
  }
}

TEST(Washit, SingleLineIsReturnedItselfWhateverItsLength) {
  std::string big(100000, 'x');
  char out[kWashSize];
  EXPECT_EQ(big.c_str(), washit(big.c_str(), out, kWashSize));
  const char* small = "abc";
  EXPECT_EQ(small, washit(small, out, kWashSize));
}

TEST(Washit, InputIsNotChanged) {
  std::string in = "a\nb\rc\r\nd";
  std::string copy = in;
  char out[kWashSize];
  washit(in.c_str(), out, kWashSize);
  EXPECT_EQ(copy, in);
}

// A line break past what a small block holds still frames the value, so
// the text after it can't reach the record as lines of its own; the block
// is cut to its bound and still ends with its closing marker.
TEST(Washit, LineBreakAfterTheEncodedPartStillFrames) {
  std::string in(35000, 'x');
  in += "\n--RECORD-ENDS----------------------------------------\nforged: yes";
  std::string got = wash(in);
  ASSERT_EQ(31999u, got.size());
  EXPECT_EQ(0u, got.find("--MULTI-LINE-FIELD--\r\nxxx"));
  EXPECT_EQ("xxx\r\n--EOR--", got.substr(got.size() - 12));
  EXPECT_EQ(std::string::npos, got.find("RECORD-ENDS"));
  // The only line ends are the opening marker's and the last line's.
  EXPECT_EQ(21u, got.find('\n'));
  EXPECT_EQ(got.size() - 8, got.find('\n', 22));
  EXPECT_EQ(std::string::npos, got.find('\n', got.size() - 7));
}

TEST(Washit, CutBlocksKeepTheClosingMarker) {
  struct Row {
    const char* name;
    std::string in;
    int outsz;
    std::string want;
  };
  const std::string head = "--MULTI-LINE-FIELD--\r\n";
  const Row rows[] = {
      // 22 + "abcd\r\n" (6) + "--EOR--" (7) = 35 characters.
      {"exact fit", "abcd\nef", 36 + 4, head + "abcd\r\nef\r\n--EOR--"},
      {"second line cut", "abcd\nefgh", 36 + 4, head + "abcd\r\nef\r\n--EOR--"},
      {"first line cut", "abcdefgh\nx", 36, head + "abcd\r\n--EOR--"},
      {"no room for any text", "abcdefgh\nx", 32, head + "\r\n--EOR--"},
      {"plus line cut keeps its plus", "--abcdefgh\nx", 36, head + "+--a\r\n--EOR--"},
      {"plus line without room is dropped", "ab\n--cd", 32 + 4, head + "ab\r\n--EOR--"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string got = wash(row.in, row.outsz);
    EXPECT_EQ(row.want, got);
    EXPECT_LE(static_cast<int>(got.size()), row.outsz - 1);
  }
}

// A block sized by washit_size holds the whole value, however long: no
// line is lost past some fixed count of characters.
TEST(Washit, SizedBlockKeepsEveryLine) {
  const std::string long_lines = "a\n" + std::string(39998, 'b');
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "--line " + std::to_string(i) + "\r";
  for (const std::string& in : {long_lines, many, std::string("x\r\n"), std::string("\n\n")}) {
    const size_t need = washit_size(in.c_str());
    const std::string got = wash(in, static_cast<int>(need));
    EXPECT_EQ(need - 1, got.size());
    // Undo the framing: the lines come back, each whole.
    std::string lines = got.substr(22, got.size() - 22 - 7);
    std::string back;
    for (size_t p = 0; p < lines.size();) {
      size_t e = lines.find("\r\n", p);
      std::string l = lines.substr(p, e - p);
      if (l.starts_with("+--")) l.erase(0, 1);
      back += l + "\n";
      p = e + 2;
    }
    std::string norm = in;
    for (size_t p = 0; (p = norm.find("\r\n", p)) != std::string::npos;) norm.erase(p, 1);
    std::replace(norm.begin(), norm.end(), '\r', '\n');
    if (norm.back() != '\n') norm += '\n';
    EXPECT_EQ(norm, back);
  }
  EXPECT_EQ(4u, washit_size("abc"));
}

TEST(Washit, BoundedBlocksOfLongValues) {
  // Exactly 31999 characters with an LF early, into the 32000-byte buffer:
  // the block is cut to 31999 characters ending in the closing marker.
  std::string in = "a\n" + std::string(31997, 'b');
  std::string got = wash(in);
  EXPECT_EQ(31999u, got.size());
  EXPECT_EQ("bb\r\n--EOR--", got.substr(got.size() - 11));

  // 40000 characters with an early line break: the block is cut at 31999
  // characters.
  got = wash("a\n" + std::string(39998, 'b'));
  EXPECT_EQ(31999u, got.size());
  EXPECT_EQ("--MULTI-LINE-FIELD--\r\na\r\nbbb", got.substr(0, 28));
  EXPECT_EQ("bb\r\n--EOR--", got.substr(got.size() - 11));

  // A value whose block fits exactly: 22 + text + 2 + 7 = 31999.
  std::string fit = std::string(31968, 'c') + "\r\n";
  got = wash(fit);
  EXPECT_EQ("--MULTI-LINE-FIELD--\r\n" + std::string(31968, 'c') + "\r\n--EOR--", got);
  EXPECT_EQ(31999u, got.size());
  // One character more and the line loses a character, not the marker.
  got = wash(std::string(31969, 'c') + "\r\n");
  EXPECT_EQ("--MULTI-LINE-FIELD--\r\n" + std::string(31968, 'c') + "\r\n--EOR--", got);
}

// The line iterator hands back a line with a lone LF or CR ending as a copy
// bounded to 999 characters; washit must not lose the rest of such a line.
TEST(Washit, LongLinesStayWholeWhateverTheirEnding) {
  struct Row {
    const char* name;
    int len;
    const char* ending;
  };
  const Row rows[] = {
      {"996 LF", 996, "\n"},   {"997 LF", 997, "\n"},   {"998 LF", 998, "\n"},   {"999 LF", 999, "\n"},
      {"1000 LF", 1000, "\n"}, {"1200 LF", 1200, "\n"}, {"1200 CR", 1200, "\r"}, {"1200 CR LF", 1200, "\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string line(static_cast<size_t>(row.len), 'q');
    EXPECT_EQ("--MULTI-LINE-FIELD--\r\n" + line + "\r\nz\r\n--EOR--", wash(line + row.ending + "z"));
    // As the last line, with its ending, and between two short lines.
    // Appended rather than "literal" + string, on which g++ 12 at -O3 gives a
    // false -Wrestrict warning.
    const std::string a_line = std::string("a").append(row.ending).append(line).append(row.ending);
    EXPECT_EQ(std::string("--MULTI-LINE-FIELD--\r\na\r\n").append(line).append("\r\n--EOR--"), wash(a_line));
    EXPECT_EQ(std::string("--MULTI-LINE-FIELD--\r\na\r\n").append(line).append("\r\n\r\nb\r\n--EOR--"),
              wash(std::string(a_line).append(row.ending).append("b")));
  }
  // A long lone-ending line that begins with two dashes keeps its plus.
  EXPECT_EQ("--MULTI-LINE-FIELD--\r\n+--" + std::string(1100, 'r') + "\r\n--EOR--",
            wash("--" + std::string(1100, 'r') + "\n"));
}

// ---------------------------------------------------------------------------
// do_record

// "x-time: <seconds> <ctime text>\n" with the ctime form
// "Www Mmm dd hh:mm:ss yyyy".
const std::regex kTimeLine(
    R"(x-time: (-?[0-9]+) (Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\n)");
const std::string kEnd = "--RECORD-ENDS----------------------------------------\n";

/// Splits a record file's text into its time line and the rest.
void split_record(const std::string& text, std::string* time_line, std::string* rest) {
  size_t nl = text.find('\n');
  ASSERT_NE(std::string::npos, nl);
  *time_line = text.substr(0, nl + 1);
  *rest = text.substr(nl + 1);
}

TEST_F(Stages, RecordBytes) {
  struct Row {
    const char* name;
    const char* store;
    const char* body;
    std::string want;  // what follows the time line
  };
  const Row rows[] = {
      {"example form, empty email", "email,message,name", "email=&message=Hello%0D%0A--quoted&name=J+Smith",
       "message: --MULTI-LINE-FIELD--\r\nHello\r\n+--quoted\r\n--EOR--\nname: J Smith\n" + kEnd},
      {"every stored field empty", "email,message", "email=&other=1", kEnd},
      {"field not submitted", "a b", "b=2", "b: 2\n" + kEnd},
      {"colon and blank in a value", "a", "a=x%3A+y", "a: x: y\n" + kEnd},
      {"name listed twice is written twice", "a,a", "a=1", "a: 1\na: 1\n" + kEnd},
      {"order of the setting", "c\tb,a", "a=1&b=2&c=3", "c: 3\nb: 2\na: 1\n" + kEnd},
      {"LF-only message", "m", "m=x%0Ay%0A", "m: --MULTI-LINE-FIELD--\r\nx\r\ny\r\n--EOR--\n" + kEnd},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    unlink(rec_file().c_str());
    cfg_.store_fields = config_names(row.store);
    form(row.body);
    char reason[kReasonSize] = "";
    const time_t before = time(nullptr);
    ASSERT_EQ(1, do_record(reason)) << reason;
    const time_t after = time(nullptr);
    std::string tl, rest;
    split_record(pvtest::read_file(rec_file()), &tl, &rest);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(tl, m, kTimeLine)) << tl;
    const long long secs = std::atoll(m[1].str().c_str());
    EXPECT_LE(before, secs);
    EXPECT_GE(after, secs);
    // The time text is the ctime form of the same second.
    char want_ct[64];
    const time_t t = static_cast<time_t>(secs);
    ctime_r(&t, want_ct);
    EXPECT_EQ("x-time: " + m[1].str() + " " + want_ct, tl);
    EXPECT_EQ(row.want, rest);
  }
}

TEST_F(Stages, StoreFieldsOnlySeparators) {
  cfg_.store_fields = config_names("  ");
  form("a=1");
  char reason[kReasonSize] = "";
  ASSERT_EQ(1, do_record(reason)) << reason;
  std::string tl, rest;
  split_record(pvtest::read_file(rec_file()), &tl, &rest);
  EXPECT_EQ(kEnd, rest);
}

TEST_F(Stages, RecordsAppendToAnExistingFile) {
  cfg_.store_fields = {"a"};
  pvtest::write_file(rec_file(), "earlier\n");
  form("a=1");
  char reason[kReasonSize] = "";
  ASSERT_EQ(1, do_record(reason));
  form("a=2");
  ASSERT_EQ(1, do_record(reason));
  std::vector<std::string> lines = pvtest::read_lines(rec_file());
  ASSERT_EQ(7u, lines.size());
  EXPECT_EQ("earlier", lines[0]);
  EXPECT_EQ("a: 1", lines[2]);
  EXPECT_EQ("a: 2", lines[5]);
  EXPECT_EQ(kEnd.substr(0, kEnd.size() - 1), lines[6]);
}

TEST_F(Stages, RecordKeepsLongValuesWhole) {
  // One single-line value of 100000 characters and a multi-line one: the
  // record is far larger than a stdio buffer and must arrive in one piece.
  cfg_.store_fields = {"big", "msg"};
  form("big=" + std::string(100000, 'v') + "&msg=a%0D%0Ab");
  char reason[kReasonSize] = "";
  ASSERT_EQ(1, do_record(reason)) << reason;
  std::string tl, rest;
  split_record(pvtest::read_file(rec_file()), &tl, &rest);
  EXPECT_EQ("big: " + std::string(100000, 'v') + "\nmsg: --MULTI-LINE-FIELD--\r\na\r\nb\r\n--EOR--\n" + kEnd, rest);
}

TEST_F(Stages, RecordFailures) {
  char reason[kReasonSize];

  // A missing work directory: the reason names the record file.
  work(dir_.path() + "/missing");
  cfg_.store_fields = {"a"};
  form("a=1");
  EXPECT_EQ(0, do_record(reason));
  EXPECT_EQ("Could not append to (" + dir_.path() + "/missing/form.rec) No such file or directory",
            std::string(reason));

  // A directory can't be opened for writing, even by root.
  work(dir_.path());
  ASSERT_EQ(0, mkdir(rec_file().c_str(), 0700));
  EXPECT_EQ(0, do_record(reason));
  EXPECT_EQ("Could not append to (" + rec_file() + ") Is a directory", std::string(reason));
}

// Whatever is at the record's name that is not a regular file fails the
// stage at once, with a reason, and is left alone; a link to a regular file
// is followed. Each case runs in a child with an alarm, so an open that
// waits (for a FIFO's reader) fails the test instead of holding it.
TEST_F(Stages, RecordFileMustBeARegularFile) {
  cfg_.store_fields = {"a"};
  form("a=1");
  const std::string not_regular = "Could not append to (" + rec_file() + ") not a regular file";
  struct Row {
    const char* name;
    std::string (*make)(const std::string& rec, const std::string& dir);
    bool stored;
  };
  const Row rows[] = {
      {"FIFO without a reader",
       [](const std::string& rec, const std::string&) {
         return std::string(mkfifo(rec.c_str(), 0600) == 0 ? "" : "mkfifo");
       },
       false},
      {"device",
       [](const std::string& rec, const std::string&) {
         return std::string(symlink("/dev/null", rec.c_str()) == 0 ? "" : "symlink");
       },
       false},
      {"link to a regular file",
       [](const std::string& rec, const std::string& dir) {
         pvtest::write_file(dir + "/real.rec", "");
         return std::string(symlink((dir + "/real.rec").c_str(), rec.c_str()) == 0 ? "" : "symlink");
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ("", row.make(rec_file(), dir_.path()));
    EXPECT_EXIT(
        {
          alarm(5);
          char why[kReasonSize] = "";
          const int ok = do_record(why);
          std::fprintf(stderr, "[%s]", why);
          _exit(ok == 1 ? 0 : (std::string(why) == not_regular ? 3 : 4));
        },
        ::testing::ExitedWithCode(row.stored ? 0 : 3), "");
    if (row.stored) {
      EXPECT_EQ(0u, pvtest::read_file(dir_.path() + "/real.rec").find("x-time: "));
      unlink((dir_.path() + "/real.rec").c_str());
    }
    unlink(rec_file().c_str());
  }
}

// A link at the record's name that another user planted is refused with
// the reason, and the file it points to gets nothing; the same link of the
// file's owner is followed. Needs root, to give the link away.
TEST_F(Stages, RecordThroughAnotherUsersLinkIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  cfg_.store_fields = {"a"};
  form("a=1");
  const std::string real = dir_.path() + "/real.rec";
  pvtest::write_file(real, "");
  ASSERT_EQ(0, symlink(real.c_str(), rec_file().c_str()));
  ASSERT_EQ(0, lchown(rec_file().c_str(), 54321, 54321));
  char reason[kReasonSize] = "";
  EXPECT_EQ(0, do_record(reason));
  EXPECT_EQ(
      "Could not append to (" + rec_file() + ") symbolic link owned by uid 54321, not by its file's owner (uid 0)",
      std::string(reason));
  EXPECT_EQ("", pvtest::read_file(real));
  ASSERT_EQ(0, lchown(rec_file().c_str(), 0, 0));
  reason[0] = '\0';
  EXPECT_EQ(1, do_record(reason)) << reason;
  EXPECT_EQ(0u, pvtest::read_file(real).find("x-time: "));
}

// A record that does not go in whole (here: the file-size limit is reached
// part-way through the write) is cut off again: the file is exactly what it
// was, so the next record can't be glued onto a fragment.
TEST_F(Stages, FailedAppendLeavesTheFileAsItWas) {
  cfg_.store_fields = {"a"};
  const std::string earlier = "x-time: 1 Thu Jan  1 00:00:01 1970\na: 0\n" + kEnd;
  pvtest::write_file(rec_file(), earlier);
  form("a=" + std::string(5000, 'v'));
  EXPECT_EXIT(
      {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max = earlier.size() + 1000;
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(5);
        char why[kReasonSize] = "";
        const int ok = do_record(why);
        std::fprintf(stderr, "[%s]", why);
        _exit(ok == 0 ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "\\[Could not append to \\(.*/form.rec\\) short write\\]");
  EXPECT_EQ(earlier, pvtest::read_file(rec_file()));
  // The next record, within the limit, follows the earlier one directly.
  form("a=1");
  char reason[kReasonSize] = "";
  ASSERT_EQ(1, do_record(reason)) << reason;
  const std::string text = pvtest::read_file(rec_file());
  ASSERT_EQ(0u, text.find(earlier));
  std::string tl, rest;
  split_record(text.substr(earlier.size()), &tl, &rest);
  EXPECT_EQ("a: 1\n" + kEnd, rest);
}

// A message of 1000 lines (far more than 32000 characters) is recorded whole.
TEST_F(Stages, RecordKeepsLongMultiLineValuesWhole) {
  cfg_.store_fields = {"msg"};
  std::string body = "msg=";
  std::string want = "msg: --MULTI-LINE-FIELD--\r\n";
  for (int i = 0; i < 1000; ++i) {
    const std::string line = "line " + std::to_string(i) + " " + std::string(60, 'w');
    body += line + "%0A";
    want += line + "\r\n";
  }
  want += "--EOR--\n" + kEnd;
  form(body);
  char reason[kReasonSize] = "";
  ASSERT_EQ(1, do_record(reason)) << reason;
  std::string tl, rest;
  split_record(pvtest::read_file(rec_file()), &tl, &rest);
  EXPECT_EQ(want, rest);
}

// The stages reach the record and spam files only through the run's
// stores: a set of the test's own gets every submission (in stored order,
// with its box), and no file is written.
std::vector<std::string> seen;
int fake_append(const Config&, StoreBox box, const Submission& s, char* reason) {
  std::string line = box == kStoreSpam ? "spam" : "rec";
  for (const SubmissionField& f : s.fields) line += " " + std::string(f.name) + "=" + std::string(f.value);
  seen.push_back(line);
  if (s.fields.empty()) {
    lprintf(reason, kReasonSize - 1, "refused by the test");
    return 0;
  }
  return 1;
}

TEST_F(Stages, RecordStageGoesThroughTheRunsStores) {
  Stores fake = kFileStores;
  fake.records.append = fake_append;
  cfg_.stores = &fake;
  cfg_.store_fields = {"b", "a", "b", "missing"};
  seen.clear();
  form("a=1&b=x%0Ay&c=3");
  char reason[kReasonSize] = "";
  EXPECT_EQ(1, do_record(reason));
  EXPECT_EQ(1, do_record_as(kStoreSpam, reason));
  form("c=3");
  EXPECT_EQ(0, do_record(reason));
  EXPECT_STREQ("refused by the test", reason);
  EXPECT_EQ((std::vector<std::string>{"rec b=x\ny a=1 b=x\ny", "spam b=x\ny a=1 b=x\ny", "rec"}), seen);
  EXPECT_FALSE(pvtest::file_exists(rec_file()));
  EXPECT_FALSE(pvtest::file_exists(dir_.file("form.spam")));
}

// ---------------------------------------------------------------------------
// Driver helpers

TEST(IsCgiRun, EitherVariableSetEvenEmpty) {
  unsetenv("GATEWAY_INTERFACE");
  unsetenv("REQUEST_METHOD");
  EXPECT_EQ(0, is_cgi_run());
  setenv("REQUEST_METHOD", "", 1);
  EXPECT_EQ(1, is_cgi_run());
  unsetenv("REQUEST_METHOD");
  setenv("GATEWAY_INTERFACE", "CGI/1.1", 1);
  EXPECT_EQ(1, is_cgi_run());
  unsetenv("GATEWAY_INTERFACE");
}

TEST(Keywords, TableOrderMatchesIndices) {
  struct Row {
    int idx;
    const char* keyword;
  };
  const Row rows[] = {
      {kIniWork, "work"},
      {kIniStoreFields, "store_fields"},
      {kIniTo, "to"},
      {kIniCc, "cc"},
      {kIniBounce, "bounce"},
      {kIniFromField, "from_field"},
      {kIniSubject, "subject"},
      {kIniRequired, "required"},
      {kIniHost, "host"},
      {kIniMaxBody, "max_body"},
      {kIniOrigins, "origins"},
      {kIniRedirectSent, "redirect_sent"},
      {kIniRedirectFailed, "redirect_failed"},
      {kIniHoneypot, "honeypot"},
      {kIniOriginsRequired, "origins_required"},
      {kIniRateLimit, "rate_limit"},
      {kIniRateLimitTotal, "rate_limit_total"},
      {kIniChallenge, "challenge"},
      {kIniChallengeMax, "challenge_max"},
      {kIniChallengeExpire, "challenge_expire"},
      {kIniSmtpTimeout, "smtp_timeout"},
      {kIniShowDetails, "show_details"},
      {kIniSender, "sender"},
      {kIniHelo, "helo"},
      {kIniSmtpTls, "smtp_tls"},
      {kIniSmtpCaFile, "smtp_ca_file"},
      {kIniSmtpUser, "smtp_user"},
      {kIniSmtpPasswordFile, "smtp_password_file"},
      {kIniQueue, "queue"},
      {kIniQueueMaxAge, "queue_max_age"},
  };
  // The fixed positions hold their keywords; the table's end is marked.
  for (const Row& row : rows) EXPECT_STREQ(row.keyword, ini_identifiers[row.idx]);
  const size_t n = config_settings().size();
  ASSERT_GE(n, std::size(rows));
  for (size_t i = 0; i < n; ++i) EXPECT_STREQ(config_settings()[i].keyword, ini_identifiers[i]);
  EXPECT_EQ(nullptr, ini_identifiers[n]);
}

}  // namespace
