// emsg - the message log; see emsg.h for the contract.

#include "emsg.h"

#include <pthread.h>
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
  f = std::fopen(logfile, "a");
  if (f == nullptr) {
    std::perror(logfile);
    return 0;
  }
  if (maxsize > 0 && emsg_lib_file_osize(f) > maxsize) {
    std::fclose(f);
    std::remove(logfile);
    f = std::fopen(logfile, "a");
    if (f == nullptr) {
      std::perror(logfile);
      return 0;
    }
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
  ef = std::fopen(elogfile, "a");
  return 1;
}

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
  if (f != nullptr) {
    std::fclose(f);
    f = nullptr;
  }
  std::remove(save_name);
  if (ef != nullptr && emsg_lib_file_osize(ef) > kRunLimit) {
    std::fclose(ef);
    std::remove(elogfile);
    ef = std::fopen(elogfile, "a");
  }
  f = std::fopen(save_name, "a");
  if (f == nullptr) {
    std::printf("Log file open failed (%s) %s\n", save_name, std::strerror(errno));
    return 0;
  }
  return 1;
}

int emsg_lib_file_osize(FILE *fp) { return lib_file_osize(fp); }
