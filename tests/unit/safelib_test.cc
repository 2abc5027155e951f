// Tests for safelib: bounded copies, the tokenizer, the bounds-tested copies,
// the time text and the fatal stop with its record in startstop.log.

#include "safelib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// The stop record names safelib's own source file. With
// -fmacro-prefix-map the name is relative to the source tree; without it,
// it is the compiler's absolute path.
const std::string kSafelibSrc = "lib/safelib.cc";
const std::string kSafelibAbs = std::string(PV_SOURCE_DIR) + "/lib/safelib.cc";

// stop_line_re - the one line the fatal stop leaves, for a stop in file
// `file` (any line) with both callbacks empty.
std::regex stop_line_re(const std::string& file) {
  return std::regex("lib_abort called (" + file + "):[0-9]+ \\(nil\\) \\(nil\\)");
}

bool is_safelib_stop(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(line, m, std::regex("lib_abort called (.*):[0-9]+ \\(nil\\) \\(nil\\)"))) {
    return false;
  }
  return m[1] == kSafelibSrc || m[1] == kSafelibAbs;
}

// Each fatal-stop test runs in a fresh child that chdir's into its own
// temporary directory, where the record is written.
// (The default "fast" death-test style forks at the check, so the child
// sees the same directory and the same addresses as the parent.)
class StopTest : public ::testing::Test {
 protected:
  pvtest::TempDir dir_;
  std::string log() const { return dir_.file("startstop.log"); }
};

// ---------------------------------------------------------------------------

