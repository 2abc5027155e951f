// mail - the notification of one submission (the mail stage) and the mail
// session every sender of the program opens with the same settings.
//
// SUMMARY
//   mail_setup(cfg, &ms, reason)  the session's options from the settings:
//                                 smtp_tls, smtp_ca_file, smtp_user with the
//                                 password of smtp_password_file, queue,
//                                 smtp_timeout
//   mail_open(cfg, opts, &m)      a session to `host` with those options
//                                 (a MailSetup's, or a copy of them),
//                                 announcing `helo` when it is set
//   do_email(reason)              the mail stage: the notification of the
//                                 submission, sent (or queued)
//   mail_build(cfg, &msg, reason) the same notification as a whole message,
//                                 not sent (to be queued, deliver.h)
//   mail_secret_file(path, what, &s, reason)
//                                 the first line of an owner-only file (the
//                                 password, a webhook's secret)
//   The password is the first line of the file smtp_password_file names,
//   which must be a regular file that neither group nor others may read or
//   write (so the settings file can stay readable by the web server's
//   group). It is read when a session is set up, kept only in the
//   MailSetup, wiped (OPENSSL_cleanse) when that goes, and never logged or
//   shown. The -flush command (flush.h) sends queued mail through the same
//   two calls.
//
// STATE OWNED
//   None beyond the MailSetup records the callers hold.
//
// LIMITS
//   A password holds at most 512 characters; only the first line of the
//   file counts.
#pragma once

#include <string>

#include "smail.h"

struct Config;

/// The mail options of a configuration, with the password they name.
struct MailSetup {
  SmailOpts opts;
  std::string password;
  MailSetup() = default;
  MailSetup(const MailSetup &) = delete;
  MailSetup &operator=(const MailSetup &) = delete;
  ~MailSetup();
};

/// mail_setup - fill *ms from cfg: TLS, CA file, login, hold (queue yes)
/// and the session deadline (smtp_timeout). Returns 1, or 0 with a one-line
/// reason (at most 999 characters) in `reason` (1000 bytes): a login
/// without a password file ("Setting smtp_user needs smtp_password_file"),
/// or a password file that cannot be opened or read ("Password file (%s)
/// could not be opened: %s", "... could not be read: %s"), is not a
/// regular file, may be read by group or others ("Password file (%s) may be
/// read by group or others (mode %03o): allow its owner only (chmod 600)"),
/// is empty or holds more than 512 characters.
int mail_setup(const Config &cfg, MailSetup *ms, char *reason);

/// mail_open - smail_new_opts(m, cfg.host, &opts), then the announced name
/// set to cfg.helo. opts (usually a MailSetup's) must outlive the session.
/// Returns smail_new_opts's result; *m is set either way (smail_error and
/// smail_close can always be called).
int mail_open(const Config &cfg, const SmailOpts &opts, Smail **m);

/// do_email - mail the submission through the SMTP server `host`.
/// Envelope: MAIL FROM `bounce`, RCPT TO each address of `to` and of `cc`;
/// HELO (or EHLO) announces `helo` when set (else the local host name).
/// Headers (lib/smail writes them in this order): From; Cc when `cc` is
/// not empty; Subject; To; Reply-To in sender mode; Date; Message-ID;
/// MIME-Version; Content-Type; Content-Transfer-Encoding. To and Cc list
/// their addresses separated by ", ".
/// The visitor's address is the value of the field `from_field` names (no
/// field when the setting is empty), used only when mime_address_ok finds
/// it a plausible single address. The display name is the field `name`.
///   `sender` empty:  From "\"<name>\" <<visitor>>", or with the `bounce`
///                    address when the visitor's is not usable; no Reply-To.
///   `sender` set:    From "\"<name>\" <<sender>>" and, when the visitor's
///                    address is usable, Reply-To "\"<name>\" <<visitor>>".
/// The display name is written by mime_mailbox: an ASCII name as a quoted
/// string (a backslash before each '"' and '\'), any other as RFC 2047
/// encoded-words, cut on a character boundary so that the address is
/// always kept whole. Form values and the subject that are not valid UTF-8
/// are read as windows-1252 and converted for the mail (the record keeps
/// the bytes as posted).
/// Body: one line "%s: %s\r\n" per field of the submission (submission_of:
/// the stored fields that are not empty), the value framed as the record
/// frames it (washit_pieces).
/// The whole session, connect to QUIT, takes at most `smtp_timeout`
/// seconds; the step that runs out of time fails the stage, e.g. with the
/// session's reason "no reply to RCPT within 30 s". With `queue yes` a
/// message that failed for a reason that may pass is kept in the queue
/// (store.h) and the stage succeeds ("postvane: mail queued as <name>
/// (<why>)" in the log).
/// Returns 1 when the server accepted the message (logs "Mail sent as
/// <message id>") or it was queued. Otherwise writes "Sending email message
/// to (%s) host (%s) failed (%s)" with `to`, `host` and the session's own
/// reason into `reason` (a mail_setup that fails gives its own reason
/// instead), logs "FAILED <reason>" at error level and returns 0. Never
/// retries.
int do_email(char *reason);

/// mail_build - the notification do_email would send (the same envelope,
/// headers and body, from the same set-up: mail_setup's checks apply), made
/// whole in a held session and copied to *msg without anything being sent
/// or connected to. Returns 1, or 0 with do_email's reason for a set-up or
/// a message that could not be made (logged "FAILED <reason>").
int mail_build(const Config &cfg, SmailMessage *msg, char *reason);

/// mail_secret_file - the first line (without its line end) of the file at
/// path, a secret: it must be a regular file that neither group nor others
/// may read or write, and hold 1 to 512 characters. `what` names it in
/// the reason ("Password file", "Webhook secret file"). Returns 1 with the
/// secret in *out, or 0 with *out empty and the reason (kReasonSize
/// bytes): "<what> (<path>) could not be opened: %s", "... could not be
/// read: %s", "... may be read by group or others (mode %03o): allow its
/// owner only (chmod 600)", "... is empty", "... holds more than 512
/// characters". The area the file was read into is wiped.
int mail_secret_file(const char *path, const char *what, std::string *out, char *reason);

/// mail_wipe - overwrite the secret where it lies (OPENSSL_cleanse, which
/// the compiler can't leave out), then empty it.
void mail_wipe(std::string *secret);
