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
//                  again (ftruncate to the size before it)
//     rate         <work>/<root>.rate through lib/spamstate
//     used         <work>/<root>.used through lib/spamstate
//     key          <work>/<root>.key through lib/altcha (made on first use)
//     queue        <work>/<root>.queue/ through lib/mqueue; its owner is
//                  the directory's owner (the user the web server runs the
//                  program as, who made it)
//   Another set (a database) plugs in as another Stores value that
//   stores_for returns for the settings that name it; the stages stay as
//   they are.
//
// FAILURES AND REASONS
//   Each function returns as the library it stands for (1/0, or a
//   SpamState) with a one-line reason in the caller's 1000-byte buffer (or
//   std::string for the queue). The record append's reason is
//   "Could not append to (<file>) <why>", <why> the system's error text,
//   "short write", "not a regular file", or, when the cut after a short
//   write fails too, "<why>; the part written could not be removed (<err>)".
//   A state file that was missing or unusable and made afresh is logged
//   ("defence: rate file (<path>) made afresh", likewise "used-challenge
//   list") by the file set itself.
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

/// Records: append(cfg, box, s, reason) stores `s` whole or not at all;
/// 1, or 0 with the reason.
struct RecordStore {
  int (*append)(const Config &cfg, StoreBox box, const Submission &s, char *reason);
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
};

/// The challenge key: the site's key, made when there is none, as
/// altcha_key.
struct KeyStore {
  int (*get)(const Config &cfg, unsigned char key[kAltchaKeySize], char *reason);
};

/// The delivery queue: keep a delivery (as mq_put_item), try every one that
/// is due (as mq_flush), try the ones a run queued itself, by the names put
/// gave (as mq_deliver), and say who owns it: owner(cfg, &uid) is 1 with
/// the owner's user id, 0 when there is no queue yet (nothing is queued),
/// -1 when it can't be told (the reason in *reason). Only the owner may
/// flush it (flush.h).
struct QueueStore {
  int (*put)(const Config &cfg, const MqItem &item, const std::string &why, std::string *name, std::string *reason);
  int (*flush)(const Config &cfg, const MqPolicy &policy, const MqSend &send, const MqReport &report, MqCounts *counts,
               std::string *reason);
  int (*deliver)(const Config &cfg, const std::vector<std::string> &names, const MqPolicy &policy, const MqSend &send,
                 const MqReport &report, MqCounts *counts);
  int (*owner)(const Config &cfg, unsigned *uid, std::string *reason);
  std::string (*where)(const Config &cfg);
};

/// One set of stores.
struct Stores {
  const char *name;  ///< "files"
  RecordStore records;
  RateStore rate;
  UsedStore used;
  KeyStore key;
  QueueStore queue;
};

/// The files of the work directory (see SUMMARY).
extern const Stores kFileStores;

/// stores_for - the set the configuration names: cfg.stores when set, else
/// kFileStores.
const Stores &stores_for(const Config &cfg);
