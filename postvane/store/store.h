// store - the state a run reads and writes, behind one seam: the record and
// spam appends, the rate check, the used-challenge list, the challenge key
// and the delivery queue (mail and webhooks).
//
// SUMMARY
//   Each piece of state is reached through one small interface, a struct
//   of functions; a Stores value holds one of each. The stages never touch
//   a state file themselves: they ask stores_for(cfg) for the set the
//   configuration names and call it. kFileStores keeps everything in files
//   of the work directory, as the program always has:
//     records      <work>/<root>.rec and <work>/<root>.spam: each record is
//                  built whole (record.h) and appended with one write to a
//                  descriptor opened with O_APPEND (created 0666 less the
//                  umask, only a regular file, a link to one followed) under
//                  an exclusive flock, so records of simultaneous runs never
//                  interleave and readers with a shared lock never see part
//                  of one; a write that does not go in whole is cut off
//                  again (ftruncate to the size before it). A purge or an
//                  erase rewrites the file under the same lock: the records
//                  kept, byte for byte, into a new file beside it (same
//                  owner, group and mode), synced, renamed over the old
//                  name, the directory synced. A run that opened the old
//                  file and waited for its lock finds, once it has the
//                  lock, that the name leads to another file, and opens the
//                  name again, so its record goes into the new file. When
//                  nothing is taken out the file is not rewritten.
//     rate         <work>/<root>.rate through lib/spamstate
//     used         <work>/<root>.used through lib/spamstate
//     key          <work>/<root>.key through lib/altcha (made on first use)
//     queue        <work>/<root>.queue/ through lib/mqueue; its owner is
//                  the directory's owner (the user the web server runs the
//                  program as, who made it)
//     confirm      <work>/<root>.confirm through lib/spamstate: the
//                  confirmations each visitor address got today
//   kDbStores (store_db.h) keeps the same state in PostgreSQL for sites
//   of several machines; stores_for returns it when the setting `database`
//   is given. The stages stay as they are.
//
// WHEN A STORE CAN'T ANSWER
//   The rate check lets the post through (the log says so) in both sets:
//   a limit is a brake, and a site whose state is slow should not stop
//   taking posts. The used-challenge list of the files lets the post
//   through too (its lock is only ever held for a moment by another run);
//   the database's list is marked retry_later: its failures are a server
//   down or slow, which an attacker may bring about, so the post is
//   refused with 503 and Retry-After instead of taking a challenge that
//   may have been posted before. A key that can't be had refuses the post
//   in both sets: 500 for the files (the key file is broken: the site's
//   fault, shown with a reference), 503 for the database (retry_later).
//
// FAILURES AND REASONS
//   Each function returns as the library it stands for (1/0, or a
//   SpamState) with a one-line reason in the caller's 1000-byte buffer (or
//   std::string for the queue). The record append's reason is
//   "Could not append to (<file>) <why>", <why> the system's error text,
//   "short write", "not a regular file", or, when the cut after a short
//   write fails too, "<why>; the part written could not be removed (<err>)".
//   A purge or an erase fails with "Could not rewrite (<file>) <why>"
//   (reading, the new file, its owner, the rename); the old file then
//   stays as it was and the new one is removed. A box whose file does not
//   exist has nothing to take out (1, every count 0).
//   A state file that was missing or unusable and made afresh is logged
//   ("defence: rate file (<path>) made afresh", likewise "used-challenge
//   list", "confirmation file") by the file set itself.
//
// STATE OWNED
//   None: the files are the state. The sets are constant tables.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "altcha.h"
#include "mqueue.h"
#include "record.h"
#include "smail.h"
#include "spamstate.h"

struct Config;

/// Where a record goes: the record file, or beside it the posts the spam
/// defence set aside.
enum StoreBox { kStoreRecords, kStoreSpam };

/// What a purge or an erase did to one box.
struct StoreRewrite {
  long removed = 0;                ///< records taken out
  long kept = 0;                   ///< records left
  long untimed = 0;                ///< of those left, records without a usable time (a purge can't judge them)
  long long unplaced = 0;          ///< bytes left that belong to no record (damage, kept as it is)
  std::string where;               ///< the place, for messages
  std::vector<std::string> files;  ///< the stored upload files the records taken out named (the caller
                                   ///< removes them: uploads_remove)
};