TEST(Ncpy, Table) {
  struct Row {
    const char* name;
    const char* src;
    int len;
    const char* want;
  };
  const Row rows[] = {
      {"short text, len 999", "abc", 999, "abc"},
      {"cut to len", "abcde", 3, "abc"},
      {"len 0", "abcde", 0, ""},
      {"empty source", "", 5, ""},
      {"exact fit", "abc", 3, "abc"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<char> dst(1001, 'x');
    EXPECT_EQ(ncpy(dst.data(), r.src, r.len), dst.data());
    EXPECT_STREQ(dst.data(), r.want);
    // The terminator at position len is written on every call.
    EXPECT_EQ(dst[r.len], '\0');
    // And nothing beyond it.
    EXPECT_EQ(dst[r.len + 1], 'x');
  }
}

TEST(Ncpy, ReadsNoMoreThanLenOfTheSource) {
  // An unterminated source: ncpy must stop after len characters. The sanitizer
  // build reports any read past the array.
  char src[4] = {'a', 'b', 'c', 'd'};
  char dst[5];
  ncpy(dst, src, 4);
  EXPECT_STREQ(dst, "abcd");
}

TEST(Ncat, Table) {
  struct Row {
    const char* name;
    const char* dst;
    const char* src;
    int len;
    const char* want;
  };
  const Row rows[] = {
      {"room for two of three", "abcde", "xyz", 7, "abcdexy"},
      {"fits whole", "ab", "cd", 7, "abcd"},
      {"already full", "abcdefg", "xyz", 7, "abcdefg"},
      {"longer than len is cut", "abcdefghij", "xyz", 7, "abcdefg"},
      {"empty source", "ab", "", 7, "ab"},
      {"empty destination", "", "abc", 2, "ab"},
      {"len 0", "ab", "cd", 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<char> dst(1001, 'x');
    memcpy(dst.data(), r.dst, strlen(r.dst) + 1);
    EXPECT_EQ(ncat(dst.data(), r.src, r.len), dst.data());
    EXPECT_STREQ(dst.data(), r.want);
    EXPECT_EQ(dst[r.len], '\0');
  }
}

TEST(Ncat, LimitsOf1000ByteBuffer) {
  // 998 + 2 appended into a 1000-byte buffer with len 999: one character
  // fits, the second is cut.
  char buf[1000];
  std::string base(998, 'a');
  memcpy(buf, base.c_str(), base.size() + 1);
  ncat(buf, "\r\n", 999);
  EXPECT_EQ(strlen(buf), 999u);
  EXPECT_EQ(buf[998], '\r');
  EXPECT_EQ(buf[999], '\0');
}

TEST(Mystrtok, Table) {
  struct Row {
    const char* name;
    const char* text;
    const char* toks;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {"runs of separators count once", "a,,b,", ",", {"a", "b"}},
      {"separators only", ",,,", ",", {}},
      {"empty text", "", ",", {}},
      {"leading blanks and tab", "  x", " \t", {"x"}},
      {"field list", " name, email\tmessage ,", " ,\t", {"name", "email", "message"}},
      {"no separator in text", "abc", ",", {"abc"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<char> text(r.text, r.text + strlen(r.text) + 1);
    char* upto = text.data();  // reset by the first call
    std::vector<std::string> got;
    for (char* t = mystrtok(text.data(), r.toks, &upto); t != nullptr && got.size() < 10;
         t = mystrtok(nullptr, r.toks, &upto)) {
      got.emplace_back(t);
    }
    EXPECT_EQ(got, r.want);
    // Once used up, it stays used up.
    EXPECT_EQ(mystrtok(nullptr, r.toks, &upto), nullptr);
  }
}

TEST(Mystrtok, PositionVariable) {
  char text[] = "  x";
  char* upto = text;
  EXPECT_STREQ(mystrtok(text, " \t", &upto), "x");
  EXPECT_EQ(upto, nullptr);  // the end of the text ended the token

  char two[] = "a b";
  char* t = mystrtok(two, " ", &upto);
  EXPECT_STREQ(t, "a");
  EXPECT_EQ(upto, two + 2);
}

TEST(Mystrtok, TwoSplitsAtOnce) {
  char a[] = "1,2";
  char b[] = "x y";
  char* pa = nullptr;
  char* pb = nullptr;
  EXPECT_STREQ(mystrtok(a, ",", &pa), "1");
  EXPECT_STREQ(mystrtok(b, " ", &pb), "x");
  EXPECT_STREQ(mystrtok(nullptr, ",", &pa), "2");
  EXPECT_STREQ(mystrtok(nullptr, " ", &pb), "y");
}

TEST(Mystrtok, WithoutPositionOnlyFirstToken) {
  char text[] = "a b c";
  EXPECT_STREQ(mystrtok(text, " ", nullptr), "a");
  EXPECT_EQ(mystrtok(nullptr, " ", nullptr), nullptr);
}

TEST(SafeCopy, AllowedInsideBuffer) {
  struct Row {
    const char* name;
    int offset;
    int bytes;
    int bfsz;
  };
  const Row rows[] = {
      {"two bytes at offset 2 of 4", 2, 2, 4},
      {"whole buffer", 0, 4, 4},
      {"zero bytes at the end", 4, 0, 4},
      {"zero bytes at the start", 0, 0, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    char buf[8] = "abcdefg";
    const char src[] = "WXYZ";
    EXPECT_EQ(safe_memcpy(buf + r.offset, src, r.bytes, buf, r.bfsz), buf + r.offset);
    EXPECT_EQ(std::string(buf + r.offset, r.bytes), std::string(src, r.bytes));
    char mbuf[8] = "abcdefg";
    EXPECT_EQ(safe_memmove(mbuf + r.offset, mbuf, r.bytes, mbuf, r.bfsz), mbuf + r.offset);
  }
}

TEST(SafeCopy, MemmoveOverlaps) {
  char buf[8] = "abcdefg";
  safe_memmove(buf, buf + 2, 6, buf, 8);  // with the terminator
  EXPECT_STREQ(buf, "cdefg");
  char buf2[8] = "abcdefg";
  safe_memmove(buf2 + 2, buf2, 5, buf2, 8);
  EXPECT_STREQ(buf2, "ababcde");
}

TEST(SafeCtime, FormOfCtimeR) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Row {
    const char* name;
    time_t t;
    const char* want;
  };
  const Row rows[] = {
      {"epoch", 0, "Thu Jan  1 00:00:00 1970\n"},
      {"two-digit day", 1797681600, "Sat Dec 19 12:00:00 2026\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    char bf[26];
    char ref[26];
    EXPECT_EQ(safe_ctime(&r.t, bf), bf);
    EXPECT_STREQ(bf, r.want);
    EXPECT_STREQ(bf, ctime_r(&r.t, ref));
  }
}

// The text is ctime's form for every time that fits its 26 bytes:
// times across years 0 to 10000 and both sides of the epoch, in zones with
// and without daylight saving, against the formula written out.
TEST(SafeCtime, SameTextAsTheFormulaAcrossYearsAndZones) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string saved = getenv("TZ") != nullptr ? getenv("TZ") : "";
  const bool had = getenv("TZ") != nullptr;
  for (const char* zone : {"UTC", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    // About 62 million seconds apart plus an odd remainder, so that every
    // field takes many values.
    for (long long t = -62167219200LL - 86400 * 400; t < 253402300800LL + 86400 * 400; t += 61234567LL) {
      const time_t tt = static_cast<time_t>(t);
      struct tm tm;
      ASSERT_NE(localtime_r(&tt, &tm), nullptr);
      char want[64];
      const int n = snprintf(want, sizeof want, "%s %s%3d %.2d:%.2d:%.2d %lld\n", days[tm.tm_wday], months[tm.tm_mon],
                             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 1900LL + tm.tm_year);
      char bf[26];
      const char* got = safe_ctime(&tt, bf);
      if (n >= 26) {
        EXPECT_EQ(got, nullptr) << want;
      } else {
        ASSERT_EQ(got, bf) << want;
        EXPECT_STREQ(bf, want);
      }
    }
  }
  if (had) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(SafeCtime, UnconvertibleTimeGivesNull) {
  char bf[26];
  // Beyond what struct tm can hold, and a year too long for 26 bytes.
  const time_t huge = static_cast<time_t>(1) << 62;
  EXPECT_EQ(safe_ctime(&huge, bf), nullptr);
  const time_t year_10000 = 253402300800;  // 10000-01-01 00:00:00 UTC
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(safe_ctime(&year_10000, bf), nullptr);
}

// ---------------------------------------------------------------------------
// The fatal stop and the checks that lead to it.

TEST_F(StopTest, FailedCopyLeavesOneRecordAndAborts) {
  struct Row {
    const char* name;
    int offset;  // of dst from start; negative means below start
    int bytes;
    int bfsz;
  };
  const Row rows[] = {
      {"one byte past the end", 2, 3, 4},
      {"dst below start, zero bytes", -1, 0, 4},
      {"negative bytes", 0, -1, 4},
      {"dst past the end, zero bytes", 5, 0, 4},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (int move = 0; move < 2; move++) {
      SCOPED_TRACE(move ? "safe_memmove" : "safe_memcpy");
      pvtest::TempDir d;
      std::string path = d.path();
      EXPECT_EXIT(
          {
            if (chdir(path.c_str()) != 0) _exit(3);
            char buf[16] = "abcdefghijklmno";
            char* start = buf + 4;
            if (move) {
              safe_memmove(start + r.offset, buf, r.bytes, start, r.bfsz);
            } else {
              safe_memcpy(start + r.offset, buf, r.bytes, start, r.bfsz);
            }
            _exit(0);
          },
          testing::KilledBySignal(SIGABRT), "");
      std::vector<std::string> lines = pvtest::read_lines(d.file("startstop.log"));
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(is_safelib_stop(lines[0])) << "got: " << lines[0];
    }
  }
}

// A copy one byte too long, from a known place in this file.
const char kXyz[] = "xyz";
// The line constant must stay on the line of the call.
// clang-format off
void bad_copy(char* buf) { safe_memcpy(buf + 2, kXyz, 3, buf, 4); } constexpr int kBadCopyLine = __LINE__;
// clang-format on

TEST_F(StopTest, FailedCopyReportsThroughHookWithCallerLocation) {
  std::string path = dir_.path();
  char buf[8];
  EXPECT_EXIT(
      {
        if (chdir(path.c_str()) != 0) _exit(3);
        lib_set_emsg(pvtest::file_hook);
        bad_copy(buf);
        _exit(0);
      },
      testing::KilledBySignal(SIGABRT), "");
  char want[300];
  snprintf(want, sizeof want, "safe_memcpy: failed dst=%p src=%p bytes=3 start=%p bfsz=4 %s:%d",
           static_cast<void*>(buf + 2), static_cast<const void*>(kXyz), static_cast<void*>(buf), __FILE__,
           kBadCopyLine);
  EXPECT_EQ(pvtest::read_file(dir_.file("hook.txt")), want);
  EXPECT_EQ(pvtest::read_lines(log()).size(), 1u);
}

TEST_F(StopTest, NullSourceToNcpy) {
  std::string path = dir_.path();
  EXPECT_EXIT(
      {
        if (chdir(path.c_str()) != 0) _exit(3);
        lib_set_emsg(pvtest::file_hook);
        char dst[10];
        const char* volatile nul = nullptr;
        ncpy(dst, nul, 5);
        _exit(0);
      },
      testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(pvtest::read_file(dir_.file("hook.txt")), "ABORTING DUE TO NULL PARAMTER TO NCPY\n");
  std::vector<std::string> lines = pvtest::read_lines(log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(is_safelib_stop(lines[0])) << "got: " << lines[0];
}

TEST_F(StopTest, RecordAppendsToExistingLog) {
  pvtest::write_file(log(), "earlier line\n");
  std::string path = dir_.path();
  EXPECT_EXIT(
      {
        if (chdir(path.c_str()) != 0) _exit(3);
        lib_abort();
      },
      testing::KilledBySignal(SIGABRT), "");
  std::vector<std::string> lines = pvtest::read_lines(log());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  // lib_abort() passes the caller's own location.
  EXPECT_TRUE(std::regex_match(lines[1], stop_line_re(".*tests/unit/safelib_test\\.cc"))) << "got: " << lines[1];
}

TEST_F(StopTest, UnwritableLogStillAborts) {
  // A directory where the file should be: the record can't be opened.
  ASSERT_EQ(mkdir(log().c_str(), 0700), 0);
  std::string path = dir_.path();
  EXPECT_EXIT(
      {
        if (chdir(path.c_str()) != 0) _exit(3);
        lib_abort_real("here.cc", 7);
      },
      testing::KilledBySignal(SIGABRT), "");
}

// The callbacks for the next test: each leaves a mark, and the first one
// runs into the stop again, which must neither write a second record nor
// call the callbacks again.
void cb2(const char* src, int line) {
  FILE* f = fopen("cb.txt", "a");
  if (f != nullptr) {
    fprintf(f, "cb2 %s:%d\n", src, line);
    fclose(f);
  }
  lib_abort_real("again.cc", 1);
}
void cb0() {
  FILE* f = fopen("cb.txt", "a");
  if (f != nullptr) {
    fputs("cb0\n", f);
    fclose(f);
  }
}

TEST_F(StopTest, CallbacksRunOnceAndAreNamedInRecord) {
  std::string path = dir_.path();
  EXPECT_EXIT(
      {
        if (chdir(path.c_str()) != 0) _exit(3);
        lib_abort_do2(cb2);
        lib_abort_do(cb0);
        lib_abort_real("here.cc", 42);
      },
      testing::KilledBySignal(SIGABRT), "");
  std::vector<std::string> lines = pvtest::read_lines(log());
  ASSERT_EQ(lines.size(), 1u);
  char want[200];
  snprintf(want, sizeof want, "lib_abort called here.cc:42 %p %p", reinterpret_cast<void*>(cb2),
           reinterpret_cast<void*>(cb0));
  EXPECT_EQ(lines[0], want);
  // cb2 ran; its own stop ended the process before cb0 could run.
  EXPECT_EQ(pvtest::read_file(dir_.file("cb.txt")), "cb2 here.cc:42\n");
}

}  // namespace
