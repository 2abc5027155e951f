// flush - the -flush command: the queued deliveries (mail and webhooks)
// sent.
//
// SUMMARY
//   do_flush runs from a terminal or a timer as `<name>.cgi -flush`, in the
//   program's directory: it reads <name>.ini (the program's own name, so
//   contact.cgi reads contact.ini; config.h), refuses to go on unless it
//   runs as the queue's owner (store.h: the user the web server runs the
//   program as, who made the queue), opens the log, and tries every queued
//   delivery that is due (the queue of the run's stores) as a run that
//   delivers after its answer does (deliver.h: a mail in a session set up
//   as the mail stage sets it up, a webhook signed with the secret read
//   now), one line per file and a summary:
//     flush: N sent, N kept for later, N given up, N not due yet, N busy,
//     N skipped
//   The lines of mqueue.h's FLUSH (a file the flush can't use among them:
//   "skipped <name>: ...", "unreadable <name>: ...") go to standard output
//   and the log ("flush: <line>"). With `retain` set it then takes the
//   records older than that out of the record file and the spam file
//   (retain.h, retain_purge), a line for each.
//
// FAILURES
//   Exit status 0 when the queue could be read, else 1 with the reason on
//   standard error ("flush: <reason>"; every settings problem, one line
//   each). Without a queue (nothing was ever queued) it prints the summary
//   of zeros and opens nothing, not even the log. Run by another user than
//   the queue's owner, nothing is touched and nothing is created (not even
//   the log), and the reason names both users and the command to run
//   instead:
//     flush: the queue (/var/log/postvane/postvane.queue) belongs to
//     www-data (uid 33), not to root (uid 0), who runs this flush: ... run
//     it as the queue's owner, e.g. su -s /bin/sh www-data -c 'cd
//     /var/www/scripts && ./postvane.cgi -flush'
//   A mail set-up that can't work (the password file) is reported on
//   standard error; the queued mail then waits (a failure that may pass)
//   while the webhooks go, and the exit status is 1.
//
// STATE OWNED
//   None; the command's Config lives in its frame.
//
// LIMITS
//   A delivery that fails is tried again after mq_backoff (5 minutes,
//   doubled with each try, at most 4 hours; longer when a webhook's
//   receiver asked with Retry-After) until it is older than queue_max_age.
#pragma once

/// do_flush - see above; argv0 names the program (its root name picks the
/// settings file). Returns the exit status.
int do_flush(const char *argv0);
