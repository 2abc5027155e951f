// emsg - the message log; see emsg.h for the contract.

#include "emsg.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib.h"
#include "lprintf.h"
#include "safelib.h"

namespace {

// A message is formatted with a bound of 1000 bytes, so it keeps at most
// 999 characters. The local buffer is twice that, so that forcing the
// terminator can never land outside it.
constexpr int kMsgBound = kTextSize;
constexpr int kMsgBuf = 2000;
static_assert(kMsgBound <= kMsgBuf);
// The error log's name is derived from the first 300 characters of the
// log's name.
constexpr int kErrNameChars = 300;
// A log (and an error log) that grows past this while lines are written is
// started afresh; independent of the opening limit.
constexpr long long kRunLimit = 2000000;
// ctime form "Fri Dec  7 09:05:03 2026\n": characters 9 to 19 (from 1) are
// the day of the month padded with a blank, a blank and hh:mm:ss.
constexpr int kTimeAt = 8;
constexpr int kTimeLen = 11;

// A log this process has open: its descriptor, and the file's size as far
// as this process knows it: the size the system reported when it last
// looked, plus what this process has written since. Other processes append
// too, so the real size may be larger; the file is looked at again when the
// count reaches the limit, and after every kRecheck bytes written, so a log
// shared by many processes still stays within the limit (give or take what
// each of them wrote since its last look) without a size query per line.
struct Log {
  int fd = -1;
  long long size = 0;   // known size: last look plus written since
  long long since = 0;  // bytes written since the last look
};
constexpr long long kRecheck = 8192;

Log f;
Log ef;
// The error log is opened when its first line is written, not before: most
// runs write none. Its name is kept meanwhile; a failed open is not retried.
bool ef_named = false;
bool ef_failed = false;
// The log's whole name (up to 999 characters), so that the reopen after the
// size limit deletes and recreates this very file and no other.
char save_name[kTextSize];
char elogfile[kTextSize];
int maxsize = 0;
const char *const slvl[] = {"Err", "Info", "dbg"};
// A line: the head (time field, level word, "p=" and the process id, at
// most 11 + 1 + 4 + 1 + 2 + 11 + 2 characters) and the message.
constexpr int kHeadMax = 40;
// A message as written: each of its at most 999 bytes may become a
// four-character escape.
constexpr int kEscBuf = 4 * (kMsgBound - 1) + 1;
long long fd_size(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// open_log - the log file `name` for appending (created when missing), with
// its size from the open's own check. The open never waits and takes only a
// regular file (or a link to one), so a FIFO or device at the log's name
// can't hold the process. A log with fd -1 and the reason in why
// (kTextSize bytes) when it can't be opened.
Log open_log(const char *name, char *why) {
  Log lg;
  struct stat st;
  lg.fd = lib_open_regular(name, O_WRONLY | O_APPEND | O_CREAT, 0666, why, kTextSize, &st);
  if (lg.fd >= 0) lg.size = static_cast<long long>(st.st_size);
  return lg;
}

// restart - start the log `name` afresh, once for all the processes that
// have it open; `cur` is this process's log on the file it opened under
// that name. Under an exclusive lock of that file, the name is renamed to
// "<name>.old" (replacing an earlier one) only when it still names the very
// file `cur` holds: when it names another, some other process has already
// started the log afresh, and this one only opens the new file. Lines that
// other processes write into the old file until they switch stay in
// <name>.old, so no line is lost. Returns the log on the new file (fd -1
// with the reason in why when it can't be opened); `cur` is closed (which
// releases the lock).
Log restart(const Log &cur, const char *name, char *why) {
  int r;
  do {
    r = flock(cur.fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  struct stat mine;
  struct stat there;
  if (fstat(cur.fd, &mine) == 0 && stat(name, &there) == 0 && mine.st_dev == there.st_dev &&
      mine.st_ino == there.st_ino) {
    char old[kTextSize + 8];
    lprintf(old, sizeof old, "%s.old", name);
    std::rename(name, old);
  }
  Log fresh = open_log(name, why);
  close(cur.fd);
  return fresh;
}

// Whether the log is over `limit` bytes: by this process's count when that
// is enough to tell, else by asking the system (and the count starts again
// from what it says).
bool over(Log &lg, long long limit) {
  if (lg.size <= limit && lg.since < kRecheck) return false;
  const long long real = fd_size(lg.fd);
  if (real >= 0) lg.size = real;
  lg.since = 0;
  return lg.size > limit;
}

// Pieces of text in one write, so that they reach the file before the
// caller goes on and never interleave with another process's lines (an
// append to a regular file is one piece for other appenders).
void put(Log &lg, iovec *v, int cnt) {
  int at = 0;
  while (at < cnt) {
    const ssize_t n = writev(lg.fd, v + at, cnt - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    lg.size += n;
    lg.since += n;
    // A short write (a full disk, a file-size limit): go on after what went.
    auto left = static_cast<size_t>(n);
    while (at < cnt && left >= v[at].iov_len) left -= v[at++].iov_len;
    if (at < cnt) {
      v[at].iov_base = static_cast<char *>(v[at].iov_base) + left;
      v[at].iov_len -= left;
    }
  }
}

// The error log, opened on first use.
bool error_log_ready() {
  if (ef.fd >= 0) return true;
  if (!ef_named || ef_failed) return false;
  char why[kTextSize];
  ef = open_log(elogfile, why);
  ef_failed = ef.fd < 0;
  return !ef_failed;
}

// time_field - characters 9 to 19 of the ctime form of now (the day of
// the month padded with a blank, a blank and hh:mm:ss) into out, at least
// kTimeLen + 1 bytes; taken from "badtimebadtimebadtime" when the time
// can't be converted.
void time_field(time_t now, char *out) {
  char when[32];
  const char *src = safe_ctime(&now, when);
  if (src == nullptr) src = "badtimebadtimebadtime";
  std::memcpy(out, src + kTimeAt, kTimeLen);
  out[kTimeLen] = '\0';
}

// escape_controls - the len bytes of in into out (at least 4 * len + 1
// bytes) with every control byte (below 0x20, and DEL) written as a
// visible escape: "\r", "\n", "\t", or "\x" and two lower-case hex
// digits; the LF that ends the message is kept. Outside text in a message
// (a header, a field name, a server's reply, an address) can then neither
// start a line of its own in the log nor send a terminal's control
// sequences to whoever reads it. The length written back.
std::size_t escape_controls(const char *in, std::size_t len, char *out) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    if ((c >= 0x20 && c != 0x7f) || (c == '\n' && i + 1 == len)) {
      out[n++] = static_cast<char>(c);
      continue;
    }
    out[n++] = '\\';
    if (c == '\r' || c == '\n' || c == '\t') {
      out[n++] = c == '\r' ? 'r' : c == '\n' ? 'n' : 't';
    } else {
      out[n++] = 'x';
      out[n++] = "0123456789abcdef"[c >> 4];
      out[n++] = "0123456789abcdef"[c & 15];
    }
  }
  out[n] = '\0';
  return n;
}

void put_line(int lvl, const char *line, std::size_t llen);

[[gnu::format(printf, 2, 0)]] int vmsg(int lvl, const char *fmt, va_list ap) {
  char bf[kMsgBuf];
  const int n = std::vsnprintf(bf, kMsgBound, fmt, ap);
  bf[kMsgBound - 1] = '\0';
  if (n < 0) bf[0] = '\0';
  const std::size_t len = n < 0 ? 0 : static_cast<std::size_t>(std::min(n, kMsgBound - 1));
  const bool cut = n > kMsgBound - 1;
  if (cut) emsg_do(0, "FATAL, INMSG ERROR TOO LONG\n");
  put_line(lvl, bf, len);
  return 0;
}

}  // namespace

int emsg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vmsg(0, fmt, ap);
  va_end(ap);
  return 0;
}

int imsg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vmsg(1, fmt, ap);
  va_end(ap);
  return 0;
}

