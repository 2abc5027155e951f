// Tests of the settings reader. Its state lasts for the whole process and is
// never cleared, so every case runs in a forked child that starts, as a new
// run does, with no keywords and no values; the child reports the load's
// result, reason and every value back through a pipe.

#include "sini.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

// The program's keyword table, in its index order.
const char *kKeywords[] = {"work",       "store_fields", "to",       "cc",   "bounce",
                           "from_field", "subject",      "required", "host", nullptr};
constexpr int kWork = 0, kTo = 2, kCc = 3, kSubject = 6, kHost = 8, kCount = 9;

struct Outcome {
  int result = -1;
  std::string reason;
  std::vector<std::string> vals;  // sini_get(0 .. kCount-1)
  std::string error;              // set when the child did not report
};

void put(std::string &out, const std::string &s) { out += std::to_string(s.size()) + ":" + s; }

bool take(const std::string &in, std::size_t &at, std::string &s) {
  std::size_t colon = in.find(':', at);
  if (colon == std::string::npos) return false;
  std::size_t n = 0;
  if (std::from_chars(in.data() + at, in.data() + colon, n).ec != std::errc()) return false;
  s = in.substr(colon + 1, n);
  at = colon + 1 + n;
  return s.size() == n;
}

// Runs body in a child process and returns what it reported: body returns
// the load's result and fills the reason buffer.
Outcome in_child(const std::function<int(char *reason)> &body, int nvals = kCount) {
  Outcome o;
  int p[2];
  if (pipe(p) != 0) {
    o.error = "pipe failed";
    return o;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    char reason[1000] = "";
    int r = body(reason);
    std::string out;
    put(out, std::to_string(r));
    put(out, reason);
    for (int i = 0; i < nvals; i++) put(out, sini_get(i));
    const char *d = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      ssize_t w = write(p[1], d, left);
      if (w <= 0) break;
      d += w;
      left -= static_cast<std::size_t>(w);
    }
    _exit(0);
  }
  close(p[1]);
  std::string in;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) in.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    o.error = "child did not exit cleanly";
    return o;
  }
  std::size_t at = 0;
  std::string s;
  if (!take(in, at, s)) {
    o.error = "no report";
    return o;
  }
  if (std::from_chars(s.data(), s.data() + s.size(), o.result).ec != std::errc()) {
    o.error = "bad report";
    return o;
  }
  take(in, at, o.reason);
  while (take(in, at, s)) o.vals.push_back(s);
  return o;
}

// Loads one settings file with the given content against the program's table.
Outcome load_text(const std::string &text) {
  return in_child([&](char *reason) {
    sini_init(kKeywords);
    pvtest::write_file("t.ini", text);
    return sini_load("t.ini", reason);
  });
}

class SiniTest : public ::testing::Test {
 protected:
  pvtest::TempDir dir_;
  pvtest::InDir in_{dir_.path()};
};

struct Want {
  int index;
  std::string value;
};

struct LineCase {
  const char *name;
  std::string text;
  int result;
  std::string reason;  // checked when result is 0
  std::vector<Want> want;
};

