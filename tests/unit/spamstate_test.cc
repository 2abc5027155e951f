// Unit tests of the spam defence's state files: the sliding rate windows
// per client and in total, client keys (IPv6 by /64), the used-challenge
// list, rebuilding unusable files and the bounded wait for a held lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spamstate.h"
#include "testutil.h"

namespace {

std::string key_of(const char* addr) {
  unsigned char k[kSpamKeySize];
  spamstate_client_key(addr, k);
  return std::string(reinterpret_cast<char*>(k), sizeof k);
}

class Rate : public ::testing::Test {
 protected:
  /// "ok", or "over <which> <retry_after>", "busy", "error <reason>".
  std::string post(const char* addr, long long now, SpamLimit per, SpamLimit total = {}) {
    const std::string k = key_of(addr);
    SpamInfo info;
    char reason[1000] = "";
    SpamState s = spamstate_rate(path_.c_str(), reinterpret_cast<const unsigned char*>(k.data()), per, total, now,
                                 &info, reason);
    rebuilt_ = info.rebuilt;
    switch (s) {
      case kSpamOk: return "ok";
      case kSpamOver: return "over " + std::to_string(info.which) + " " + std::to_string(info.retry_after);
      case kSpamBusy: return "busy";
      default: return std::string("error ") + reason;
    }
  }
  pvtest::TempDir dir_;
  std::string path_ = dir_.file("f.rate");
  int rebuilt_ = 0;
};

TEST_F(Rate, AtMostNInAnyWindowAndRefusalsCountNowhere) {
  const SpamLimit per{3, 10};
  struct Step {
    long long now;
    std::string want;
  } steps[] = {
      {100, "ok"}, {101, "ok"}, {105, "ok"},
      {106, "over 1 4"},  // the stamp of 100 leaves the window at 110
      {109, "over 1 1"},  // refusals are not counted: still 3 stamps
      {110, "ok"},        // 100 is out: 101, 105, 110
      {111, "ok"},        // 101 is out: 105, 110, 111
      {112, "over 1 3"},
      {200, "ok"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.now);
    EXPECT_EQ(s.want, post("192.0.2.1", s.now, per));
  }
  // Another client has its own allowance.
  EXPECT_EQ("ok", post("192.0.2.2", 200, per));
}

TEST_F(Rate, TotalLimitCoversAllClientsAndAClientRefusedCountsInNeither) {
  const SpamLimit per{2, 60};
  const SpamLimit total{3, 60};
  EXPECT_EQ("ok", post("192.0.2.1", 1000, per, total));
  EXPECT_EQ("ok", post("192.0.2.1", 1001, per, total));
  EXPECT_EQ("over 1 58", post("192.0.2.1", 1002, per, total));  // not counted in the total
  EXPECT_EQ("ok", post("192.0.2.2", 1003, per, total));
  EXPECT_EQ("over 2 57", post("192.0.2.3", 1003, per, total));
  EXPECT_EQ("over 2 1", post("192.0.2.4", 1059, per, total));
  EXPECT_EQ("ok", post("192.0.2.4", 1060, per, total));
  // The total alone, without a per-client limit.
  unlink(path_.c_str());
  EXPECT_EQ("ok", post("192.0.2.1", 5, {}, {1, 10}));
  EXPECT_EQ("over 2 10", post("192.0.2.9", 5, {}, {1, 10}));
}

TEST_F(Rate, ClientKeysGroupIpv6ByItsFirst64Bits) {
  struct Row {
    const char* a;
    const char* b;
    bool same;
  } rows[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:1:2:3", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:db8:1:2::1", "2001:0db8:0001:0002:0000:0000:0000:0009", true},
      {"fe80::1%eth0", "fe80::2", true},
      {"192.0.2.1", "::ffff:192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"192.0.2.1", "::ffff:192.0.2.2", false},
      {"", "unknown", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " / " + r.b);
    EXPECT_EQ(r.same, key_of(r.a) == key_of(r.b));
  }
  // So a /64 shares one allowance.
  EXPECT_EQ("ok", post("2001:db8:1:2::1", 10, {1, 60}));
  EXPECT_EQ("over 1 60", post("2001:db8:1:2::99", 10, {1, 60}));
}

TEST_F(Rate, UnusableFileIsRebuiltAndOtherLimitsStartAfresh) {
  const SpamLimit per{1, 60};
  EXPECT_EQ("ok", post("192.0.2.1", 10, per));
  EXPECT_EQ(1, rebuilt_);  // missing
  EXPECT_EQ("over 1 60", post("192.0.2.1", 10, per));
  EXPECT_EQ(0, rebuilt_);
  struct stat st;
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(48 + kSpamSlots * (16 + 8), st.st_size);

  // Same size, garbage header; then cut short; then the limits changed.
  std::string junk(static_cast<size_t>(st.st_size), 'x');
  pvtest::write_file(path_, junk);
  EXPECT_EQ("ok", post("192.0.2.1", 10, per));
  EXPECT_EQ(1, rebuilt_);
  truncate(path_.c_str(), 100);
  EXPECT_EQ("ok", post("192.0.2.1", 10, per));
  EXPECT_EQ(1, rebuilt_);
  EXPECT_EQ("ok", post("192.0.2.1", 10, {1, 61}));
  EXPECT_EQ(1, rebuilt_);
  EXPECT_EQ("over 1 61", post("192.0.2.1", 10, {1, 61}));

  // Something that is no regular file at the name is not used (nor waited
  // for): an error, which the caller logs and lets the post through.
  unlink(path_.c_str());
  ASSERT_EQ(0, mkfifo(path_.c_str(), 0600));
  EXPECT_EQ("error state file (" + path_ + ") not a regular file", post("192.0.2.1", 10, per));
}

TEST_F(Rate, FloodOfNewClientsEvictsTheQuietestNotTheFile) {
  const SpamLimit per{1, 1000};
  // More clients than slots: each still gets its one post, and the file
  // keeps its size.
  for (int i = 0; i < kSpamSlots * 2; ++i) {
    const std::string a = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    ASSERT_EQ("ok", post(a.c_str(), 100 + i, per)) << a;
  }
  // The newest clients are still known.
  EXPECT_EQ("over 1 1000", post("10.0.1.255", 611, per));
}

/// The rate file's rules done the plain way, on a whole image of the file:
/// every stamp read, every slot scanned, a changed slot written whole.
struct PlainRate {
  std::string file;
  static long long get(const std::string& f, size_t at) {
    long long v;
    std::memcpy(&v, f.data() + at, 8);
    return v;
  }
  static void put(std::string& f, size_t at, long long v) { std::memcpy(f.data() + at, &v, 8); }
  struct Win {
    int in = 0, replace = 0;
    long long oldest = 0;
  };
  static Win scan(const std::string& f, size_t at, long long n, long long now, long long seconds) {
    Win w;
    long long least = -1;
    for (long long i = 0; i < n; ++i) {
      const long long t = get(f, at + 8 * static_cast<size_t>(i));
      if (t != 0 && t > now - seconds) {
        if (w.in == 0 || t < w.oldest) w.oldest = t;
        ++w.in;
      }
      if (least < 0 || t < least) {
        least = t;
        w.replace = static_cast<int>(i);
      }
    }
    return w;
  }
  /// "ok", "over <which> <retry_after>", with " rebuilt" when it was.
  std::string rate(const std::string& key, SpamLimit per, SpamLimit total, long long now) {
    std::string head(48, '\0');
    std::memcpy(head.data(), "PVRATE1", 8);
    put(head, 8, per.n);
    put(head, 16, per.seconds);
    put(head, 24, total.n);
    put(head, 32, total.seconds);
    put(head, 40, kSpamSlots);
    const size_t slot_size = 16 + 8 * static_cast<size_t>(per.n);
    const size_t slots_off = 48 + 8 * static_cast<size_t>(total.n);
    const size_t size = slots_off + kSpamSlots * slot_size;
    std::string rebuilt;
    if (file.size() != size || file.compare(0, 48, head) != 0) {
      file.assign(size, '\0');
      file.replace(0, 48, head);
      rebuilt = " rebuilt";
    }
    Win tw, pw;
    if (total.n > 0) tw = scan(file, 48, total.n, now, total.seconds);
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ULL;
    const int first = static_cast<int>(h % (kSpamSlots - 8 + 1));
    std::string slot_bytes;
    int slot = -1;
    if (per.n > 0) {
      int idle = -1, quietest = 0;
      long long quietest_newest = 0;
      for (int i = 0; i < 8 && slot < 0; ++i) {
        const size_t at = slots_off + static_cast<size_t>(first + i) * slot_size;
        if (file.compare(at, 16, key) == 0) {
          slot = i;
          break;
        }
        long long newest = 0;
        for (long long j = 0; j < per.n; ++j) newest = std::max(newest, get(file, at + 16 + 8 * static_cast<size_t>(j)));
        if (idle < 0 && (newest == 0 || newest <= now - per.seconds)) idle = i;
        if (i == 0 || newest < quietest_newest) {
          quietest = i;
          quietest_newest = newest;
        }
      }
      const size_t at0 = slots_off + static_cast<size_t>(first) * slot_size;
      if (slot < 0) {
        slot = idle >= 0 ? idle : quietest;
        slot_bytes = key + std::string(8 * static_cast<size_t>(per.n), '\0');
      } else {
        slot_bytes = file.substr(at0 + static_cast<size_t>(slot) * slot_size, slot_size);
      }
      pw = scan(slot_bytes, 16, per.n, now, per.seconds);
    }
    const bool over_per = per.n > 0 && pw.in >= per.n;
    const bool over_total = total.n > 0 && tw.in >= total.n;
    if (over_per || over_total) {
      long long wait = over_per ? pw.oldest + per.seconds - now : 0;
      if (over_total) wait = std::max(wait, tw.oldest + total.seconds - now);
      return "over " + std::to_string(over_per ? 1 : 2) + " " + std::to_string(wait < 1 ? 1 : wait) + rebuilt;
    }
    if (total.n > 0) put(file, 48 + 8 * static_cast<size_t>(tw.replace), now);
    if (per.n > 0) {
      put(slot_bytes, 16 + 8 * static_cast<size_t>(pw.replace), now);
      file.replace(slots_off + static_cast<size_t>(first + slot) * slot_size, slot_size, slot_bytes);
    }
    return "ok" + rebuilt;
  }
};

TEST_F(Rate, SameVerdictsAndSameFileAsThePlainWay) {
  // Many clients on few slots (windows crowd and evict, idle and quietest
  // both chosen), both limits, a clock that now and then goes back, stamps
  // from the future and below zero planted in the file, and a change of
  // limits that rebuilds it: after every call the outcome and every byte
  // of the file are those of the plain rules.
  PlainRate plain;
  uint64_t rnd = 12345;
  auto next = [&rnd](uint64_t n) {
    rnd = rnd * 6364136223846793005ULL + 1442695040888963407ULL;
    return (rnd >> 33) % n;
  };
  SpamLimit per{3, 40};
  SpamLimit total{40, 30};
  long long now = 1000;
  for (int step = 0; step < 6000; ++step) {
    if (step == 2000) per = {1, 25};           // other limits: made afresh
    if (step == 4000) per = {0, 0}, total = {5, 9};  // the total alone
    if (step == 5000) per = {4, 20}, total = {0, 0}; // a client limit alone
    now += static_cast<long long>(next(3));
    if (next(50) == 0) now -= static_cast<long long>(next(60));  // the clock set back
    const std::string a = "10.1." + std::to_string(next(3)) + "." + std::to_string(next(250));
    const std::string k = key_of(a.c_str());
    if (next(40) == 0 && plain.file.size() > 64) {
      // A stamp planted in the file (both copies): future, negative or old.
      const size_t at = 48 + 8 * next((plain.file.size() - 48) / 8);
      const long long v[] = {now + 500, -7, 1, now};
      const long long val = v[next(4)];
      std::string disk = pvtest::read_file(path_);
      ASSERT_EQ(plain.file, disk);
      PlainRate::put(plain.file, at, val);
      pvtest::write_file(path_, plain.file);
    }
    const std::string want = plain.rate(k, per, total, now);
    std::string got = post(a.c_str(), now, per, total);
    if (rebuilt_) got += " rebuilt";
    ASSERT_EQ(want, got) << "step " << step << " " << a << " at " << now;
    ASSERT_EQ(plain.file, pvtest::read_file(path_)) << "step " << step;
  }
}

TEST_F(Rate, HeldLockIsWaitedForAboutATenthOfASecondThenLetGo) {
  ASSERT_EQ("ok", post("192.0.2.1", 10, {5, 60}));
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Another process holds the lock for 2 s.
    int fd = open(path_.c_str(), O_RDWR);
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    sleep(2);
    _exit(0);
  }
  char c;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  EXPECT_EQ("busy", post("192.0.2.1", 11, {5, 60}));
  clock_gettime(CLOCK_MONOTONIC, &t1);
  const long long ms = (t1.tv_sec - t0.tv_sec) * 1000LL + (t1.tv_nsec - t0.tv_nsec) / 1000000;
  EXPECT_GE(ms, kSpamLockWaitMs - 5);
  EXPECT_LT(ms, 1500);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ("ok", post("192.0.2.1", 12, {5, 60}));
  close(ready[0]);
  close(ready[1]);
}

