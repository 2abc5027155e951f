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
//   do_confirm()                  the visitor's confirmation, when set up
//   mail_deliver(cfg, cm, reason) one composed message (compose.h) through
//                                 one session: the path every message of
//                                 a run takes
//   mail_build(cfg, &msg, reason) the same notification as a whole message,
//                                 not sent (to be queued, deliver.h);
//                                 mail_build_message any composed one
//   confirm_prepare(cfg, &cm, &v) whether a confirmation goes (counted),
//                                 and what it says
//   mail_wipe(&secret)            a secret overwritten where it lies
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

struct ComposedMail;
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

/// mail_deliver - send cm through the SMTP server `host`: mail_setup,
/// mail_open, the header (cm's envelope, From, To, Cc, Subject, Reply-To
/// and further fields), cm.text and, with cm.with_record, the record's
/// text of the submission (below), then smail_send. With `queue yes` a
/// message that failed for a reason that may pass is kept in the queue
/// (store.h) and counts as sent ("postvane: mail queued as <name>
/// (<why>)" in the log). Returns 1 when the server accepted it (logs "Mail
/// sent as <message id>") or it was queued; else 0 with the reason
/// "Sending email message to (%s) host (%s) failed (%s)" (cm's recipients,
/// `host`, the session's own reason), or mail_setup's reason. Logs no
/// failure itself; never retries.
int mail_deliver(const Config &cfg, const ComposedMail &cm, char *reason);

/// do_email - mail the submission through the SMTP server `host`
/// (compose_notification, then mail_deliver).
/// Envelope: MAIL FROM `bounce`, RCPT TO each address of `to` (or of the
/// routes that fired: compose.h, logged "Route <fired>: mail to <list>")
/// and of `cc`;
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
/// Without a name (empty or only blanks and controls) the field is the
/// address alone. The display name is written by mime_mailbox: an ASCII name as a quoted
/// string (a backslash before each '"' and '\'), any other as RFC 2047
/// encoded-words, cut on a character boundary so that the address is
/// always kept whole. Form values and the subject that are not valid UTF-8
/// are read as windows-1252 and converted for the mail (the record keeps
/// the bytes as posted).
/// Subject: the `subject` setting with its field references (compose.h).
/// Body: mail_template rendered (compose.h); without it one line
/// "%s: %s\r\n" per field of the submission (submission_of: the stored
/// fields that are not empty), the value framed as the record frames it
/// (washit_pieces).
/// After it, when the post carried files, one line each, "<field>: <name>
/// (<size> bytes, stored as <stored name>)", and the files attached
/// (smail_attach: multipart/mixed, base64, the name in RFC 2231 form when
/// it is not plain ASCII) when their sizes together are at most
/// `upload_mail_max` and the message with them is at most the SIZE the
/// server announced in its reply to EHLO (RFC 1870; a held session, queue
/// yes, has not asked and attaches them); otherwise, instead, the line
/// "(The files are not attached: together they are larger than
/// <upload_mail_max>, the upload_mail_max setting.)" or "(The files are
/// not attached: with them the mail would be larger than the <SIZE> bytes
/// the mail server takes.)". A file that can't be opened fails the stage
/// with "Attachment (<path>) could not be opened: <why>" as the session's
/// reason.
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

/// confirm_prepare - with confirm_template set, whether the visitor gets a
/// confirmation now: the form's from_field address is a usable address
/// (*visitor) and fewer than confirm_limit went to it today (the store's
/// confirm counter, taken now: a confirmation that then fails still
/// counts); then 1 with the confirmation composed into *cm
/// (compose_confirmation). Every other outcome is 0 and one log line:
/// "Confirmation not sent to <addr>: <limit> already today" (or the count
/// was busy, full, or failed, with its reason), "Confirmation failed
/// (<reason>)" at error level for a template that can't be used. A 1 logs
/// "Confirmation to <addr> (<n> of <limit> today)".
int confirm_prepare(const Config &cfg, ComposedMail *cm, std::string *visitor);

/// do_confirm - the confirmation (confirm_prepare) sent now, through
/// mail_deliver; called only after the notification was sent or queued.
/// Never fails the submission: a failure to send is logged
/// ("Confirmation failed (<reason>)").
void do_confirm();

/// mail_build_message - the composed message `cm` made whole in a held
/// session, from the same set-up as a delivery (mail_setup's checks apply),
/// and copied to *msg without anything being sent or connected to. Returns
/// 1, or 0 with the reason ("Sending email message to (...) host (...)
/// failed (...)", or mail_setup's).
int mail_build_message(const Config &cfg, const ComposedMail &cm, SmailMessage *msg, char *reason);

/// mail_build - the notification do_email would send (the same envelope,
/// headers and body: compose_notification), made whole as
/// mail_build_message does. Returns 1, or 0 with do_email's reason (logged
/// "FAILED <reason>").
int mail_build(const Config &cfg, SmailMessage *msg, char *reason);

/// mail_wipe - overwrite the secret where it lies (OPENSSL_cleanse, which
/// the compiler can't leave out), then empty it.
void mail_wipe(std::string *secret);
