// flush - the mail settings of a session (TLS, login, queue) and the
// -flush command that sends the queued mail.
//
// SUMMARY
//   MailSetup reads smtp_tls, smtp_ca_file, smtp_user, smtp_password_file and
//   queue into the options of one mail session (smail.h). The password is
//   read from the first line of the file smtp_password_file names, which
//   must be a regular file that neither group nor others may read or write
//   (the settings file can then stay readable by the web server's group);
//   it is kept only in the setup, cleared when the setup goes, and never
//   logged or shown.
//
//   do_flush runs from a terminal or a timer as `<name>.cgi -flush`, in the
//   program's directory: it reads <name>.ini (the program's own name, so
//   contact.cgi reads contact.ini), opens the log, sends every queued
//   message of <work>/<name>.queue/ that is due with the same settings
//   (mqueue.h), prints one line per message and a summary, and logs the
//   same. Exit status 0 when the queue could be read, else 1 (and the
//   reason printed on standard error).
//
// STATE OWNED
//   None beyond the setup records the callers hold.
//
// LIMITS
//   Only the first line of smtp_password_file is the password. A message
//   that fails is tried again after mq_backoff (5 minutes, doubled with
//   each try, at most 4 hours) until it is older than queue_max_age.
#pragma once

#include <string>

#include "smail.h"

/// The mail options of this run's settings, with the password they name.
struct MailSetup {
  SmailOpts opts;
  std::string password;
  MailSetup() = default;
  MailSetup(const MailSetup &) = delete;
  MailSetup &operator=(const MailSetup &) = delete;
  ~MailSetup();
};

/// mail_setup - fill *ms from the settings (sini_get). Returns 1, or 0
/// with a one-line reason (at most 999 characters) in reason (1000 bytes):
/// an unknown smtp_tls or queue value, a login without a password file, or
/// a password file that cannot be read, is not a regular file, is open to
/// group or others, or is empty.
int mail_setup(MailSetup *ms, char *reason);

/// mail_queue_dir - <work>/<root>.queue
std::string mail_queue_dir();

/// do_flush - see above; argv0 names the program (its root name picks the
/// settings file). Returns the exit status.
int do_flush(const char *argv0);
