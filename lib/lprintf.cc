// lprintf - printf into a fixed buffer. The contract is in lprintf.h.
#include "lprintf.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// direct_format - vsnprintf for a format whose conversions are all %s,
// %d, %lld or %%, without the stream set-up of the C library's formatter,
// which costs more than the copying of a short text. Returns the whole
// text's length; stores at most bfsize - 1 characters and the terminator.
// At the first other conversion it stops and returns -2, having promised
// nothing about the buffer: the caller formats with vsnprintf instead.
int direct_format(char *buffer, int bfsize, const char *format, va_list ap) {
  const auto room = static_cast<std::size_t>(bfsize - 1);
  std::size_t total = 0;
  const auto add = [&](const char *s, std::size_t n) {
    if (total < room) std::memcpy(buffer + total, s, n < room - total ? n : room - total);
    total += n;
  };
  const auto add_number = [&](long long v) {
    char digits[24];
    char *d = digits + sizeof digits;
    // In unsigned arithmetic, so the most negative value has its digits.
    unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
      *--d = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) *--d = '-';
    add(d, static_cast<std::size_t>(digits + sizeof digits - d));
  };
  const char *p = format;
  for (;;) {
    const char *pct = std::strchr(p, '%');
    if (pct == nullptr) {
      add(p, std::strlen(p));
      break;
    }
    add(p, static_cast<std::size_t>(pct - p));
    if (pct[1] == 's') {
      const char *s = va_arg(ap, const char *);
      if (s == nullptr) s = "(null)";
      add(s, std::strlen(s));
      p = pct + 2;
    } else if (pct[1] == 'd') {
      add_number(va_arg(ap, int));
      p = pct + 2;
    } else if (pct[1] == '%') {
      add("%", 1);
      p = pct + 2;
    } else if (pct[1] == 'l' && pct[2] == 'l' && pct[3] == 'd') {
      add_number(va_arg(ap, long long));
      p = pct + 4;
    } else {
      return -2;
    }
  }
  buffer[total < room ? total : room] = '\0';
  return total > 0x7fffffff ? -1 : static_cast<int>(total);
}

}  // namespace

int lvsnprintf(char *buffer, int bfsize, const char *format, va_list ap) {
  va_list again;
  va_copy(again, ap);
  int n = direct_format(buffer, bfsize, format, ap);
  if (n == -2) n = vsnprintf(buffer, static_cast<size_t>(bfsize), format, again);
  va_end(again);
  return n;
}

// lvprintf - vsnprintf with a result that is never larger than what was
// stored, so a caller can append at buffer + result without checking.
int lvprintf(char *buffer, int bfsize, const char *format, va_list ap) {
  if (buffer == nullptr || format == nullptr || bfsize < 1) return -1;
  const int n = lvsnprintf(buffer, bfsize, format, ap);
  if (n >= 0 && n < bfsize) return n;
  // Cut, or the formatter failed (which may leave the buffer unterminated).
  buffer[bfsize - 1] = '\0';
  return bfsize - 1;
}

int lprintf(char *buffer, int bfsize, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int n = lvprintf(buffer, bfsize, format, ap);
  va_end(ap);
  return n;
}
