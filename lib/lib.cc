// lib - pair lists, the line iterator, file helpers, sleeps, handle
// accounting and environment lookup. The contract is in lib.h.

#include "lib.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "lprintf.h"
#include "safelib.h"

namespace {

// The one empty text handed out for a missing pair or variable. Constant, so
// a caller that wrongly writes through it faults instead of changing what
// every later lookup returns.
constexpr char kEmpty[] = "";

// The line iterator's copies go into the caller's 1000-byte buffer: at most
// 999 characters and the terminator.
constexpr int kLineMax = 999;

// The copy moves data in chunks of at most kCopyChunk bytes through a
// kCopyBuffer-byte local buffer.
constexpr int kCopyBuffer = 12000;
constexpr int kCopyChunk = 10000;
static_assert(kCopyChunk <= kCopyBuffer);
// A copy reason: "copy " + 3 fields of at most 100 characters + the words
// between them (" ", " failed fout ") + the terminator.
constexpr int kCopyReason = 320;

// dupstr - a malloc'ed copy of s (the list frees with free()). Running out
// of memory stops the process: dropping a field silently would lose data.
char *dupstr(const char *s, const char *file, int line) {
  size_t n = strlen(s) + 1;
  auto *c = static_cast<char *>(malloc(n));
  if (c == nullptr) {
    if (LibEmsgFn hook = lib_get_emsg()) hook("pair_add out of memory (%s:%d)\n", file, line);
    lib_abort();
  }
  memcpy(c, s, n);
  return c;
}

// same_name - exact, byte-for-byte name comparison. The first byte is tested
// inline because most names in a form differ there already.
bool same_name(const char *a, const char *b) { return a[0] == b[0] && strcmp(a, b) == 0; }

// sleep_us - one nanosleep of us microseconds; not resumed after a signal.
int sleep_us(long long us) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(us / 1000000);
  ts.tv_nsec = static_cast<long>((us % 1000000) * 1000);
  return nanosleep(&ts, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Pair lists

// pair_add_real - add or replace a name/value pair.
int pair_add_real(Pair **pp, const char *var, const char *val, const char *file, int line, int check_dups, int atend) {
  if (var == nullptr || val == nullptr) {
    if (LibEmsgFn hook = lib_get_emsg()) {
      hook("pair_add adding null (%p,%p) (%s:%d)\n", static_cast<const void *>(var), static_cast<const void *>(val),
           file, line);
    }
    lib_abort();
  }

  Pair *last = nullptr;
  if (check_dups) {
    // One walk finds a duplicate and, on the way, the last node for atend.
    for (Pair *p = *pp; p != nullptr; p = p->next) {
      if (same_name(p->var, var)) {
        if (p->val != val) {
          // Copy before releasing: val may point into the old value.
          char *copy = dupstr(val, file, line);
          free(p->val);
          p->val = copy;
        }
        return 1;
      }
      last = p;
    }
  } else if (atend) {
    for (Pair *p = *pp; p != nullptr; p = p->next) last = p;
  }

  auto *n = static_cast<Pair *>(malloc(sizeof(Pair)));
  if (n == nullptr) {
    if (LibEmsgFn hook = lib_get_emsg()) hook("pair_add out of memory (%s:%d)\n", file, line);
    lib_abort();
  }
  n->var = dupstr(var, file, line);
  n->val = dupstr(val, file, line);
  if (atend && last != nullptr) {
    n->next = nullptr;
    last->next = n;
  } else {
    n->next = *pp;
    *pp = n;
  }
  return 1;
}

// pair_find - linear lookup; the shared empty text when missing.
const char *pair_find(const Pair *p, const char *var) {
  for (; p != nullptr; p = p->next) {
    if (same_name(p->var, var)) return p->val;
  }
  return kEmpty;
}

// pair_free - release a whole list, in list order.
int pair_free(Pair **pp) {
  if (pp == nullptr) return 1;
  Pair *p = *pp;
  while (p != nullptr) {
    Pair *next = p->next;
    free(p->var);
    free(p->val);
    free(p);
    p = next;
  }
  *pp = nullptr;
  return 1;
}

// ---------------------------------------------------------------------------
// Line iterator

void str_lines_start(Strlines *v, char *s, int len) {
  v->start = s;
  v->upto = s;
  v->len = len;
  v->savedp = nullptr;
  v->saved = '\0';
}

// str_lines_next_any - one line per call; see lib.h for the outputs.
char *str_lines_next_any(Strlines *v, int *goteol, int *ended_with_cr, char *tmp) {
  char *end = v->start + v->len;
  int had_cr = *ended_with_cr;
  if (v->upto >= end) return nullptr;
  *ended_with_cr = 0;
  *goteol = 1;
  if (v->savedp != nullptr) {
    *v->savedp = v->saved;
    v->savedp = nullptr;
  }

  char *line = v->upto;
  for (char *p = v->upto; p < end; p++) {
    if (*p == '\n') {
      if (p == v->upto) {
        if (had_cr) {
          // The previous text ended with the CR of this CR-LF pair.
          line = p + 1;
          continue;
        }
        v->upto = p + 1;
        ncpy(tmp, "\r\n", kLineMax);
        return tmp;
      }
      if (p > line && p[-1] == '\r') {
        // CR-LF: hand the line back in place, terminated for the moment
        // after its LF (the text's own terminator when p + 1 is the end).
        v->savedp = p + 1;
        v->saved = p[1];
        p[1] = '\0';
        v->upto = p + 1;
        return line;
      }
      // Lone LF.
      *p = '\0';
      v->upto = p + 1;
      ncpy(tmp, line, kLineMax);
      ncat(tmp, "\r\n", kLineMax);
      return tmp;
    }
    if (*p == '\r' && (p + 1 >= end || p[1] != '\n')) {
      // Lone CR. When it is the text's last byte, an LF that starts the next
      // text belongs to it.
      *p = '\0';
      v->upto = p + 1;
      ncpy(tmp, line, kLineMax);
      ncat(tmp, "\r\n", kLineMax);
      if (p + 1 >= end) *ended_with_cr = 1;
      return tmp;
    }
  }

  // No ending before the end of the text. upto goes to the end in both
  // cases: after a skipped leading LF with nothing behind it, a call beyond
  // the null must not find that LF again and hand back an empty line.
  v->upto = end;
  if (line < end) {
    *goteol = 0;
    return line;
  }
  return nullptr;
}

void str_lines_end(Strlines *v) {
  if (v->savedp != nullptr) *v->savedp = v->saved;
  v->savedp = nullptr;
}

// ---------------------------------------------------------------------------
// File helpers

// lib_file_copy - copy src to dst; any failure, including a failed read or
// a failed close of the copy, gives 0 and its reason.
int lib_file_copy(const char *src, const char *dst, char *reason) {
  File in(fopen(src, "rb"));
  if (!in) {
    return lib_copy_failed(reason, src, dst, "failed", strerror(errno));
  }
  // Opening dst with "wb" empties it, so copying a file onto itself (by any
  // name: a link, a path through another directory) would destroy it.
  struct stat sst;
  struct stat dstst;
  if (fstat(fileno(in.get()), &sst) == 0 && stat(dst, &dstst) == 0 && sst.st_dev == dstst.st_dev &&
      sst.st_ino == dstst.st_ino) {
    return lib_copy_failed(reason, src, dst, "failed fout", "same file as the source");
  }
  File out(fopen(dst, "wb"));
  if (!out) {
    return lib_copy_failed(reason, src, dst, "failed fout", strerror(errno));
  }

  char buf[kCopyBuffer];
  while (!feof(in.get())) {
    size_t n = fread(buf, 1, kCopyChunk, in.get());
    // A short read is the end of the file only when the stream says so: a
    // read error must not pass for a complete copy.
    if (ferror(in.get())) {
      return lib_copy_failed(reason, src, dst, "failed fin", strerror(errno));
    }
    if (n == 0) break;
    if (fwrite(buf, 1, n, out.get()) != n) {
      return lib_copy_failed(reason, src, dst, "failed fout", strerror(errno));
    }
  }
  // The last chunk may still sit in the stream's buffer: a full disk shows
  // up only when it is written out at the close.
  if (fclose(out.release()) != 0) {
    return lib_copy_failed(reason, src, dst, "failed fout", strerror(errno));
  }
  return 1;
}

// lib_copy_failed - the one place the copy's reason is written; its three
// fields of at most 100 characters and the longest what fit kCopyReason.
int lib_copy_failed(char *reason, const char *src, const char *dst, const char *what, const char *text) {
  lprintf(reason, kCopyReason, "copy %.100s %.100s %s %.100s", src, dst, what, text);
  return 0;
}

// lib_mkdir_x - make one directory; an existing directory counts as made.
int lib_mkdir_x(const char *s, int mode, const char *src, int line) {
  if (mkdir(s, static_cast<mode_t>(mode)) == 0) return 0;
  int err = errno;
  if (err == EEXIST) {
    struct stat st;
    if (fd_stat(s, &st, src, line) == 0 && S_ISDIR(st.st_mode)) return 0;
  }
  if (LibEmsgFn hook = lib_get_emsg()) {
    hook("Failed to create dir %s:%d '%s', %s\n", src, line, s, strerror(err));
  }
  return -1;
}

int lib_chmod(const char *fname, int mde) { return chmod(fname, static_cast<mode_t>(mde & 0777)); }

int lib_chown(const char *fname, int uid, int gid) {
  return chown(fname, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}

int fd_stat(const char *path, struct stat *buffer, const char * /*src*/, int /*line*/) { return stat(path, buffer); }

namespace {

constexpr const char *kNotRegular = "not a regular file";

// refuse - close fd (when open), set why and errno, and give -1.
int refuse(int fd, const char *text, int err, char *why, int whysz) {
  if (fd >= 0) close(fd);
  ncpy(why, text, whysz - 1);
  errno = err;
  return -1;
}

}  // namespace

int lib_open_regular(const char *path, int flags, int mode, char *why, int whysz, struct stat *out) {
  const int base = flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // The last component is opened without following a link first; only
  // when it is one (ELOOP) is it opened again, following it, and then the
  // link is judged by its owner. A link's target is never created: the
  // check comes after the open, and a file made through a foreign link
  // would be left behind where the link pointed.
  int fd = open(path, base | O_NOFOLLOW, mode);
  const bool via_link = fd < 0 && errno == ELOOP && (flags & O_NOFOLLOW) == 0;
  if (via_link) fd = open(path, base & ~(O_CREAT | O_EXCL), mode);
  struct stat st {};
  if (fd < 0) {
    const int err = errno;
    if (via_link && err == ENOENT) return refuse(-1, "symbolic link to a missing file", err, why, whysz);
    // A FIFO without a reader refuses a non-blocking writer with ENXIO, a
    // text that would not tell the owner what is wrong at that name.
    const bool odd = stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
    return refuse(-1, odd ? kNotRegular : strerror(err), err, why, whysz);
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool dir = S_ISDIR(st.st_mode);
    return refuse(fd, dir ? strerror(EISDIR) : kNotRegular, dir ? EISDIR : EINVAL, why, whysz);
  }
  if (via_link) {
    // What the name is now: the link that was followed, which must belong
    // to the file's owner or to root (no one else can plant it), or, when
    // it was replaced meanwhile, the very file that was opened.
    struct stat ls {};
    if (lstat(path, &ls) != 0) return refuse(fd, strerror(errno), errno, why, whysz);
    if (S_ISLNK(ls.st_mode)) {
      if (ls.st_uid != st.st_uid && ls.st_uid != 0) {
        char text[kTextSize];
        lprintf(text, sizeof text, "symbolic link owned by uid %d, not by its file's owner (uid %d)",
                static_cast<int>(ls.st_uid), static_cast<int>(st.st_uid));
        return refuse(fd, text, EPERM, why, whysz);
      }
    } else if (ls.st_dev != st.st_dev || ls.st_ino != st.st_ino) {
      return refuse(fd, "replaced while it was opened", EAGAIN, why, whysz);
    }
  }
  if (out != nullptr) *out = st;
  return fd;
}

int lib_read_secret(const char *path, std::string *out, char *reason, const char *what) {
  struct stat st {};
  char why[kTextSize];
  Fd fd(lib_open_regular(path, O_RDONLY, 0, why, sizeof why, &st));
  if (fd.get() < 0) {
    lprintf(reason, kTextSize - 1, "%s (%s) could not be opened: %s", what, path, why);
    return 0;
  }
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    lprintf(reason, kTextSize - 1,
            "%s (%s) may be read by group or others (mode %03o): allow its owner only "
            "(chmod 600)",
            what, path, static_cast<unsigned>(st.st_mode & 0777));
    return 0;
  }
  // One more than the limit and a line end: a longer first line is seen.
  char bf[kLibSecretMax + 2];
  ssize_t n;
  do {
    n = read(fd.get(), bf, sizeof bf);
  } while (n < 0 && errno == EINTR);
  fd.close_now();
  if (n < 0) {
    lprintf(reason, kTextSize - 1, "%s (%s) could not be read: %s", what, path, std::strerror(errno));
    return 0;
  }
  size_t len = 0;
  while (len < static_cast<size_t>(n) && bf[len] != '\r' && bf[len] != '\n') ++len;
  int ok = 0;
  if (len > static_cast<size_t>(kLibSecretMax)) {
    lprintf(reason, kTextSize - 1, "%s (%s) holds more than %d characters", what, path, kLibSecretMax);
  } else if (len == 0) {
    lprintf(reason, kTextSize - 1, "%s (%s) is empty", what, path);
  } else {
    out->assign(bf, len);
    ok = 1;
  }
  explicit_bzero(bf, sizeof bf);
  return ok;
}

int lib_open_read_start(const char *path, char *buf, size_t n, size_t *got, long long *size, char *why, int whysz) {
  *got = 0;
  *size = 0;
  struct stat st {};
  const int fd = lib_open_regular(path, O_RDONLY, 0, why, whysz, &st);
  if (fd < 0) return -1;
  ssize_t r;
  do {
    r = read(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    const int err = errno;
    close(fd);
    ncpy(why, strerror(err), whysz - 1);
    errno = err;
    return -1;
  }
  *got = static_cast<size_t>(r);
  *size = static_cast<long long>(st.st_size);
  return fd;
}

// lib_file_osize_x - the size the system reports. A size beyond an int is
// given as INT_MAX rather than -1, so that "larger than the limit" checks of
// the callers (log and traffic-file rotation) still fire on a huge file.
int lib_file_osize_x(FILE *f, const char * /*src*/, int /*line*/) {
  if (f == nullptr) return -1;
  struct stat st;
  if (fstat(fileno(f), &st) != 0) return -1;
  if (st.st_size > INT_MAX) return INT_MAX;
  return static_cast<int>(st.st_size);
}

int lib_access_as(uid_t uid, gid_t gid, LibAccess *items, int n, char *why, int whysz) {
  if (uid == geteuid() && gid == getegid()) {
    for (int i = 0; i < n; ++i)
      items[i].err = faccessat(AT_FDCWD, items[i].path, items[i].mode, AT_EACCESS) == 0 ? 0 : errno;
    return 1;
  }
  if (geteuid() != 0) {
    ncpy(why, "only root can check as another user", whysz - 1);
    return 0;
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    ncpy(why, std::strerror(errno), whysz - 1);
    return 0;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    ncpy(why, std::strerror(errno), whysz - 1);
    close(p[0]);
    close(p[1]);
    return 0;
  }
  if (pid == 0) {
    // The child: the user's identity, then the answers down the pipe, one
    // int each; a failure to become the user is one negative errno.
    close(p[0]);
    // The user's own group alone: the user database's group lists can't be
    // read in a statically linked program (the system's name service would
    // be loaded into it, and fails there), and without them an answer errs
    // towards "no", never towards a "yes" the web server would not get.
    int e = 0;
    if (setgroups(1, &gid) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) e = errno;
    if (e != 0) {
      const int code = -e;
      (void)!write(p[1], &code, sizeof code);
      _exit(1);
    }
    for (int i = 0; i < n; ++i) {
      const int code = access(items[i].path, items[i].mode) == 0 ? 0 : errno;
      if (write(p[1], &code, sizeof code) != static_cast<ssize_t>(sizeof code)) _exit(1);
    }
    _exit(0);
  }
  close(p[1]);
  int got = 0;
  int code = 0;
  bool failed = false;
  while (got < n) {
    const ssize_t r = read(p[0], &code, sizeof code);
    if (r < 0 && errno == EINTR) continue;
    if (r != static_cast<ssize_t>(sizeof code) || code < 0) {
      failed = true;
      break;
    }
    items[got++].err = code;
  }
  close(p[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (failed) {
    ncpy(why, code < 0 ? std::strerror(-code) : "the child that checks could not answer", whysz - 1);
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Sleeps and handle accounting

int lib_usleep(int x) { return sleep_us(x); }

// Multiplied in 64 bits: a caller's large value must not overflow into a
// negative (invalid) sleep.
void lib_msleep(int x) { sleep_us(static_cast<long long>(x) * 1000); }

int hcount_open_real(int /*n*/, const char * /*filename*/, int /*line*/) { return 0; }

int hcount_close_real(int /*n*/, const char * /*filename*/, int /*line*/) { return 0; }

// ---------------------------------------------------------------------------
// Environment

const char *lib_mygetenv(const char *s) {
  const char *v = s != nullptr ? getenv(s) : nullptr;
  return v != nullptr ? v : kEmpty;
}

// lib_civil_from_days - H. Hinnant's algorithm for the civil date of a day
// count.
void lib_civil_from_days(long long z, long long *y, int *m, int *d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

void lib_block_write_signals() {
  static bool done = false;
  if (done) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  sigaddset(&set, SIGXFSZ);
  done = pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

namespace {

// utc - t in UTC by the strftime form of the one caller (the two forms are
// literals, so no text from outside is ever a format).
std::string utc(long long t, bool iso) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tmv {};
  gmtime_r(&tt, &tmv);
  char bf[64];
  if (iso) {
    std::strftime(bf, sizeof bf, "%Y-%m-%dT%H:%M:%SZ", &tmv);
  } else {
    std::strftime(bf, sizeof bf, "%Y-%m-%d %H:%M:%S UTC", &tmv);
  }
  return bf;
}

}  // namespace

std::string lib_utc_text(long long t) { return utc(t, false); }

std::string lib_utc_iso(long long t) { return utc(t, true); }
