// store - the state a run reads and writes, behind one seam; see store.h.
#include "store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config.h"
#include "emsg.h"
#include "lib.h"
#include "lprintf.h"
#include "safelib.h"

namespace {

const std::string &box_file(const Config &cfg, StoreBox box) {
  return box == kStoreSpam ? cfg.spam_file : cfg.rec_file;
}

/// append_failed - the append's one failure: the reason names the file and
/// what went wrong. Returns 0.
int append_failed(char *reason, const std::string &fname, const char *why) {
  lprintf(reason, kTextSize - 1, "Could not append to (%s) %s", fname.c_str(), why);
  return 0;
}

/// flock_exclusive - wait for the record file's lock (resumed after a
/// signal).
int flock_exclusive(int fd) {
  int r;
  do {
    r = flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  return r;
}

/// roll_back - cut the record file back to the size it had before this
/// record's write, so that no part of the record stays for the next one to
/// be glued to. Returns what to report: `what` itself, or, when the cut
/// fails too, a text in `buf` that says the part was left.
const char *roll_back(int fd, off_t size, const char *what, char *buf, int bufsz) {
  if (ftruncate(fd, size) == 0) return what;
  lprintf(buf, bufsz - 1, "%s; the part written could not be removed (%s)", what, std::strerror(errno));
  return buf;
}

/// write_once - one write() of the whole record, repeated only when a
/// signal interrupted it before anything was written. A second write of a
/// remainder would let another process's record land in between, so a short
/// write is a failure, not a reason to go on.
ssize_t write_once(int fd, const char *data, size_t len) {
  ssize_t n;
  do {
    n = ::write(fd, data, len);
  } while (n < 0 && errno == EINTR);
  return n;
}

int file_append(const Config &cfg, StoreBox box, const Submission &s, char *reason) {
  const std::string &fname = box_file(cfg, box);
  // The whole record is built first and appended with a single write: with
  // O_APPEND each write lands whole at the current end of the file, so
  // simultaneous submissions can't interleave their records the way several
  // buffered writes could.
  RecordText rec;
  if (!record_text(s, &rec)) return append_failed(reason, fname, std::strerror(ENOMEM));

  char why[kTextSize];
  Fd fd(lib_open_regular(fname.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666, why, sizeof why));
  if (fd.get() < 0) return append_failed(reason, fname, why);

  // The lock makes "the size before this record" mean something: while it
  // is held no other submission appends, so a record that does not go in
  // whole (a full disk, a file-size limit) can be cut off again without
  // touching anyone else's. Readers that take a shared lock never see a
  // part of a record.
  if (flock_exclusive(fd.get()) != 0) return append_failed(reason, fname, std::strerror(errno));
  const ssize_t n = write_once(fd.get(), rec.data(), rec.size());
  if (n < 0 || static_cast<size_t>(n) != rec.size()) {
    const char *what = n < 0 ? std::strerror(errno) : "short write";
    // The size before the record is the size now less what went in (a
    // failed write took nothing): only this process appends under the
    // lock, so no question needs to be asked before the write.
    struct stat after;
    if (fstat(fd.get(), &after) != 0) {
      lprintf(why, sizeof why - 1, "%s; the part written could not be removed (%s)", what, std::strerror(errno));
      return append_failed(reason, fname, why);
    }
    const off_t before = after.st_size - (n > 0 ? static_cast<off_t>(n) : 0);
    return append_failed(reason, fname, roll_back(fd.get(), before, what, why, sizeof why));
  }
  if (fd.close_now() != 0) return append_failed(reason, fname, std::strerror(errno));
  return 1;
}

SpamState file_admit(const Config &cfg, const unsigned char *key, SpamLimit per, SpamLimit total, long long now,
                     SpamInfo *info, char *reason) {
  const SpamState s = spamstate_rate(cfg.rate_file.c_str(), key, per, total, now, info, reason);
  if (info->rebuilt) imsg("defence: rate file (%s) made afresh\n", cfg.rate_file.c_str());
  return s;
}

std::string file_rate_where(const Config &cfg) { return cfg.rate_file; }

SpamState file_use(const Config &cfg, const unsigned char *id, const unsigned char *client, long long expires,
                   long long now, SpamUseMode mode, SpamInfo *info, char *reason) {
  const SpamLimit per{cfg.rate_limit.n, cfg.rate_limit.seconds};
  const SpamLimit total{cfg.rate_limit_total.n, cfg.rate_limit_total.seconds};
  const long long slots = spamstate_used_slots(per, total, cfg.challenge_expire);
  const SpamState s = spamstate_use(cfg.used_file.c_str(), slots, id, client, expires, now, mode, info, reason);
  if (info->rebuilt) imsg("defence: used-challenge list (%s) made afresh\n", cfg.used_file.c_str());
  return s;
}

std::string file_used_where(const Config &cfg) { return cfg.used_file; }

int file_key(const Config &cfg, unsigned char key[kAltchaKeySize], char *reason) {
  return altcha_key(cfg.key_file.c_str(), key, reason);
}

int file_queue_put(const Config &cfg, const MqItem &item, const std::string &why, std::string *name,
                   std::string *reason) {
  return mq_put_item(cfg.queue_dir, item, why, name, reason);
}

int file_queue_flush(const Config &cfg, const MqPolicy &policy, const MqSend &send, const MqReport &report,
                     MqCounts *counts, std::string *reason) {
  return mq_flush(cfg.queue_dir, policy, send, report, counts, reason);
}

int file_queue_deliver(const Config &cfg, const std::vector<std::string> &names, const MqPolicy &policy,
                       const MqSend &send, const MqReport &report, MqCounts *counts) {
  return mq_deliver(cfg.queue_dir, names, policy, send, report, counts);
}

int file_queue_owner(const Config &cfg, unsigned *uid, std::string *reason) {
  struct stat st {};
  if (lstat(cfg.queue_dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    *reason = "Could not examine the queue (" + cfg.queue_dir + ") " + std::strerror(errno);
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    *reason = "The queue (" + cfg.queue_dir + ") is not a directory";
    return -1;
  }
  *uid = static_cast<unsigned>(st.st_uid);
  return 1;
}

std::string file_queue_where(const Config &cfg) { return cfg.queue_dir; }

}  // namespace

const Stores kFileStores = {
    "files",
    {file_append},
    {file_admit, file_rate_where},
    {file_use, file_used_where},
    {file_key},
    {file_queue_put, file_queue_flush, file_queue_deliver, file_queue_owner, file_queue_where},
};

const Stores &stores_for(const Config &cfg) { return cfg.stores ? *cfg.stores : kFileStores; }
