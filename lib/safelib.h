// safelib - bounded text copies, the in-place tokenizer, bounds-tested
// memory copies, the re-entrant time text and the library's fatal stop.
//
// SUMMARY
//   Every text buffer in the program has a fixed size. These operations keep
//   copies and appends inside such a buffer, and turn a copy that would leave
//   its buffer into a fatal stop instead of a memory overwrite.
//
// SIZE CONVENTIONS
//   ncpy() and ncat() take the maximum number of characters of the result and
//   write a terminator one byte further: pass the buffer size minus one (999
//   for a 1000-byte buffer). lprintf() (lprintf.h) takes the buffer size.
//
// STATE OWNED
//   The diagnostic hook (empty at start, set by lib_set_emsg), the two abort
//   callbacks (empty at start, set by lib_abort_do2 and lib_abort_do) and a
//   flag that the stop record has been written. Nothing else: every other
//   operation works only on its caller's memory and allocates nothing.
//
// DIAGNOSTICS
//   A programming error (a null text to ncpy, a copy outside its buffer)
//   is reported through the diagnostic hook when one is installed and then
//   ends the process through lib_abort_real: it is never a reason text.
//
// LIMITS
//   Lengths and buffer sizes are int. The program's texts are kTextSize
//   bytes (999 characters); safe_ctime's buffer is at least 26 bytes. The
//   stop record is written once per process.
#pragma once

#include <ctime>

/// kTextSize - the size in bytes, terminator included, of the program's
/// text buffers: reasons, paths, names, settings values and lines, each at
/// most 999 characters. Pass kTextSize - 1 to ncpy/ncat (characters) and
/// kTextSize to lprintf (bytes) unless a call says otherwise.
constexpr int kTextSize = 1000;

/// The diagnostic hook: printf-like, result ignored. (The attribute is
/// written in the GNU form because a standard attribute on a type is ignored
/// by clang; g++ checks calls through the hook's type with it.)
typedef int (*LibEmsgFn)(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/// ncpy - copy at most len characters of src into dst and terminate.
/// dst must hold len + 1 bytes: a terminator is written after the copied
/// characters and also at dst[len], on every call. Returns dst.
/// A null src is a programming error: reported through the hook, then the
/// fatal stop. len is never negative. Overlapping src and dst: the copy runs
/// front to back one character at a time, so src may start at or after dst.
char *ncpy(char *dst, const char *src, int len);

/// ncat - append src to the terminated text in dst so that the whole result
/// holds at most len characters; dst[len] is always terminated, so a dst that
/// was already longer than len is cut to len characters. Returns dst.
/// src is never null; len is never negative. src must not overlap dst.
char *ncat(char *dst, const char *src, int len);

/// mystrtok - split a writable text in place at any run of the characters
/// in toks. Pass the text as start on the first call and null afterwards;
/// upto is the caller's position variable (it replaces the hidden position of
/// strtok, so several splits can run at once). With upto null only the first
/// token is produced. Returns the next token (a pointer into the text, its
/// ending separator overwritten with a terminator), or null when none is
/// left. There are no empty tokens.
/// Kept for the specified interface: nothing in the program calls it.
char *mystrtok(char *start, const char *toks, char **upto);

/// safe_memcpy_real - memcpy of bytes bytes to dst, allowed only when the
/// range [dst, dst + bytes) lies inside the buffer of bfsz bytes that begins
/// at start (and bytes is not negative). Returns dst. Otherwise
/// "safe_memcpy: failed dst=%p src=%p bytes=%d start=%p bfsz=%d %s:%d" goes
/// through the hook (file and line are the caller's, for that report only)
/// and the process ends through the fatal stop; nothing is copied.
void *safe_memcpy_real(void *dst, const void *src, int bytes, const void *start, int bfsz, const char *file, int line);

/// safe_memmove_real - as safe_memcpy_real, but the ranges may overlap; its
/// report begins "safe_memmove: failed".
void *safe_memmove_real(void *dst, const void *src, int bytes, const void *start, int bfsz, const char *file, int line);

/// The bounds-tested copies with the caller's location filled in.
#define safe_memcpy(dst, src, bytes, start, bfsz) \
  safe_memcpy_real((dst), (src), (bytes), (start), (bfsz), __FILE__, __LINE__)
#define safe_memmove(dst, src, bytes, start, bfsz) \
  safe_memmove_real((dst), (src), (bytes), (start), (bfsz), __FILE__, __LINE__)

/// safe_ctime - the local time of *clock in the 24-character calendar form
/// of ctime_r plus "\n", written into bf (at least 26 bytes). Returns bf, or
/// null when the time can't be converted. Uses no shared buffer.
char *safe_ctime(const time_t *clock, char *bf);

/// lib_set_emsg - install the diagnostic hook (null removes it).
/// Kept for the specified interface: nothing in the program calls it. (The
/// tests install a hook.)
void lib_set_emsg(LibEmsgFn fn);

/// lib_get_emsg - the installed diagnostic hook, or null. For the other
/// utility-library modules, which report their programming errors through
/// the same hook.
LibEmsgFn lib_get_emsg();

/// lib_abort_do2 - install the abort callback that receives the stop's
/// source file and line (null removes it).
/// Kept for the specified interface: nothing in the program calls it.
void lib_abort_do2(void (*fn)(const char *src, int line));

/// lib_abort_do - install the abort callback that receives nothing.
/// Kept for the specified interface: nothing in the program calls it.
void lib_abort_do(void (*fn)());

/// lib_abort_real - the fatal stop. The first time in a process, appends
/// "lib_abort called %s:%d %p %p\n" (src, line, then the two-argument and the
/// no-argument callback) to "startstop.log" in the current working directory
/// (skipped when the file can't be opened), then calls the two-argument and
/// the no-argument callbacks when installed. Always ends the process with
/// abort() (SIGABRT). Runs no destructors.
[[noreturn]] void lib_abort_real(const char *src, int line);

/// The fatal stop with the caller's location filled in.
#define lib_abort() lib_abort_real(__FILE__, __LINE__)
