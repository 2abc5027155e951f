// mqueue - mail kept on disk until the mail server takes it: one file per
// message in a queue directory, written so that a crash leaves either the
// whole message or nothing, and sent again by a flush that two processes
// may run at once without sending a message twice.
//
// SUMMARY
//   mq_put(dir, msg, why, name, reason)   keep a message (dir is created)
//   mq_flush(dir, policy, send, report)   try every message that is due
//   mq_backoff(tries)                     seconds to wait after a failure
//   mq_erase(dir, match, counts)          take out every message match picks
//
// FILE FORMAT
//   <dir>/q<seconds>-<pid>-<n>.msg, mode 0600, a text head and the data:
//     postvane-queue 1
//     created <seconds since 1970>
//     tries <failed flush attempts so far>
//     next <seconds since 1970: not tried before then>
//     last <the last failure's reason, one line>
//     from <envelope sender>
//     rcpt <envelope recipient>          (one line each, at least one)
//     data <n>
//     <n bytes: the message as it goes on the wire, smail.h SmailMessage>
//   A file is written under a name starting with "." (which the flush
//   ignores), synced, renamed into place and the directory synced. A file
//   that cannot be read as this format is renamed to <name>.bad and left
//   for the owner; one given up on becomes <name>.dead.
//
// FLUSH
//   Each <name>.msg is opened and locked (flock, exclusive, not waiting):
//   a file another flush holds is skipped as busy, and so is one that was
//   renamed or removed since it was opened (the lock must be on the file
//   the name still leads to). A message whose next time has not come is
//   skipped. Otherwise send() is called: accepted, the file is removed
//   (then the directory synced) before the lock is let go; refused for
//   good, it becomes <name>.dead; a failure that may pass counts a try and
//   the file is written again with the next time now + mq_backoff(tries),
//   or, when the message is older than policy.max_age, it becomes
//   <name>.dead. report() gets one line for each message looked at.
//
// ERASE
//   Each <name>.msg is opened and locked (flock, exclusive, waiting for a
//   flush that is sending it, at most as long as that session may take),
//   checked to be the file the name still leads to (else opened again, a
//   few times: a flush may have written it anew), read and, when match()
//   picks it, removed (then the directory synced) before the lock is let
//   go. A <name>.dead file (no flush touches it) is read and removed the
//   same way. A <name>.bad file can't be read as a message and is only
//   counted, for the caller to say so.
//
// STATE OWNED
//   Nothing at module level; the files in the queue directory.
//
// LIMITS
//   A failed message waits mq_backoff(tries): 5 minutes, doubled with each
//   try, at most 4 hours. One older than policy.max_age (5 days unless set)
//   is given up on.
#pragma once

#include <functional>
#include <string>

#include "smail.h"

/// What mq_flush does with messages that keep failing.
struct MqPolicy {
  long long max_age = 5 * 24 * 3600;  ///< seconds after creation to give up
};

/// The outcome of one attempt to send a queued message.
enum class MqSent { kAccepted, kTemporary, kRefused };

/// Counts of one flush.
struct MqCounts {
  int sent = 0;     ///< accepted and removed
  int kept = 0;     ///< failed, to be tried again
  int dead = 0;     ///< given up on (refused, or too old), or unreadable
  int waiting = 0;  ///< not due yet
  int busy = 0;     ///< held by another flush
};

/// mq_put - keep msg in dir (created mode 0700 when missing) with why as
/// its last failure, due at once. The file's name goes to *name. Returns
/// 1, or 0 with the reason in *reason (nothing is left behind then).
int mq_put(const std::string &dir, const SmailMessage &msg, const std::string &why, std::string *name,
           std::string *reason);

/// mq_flush - see FLUSH. send(msg, &why) tries one message and says how it
/// went, with the failure's reason in why. Returns 1 when the directory
/// could be read (also when it does not exist: nothing queued), else 0
/// with the reason in *reason. The counts go to *counts.
int mq_flush(const std::string &dir, const MqPolicy &policy,
             const std::function<MqSent(const SmailMessage &, std::string *)> &send,
             const std::function<void(const std::string &)> &report, MqCounts *counts, std::string *reason);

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
