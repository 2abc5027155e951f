// Unit tests of the file store's record rewrites: a purge by age and an
// erase by address take out exactly the records they pick and leave every
// other byte as it was (damage included), keep the file's owner, group and
// mode, leave a file with nothing to take out untouched, rewrite what a
// link leads to, and never lose a record that a run was appending while
// the file was replaced.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "record.h"
#include "retain.h"
#include "store.h"
#include "testutil.h"

namespace {

const std::string kEnd(kRecordEnd);

/// A record as the record stage writes it, at time t with the given
/// "name: value" lines.
std::string rec(long long t, const std::string& lines) {
  return "x-time: " + std::to_string(t) + " Thu Dec 18 18:34:53 2025\n" + lines + kEnd;
}

class StoreRewrite : public pvtest::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    cfg_.from_field = "email";
  }
  const RecordStore& records() const { return kFileStores.records; }
  std::string spam_file() const { return dir_.file("form.spam"); }
  const long long now_ = static_cast<long long>(std::time(nullptr));
  const long long day_ = 86400;
};

// A purge takes out the records older than its time, the ones of both
// boxes, and keeps the rest byte for byte: records without a usable time
// and what belongs to no record stay, and are counted.
TEST_F(StoreRewrite, PurgeTakesOutTheOldRecordsOnly) {
  const std::string old1 = rec(now_ - 100 * day_, "email: a@example.org\n");
  const std::string old2 = rec(now_ - 40 * day_, "m: --MULTI-LINE-FIELD--\r\nx\r\n+--y\r\n--EOR--\n");
  const std::string recent = rec(now_ - day_, "email: b@example.org\n");
  const std::string untimed = "email: c@example.org\n" + kEnd;
  const std::string junk = "junk a crash left\n";
  pvtest::write_file(rec_file(), old1 + recent + junk + old2 + untimed + recent);
  pvtest::write_file(spam_file(), old1 + recent);

  ::StoreRewrite r;
  char reason[kTextSize] = "";
  ASSERT_EQ(1, records().purge(cfg_, kStoreRecords, now_ - 30 * day_, &r, reason)) << reason;
  EXPECT_EQ(recent + junk + untimed + recent, pvtest::read_file(rec_file()));
  EXPECT_EQ(2, r.removed);
  EXPECT_EQ(3, r.kept);
  EXPECT_EQ(1, r.untimed);
  EXPECT_EQ(static_cast<long long>(junk.size()), r.unplaced);
  EXPECT_EQ(rec_file(), r.where);

  ASSERT_EQ(1, records().purge(cfg_, kStoreSpam, now_ - 30 * day_, &r, reason)) << reason;
  EXPECT_EQ(recent, pvtest::read_file(spam_file()));
  EXPECT_EQ(1, r.removed);
  // Nothing is left behind beside the file.
  EXPECT_FALSE(pvtest::file_exists(dir_.file(".form.rec.new-" + std::to_string(getpid()))));
}

// An erase takes out the records whose address field is the mailbox asked
// for: the domain in any letter case, the local part exactly.
TEST_F(StoreRewrite, EraseTakesOutOneVisitorsRecords) {
  const std::string jo1 = rec(now_, "email: jo@example.org\nmessage: hi\n");
  const std::string jo2 = rec(now_, "email:  jo@EXAMPLE.org\nmessage: again\n");
  const std::string other_case = rec(now_, "email: Jo@example.org\n");
  const std::string mention = rec(now_, "email: ann@example.org\nmessage: jo@example.org is my friend\n");
  const std::string no_field = rec(now_, "message: anonymous\n");
  pvtest::write_file(rec_file(), jo1 + other_case + jo2 + mention + no_field);

  ::StoreRewrite r;
  char reason[kTextSize] = "";
  ASSERT_EQ(1, records().erase(cfg_, kStoreRecords, "jo@example.org", &r, reason)) << reason;
  EXPECT_EQ(other_case + mention + no_field, pvtest::read_file(rec_file()));
  EXPECT_EQ(2, r.removed);
  EXPECT_EQ(3, r.kept);

  // A box with no file has nothing to take out.
  ASSERT_EQ(1, records().erase(cfg_, kStoreSpam, "jo@example.org", &r, reason)) << reason;
  EXPECT_EQ(0, r.removed);
  EXPECT_FALSE(pvtest::file_exists(spam_file()));
}

