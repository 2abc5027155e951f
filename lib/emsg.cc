// emsg - the message log; see emsg.h for the contract.

#include "emsg.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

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
constexpr int kRunLimit = 2000000;
// ctime form "Fri Dec  7 09:05:03 2026\n": characters 9 to 19 (from 1) are
// the day of the month padded with a blank, a blank and hh:mm:ss.
constexpr int kTimeAt = 8;
constexpr int kTimeLen = 11;

FILE *f = nullptr;
FILE *ef = nullptr;
// The log's whole name (up to 999 characters), so that the reopen after the
// size limit deletes and recreates this very file and no other.
char save_name[kTextSize];
char elogfile[kTextSize];
int maxsize = 0;
int doflush = 0;
const char *const slvl[] = {"Err", "Info", "dbg"};
// The time field of the last line and the second it was made for: lines
// come many to a second, and the local-time conversion and its formatting
// cost more than all the rest of a line.
time_t field_second = -1;
char field_text[kTimeLen + 1];
// The process-id part of the tag, made on first use; a forked child makes
// its own (the handler below empties it in the child).
char pid_tag[32];
int atfork_set = 0;

void forget_pid_tag() { pid_tag[0] = '\0'; }

// open_log - the log file `name` for appending (created when missing). The
// open never waits and takes only a regular file (or a link to one), so a
// FIFO or device at the log's name can't hold the process. Null with the
// reason in why (kTextSize bytes).
FILE *open_log(const char *name, char *why) {
  const int fd = lib_open_regular(name, O_WRONLY | O_APPEND | O_CREAT, 0666, why, kTextSize);
  if (fd < 0) return nullptr;
  FILE *fp = fdopen(fd, "a");
  if (fp == nullptr) {
    ncpy(why, std::strerror(errno), kTextSize - 1);
    close(fd);
  }
  return fp;
}

// restart - start the log `name` afresh, once for all the processes that
// have it open; `cur` is this process's stream on the file it opened under
// that name. Under an exclusive lock of that file, the name is renamed to
// "<name>.old" (replacing an earlier one) only when it still names the very
// file `cur` holds: when it names another, some other process has already
// started the log afresh, and this one only opens the new file. Lines that
// other processes write into the old file until they switch stay in
// <name>.old, so no line is lost. Returns the stream on the new file, or
// null with the reason in why; `cur` is closed (which releases the lock).
FILE *restart(FILE *cur, const char *name, char *why) {
  std::fflush(cur);
  const int fd = fileno(cur);
  int r;
  do {
    r = flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  struct stat mine;
  struct stat there;
  if (fstat(fd, &mine) == 0 && stat(name, &there) == 0 && mine.st_dev == there.st_dev &&
      mine.st_ino == there.st_ino) {
    char old[kTextSize + 8];
    lprintf(old, sizeof old, "%s.old", name);
    std::rename(name, old);
  }
  FILE *fresh = open_log(name, why);
  std::fclose(cur);
  return fresh;
}

const char *time_field(time_t now) {
  if (now != field_second || field_second == -1) {
    char when[32];
    const char *src = safe_ctime(&now, when);
    if (src == nullptr) src = "badtimebadtimebadtime";
    std::memcpy(field_text, src + kTimeAt, kTimeLen);
    field_text[kTimeLen] = '\0';
    field_second = now;
  }
  return field_text;
}

// The tag "p=<pid> ". Remembered only once a fork handler is in place,
// so that a forked child never writes its parent's id.
const char *tag_text(char *tmp, int size) {
  if (pid_tag[0] != '\0') return pid_tag;
  if (atfork_set == 0) {
    // Registered on first use, not by a static initialiser.
    atfork_set = pthread_atfork(nullptr, nullptr, forget_pid_tag) == 0 ? 1 : -1;
  }
  lprintf(tmp, size, "p=%d ", static_cast<int>(getpid()));
  if (atfork_set == 1) ncpy(pid_tag, tmp, sizeof pid_tag - 1);
  return tmp;
}

[[gnu::format(printf, 2, 0)]] int vmsg(int lvl, const char *fmt, va_list ap) {
  char bf[kMsgBuf];
  int n = std::vsnprintf(bf, kMsgBound, fmt, ap);
  bf[kMsgBound - 1] = '\0';
  if (n < 0) bf[0] = '\0';
  if (n > kMsgBound - 1) emsg_do(0, "FATAL, INMSG ERROR TOO LONG\n");
  emsg_do(lvl, bf);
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
  if (f != nullptr) {
    std::fclose(f);
    f = nullptr;
  }
  char why[kTextSize];
  f = open_log(logfile, why);
  if (f != nullptr && maxsize > 0 && emsg_lib_file_osize(f) > maxsize) f = restart(f, logfile, why);
  if (f == nullptr) {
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
  if (ef != nullptr) std::fclose(ef);
  char why[kTextSize];
  ef = open_log(elogfile, why);
  return 1;
}

int emsg_is_open() { return f != nullptr ? 1 : 0; }

int emsg_set_max(int x) {
  maxsize = x;
  return 1;
}

void emsg_set_flush(int x) { doflush = x; }

void emsg_do(int lvl, const char *line) {
  if (f == nullptr) return;
  if (lvl < 0 || lvl > 2) lvl = 0;
  if (line == nullptr) line = "";

  const char *timefield = time_field(std::time(nullptr));
  char tagbuf[sizeof pid_tag];
  const char *tag = tag_text(tagbuf, sizeof tagbuf);

  // "<time>:<level>:<tag> ", then the line: the same bytes a format would
  // give, put together without parsing one.
  char head[kTimeLen + 8 + sizeof tagbuf];
  int n = 0;
  for (const char *part : {timefield, ":", slvl[lvl], ":", tag, " "}) {
    const size_t len = std::strlen(part);
    std::memcpy(head + n, part, len);
    n += static_cast<int>(len);
  }
  std::fwrite(head, 1, static_cast<size_t>(n), f);
  std::fputs(line, f);
  if (lvl == 0 && ef != nullptr) {
    std::fwrite(head, 1, static_cast<size_t>(n), ef);
    std::fputs(line, ef);
    // An error line often explains the fatal stop that follows it, and the
    // abort discards stdio buffers: hand it to the system now.
    std::fflush(ef);
  }
  if (lvl == 0 || doflush) std::fflush(f);
  if (emsg_lib_file_osize(f) > kRunLimit) emsg_truncate();
}

int emsg_truncate() {
  char why[kTextSize];
  f = f != nullptr ? restart(f, save_name, why) : open_log(save_name, why);
  if (ef != nullptr && emsg_lib_file_osize(ef) > kRunLimit) {
    char ewhy[kTextSize];
    ef = restart(ef, elogfile, ewhy);
  }
  if (f == nullptr) {
    std::printf("Log file open failed (%s) %s\n", save_name, why);
    return 0;
  }
  return 1;
}

int emsg_lib_file_osize(FILE *fp) { return lib_file_osize(fp); }
