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
#include "emsg.h"
#include "lib.h"
#include "lprintf.h"
#include "myini.h"
#include "sini.h"
#include "spamstate.h"

namespace {

constexpr long long kSecondsMax = 31536000;  // a year: the longest window taken
constexpr long long kExpireDefault = 600;
constexpr long long kExpireMax = 86400;
constexpr long long kMaxDefault = 100000;
constexpr long long kMaxMax = 1000000000;

/// setting - a setting's value without the blanks and tabs around it
/// (sini keeps them, and "yes " or "website " would otherwise not match).
std::string_view setting(int idx) {
  std::string_view v = sini_get(idx);
  const size_t b = v.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const size_t e = v.find_last_not_of(" \t");
  return v.substr(b, e - b + 1);
}

bool is_yes(std::string_view v) {
  return v.size() == 3 && (v[0] | 0x20) == 'y' && (v[1] | 0x20) == 'e' && (v[2] | 0x20) == 's';
}

/// number - a plain decimal number of at most 10 digits, or -1.
long long number(std::string_view v) {
  if (v.empty() || v.size() > 10 || v.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  long long n = 0;
  for (char c : v) n = n * 10 + (c - '0');
  return n;
}

/// limit - "N/SECONDS" of a setting; n 0 when the setting is empty; false
/// when it is given but not valid.
bool limit(int idx, SpamLimit *l) {
  *l = SpamLimit{};
  std::string_view v = setting(idx);
  if (v.empty()) return true;
  const size_t slash = v.find('/');
  if (slash == std::string_view::npos) return false;
  const long long n = number(v.substr(0, slash));
  const long long s = number(v.substr(slash + 1));
  if (n < 1 || n > kSpamRateMax || s < 1 || s > kSecondsMax) return false;
  l->n = n;
  l->seconds = s;
  return true;
}

long long setting_or(int idx, long long dflt) {
  std::string_view v = setting(idx);
  return v.empty() ? dflt : number(v);
}

/// state_name - <work>/<root>.<ext>; false when the name would be cut.
bool state_name(const char *ext, char *out) {
  const char *work = sini_get(kIniWork);
  if (std::strlen(work) + std::strlen(rootname) + std::strlen(ext) + 2 > kReasonSize - 2) return false;
  lprintf(out, kReasonSize - 1, "%s/%s.%s", work, rootname, ext);
  return true;
}

/// lower - ASCII lower case of a view.
std::string lower(std::string_view v) {
  std::string s(v);
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

/// origin_of - scheme://host[:port] of an origin or URL text, in lower case,
/// without a default port (80 for http, 443 for https), a path, a query or
/// a user name: the form a browser sends in Origin. Text without "://" is
/// returned in lower case as it is ("null").
std::string origin_of(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return lower(url);
  std::string scheme = lower(url.substr(0, sep));
  std::string_view auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  const size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string host = lower(auth);
  if (scheme == "http" && host.ends_with(":80")) host.resize(host.size() - 3);
  if (scheme == "https" && host.ends_with(":443")) host.resize(host.size() - 4);
  return scheme + "://" + host;
}

/// origin_listed - whether `origin` is one of the `origins` setting's
/// entries (blanks, commas or tabs between them; "*" lists every site).
bool origin_listed(const std::string &origin) {
  std::string_view list = sini_get(kIniOrigins);
  while (!list.empty()) {
    const size_t b = list.find_first_not_of(" ,\t");
    if (b == std::string_view::npos) break;
    list.remove_prefix(b);
    const size_t e = list.find_first_of(" ,\t");
    std::string_view entry = list.substr(0, e);
    list.remove_prefix(e == std::string_view::npos ? list.size() : e);
    if (entry == "*" || origin_of(entry) == origin) return true;
  }
  return false;
}

int refuse(DefenceResult *r, int status, const char *reason) {
  r->verdict = kDefenceRefused;
  r->status = status;
  lprintf(r->reason, kReasonSize - 1, "%s", reason);
  return r->verdict;
}

/// check_origin - 1 when the post may go on; else fills r.
bool check_origin(DefenceResult *r) {
  if (setting(kIniOrigins).empty()) return true;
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
    if (!is_yes(setting(kIniOriginsRequired))) return true;
    lprintf(r->cause, kReasonSize - 1, "origin: neither Origin nor Referer given");
    refuse(r, 403, kDefenceOriginReason);
    return false;
  }
  const std::string o = origin_of(from);
  if (origin_listed(o)) return true;
  lprintf(r->cause, kReasonSize - 1, "origin: %s (%.200s) is not listed", which, o.c_str());
  refuse(r, 403, kDefenceOriginReason);
  return false;
}

bool check_challenge(DefenceResult *r) {
  if (!is_yes(setting(kIniChallenge))) return true;
  char why[kReasonSize];
  char keyname[kReasonSize];
  char usedname[kReasonSize];
  unsigned char key[kAltchaKeySize];
  if (!state_name("key", keyname) || !state_name("used", usedname)) {
    lprintf(r->cause, kReasonSize - 1, "challenge: work directory name too long");
    emsg("%s\n", r->cause);
    refuse(r, 403, kDefenceChallengeReason);
    return false;
  }
  if (!altcha_key(keyname, key, why)) {
    lprintf(r->cause, kReasonSize - 1, "challenge: %s", why);
    emsg("%s\n", r->cause);
    refuse(r, 403, kDefenceChallengeReason);
    return false;
  }
  unsigned char id[kAltchaIdSize];
  long long expires = 0;
  const long long now = std::time(nullptr);
  const long long life = setting_or(kIniChallengeExpire, kExpireDefault);
  if (!altcha_verify(key, cgi_get("altcha"), now, life, id, &expires, why)) {
    lprintf(r->cause, kReasonSize - 1, "challenge: %s", why);
    refuse(r, 403, kDefenceChallengeReason);
    return false;
  }
  SpamLimit per;
  SpamLimit total;
  limit(kIniRateLimit, &per);
  limit(kIniRateLimitTotal, &total);
  unsigned char client[kSpamKeySize];
  spamstate_client_key(lib_mygetenv("REMOTE_ADDR"), client);
  SpamInfo info;
  const SpamState s = spamstate_use(usedname, spamstate_used_slots(per, total, life), id, client, expires, now,
                                    kSpamRecord, &info, why);
  if (info.rebuilt) imsg("defence: used-challenge list (%s) made afresh\n", usedname);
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
      imsg("defence: used-challenge list (%s) busy, post let through\n", usedname);
      return true;
    case kSpamError:
      emsg("defence: %s, post let through\n", why);
      return true;
  }
  return true;
}

bool check_rate(DefenceResult *r) {
  SpamLimit per;
  SpamLimit total;
  limit(kIniRateLimit, &per);
  limit(kIniRateLimitTotal, &total);
  if (per.n == 0 && total.n == 0) return true;
  char name[kReasonSize];
  if (!state_name("rate", name)) {
    emsg("defence: rate file name too long, post let through\n");
    return true;
  }
  unsigned char key[kSpamKeySize];
  const char *addr = lib_mygetenv("REMOTE_ADDR");
  spamstate_client_key(addr, key);
  SpamInfo info;
  char why[kReasonSize];
  const SpamState s = spamstate_rate(name, key, per, total, std::time(nullptr), &info, why);
  if (info.rebuilt) imsg("defence: rate file (%s) made afresh\n", name);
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
    case kSpamBusy:
      imsg("defence: rate file (%s) busy, post let through\n", name);
      return true;
    case kSpamError:
      emsg("defence: %s, post let through\n", why);
      return true;
    default: return true;
  }
}