// The new file is the web server's as the old one was, whoever runs the
// rewrite; a file with nothing to take out is not rewritten at all; through
// a link the file it leads to is rewritten and the link stays.
TEST_F(StoreRewrite, OwnerModeAndLinksAreKept) {
  ASSERT_EQ(0u, geteuid()) << "giving the file away needs root";
  const std::string keep = rec(now_, "email: b@example.org\n");
  pvtest::write_file(rec_file(), rec(now_ - 100 * day_, "email: a@example.org\n") + keep);
  ASSERT_EQ(0, chown(rec_file().c_str(), 65534, 65534));
  ASSERT_EQ(0, chmod(rec_file().c_str(), 0640));

  ::StoreRewrite r;
  char reason[kTextSize] = "";
  ASSERT_EQ(1, records().purge(cfg_, kStoreRecords, now_ - day_, &r, reason)) << reason;
  struct stat st;
  ASSERT_EQ(0, stat(rec_file().c_str(), &st));
  EXPECT_EQ(65534u, st.st_uid);
  EXPECT_EQ(65534u, st.st_gid);
  EXPECT_EQ(0640u, st.st_mode & 07777);

  const ino_t before = st.st_ino;
  ASSERT_EQ(1, records().purge(cfg_, kStoreRecords, now_ - day_, &r, reason)) << reason;
  ASSERT_EQ(0, stat(rec_file().c_str(), &st));
  EXPECT_EQ(before, st.st_ino) << "rewritten with nothing to take out";
  EXPECT_EQ(0, r.removed);

  // The record file as a link (made by root) to a file elsewhere.
  const std::string real = dir_.file("real.rec");
  ASSERT_EQ(0, rename(rec_file().c_str(), real.c_str()));
  pvtest::write_file(real, pvtest::read_file(real) + rec(now_ - 100 * day_, "email: z@example.org\n"));
  ASSERT_EQ(0, symlink(real.c_str(), rec_file().c_str()));
  ASSERT_EQ(1, records().purge(cfg_, kStoreRecords, now_ - day_, &r, reason)) << reason;
  EXPECT_EQ(1, r.removed);
  struct stat lst;
  ASSERT_EQ(0, lstat(rec_file().c_str(), &lst));
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  EXPECT_EQ(keep, pvtest::read_file(real));
}

// A run that opened the record file and waits for its lock while a
// rewrite puts a new file in its place appends to the new file, not to
// the old one that nobody reads any more.
TEST_F(StoreRewrite, AnAppendWaitingForTheLockGoesIntoTheNewFile) {
  const std::string keep = rec(now_, "email: b@example.org\n");
  pvtest::write_file(rec_file(), keep);
  // The lock a rewrite holds on the old file.
  const int old = open(rec_file().c_str(), O_RDONLY);
  ASSERT_GE(old, 0);
  ASSERT_EQ(0, flock(old, LOCK_EX));

  cfg_.store_fields = {"email"};
  form("email=new%40example.org");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(old);  // the lock belongs to the parent's descriptor, not this one
    char why[kTextSize];
    _exit(do_record(why) == 1 ? 0 : 1);
  }
  usleep(200000);  // the child has opened the old file and waits
  // The rewrite: a new file renamed over the name, then the old lock let go.
  pvtest::write_file(rec_file() + ".tmp", keep);
  ASSERT_EQ(0, rename((rec_file() + ".tmp").c_str(), rec_file().c_str()));
  close(old);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  const std::string now_text = pvtest::read_file(rec_file());
  EXPECT_EQ(0u, now_text.find(keep));
  EXPECT_NE(std::string::npos, now_text.find("email: new@example.org\n")) << now_text;
}

// A store set that can't take records out (its purge left null) is said to
// be one, not called.
TEST_F(StoreRewrite, ASetThatCantTakeRecordsOutSaysSo) {
  Stores none = kFileStores;
  none.name = "test";
  none.records.purge = nullptr;
  cfg_.stores = &none;
  char reason[kTextSize] = "";
  std::vector<std::string> lines;
  EXPECT_EQ(0, retain_purge(
                   cfg_, 86400, [&](const std::string& l) { lines.push_back(l); }, reason));
  EXPECT_STREQ("the test store can't take records out", reason);
  EXPECT_TRUE(lines.empty());
  cfg_.stores = nullptr;
}

}  // namespace