int dmsg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vmsg(2, fmt, ap);
  va_end(ap);
  return 0;
}

int emsg_open(const char *logfile) {
  if (logfile == nullptr) return 0;
  emsg_open_error(logfile);
  ncpy(save_name, logfile, kTextSize - 1);
  if (f.fd >= 0) {
    close(f.fd);
    f = Log{};
  }
  char why[kTextSize];
  f = open_log(logfile, why);
  if (f.fd >= 0 && maxsize > 0 && f.size > maxsize) f = restart(f, logfile, why);
  if (f.fd < 0) {
    std::fprintf(stderr, "%s: %s\n", logfile, why);
    return 0;
  }
  return 1;
}

int emsg_open_error(const char *logfile) {
  if (logfile == nullptr) return 0;
  char name[kTextSize];
  ncpy(name, logfile, kErrNameChars);
  char *dot = std::strstr(name, ".log");
  if (dot == nullptr) return 0;
  *dot = '\0';
  ncat(name, ".err", kTextSize - 1);
  ncpy(elogfile, name, kTextSize - 1);
  if (ef.fd >= 0) close(ef.fd);
  ef = Log{};
  ef_named = true;
  ef_failed = false;
  return 1;
}

int emsg_is_open() { return f.fd >= 0 ? 1 : 0; }

