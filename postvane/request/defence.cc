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
    if (!cfg.origins_required) return true;
    lprintf(r->cause, kReasonSize - 1, "origin: neither Origin nor Referer given");
    refuse(r, 403, kDefenceOriginReason);
    return false;
  }
  if (config_origin_listed(cfg.origins, from)) return true;
  lprintf(r->cause, kReasonSize - 1, "origin: %s (%.200s) is not listed", which, config_origin_of(from).c_str());
  refuse(r, 403, kDefenceOriginReason);
  return false;
}

bool check_challenge(const Config &cfg, DefenceResult *r) {
  if (!cfg.challenge) return true;
  const Stores &st = stores_for(cfg);
  char why[kReasonSize];
  unsigned char key[kAltchaKeySize];
  if (!st.key.get(cfg, key, why)) {
    lprintf(r->cause, kReasonSize - 1, "challenge: %s", why);
    emsg("%s\n", r->cause);
    refuse(r, 403, kDefenceChallengeReason);
    return false;
  }
  unsigned char id[kAltchaIdSize];
  long long expires = 0;
  const long long now = std::time(nullptr);
  const char *payload = cgi_get("altcha");
  if (!altcha_verify(key, payload, now, cfg.challenge_expire, id, &expires, why)) {
    lprintf(r->cause, kReasonSize - 1, "challenge: %s", why);
    refuse(r, 403, *payload == '\0' ? kDefenceNoScriptReason : kDefenceChallengeReason);
    return false;
  }
  unsigned char client[kSpamKeySize];
  spamstate_client_key(lib_mygetenv("REMOTE_ADDR"), client);
  SpamInfo info;
  const SpamState s = st.used.use(cfg, id, client, expires, now, kSpamRecord, &info, why);
  switch (s) {
    case kSpamOk: return true;
    case kSpamOver:
      lprintf(r->cause, kReasonSize - 1, "challenge: already used");
      refuse(r, 403, kDefenceChallengeReason);
      return false;
    case kSpamFull:
      lprintf(r->cause, kReasonSize - 1, "challenge: used-challenge list full");
      emsg("%s\n", r->cause);
      refuse(r, 403, kDefenceChallengeReason);
      return false;
    case kSpamBusy:
      imsg("defence: used-challenge list (%s) busy, post let through\n", st.used.where(cfg).c_str());
      return true;
    case kSpamError: emsg("defence: %s, post let through\n", why); return true;
  }
  return true;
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
      const long long minutes = (info.retry_after + 59) / 60;
      lprintf(r->reason, kReasonSize - 1, DEFENCE_RATE_REASON, static_cast<int>(minutes < 1 ? 1 : minutes));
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
  if (check_origin(cfg, r) && check_challenge(cfg, r) && check_rate(cfg, r)) check_honeypot(cfg, r);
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
