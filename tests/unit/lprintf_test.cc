// Tests for lprintf: the whole text, the cut at bfsize - 1 and the refusals.

#include "lprintf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

TEST(Lprintf, FitAndCut) {
  struct Row {
    const char *name;
    int bfsize;
    size_t textlen;  // length of the text formatted
    int want;        // result, and the length stored
  };
  const Row rows[] = {
      {"short text", 999, 10, 10},
      {"998 fits in 999", 999, 998, 998},
      {"999 is cut in 999", 999, 999, 998},
      {"1200 is cut to 998", 999, 1200, 998},
      {"empty text", 999, 0, 0},
      {"bfsize 1 keeps only the terminator", 1, 5, 0},
      {"bfsize 1, empty text", 1, 0, 0},
      {"32000-byte buffer, 32000 characters", 32000, 32000, 31999},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string text(r.textlen, 'a');
    std::vector<char> buf(static_cast<size_t>(r.bfsize) + 1, 'x');
    EXPECT_EQ(lprintf(buf.data(), r.bfsize, "%s", text.c_str()), r.want);
    EXPECT_EQ(std::string(buf.data()), text.substr(0, static_cast<size_t>(r.want)));
    // Nothing written past the buffer.
    EXPECT_EQ(buf[static_cast<size_t>(r.bfsize)], 'x');
  }
}

TEST(Lprintf, Formats) {
  char buf[100];
  EXPECT_EQ(lprintf(buf, sizeof buf, "%s=%d %c", "n", -42, 'z'), 7);
  EXPECT_STREQ(buf, "n=-42 z");
}

// A null text for %s that the compiler cannot see is null.
const char *volatile null_text = nullptr;

TEST(Lprintf, SameAsSnprintfAtEverySize) {
  // Each format gives snprintf's text and lprintf's cut, at every buffer
  // size.
  struct Case {
    const char *fmt;
    std::function<int(char *, int)> ours;
    std::function<int(char *, int)> plain;
  };
#define PV_BOTH(fmt, ...)                                                                    \
  Case {                                                                                     \
    fmt, [](char *b, int n) { return lprintf(b, n, fmt, __VA_ARGS__); },                     \
        [](char *b, int n) { return snprintf(b, static_cast<size_t>(n), fmt, __VA_ARGS__); } \
  }
  const Case cases[] = {
      PV_BOTH("%s/%s.%s", "/srv/work", "postvane", "rec"),
      PV_BOTH("%s: ", "Message-ID"),
      PV_BOTH("no text, %d", 0),
      PV_BOTH("%d %d %d", INT_MIN, INT_MAX, -1),
      PV_BOTH("%lld %s", LLONG_MIN, "x"),
      PV_BOTH("%lld%lld", LLONG_MAX, 1234567890123LL),
      PV_BOTH("100%% %s%%", "sure"),
      PV_BOTH("%s", ""),
      PV_BOTH("[%s]", null_text),
      PV_BOTH("%s=%d %c", "n", -42, 'z'),
      PV_BOTH("%.3s|%5d|%-4s|", "abcdef", 42, "l"),
      PV_BOTH("p=%d ", 123456),
  };
#undef PV_BOTH
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fmt);
    char full[200];
    const int len = c.plain(full, sizeof full);
    ASSERT_GE(len, 0);
    ASSERT_LT(len, 150);
    for (int size = 1; size <= len + 2; ++size) {
      SCOPED_TRACE(size);
      std::vector<char> buf(static_cast<size_t>(size) + 1, 'x');
      const int got = c.ours(buf.data(), size);
      const int want = len < size ? len : size - 1;
      EXPECT_EQ(got, want);
      EXPECT_EQ(std::string(buf.data()), std::string(full, static_cast<size_t>(want)));
      EXPECT_EQ(buf[static_cast<size_t>(size)], 'x');
    }
  }
}

TEST(Lprintf, RefusalsLeaveBufferUntouched) {
  struct Row {
    const char *name;
    bool null_buffer;
    int bfsize;
    bool null_format;
  };
  const Row rows[] = {
      {"bfsize 0", false, 0, false},
      {"negative bfsize", false, -5, false},
      {"null buffer", true, 10, false},
      {"null format", false, 10, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    char buf[10] = "untouched";
    char *b = r.null_buffer ? nullptr : buf;
    // A null format can't be written as a call the compiler checks; go
    // through a variable.
    const char *volatile fmt = r.null_format ? nullptr : "abc";
    int (*volatile f)(char *, int, const char *, ...) = lprintf;
    EXPECT_EQ(f(b, r.bfsize, fmt), -1);
    EXPECT_STREQ(buf, "untouched");
  }
}

}  // namespace
