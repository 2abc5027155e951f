// Unit tests of the spam defence's state files: the sliding rate windows
// per client and in total, client keys (IPv6 by /64), clients that can't
// be made to share a slot, the used-challenge list (its size, its rule
// when a bucket fills, the measured fill by one client), rebuilding
// unusable files, the bounded wait for a held lock, and the daily count of
// confirmations per address.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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
    SpamState s =
        spamstate_rate(path_.c_str(), reinterpret_cast<const unsigned char*>(k.data()), per, total, now, &info, reason);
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
      {100, "ok"},       {101, "ok"}, {105, "ok"}, {106, "over 1 4"},  // the stamp of 100 leaves the window at 110
      {109, "over 1 1"},                                               // refusals are not counted: still 3 stamps
      {110, "ok"},                                                     // 100 is out: 101, 105, 110
      {111, "ok"},                                                     // 101 is out: 105, 110, 111
      {112, "over 1 3"}, {200, "ok"},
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
  EXPECT_EQ(48 + kSpamSlots * (24 + 8), st.st_size);

  // Same size, garbage header; the earlier layout's header; then cut
  // short; then the limits changed.
  std::string junk(static_cast<size_t>(st.st_size), 'x');
  pvtest::write_file(path_, junk);
  EXPECT_EQ("ok", post("192.0.2.1", 10, per));
  EXPECT_EQ(1, rebuilt_);
  std::string old = pvtest::read_file(path_);
  old.replace(0, 8, std::string("PVRATE1\0", 8));
  pvtest::write_file(path_, old);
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

/// The window a client key had before: its FNV-1a hash picked the first
/// of 8 neighbouring slots, a hash anybody can work out offline.
int old_window(const std::string& key) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ULL;
  return static_cast<int>(h % (kSpamSlots - 8 + 1));
}

/// Nine /64s of one /48 that shared one window of 8 slots: the ninth then
/// evicted the quietest of the others, which started afresh.
std::vector<std::string> nine_colliding_64s() {
  std::vector<std::string> found;
  std::vector<std::vector<std::string>> by_window(kSpamSlots);
  char a[64];
  for (int sub = 0; sub < 65536 && found.empty(); ++sub) {
    std::snprintf(a, sizeof a, "2001:db8:77:%x::1", sub);
    auto& w = by_window[static_cast<size_t>(old_window(key_of(a)))];
    w.push_back(a);
    if (w.size() == 9) found = w;
  }
  return found;
}

TEST_F(Rate, NineColludingAddressesGetNoMoreThanNineAllowances) {
  // The measured case: nine /64s picked offline from one /48 so that they
  // fall in one window got 100 of 100 posts through 5/3600. Slots are now
  // found by key in the whole index, so they are nine clients like any
  // other: 5 each, 45 in all, also with other clients coming and going
  // between their posts.
  const std::vector<std::string> nine = nine_colliding_64s();
  ASSERT_EQ(9u, nine.size());
  const SpamLimit per{5, 3600};
  int taken = 0, others = 0;
  char other[64];
  for (int round = 0; round < 100; ++round) {
    for (const std::string& a : nine) {
      // Another host in the same /64 each time: still the same client.
      const std::string host = a.substr(0, a.size() - 1) + std::to_string(round + 1);
      if (post(host.c_str(), 1000 + round, per) == "ok") ++taken;
    }
    std::snprintf(other, sizeof other, "198.51.100.%d", round);
    if (post(other, 1000 + round, per) == "ok") ++others;
  }
  EXPECT_EQ(45, taken);
  EXPECT_EQ(100, others);
}

