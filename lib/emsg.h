// emsg - the message log: levelled, time-stamped lines in a log file, error
// lines also in a companion error log, both kept below a size limit.
//
// SUMMARY
//   emsg (errors), imsg (information) and dmsg (debugging detail) format a
//   message and write it as one line of the log opened by emsg_open:
//
//     " 7 09:05:03:Info:p=1234  Call cgi_decode\n"
//
//   that is, the day of the month padded with a blank to two characters, a
//   blank and hh:mm:ss (local time), a colon, the level word ("Err", "Info",
//   "dbg"), a colon, "p=" and the process id and a blank, then a blank and
//   the message. Messages carry their own line end; none is added. Every
//   other control byte of a message (below 0x20, TAB included, and DEL) is
//   written as a visible escape, "\r", "\n", "\t" or "\x" and two
//   lower-case hex digits ("\x1b" for ESC), so that outside text in a
//   message (a header, a field name, a server's reply, an address) can't
//   start a line of its own or send control sequences to a terminal;
//   other bytes, UTF-8 included, are written as they are.
//   Error lines are copied to the error log, named after the log with its
//   first ".log" replaced by ".err"; that file is opened when the first
//   error line is written (a run without one opens and creates nothing).
//
// STATE OWNED
//   The open log and error log descriptors (none at start), with the size
//   of each as far as this process knows it (the size when it was last
//   asked, plus what it has written since), the log's name (for the reopen
//   after the size limit), the error log's name, the opening size limit (0
//   at start: off).
//   The log is never closed explicitly; the process ends with it open.
//
// OUTPUT
//   Nothing is written anywhere while no log is open: lines are dropped.
//   The log writes to standard error only when emsg_open can't open the log,
//   and to standard output only when the reopen after the size limit fails.
//   Every line is handed to the system in one write before the call
//   returns, so it is on file before the caller waits for anything (the
//   network, a lock, the web server) and is not lost in a crash. Several
//   processes may append to the same files;
//   the process id tells their lines apart. The log and the error log are
//   opened with lib_open_regular's rules: without waiting, regular files
//   only, and through a symbolic link only when the link's owner is the
//   file's (or root); a FIFO, a device or a foreign link there counts as a
//   log that can't be opened.
//
// LIMITS
//   A message keeps at most 999 characters (before its escapes); a longer
//   one, formatted or handed to emsg_do, is cut (losing its line end) after
//   an extra error line "FATAL, INMSG ERROR TOO LONG\n".
//   A log that grows past 2000000 bytes is started afresh right after the
//   write that took it there (the error log too, when it is also past
//   2000000 bytes). A log found larger than the opening limit by emsg_open
//   is started afresh. Starting afresh renames the file to "<name>.old"
//   (replacing an earlier one) and opens a new one, under an exclusive
//   flock() of the old file and only when the name still names the file
//   this process has open: of many processes that find the same log too
//   big at once, one renames it and the others only open the new file.
//   Lines written into the old file meanwhile are in <name>.old; none is
//   lost (a process would have to outlive two restarts for its lines to go
//   to a file no longer named). The size for the 2000000-byte limit is the
//   process's own count, the file asked again only when the count passes
//   the limit or after every 8192 bytes written, so with other processes
//   appending the log can pass the limit by what each wrote since it last
//   asked (at most 8192 bytes and one line of at most 4036 bytes each)
//   before it is started afresh. A line is formatted into stack buffers
//   (the message with vsnprintf, the time field from safe_ctime, the
//   process id from getpid) and written; nothing is allocated.
#pragma once

#include <cstdio>

/// emsg, imsg, dmsg - format a message (printf rules) and write it at level
/// 0 ("Err", also to the error log), 1 ("Info") or 2 ("dbg"). Always 0.
[[gnu::format(printf, 1, 2)]] int emsg(const char *fmt, ...);
[[gnu::format(printf, 1, 2)]] int imsg(const char *fmt, ...);
[[gnu::format(printf, 1, 2)]] int dmsg(const char *fmt, ...);

/// emsg_open - open the log logfile for appending (created when missing),
/// closing any log open before, and derive and open the error log
/// (emsg_open_error). When the opening limit is above 0 and the log is
/// larger, it is started afresh (see LIMITS). Returns 1 when the log is open;
/// 0 after a perror-style report with logfile as prefix on standard error,
/// and lines are then dropped. A null logfile returns 0 and changes nothing.
int emsg_open(const char *logfile);

/// emsg_open_error - derive the error log's name from the first 300
/// characters of logfile: cut at the first ".log", append ".err". Returns 0,
/// leaving the error log as it was, when there is no ".log"; otherwise closes
/// any error log open before, takes the new name (the file is opened for
/// appending with the first error line; silently none when that fails) and
/// returns 1.
int emsg_open_error(const char *logfile);

/// emsg_is_open - 1 while a log is open (lines are written), else 0.
int emsg_is_open();

/// emsg_set_max - the opening size limit in bytes (0 or less: none). 1.
int emsg_set_max(int x);

/// emsg_set_flush - the flushing flag of the log's design; every line is
/// written at once whatever x is, so it changes nothing.
void emsg_set_flush(int x);

/// emsg_do - write the already formatted text line at level lvl (0, 1 or 2;
/// any other level is written as level 0), as described above, then apply
/// the 2000000-byte limit.
void emsg_do(int lvl, const char *line);

/// emsg_truncate - start the log afresh under the name given to emsg_open,
/// as described above; the error log too when it is larger than 2000000
/// bytes. Returns 1 when the log is open again; 0 after "Log file open
/// failed (%s) %s\n" (name, system's error text) on standard output, and
/// lines are dropped from then on.
int emsg_truncate();

/// emsg_lib_file_osize - the size in bytes of the file behind the open
/// stream f, or -1 when the system can't report it (or f is null). Sizes
/// beyond an int are reported as the largest int.
/// Kept for the specified interface: nothing in the program calls it.
int emsg_lib_file_osize(FILE *f);