bool check_honeypot(DefenceResult *r) {
  std::string_view name = setting(kIniHoneypot);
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
  lprintf(r->cause, kReasonSize - 1, "honeypot: field %.*s missing", static_cast<int>(name.size() > 100 ? 100 : name.size()),
          name.data());
  return false;
}

}  // namespace

int defence_settings_ok(char *reason) {
  struct {
    int idx;
    const char *name;
  } limits[] = {{kIniRateLimit, "rate_limit"}, {kIniRateLimitTotal, "rate_limit_total"}};
  for (const auto &l : limits) {
    SpamLimit x;
    if (!limit(l.idx, &x)) {
      lprintf(reason, kReasonSize - 1, "Setting %s (%.100s) is not valid: N/SECONDS with N 1..%d, SECONDS 1..%lld",
              l.name, sini_get(l.idx), kSpamRateMax, kSecondsMax);
      return 0;
    }
  }
  const long long mx = setting_or(kIniChallengeMax, kMaxDefault);
  if (mx < 1 || mx > kMaxMax) {
    lprintf(reason, kReasonSize - 1, "Setting challenge_max (%.100s) is not valid: a number 1..%lld",
            sini_get(kIniChallengeMax), kMaxMax);
    return 0;
  }
  const long long ex = setting_or(kIniChallengeExpire, kExpireDefault);
  if (ex < 1 || ex > kExpireMax) {
    lprintf(reason, kReasonSize - 1, "Setting challenge_expire (%.100s) is not valid: seconds 1..%lld",
            sini_get(kIniChallengeExpire), kExpireMax);
    return 0;
  }
  return 1;
}

int defence_check(DefenceResult *r) {
  *r = DefenceResult{};
  if (check_origin(r) && check_challenge(r) && check_rate(r)) check_honeypot(r);
  return r->verdict;
}

int defence_challenge_request() {
  if (!is_yes(setting(kIniChallenge))) return 0;
  if (std::strcmp(lib_mygetenv("REQUEST_METHOD"), "GET") != 0) return 0;
  std::string_view q = lib_mygetenv("QUERY_STRING");
  q = q.substr(0, q.find('&'));
  return q == "challenge" || q.starts_with("challenge=") ? 1 : 0;
}

int defence_challenge(char *json, char *reason) {
  char keyname[kReasonSize];
  if (!state_name("key", keyname)) {
    lprintf(reason, kReasonSize - 1, "challenge: work directory name too long");
    return 0;
  }
  unsigned char key[kAltchaKeySize];
  if (!altcha_key(keyname, key, reason)) return 0;
  const long long expires = std::time(nullptr) + setting_or(kIniChallengeExpire, kExpireDefault);
  static_assert(kDefenceJsonSize >= kAltchaJsonSize);
  return altcha_challenge(key, expires, static_cast<long>(setting_or(kIniChallengeMax, kMaxDefault)), json, reason);
}
