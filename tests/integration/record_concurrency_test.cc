// Simultaneous submissions append to one record file and one log. Each
// record is far larger than a stdio buffer, so a record written in several
// pieces would interleave with the others; every record must arrive whole,
// every run's log lines must survive the log's restart, and a purge that
// rewrites the record file meanwhile loses none of them.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgi_support.h"
#include "testutil.h"

namespace {

using cgitest::CgiDir;
using cgitest::kRecordEnd;

constexpr int kProcs = 48;
constexpr int kBigLen = 60000;  // single-line field, from the query string
constexpr int kMsgLines = 150;  // multi-line field, from the body
constexpr int kDeadlineMs = 60000;

/// A value that tells its process apart at every position.
std::string big_value(int id) {
  std::string s;
  s.reserve(kBigLen);
  // Appended rather than "literal" + string, on which g++ 12 at -O3 gives a
  // false -Wrestrict warning.
  const std::string tag = std::string("<").append(std::to_string(id)).append(">");
  while (s.size() < static_cast<size_t>(kBigLen)) s += tag;
  s.resize(kBigLen);
  return s;
}

std::string msg_line(int id, int n) {
  // Appended rather than "literal" + string, on which g++ 12 at -O3 gives a
  // false -Wrestrict warning.
  return std::string("p")
      .append(std::to_string(id))
      .append(" line ")
      .append(std::to_string(n))
      .append(" lorem ipsum dolor sit amet");
}

/// The framed block of the message field, as it must appear in the record.
std::string msg_block(int id) {
  std::string s = "--MULTI-LINE-FIELD--\r\n";
  for (int n = 0; n < kMsgLines; ++n) s += msg_line(id, n) + "\r\n";
  return s + "--EOR--";
}

/// The URL-encoded body: id, and the message with CR LF line breaks.
std::string body(int id) {
  std::string s = "id=" + std::to_string(id) + "&msg=";
  for (int n = 0; n < kMsgLines; ++n) {
    std::string l = msg_line(id, n);
    for (char& c : l)
      if (c == ' ') c = '+';
    s += l + "%0D%0A";
  }
  return s;
}

/// run_together - the runs of ids 0..n-1 (body and query string of each)
/// started at once, as cgitest::run_together does; returns how many ended
/// with status 1, or -1 when some were still running at the deadline.
int run_together(const CgiDir& d, int n, const std::function<std::string(int)>& body,
                 const std::function<std::string(int)>& query, const std::function<void()>& started = {}) {
  std::vector<cgitest::Run> runs;
  for (int id = 0; id < n; ++id) runs.push_back({body(id), {"QUERY_STRING=" + query(id)}});
  const cgitest::Together t = cgitest::run_together(d, runs, started, kDeadlineMs);
  return t.late ? -1 : t.done;
}

TEST(RecordConcurrency, EveryRecordArrivesWhole) {
  CgiDir d;
  cgitest::RefusedPort smtp;
  d.ini("host " + smtp.host() + "\nwork " + d.work() + "\nstore_fields id big msg\nrequired id\nto o@example.org\n");
  const int clean = run_together(d, kProcs, body, [](int id) { return "big=" + big_value(id); });
  ASSERT_NE(-1, clean) << "processes still running at the deadline";
  EXPECT_EQ(kProcs, clean);

  // Split the file at the closing lines and check every record byte for
  // byte against the process whose id it carries.
  const std::string text = pvtest::read_file(d.rec());
  std::map<int, int> seen;
  size_t pos = 0;
  int records = 0;
  while (pos < text.size()) {
    size_t end = text.find(kRecordEnd, pos);
    ASSERT_NE(std::string::npos, end) << "trailing bytes after the last record";
    std::string rec = text.substr(pos, end - pos);
    pos = end + kRecordEnd.size();
    ++records;
    size_t nl = rec.find('\n');
    ASSERT_EQ(0u, rec.find("x-time: "));
    std::string rest = rec.substr(nl + 1);
    ASSERT_EQ(0u, rest.find("id: "));
    int id = std::atoi(rest.c_str() + 4);
    ASSERT_GE(id, 0);
    ASSERT_LT(id, kProcs);
    ++seen[id];
    EXPECT_EQ("id: " + std::to_string(id) + "\nbig: " + big_value(id) + "\nmsg: " + msg_block(id) + "\n", rest)
        << "record of process " << id << " is not intact";
  }
  EXPECT_EQ(kProcs, records);
  for (int id = 0; id < kProcs; ++id) EXPECT_EQ(1, seen[id]) << "process " << id;
  RecordProperty("processes", kProcs);
  RecordProperty("record_bytes", static_cast<int>(text.size() / static_cast<size_t>(kProcs)));
  std::printf("%d processes, %zu bytes in all, about %zu bytes per record\n", kProcs, text.size(),
              text.size() / static_cast<size_t>(kProcs));
}

// Many runs start together just after the log has passed its size limit:
// each finds it too big, but only one may start it afresh. Before, each
// deleted the log again, taking the new file and the lines of the runs
// that had already written to it; now every run's lines are on file, in
// the log or in the <log>.old it was renamed to.
TEST(LogConcurrency, NoRunLosesItsLinesWhenTheLogStartsAfresh) {
  constexpr int kRuns = 64;
  CgiDir d;
  d.ini("work " + d.work() + "\nrequired zz\n");
  pvtest::write_file(d.log(), std::string(1000001, '.') + "\n");
  // Two gates make every run find the big log at the same moment: the
  // error log is a FIFO (an open that waits for a reader holds a run right
  // before it opens the log), and the test holds the big log's lock (which
  // a run that starts the log afresh waits for). Both open at once.
  ASSERT_EQ(0, mkfifo((d.work() + "/postvane.err").c_str(), 0600));
  const int held = open(d.log().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(0, flock(held, LOCK_EX));
  int reader = -1;
  const int clean = run_together(
      d, kRuns, [](int id) { return "id=" + std::to_string(id); }, [](int) { return std::string(); },
      [&] {
        usleep(500000);
        reader = open((d.work() + "/postvane.err").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        flock(held, LOCK_UN);
      });
  close(held);
  if (reader >= 0) close(reader);
  ASSERT_NE(-1, clean) << "processes still running at the deadline";
  EXPECT_EQ(kRuns, clean);
  // Each run writes three lines: count them per process id in both files.
  std::map<long, int> lines;
  for (const std::string& name : {d.log(), d.log() + ".old"}) {
    if (!pvtest::file_exists(name)) continue;
    for (const std::string& l : pvtest::read_lines(name)) {
      const size_t p = l.find(":p=");
      if (p != std::string::npos) ++lines[std::atol(l.c_str() + p + 3)];
    }
  }
  EXPECT_EQ(static_cast<size_t>(kRuns), lines.size());
  for (const auto& [pid, n] : lines) EXPECT_EQ(3, n) << "process " << pid;
  // The filler went to the old file once, and the log is small again.
  EXPECT_LT(pvtest::read_file(d.log()).size(), 100000u);
}

/// append_whole - text appended to path under the record file's lock, on
/// the file the name leads to once the lock is had (as the store does).
bool append_whole(const std::string& path, const std::string& text) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat held, now;
    if (flock(fd, LOCK_EX) != 0 || fstat(fd, &held) != 0) {
      close(fd);
      return false;
    }
    if (stat(path.c_str(), &now) != 0 || now.st_ino != held.st_ino) {
      close(fd);
      continue;
    }
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
  }
  return false;
}

// 32 submissions at once while -purge rewrites the record file again and
// again (an old record is put in before each purge, so that every purge
// has something to take out and renames a new file into place): every
// submission's record is there whole, once, every record that was recent
// stays, and every old one is gone.
TEST(RecordConcurrency, PurgeDuringSubmissionsLosesNothing) {
  constexpr int kRuns = 32;
  constexpr int kRecent = 50;
  constexpr int kPurges = 40;
  CgiDir d;
  cgitest::RefusedPort smtp;
  d.ini("host " + smtp.host() + "\nwork " + d.work() + "\nstore_fields id big msg\nrequired id\nto o@example.org\n");
  const long long now = static_cast<long long>(time(nullptr));
  const auto record = [](long long t, const std::string& id) {
    return "x-time: " + std::to_string(t) + " Thu Dec 18 18:34:53 2025\nid: " + id + "\n" + kRecordEnd;
  };
  // Recent records large enough that each purge holds the lock for a
  // while: the submissions meet it, and wait on the file it replaces.
  std::string seed;
  const std::string filler = "\nfill: " + std::string(100000, 'f');
  for (int i = 0; i < kRecent; ++i) seed += record(now - 3600, "recent-" + std::to_string(i) + filler);
  for (int i = 0; i < 200; ++i) seed += record(now - 100 * 86400, "old-seed-" + std::to_string(i));
  pvtest::write_file(d.rec(), seed);

  pid_t purger = -1;
  const int clean = run_together(
      d, kRuns, body, [](int id) { return "big=" + big_value(id).substr(0, 6000); },
      [&] {
        purger = fork();
        if (purger != 0) return;
        // The purges, each after an old record of its own is put in: the
        // exit status is the number that failed.
        int failed = 0;
        for (int i = 0; i < kPurges; ++i) {
          if (!append_whole(d.rec(), record(now - 100 * 86400, "old-" + std::to_string(i)))) ++failed;
          pvtest::RunOptions o;
          o.args = {"-purge", "30d"};
          o.env = {"PATH=/usr/bin:/bin"};
          o.no_stdin = true;
          o.cwd = d.path();
          const pvtest::RunResult r = pvtest::run(pvtest::cgi_path(), o);
          if (!r.exited || r.exit_code != 0) ++failed;
        }
        _exit(failed > 255 ? 255 : failed);
      });
  ASSERT_GT(purger, 0);
  int status = 0;
  ASSERT_EQ(purger, waitpid(purger, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "purges that failed";
  ASSERT_NE(-1, clean) << "processes still running at the deadline";
  EXPECT_EQ(kRuns, clean);

  // One more purge for the old record the last round put in.
  pvtest::RunOptions o;
  o.args = {"-purge", "30d"};
  o.env = {"PATH=/usr/bin:/bin"};
  o.no_stdin = true;
  o.cwd = d.path();
  ASSERT_EQ(0, pvtest::run(pvtest::cgi_path(), o).exit_code);

  const std::string text = pvtest::read_file(d.rec());
  std::map<std::string, int> seen;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find(kRecordEnd, pos);
    ASSERT_NE(std::string::npos, end) << "trailing bytes after the last record";
    const std::string r = text.substr(pos, end - pos);
    pos = end + kRecordEnd.size();
    ASSERT_EQ(0u, r.find("x-time: "));
    const std::string rest = r.substr(r.find('\n') + 1);
    ASSERT_EQ(0u, rest.find("id: "));
    const std::string id = rest.substr(4, rest.find('\n') - 4);
    ++seen[id];
    if (id.starts_with("recent-")) {
      EXPECT_EQ("id: " + id + filler + "\n", rest);
    }
    if (id.starts_with("recent-") || id.starts_with("old")) continue;
    const int n = std::atoi(id.c_str());
    EXPECT_EQ("id: " + id + "\nbig: " + big_value(n).substr(0, 6000) + "\nmsg: " + msg_block(n) + "\n", rest)
        << "record of process " << id << " is not intact";
  }
  for (int id = 0; id < kRuns; ++id) EXPECT_EQ(1, seen[std::to_string(id)]) << "process " << id;
  for (int i = 0; i < kRecent; ++i) EXPECT_EQ(1, seen["recent-" + std::to_string(i)]) << "recent " << i;
  for (const auto& [id, n] : seen) EXPECT_FALSE(id.starts_with("old")) << id << " was not purged";
  EXPECT_EQ(static_cast<size_t>(kRuns + kRecent), seen.size());
}

}  // namespace