TEST_F(SiniTest, LinesOfOneFile) {
  const std::string x990(990, 'x'), y497(497, 'y'), long_key(150, 'k');
  const LineCase cases[] = {
      {"empty file", "", 1, "", {{kWork, ""}, {kHost, ""}, {kCc, ""}}},
      {"CR LF ending", "work /srv/pv\r\n", 1, "", {{kWork, "/srv/pv"}}},
      {"LF ending", "work /srv/pv\n", 1, "", {{kWork, "/srv/pv"}}},
      {"no final line end", "host mail.example", 1, "", {{kHost, "mail.example"}}},
      {"second blank belongs to the value", "subject  Hello\n", 1, "", {{kSubject, " Hello"}}},
      {"trailing blanks kept", "to a@b.example   \n", 1, "", {{kTo, "a@b.example   "}}},
      {"blanks before the keyword", "   host h1\n", 1, "", {{kHost, "h1"}}},
      {"keyword and one blank: skipped", "cc \n", 1, "", {{kCc, ""}}},
      {"keyword, one blank, CR LF: skipped", "cc \r\n", 1, "", {{kCc, ""}}},
      {"keyword and two blanks: one blank", "cc  \n", 1, "", {{kCc, " "}}},
      {"tab is not a separator", "work\t/x\n", 1, "", {{kWork, ""}}},
      {"keyword alone: skipped, even unknown", "nonsense\nwork\n", 1, "", {{kWork, ""}}},
      {"blank line and line of blanks", "\n   \nhost h\n", 1, "", {{kHost, "h"}}},
      {"CR in the value ends it", "subject a\rb\n", 1, "", {{kSubject, "a"}}},
      {"same keyword twice: second wins", "host a\nhost b\n", 1, "", {{kHost, "b"}}},
      {"capital letter: invalid, later lines still read",
       "Work /x\nhost h\n",
       0,
       "invalid setting Work",
       {{kWork, ""}, {kHost, "h"}}},
      {"hash and blank: invalid", "# a comment\n", 0, "invalid setting #", {}},
      {"hash without blank: skipped", "#comment\n", 1, "", {}},
      {"last invalid keyword is named", "foo 1\nhost h\nbar 2\n", 0, "invalid setting bar", {{kHost, "h"}}},
      {"invalid keyword named by its first 100 characters",
       long_key + " v\n",
       0,
       "invalid setting " + long_key.substr(0, 100),
       {}},
      {"1500-character line read as two lines",
       "subject " + x990 + "host " + y497 + "\n",
       1,
       "",
       {{kSubject, x990}, {kHost, y497}}},
      {"settings after 5000 bytes, a long line across the first 4096",
       std::string(4000, '#') + "\n" + "subject " + x990 + "host " + y497 + "\nto a@b\n",
       1,
       "",
       {{kSubject, x990}, {kHost, y497}, {kTo, "a@b"}}},
      {"a 0 byte ends the line's text",
       std::string("subject ab\0cd\nho\0st h\nto t\n", 27),
       1,
       "",
       {{kSubject, "ab"}, {kHost, ""}, {kTo, "t"}}},
      {"second piece of a long line must start with a keyword",
       "subject " + x990 + "zzzz y\n",
       0,
       "invalid setting zzzz",
       {{kSubject, x990}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = load_text(c.text);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(o.reason, c.reason);
    }
    ASSERT_EQ(o.vals.size(), static_cast<std::size_t>(kCount));
    for (const auto &w : c.want) EXPECT_EQ(o.vals[w.index], w.value) << "index " << w.index;
  }
}

TEST_F(SiniTest, PiecesAreTheSameWhereverTheReadsEnd) {
  // The same lines after padding of every length around the 4 KiB that one
  // read takes: a line, the 998-character cut of a long line and a line end
  // each fall on the end of a read somewhere in this range.
  const std::string x990(990, 'x'), y497(497, 'y');
  for (int pad = 3070; pad < 3110; ++pad) {
    SCOPED_TRACE(pad);
    // Pieces of '#' without a blank are skipped.
    std::string text = std::string(997, '#') + "\n" + std::string(static_cast<size_t>(pad) - 998, '#') + "\n";
    text += "subject " + x990 + "host " + y497 + "\r\nto a@b\ncc c\n";
    Outcome o = load_text(text);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.result, 1) << o.reason;
    ASSERT_EQ(o.vals.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(o.vals[kSubject], x990);
    EXPECT_EQ(o.vals[kHost], y497);
    EXPECT_EQ(o.vals[kTo], "a@b");
    EXPECT_EQ(o.vals[kCc], "c");
  }
}

TEST_F(SiniTest, MissingFileGivesNameAndSystemText) {
  Outcome o = in_child([](char *reason) {
    sini_init(kKeywords);
    return sini_load("nope.ini", reason);
  });
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.reason, std::string("nope.ini ") + std::strerror(ENOENT));
}

TEST_F(SiniTest, DirectoryIsNotASettingsFile) {
  // fopen() of a directory succeeds; the failure shows at the first read and
  // must not pass for an empty, valid file.
  ASSERT_EQ(mkdir("dir.ini", 0700), 0);
  Outcome o = in_child([](char *reason) {
    sini_init(kKeywords);
    return sini_load("dir.ini", reason);
  });
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.reason, std::string("dir.ini ") + std::strerror(EISDIR));
}

TEST_F(SiniTest, ReasonIsCutTo999Characters) {
  std::string name;
  while (name.size() < 1200) name += "d/";
  name += "x.ini";
  Outcome o = in_child([&](char *reason) {
    sini_init(kKeywords);
    return sini_load(name.c_str(), reason);
  });
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.reason, name.substr(0, 999));
}

TEST_F(SiniTest, LoadsAddToEarlierValues) {
  Outcome o = in_child([](char *reason) {
    sini_init(kKeywords);
    pvtest::write_file("a.ini", "work /a\nhost h\n");
    pvtest::write_file("b.ini", "work /b\n");
    if (sini_load("a.ini", reason) != 1 || sini_load("b.ini", reason) != 1) return -1;
    // A failed open changes nothing.
    return sini_load("missing.ini", reason);
  });
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.result, 0);
  ASSERT_EQ(o.vals.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(o.vals[kWork], "/b");
  EXPECT_EQ(o.vals[kHost], "h");
}

