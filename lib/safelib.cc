// safelib - bounded text copies, the tokenizer, bounds-tested copies, the
// time text and the fatal stop. The contract is in safelib.h.

#include "safelib.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Private state. All of it is set once (or never) and lives for the whole
// process; plain pointers and an int, so nothing runs at start-up or exit,
// and the fatal stop, which runs no destructors, loses nothing.
LibEmsgFn vemsg = nullptr;
void (*abort_fn2)(const char *src, int line) = nullptr;
void (*abort_fn)() = nullptr;
int stop_written = 0;

// ctime_r's form is fixed: English names whatever the locale.
constexpr const char *kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char *kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// "Www Mmm dd hh:mm:ss yyyy\n" and its terminator.
constexpr int kCtimeSize = 26;

// in_bounds - whether [dst, dst + bytes) lies inside [start, start + bfsz).
// The address test is unsigned, the room test signed, so a negative bytes
// or a dst past the buffer's end both fail.
bool in_bounds(const void *dst, int bytes, const void *start, int bfsz) {
  auto d = reinterpret_cast<std::uintptr_t>(dst);
  auto s = reinterpret_cast<std::uintptr_t>(start);
  if (d < s || bytes < 0) return false;
  std::uintptr_t dist = d - s;
  if (dist > static_cast<std::uintptr_t>(bfsz < 0 ? 0 : bfsz)) return false;
  return static_cast<long long>(bytes) <= static_cast<long long>(bfsz) - static_cast<long long>(dist);
}

}  // namespace

// ncpy - bounded copy; the terminator at dst[len] is written on every call.
char *ncpy(char *dst, const char *src, int len) {
  if (src == nullptr) {
    if (vemsg != nullptr) vemsg("ABORTING DUE TO NULL PARAMTER TO NCPY\n");
    lib_abort();
  }
  // Never reading more than len of src: the source need not be terminated
  // within len characters. (memmove: a caller may copy within one buffer.)
  const std::size_t n = len > 0 ? strnlen(src, static_cast<std::size_t>(len)) : 0;
  memmove(dst, src, n);
  dst[n] = '\0';
  dst[len] = '\0';
  return dst;
}

// ncat - bounded append; dst[len] is always terminated, so an over-long dst
// is cut to len characters.
char *ncat(char *dst, const char *src, int len) {
  int r = static_cast<int>(strlen(dst));
  int room = len - r;
  char *p = dst + r;
  while (room > 0 && *src != '\0') {
    *p++ = *src++;
    room--;
  }
  *p = '\0';
  dst[len] = '\0';
  return dst;
}

// mystrtok - strtok with the position kept by the caller.
char *mystrtok(char *start, const char *toks, char **upto) {
  if (start != nullptr && upto != nullptr) *upto = nullptr;
  char *p = start;
  if (p == nullptr && upto != nullptr) p = *upto;
  if (p == nullptr) return nullptr;

  p += strspn(p, toks);
  // No token left: the position stays where it was, so later calls find
  // nothing either.
  if (*p == '\0') return nullptr;

  char *tok = p;
  p += strcspn(p, toks);
  if (*p != '\0') {
    *p = '\0';
    if (upto != nullptr) *upto = p + 1;
  } else if (upto != nullptr) {
    *upto = nullptr;
  }
  return tok;
}

// safe_memcpy_real - memcpy that stops the process instead of leaving the
// destination buffer.
void *safe_memcpy_real(void *dst, const void *src, int bytes, const void *start, int bfsz, const char *file, int line) {
  if (!in_bounds(dst, bytes, start, bfsz)) {
    if (vemsg != nullptr) {
      vemsg("safe_memcpy: failed dst=%p src=%p bytes=%d start=%p bfsz=%d %s:%d", dst, src, bytes, start, bfsz, file,
            line);
    }
    lib_abort();
  }
  // A zero-byte copy may come with a null source; memcpy must not see it.
  if (bytes > 0) memcpy(dst, src, static_cast<size_t>(bytes));
  return dst;
}

// safe_memmove_real - the overlapping form of safe_memcpy_real.
void *safe_memmove_real(void *dst, const void *src, int bytes, const void *start, int bfsz, const char *file,
                        int line) {
  if (!in_bounds(dst, bytes, start, bfsz)) {
    if (vemsg != nullptr) {
      vemsg("safe_memmove: failed dst=%p src=%p bytes=%d start=%p bfsz=%d %s:%d", dst, src, bytes, start, bfsz, file,
            line);
    }
    lib_abort();
  }
  if (bytes > 0) memmove(dst, src, static_cast<size_t>(bytes));
  return dst;
}

// safe_ctime - ctime_r's text, built here so that a year that does not fit
// the 26 bytes gives null instead of a longer text.
char *safe_ctime(const time_t *clock, char *bf) {
  if (clock == nullptr || bf == nullptr) return nullptr;
  struct tm tm;
  if (localtime_r(clock, &tm) == nullptr) return nullptr;
  if (tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 || tm.tm_mon > 11) return nullptr;
  const int n = snprintf(bf, kCtimeSize, "%s %s%3d %.2d:%.2d:%.2d %lld\n", kDays[tm.tm_wday], kMonths[tm.tm_mon],
                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 1900LL + tm.tm_year);
  if (n < 0 || n >= kCtimeSize) return nullptr;
  return bf;
}

void lib_set_emsg(LibEmsgFn fn) { vemsg = fn; }

LibEmsgFn lib_get_emsg() { return vemsg; }

void lib_abort_do2(void (*fn)(const char *src, int line)) { abort_fn2 = fn; }

void lib_abort_do(void (*fn)()) { abort_fn = fn; }

// lib_abort_real - the fatal stop. The record is written at most once: a
// callback that itself runs into a check must not write a second line (or
// recurse through the callbacks again); it goes straight to abort().
void lib_abort_real(const char *src, int line) {
  if (!stop_written) {
    stop_written = 1;
    FILE *f = fopen("startstop.log", "a");
    if (f != nullptr) {
      fprintf(f, "lib_abort called %s:%d %p %p\n", src, line, reinterpret_cast<void *>(abort_fn2),
              reinterpret_cast<void *>(abort_fn));
      fclose(f);
    }
    if (abort_fn2 != nullptr) abort_fn2(src, line);
    if (abort_fn != nullptr) abort_fn();
  }
  abort();
}
