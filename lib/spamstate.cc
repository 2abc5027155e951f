// spamstate - the shared state files of the spam defence; see spamstate.h.
#include "spamstate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "lib.h"
#include "lprintf.h"
#include "safelib.h"

namespace {

constexpr int kReason = kTextSize - 1;  // lprintf size for the caller's reason buffer
constexpr int kPollMs = 2;
constexpr int kProbe = 8;       // client slots looked at per key
constexpr int kUsedProbe = 16;  // used entries looked at per identity
constexpr char kRateMagic[8] = {'P', 'V', 'R', 'A', 'T', 'E', '1', '\0'};
constexpr char kUsedMagic[8] = {'P', 'V', 'U', 'S', 'E', 'D', '1', '\0'};
constexpr off_t kRateHeader = 48;
constexpr off_t kUsedHeader = 16;
constexpr off_t kUsedEntry = kSpamKeySize + 8;
static_assert(kSpamSlots >= kProbe && kSpamUsedSlots >= kUsedProbe);

long long mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

/// fnv - FNV-1a over a key: spreads the slots; no secrecy needed, a client
/// can't choose its address freely and a crowded window only evicts.
uint64_t fnv(const unsigned char *k, int n) {
  uint64_t h = 1469598103934665603ULL;
  for (int i = 0; i < n; ++i) h = (h ^ k[i]) * 1099511628211ULL;
  return h;
}

/// A state file opened and locked for one call; closing it drops the lock.
class Locked {
 public:
  Locked() = default;
  ~Locked() {
    if (fd_ >= 0) ::close(fd_);
  }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

  /// open_locked - kSpamOk with the lock held, kSpamBusy after the bounded
  /// wait, kSpamError with a reason.
  SpamState open_locked(const char *path, char *reason) {
    // Only a regular file, opened without waiting: a FIFO or a device put
    // at the name must not hold the run or take the state.
    char why[kReason + 1];
    fd_ = lib_open_regular(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600, why, sizeof why);
    if (fd_ < 0) {
      lprintf(reason, kReason, "state file (%s) %s", path, why);
      return kSpamError;
    }
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // A non-blocking attempt, polled: a blocking F_SETLKW could not be
    // bounded without a signal, and a run must never wait long for a file
    // that only decides whether to take a form.
    const long long end = mono_ms() + kSpamLockWaitMs;
    for (;;) {
      if (fcntl(fd_, F_SETLK, &fl) == 0) return kSpamOk;
      if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
        lprintf(reason, kReason, "state file (%s) lock %s", path, std::strerror(errno));
        return kSpamError;
      }
      if (mono_ms() >= end) return kSpamBusy;
      lib_msleep(kPollMs);
    }
  }

  bool read_at(off_t off, void *buf, size_t n) const {
    ssize_t r;
    do {
      r = ::pread(fd_, buf, n, off);
    } while (r < 0 && errno == EINTR);
    return r == static_cast<ssize_t>(n);
  }
  bool write_at(off_t off, const void *buf, size_t n) const {
    ssize_t r;
    do {
      r = ::pwrite(fd_, buf, n, off);
    } while (r < 0 && errno == EINTR);
    return r == static_cast<ssize_t>(n);
  }

  /// ensure - a file of exactly `size` bytes that starts with `header`;
  /// otherwise it is emptied and made afresh (all stamps free). Sets
  /// *rebuilt when it did.
  bool ensure(const void *header, size_t hsize, off_t size, int *rebuilt) const {
    struct stat st;
    if (fstat(fd_, &st) != 0) return false;
    if (st.st_size == size) {
      std::vector<char> have(hsize);
      if (read_at(0, have.data(), hsize) && std::memcmp(have.data(), header, hsize) == 0) return true;
    }
    *rebuilt = 1;
    return ftruncate(fd_, 0) == 0 && ftruncate(fd_, size) == 0 && write_at(0, header, hsize);
  }

 private:
  int fd_ = -1;
};

/// A list of stamps under one limit: counts those inside the window, finds
/// the one to replace and the time until the oldest leaves the window.
struct Window {
  int in = 0;             // stamps inside the window
  int replace = 0;        // index of a free stamp or the oldest one
  long long oldest = 0;   // oldest stamp inside the window
};