/// Records:
///   append(cfg, box, s, reason) stores `s` whole or not at all; 1, or 0
///   with the reason.
///   purge(cfg, box, before, r, reason) takes out every record whose time
///   is before `before` (seconds since 1970); a record without a usable
///   time stays (counted in r->untimed).
///   erase(cfg, box, address, r, reason) takes out every record whose
///   from_field value is the same mailbox as `address`
///   (text_same_address).
///   Both leave every other record, and whatever belongs to no record,
///   exactly as it was, and change the box all at once: a run appending
///   meanwhile waits and its record is kept, and a failure leaves the box
///   as it was. 1 with the counts in *r, or 0 with the reason. A set that
///   can't take records out leaves purge and erase null (the commands say
///   so).
struct RecordStore {
  int (*append)(const Config &cfg, StoreBox box, const Submission &s, char *reason);
  int (*purge)(const Config &cfg, StoreBox box, long long before, StoreRewrite *r, char *reason);
  int (*erase)(const Config &cfg, StoreBox box, const char *address, StoreRewrite *r, char *reason);
};

/// The rate state: admit one post from client `key` (kSpamKeySize bytes)
/// under `per` and `total`, as spamstate_rate. where(cfg) names the place
/// for the log (here and below).
struct RateStore {
  SpamState (*admit)(const Config &cfg, const unsigned char *key, SpamLimit per, SpamLimit total, long long now,
                     SpamInfo *info, char *reason);
  std::string (*where)(const Config &cfg);
};

/// The used-challenge list: check (kSpamCheck) or record (kSpamRecord)
/// challenge `id` (kAltchaIdSize bytes) posted by `client` (kSpamKeySize
/// bytes) as used until `expires`, as spamstate_use; the list is sized for
/// the configuration's limits and challenge life.
struct UsedStore {
  SpamState (*use)(const Config &cfg, const unsigned char *id, const unsigned char *client, long long expires,
                   long long now, SpamUseMode mode, SpamInfo *info, char *reason);
  std::string (*where)(const Config &cfg);
  /// kSpamBusy and kSpamError refuse the post for now (503 with
  /// Retry-After) instead of letting it through.
  bool retry_later;
};

/// The challenge key: the site's key, made when there is none, as
/// altcha_key.
struct KeyStore {
  int (*get)(const Config &cfg, unsigned char key[kAltchaKeySize], char *reason);
  /// A failure refuses the post for now (503 with Retry-After) instead of
  /// as a failed spam check (403).
  bool retry_later;
};

/// The delivery queue: keep a delivery (as mq_put_item), try every one that
/// is due (as mq_flush), try the ones a run queued itself, by the names put
/// gave (as mq_deliver), and say who owns it: owner(cfg, &uid) is 1 with
/// the owner's user id, 0 when there is no queue yet (nothing is queued),
/// -1 when it can't be told (the reason in *reason). Only the owner may
/// flush it (flush.h). It also takes out every delivery `match`
/// picks, waiting or given up on (as mq_erase).
struct QueueStore {
  int (*put)(const Config &cfg, const MqItem &item, const std::string &why, std::string *name, std::string *reason);
  int (*flush)(const Config &cfg, const MqPolicy &policy, const MqSend &send, const MqReport &report, MqCounts *counts,
               std::string *reason);
  int (*deliver)(const Config &cfg, const std::vector<std::string> &names, const MqPolicy &policy, const MqSend &send,
                 const MqReport &report, MqCounts *counts);
  int (*owner)(const Config &cfg, unsigned *uid, std::string *reason);
  std::string (*where)(const Config &cfg);
  int (*erase)(const Config &cfg, const std::function<bool(const SmailMessage &)> &match, MqErased *counts,
               std::string *reason);
};

/// The confirmation counter: take(cfg, address, now, limit, info, reason)
/// counts one confirmation to `address` on the day (UTC) of `now` when it
/// had fewer than `limit` that day, as spamstate_confirm (kSpamOk counted,
/// info->count the day's count; kSpamOver the limit is reached; kSpamFull,
/// kSpamBusy, kSpamError nothing counted). The address is compared with
/// its domain in lower case (store_address), as the database does. A set
/// whose take is null counts none: the confirmation is then not sent (and
/// the log says so).
struct ConfirmStore {
  SpamState (*take)(const Config &cfg, const std::string &address, long long now, int limit, SpamInfo *info,
                    char *reason);
  std::string (*where)(const Config &cfg);
};

/// One set of stores.
struct Stores {
  const char *name;  ///< "files", "database"
  RecordStore records;
  RateStore rate;
  UsedStore used;
  KeyStore key;
  QueueStore queue;
  ConfirmStore confirm;
};

/// store_address - an address as the stores count it: the domain (after
/// the last '@') in ASCII lower case, the local part as given.
std::string store_address(const std::string &address);

/// The files of the work directory (see SUMMARY).
extern const Stores kFileStores;

/// stores_for - the set the configuration names: cfg.stores when set, else
/// kDbStores when `database` is set (in a build with the database store;
/// config refuses the setting otherwise), else kFileStores.
const Stores &stores_for(const Config &cfg);
