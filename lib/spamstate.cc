// spamstate - the shared state files of the spam defence; see spamstate.h.
#include "spamstate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "lib.h"
#include "lprintf.h"
#include "safelib.h"

namespace {

constexpr int kReason = kTextSize - 1;  // lprintf size for the caller's reason buffer
constexpr int kPollMs = 2;
constexpr char kRateMagic[8] = {'P', 'V', 'R', 'A', 'T', 'E', '2', '\0'};
constexpr char kUsedMagic[8] = {'P', 'V', 'U', 'S', 'E', 'D', '2', '\0'};
constexpr char kConfirmMagic[8] = {'P', 'V', 'C', 'O', 'N', 'F', '1', '\0'};
constexpr off_t kConfirmHeader = 16;
constexpr off_t kConfirmEntry = 24;                  // hash, day, count
constexpr off_t kConfirmName = kSpamAddressMax + 2;  // the address and at least one NUL
constexpr long long kDay = 86400;
constexpr off_t kRateHeader = 48;
constexpr off_t kIndexEntry = kSpamKeySize + 8;  // client key, newest stamp
constexpr off_t kUsedHeader = 16;
constexpr off_t kUsedEntry = kSpamKeySize + 8 + kSpamKeySize;  // identity, expiry, client key
constexpr off_t kBucketBytes = kSpamUsedBucket * kUsedEntry;
/// Longest challenge life the used list is sized for (a year is far past
/// any setting, and keeps the products below in range).
constexpr long long kLifeMax = 31536000;
static_assert(kSpamUsedSlots % kSpamUsedBucket == 0 && kSpamUsedMax % kSpamUsedBucket == 0);

long long mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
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
    fd_ = lib_open_regular(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600, why, sizeof why, &opened_);
    if (fd_ < 0) {
      lprintf(reason, kReason, "state file (%s) %s", path, why);
      return kSpamError;
    }
    struct flock fl {};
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

  /// ensure - a file of exactly `size` bytes that starts with the `hsize`
  /// bytes of `head` (the header and, after it, what the caller needs of
  /// the file's start: `n` bytes in all, read into `head` in one read);
  /// otherwise it is emptied and made afresh (all stamps free) and `head`
  /// past the header is zero. Sets *rebuilt when it did.
  ///
  /// The size seen when the file was opened, before the lock, is taken
  /// when it is the right one: a file only changes size under the lock,
  /// when it is made afresh, and one made afresh since then for other
  /// limits has another header, caught here; one cut short from outside
  /// gives a short read, and then the size is asked again under the lock.
  bool ensure(unsigned char *head, size_t hsize, size_t n, off_t size, int *rebuilt) const {
    unsigned char want[kRateHeader];
    std::memcpy(want, head, hsize);
    off_t have = opened_.st_size;
    for (int pass = 0; pass < 2; ++pass) {
      if (have == size) {
        if (read_at(0, head, n) && std::memcmp(head, want, hsize) == 0) return true;
        break;
      }
      if (pass == 0) {
        struct stat st;
        if (fstat(fd_, &st) != 0) return false;
        have = st.st_size;
      }
    }
    *rebuilt = 1;
    std::memcpy(head, want, hsize);
    std::memset(head + hsize, 0, n - hsize);
    return ftruncate(fd_, 0) == 0 && ftruncate(fd_, size) == 0 && write_at(0, head, hsize);
  }

 private:
  int fd_ = -1;
  struct stat opened_ {};  // the descriptor as lib_open_regular saw it, before the lock
};

/// A list of stamps under one limit: counts those inside the window, finds
/// the one to replace and the time until the oldest leaves the window.
struct Window {
  int in = 0;            // stamps inside the window
  int replace = 0;       // index of a free stamp or the oldest one
  long long oldest = 0;  // oldest stamp inside the window
};

void put8(unsigned char *p, long long v) { std::memcpy(p, &v, 8); }