int emsg_set_max(int x) {
  maxsize = x;
  return 1;
}

// Every line is written at once whatever the flag: nothing is held back
// that a crash or a wait could keep out of the file.
void emsg_set_flush(int /*x*/) {}

void emsg_do(int lvl, const char *line) {
  if (line == nullptr) line = "";
  std::size_t len = std::strlen(line);
  // The same bound as a formatted message's.
  if (len > static_cast<std::size_t>(kMsgBound - 1)) {
    put_line(0, "FATAL, INMSG ERROR TOO LONG\n", std::strlen("FATAL, INMSG ERROR TOO LONG\n"));
    len = kMsgBound - 1;
  }
  put_line(lvl, line, len);
}

namespace {

// put_line - emsg_do for a message whose length (at most 999) is known.
void put_line(int lvl, const char *msg, std::size_t mlen) {
  if (f.fd < 0) return;
  if (lvl < 0 || lvl > 2) lvl = 0;
  char esc[kEscBuf];
  const std::size_t llen = escape_controls(msg, mlen, esc);
  const char *line = esc;

  char tf[kTimeLen + 1];
  time_field(std::time(nullptr), tf);
  char head[kHeadMax];
  const int hlen = lprintf(head, sizeof head, "%s:%s:p=%d  ", tf, slvl[lvl], static_cast<int>(getpid()));
  const auto n = static_cast<size_t>(hlen);
  // One write a line, so that it reaches the file before the caller goes
  // on (a wait on the network or a lock, a crash) and never interleaves
  // with another process's lines.
  iovec v[2] = {{head, n}, {const_cast<char *>(line), llen}};
  put(f, v, 2);
  if (lvl == 0 && error_log_ready()) {
    iovec e[2] = {{head, n}, {const_cast<char *>(line), llen}};
    put(ef, e, 2);
  }
  if (over(f, kRunLimit)) emsg_truncate();
}

}  // namespace

int emsg_truncate() {
  char why[kTextSize];
  f = f.fd >= 0 ? restart(f, save_name, why) : open_log(save_name, why);
  // The error log is looked at with the log: opened for it when no error
  // line has been written yet, so that it can't grow without bound.
  if (error_log_ready()) {
    ef.since = kRecheck;  // ask the system, not the count
    if (over(ef, kRunLimit)) {
      char ewhy[kTextSize];
      ef = restart(ef, elogfile, ewhy);
      ef_failed = ef.fd < 0;
    }
  }
  if (f.fd < 0) {
    std::printf("Log file open failed (%s) %s\n", save_name, why);
    return 0;
  }
  return 1;
}

int emsg_lib_file_osize(FILE *fp) { return lib_file_osize(fp); }