TEST_F(SiniTest, ValuesStayValidAfterReplacement) {
  Outcome o = in_child([](char *reason) {
    sini_init(kKeywords);
    pvtest::write_file("a.ini", "host first\n");
    pvtest::write_file("b.ini", "host second\n");
    sini_load("a.ini", reason);
    const char *held = sini_get(kHost);
    sini_load("b.ini", reason);
    std::strcpy(reason, held);  // the old text must still be readable
    return 1;
  });
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.reason, "first");
  EXPECT_EQ(o.vals[kHost], "second");
}

TEST_F(SiniTest, IndexOutsideTheTableReadsEmpty) {
  Outcome o = in_child([](char *reason) {
    sini_init(kKeywords);
    pvtest::write_file("t.ini", "work /w\n");
    sini_load("t.ini", reason);
    std::string got = std::string("[") + sini_get(-1) + "][" + sini_get(kCount) + "][" + sini_get(1199) + "][" +
                      sini_get(1200) + "][" + sini_get(100000) + "]";
    std::strcpy(reason, got.c_str());
    return 1;
  });
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.reason, "[][][][][]");
}

TEST_F(SiniTest, TableHoldsAtMost1199Keywords) {
  Outcome o = in_child(
      [](char *reason) {
        static std::vector<std::string> names;
        static std::vector<const char *> table;
        // (Appended: g++ 12 -O3 misreads "k" + string under -Wrestrict.)
        for (int i = 0; i < 1300; i++) names.push_back(std::string("k").append(std::to_string(i)));
        for (auto &n : names) table.push_back(n.c_str());
        table.push_back(nullptr);
        sini_init(table.data());
        pvtest::write_file("t.ini", "k0 first\nk1198 last\nk1199 beyond\n");
        return sini_load("t.ini", reason);
      },
      1200);
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.reason, "invalid setting k1199");
  ASSERT_EQ(o.vals.size(), 1200u);
  EXPECT_EQ(o.vals[0], "first");
  EXPECT_EQ(o.vals[1198], "last");
  EXPECT_EQ(o.vals[1199], "");
}

}  // namespace

// A keyword given on several lines: sini_get keeps the last value, and
// sini_get_nth hands out every one in file order (a list setting), the
// lines of a second load after those of the first. Run in a child: the
// reader's tables are the process's.
TEST(SiniRepeat, EveryLineOfAKeywordInOrder) {
  pvtest::TempDir dir;
  const std::string f = dir.path() + "/r.ini";
  auto body = [&f] {
    std::string bad;
    auto check = [&bad](bool ok, const char *what) {
      if (!ok) bad += std::string(what) + "; ";
    };
    auto same = [](const char *a, const char *b) { return a && b && std::strcmp(a, b) == 0; };
    const char *const keys[] = {"route", "to", "host", nullptr};
    sini_init(keys);
    pvtest::write_file(f,
                       "route dept Sales sales@example.org\nto a@example.org\n"
                       "route dept Support help@example.org\r\nroute \nroute dept Press press@example.org");
    char reason[1000] = "";
    check(sini_load(f.c_str(), reason) == 1, "first load");
    check(same(sini_get(0), "dept Press press@example.org"), "sini_get keeps the last");
    check(sini_count(0) == 3, "three values (the empty line is skipped)");
    check(same(sini_get_nth(0, 0), "dept Sales sales@example.org"), "first");
    check(same(sini_get_nth(0, 1), "dept Support help@example.org"), "second");
    check(same(sini_get_nth(0, 2), "dept Press press@example.org"), "third");
    check(sini_get_nth(0, 3) == nullptr && sini_get_nth(0, -1) == nullptr, "outside the list");
    check(sini_count(1) == 1 && sini_count(2) == 0 && sini_get_nth(2, 0) == nullptr, "other keywords");
    check(sini_count(5000) == 0 && sini_get_nth(5000, 0) == nullptr, "outside the table");
    pvtest::write_file(f, "route x y z@example.org\n");
    check(sini_load(f.c_str(), reason) == 1, "second load");
    check(sini_count(0) == 4 && same(sini_get_nth(0, 3), "x y z@example.org"), "a second load adds");
    std::fputs(bad.c_str(), stderr);
    std::exit(bad.empty() ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "^$");
}