TEST_F(Rate, NoClientInsideItsWindowIsDroppedWhileASlotIsFreeOrIdle) {
  const SpamLimit per{2, 100};
  auto addr = [](int i) { return "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250); };
  // One client that turns idle at 501; then every other slot filled by a
  // client at its limit.
  ASSERT_EQ("ok", post("192.0.2.200", 401, per));
  for (int i = 0; i < kSpamSlots - 1; ++i) {
    ASSERT_EQ("ok", post(addr(i).c_str(), 500, per));
    ASSERT_EQ("ok", post(addr(i).c_str(), 500, per));
  }
  // A newcomer takes the idle slot: every full client is still refused.
  EXPECT_EQ("ok", post("192.0.2.201", 501, per));
  for (int i = 0; i < kSpamSlots - 1; ++i) ASSERT_EQ("over 1 99", post(addr(i).c_str(), 501, per)) << addr(i);
  // With every slot inside its window, the next newcomer takes over the
  // quietest (the first of those whose newest post is oldest), and only
  // that one starts afresh: what the total limit is for.
  EXPECT_EQ("ok", post("192.0.2.202", 502, per));
  EXPECT_EQ("ok", post(addr(0).c_str(), 503, per));  // taken over, so new again
  for (int i = 2; i < kSpamSlots - 1; ++i) ASSERT_EQ("over 1 97", post(addr(i).c_str(), 503, per)) << addr(i);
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
    std::memcpy(head.data(), "PVRATE2", 8);
    put(head, 8, per.n);
    put(head, 16, per.seconds);
    put(head, 24, total.n);
    put(head, 32, total.seconds);
    put(head, 40, kSpamSlots);
    const size_t list = 8 * static_cast<size_t>(per.n);
    const size_t index_off = 48 + 8 * static_cast<size_t>(total.n);
    const size_t stamps_off = index_off + kSpamSlots * 24;
    const size_t size = stamps_off + kSpamSlots * list;
    std::string rebuilt;
    if (file.size() != size || file.compare(0, 48, head) != 0) {
      file.assign(size, '\0');
      file.replace(0, 48, head);
      rebuilt = " rebuilt";
    }
    auto newest = [&](int i) { return get(file, index_off + 24 * static_cast<size_t>(i) + 16); };
    Win tw, pw;
    if (total.n > 0) tw = scan(file, 48, total.n, now, total.seconds);
    std::string stamps;
    int slot = -1;
    bool taken = false;
    if (per.n > 0) {
      for (int i = 0; i < kSpamSlots && slot < 0; ++i)
        if (file.compare(index_off + 24 * static_cast<size_t>(i), 16, key) == 0) slot = i;
      if (slot < 0) {
        taken = true;
        int idle = -1, quietest = 0;
        for (int i = 0; i < kSpamSlots; ++i) {
          if (idle < 0 && newest(i) <= std::max(0LL, now - per.seconds)) idle = i;
          if (newest(i) < newest(quietest)) quietest = i;
        }
        slot = idle >= 0 ? idle : quietest;
        stamps.assign(list, '\0');
      } else {
        stamps = file.substr(stamps_off + static_cast<size_t>(slot) * list, list);
      }
      pw = scan(stamps, 0, per.n, now, per.seconds);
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
      put(stamps, 8 * static_cast<size_t>(pw.replace), now);
      file.replace(stamps_off + static_cast<size_t>(slot) * list, list, stamps);
      const long long was = newest(slot);
      file.replace(index_off + 24 * static_cast<size_t>(slot), 16, key);
      put(file, index_off + 24 * static_cast<size_t>(slot) + 16, taken ? now : std::max(was, now));
    }
    return "ok" + rebuilt;
  }
};

