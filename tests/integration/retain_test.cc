// retain_test - taking submissions out, as the built program does it from
// a terminal: -purge AGE and -erase ADDRESS (what they take out of the
// record file, the spam file and the queue, what they print and log, their
// exit status for words that are not valid and for settings that can't be
// used), and the purge -flush runs with `retain`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgi_support.h"
#include "mqueue.h"
#include "testutil.h"

namespace {

using cgitest::CgiDir;
using cgitest::kRecordEnd;

const long long kDay = 86400;

std::string rec(long long t, const std::string& lines) {
  return "x-time: " + std::to_string(t) + " Thu Dec 18 18:34:53 2025\n" + lines + kRecordEnd;
}

/// The command from a terminal in the settings' directory.
pvtest::RunResult command(const CgiDir& d, std::vector<std::string> args) {
  pvtest::RunOptions o;
  o.args = std::move(args);
  o.env = {"PATH=/usr/bin:/bin"};
  o.no_stdin = true;
  o.cwd = d.path();
  return pvtest::run(pvtest::cgi_path(), o);
}

/// The log's texts that begin with `prefix`.
std::vector<std::string> logged(const CgiDir& d, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& t : cgitest::log_texts(d.log())) {
    if (t.starts_with(prefix)) out.push_back(t);
  }
  return out;
}

class Retain : public ::testing::Test {
 protected:
  void SetUp() override { d_.default_ini("127.0.0.1:1", "honeypot website\nqueue yes\n"); }
  std::string spam() const { return d_.work() + "/postvane.spam"; }
  std::string queue() const { return d_.work() + "/postvane.queue"; }
  CgiDir d_;
  const long long now_ = static_cast<long long>(std::time(nullptr));
};

