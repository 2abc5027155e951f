// defence - the spam defence of one submission: origin check, proof-of-work
// challenge, rate limits and honeypot, each off unless its setting is given
// (config.h), and the challenge a browser fetches.
//
// SUMMARY
//   A post meets the checks in this order; the first that does not pass
//   decides the verdict:
//     origin     `origins` set: Origin, or without it the Referer's origin,
//                must be listed (config_origin_listed, the rule the CORS
//                answer uses too). A POST with neither header is let in
//                unless `origins_required yes` (browsers send Origin with
//                every POST, so such a post comes from a program); a
//                submission by any other method (GET, HEAD) with neither
//                is refused, since any page can make its visitors'
//                browsers send one without either (an <img> with
//                referrerpolicy=no-referrer). Refused: 403.
//     challenge  `challenge yes`: the field `altcha` must be a solved,
//                signed, unexpired challenge not posted before (the used
//                list of the run's stores, store.h, asked without writing).
//                Refused: 403 (with kDefenceNoScriptReason when the field
//                is missing or empty: the page's script did not run). When the site's key can't be had the post
//                can't be judged: 500, the reason in r->reason for the
//                failure answer (the visitor sees a reference); when a
//                store marked retry_later can't give the key or answer for
//                the used list (a database down or slow): 503 with
//                Retry-After kDefenceRetryAfter, for now.
//     rate       `rate_limit` / `rate_limit_total`: counted in the rate
//                state of the run's stores; over a limit: 429 with
//                Retry-After.
//     used list  only now, with the post admitted, is its challenge
//                recorded as used (asked again under the list's lock: a
//                copy posted meanwhile is refused, 403). A client whose
//                posts hold its share of the list's place for the
//                challenge (spamstate.h's rule) is refused like one over
//                its rate, 429 with Retry-After until an entry there
//                expires; so is anyone when every entry there is live,
//                which the list's size keeps from happening by chance, and
//                an error line says so. So posts refused for their rate
//                never fill the list.
//     honeypot   `honeypot NAME`: the posted body must carry NAME, empty.
//                Otherwise spam: the visitor gets the normal success answer
//                and the post goes to <work>/<root>.spam instead of the
//                record file and the mail.
//   So a refused post uses up none of the client's allowance (but for the
//   rare replay that loses the race to the used list after its rate was
//   counted), and spam is counted like any accepted post (a flood of it
//   can't fill the disk); its challenge is used up like any other.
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
  int status = 200;               ///< 403, 429 or 503 when refused; 500 when the post could not be judged
  long long retry_after = 0;      ///< seconds, for a 429 or 503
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
inline constexpr const char *kDefenceUnavailableReason =
    "The form's spam check can't be made just now; please send it again in a minute";
/// Retry-After of that answer, in seconds.
constexpr long long kDefenceRetryAfter = 60;
/// The reason of a 429, with the minutes (at least 1) until a post is taken
/// again: "Too many submissions; please try again in 5 minutes" ("in 1
/// minute" for one).
#define DEFENCE_RATE_REASON "Too many submissions; please try again in %d minute%s"

/// defence_check - the verdict on the decoded post. Returns the verdict
/// (also in r->verdict); for a refusal also r->status, r->reason and, for
/// 429, r->retry_after; r->cause always says why for spam and refusals.
/// Logs nothing itself except a let-through (lock time-out, unusable state
/// file), a full place of the used list (an error line), a key that can't
/// be had and a store that can't answer: the caller logs the verdict.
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
