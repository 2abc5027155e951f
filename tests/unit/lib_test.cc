// Tests for lib: pair lists, the line iterator, the file helpers, the sleeps
// and environment lookup.

#include "lib.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "safelib.h"
#include "testutil.h"

namespace {

// ---------------------------------------------------------------------------
// Pair lists

// dump - the list's nodes in list order, "name=value" each (at most 100).
std::vector<std::string> dump(const Pair* p) {
  std::vector<std::string> out;
  for (; p != nullptr && out.size() < 100; p = p->next) out.push_back(std::string(p->var) + "=" + p->val);
  return out;
}

TEST(Pair, AddFlags) {
  struct Row {
    const char* name;
    int check_dups;
    int atend;
    std::vector<std::string> want;  // after a=1, b=2, a=3
    const char* found;              // pair_find(a)
  };
  const Row rows[] = {
      {"dups checked, at front: last value wins in place", 1, 0, {"b=2", "a=3"}, "3"},
      {"dups checked, at end: new names appended", 1, 1, {"a=3", "b=2"}, "3"},
      {"no check, at front: newest first", 0, 0, {"a=3", "b=2", "a=1"}, "3"},
      {"no check, at end: oldest found", 0, 1, {"a=1", "b=2", "a=3"}, "1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Pair* p = nullptr;
    EXPECT_EQ(pair_add(&p, "a", "1", r.check_dups, r.atend), 1);
    EXPECT_EQ(pair_add(&p, "b", "2", r.check_dups, r.atend), 1);
    EXPECT_EQ(pair_add(&p, "a", "3", r.check_dups, r.atend), 1);
    EXPECT_EQ(dump(p), r.want);
    EXPECT_STREQ(pair_find(p, "a"), r.found);
    EXPECT_STREQ(pair_find(p, "b"), "2");
    EXPECT_EQ(pair_free(&p), 1);
    EXPECT_EQ(p, nullptr);
  }
}

TEST(Pair, NodesOwnTheirCopies) {
  Pair* p = nullptr;
  char name[] = "field";
  char value[] = "value";
  pair_add(&p, name, value, 1, 0);
  name[0] = 'X';
  value[0] = 'X';
  EXPECT_STREQ(pair_find(p, "field"), "value");
  EXPECT_NE(p->var, name);
  EXPECT_NE(p->val, value);
  pair_free(&p);
}

TEST(Pair, SameValueObjectIsKept) {
  Pair* p = nullptr;
  pair_add(&p, "a", "1", 1, 0);
  const char* stored = pair_find(p, "a");
  pair_add(&p, "a", stored, 1, 0);
  EXPECT_EQ(pair_find(p, "a"), stored);  // not released and copied from itself
  EXPECT_STREQ(stored, "1");
  pair_free(&p);
}

TEST(Pair, ReplacementFromInsideTheOldValue) {
  // The new value is the tail of the old one: it must be copied before the
  // old one is released (the sanitizer build catches the use after free).
  Pair* p = nullptr;
  pair_add(&p, "a", "hello", 1, 0);
  pair_add(&p, "a", pair_find(p, "a") + 2, 1, 0);
  EXPECT_STREQ(pair_find(p, "a"), "llo");
  pair_free(&p);
}

TEST(Pair, FindMisses) {
  Pair* p = nullptr;
  EXPECT_STREQ(pair_find(p, "a"), "");
  pair_add(&p, "Name", "x", 1, 0);
  pair_add(&p, "empty", "", 1, 0);
  // Exact, case-sensitive names; a missing name and an empty value look alike.
  EXPECT_STREQ(pair_find(p, "name"), "");
  EXPECT_STREQ(pair_find(p, "Nam"), "");
  EXPECT_STREQ(pair_find(p, "empty"), "");
  EXPECT_STREQ(pair_find(p, "Name"), "x");
  // The shared empty text, never null.
  EXPECT_EQ(pair_find(nullptr, "a"), pair_find(p, "zz"));
  pair_free(&p);
}

TEST(Pair, FreeEmptyAndNull) {
  Pair* p = nullptr;
  EXPECT_EQ(pair_free(&p), 1);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(pair_free(nullptr), 1);
}

TEST(Pair, ManyDistinctNames) {
  // The form decoder's flags over many names: every name kept once, the
  // newest first, each findable.
  Pair* p = nullptr;
  char name[32];
  for (int i = 0; i < 2000; i++) {
    snprintf(name, sizeof name, "n%d", i);
    pair_add(&p, name, name, 1, 0);
  }
  pair_add(&p, "n0", "again", 1, 0);
  EXPECT_STREQ(p->var, "n1999");
  EXPECT_STREQ(pair_find(p, "n0"), "again");
  EXPECT_STREQ(pair_find(p, "n1234"), "n1234");
  EXPECT_EQ(dump(p).size(), 100u);  // (dump stops at 100)
  int count = 0;
  for (Pair* q = p; q != nullptr; q = q->next) count++;
  EXPECT_EQ(count, 2000);
  pair_free(&p);
}

const char kVal[] = "v";
// The line constant must stay on the line of the call.
// clang-format off
void add_null_name(Pair** p) { const char* volatile nul = nullptr; pair_add(p, nul, kVal, 1, 0); } constexpr int kAddLine = __LINE__;
// clang-format on

TEST(PairDeath, NullNameStopsWithReport) {
  pvtest::TempDir dir;
  std::string path = dir.path();
  EXPECT_EXIT(
      {
        if (chdir(path.c_str()) != 0) _exit(3);
        lib_set_emsg(pvtest::file_hook);
        Pair* p = nullptr;
        add_null_name(&p);
        _exit(0);
      },
      testing::KilledBySignal(SIGABRT), "");
  char want[300];
  snprintf(want, sizeof want, "pair_add adding null (%p,%p) (%s:%d)\n", static_cast<void*>(nullptr),
           static_cast<const void*>(kVal), __FILE__, kAddLine);
  EXPECT_EQ(pvtest::read_file(dir.file("hook.txt")), want);
  std::vector<std::string> lines = pvtest::read_lines(dir.file("startstop.log"));
  ASSERT_EQ(lines.size(), 1u);
  // The stop names the list code, not the caller.
  EXPECT_NE(lines[0].find("lib/lib.cc:"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 12), " (nil) (nil)");
}

// ---------------------------------------------------------------------------
// Line iterator

struct Got {
  std::string text;
  bool in_place;  // inside the caller's text (else in tmp)
  int goteol;
};

bool operator==(const Got& a, const Got& b) {
  return a.text == b.text && a.in_place == b.in_place && a.goteol == b.goteol;
}

std::ostream& operator<<(std::ostream& os, const Got& g) {
  std::string t;
  for (char c : g.text) {
    if (c == '\r')
      t += "\\r";
    else if (c == '\n')
      t += "\\n";
    else
      t += c;
  }
  if (t.size() > 40) t = t.substr(0, 20) + "...(" + std::to_string(g.text.size()) + ")";
  return os << "{\"" << t << "\", " << (g.in_place ? "in place" : "tmp") << ", eol " << g.goteol << "}";
}

// iterate - a whole pass over text; at most 20 lines.
std::vector<Got> iterate(std::vector<char>& text, int* ended_with_cr, int extra_calls = 0) {
  Strlines v;
  char tmp[1000];
  std::vector<Got> out;
  int len = static_cast<int>(text.size()) - 1;
  str_lines_start(&v, text.data(), len);
  int goteol = -1;
  for (int i = 0; i < 20; i++) {
    char* line = str_lines_next_any(&v, &goteol, ended_with_cr, tmp);
    if (line == nullptr) break;
    bool in_place = line >= text.data() && line <= text.data() + len;
    EXPECT_TRUE(in_place || line == tmp);
    out.push_back({line, in_place, goteol});
  }
  for (int i = 0; i < extra_calls; i++) {
    char* line = str_lines_next_any(&v, &goteol, ended_with_cr, tmp);
    EXPECT_EQ(line, nullptr) << "call " << i << " beyond the end gave \"" << line << "\"";
  }
  str_lines_end(&v);
  return out;
}

std::vector<char> text_of(const std::string& s) {
  std::vector<char> t(s.begin(), s.end());
  t.push_back('\0');
  return t;
}

TEST(Strlines, Endings) {
  struct Row {
    const char* name;
    std::string text;
    int cr_in;
    std::vector<Got> want;
    int cr_out;
  };
  const std::string k1200(1200, 'q');
  const Row rows[] = {
      {"CR-LF lines in place", "a\r\nb\r\n", 0, {{"a\r\n", true, 1}, {"b\r\n", true, 1}}, 0},
      {"lone LF lines in tmp", "a\nb\n", 0, {{"a\r\n", false, 1}, {"b\r\n", false, 1}}, 0},
      {"lone CR lines in tmp, last CR noted", "a\rb\r", 0, {{"a\r\n", false, 1}, {"b\r\n", false, 1}}, 1},
      {"final piece without ending", "a\r\nbc", 0, {{"a\r\n", true, 1}, {"bc", true, 0}}, 0},
      {"two LFs give an empty line", "a\n\n", 0, {{"a\r\n", false, 1}, {"\r\n", false, 1}}, 0},
      {"lone CR then CR-LF", "\r\r\n", 0, {{"\r\n", false, 1}, {"\r\n", true, 1}}, 0},
      {"leading LF after a CR-ended text is skipped", "\nc", 1, {{"c", true, 0}}, 0},
      {"leading LF without a CR before is an empty line", "\nc", 0, {{"\r\n", false, 1}, {"c", true, 0}}, 0},
      {"skipped LF then an empty line", "\n\nc", 1, {{"\r\n", false, 1}, {"c", true, 0}}, 0},
      {"CR not last: flag stays clear", "a\rb", 0, {{"a\r\n", false, 1}, {"b", true, 0}}, 0},
      {"empty text", "", 0, {}, 0},
      {"empty text keeps an incoming CR flag", "", 1, {}, 1},
      {"1200 characters and a lone LF: 999 kept, no ending", k1200 + "\n", 0, {{std::string(999, 'q'), false, 1}}, 0},
      {"998 characters and a lone LF: CR kept, LF lost",
       std::string(998, 'q') + "\n",
       0,
       {{std::string(998, 'q') + "\r", false, 1}},
       0},
      {"997 characters and a lone LF: whole CR-LF",
       std::string(997, 'q') + "\n",
       0,
       {{std::string(997, 'q') + "\r\n", false, 1}},
       0},
      {"long CR-LF line in place, uncut", k1200 + "\r\n", 0, {{k1200 + "\r\n", true, 1}}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<char> text = text_of(r.text);
    int cr = r.cr_in;
    EXPECT_EQ(iterate(text, &cr), r.want);
    EXPECT_EQ(cr, r.cr_out);
  }
}

TEST(Strlines, CrLfTextRestored) {
  const std::string orig = "one\r\ntwo\r\nthree";
  std::vector<char> text = text_of(orig);
  int cr = 0;
  iterate(text, &cr);
  EXPECT_EQ(std::string(text.data(), orig.size()), orig);
}

TEST(Strlines, EarlyStopRestoresText) {
  const std::string orig = "a\r\nb\r\n";
  std::vector<char> text = text_of(orig);
  Strlines v;
  char tmp[1000];
  int goteol = 0;
  int cr = 0;
  str_lines_start(&v, text.data(), static_cast<int>(orig.size()));
  EXPECT_STREQ(str_lines_next_any(&v, &goteol, &cr, tmp), "a\r\n");
  str_lines_end(&v);
  EXPECT_EQ(std::string(text.data(), orig.size()), orig);
}

TEST(Strlines, NullsAfterTheEndStayNull) {
  // After the iterator's null, further calls give null too, also when the
  // only byte was a skipped LF.
  struct Row {
    const char* name;
    const char* text;
    int cr_in;
  };
  const Row rows[] = {
      {"skipped LF alone", "\n", 1},
      {"final piece", "ab", 0},
      {"CR-LF line", "a\r\n", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<char> text = text_of(r.text);
    int cr = r.cr_in;
    iterate(text, &cr, 3);
  }
}

TEST(Strlines, CallerMayCutReturnedLine) {
  // A caller that cuts a returned line at its CR must still get the next
  // line whole.
  std::vector<char> text = text_of("ab\r\ncd\r\n");
  Strlines v;
  char tmp[1000];
  int goteol = 0;
  int cr = 0;
  str_lines_start(&v, text.data(), static_cast<int>(text.size()) - 1);
  char* l = str_lines_next_any(&v, &goteol, &cr, tmp);
  ASSERT_NE(l, nullptr);
  *strchr(l, '\r') = '\0';
  EXPECT_STREQ(str_lines_next_any(&v, &goteol, &cr, tmp), "cd\r\n");
  EXPECT_EQ(str_lines_next_any(&v, &goteol, &cr, tmp), nullptr);
  str_lines_end(&v);
}

// ---------------------------------------------------------------------------
// File helpers

class FileTest : public ::testing::Test {
 protected:
  pvtest::TempDir dir_;
  pvtest::InDir in_{dir_.path()};
};

TEST_F(FileTest, CopySizes) {
  struct Row {
    const char* name;
    size_t size;
    const char* existing;  // content of dst before, or null
  };
  const Row rows[] = {
      {"empty file", 0, nullptr},
      {"one byte", 1, nullptr},
      {"exactly one chunk", 10000, nullptr},
      {"one past a chunk", 10001, nullptr},
      {"two and a half chunks", 25000, nullptr},
      {"onto a longer file", 100, "this file is longer than the copy by far..."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string data(r.size, '\0');
    for (size_t i = 0; i < r.size; i++) data[i] = static_cast<char>((i * 7 + 3) % 256);
    if (r.size >= 100) data.replace(0, 6, "\x00\x01\r\n\x1a ", 6);
    pvtest::write_file("src", data);
    unlink("dst");
    if (r.existing != nullptr) pvtest::write_file("dst", std::string(r.existing) + std::string(10000, 'z'));
    char reason[1000] = "untouched";
    EXPECT_EQ(lib_file_copy("src", "dst", reason), 1) << reason;
    EXPECT_EQ(pvtest::read_file("dst"), data);
    EXPECT_STREQ(reason, "untouched");
  }
}

TEST_F(FileTest, CopyFailures) {
  ASSERT_EQ(mkdir("adir", 0700), 0);
  pvtest::write_file("src", std::string(20000, 's'));
  const std::string long_src(300, 'p');
  struct Row {
    const char* name;
    std::string src;
    std::string dst;
    std::string want;
    bool dst_created;
  };
  const Row rows[] = {
      {"missing source", "nosuch", "dst", "copy nosuch dst failed No such file or directory", false},
      {"source path cut to 100 in the reason", long_src, "dst",
       "copy " + long_src.substr(0, 100) + " dst failed File name too long", false},
      {"read error: a directory as source", "adir", "dst", "copy adir dst failed fin Is a directory", true},
      {"destination can't be opened", "src", "adir/missing/x",
       "copy src adir/missing/x failed fout No such file or directory", false},
      {"destination is a directory", "src", "adir", "copy src adir failed fout Is a directory", false},
      {"short write on a full device", "src", "/dev/full", "copy src /dev/full failed fout No space left on device",
       true},
      {"copy onto itself", "src", "src", "copy src src failed fout same file as the source", true},
      {"copy onto itself by another path", "src", "adir/../src",
       "copy src adir/../src failed fout same file as the source", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    unlink("dst");
    char reason[1000] = "";
    EXPECT_EQ(lib_file_copy(r.src.c_str(), r.dst.c_str(), reason), 0);
    EXPECT_EQ(std::string(reason), r.want);
    EXPECT_LE(strlen(reason), 319u);
    if (r.dst == "dst") {
      EXPECT_EQ(pvtest::file_exists("dst"), r.dst_created);
    }
  }
  // The refused copies onto the source left it whole.
  EXPECT_EQ(pvtest::read_file("src"), std::string(20000, 's'));
}

TEST_F(FileTest, CopySmallFileToFullDeviceFailsAtClose) {
  // Ten bytes sit in the stream's buffer until the close: the failure shows
  // only there and must not pass for success.
  pvtest::write_file("small", "0123456789");
  char reason[1000] = "";
  EXPECT_EQ(lib_file_copy("small", "/dev/full", reason), 0);
  EXPECT_STREQ(reason, "copy small /dev/full failed fout No space left on device");
}

TEST_F(FileTest, CopyGetsDefaultPermissions) {
  pvtest::write_file("src", "x");
  ASSERT_EQ(chmod("src", 0700), 0);
  mode_t old = umask(022);
  char reason[1000];
  EXPECT_EQ(lib_file_copy("src", "dst", reason), 1);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat("dst", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(FileTest, Mkdir) {
  pvtest::write_file("plain", "x");
  ASSERT_EQ(mkdir("exists", 0700), 0);
  struct Row {
    const char* name;
    const char* path;
    int want;
  };
  const Row rows[] = {
      {"new directory", "newdir", 0},
      {"existing directory", "exists", 0},
      {"existing plain file", "plain", -1},
      {"missing parent", "nosuch/child", -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(lib_mkdir(r.path, 0770), r.want);
  }
  struct stat st;
  ASSERT_EQ(stat("newdir", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(pvtest::file_exists("nosuch"));
}

TEST_F(FileTest, MkdirModeNarrowedByUmask) {
  mode_t old = umask(027);
  EXPECT_EQ(lib_mkdir("d", 0777), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat("d", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST(FileDeath, MkdirFailureReportsThroughHook) {
  // In a child, so that the installed hook does not outlive the test.
  pvtest::TempDir dir;
  std::string path = dir.path();
  EXPECT_EXIT(
      {
        if (chdir(path.c_str()) != 0) _exit(3);
        lib_set_emsg(pvtest::file_hook);
        int rc = lib_mkdir_x("nosuch/child", 0770, "caller.cc", 12);
        _exit(rc == -1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(pvtest::read_file(dir.file("hook.txt")),
            "Failed to create dir caller.cc:12 'nosuch/child', No such file or directory\n");
}

TEST_F(FileTest, ChmodChownStat) {
  pvtest::write_file("f", "x");
  EXPECT_EQ(lib_chmod("f", 04770), 0);
  struct stat st;
  ASSERT_EQ(fd_stat("f", &st, __FILE__, __LINE__), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);  // no set-user-id through it
  EXPECT_EQ(lib_chmod("f", 07777), 0);
  ASSERT_EQ(fd_stat("f", &st, __FILE__, __LINE__), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);

  EXPECT_EQ(lib_chown("f", static_cast<int>(getuid()), static_cast<int>(getgid())), 0);
  EXPECT_EQ(lib_chmod("nosuch", 0770), -1);
  EXPECT_EQ(lib_chown("nosuch", 0, 0), -1);
  EXPECT_EQ(fd_stat("nosuch", &st, __FILE__, __LINE__), -1);

  // fd_stat follows symbolic links.
  ASSERT_EQ(symlink("f", "link"), 0);
  ASSERT_EQ(fd_stat("link", &st, __FILE__, __LINE__), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(FileTest, OpenStreamSize) {
  FILE* f = fopen("grow", "a");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(lib_file_osize(f), 0);
  fputs(std::string(123, 'x').c_str(), f);
  fflush(f);
  EXPECT_EQ(lib_file_osize(f), 123);
  // A sparse file beyond an int's range reads as INT_MAX, still "large".
  ASSERT_EQ(ftruncate(fileno(f), 3LL * 1024 * 1024 * 1024), 0);
  EXPECT_EQ(lib_file_osize(f), INT_MAX);
  fclose(f);
}

// ---------------------------------------------------------------------------
// Sleeps, handle accounting, environment

long long elapsed_us(const timespec& a, const timespec& b) {
  return (b.tv_sec - a.tv_sec) * 1000000LL + (b.tv_nsec - a.tv_nsec) / 1000;
}

TEST(Sleep, Durations) {
  struct Row {
    const char* name;
    bool ms;
    int x;
    long long min_us;
    long long max_us;
  };
  const Row rows[] = {
      {"msleep 0 returns at once", true, 0, 0, 50000},
      {"usleep 0 returns at once", false, 0, 0, 50000},
      {"msleep 100", true, 100, 100000, 1000000},
      // Over a second: the whole seconds and the nanoseconds must be split,
      // or the sleep is refused as invalid and returns at once.
      {"usleep 1000500", false, 1000500, 1000500, 3000000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    timespec a;
    timespec b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    if (r.ms) {
      lib_msleep(r.x);
    } else {
      EXPECT_EQ(lib_usleep(r.x), 0);
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    EXPECT_GE(elapsed_us(a, b), r.min_us);
    EXPECT_LT(elapsed_us(a, b), r.max_us);
  }
}

TEST(Hcount, RecordsNothing) {
  EXPECT_EQ(hcount_open(5), 0);
  EXPECT_EQ(hcount_close(5), 0);
  EXPECT_EQ(hcount_open_real(-1, nullptr, 0), 0);
}

TEST(Env, Mygetenv) {
  setenv("PV_LIB_TEST_VAR", "value", 1);
  EXPECT_STREQ(lib_mygetenv("PV_LIB_TEST_VAR"), "value");
  setenv("PV_LIB_TEST_VAR", "", 1);
  EXPECT_STREQ(lib_mygetenv("PV_LIB_TEST_VAR"), "");
  unsetenv("PV_LIB_TEST_VAR");
  const char* v = lib_mygetenv("PV_LIB_TEST_VAR");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "");
}

}  // namespace

// A symbolic link is followed only when it belongs to its file's owner
// (or to root): one planted by another user is refused, after the open and
// without writing or creating anything through it, while the site owner's
// own link keeps working. Needs root, to give a link and a file away.
TEST(OpenRegular, LinkFollowedOnlyForItsFilesOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give links to another user";
  constexpr uid_t kOther = 54321;
  pvtest::TempDir dir;
  const std::string d = dir.path();
  pvtest::write_file(d + "/root-file", "r\n");
  pvtest::write_file(d + "/other-file", "o\n");
  ASSERT_EQ(0, chown((d + "/other-file").c_str(), kOther, kOther));
  struct Case {
    const char* name;
    const char* target;  // what the link points to
    uid_t link_owner;
    int flags;
    std::string why;  // empty: opens
  } cases[] = {
      {"link of the file's owner", "root-file", 0, O_WRONLY | O_APPEND | O_CREAT, ""},
      {"another user's link to root's file", "root-file", kOther, O_WRONLY | O_APPEND | O_CREAT,
       "symbolic link owned by uid 54321, not by its file's owner (uid 0)"},
      {"another user's link, read only", "root-file", kOther, O_RDONLY,
       "symbolic link owned by uid 54321, not by its file's owner (uid 0)"},
      {"a user's link to that user's file", "other-file", kOther, O_WRONLY | O_APPEND, ""},
      {"root's link to a user's file", "other-file", 0, O_WRONLY | O_APPEND, ""},
      {"link to a missing file, not created", "missing", 0, O_WRONLY | O_APPEND | O_CREAT,
       "symbolic link to a missing file"},
      {"another user's link to a missing file", "missing", kOther, O_WRONLY | O_APPEND | O_CREAT,
       "symbolic link to a missing file"},
      {"O_NOFOLLOW follows no link", "root-file", 0, O_RDONLY | O_NOFOLLOW, std::strerror(ELOOP)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = d + "/link" + std::to_string(n++);
    ASSERT_EQ(0, symlink(c.target, link.c_str()));
    ASSERT_EQ(0, lchown(link.c_str(), c.link_owner, c.link_owner));
    char why[200] = "";
    struct stat st {};
    const int fd = lib_open_regular(link.c_str(), c.flags, 0600, why, sizeof why, &st);
    if (c.why.empty()) {
      ASSERT_GE(fd, 0) << why;
      EXPECT_EQ(0, std::strcmp(why, ""));
      close(fd);
      continue;
    }
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(c.why, std::string(why));
  }
  // Nothing was written or created through the refused links.
  EXPECT_EQ("r\n", pvtest::read_file(d + "/root-file"));
  EXPECT_FALSE(pvtest::file_exists(d + "/missing"));
  // A plain name is still created, and a link in a directory of the path
  // is followed as the system follows it.
  char why[200] = "";
  int fd = lib_open_regular((d + "/new").c_str(), O_WRONLY | O_CREAT, 0600, why, sizeof why);
  ASSERT_GE(fd, 0) << why;
  close(fd);
  ASSERT_EQ(0, symlink(d.c_str(), (d + "/dirlink").c_str()));
  ASSERT_EQ(0, lchown((d + "/dirlink").c_str(), kOther, kOther));
  fd = lib_open_regular((d + "/dirlink/root-file").c_str(), O_RDONLY, 0, why, sizeof why);
  EXPECT_GE(fd, 0) << why;
  if (fd >= 0) close(fd);
}

// The open with its first read: a small file comes whole, a larger one
// with its size, and what is not a regular file is refused as
// lib_open_regular refuses it, without waiting.
// What another user may do with a path is the system's own answer, asked
// as that user: every directory on the way counts, the caller keeps its
// identity, and only root may ask for someone else.
TEST(AccessAs, AnswersAsTheUser) {
  ASSERT_EQ(0u, geteuid()) << "asking as another user needs root";
  pvtest::TempDir d;
  ASSERT_EQ(0, chmod(d.path().c_str(), 0755));
  const std::string open_dir = d.file("open"), shut = d.file("shut");
  ASSERT_EQ(0, mkdir(open_dir.c_str(), 0755));
  ASSERT_EQ(0, mkdir(shut.c_str(), 0700));
  const std::string readable = open_dir + "/r", inside = shut + "/r";
  pvtest::write_file(readable, "x");
  pvtest::write_file(inside, "x");
  ASSERT_EQ(0, chmod(readable.c_str(), 0644));
  ASSERT_EQ(0, chmod(inside.c_str(), 0644));
  const std::string mine = open_dir + "/mine";
  pvtest::write_file(mine, "x");
  ASSERT_EQ(0, chown(mine.c_str(), 65534, 65534));
  ASSERT_EQ(0, chmod(mine.c_str(), 0600));

  const std::string none = d.file("none");
  LibAccess items[] = {
      {readable.c_str(), R_OK, -1},    {readable.c_str(), W_OK, -1},        {inside.c_str(), R_OK, -1},
      {mine.c_str(), R_OK | W_OK, -1}, {open_dir.c_str(), W_OK | X_OK, -1}, {none.c_str(), F_OK, -1},
  };
  char why[1000] = "";
  ASSERT_EQ(1, lib_access_as(65534, 65534, items, 6, why, sizeof why)) << why;
  EXPECT_EQ(0, items[0].err);
  EXPECT_EQ(EACCES, items[1].err);
  EXPECT_EQ(EACCES, items[2].err) << "a directory on the way that lets nobody through";
  EXPECT_EQ(0, items[3].err);
  EXPECT_EQ(EACCES, items[4].err);
  EXPECT_EQ(ENOENT, items[5].err);
  EXPECT_EQ(0u, geteuid());

  // As itself no child is needed, and root may do anything here.
  ASSERT_EQ(1, lib_access_as(0, 0, items, 3, why, sizeof why));
  EXPECT_EQ(0, items[1].err);
  EXPECT_EQ(0, items[2].err);

  // Not root: another user can't be asked for.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    char w[1000] = "";
    LibAccess one[] = {{readable.c_str(), R_OK, -1}};
    const int r = lib_access_as(33, 33, one, 1, w, sizeof w);
    _exit(r == 0 && std::string(w) == "only root can check as another user" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(OpenReadStart, SmallLargeAndRefused) {
  pvtest::TempDir dir;
  const std::string d = dir.path();
  pvtest::write_file(d + "/small", "host x\n");
  pvtest::write_file(d + "/exact", std::string(16, 'e'));
  pvtest::write_file(d + "/large", std::string(40, 'l'));
  pvtest::write_file(d + "/empty", "");
  ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/null", (d + "/device").c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    bool opens;
    std::string first;  // what the first read gave
    long long size;
    std::string why;
  } cases[] = {
      {"small: whole in one read", d + "/small", true, "host x\n", 7, ""},
      {"as large as the buffer", d + "/exact", true, std::string(16, 'e'), 16, ""},
      {"larger", d + "/large", true, std::string(16, 'l'), 40, ""},
      {"empty", d + "/empty", true, "", 0, ""},
      {"FIFO", d + "/fifo", false, "", 0, "not a regular file"},
      {"device", d + "/device", false, "", 0, "not a regular file"},
      {"directory", d, false, "", 0, std::strerror(EISDIR)},
      {"missing", d + "/missing", false, "", 0, std::strerror(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char buf[16];
    size_t got = 99;
    long long size = -1;
    char why[100] = "";
    const int fd = lib_open_read_start(c.path.c_str(), buf, sizeof buf, &got, &size, why, sizeof why);
    EXPECT_EQ(fd >= 0, c.opens);
    if (fd < 0) {
      EXPECT_EQ(std::string(why), c.why);
      continue;
    }
    EXPECT_EQ(std::string(buf, got), c.first);
    EXPECT_EQ(size, c.size);
    // The descriptor goes on after what was read.
    char rest[64];
    const ssize_t n = read(fd, rest, sizeof rest);
    EXPECT_EQ(n, static_cast<ssize_t>(c.size) - static_cast<ssize_t>(got));
    close(fd);
  }
}

// A time in UTC, in the two forms the program writes: a queue's report
// lines and ISO 8601.
TEST(LibUtc, BothForms) {
  EXPECT_EQ("1970-01-01 00:00:00 UTC", lib_utc_text(0));
  EXPECT_EQ("2026-12-18 17:29:33 UTC", lib_utc_text(1797614973));
  EXPECT_EQ("2026-12-18T17:29:33Z", lib_utc_iso(1797614973));
}