TEST_F(Rate, SameVerdictsAndSameFileAsThePlainWay) {
  // Many clients, for a while more inside their windows than there are
  // slots (idle and quietest slots both taken over), both limits, a clock
  // that now and then goes back, stamps from the future and below zero
  // planted in the file, and changes of limits that rebuild it: after every
  // call the outcome and every byte of the file are those of the plain
  // rules.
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
    if (step == 1500) per = {2, 600}, total = {0, 0};   // more live clients than slots
    if (step == 3000) per = {1, 25}, total = {40, 30};  // other limits: made afresh
    if (step == 4500) per = {0, 0}, total = {5, 9};     // the total alone
    if (step == 5250) per = {4, 20}, total = {0, 0};    // a client limit alone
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
    struct flock fl {};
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

/// A challenge identity as altcha_verify makes them (a keyed hash, so as
/// good as random bytes here): the n-th of a fixed sequence.
std::string ident(uint64_t n) {
  std::string id(kSpamKeySize, '\0');
  for (int half = 0; half < 2; ++half) {
    uint64_t z = n * 2 + static_cast<uint64_t>(half) + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::memcpy(id.data() + 8 * half, &z, 8);
  }
  return id;
}

class Used : public ::testing::Test {
 protected:
  /// "ok", "over", "full <which> <retry_after>", "busy", "error <reason>".
  std::string use(uint64_t n, const char* client, long long expires, long long now, SpamUseMode mode = kSpamRecord) {
    const std::string id = ident(n);
    const std::string c = key_of(client);
    SpamInfo info;
    char reason[1000] = "";
    const SpamState s =
        spamstate_use(path_.c_str(), slots_, reinterpret_cast<const unsigned char*>(id.data()),
                      reinterpret_cast<const unsigned char*>(c.data()), expires, now, mode, &info, reason);
    rebuilt_ = info.rebuilt;
    switch (s) {
      case kSpamOk: return "ok";
      case kSpamOver: return "over";
      case kSpamFull: return "full " + std::to_string(info.which) + " " + std::to_string(info.retry_after);
      case kSpamBusy: return "busy";
      default: return std::string("error ") + reason;
    }
  }
  pvtest::TempDir dir_;
  std::string path_ = dir_.file("f.used");
  long long slots_ = kSpamUsedSlots;
  int rebuilt_ = 0;
};

TEST_F(Used, ReplayIsRefusedUntilExpiryWhoeverPostsItAndACheckWritesNothing) {
  EXPECT_EQ("ok", use(1, "192.0.2.1", 700, 100));
  EXPECT_EQ(1, rebuilt_);
  EXPECT_EQ("over", use(1, "192.0.2.1", 700, 101));
  EXPECT_EQ("over", use(1, "2001:db8::1", 700, 699));  // from anywhere
  EXPECT_EQ("over", use(1, "192.0.2.1", 700, 699, kSpamCheck));
  EXPECT_EQ("ok", use(2, "192.0.2.1", 700, 101));
  EXPECT_EQ("ok", use(1, "192.0.2.1", 1300, 700));  // expired: its entry is free again

  // A check says what a record would say, and leaves the file as it was.
  const std::string before = pvtest::read_file(path_);
  EXPECT_EQ("ok", use(3, "192.0.2.1", 1300, 701, kSpamCheck));
  EXPECT_EQ("ok", use(3, "192.0.2.1", 1300, 701, kSpamCheck));
  EXPECT_EQ(before, pvtest::read_file(path_));
  EXPECT_EQ("ok", use(3, "192.0.2.1", 1300, 701));
  EXPECT_EQ("over", use(3, "192.0.2.1", 1300, 702, kSpamCheck));

  struct stat st;
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  EXPECT_EQ(16 + kSpamUsedSlots * 40, st.st_size);
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(Used, AFillingBucketRefusesTheClientHoldingMostFirst) {
  // One bucket, so every identity meets the same 16 entries. A client
  // holding c live entries gets room only while more than c are free.
  slots_ = kSpamUsedBucket;
  struct Step {
    const char* client;
    int times;
    std::string want;  // the answer to the last of them
  } steps[] = {
      {"192.0.2.1", 8, "ok"},                                  // alone: up to half the bucket
      {"192.0.2.1", 1, "full 1 900"},                          // holds 8, 8 free
      {"192.0.2.2", 4, "ok"},                                  // 4 free after its fourth
      {"192.0.2.2", 1, "full 1 900"}, {"192.0.2.3", 2, "ok"},  // 2 free
      {"192.0.2.3", 1, "full 1 900"}, {"192.0.2.4", 1, "ok"},
      {"192.0.2.5", 1, "ok"},          // the last free entry goes to one holding none
      {"192.0.2.6", 1, "full 2 900"},  // every entry live
  };
  uint64_t n = 100;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.client) + " x" + std::to_string(s.times));
    std::string got;
    for (int i = 0; i < s.times; ++i) {
      got = use(n++, s.client, 1000, 100);
      if (i + 1 < s.times) {
        ASSERT_EQ("ok", got);
      }
    }
    EXPECT_EQ(s.want, got);
  }
  // A refusal recorded nothing, a replay is still a replay when full, and
  // room comes back only as entries expire.
  EXPECT_EQ("over", use(100, "192.0.2.6", 1000, 100));
  EXPECT_EQ("full 2 900", use(n, "192.0.2.6", 1000, 100, kSpamCheck));
  EXPECT_EQ("full 2 1", use(n, "192.0.2.6", 1000, 999));
  EXPECT_EQ("ok", use(n, "192.0.2.6", 2000, 1000));
}

