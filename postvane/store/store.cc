// store - the state a run reads and writes, behind one seam; see store.h.
#include "store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "config.h"
#include "emsg.h"
#include "lib.h"
#include "lprintf.h"
#include "safelib.h"
#ifdef PV_DATABASE
#include "store_db.h"
#endif
#include "text.h"

namespace {

/// How often an append opens the record file again after finding, with the
/// lock had, that a purge or an erase put a new file in its place; more
/// means the file is replaced faster than a record can be written, which
/// no rewrite does.
constexpr int kAppendTries = 20;
/// The piece of a record file read or copied at once by a rewrite.
constexpr size_t kRewriteChunk = 65536;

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

/// still_named - whether the open fd is the file `name` leads to now (a
/// link followed), and not one a rewrite has put another file in the place
/// of (or removed).
bool still_named(int fd, const std::string &name) {
  struct stat held, now;
  return fstat(fd, &held) == 0 && stat(name.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino && held.st_nlink > 0;
}

/// open_locked - open the record file `name` (flags as lib_open_regular)
/// and take its exclusive lock, on the file the name leads to once the lock
/// is had: a rewrite renames a new file over the name while it holds the
/// old one's lock, so a run that waited for that lock opens the name again.
/// The descriptor, or -1 with the reason in why (kTextSize bytes; errno
/// ENOENT when there is no such file and flags do not create it).
int open_locked(const std::string &name, int flags, char *why, struct stat *st = nullptr) {
  for (int attempt = 0; attempt < kAppendTries; ++attempt) {
    const int fd = lib_open_regular(name.c_str(), flags, 0666, why, kTextSize);
    if (fd < 0) return -1;
    if (flock_exclusive(fd) != 0 || (st != nullptr && fstat(fd, st) != 0)) {
      ncpy(why, std::strerror(errno), kTextSize - 1);
      close(fd);
      return -1;
    }
    if (still_named(fd, name)) return fd;
    close(fd);
  }
  ncpy(why, "the file was replaced again and again while waiting for its lock", kTextSize - 1);
  errno = EAGAIN;
  return -1;
}

int file_append(const Config &cfg, StoreBox box, const Submission &s, char *reason) {
  const std::string &fname = box_file(cfg, box);
  // The whole record is built first and appended with a single write: with
  // O_APPEND each write lands whole at the current end of the file, so
  // simultaneous submissions can't interleave their records the way several
  // buffered writes could.
  RecordText rec;
  if (!record_text(s, &rec)) return append_failed(reason, fname, std::strerror(ENOMEM));

  // The lock makes "the size before this record" mean something: while it
  // is held no other submission appends, so a record that does not go in
  // whole (a full disk, a file-size limit) can be cut off again without
  // touching anyone else's. Readers that take a shared lock never see a
  // part of a record, and a purge or an erase never loses one.
  char why[kTextSize];
  Fd fd(open_locked(fname, O_WRONLY | O_APPEND | O_CREAT, why));
  if (fd.get() < 0) return append_failed(reason, fname, why);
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

/// rewrite_failed - the one failure of a purge or an erase. Returns 0.
int rewrite_failed(char *reason, const std::string &fname, const char *why) {
  lprintf(reason, kTextSize - 1, "Could not rewrite (%s) %s", fname.c_str(), why);
  return 0;
}

/// read_at - len bytes at offset `at` of fd into buf, resumed after short
/// reads; false at a read error or an early end (errno then EIO).
bool read_at(int fd, char *buf, size_t len, off_t at) {
  while (len > 0) {
    const ssize_t n = pread(fd, buf, len, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    buf += n;
    len -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

bool write_all(int fd, const char *p, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

/// copy_range - bytes [from, to) of `in` appended to `out`.
bool copy_range(int in, int out, long long from, long long to, char *buf) {
  while (from < to) {
    const size_t n = static_cast<size_t>(std::min<long long>(to - from, static_cast<long long>(kRewriteChunk)));
    if (!read_at(in, buf, n, static_cast<off_t>(from)) || !write_all(out, buf, n)) return false;
    from += static_cast<long long>(n);
  }
  return true;
}

/// sync_dir_of - fsync the directory that holds `path`, so that a rename
/// into it lasts through a crash.
bool sync_dir_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  Fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return d.get() >= 0 && fsync(d.get()) == 0;
}

/// rewrite - the file of `box` without the records drop() picks (see
/// store.h). The records are found by the record reader, each with the
/// bytes it was read from; everything else is copied as it stands.
int rewrite(const Config &cfg, StoreBox box, const std::function<bool(const StoredRecord &)> &drop, StoreRewrite *r,
            char *reason) {
  *r = StoreRewrite{};
  const std::string &fname = box_file(cfg, box);
  r->where = fname;
  if (fname.empty()) return rewrite_failed(reason, fname, "no work directory is set");
  char why[kTextSize];
  struct stat st;
  Fd fd(open_locked(fname, O_RDONLY, why, &st));
  if (fd.get() < 0) {
    if (errno == ENOENT) return 1;  // nothing kept yet: nothing to take out
    return rewrite_failed(reason, fname, why);
  }
  // The new file replaces what the name leads to: through a link, the
  // file it names (the link stays).
  char real[PATH_MAX];
  if (realpath(fname.c_str(), real) == nullptr) return rewrite_failed(reason, fname, std::strerror(errno));
  const std::string target = real;

  // First the records to take out: their byte ranges, in file order.
  std::vector<std::pair<long long, long long>> cut;
  long long placed = 0;
  RecordParser parser(
      [&](const StoredRecord &rec) {
        placed += rec.end - rec.start;
        if (drop(rec)) {
          cut.emplace_back(rec.start, rec.end);
          ++r->removed;
          for (const StoredFile &f : rec.files) r->files.push_back(f.stored);
          return;
        }
        ++r->kept;
        if (!rec.has_time) ++r->untimed;
      },
      [](long, const std::string &) {});
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kRewriteChunk]);
  if (!buf) return rewrite_failed(reason, fname, std::strerror(ENOMEM));
  const long long size = static_cast<long long>(st.st_size);
  for (long long at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<long long>(size - at, static_cast<long long>(kRewriteChunk)));
    if (!read_at(fd.get(), buf.get(), n, static_cast<off_t>(at))) {
      return rewrite_failed(reason, fname, std::strerror(errno));
    }
    parser.feed(std::string_view(buf.get(), n));
    at += static_cast<long long>(n);
  }
  parser.finish();
  r->unplaced = size - placed;
  if (cut.empty()) {
    r->files.clear();
    return 1;
  }

  // The new file beside the old one, with its owner, group and mode, so
  // that the web server's user can go on appending to it whoever runs this.
  const size_t slash = target.rfind('/');
  const std::string tmp = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".new-" +
                          std::to_string(static_cast<long>(getpid()));
  unlink(tmp.c_str());  // left by a rewrite that crashed
  Fd out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return rewrite_failed(reason, fname, std::strerror(errno));
  const auto give_up = [&](const char *what) {
    unlink(tmp.c_str());
    return rewrite_failed(reason, fname, what);
  };
  if ((st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(out.get(), st.st_uid, st.st_gid) != 0) {
    lprintf(why, sizeof why - 1,
            "the new file can't be given to its owner, uid %d, gid %d (%s): run this as that user or as root",
            static_cast<int>(st.st_uid), static_cast<int>(st.st_gid), std::strerror(errno));
    return give_up(why);
  }
  if (fchmod(out.get(), st.st_mode & 07777) != 0) return give_up(std::strerror(errno));
  long long from = 0;
  for (const auto &[start, end] : cut) {
    if (!copy_range(fd.get(), out.get(), from, start, buf.get())) return give_up(std::strerror(errno));
    from = end;
  }
  if (!copy_range(fd.get(), out.get(), from, size, buf.get())) return give_up(std::strerror(errno));
  if (fsync(out.get()) != 0 || out.close_now() != 0) return give_up(std::strerror(errno));
  if (rename(tmp.c_str(), target.c_str()) != 0) return give_up(std::strerror(errno));
  // The rename is done: the old file's lock goes with fd, and a run that
  // waited for it opens the name again (open_locked).
  sync_dir_of(target);
  // The files the records taken out named go with them, removed by the
  // caller once the file no longer names them (r->files): a crash between
  // leaves files without a record, never a record without its files.
  return 1;
}

int file_purge(const Config &cfg, StoreBox box, long long before, StoreRewrite *r, char *reason) {
  return rewrite(
      cfg, box, [before](const StoredRecord &rec) { return rec.has_time && rec.seconds < before; }, r, reason);
}

int file_erase(const Config &cfg, StoreBox box, const char *address, StoreRewrite *r, char *reason) {
  const std::string &field = cfg.from_field;
  const std::string_view a = address;
  return rewrite(
      cfg, box,
      [&field, a](const StoredRecord &rec) {
        if (field.empty()) return false;
        for (size_t i = 0; i < rec.count; ++i) {
          if (rec.fields[i].name == field) return text_same_address(rec.fields[i].value, a);
        }
        return false;
      },
      r, reason);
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

SpamState file_confirm(const Config &cfg, const std::string &address, long long now, int limit, SpamInfo *info,
                       char *reason) {
  const std::string a = store_address(address);
  const SpamState s = spamstate_confirm(cfg.confirm_file.c_str(), a.c_str(), limit, now, info, reason);
  if (info->rebuilt) imsg("confirm: confirmation file (%s) made afresh\n", cfg.confirm_file.c_str());
  return s;
}

std::string file_confirm_where(const Config &cfg) { return cfg.confirm_file; }

int file_queue_erase(const Config &cfg, const std::function<bool(const SmailMessage &)> &match, MqErased *counts,
                     std::string *reason) {
  return mq_erase(cfg.queue_dir, match, counts, reason);
}

}  // namespace

const Stores kFileStores = {
    "files",
    {file_append, file_purge, file_erase},
    {file_admit, file_rate_where},
    {file_use, file_used_where, false},
    {file_key, false},
    {file_queue_put, file_queue_flush, file_queue_deliver, file_queue_owner, file_queue_where, file_queue_erase},
    {file_confirm, file_confirm_where},
};

const Stores &stores_for(const Config &cfg) {
  if (cfg.stores) return *cfg.stores;
#ifdef PV_DATABASE
  if (!cfg.database.empty()) return kDbStores;
#endif
  return kFileStores;
}

std::string store_address(const std::string &address) {
  std::string a = address;
  const size_t at = a.rfind('@');
  for (size_t i = at == std::string::npos ? a.size() : at + 1; i < a.size(); ++i) {
    if (a[i] >= 'A' && a[i] <= 'Z') a[i] = static_cast<char>(a[i] - 'A' + 'a');
  }
  return a;
}
