// mqueue - deliveries kept on disk until their receiver takes them: one file
// per delivery (a mail for the mail server, or a webhook's signed POST) in a
// queue directory, written so that a crash leaves either the whole file or
// nothing, and tried again by a flush that two processes may run at once
// without delivering anything twice.
//
// SUMMARY
//   mq_put(dir, msg, why, name, reason)        keep a mail (dir is created)
//   mq_put_item(dir, item, why, name, reason)  keep any delivery
//   mq_flush(dir, policy, send, report, counts, reason)
//                                              try every delivery that is due
//   mq_deliver(dir, names, policy, send, report, counts, reason)
//                                              try the named ones (a run's own)
//   mq_backoff(tries)                          seconds to wait after a failure
//   mq_next_wait(tries, asked)                 the wait, at least what the
//                                              receiver asked for
//   mq_erase(dir, match, counts)               take out every delivery match picks
//
// FILE FORMAT
//   <dir>/q<seconds>-<pid>-<n>.msg, mode 0600, a text head and the data:
//     postvane-queue 2
//     kind mail | webhook
//     created <seconds since 1970>
//     tries <failed attempts so far>
//     next <seconds since 1970: not tried before then>
//     last <the last failure's reason, one line>
//   then for a mail
//     from <envelope sender>
//     rcpt <envelope recipient>          (one line each, at least one)
//   or for a webhook
//     url <the receiver's URL>
//     id <the message id, webhook-id, the same at every attempt>
//   and
//     data <n>
//     <n bytes: the mail as it goes on the wire (smail.h SmailMessage), or
//      the webhook's body>
//   A file of the first version ("postvane-queue 1", no kind line, mail
//   only) is read as a mail; a file is always written in the second. A file
//   is written under a name starting with ".tmp-" (which the flush ignores,
//   and removes once it is a day old: what a write cut off by a crash
//   left), synced, renamed into place and the directory synced. A file that
//   cannot be read as this format is renamed to <name>.bad and left for the
//   owner; one given up on becomes <name>.dead.
//
// FLUSH
//   Each <name>.msg is opened without following a symbolic link and without
//   waiting (O_NOFOLLOW, O_NONBLOCK), and skipped with a report when it is
//   a symbolic link, not a regular file (a FIFO, a device, a socket, a
//   directory), cannot be opened, or belongs to another user than the one
//   running the flush (it is never rewritten under another owner; the
//   caller refuses to run as anyone but the queue's owner). Then it is
//   locked (flock, exclusive, not waiting): a file another flush holds is
//   skipped as busy, and so is one that was renamed or removed since it was
//   opened (the lock must be on the file the name still leads to). A
//   delivery whose next time has not come is skipped. Otherwise send() is
//   called: accepted, the file is removed (then the directory synced)
//   before the lock is let go, or earlier, when the attempt says the
//   receiver took it (MqAttempt.taken); refused for good, it becomes <name>.dead; a
//   failure that may pass counts a try and the file is written again with
//   the next time now + mq_next_wait(tries, attempt.wait), or, when the delivery is
//   older than policy.max_age, it becomes <name>.dead. report() gets one
//   line for each file looked at:
//     sent <name>[: <what the receiver said>]
//     kept <name> (try <n>, next at <time>): <why>
//     gave up <name> after <n> tries, refused: <why>
//     gave up <name> after <n> tries, <h> hours old: <why>
//     waiting <name>: next try at <time>
//     busy <name>: another flush has it
//     unreadable <name>: set aside as <name>.bad
//     skipped <name>: <why> ("a symbolic link, not followed", "not a regular
//       file (a FIFO)", "cannot be opened (<system's text>)", "belongs to uid
//       <u>, not to uid <e> that runs this flush; left as it is")
//   (times as "2026-12-18 17:29:33 UTC").
//
// ERASE
//   Each <name>.msg is opened and locked (flock, exclusive, waiting for a
//   flush that is sending it, at most as long as that session may take),
//   checked to be the file the name still leads to (else opened again, a
//   few times: a flush may have written it anew), read and, when match()
//   picks it, removed (then the directory synced) before the lock is let
//   go. A <name>.dead file (no flush touches it) is read and removed the
//   same way. A mail is judged by its envelope and data, a webhook by its
//   body (the submission's fields, handed to match() as the data of a
//   message whose one recipient is the URL). A <name>.bad file can't be
//   read as a delivery and is only counted, for the caller to say so.
//
// STATE OWNED
//   Nothing at module level; the files in the queue directory.
//
// LIMITS
//   A failed delivery waits mq_backoff(tries): 5 minutes, doubled with each
//   try, at most 4 hours, or longer when the receiver asked for it (at most
//   what it asked, which webhook.h caps at a day). One older than
//   policy.max_age (5 days unless set) is given up on. A file is read up to
//   64 MiB.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "smail.h"