TEST_F(Used, OneClientFillingTheListLeavesRoomForEveryoneElse) {
  // The measured fill: one address posted solved challenges with expiries
  // centuries ahead until the list was full, and then every visitor was
  // refused. Without any rate limit (the worst case), the filler now gets
  // at most half of each bucket and is refused from then on; honest
  // visitors still find room, and a replay is still caught.
  slots_ = spamstate_used_slots({}, {}, 600);
  const long long centuries = 1800000000LL * 10;
  int filled = 0, refused = 0;
  for (uint64_t n = 0; n < 20000; ++n) {
    const std::string r = use(n, "203.0.113.66", centuries, 1000);
    if (r == "ok") {
      ++filled;
    } else {
      ASSERT_EQ(0u, r.rfind("full 1 ", 0)) << r;
      ++refused;
    }
  }
  EXPECT_LE(filled, kSpamUsedSlots / 2);
  EXPECT_GT(filled, kSpamUsedSlots / 4);
  EXPECT_EQ(20000, filled + refused);
  for (int i = 0; i < 300; ++i) {
    const std::string visitor = "2001:db8:" + std::to_string(i) + "::1";
    ASSERT_EQ("ok", use(100000 + static_cast<uint64_t>(i), visitor.c_str(), 1600, 1000)) << visitor;
  }
  EXPECT_EQ("over", use(7, "2001:db8:ffff::1", 1600, 1001));
}

TEST_F(Used, SizedForTheLimitsTheListNeverFillsAtTheirFullRate) {
  // rate_limit_total 1000/60 with challenges of 600 s admits 10,000 posts
  // while one challenge lives: the list is made for four times that, and
  // takes all of them, each from a client of its own, without a refusal.
  const SpamLimit total{1000, 60};
  slots_ = spamstate_used_slots({}, total, 600);
  ASSERT_EQ(40000, slots_);
  char client[64];
  for (int i = 0; i < 10000; ++i) {
    std::snprintf(client, sizeof client, "2001:db8:%x:%x::1", i / 65536, i % 65536);
    ASSERT_EQ("ok", use(static_cast<uint64_t>(i), client, 1600 + i / 17, 1000 + i / 17)) << i;
  }
  struct stat st;
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  EXPECT_EQ(16 + 40000 * 40, st.st_size);
}

TEST(UsedSize, FollowsTheLimitsWithinItsBounds) {
  struct Row {
    const char* name;
    SpamLimit per, total;
    long long life;
    long long want;
  } rows[] = {
      {"no limits", {}, {}, 600, kSpamUsedSlots},
      {"small total", {}, {100, 3600}, 600, kSpamUsedSlots},
      {"total per minute", {}, {1000, 60}, 600, 40000},
      {"life past a window's end", {}, {1000, 60}, 601, 44000},
      {"the total decides over the client limit", {5, 3600}, {1000, 60}, 600, 40000},
      {"client limit alone, for every slot", {5, 3600}, {}, 600, 5 * 256 * 4},
      {"client limit alone, many windows", {5, 60}, {}, 600, 5 * 10 * 256 * 4},
      {"held at the largest", {}, {1000, 1}, 86400, kSpamUsedMax},
      {"limit out of range is off", {}, {1001, 60}, 600, kSpamUsedSlots},
      {"whole buckets", {}, {999, 60}, 600, 39968},
      {"a life below one second counts as one", {}, {1000, 1}, 0, kSpamUsedSlots},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.want, spamstate_used_slots(r.per, r.total, r.life));
  }
}

TEST_F(Used, FileOfAnotherSizeOrTheEarlierLayoutIsMadeAfresh) {
  EXPECT_EQ("ok", use(1, "192.0.2.1", 700, 100));
  EXPECT_EQ("over", use(1, "192.0.2.1", 700, 100));
  // The limits changed: another size, made afresh (what it held is gone).
  slots_ = spamstate_used_slots({}, {1000, 60}, 600);
  EXPECT_EQ("ok", use(1, "192.0.2.1", 700, 100));
  EXPECT_EQ(1, rebuilt_);
  EXPECT_EQ("over", use(1, "192.0.2.1", 700, 100));
  EXPECT_EQ(0, rebuilt_);
  // The earlier layout (identity and expiry only) at the name.
  slots_ = kSpamUsedSlots;
  std::string old(16 + 4096 * 24, '\0');
  old.replace(0, 8, std::string("PVUSED1\0", 8));
  const long long n = 4096;
  std::memcpy(old.data() + 8, &n, 8);
  pvtest::write_file(path_, old);
  EXPECT_EQ("ok", use(1, "192.0.2.1", 700, 100));
  EXPECT_EQ(1, rebuilt_);
  struct stat st;
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  EXPECT_EQ(16 + kSpamUsedSlots * 40, st.st_size);
}

}  // namespace

