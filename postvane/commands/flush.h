// flush - the -flush command: the queued mail sent.
//
// SUMMARY
//   do_flush runs from a terminal or a timer as `<name>.cgi -flush`, in the
//   program's directory: it reads <name>.ini (the program's own name, so
//   contact.cgi reads contact.ini; config.h), opens the log, sends every
//   queued message that is due (the queue of the run's stores, store.h) in
//   sessions set up as the mail stage sets them up (mail.h), prints one line
//   per message and a summary, and logs the same. With `retain` set it
//   then takes the records older than that out of the record file and the
//   spam file (retain.h, retain_purge), a line for each. Exit status 0 when
//   the queue could be read (and the purge was done), else 1 with the
//   reason on standard error ("flush: <reason>"; every settings problem,
//   one line each).
//
// STATE OWNED
//   None; the command's Config lives in its frame.
//
// LIMITS
//   A message that fails is tried again after mq_backoff (5 minutes,
//   doubled with each try, at most 4 hours) until it is older than
//   queue_max_age.
#pragma once

/// do_flush - see above; argv0 names the program (its root name picks the
/// settings file). Returns the exit status.
int do_flush(const char *argv0);
