// defence - the spam defence of one submission: origin check, proof-of-work
// challenge, rate limits and honeypot, each off unless its setting is given
// (config.h), and the challenge a browser fetches.
//
// SUMMARY
//   A post meets the checks in this order; the first that does not pass
//   decides the verdict:
//     origin     `origins` set: Origin, or without it the Referer's origin,
//                must be listed (config_origin_listed, the rule the CORS
//                answer uses too); neither header is allowed unless
//                `origins_required yes`. Refused: 403.
//     challenge  `challenge yes`: the field `altcha` must be a solved,
//                signed, unexpired challenge not posted before (the used
//                list of the run's stores, store.h). Refused: 403 (with
//                kDefenceNoScriptReason when the field is missing or empty:
//                the page's script did not run).
//     rate       `rate_limit` / `rate_limit_total`: counted in the rate
//                state of the run's stores; over a limit: 429 with
//                Retry-After.
//     honeypot   `honeypot NAME`: the posted body must carry NAME, empty.
//                Otherwise spam: the visitor gets the normal success answer
//                and the post goes to <work>/<root>.spam instead of the
//                record file and the mail.
//   So a refused post uses up none of the client's allowance, and spam is
//   counted like any accepted post (a flood of it can't fill the disk).
//
// STATE OWNED
//   None. Reads the configuration it is given, the decoded form and the CGI
//   variables REQUEST_METHOD, QUERY_STRING, HTTP_ORIGIN, HTTP_REFERER and
//   REMOTE_ADDR; writes the log (imsg/emsg) and, through the stores, the
//   state. With no defence setting given nothing is opened and the crypto
//   library is not started.
//
// LIMITS
//   When a state file's lock is not had in about 100 ms, or the file can't
//   be used, that check lets the post through; the log says so.
#pragma once

#include "postvane.h"

struct Config;

enum DefenceVerdict {
  kDefencePass = 0,     ///< go on with the stages
  kDefenceSpam = 1,     ///< answer success, keep the post in <root>.spam
  kDefenceRefused = 2,  ///< answer `status` with `reason`
};

struct DefenceResult {
  int verdict = kDefencePass;
  int status = 200;               ///< 403 or 429 when refused
  long long retry_after = 0;      ///< seconds, for a 429
  char reason[kReasonSize] = {};  ///< what the visitor is told
  char cause[kReasonSize] = {};   ///< what the log says (the verdict's cause)
};

/// The reasons a visitor is shown.
inline constexpr const char *kDefenceOriginReason = "This form only accepts posts from its own site";
inline constexpr const char *kDefenceChallengeReason =
    "The form's spam check failed; please reload the page and send it again";
/// A post without any solved challenge comes from a browser that did not
/// run the page's script: reloading can't help, turning JavaScript on can.
inline constexpr const char *kDefenceNoScriptReason =
    "This form's spam check needs JavaScript; please turn JavaScript on, reload the page and send it again";
/// printf format with the minutes (at least 1) until a post is taken again.
#define DEFENCE_RATE_REASON "Too many submissions; please try again in %d minutes"

/// defence_check - the verdict on the decoded post. Returns the verdict
/// (also in r->verdict); for a refusal also r->status, r->reason and, for
/// 429, r->retry_after; r->cause always says why for spam and refusals.
/// Logs nothing itself except a let-through (lock time-out, unusable state
/// file, key that can't be had): the caller logs the verdict.
int defence_check(const Config &cfg, DefenceResult *r);

/// defence_challenge_request - whether this request asks for a challenge:
/// `challenge yes`, method GET and the query string "challenge" (or a
/// query whose first piece is "challenge" or "challenge=...").
int defence_challenge_request(const Config &cfg);

/// defence_challenge - a fresh challenge as JSON into `json`
/// (kDefenceJsonSize bytes), good for `challenge_expire` and as hard as
/// `challenge_max`. Returns 1, or 0 with a reason (the key can't be read
/// or made, no random bytes).
constexpr int kDefenceJsonSize = 400;
int defence_challenge(const Config &cfg, char *json, char *reason);
