// sini - the settings reader: a line-per-setting file checked against a
// fixed keyword table, read back by the keyword's index.
//
// SUMMARY
//   The caller hands over its keyword table once (sini_init) and loads a
//   settings file (sini_load). Afterwards sini_get(i) gives the value that
//   the file set for the i-th keyword of that table, or empty text.
//
// FILE FORMAT
//   One setting per line: the keyword, one space, the value. Lines end with
//   LF or CR LF. Spaces before the keyword are skipped; only the space
//   character ends the keyword (a tab belongs to the word). The value is the
//   rest of the line after that space, up to the first CR or LF; CR and LF
//   right after the separating space are skipped first. Spaces at the start
//   or end of the value belong to it. Keywords compare exactly (letter case
//   matters). There are no comments, sections, quotes, escapes or
//   continuation lines. A line without a space after its keyword, or with
//   nothing after that space, is skipped silently. A keyword may be given
//   on several lines: sini_get gives the last value, sini_get_nth each one
//   in file order (for a setting that is a list of lines).
//
// STATE OWNED
//   Two tables of 1200 text pointers: the reader's copies of the keywords
//   (sini_init) and its copies of the values last read for each (sini_load),
//   with the keywords' lengths; and for each keyword the chain of every
//   value read for it, in the order read. The copies are kept in blocks taken from the
//   heap as needed (usually one for the table and one per file). Values are
//   never released or cleared: every text that sini_get returns stays valid
//   until the process ends. Single-threaded: written only by sini_init and
//   sini_load, read afterwards.
//
// LIMITS
//   At most 1199 keywords (one empty slot ends the table); further keywords
//   are not taken. A line is read in pieces of at most 998 characters: each
//   piece of a longer line is handled as a line of its own. Reasons are cut
//   to 999 characters without report.
#pragma once

/// sini_init - copy the keyword table vini_list (ended by a null entry) into
/// the reader, in order; keyword i is then addressed as index i. Call once,
/// before sini_load. Returns 1.
int sini_init(const char *const *vini_list);

/// sini_load - read the settings file fname (opened by exactly that name, so
/// a relative name is taken from the current working directory). reason: the
/// caller's buffer of 1000 bytes.
/// Every line whose keyword is in the table stores a copy of its value,
/// replacing the value an earlier line (or an earlier load) gave it; a value
/// that this file does not set keeps what it had.
/// Returns 1 when the file was read and every line was accepted, else 0 with
/// one line in reason:
///   "%s %s"                   fname and the system's error text (or "not
///                             a regular file": the file is opened without
///                             waiting, so a FIFO or device there fails at
///                             once): the file can't be opened; nothing is
///                             stored
///   "invalid setting %.100s"  a keyword that is not in the table (the last
///                             such keyword of the file); every valid line is
///                             stored all the same
///   "out of memory for setting %.100s"  no memory for a value's copy (that
///                             keyword keeps its earlier value)
///   "%s %s"                   fname and the system's error text: reading
///                             failed part-way; the lines read before stay
///                             stored
/// When several lines fail, the reason is the last failure's.
int sini_load(const char *fname, char *reason);

/// sini_get - the value of keyword ivar (its index in the table given to
/// sini_init), or a shared constant empty text when no line set it (or ivar
/// is outside the table). Never null; never write through the result.
const char *sini_get(int ivar);

/// sini_count - how many values the loaded files gave keyword ivar (0 when
/// none, or ivar is outside the table): every accepted line counts, in the
/// order read, over all loads. Test-only: the configuration reads a list
/// with sini_get_nth up to its null.
int sini_count(int ivar);

/// sini_get_nth - the n-th of those values (n from 0, file order), or null
/// when there is no such value. The texts live as sini_get's do.
const char *sini_get_nth(int ivar, int n);
