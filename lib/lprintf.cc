// lprintf - printf into a fixed buffer. The contract is in lprintf.h.
#include "lprintf.h"

#include <cstdarg>
#include <cstdio>

// lvprintf - vsnprintf with a result that is never larger than what was
// stored, so a caller can append at buffer + result without checking.
int lvprintf(char *buffer, int bfsize, const char *format, va_list ap) {
  if (buffer == nullptr || format == nullptr || bfsize < 1) return -1;
  const int n = vsnprintf(buffer, static_cast<size_t>(bfsize), format, ap);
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
