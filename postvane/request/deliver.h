// deliver - what a submission sends besides its answer, and when: the mail
// and the webhooks kept durably in the queue and delivered after the answer
// by the same process, out of the web server's way; and the one attempt at
// a queued delivery that -flush makes too.
//
// SUMMARY
//   deliver_queue(cfg, msg, &names, reason)
//                                keep a whole mail (any held SmailMessage:
//                                the notification, a confirmation) in the
//                                queue, synced, its name added to names
//   deliver_queue_webhooks(cfg, s, &names, reason)
//                                one queued delivery per `webhook` line for
//                                submission s (the body made once, a message
//                                id for each), each name added to names
//   deliver_after_answer(cfg, names)
//                                once the answer is written: leave the web
//                                server, then deliver the named ones
//   deliver_setup(cfg, &ds)      what every attempt shares (the mail login)
//   deliver_attempt(cfg, ds, item, &attempt)
//                                one attempt at one queued delivery
//
// THE ORDER OF A RUN (run.h)
//   deliver now (the default): the record; the webhooks queued; the mail
//   sent while the visitor waits (do_email, mail.h: its failure is the
//   answer); the answer; then the webhooks delivered.
//   deliver after: the record; the webhooks and the mail (mail_build)
//   queued, each file synced before the next step; the answer (the success
//   answer: the submission is recorded and its mail on disk); then the
//   deliveries. A mail that can't be queued (a full disk) is sent at once
//   instead, as with deliver now, and the log says why.
//   Webhooks always go after the answer: nothing a receiver answers changes
//   what the visitor is told, so the visitor never waits for one, and a
//   webhook that fails stays queued for -flush like a mail.
//
// LEAVING THE WEB SERVER (deliver_after_answer, only when names is not
// empty)
//   The signals a web server sends a finished CGI program or its group
//   (SIGTERM above all: lighttpd sends it the moment it has the response;
//   also SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM) are blocked
//   first, so that the process can't be ended between the answer and the
//   fork: the parent ends by itself right after it. Standard output is
//   flushed; standard input, output and error are
//   pointed at /dev/null, and every other descriptor the process holds but
//   its own log and error log is too (dup2 of /dev/null: the web server's
//   pipe, socket or file is let go while the number stays taken, so no
//   later open can land on a number another part of the program still
//   writes to). The web server then has the whole response: its pipes are
//   closed on this side. Then fork(): the parent returns at once and ends,
//   which the web server takes as the program's end and reaps; the child
//   makes a session of its own (setsid: out of the web server's process
//   group, so a signal the server sends to the program's group or to its
//   pid does not reach it, and away from any terminal), drops what such a
//   signal left pending before that, ignores SIGHUP, takes SIGTERM and the
//   others above with their default action, unblocked (a machine or web
//   server that stops everything, as systemd stopping a unit does, ends it
//   at once; what it had not delivered stays queued), keeps SIGPIPE blocked (a closed connection is
//   a failed write), resets SIGCHLD (a server may leave it ignored, which
//   would break the lookup child of a webhook), and delivers each named
//   file through the queue (QueueStore.deliver): removed when taken, kept
//   with the backoff when it may pass, set aside as .dead when refused or
//   too old. Without fork (no process left) the same process delivers
//   after its descriptors were let go. Log lines: "deliver: after the
//   answer in process <pid>" (by the parent, so the run's own lines lead
//   to the delivering process), then the queue's lines prefixed "deliver:"
//   (mqueue.h FLUSH: "deliver: sent q....msg", "deliver: kept ..."; a
//   "gave up" line at error level, so it is in the error log too).
//   Every delivery is bounded: a mail session by smtp_timeout, a webhook by
//   webhook_timeout.
//
// AN ATTEMPT (deliver_attempt)
//   A mail: a held session to `host` with the settings' TLS and login
//   (mail_open) given the kept message (smail_hold_message), sent: accepted
//   when the end of data was (and at that moment, before QUIT, the queue is
//   told: MqAttempt.taken, so the file goes before anything else can
//   happen), kTemporary when smail_temporary says so, else kRefused. A webhook: the secret read from
//   webhook_secret_file (lib_read_secret's rules) at each attempt, never kept in the queue; webhook_send to the item's
//   URL with the settings' CA file, allow list, webhook_insecure and webhook_timeout, the item's id, and the attempt's
//   time as timestamp: 2xx kAccepted, 0 kRefused (410, a redirect, a
//   refused address), -1 kTemporary with attempt.wait the Retry-After the
//   receiver sent. A secret file that can't be read, a secret that is not
//   whsec_ and base64, or a mail set-up that can't work is kTemporary: the
//   owner mends it, and the queue's give-up age ends it otherwise.
//
// STATE OWNED
//   None; the names of a run's deliveries live in the caller's list.
//
// LIMITS
//   At most kConfigWebhookMax webhooks a submission. A webhook's body holds
//   what webhook_body makes of the stored fields.
#pragma once

#include <string>
#include <vector>

#include "mail.h"
#include "mqueue.h"
#include "record.h"
#include "smail.h"

struct Config;

/// What the attempts of one process share: the mail session's set-up (its
/// password read once), or why it can't be used.
struct DeliverSetup {
  MailSetup mail;
  bool mail_ok = false;
  std::string mail_problem;  ///< mail_setup's reason when !mail_ok
};

/// deliver_queue - put msg in the run's queue (QueueStore.put, a kMail
/// item, synced) and add its name to *names. Returns 1, or 0 with the
/// store's reason (kReasonSize bytes) and nothing added.
int deliver_queue(const Config &cfg, const SmailMessage &msg, std::vector<std::string> *names, char *reason);

/// deliver_queue_webhooks - for each `webhook` line, one queued kWebhook
/// item of submission s: the body of webhook_body(webhook_format, s with
/// the form's name cfg.root) made once, a fresh webhook_new_id for each.
/// The names go to *names. Returns the number queued (0 without webhooks);
/// -1 when one could not be queued (the others are kept), with the reason.
int deliver_queue_webhooks(const Config &cfg, const Submission &s, std::vector<std::string> *names, char *reason);

/// deliver_after_answer - LEAVING THE WEB SERVER, then the deliveries of
/// names. Returns 1 in the process that is to end now (the parent, or a
/// run that had nothing to deliver), 0 in the child once it delivered.
/// Either way the caller returns and the process ends.
int deliver_after_answer(const Config &cfg, const std::vector<std::string> &names);

/// deliver_setup - fill *ds from cfg (mail_setup with hold on). Always
/// usable: a set-up that fails is noted in ds and makes each mail attempt
/// kTemporary with its reason.
void deliver_setup(const Config &cfg, DeliverSetup *ds);

/// deliver_attempt - AN ATTEMPT at item, as an MqSend: attempt->why gets
/// what happened (the reason of a failure; for a webhook that was taken,
/// what it answered), attempt->wait the seconds a receiver asked to wait
/// (left as it is otherwise); attempt->taken, when set, is called the
/// moment a mail's end of data is accepted.
MqSent deliver_attempt(const Config &cfg, const DeliverSetup &ds, const MqItem &item, MqAttempt *attempt);