/// What mq_flush does with deliveries that keep failing.
struct MqPolicy {
  long long max_age = 5 * 24 * 3600;  ///< seconds after creation to give up
};

/// The outcome of one attempt to deliver.
enum class MqSent { kAccepted, kTemporary, kRefused };

/// Counts of one flush.
struct MqCounts {
  int sent = 0;     ///< accepted and removed
  int kept = 0;     ///< failed, to be tried again
  int dead = 0;     ///< given up on (refused, or too old), or unreadable
  int waiting = 0;  ///< not due yet
  int busy = 0;     ///< held by another flush
  int skipped = 0;  ///< not a queued delivery of this user (link, FIFO, device, foreign, unopenable)
};

/// What a queued delivery is.
enum class MqKind { kMail, kWebhook };

/// One queued delivery.
struct MqItem {
  MqKind kind = MqKind::kMail;
  SmailMessage mail;  ///< kMail: the envelope and the wire data
  std::string url;    ///< kWebhook: the receiver's URL
  std::string id;     ///< kWebhook: the message id, the same at every attempt
  std::string body;   ///< kWebhook: the body as it is sent
};

/// What one attempt tells the queue besides its outcome.
struct MqAttempt {
  std::string why;      ///< the reason of a failure; on success what the receiver said, or ""
  long long wait = -1;  ///< seconds the receiver asked to wait before the next attempt, -1 none
  /// taken() - to be called by the attempt the moment the receiver has
  /// taken the delivery, when that comes before the attempt ends (a mail's
  /// end of data accepted, its QUIT still to come): the file is removed at
  /// once, so that a process killed in what follows sends nothing twice.
  std::function<void()> taken;
};

/// send(item, &attempt) - one attempt at item: its outcome, with the rest
/// in *attempt (why and wait as they were left; taken set by the queue).
using MqSend = std::function<MqSent(const MqItem &, MqAttempt *)>;
/// report(line) - one line about one file (see FLUSH).
using MqReport = std::function<void(const std::string &)>;

/// mq_put - keep the mail msg in dir (created mode 0700 when missing) with
/// why as its last failure, due at once: mq_put_item of a kMail item.
int mq_put(const std::string &dir, const SmailMessage &msg, const std::string &why, std::string *name,
           std::string *reason);

/// mq_put_item - keep item in dir (created mode 0700 when missing) with why
/// as its last failure ("" for none), due at once; written and synced
/// before it returns. The file's name goes to *name. Returns 1, or 0 with
/// the reason in *reason (nothing is left behind then): the directory or
/// the file could not be made or written, a mail without a recipient, a
/// webhook without a URL or id ("nothing to queue: ...").
int mq_put_item(const std::string &dir, const MqItem &item, const std::string &why, std::string *name,
                std::string *reason);

/// mq_flush - see FLUSH, for every <name>.msg in dir, in name order.
/// Returns 1 when the directory could be read (also when it does not
/// exist: nothing queued), else 0 with the reason in *reason. The counts
/// go to *counts.
int mq_flush(const std::string &dir, const MqPolicy &policy, const MqSend &send, const MqReport &report,
             MqCounts *counts, std::string *reason);

/// mq_deliver - FLUSH for the files of dir named in names only (names as
/// mq_put_item gave them), in that order: how a run delivers what it
/// queued itself. A name that is gone (another flush delivered it) is
/// passed over without a report. Returns 1; the counts go to *counts.
int mq_deliver(const std::string &dir, const std::vector<std::string> &names, const MqPolicy &policy,
               const MqSend &send, const MqReport &report, MqCounts *counts);

/// What mq_erase did.
struct MqErased {
  int removed = 0;     ///< messages taken out, waiting or given up on
  int unreadable = 0;  ///< <name>.bad files, which can't be judged
};

/// mq_erase - see ERASE. Returns 1 when the directory could be read (also
/// when it does not exist: nothing queued), else 0 with the reason in
/// *reason; the counts go to *counts. A file that can't be removed fails
/// with "Could not remove (<path>) <why>" after the others were looked at.
int mq_erase(const std::string &dir, const std::function<bool(const SmailMessage &)> &match, MqErased *counts,
             std::string *reason);

/// mq_backoff - the wait after the tries-th failed attempt: 5 minutes,
/// doubled with each try, at most 4 hours.
long long mq_backoff(int tries);

/// mq_next_wait - the wait after the tries-th failed attempt when the
/// receiver asked for `asked` seconds (-1: it asked nothing): the larger
/// of mq_backoff(tries) and asked.
long long mq_next_wait(int tries, long long asked);
