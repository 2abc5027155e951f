// defence - the spam defence of one submission; see defence.h.
#include "defence.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "altcha.h"
#include "cgilib.h"
#include "config.h"
#include "emsg.h"
#include "lib.h"
#include "lprintf.h"
#include "spamstate.h"
#include "store.h"

namespace {

static_assert(kConfigRateMax == kSpamRateMax, "a rate setting's N fits the rate file");

int refuse(DefenceResult *r, int status, const char *reason) {
  r->verdict = kDefenceRefused;
  r->status = status;
  lprintf(r->reason, kReasonSize - 1, "%s", reason);
  return r->verdict;
}

/// retry_later - refuse for now: the check could not be made (a store
/// marked retry_later failed). Returns false.
bool retry_later(DefenceResult *r) {
  r->retry_after = kDefenceRetryAfter;
  refuse(r, 503, kDefenceUnavailableReason);
  return false;
}

/// check_origin - 1 when the post may go on; else fills r.
bool check_origin(const Config &cfg, DefenceResult *r) {
  if (cfg.origins.empty()) return true;
  const char *origin = std::getenv("HTTP_ORIGIN");
  const char *referer = std::getenv("HTTP_REFERER");
  const char *from = nullptr;
  const char *which = nullptr;
  // An empty header is the same as none: some proxies pass it so.
  if (origin && *origin) {
    from = origin;
    which = "Origin";
  } else if (referer && *referer) {
    from = referer;
    which = "Referer";
  }
  if (from == nullptr) {
    // A browser sends Origin with every POST, so a POST without it comes
    // from a program, which could send any header it liked: let in unless
    // the site asks for the header. A GET is another matter: an <img> or a
    // link on any page makes the visitor's browser send one, with no Origin
    // and, under referrerpolicy=no-referrer, no Referer either; taken, it
    // would record and mail what a third party wrote, from each of its
    // visitors' own addresses. So any other method must say where it
    // comes from.
    const bool post = std::strcmp(lib_mygetenv("REQUEST_METHOD"), "POST") == 0;
    if (post && !cfg.origins_required) return true;
    if (post) {
      lprintf(r->cause, kReasonSize - 1, "origin: neither Origin nor Referer given");
    } else {
      lprintf(r->cause, kReasonSize - 1, "origin: %.20s without Origin or Referer", lib_mygetenv("REQUEST_METHOD"));
    }
    refuse(r, 403, kDefenceOriginReason);
    return false;
  }
  if (config_origin_listed(cfg.origins, from)) return true;
  lprintf(r->cause, kReasonSize - 1, "origin: %s (%.200s) is not listed", which, config_origin_of(from).c_str());
  refuse(r, 403, kDefenceOriginReason);
  return false;
}

/// A post's challenge between its check and its record: the identity the
/// used list knows it by, its expiry and the client that posted it.
struct Posted {
  bool checked = false;  ///< the challenge is on and this post passed its check
  unsigned char id[kAltchaIdSize] = {};
  unsigned char client[kSpamKeySize] = {};
  long long expires = 0;
  long long now = 0;
};

/// rate_reason - the visitor's reason of a 429 after `seconds`, in whole
/// minutes (at least one).
void rate_reason(long long seconds, DefenceResult *r) {
  long long minutes = (seconds + 59) / 60;
  if (minutes < 1) minutes = 1;
  lprintf(r->reason, kReasonSize - 1, DEFENCE_RATE_REASON, static_cast<int>(minutes), minutes == 1 ? "" : "s");
}

/// used_list_full - the refusal of a post the used list has no room for:
/// 429 with the wait until the bucket's first entry expires. The client
/// holding its share of the bucket is refused as it is over a limit (the
/// log line is information); a bucket whose every entry is live refuses
/// even a client holding none of it, which the list's size should never
/// let happen: an error line, for the site's owner.
void used_list_full(const SpamInfo &info, DefenceResult *r) {
  r->verdict = kDefenceRefused;
  r->status = 429;
  r->retry_after = info.retry_after > 0 ? info.retry_after : 1;
  rate_reason(r->retry_after, r);
  if (info.which == 1) {
    lprintf(r->cause, kReasonSize - 1, "challenge: %.100s holds its share of the used-challenge list",
            lib_mygetenv("REMOTE_ADDR"));
  } else {
    lprintf(r->cause, kReasonSize - 1, "challenge: used-challenge list full where this challenge goes (from %.100s)",
            lib_mygetenv("REMOTE_ADDR"));
    emsg("defence: %s\n", r->cause);
  }
}

/// use_challenge - ask the used list about the post's challenge (kSpamCheck:
/// nothing written) or record it (kSpamRecord). True when the post may go
/// on; else r is filled. A list that is busy or can't be used lets the post
/// through, as the rate check does, unless its store is marked retry_later
/// (a database down or slow: a replay is what the list stops, so the post
/// is refused for now, 503).
bool use_challenge(const Config &cfg, const Posted &p, SpamUseMode mode, DefenceResult *r) {
  const Stores &st = stores_for(cfg);
  SpamInfo info;
  char why[kReasonSize];
  const SpamState s = st.used.use(cfg, p.id, p.client, p.expires, p.now, mode, &info, why);
  switch (s) {
    case kSpamOk: return true;
    case kSpamOver:
      lprintf(r->cause, kReasonSize - 1, "challenge: already used");
      refuse(r, 403, kDefenceChallengeReason);
      return false;
    case kSpamFull: used_list_full(info, r); return false;
    case kSpamBusy:
    case kSpamError:
      if (st.used.retry_later) {
        lprintf(r->cause, kReasonSize - 1, "challenge: used-challenge list not asked (%s)",
                s == kSpamBusy ? "busy" : why);
        emsg("defence: %s, post refused for now\n", r->cause);
        return retry_later(r);
      }
      if (s == kSpamBusy) {
        imsg("defence: used-challenge list (%s) busy, post let through\n", st.used.where(cfg).c_str());
      } else {
        emsg("defence: %s, post let through\n", why);
      }
      return true;
  }
  return true;
}

/// check_challenge - the post's challenge checked: solved, signed by the
/// site's key, unexpired and not in the used list. Nothing is written: the
/// challenge is recorded as used only once the rate check has let the post
/// in (record_challenge), so that posts refused for their rate can't fill
/// the list.
bool check_challenge(const Config &cfg, Posted *p, DefenceResult *r) {
  if (!cfg.challenge) return true;
  const Stores &st = stores_for(cfg);
  char why[kReasonSize];
  unsigned char key[kAltchaKeySize];
  if (!st.key.get(cfg, key, why)) {
    lprintf(r->cause, kReasonSize - 1, "challenge: %s", why);
    // A key kept by a server that is down or slow is there again soon.
    if (st.key.retry_later) {
      emsg("%s\n", r->cause);
      return retry_later(r);
    }
    // The site's fault, not the visitor's: no reload would help.
    refuse(r, 500, r->cause);
    return false;
  }
  p->now = std::time(nullptr);
  const char *payload = cgi_get("altcha");
  if (!altcha_verify(key, payload, p->now, cfg.challenge_expire, p->id, &p->expires, why)) {
    lprintf(r->cause, kReasonSize - 1, "challenge: %s", why);
    // No payload at all: the page's script did not run, which reloading
    // can't mend and turning JavaScript on can.
    refuse(r, 403, *payload == '\0' ? kDefenceNoScriptReason : kDefenceChallengeReason);
    return false;
  }
  spamstate_client_key(lib_mygetenv("REMOTE_ADDR"), p->client);
  p->checked = true;
  return use_challenge(cfg, *p, kSpamCheck, r);
}

/// record_challenge - the checked challenge recorded as used. The list is
/// asked again under its own lock, so a copy of the same challenge posted
/// meanwhile is still found (and this post refused as a replay).
bool record_challenge(const Config &cfg, const Posted &p, DefenceResult *r) {
  if (!p.checked) return true;
  return use_challenge(cfg, p, kSpamRecord, r);
}

bool check_rate(const Config &cfg, DefenceResult *r) {
  const SpamLimit per{cfg.rate_limit.n, cfg.rate_limit.seconds};
  const SpamLimit total{cfg.rate_limit_total.n, cfg.rate_limit_total.seconds};
  if (per.n == 0 && total.n == 0) return true;
  const Stores &st = stores_for(cfg);
  unsigned char key[kSpamKeySize];
  const char *addr = lib_mygetenv("REMOTE_ADDR");
  spamstate_client_key(addr, key);
  SpamInfo info;
  char why[kReasonSize];
  const SpamState s = st.rate.admit(cfg, key, per, total, std::time(nullptr), &info, why);
  switch (s) {
    case kSpamOver: {
      r->verdict = kDefenceRefused;
      r->status = 429;
      r->retry_after = info.retry_after;
      rate_reason(info.retry_after, r);
      if (info.which == 1)
        lprintf(r->cause, kReasonSize - 1, "rate: %.100s over %lld in %lld s", addr, per.n, per.seconds);
      else
        lprintf(r->cause, kReasonSize - 1, "rate: all clients over %lld in %lld s (from %.100s)", total.n,
                total.seconds, addr);
      return false;
    }
    case kSpamBusy: imsg("defence: rate file (%s) busy, post let through\n", st.rate.where(cfg).c_str()); return true;
    case kSpamError: emsg("defence: %s, post let through\n", why); return true;
    default: return true;
  }
}

bool check_honeypot(const Config &cfg, DefenceResult *r) {
  const std::string_view name = cfg.honeypot;
  if (name.empty()) return true;
  // Only the posted body counts: a field in the query string is not one
  // the form carried.
  for (const Pair *p = cgi_form_list(); p; p = p->next) {
    if (name != p->var) continue;
    if (*p->val == '\0') return true;
    r->verdict = kDefenceSpam;
    lprintf(r->cause, kReasonSize - 1, "honeypot: field %.100s filled", p->var);
    return false;
  }
  r->verdict = kDefenceSpam;
  lprintf(r->cause, kReasonSize - 1, "honeypot: field %.*s missing",
          static_cast<int>(name.size() > 100 ? 100 : name.size()), name.data());
  return false;
}

}  // namespace

int defence_check(const Config &cfg, DefenceResult *r) {
  *r = DefenceResult{};
  Posted p;
  if (check_origin(cfg, r) && check_challenge(cfg, &p, r) && check_rate(cfg, r) && record_challenge(cfg, p, r)) {
    check_honeypot(cfg, r);
  }
  return r->verdict;
}

int defence_challenge_request(const Config &cfg) {
  if (!cfg.challenge) return 0;
  if (std::strcmp(lib_mygetenv("REQUEST_METHOD"), "GET") != 0) return 0;
  std::string_view q = lib_mygetenv("QUERY_STRING");
  q = q.substr(0, q.find('&'));
  return q == "challenge" || q.starts_with("challenge=") ? 1 : 0;
}

int defence_challenge(const Config &cfg, char *json, char *reason) {
  unsigned char key[kAltchaKeySize];
  if (!stores_for(cfg).key.get(cfg, key, reason)) return 0;
  const long long expires = std::time(nullptr) + cfg.challenge_expire;
  static_assert(kDefenceJsonSize >= kAltchaJsonSize);
  return altcha_challenge(key, expires, static_cast<long>(cfg.challenge_max), json, reason);
}