TEST(Used, ReplayIsRefusedUntilExpiryAndAFullWindowRefuses) {
  pvtest::TempDir dir;
  const std::string path = dir.file("f.used");
  auto use = [&](int n, long long expires, long long now) {
    unsigned char id[kSpamKeySize] = {};
    std::memcpy(id, &n, sizeof n);
    SpamInfo info;
    char reason[1000];
    return spamstate_use(path.c_str(), id, expires, now, &info, reason);
  };
  EXPECT_EQ(kSpamOk, use(1, 700, 100));
  EXPECT_EQ(kSpamOver, use(1, 700, 101));
  EXPECT_EQ(kSpamOver, use(1, 700, 699));
  EXPECT_EQ(kSpamOk, use(2, 700, 101));
  EXPECT_EQ(kSpamOk, use(1, 1300, 700));  // expired: its entry is free again

  // Fill every entry with live challenges: some identity then meets a full
  // window and is refused rather than displacing a live one.
  int full = 0;
  for (int n = 10; n < 10 + kSpamUsedSlots + 200 && full == 0; ++n)
    if (use(n, 5000, 800) == kSpamFull) full = n;
  ASSERT_NE(0, full);
  EXPECT_EQ(kSpamFull, use(full, 5000, 800));
  EXPECT_EQ(kSpamOver, use(10, 5000, 800));
  // Once they expire there is room again.
  EXPECT_EQ(kSpamOk, use(full, 9000, 5000));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(16 + kSpamUsedSlots * 24, st.st_size);
}

}  // namespace