/// get8 - the stamp at p (the file's bytes, in place).
int64_t get8(const unsigned char *p) {
  int64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

Window scan(const unsigned char *st, long long n, long long now, long long seconds) {
  Window w;
  long long least = -1;
  for (long long i = 0; i < n; ++i) {
    const long long t = get8(st + 8 * i);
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

/// used_slots - a used-list size in whole buckets, within
/// kSpamUsedBucket..kSpamUsedMax.
long long used_slots(long long slots) {
  if (slots < kSpamUsedBucket) slots = kSpamUsedBucket;
  if (slots > kSpamUsedMax) slots = kSpamUsedMax;
  return (slots + kSpamUsedBucket - 1) / kSpamUsedBucket * kSpamUsedBucket;
}

}  // namespace

SpamState spamstate_rate(const char *path, const unsigned char *key, SpamLimit per, SpamLimit total, long long now,
                         SpamInfo *info, char *reason) {
  *info = SpamInfo{};
  if (per.n < 0 || per.n > kSpamRateMax) per.n = 0;
  if (total.n < 0 || total.n > kSpamRateMax) total.n = 0;
  if (per.n == 0 && total.n == 0) return kSpamOk;

  // The header, the total stamps and the index of client slots, read
  // together; then the one client's stamps. Both are on the stack and not
  // cleared: every byte used is read from the file (or zeroed for a file
  // made afresh, or for a slot taken over), so a run touches only what its
  // limits need.
  unsigned char head[kRateHeader + 8 * kSpamRateMax + kSpamSlots * kIndexEntry];
  std::memcpy(head, kRateMagic, 8);
  put8(head + 8, per.n);
  put8(head + 16, per.seconds);
  put8(head + 24, total.n);
  put8(head + 32, total.seconds);
  put8(head + 40, kSpamSlots);
  const off_t total_off = kRateHeader;
  const off_t index_off = total_off + 8 * static_cast<off_t>(total.n);
  const off_t stamps_off = index_off + kSpamSlots * kIndexEntry;
  const off_t list = 8 * static_cast<off_t>(per.n);
  const off_t size = stamps_off + kSpamSlots * list;

  Locked f;
  SpamState s = f.open_locked(path, reason);
  if (s != kSpamOk) return s;
  if (!f.ensure(head, kRateHeader, static_cast<size_t>(stamps_off), size, &info->rebuilt)) {
    lprintf(reason, kReason, "state file (%s) %s", path, std::strerror(errno));
    return kSpamError;
  }

  unsigned char *tot = head + total_off;
  Window tw;
  if (total.n > 0) tw = scan(tot, total.n, now, total.seconds);

  unsigned char *index = head + index_off;
  unsigned char stamps[8 * kSpamRateMax];
  int slot = -1;
  bool taken = false;  // the slot was another client's (or free) and is now this one's
  Window pw;
  if (per.n > 0) {
    // The client's own slot, wherever it is; else the first never used or
    // idle (its newest stamp outside the window); else, only when every
    // slot holds a client still inside its window, the one whose newest
    // stamp is oldest (the first such).
    for (int i = 0; i < kSpamSlots && slot < 0; ++i)
      if (std::memcmp(index + i * kIndexEntry, key, kSpamKeySize) == 0) slot = i;
    if (slot < 0) {
      taken = true;
      // A newest stamp counts from 0, so stamps at or below 0 never make a
      // slot busy; idle means newest <= max(0, now - seconds).
      const long long idle_at = now - per.seconds > 0 ? now - per.seconds : 0;
      for (int i = 0; i < kSpamSlots && slot < 0; ++i)
        if (get8(index + i * kIndexEntry + kSpamKeySize) <= idle_at) slot = i;
      if (slot < 0) {
        slot = 0;
        long long quietest = get8(index + kSpamKeySize);
        for (int i = 1; i < kSpamSlots; ++i) {
          const long long newest = get8(index + i * kIndexEntry + kSpamKeySize);
          if (newest < quietest) {
            quietest = newest;
            slot = i;
          }
        }
      }
      // A slot just taken has only free stamps: none inside the window, the
      // first one to be replaced.
      std::memset(stamps, 0, static_cast<size_t>(list));
    } else {
      if (!f.read_at(stamps_off + slot * list, stamps, static_cast<size_t>(list))) {
        lprintf(reason, kReason, "state file (%s) short read", path);
        return kSpamError;
      }
      pw = scan(stamps, per.n, now, per.seconds);
    }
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
    put8(tot + 8 * tw.replace, now);
    if (!f.write_at(total_off + 8 * tw.replace, tot + 8 * tw.replace, 8)) {
      lprintf(reason, kReason, "state file (%s) %s", path, std::strerror(errno));
      return kSpamError;
    }
  }
  if (per.n > 0) {
    // A slot taken over gets its stamps written whole (cleared but for
    // now); the client's own slot needs only the one stamp that changed.
    // Then its index entry: its key and its newest stamp (a stamp from the
    // future, after the clock was set back, stays the newest).
    const off_t stamp = 8 * static_cast<off_t>(pw.replace);
    put8(stamps + stamp, now);
    const off_t at = stamps_off + slot * list;
    const bool ok =
        taken ? f.write_at(at, stamps, static_cast<size_t>(list)) : f.write_at(at + stamp, stamps + stamp, 8);
    unsigned char *e = index + slot * kIndexEntry;
    const long long newest = get8(e + kSpamKeySize);
    std::memcpy(e, key, kSpamKeySize);
    put8(e + kSpamKeySize, taken || newest < now ? now : newest);
    if (!ok || !f.write_at(index_off + slot * kIndexEntry, e, static_cast<size_t>(kIndexEntry))) {
      lprintf(reason, kReason, "state file (%s) %s", path, std::strerror(errno));
      return kSpamError;
    }
  }
  return kSpamOk;
}

long long spamstate_used_slots(SpamLimit per, SpamLimit total, long long life) {
  auto on = [](SpamLimit l) { return l.n >= 1 && l.n <= kSpamRateMax && l.seconds >= 1; };
  if (life < 1) life = 1;
  if (life > kLifeMax) life = kLifeMax;
  // Posts a limit admits while one challenge lives: its n for each of its
  // windows that a span of `life` seconds reaches into.
  auto admitted = [life](SpamLimit l) { return l.n * ((life + l.seconds - 1) / l.seconds); };
  long long live = kSpamUsedSlots / 4;
  if (on(total))
    live = admitted(total);
  else if (on(per))
    live = admitted(per) * kSpamSlots;
  return used_slots(4 * live > kSpamUsedSlots ? 4 * live : kSpamUsedSlots);
}

SpamState spamstate_use(const char *path, long long slots, const unsigned char *id, const unsigned char *client,
                        long long expires, long long now, SpamUseMode mode, SpamInfo *info, char *reason) {
  *info = SpamInfo{};
  slots = used_slots(slots);
  unsigned char header[kUsedHeader];
  std::memcpy(header, kUsedMagic, 8);
  put8(header + 8, slots);
  const off_t size = kUsedHeader + slots * kUsedEntry;

  Locked f;
  SpamState s = f.open_locked(path, reason);
  if (s != kSpamOk) return s;
  if (!f.ensure(header, sizeof header, sizeof header, size, &info->rebuilt)) {
    lprintf(reason, kReason, "state file (%s) %s", path, std::strerror(errno));
    return kSpamError;
  }
  uint64_t h;
  std::memcpy(&h, id, sizeof h);
  const off_t bucket =
      kUsedHeader + static_cast<off_t>(h % static_cast<uint64_t>(slots / kSpamUsedBucket)) * kBucketBytes;
  unsigned char b[kBucketBytes];
  if (!f.read_at(bucket, b, sizeof b)) {
    lprintf(reason, kReason, "state file (%s) short read", path);
    return kSpamError;
  }
  int free_at = -1;
  int frees = 0;
  int mine = 0;  // the client's live entries in the bucket
  long long soonest = 0;
  for (int i = 0; i < kSpamUsedBucket; ++i) {
    const unsigned char *e = b + i * kUsedEntry;
    const long long exp = get8(e + kSpamKeySize);
    if (exp <= now) {
      if (free_at < 0) free_at = i;
      ++frees;
      continue;
    }
    if (std::memcmp(e, id, kSpamKeySize) == 0) return kSpamOver;
    if (std::memcmp(e + kSpamKeySize + 8, client, kSpamKeySize) == 0) ++mine;
    if (soonest == 0 || exp < soonest) soonest = exp;
  }
  // No live entry is ever taken over, or its challenge could be posted
  // again. Room goes to a client only while more entries are free than it
  // holds: the client crowding a bucket is refused before it is full, and
  // one holding none only when no entry at all is free.
  if (frees <= mine) {
    info->which = mine > 0 ? 1 : 2;
    info->retry_after = soonest - now < 1 ? 1 : soonest - now;
    return kSpamFull;
  }
  if (mode != kSpamRecord) return kSpamOk;
  unsigned char *e = b + free_at * kUsedEntry;
  std::memcpy(e, id, kSpamKeySize);
  put8(e + kSpamKeySize, expires);
  std::memcpy(e + kSpamKeySize + 8, client, kSpamKeySize);
  if (!f.write_at(bucket + free_at * kUsedEntry, e, static_cast<size_t>(kUsedEntry))) {
    lprintf(reason, kReason, "state file (%s) %s", path, std::strerror(errno));
    return kSpamError;
  }
  return kSpamOk;
}

SpamState spamstate_confirm(const char *path, const char *address, int limit, long long now, SpamInfo *info,
                            char *reason) {
  *info = SpamInfo{};
  const size_t alen = strnlen(address, kSpamAddressMax + 1);
  if (alen == 0 || alen > static_cast<size_t>(kSpamAddressMax)) {
    lprintf(reason, kReason, "address not countable (%zu octets)", alen);
    return kSpamError;
  }
  if (limit < 1) {
    ncpy(reason, "no confirmation allowed", kReason);
    return kSpamError;
  }
  // Days counted from 1970 as UTC days, rounded down also before 1970.
  const long long day = now >= 0 ? now / kDay : -((-now + kDay - 1) / kDay);
  const long long day_ends = (day + 1) * kDay - now;
  // FNV-1a over the address: only a filter, the whole address is compared.
  uint64_t hash = 14695981039346656037ULL;
  for (size_t i = 0; i < alen; ++i) {
    hash ^= static_cast<unsigned char>(address[i]);
    hash *= 1099511628211ULL;
  }

  unsigned char header[kConfirmHeader];
  std::memcpy(header, kConfirmMagic, 8);
  put8(header + 8, kSpamConfirmSlots);
  const off_t index_off = kConfirmHeader;
  const off_t names_off = index_off + kSpamConfirmSlots * kConfirmEntry;
  const off_t size = names_off + kSpamConfirmSlots * kConfirmName;

  Locked f;
  SpamState s = f.open_locked(path, reason);
  if (s != kSpamOk) return s;
  if (!f.ensure(header, sizeof header, sizeof header, size, &info->rebuilt)) {
    lprintf(reason, kReason, "state file (%s) %s", path, std::strerror(errno));
    return kSpamError;
  }
  // The index whole (96 KiB, on the heap: a run's stack stays shallow).
  std::unique_ptr<unsigned char[]> index(new (std::nothrow) unsigned char[kSpamConfirmSlots * kConfirmEntry]);
  if (!index) {
    lprintf(reason, kReason, "state file (%s) %s", path, std::strerror(ENOMEM));
    return kSpamError;
  }
  if (!f.read_at(index_off, index.get(), kSpamConfirmSlots * kConfirmEntry)) {
    lprintf(reason, kReason, "state file (%s) short read", path);
    return kSpamError;
  }
  int found = -1, free_at = -1;
  for (int i = 0; i < kSpamConfirmSlots && found < 0; ++i) {
    const unsigned char *e = index.get() + i * kConfirmEntry;
    if (get8(e + 8) != day) {
      if (free_at < 0) free_at = i;
      continue;
    }
    if (static_cast<uint64_t>(get8(e)) != hash) continue;
    char name[kConfirmName];
    if (!f.read_at(names_off + i * kConfirmName, name, sizeof name)) {
      lprintf(reason, kReason, "state file (%s) short read", path);
      return kSpamError;
    }
    if (std::memcmp(name, address, alen) == 0 && name[alen] == '\0') found = i;
  }
  long long count = 0;
  int slot = found;
  if (found >= 0) {
    count = get8(index.get() + found * kConfirmEntry + 16);
    if (count >= limit) {
      info->retry_after = day_ends;
      return kSpamOver;
    }
  } else {
    if (free_at < 0) {
      info->retry_after = day_ends;
      return kSpamFull;
    }
    // The address first, then its index entry: an entry is never today's
    // before its address is in place.
    slot = free_at;
    char name[kConfirmName] = {};
    std::memcpy(name, address, alen);
    if (!f.write_at(names_off + slot * kConfirmName, name, sizeof name)) {
      lprintf(reason, kReason, "state file (%s) %s", path, std::strerror(errno));
      return kSpamError;
    }
  }
  unsigned char *e = index.get() + slot * kConfirmEntry;
  put8(e, static_cast<long long>(hash));
  put8(e + 8, day);
  put8(e + 16, count + 1);
  if (!f.write_at(index_off + slot * kConfirmEntry, e, static_cast<size_t>(kConfirmEntry))) {
    lprintf(reason, kReason, "state file (%s) %s", path, std::strerror(errno));
    return kSpamError;
  }
  info->count = count + 1;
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