Window scan(const int64_t *st, long long n, long long now, long long seconds) {
  Window w;
  long long least = -1;
  for (long long i = 0; i < n; ++i) {
    const long long t = st[i];
    // A stamp from the future (the clock was set back) still counts: it
    // can't be told from a recent one, and forgetting it would let a
    // burst through.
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

void put8(unsigned char *p, long long v) { std::memcpy(p, &v, 8); }

}  // namespace

SpamState spamstate_rate(const char *path, const unsigned char *key, SpamLimit per, SpamLimit total,
                         long long now, SpamInfo *info, char *reason) {
  *info = SpamInfo{};
  if (per.n < 0 || per.n > kSpamRateMax) per.n = 0;
  if (total.n < 0 || total.n > kSpamRateMax) total.n = 0;
  if (per.n == 0 && total.n == 0) return kSpamOk;

  unsigned char header[kRateHeader];
  std::memcpy(header, kRateMagic, 8);
  put8(header + 8, per.n);
  put8(header + 16, per.seconds);
  put8(header + 24, total.n);
  put8(header + 32, total.seconds);
  put8(header + 40, kSpamSlots);
  const off_t slot_size = kSpamKeySize + 8 * static_cast<off_t>(per.n);
  const off_t total_off = kRateHeader;
  const off_t slots_off = total_off + 8 * static_cast<off_t>(total.n);
  const off_t size = slots_off + kSpamSlots * slot_size;

  Locked f;
  SpamState s = f.open_locked(path, reason);
  if (s != kSpamOk) return s;
  if (!f.ensure(header, sizeof header, size, &info->rebuilt)) {
    lprintf(reason, kReason, "state file (%s) %s", path, std::strerror(errno));
    return kSpamError;
  }

  std::vector<int64_t> tot(static_cast<size_t>(total.n));
  Window tw;
  if (total.n > 0) {
    if (!f.read_at(total_off, tot.data(), tot.size() * 8)) {
      lprintf(reason, kReason, "state file (%s) short read", path);
      return kSpamError;
    }
    tw = scan(tot.data(), total.n, now, total.seconds);
  }

  // The client's window of slots, read in one piece; the window never
  // wraps, so it is one contiguous range of the file.
  const int first = static_cast<int>(fnv(key, kSpamKeySize) % (kSpamSlots - kProbe + 1));
  std::vector<unsigned char> win(static_cast<size_t>(kProbe * slot_size));
  int slot = -1;
  Window pw;
  std::vector<int64_t> mine;  // the client's stamps
  if (per.n > 0) {
    if (!f.read_at(slots_off + first * slot_size, win.data(), win.size())) {
      lprintf(reason, kReason, "state file (%s) short read", path);
      return kSpamError;
    }
    int idle = -1;
    int quietest = 0;
    long long quietest_newest = 0;
    for (int i = 0; i < kProbe && slot < 0; ++i) {
      unsigned char *p = win.data() + i * slot_size;
      if (std::memcmp(p, key, kSpamKeySize) == 0) {
        slot = i;
        break;
      }
      long long newest = 0;
      for (long long j = 0; j < per.n; ++j) {
        int64_t t;
        std::memcpy(&t, p + kSpamKeySize + 8 * j, 8);
        if (t > newest) newest = t;
      }
      if (idle < 0 && (newest == 0 || newest <= now - per.seconds)) idle = i;
      if (i == 0 || newest < quietest_newest) {
        quietest = i;
        quietest_newest = newest;
      }
    }
    if (slot < 0) {
      slot = idle >= 0 ? idle : quietest;
      unsigned char *p = win.data() + slot * slot_size;
      std::memcpy(p, key, kSpamKeySize);
      std::memset(p + kSpamKeySize, 0, static_cast<size_t>(8 * per.n));
    }
    mine.resize(static_cast<size_t>(per.n));
    std::memcpy(mine.data(), win.data() + slot * slot_size + kSpamKeySize, mine.size() * 8);
    pw = scan(mine.data(), per.n, now, per.seconds);
  }

  const bool over_per = per.n > 0 && pw.in >= per.n;
  const bool over_total = total.n > 0 && tw.in >= total.n;
  if (over_per || over_total) {
    long long wait = 0;
    if (over_per) wait = pw.oldest + per.seconds - now;
    if (over_total) {
      long long t = tw.oldest + total.seconds - now;
      if (t > wait) wait = t;
    }
    info->retry_after = wait < 1 ? 1 : wait;
    info->which = over_per ? 1 : 2;
    return kSpamOver;
  }

  if (total.n > 0) {
    tot[static_cast<size_t>(tw.replace)] = now;
    if (!f.write_at(total_off + 8 * tw.replace, &tot[static_cast<size_t>(tw.replace)], 8)) {
      lprintf(reason, kReason, "state file (%s) %s", path, std::strerror(errno));
      return kSpamError;
    }
  }
  if (per.n > 0) {
    unsigned char *p = win.data() + slot * slot_size;
    mine[static_cast<size_t>(pw.replace)] = now;
    std::memcpy(p + kSpamKeySize, mine.data(), mine.size() * 8);
    if (!f.write_at(slots_off + (first + slot) * slot_size, p, static_cast<size_t>(slot_size))) {
      lprintf(reason, kReason, "state file (%s) %s", path, std::strerror(errno));
      return kSpamError;
    }
  }
  return kSpamOk;
}

SpamState spamstate_use(const char *path, const unsigned char *id, long long expires, long long now,
                        SpamInfo *info, char *reason) {
  *info = SpamInfo{};
  unsigned char header[kUsedHeader];
  std::memcpy(header, kUsedMagic, 8);
  put8(header + 8, kSpamUsedSlots);
  const off_t size = kUsedHeader + kSpamUsedSlots * kUsedEntry;

  Locked f;
  SpamState s = f.open_locked(path, reason);
  if (s != kSpamOk) return s;
  if (!f.ensure(header, sizeof header, size, &info->rebuilt)) {
    lprintf(reason, kReason, "state file (%s) %s", path, std::strerror(errno));
    return kSpamError;
  }
  const int first = static_cast<int>(fnv(id, kSpamKeySize) % (kSpamUsedSlots - kUsedProbe + 1));
  unsigned char win[kUsedProbe * kUsedEntry];
  if (!f.read_at(kUsedHeader + first * kUsedEntry, win, sizeof win)) {
    lprintf(reason, kReason, "state file (%s) short read", path);
    return kSpamError;
  }
  int free_at = -1;
  for (int i = 0; i < kUsedProbe; ++i) {
    const unsigned char *e = win + i * kUsedEntry;
    long long exp;
    std::memcpy(&exp, e + kSpamKeySize, 8);
    const bool live = exp > now;
    if (live && std::memcmp(e, id, kSpamKeySize) == 0) return kSpamOver;
    if (!live && free_at < 0) free_at = i;
  }
  // No entry is reused while its challenge is alive, or that challenge
  // could be posted again: a full window refuses instead.
  if (free_at < 0) return kSpamFull;
  unsigned char e[kUsedEntry];
  std::memcpy(e, id, kSpamKeySize);
  put8(e + kSpamKeySize, expires);
  if (!f.write_at(kUsedHeader + (first + free_at) * kUsedEntry, e, sizeof e)) {
    lprintf(reason, kReason, "state file (%s) %s", path, std::strerror(errno));
    return kSpamError;
  }
  return kSpamOk;
}

void spamstate_client_key(const char *addr, unsigned char *key) {
  std::memset(key, 0, kSpamKeySize);
  if (addr == nullptr) return;
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, addr, &a4) == 1) {
    key[10] = 0xff;
    key[11] = 0xff;
    std::memcpy(key + 12, &a4, 4);
    return;
  }
  // A zone ("fe80::1%eth0") is not part of the address.
  char bare[64];
  size_t n = std::strcspn(addr, "%");
  if (n < sizeof bare) {
    std::memcpy(bare, addr, n);
    bare[n] = '\0';
    if (inet_pton(AF_INET6, bare, &a6) == 1) {
      const unsigned char *b = a6.s6_addr;
      static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(b, mapped, 12) == 0) {
        std::memcpy(key, b, 16);  // an IPv4 address written as IPv6: the same client
      } else {
        std::memcpy(key, b, 8);
      }
      return;
    }
  }
  // Not an address: its text behind a mark (fe ff) that no IPv6 key of
  // ours starts with (fe80::/10 link-local keys have fe 80..bf).
  key[0] = 0xfe;
  key[1] = 0xff;
  std::memcpy(key + 2, addr, strnlen(addr, kSpamKeySize - 2));
}
