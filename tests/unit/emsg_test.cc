// Tests of the message log: the line shape, the error log, message length,
// the opening and running size limits, flushing before a fatal stop, and the
// failure reports. Each test works in its own temporary directory; the log
// state lasts for the whole binary, so every test opens its own log first.

#include "emsg.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib.h"
#include "testutil.h"

namespace {

constexpr long kRunLimit = 2000000;

long file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

std::string time_field(time_t t) {
  char bf[32];
  ctime_r(&t, bf);
  return std::string(bf + 8, 11);
}

std::string tag() { return "p=" + std::to_string(getpid()) + " "; }

// The expected line without its time field: ":<level>:p=<pid>  <msg>".
std::string after_time(const char *level, const std::string &msg) {
  return std::string(":") + level + ":" + tag() + " " + msg;
}

// Splits a log's content into lines at "\n", keeping each "\n".
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> v;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    v.push_back(text.substr(at, end - at));
    at = end;
  }
  return v;
}

// Checks that every line starts with a time field of the shape
// "dd hh:mm:ss" (day padded with a blank) and returns the lines without it.
std::vector<std::string> strip_times(const std::vector<std::string> &lines) {
  std::vector<std::string> out;
  for (const auto &l : lines) {
    EXPECT_GE(l.size(), 11u) << l;
    if (l.size() < 11) continue;
    const std::string t = l.substr(0, 11);
    bool ok = (t[0] == ' ' || (t[0] >= '1' && t[0] <= '3')) && t[1] >= '0' && t[1] <= '9' && t[2] == ' ' &&
              t[5] == ':' && t[8] == ':';
    for (int i : {3, 4, 6, 7, 9, 10}) ok = ok && t[i] >= '0' && t[i] <= '9';
    EXPECT_TRUE(ok) << "time field '" << t << "'";
    out.push_back(l.substr(11));
  }
  return out;
}

std::vector<std::string> stripped(const std::string &path) { return strip_times(lines_of(pvtest::read_file(path))); }

class EmsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emsg_set_max(0);
    emsg_set_flush(1);
  }
  pvtest::TempDir dir_;
  pvtest::InDir in_{dir_.path()};
};

struct Captured {
  int status = 0;
  std::string out, err;
};

// Runs fn in a child with standard output and standard error captured; the
// child exits with fn's result.
Captured in_child(const std::function<int()> &fn) {
  Captured c;
  int o[2], e[2];
  if (pipe(o) != 0 || pipe(e) != 0) return c;
  // Whatever the test runner has buffered must not come out in the child.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(o[1], 1);
    dup2(e[1], 2);
    close(o[0]);
    close(e[0]);
    int r = fn();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(r);
  }
  close(o[1]);
  close(e[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(o[0], buf, sizeof buf)) > 0) c.out.append(buf, static_cast<std::size_t>(n));
  while ((n = read(e[0], buf, sizeof buf)) > 0) c.err.append(buf, static_cast<std::size_t>(n));
  close(o[0]);
  close(e[0]);
  waitpid(pid, &c.status, 0);
  return c;
}

// The names in a directory, without "." and "..".
std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> v;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) v.push_back(e->d_name);
    }
    closedir(d);
  }
  return v;
}