// -purge AGE takes the older records out of both files and says, per file,
// how many went and how many stayed; the log has the same lines.
TEST_F(Retain, PurgeSaysWhatItTookOut) {
  const std::string recent = rec(now_ - kDay, "email: b@example.org\n");
  pvtest::write_file(d_.rec(),
                     rec(now_ - 100 * kDay, "email: a@example.org\n") + recent + "email: c@example.org\n" + kRecordEnd);
  pvtest::write_file(spam(), rec(now_ - 31 * kDay, "email: s@example.org\n"));
  pvtest::RunResult r = command(d_, {"-purge", "30d"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("", r.err);
  static const std::regex when(R"(before \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  const std::string out = std::regex_replace(r.out, when, "before T");
  EXPECT_EQ("purge: " + d_.rec() +
                ": 1 taken out (older than 30d, before T), 2 kept, 1 of them without a usable time\n" +
                "purge: " + spam() + ": 1 taken out (older than 30d, before T), 0 kept\n",
            out);
  EXPECT_EQ(recent + "email: c@example.org\n" + kRecordEnd, pvtest::read_file(d_.rec()));
  EXPECT_EQ("", pvtest::read_file(spam()));
  EXPECT_EQ(2u, logged(d_, "purge: ").size());
}

// The stored upload files of the records a purge or an erase takes out go
// with them, in the records' own directory; the others stay, and a
// part-written file a killed run left a day ago is swept.
TEST_F(Retain, TheFilesOfTheRecordsTakenOutGoWithThem) {
  const std::string files = d_.work() + "/postvane.files";
  const std::string spam_files = d_.work() + "/postvane.spam.files";
  ASSERT_EQ(0, mkdir(files.c_str(), 0750));
  ASSERT_EQ(0, mkdir(spam_files.c_str(), 0750));
  const auto file_line = [](const std::string& stored) {
    return "x-file: cv stored=" + stored + " size=3 sha256=" + std::string(64, 'a') + " name=cv.pdf\n";
  };
  for (const std::string& f : {files + "/old-1.pdf", files + "/new-1.pdf", files + "/jo-1.pdf",
                               spam_files + "/spam-1.pdf", files + "/.20250101-000000-1-1.pdf.part"}) {
    pvtest::write_file(f, "pdf");
  }
  const struct timespec old[2] = {{now_ - 2 * kDay, 0}, {now_ - 2 * kDay, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (files + "/.20250101-000000-1-1.pdf.part").c_str(), old, 0));
  pvtest::write_file(d_.rec(), rec(now_ - 100 * kDay, file_line("old-1.pdf") + "email: a@example.org\n") +
                                   rec(now_, file_line("new-1.pdf") + "email: b@example.org\n") +
                                   rec(now_, file_line("jo-1.pdf") + "email: jo@example.org\n"));
  pvtest::write_file(spam(), rec(now_ - 100 * kDay, file_line("spam-1.pdf") + "email: s@example.org\n"));
  pvtest::RunResult r = command(d_, {"-purge", "30d"});
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("2 kept, 1 stored file removed\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("0 kept, 1 stored file removed\n")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("purge: 1 part-written upload files of killed runs removed\n")) << r.out;
  EXPECT_FALSE(pvtest::file_exists(files + "/old-1.pdf"));
  EXPECT_FALSE(pvtest::file_exists(spam_files + "/spam-1.pdf"));
  EXPECT_FALSE(pvtest::file_exists(files + "/.20250101-000000-1-1.pdf.part"));
  EXPECT_TRUE(pvtest::file_exists(files + "/new-1.pdf"));
  r = command(d_, {"-erase", "jo@example.org"});
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_FALSE(pvtest::file_exists(files + "/jo-1.pdf"));
  EXPECT_TRUE(pvtest::file_exists(files + "/new-1.pdf"));
}

// An AGE that is missing or not a duration is refused before anything is
// read (status 2, the usage line); settings that can't be read stop the
// command with status 1 and every problem.
TEST_F(Retain, WordsAndSettingsThatCantBeUsed) {
  pvtest::write_file(d_.rec(), rec(now_ - 100 * kDay, "email: a@example.org\n"));
  const std::string usage = std::string("usage: postvane.cgi -purge AGE   (AGE: 90d, 12h, 3600)\n");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Row rows[] = {
      {"no AGE", {"-purge"}, usage},
      {"zero", {"-purge", "0"}, "purge: AGE (0) is not valid: a duration from 1s to 36500d (90d, 12h, 3600)\n" + usage},
      {"not a duration",
       {"-purge", "soon"},
       "purge: AGE (soon) is not valid: a duration from 1s to 36500d (90d, 12h, 3600)\n" + usage},
      {"a word too many", {"-purge", "30d", "x"}, usage},
      {"no ADDRESS", {"-erase"}, "usage: postvane.cgi -erase ADDRESS\n"},
      {"not an address",
       {"-erase", "jo at example.org"},
       "erase: ADDRESS (jo at example.org) is not one plain e-mail address (visitor@example.org)\nusage: postvane.cgi "
       "-erase ADDRESS\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pvtest::RunResult r = command(d_, row.args);
    EXPECT_EQ(2, r.exit_code);
    EXPECT_EQ(row.err, r.err);
    EXPECT_EQ("", r.out);
  }
  d_.default_ini("127.0.0.1:1", "smtp_timeout 45x\n");
  pvtest::RunResult r = command(d_, {"-purge", "30d"});
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ("purge: Setting smtp_timeout (45x) is not valid: a duration from 1s to 1d (90, 30s, 15m, 12h)\n", r.err);
  d_.default_ini("127.0.0.1:1", "from_field \n");
  r = command(d_, {"-erase", "jo@example.org"});
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ("erase: Setting from_field is empty, so no field of a record holds the visitor's address\n", r.err);
  // Nothing was taken out by any of them.
  EXPECT_EQ(rec(now_ - 100 * kDay, "email: a@example.org\n"), pvtest::read_file(d_.rec()));
}

// -erase ADDRESS takes out everything kept about one visitor: the records
// whose address field is that mailbox (the domain in any letter case), in
// the record file and the spam file, and the queued messages, waiting or
// given up on, that name the address; it says how many, and warns of what
// it could not look through.
TEST_F(Retain, EraseTakesOutEverythingAboutOneVisitor) {
  const std::string other = rec(now_, "email: ann@example.org\nmessage: about jo@example.org\n");
  pvtest::write_file(d_.rec(), rec(now_, "email: jo@example.org\n") + other + "stray line\n" +
                                   rec(now_, "email: jo@Example.ORG\nmessage: again\n"));
  pvtest::write_file(spam(), rec(now_, "email: jo@example.org\n"));
  std::string name, reason;
  ASSERT_EQ(1, mq_put(queue(),
                      SmailMessage{"bounce@example.org",
                                   {"owner@example.org"},
                                   "From: \"Jo\" <jo@example.org>\r\nSubject: x\r\n\r\nemail: jo@example.org\r\n"},
                      "why", &name, &reason));
  std::string dead;
  ASSERT_EQ(1,
            mq_put(queue(), SmailMessage{"bounce@example.org", {"owner@example.org"}, "Reply-To: jo@example.org\r\n"},
                   "why", &dead, &reason));
  ASSERT_EQ(0, rename((queue() + "/" + dead).c_str(), (queue() + "/" + dead + ".dead").c_str()));
  std::string kept;
  ASSERT_EQ(1, mq_put(queue(), SmailMessage{"bounce@example.org", {"owner@example.org"}, "From: <ann@example.org>\r\n"},
                      "why", &kept, &reason));

  pvtest::RunResult r = command(d_, {"-erase", "jo@example.org"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("erase: " + d_.rec() + ": 2 records of jo@example.org taken out, 1 kept\n" + "erase: warning: " + d_.rec() +
                " holds 11 bytes that belong to no record (damage); look through them by hand\n" + "erase: " + spam() +
                ": 1 record of jo@example.org taken out, 0 kept\n" + "erase: " + queue() +
                ": 2 queued messages of jo@example.org taken out\n" + "erase: 5 in all\n",
            r.out);
  EXPECT_EQ(other + "stray line\n", pvtest::read_file(d_.rec()));
  EXPECT_FALSE(pvtest::file_exists(queue() + "/" + name));
  EXPECT_FALSE(pvtest::file_exists(queue() + "/" + dead + ".dead"));
  EXPECT_TRUE(pvtest::file_exists(queue() + "/" + kept));
  EXPECT_EQ(5u, logged(d_, "erase: ").size());
}

// Run as root, the commands work as the work directory's owner: the new
// record file and the log they start are that user's, so the web server
// goes on writing them.
TEST_F(Retain, AsRootTheWorkDirectorysOwnerIsWhoWrites) {
  ASSERT_EQ(0u, geteuid());
  ASSERT_EQ(0, chmod(d_.path().c_str(), 0755));
  ASSERT_EQ(0, chown(d_.work().c_str(), 65534, 65534));
  pvtest::write_file(d_.rec(), rec(now_ - 100 * kDay, "email: a@example.org\n") + rec(now_, "email: b@example.org\n"));
  ASSERT_EQ(0, chown(d_.rec().c_str(), 65534, 65534));
  pvtest::RunResult r = command(d_, {"-purge", "30d"});
  EXPECT_EQ(0, r.exit_code) << r.err;
  struct stat st;
  for (const std::string& p : {d_.rec(), d_.log()}) {
    SCOPED_TRACE(p);
    ASSERT_EQ(0, stat(p.c_str(), &st));
    EXPECT_EQ(65534u, st.st_uid);
  }
  EXPECT_EQ(rec(now_, "email: b@example.org\n"), pvtest::read_file(d_.rec()));
}

// With `retain` set, -flush takes the older records out as it goes.
TEST_F(Retain, FlushPurgesWithRetain) {
  d_.default_ini("127.0.0.1:1", "retain 30d\n");
  const std::string recent = rec(now_ - kDay, "email: b@example.org\n");
  pvtest::write_file(d_.rec(), rec(now_ - 100 * kDay, "email: a@example.org\n") + recent);
  pvtest::RunResult r = command(d_, {"-flush"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(0, r.exit_code) << r.err;
  EXPECT_NE(std::string::npos, r.out.find("purge: " + d_.rec() + ": 1 taken out (older than 30d, before ")) << r.out;
  EXPECT_EQ(recent, pvtest::read_file(d_.rec()));
}

}  // namespace
