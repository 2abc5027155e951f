// check - the -check command: is this copy of the program ready to serve
// its form? Everything a submission will need, looked at from a terminal
// before a visitor finds out.
//
// SUMMARY
//   do_check runs as `<name>.cgi -check` in the program's directory, as the
//   web server's user, or as root with `--as USER` (a name or a uid, a
//   uid the user database does not know with the group of the same
//   number; as
//   root without it, the user that owns the program file, the one the
//   installer gave it to). It prints one line per check, "ok" or "FAIL" (or
//   "--" for one that does not apply) and what was found:
//     settings      <name>.ini read, every problem of it (config_load), and
//                   readable by the user
//     the program   runnable by the user
//     work          the work directory: the user may make files in it, and
//                   it is not under the document root (DOCUMENT_ROOT when
//                   set, else Debian's /var/www/html when it exists), where
//                   visitors could fetch the record file
//     each file the run writes (log, error log, record file; the spam file
//                   with `honeypot`, the rate file with a rate limit, the
//                   used-challenge list and the key with `challenge`, the
//                   queue with `queue`): writable by the user, or, when not
//                   made yet, makeable in the work directory
//     templates     sent.htm and failed.htm readable by the user and
//                   parsing (tpl_check)
//     smtp_ca_file  readable by the user, when set
//     password      with smtp_user: the password file owned by the user,
//                   readable by nobody else, and readable (mail_setup)
//     queue         with `queue`: the queue directory and the messages in
//                   it owned by the user (-flush, run as that user, rewrites
//                   them)
//     mail          the session to `host` up to and including TLS and the
//                   login, then RSET and QUIT, no message sent, each step
//                   on a line of its own (smail_probe)
//   and last "All is well." or "<n> problems.". It creates no file (the
//   log is not opened: a log made as root would keep the web server out).
//   The user's access is asked of the system itself, as that user
//   (lib_access_as: a child process that takes on the user's identity and
//   calls access()).
//
// EXIT STATUS
//   0 when every check passed; 1 otherwise; 2 for words that are not valid
//   (the usage line on standard error).
//
// STATE OWNED
//   None; the command's Config lives in its frame.
#pragma once

/// do_check - see SUMMARY; argv0 names the program (its root name picks
/// the settings file, and it is the program checked), as_user the word
/// after --as (null: none). Returns the exit status.
int do_check(const char *argv0, const char *as_user);