TEST(EmsgFresh, NothingIsWrittenBeforeTheLogIsOpen) {
  // A re-executed child starts with the log state of a new process. It
  // makes and removes its own directory: the test body runs again there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string tmpl = "/tmp/pvemsg.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0) _exit(2);
        std::fflush(stdout);  // what the test runner wrote so far is not ours
        int fd = open("stdout", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        imsg("Call cgi_decode\n");
        emsg("an error %d\n", 1);
        dmsg("detail\n");
        emsg_do(0, "direct\n");
        std::fflush(stdout);
        bool quiet = file_size("stdout") == 0 && names_in(".") == std::vector<std::string>{"stdout"};
        unlink("stdout");
        if (chdir("/") != 0 || rmdir(tmpl.c_str()) != 0) _exit(3);
        _exit(quiet ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(EmsgTest, LineShapeAndErrorLog) {
  ASSERT_EQ(emsg_open("t.log"), 1);
  time_t before = time(nullptr);
  EXPECT_EQ(imsg("Call cgi_decode\n"), 0);
  EXPECT_EQ(emsg("bad %s %d\n", "thing", 5), 0);
  EXPECT_EQ(dmsg("detail\n"), 0);
  emsg_do(7, "odd level\n");
  time_t after = time(nullptr);

  auto log = lines_of(pvtest::read_file("t.log"));
  ASSERT_EQ(log.size(), 4u);
  const std::string t = log[0].substr(0, 11);
  EXPECT_TRUE(t == time_field(before) || t == time_field(after)) << t;
  EXPECT_EQ(strip_times(log), (std::vector<std::string>{
                                  after_time("Info", "Call cgi_decode\n"),
                                  after_time("Err", "bad thing 5\n"),
                                  after_time("dbg", "detail\n"),
                                  after_time("Err", "odd level\n"),
                              }));
  EXPECT_EQ(stripped("t.err"), (std::vector<std::string>{
                                   after_time("Err", "bad thing 5\n"),
                                   after_time("Err", "odd level\n"),
                               }));
}

// The time field follows the clock from one second to the next, and a
// forked child writes its own id, not its parent's.
TEST_F(EmsgTest, RememberedTimeAndIdStayTrue) {
  ASSERT_EQ(emsg_open("r.log"), 1);
  const time_t before = time(nullptr);
  imsg("first\n");
  // Into the next second (bounded: at most about 1.1 s).
  const time_t first = time(nullptr);
  while (time(nullptr) == first) usleep(10000);
  const time_t second = time(nullptr);
  imsg("second\n");
  const time_t after = time(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    imsg("child\n");
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  imsg("parent again\n");

  auto log = lines_of(pvtest::read_file("r.log"));
  ASSERT_EQ(log.size(), 4u);
  const std::string t0 = log[0].substr(0, 11);
  EXPECT_TRUE(t0 == time_field(before) || t0 == time_field(first)) << t0;
  const std::string t = log[1].substr(0, 11);
  EXPECT_TRUE(t == time_field(second) || t == time_field(after)) << t;
  EXPECT_EQ(log[2].substr(11), ":Info:p=" + std::to_string(pid) + "  child\n");
  EXPECT_EQ(log[3].substr(11), after_time("Info", "parent again\n"));
}

// Outside text can't forge or garble a line: every control byte of a
// message but its final line end comes out as a visible escape, in the log
// and the error log alike; other bytes, UTF-8 included, stay as they are.
TEST_F(EmsgTest, ControlBytesAreEscaped) {
  struct Case {
    const char *name;
    std::string msg;
    std::string want;
  } cases[] = {
      {"a forged line", "Origin (x\r\n 7 09:05:03:Info:p=1  Finished ok)\n",
       "Origin (x\\r\\n 7 09:05:03:Info:p=1  Finished ok)\n"},
      {"terminal sequences, TAB and DEL", "a\x1b[2Jb\tc\x7f\x01\x1f\n", "a\\x1b[2Jb\\tc\\x7f\\x01\\x1f\n"},
      {"line end not at the end", "\n\n", "\\n\n"},
      {"no line end", "cut\r", "cut\\r"},
      {"UTF-8 and printable ASCII kept", "Zo\xc3\xab ~\\x1b\n", "Zo\xc3\xab ~\\x1b\n"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "esc" + std::to_string(n++) + ".log";
    ASSERT_EQ(emsg_open(name.c_str()), 1);
    emsg("%s", c.msg.c_str());
    EXPECT_EQ(stripped(name), std::vector<std::string>{after_time("Err", c.want)});
    EXPECT_EQ(stripped("esc" + std::to_string(n - 1) + ".err"), std::vector<std::string>{after_time("Err", c.want)});
  }
  // All 999 characters of a message escaped: each takes four.
  ASSERT_EQ(emsg_open("esc-long.log"), 1);
  imsg("%s", std::string(999, '\x1b').c_str());
  std::string want;
  for (int i = 0; i < 999; ++i) want += "\\x1b";
  EXPECT_EQ(stripped("esc-long.log"), std::vector<std::string>{after_time("Info", want)});
}

TEST_F(EmsgTest, MessageLengthLimit) {
  const std::string m998(998, 'x'), m999(999, 'y'), m1000(1000, 'z');
  struct Case {
    const char *name;
    std::string msg;
    std::vector<std::string> log;
  } cases[] = {
      {"998 characters and line end", m998 + "\n", {after_time("Info", m998 + "\n")}},
      {"999 characters: whole", m999, {after_time("Info", m999)}},
      {"1000 characters: cut after a warning",
       m1000,
       {after_time("Err", "FATAL, INMSG ERROR TOO LONG\n"), after_time("Info", m1000.substr(0, 999))}},
      {"999 characters and line end: the end is lost",
       m999 + "\n",
       {after_time("Err", "FATAL, INMSG ERROR TOO LONG\n"), after_time("Info", m999)}},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "len" + std::to_string(n++) + ".log";
    ASSERT_EQ(emsg_open(name.c_str()), 1);
    imsg("%s", c.msg.c_str());
    EXPECT_EQ(stripped(name), c.log);
  }
}

TEST_F(EmsgTest, LinesReachTheFilesBeforeAFatalStop) {
  // Lines still sitting in a buffer would die with abort(); the lines
  // before a stop explain it, so they must be on disk already, whatever
  // the flushing flag says.
  EXPECT_EXIT(
      {
        emsg_set_flush(0);
        emsg_open("stop.log");
        imsg("the step\n");
        emsg("explains the stop\n");
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  // Written by the child, so with its process id.
  auto log = stripped("stop.log");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind(":Info:p=", 0), 0u) << log[0];
  EXPECT_TRUE(log[0].ends_with(" the step\n")) << log[0];
  for (const auto &got : {log[1], stripped("stop.err").at(0)}) {
    EXPECT_EQ(got.rfind(":Err:p=", 0), 0u) << got;
    EXPECT_TRUE(got.ends_with(" explains the stop\n")) << got;
  }
}

TEST_F(EmsgTest, FlushSettingMakesEveryLineVisible) {
  emsg_set_flush(1);
  ASSERT_EQ(emsg_open("f.log"), 1);
  imsg("one\n");
  EXPECT_EQ(stripped("f.log"), std::vector<std::string>{after_time("Info", "one\n")});
}

// Processes appending to one log hold the running limit together: each
// asks the file's size again after every 8192 bytes it wrote, so the old
// log ends at most a recheck and a line past the limit for each of them,
// and every line is in one of the two files.
TEST_F(EmsgTest, RunningLimitHoldsAcrossProcesses) {
  constexpr int kProcs = 6, kLines = 400;
  const std::string msg = std::string(480, 'c') + "\n";
  pvtest::write_file("shared.log", std::string(static_cast<std::size_t>(kRunLimit - 600000), '.'));
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; p++) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (emsg_open("shared.log") != 1) _exit(2);
      for (int i = 0; i < kLines; i++) imsg("%s", msg.c_str());
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const long line = static_cast<long>(11 + after_time("Info", msg).size());
  ASSERT_TRUE(pvtest::file_exists("shared.log.old"));
  EXPECT_LE(file_size("shared.log.old"), kRunLimit + kProcs * (8192 + 8192 + line));
  long lines = 0;
  for (const char *name : {"shared.log", "shared.log.old"}) {
    for (const std::string &l : lines_of(pvtest::read_file(name))) lines += l.ends_with(msg) ? 1 : 0;
  }
  EXPECT_EQ(lines, kProcs * kLines);
}

TEST_F(EmsgTest, OpeningLimit) {
  struct Case {
    const char *name;
    int max;
    long size;
    long want;  // size right after emsg_open
  } cases[] = {
      {"exactly the limit: appended", 1000000, 1000000, 1000000},
      {"one byte over: started afresh", 1000000, 1000001, 0},
      {"no limit", 0, 1000001, 1000001},
      {"negative: no limit", -1, 1000001, 1000001},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "open" + std::to_string(n++) + ".log";
    pvtest::write_file(name, std::string(static_cast<std::size_t>(c.size), '.'));
    EXPECT_EQ(emsg_set_max(c.max), 1);
    ASSERT_EQ(emsg_open(name.c_str()), 1);
    EXPECT_EQ(file_size(name), c.want);
    imsg("after\n");
    EXPECT_GT(file_size(name), c.want);
  }
}

TEST_F(EmsgTest, RunningLimit) {
  const std::string msg = "fill\n";
  const long line = static_cast<long>(11 + after_time("Info", msg).size());
  // A log that reaches exactly 2000000 bytes is kept; the next line takes it
  // past the limit and the log is emptied right after it.
  pvtest::write_file("run.log", std::string(static_cast<std::size_t>(kRunLimit - line), '.'));
  pvtest::write_file("run.err", std::string(1000, '.'));
  ASSERT_EQ(emsg_open("run.log"), 1);
  imsg("%s", msg.c_str());
  EXPECT_EQ(file_size("run.log"), kRunLimit);
  imsg("%s", msg.c_str());
  EXPECT_EQ(file_size("run.log"), 0);
  EXPECT_EQ(file_size("run.err"), 1000);  // the error log was small: kept
  imsg("next\n");
  EXPECT_EQ(stripped("run.log"), std::vector<std::string>{after_time("Info", "next\n")});

  // The error log is emptied together with the log when it too is over.
  pvtest::write_file("big.log", std::string(static_cast<std::size_t>(kRunLimit), '.'));
  pvtest::write_file("big.err", std::string(static_cast<std::size_t>(kRunLimit + 1), '.'));
  ASSERT_EQ(emsg_open("big.log"), 1);
  emsg("over\n");
  EXPECT_EQ(file_size("big.log"), 0);
  EXPECT_EQ(file_size("big.err"), 0);
  emsg("again\n");
  EXPECT_EQ(stripped("big.err"), std::vector<std::string>{after_time("Err", "again\n")});
}

TEST_F(EmsgTest, LongLogPathReopensTheSameFile) {
  // The reopen after the size limit must delete and recreate the log
  // itself, not a file named by a prefix of its path.
  const std::string a(200, 'a'), b(150, 'b');
  ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((a + "/" + b).c_str(), 0700), 0);
  const std::string log = a + "/" + b + "/x.log";
  const std::string prefix = log.substr(0, 300);
  pvtest::write_file(prefix, "not the log");
  pvtest::write_file(log, std::string(static_cast<std::size_t>(kRunLimit), '.'));
  ASSERT_EQ(emsg_open(log.c_str()), 1);
  imsg("over\n");
  EXPECT_EQ(file_size(log), 0);
  EXPECT_EQ(pvtest::read_file(prefix), "not the log");
  imsg("next\n");
  EXPECT_EQ(stripped(log), std::vector<std::string>{after_time("Info", "next\n")});
}

TEST_F(EmsgTest, ErrorLogNames) {
  ASSERT_EQ(mkdir("w.logs", 0700), 0);
  struct Case {
    const char *name;
    std::string log;
    int result;
    std::string err;  // the file that receives error lines
  } cases[] = {
      {".log replaced", "e1.log", 1, "e1.err"},
      {"first .log counts", "w.logs/e2.log", 1, "w.err"},
      {"no .log: none", "e3.txt", 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(emsg_open_error(c.log.c_str()), c.result);
    if (c.result == 1) {
      ASSERT_EQ(emsg_open(c.log.c_str()), 1);
      emsg("to %s\n", c.err.c_str());
      EXPECT_EQ(stripped(c.err), std::vector<std::string>{after_time("Err", "to " + c.err + "\n")});
    }
  }
  // Beyond the first 300 characters ".log" is not seen.
  EXPECT_EQ(emsg_open_error((std::string(300, 'p') + ".log").c_str()), 0);
}

TEST_F(EmsgTest, OpenFailureIsReportedAndLinesDropped) {
  Captured c = in_child([] {
    int r = emsg_open("missing/dir.log");
    imsg("dropped\n");
    emsg("dropped too\n");
    return r == 0 ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(c.status));
  EXPECT_EQ(WEXITSTATUS(c.status), 0);
  EXPECT_EQ(c.err, std::string("missing/dir.log: ") + std::strerror(ENOENT) + "\n");
  EXPECT_EQ(c.out, "");
}

// A log or error log at the end of another user's link is not written:
// the log can't be opened (reported as any open failure), the error log is
// silently none, and the files the links point to stay as they were. A
// link of the files' owner is followed. Needs root, to give links away.
TEST_F(EmsgTest, LogsThroughAnotherUsersLinkAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  pvtest::write_file("target.log", "");
  pvtest::write_file("target.err", "");
  ASSERT_EQ(0, symlink("target.log", "planted.log"));
  ASSERT_EQ(0, lchown("planted.log", 54321, 54321));
  Captured c = in_child([] {
    int r = emsg_open("planted.log");
    emsg("dropped\n");
    return r == 0 ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(c.status));
  EXPECT_EQ(WEXITSTATUS(c.status), 0);
  EXPECT_EQ(c.err, "planted.log: symbolic link owned by uid 54321, not by its file's owner (uid 0)\n");
  // The log is the owner's own; only its error log's name is another's link.
  ASSERT_EQ(0, symlink("target.log", "own.log"));
  ASSERT_EQ(0, symlink("target.err", "own.err"));
  ASSERT_EQ(0, lchown("own.err", 54321, 54321));
  ASSERT_EQ(emsg_open("own.log"), 1);
  emsg("kept\n");
  EXPECT_EQ(stripped("target.log"), std::vector<std::string>{after_time("Err", "kept\n")});
  EXPECT_EQ("", pvtest::read_file("target.err"));
}

TEST_F(EmsgTest, ReopenFailureAfterTheLimit) {
  // The log's directory is renamed away while the log is open, so the
  // reopen under the original name fails.
  ASSERT_EQ(mkdir("d", 0700), 0);
  pvtest::write_file("d/x.log", std::string(static_cast<std::size_t>(kRunLimit), '.'));
  Captured c = in_child([] {
    if (emsg_open("d/x.log") != 1 || rename("d", "moved") != 0) return 2;
    imsg("over\n");
    imsg("dropped\n");
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(c.status));
  EXPECT_EQ(WEXITSTATUS(c.status), 0);
  EXPECT_EQ(c.out, std::string("Log file open failed (d/x.log) ") + std::strerror(ENOENT) + "\n");
  EXPECT_EQ(c.err, "");
  EXPECT_FALSE(pvtest::file_exists("d/x.log"));
  EXPECT_EQ(file_size("moved/x.log"), kRunLimit + static_cast<long>(11 + after_time("Info", "over\n").size()));
}

TEST_F(EmsgTest, FileSize) {
  EXPECT_EQ(emsg_lib_file_osize(nullptr), -1);
  pvtest::write_file("five", "12345");
  FILE *f = std::fopen("five", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(emsg_lib_file_osize(f), 5);
  std::fclose(f);
}

}  // namespace

TEST_F(EmsgTest, PlainConversionsGiveWhatPrintfGives) {
  // The line is the very one printf makes, cut where printf's 1000-byte
  // bound cuts it.
  const std::string near(990, 'n');
  int n = 0;
  auto check = [&](const std::string &want, auto log) {
    std::string name = "fmt" + std::to_string(n++) + ".log";
    ASSERT_EQ(emsg_open(name.c_str()), 1);
    log();
    const auto got = stripped(name);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), after_time("Info", want));
  };
#define SAME_AS_PRINTF(...)                        \
  do {                                             \
    char want[1000];                               \
    std::snprintf(want, sizeof want, __VA_ARGS__); \
    check(want, [&] { imsg(__VA_ARGS__); });       \
  } while (0)
  SAME_AS_PRINTF("smail: got (%s)\n", "250 Ok");
  SAME_AS_PRINTF("%d %d %d%%\n", 0, -2147483647 - 1, 2147483647);
  SAME_AS_PRINTF("%s=%s;%s\n", "", "v", "end");
  SAME_AS_PRINTF("%s %d tail\n", near.c_str(), 123456);
  SAME_AS_PRINTF("%.*s|%5d\n", 3, "abcdef", 42);
#undef SAME_AS_PRINTF
}