class Confirm : public ::testing::Test {
 protected:
  /// "ok <count>", "over <retry_after>", "full <retry_after>", "busy",
  /// "error <reason>".
  std::string take(const std::string& address, long long now, int limit = 3) {
    SpamInfo info;
    char reason[1000] = "";
    const SpamState s = spamstate_confirm(path_.c_str(), address.c_str(), limit, now, &info, reason);
    rebuilt_ = info.rebuilt;
    switch (s) {
      case kSpamOk: return "ok " + std::to_string(info.count);
      case kSpamOver: return "over " + std::to_string(info.retry_after);
      case kSpamFull: return "full " + std::to_string(info.retry_after);
      case kSpamBusy: return "busy";
      default: return std::string("error ") + reason;
    }
  }
  static constexpr long long kDay = 86400;
  const long long day_ = 20000 * kDay;  // a day's first second
  pvtest::TempDir dir_;
  std::string path_ = dir_.file("f.confirm");
  int rebuilt_ = 0;
};

// Each address has its own count for the day, compared whole; the count
// starts again the next day (UTC).
TEST_F(Confirm, AtMostTheLimitAnAddressADay) {
  EXPECT_EQ("ok 1", take("ann@example.org", day_ + 10));
  EXPECT_EQ(1, rebuilt_);
  EXPECT_EQ("ok 2", take("ann@example.org", day_ + 20));
  EXPECT_EQ(0, rebuilt_);
  EXPECT_EQ("ok 1", take("ann@example.org.evil", day_ + 21));
  EXPECT_EQ("ok 1", take("ann@example.or", day_ + 22));
  EXPECT_EQ("ok 3", take("ann@example.org", day_ + 30));
  EXPECT_EQ("over " + std::to_string(kDay - 40), take("ann@example.org", day_ + 40));
  EXPECT_EQ("over 1", take("ann@example.org", day_ + kDay - 1));
  // A higher limit lets the same day's count go on.
  EXPECT_EQ("ok 4", take("ann@example.org", day_ + 50, 4));
  EXPECT_EQ("ok 1", take("ann@example.org", day_ + kDay));
  EXPECT_EQ("ok 1", take("ann@example.org.evil", day_ + kDay + 1));
}

TEST_F(Confirm, AFloodOfAddressesTakesNoOtherAddresssCount) {
  EXPECT_EQ("ok 1", take("victim@example.org", day_));
  for (int i = 1; i < kSpamConfirmSlots; ++i) {
    ASSERT_EQ("ok 1", take("bot" + std::to_string(i) + "@example.net", day_ + 1)) << i;
  }
  // Every entry holds an address of today: a new one gets none, the ones
  // counted keep their counts.
  EXPECT_EQ("full " + std::to_string(kDay - 2), take("new@example.net", day_ + 2));
  EXPECT_EQ("ok 2", take("victim@example.org", day_ + 3));
  EXPECT_EQ("ok 2", take("bot7@example.net", day_ + 4));
  // The next day every entry is free again.
  EXPECT_EQ("ok 1", take("new@example.net", day_ + kDay));
  EXPECT_EQ("ok 1", take("victim@example.org", day_ + kDay));
}

TEST_F(Confirm, AddressesItCannotCountAndFilesItMakesAfresh) {
  const std::string longest = std::string(kSpamAddressMax - 12, 'a') + "@example.org";
  EXPECT_EQ("ok 1", take(longest, day_));
  EXPECT_EQ("ok 2", take(longest, day_));
  EXPECT_EQ("error address not countable (255 octets)", take(longest + "x", day_));
  EXPECT_EQ("error address not countable (0 octets)", take("", day_));
  EXPECT_EQ("error no confirmation allowed", take("a@b", day_, 0));
  // A file of another size is made afresh (the counts start again).
  ASSERT_EQ(0, truncate(path_.c_str(), 100));
  EXPECT_EQ("ok 1", take(longest, day_));
  EXPECT_EQ(1, rebuilt_);
  // Made sparse, of a fixed size, owner only.
  struct stat st {};
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  EXPECT_EQ(16 + kSpamConfirmSlots * (24 + kSpamAddressMax + 2), st.st_size);
  EXPECT_EQ(0600u, st.st_mode & 0777);
}
