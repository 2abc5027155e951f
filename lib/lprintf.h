// lprintf - printf into a fixed buffer, with a result that says whether the
// text was cut.
//
// SUMMARY
//   lprintf formats as vsnprintf does and returns the stored length, or
//   bfsize - 1 when the text did not fit, so a caller can tell a cut.
//
// SIZE CONVENTION
//   bfsize is the size of the buffer in bytes, terminator included (unlike
//   ncpy/ncat in safelib.h, which take the maximum number of characters).
//   The program's callers pass 999 for their 1000-byte buffers, so a text
//   formatted there holds at most 998 characters.
//
// STATE OWNED
//   None.
//
// LIMITS
//   The text is cut to bfsize - 1 characters without any report but the
//   result.
#pragma once

#include <cstdarg>

/// lprintf - format into buffer with the rules of vsnprintf.
/// Returns the number of characters stored when the whole text fit. When it
/// did not fit (or the formatter failed), the text is cut to bfsize - 1
/// characters, buffer[bfsize - 1] is terminated and bfsize - 1 is returned:
/// a cut is reported only by that result. A null buffer or format, or a
/// bfsize below 1, returns -1 and leaves the buffer untouched.
[[gnu::format(printf, 3, 4)]] int lprintf(char *buffer, int bfsize, const char *format, ...);

/// lvprintf - lprintf with the arguments as a va_list (which it uses up).
[[gnu::format(printf, 3, 0)]] int lvprintf(char *buffer, int bfsize, const char *format, va_list ap);
