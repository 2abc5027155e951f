// config - the settings of one run; see config.h.
#include "config.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "mime.h"
#include "safelib.h"
#include "sini.h"
#include "smail.h"
#include "tpl.h"
#include "webhook.h"

namespace {

constexpr long long kMinute = 60;
constexpr long long kHour = 60 * kMinute;
constexpr long long kDay = 24 * kHour;
/// The longest window of a rate setting.
constexpr long long kRateWindowMax = 365 * kDay;
/// A name under work holds at most this many characters (the program's
/// text buffers, less the terminator and one for lprintf's limit).
constexpr size_t kNameMax = kTextSize - 2;
/// How much of a value a problem quotes.
constexpr size_t kQuoted = 100;

/// One row of the table: what config_settings shows, and the member the
/// value goes to (exactly one of the pointers is set, by the row's kind).
struct Row {
  ConfigSetting s;
  std::string Config::*text = nullptr;
  std::vector<std::string> Config::*list = nullptr;
  bool Config::*flag = nullptr;
  long long Config::*number = nullptr;
  ConfigRate Config::*rate = nullptr;
  int Config::*choice = nullptr;
};

constexpr Row row(const char *kw, ConfigKind k, const char *dflt, long long min = 0, long long max = 0,
                  const char *words = nullptr) {
  return Row{{kw, k, dflt, min, max, words, false}};
}
/// repeated - a row whose keyword is a list of lines: its member is a list
/// with one entry per line (interpret_line adds the line's value).
constexpr Row repeated(Row r) {
  r.s.repeat = true;
  return r;
}
constexpr Row text(const char *kw, std::string Config::*m) {
  Row r = row(kw, ConfigKind::kText, "");
  r.text = m;
  return r;
}
constexpr Row work(const char *kw, std::string Config::*m) {
  Row r = row(kw, ConfigKind::kWork, "");
  r.text = m;
  return r;
}
constexpr Row url(const char *kw, std::string Config::*m) {
  Row r = row(kw, ConfigKind::kUrl, "");
  r.text = m;
  return r;
}
constexpr Row names(const char *kw, std::vector<std::string> Config::*m) {
  Row r = row(kw, ConfigKind::kNames, "");
  r.list = m;
  return r;
}
constexpr Row addresses(const char *kw, std::vector<std::string> Config::*m) {
  Row r = row(kw, ConfigKind::kAddresses, "");
  r.list = m;
  return r;
}
constexpr Row origins(const char *kw, std::vector<std::string> Config::*m) {
  Row r = row(kw, ConfigKind::kOrigins, "");
  r.list = m;
  return r;
}
constexpr Row yes_no(const char *kw, bool Config::*m, const char *dflt) {
  Row r = row(kw, ConfigKind::kYesNo, dflt);
  r.flag = m;
  return r;
}
constexpr Row number(const char *kw, long long Config::*m, const char *dflt, long long min, long long max) {
  Row r = row(kw, ConfigKind::kNumber, dflt, min, max);
  r.number = m;
  return r;
}
constexpr Row duration(const char *kw, long long Config::*m, const char *dflt, long long min, long long max) {
  Row r = row(kw, ConfigKind::kDuration, dflt, min, max);
  r.number = m;
  return r;
}
constexpr Row size(const char *kw, long long Config::*m, const char *dflt, long long min, long long max) {
  Row r = row(kw, ConfigKind::kSize, dflt, min, max);
  r.number = m;
  return r;
}
constexpr Row rate(const char *kw, ConfigRate Config::*m) {
  Row r = row(kw, ConfigKind::kRate, "");
  r.rate = m;
  return r;
}
constexpr Row webhook(const char *kw, std::vector<std::string> Config::*m) {
  Row r = row(kw, ConfigKind::kWebhook, "");
  r.list = m;
  return r;
}
/// A choice stores the position of the word in `words`.
constexpr Row choice(const char *kw, int Config::*m, const char *dflt, const char *words) {
  Row r = row(kw, ConfigKind::kChoice, dflt, 0, 0, words);
  r.choice = m;
  return r;
}

static_assert(kSmailTlsNone == 0 && kSmailStartTls == 1 && kSmailTlsImplicit == 2,
              "smtp_tls stores the position of its word");
static_assert(kDeliverNow == 0 && kDeliverAfter == 1, "deliver stores the position of its word");
static_assert(kWebhookJson == 0 && kWebhookSlack == 1 && kWebhookDiscord == 2 && kWebhookMatrix == 3,
              "webhook_format stores the position of its word");

// The settings, one row each, in keyword-index order (the kIni* positions
// of config.h). A new keyword is a row at the end and a member of Config.
constexpr Row kRows[] = {
    work("work", &Config::work),
    names("store_fields", &Config::store_fields),
    addresses("to", &Config::to),
    addresses("cc", &Config::cc),
    text("bounce", &Config::bounce),
    text("from_field", &Config::from_field),
    text("subject", &Config::subject),
    names("required", &Config::required),
    text("host", &Config::host),
    size("max_body", &Config::max_body, "1048576", 1, 2147483647),
    origins("origins", &Config::origins),
    url("redirect_sent", &Config::redirect_sent),
    url("redirect_failed", &Config::redirect_failed),
    text("honeypot", &Config::honeypot),
    yes_no("origins_required", &Config::origins_required, "no"),
    rate("rate_limit", &Config::rate_limit),
    rate("rate_limit_total", &Config::rate_limit_total),
    yes_no("challenge", &Config::challenge, "no"),
    number("challenge_max", &Config::challenge_max, "100000", 1, 1000000000),
    duration("challenge_expire", &Config::challenge_expire, "600", 1, kDay),
    duration("smtp_timeout", &Config::smtp_timeout, "30", 1, kDay),
    yes_no("show_details", &Config::show_details, "no"),
    text("sender", &Config::sender),
    text("helo", &Config::helo),
    choice("smtp_tls", &Config::smtp_tls, "none", "none starttls tls"),
    text("smtp_ca_file", &Config::smtp_ca_file),
    text("smtp_user", &Config::smtp_user),
    text("smtp_password_file", &Config::smtp_password_file),
    yes_no("queue", &Config::queue, "no"),
    duration("queue_max_age", &Config::queue_max_age, "5d", 0, 36500 * kDay),
    choice("deliver", &Config::deliver, "now", "now after"),
    repeated(webhook("webhook", &Config::webhooks)),
    text("webhook_secret_file", &Config::webhook_secret_file),
    text("webhook_allow_private", &Config::webhook_allow_private),
    yes_no("webhook_insecure", &Config::webhook_insecure, "no"),
    choice("webhook_format", &Config::webhook_format, "json", "json slack discord matrix"),
    text("webhook_ca_file", &Config::webhook_ca_file),
    duration("webhook_timeout", &Config::webhook_timeout, "15s", 1, 10 * kMinute),
};
constexpr size_t kCount = std::size(kRows);

template <size_t N>
constexpr std::array<const char *, N + 1> keywords_of(const Row (&rows)[N]) {
  std::array<const char *, N + 1> k{};
  for (size_t i = 0; i < N; ++i) k[i] = rows[i].s.keyword;
  k[N] = nullptr;
  return k;
}
template <size_t N>
constexpr std::array<ConfigSetting, N> settings_of(const Row (&rows)[N]) {
  std::array<ConfigSetting, N> s{};
  for (size_t i = 0; i < N; ++i) s[i] = rows[i].s;
  return s;
}
constexpr auto kKeywords = keywords_of(kRows);
constexpr auto kSettings = settings_of(kRows);

/// The run's configuration (config_use).
const Config *current = nullptr;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view v) {
  std::string s(v);
  for (char &c : s) c = lower(c);
  return s;
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

/// digits - the digits-only number v (at most 18 digits, so it can't
/// overflow), or -1.
long long digits(std::string_view v) {
  if (v.empty() || v.size() > 18) return -1;
  long long n = 0;
  for (char c : v) {
    if (!is_digit(c)) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

/// scaled - digits followed by one unit letter of `units` (each worth the
/// matching entry of `scale`), or digits alone (worth 1); -1 when v is not
/// so or the product passes max.
long long scaled(std::string_view v, std::string_view units, const long long *scale, long long max) {
  long long unit = 1;
  if (!v.empty() && !is_digit(v.back())) {
    const size_t u = units.find(lower(v.back()));
    if (u == std::string_view::npos) return -1;
    unit = scale[u];
    v.remove_suffix(1);
  }
  const long long n = digits(v);
  if (n < 0 || n > max / unit) return -1;
  return n * unit;
}

/// choice_index - the position of v among the blank-separated words, or -1.
int choice_index(std::string_view words, std::string_view v) {
  int i = 0;
  while (!words.empty()) {
    const size_t e = words.find(' ');
    if (ieq(words.substr(0, e), v)) return i;
    if (e == std::string_view::npos) break;
    words.remove_prefix(e + 1);
    ++i;
  }
  return -1;
}

/// The words of a choice as a reason writes them: "a, b or c".
std::string choice_list(std::string_view words) {
  std::string out;
  size_t n = 0;
  for (std::string_view w = words; !w.empty(); ++n) {
    const size_t e = w.find(' ');
    w = e == std::string_view::npos ? std::string_view() : w.substr(e + 1);
  }
  size_t i = 0;
  while (!words.empty()) {
    const size_t e = words.find(' ');
    if (i > 0) out += i + 1 == n ? " or " : ", ";
    out.append(words.substr(0, e));
    words = e == std::string_view::npos ? std::string_view() : words.substr(e + 1);
    ++i;
  }
  return out;
}

/// allowed - what a row's value may be, as a problem states it.
std::string allowed(const ConfigSetting &s) {
  switch (s.kind) {
    case ConfigKind::kText:
    case ConfigKind::kNames: return "any text";
    case ConfigKind::kWork: return "a directory of at most " + std::to_string(kTplDirMax) + " characters";
    case ConfigKind::kYesNo: return "yes or no (also true/false, on/off, 1/0)";
    case ConfigKind::kNumber: return "a whole number from " + std::to_string(s.min) + " to " + std::to_string(s.max);
    case ConfigKind::kDuration:
      return "a duration from " + config_duration_text(s.min) + " to " + config_duration_text(s.max) +
             " (90, 30s, 15m, 12h)";
    case ConfigKind::kSize:
      return "a size from " + std::to_string(s.min) + " to " + std::to_string(s.max) +
             " bytes (1048576, 512K, 10M, 1G)";
    case ConfigKind::kRate:
      return "N/TIME with N from 1 to " + std::to_string(kConfigRateMax) + " and TIME a duration from 1s to " +
             config_duration_text(kRateWindowMax) + " (5/3600, 5/1h)";
    case ConfigKind::kAddresses: return "e-mail addresses separated by commas (owner@example.org, sales@example.org)";
    case ConfigKind::kUrl: return "an absolute http(s) URL or a path on this site (/thanks.html)";
    case ConfigKind::kOrigins:
      return "origins separated by blanks or commas (https://shop.example, http://localhost:8080), * or null";
    case ConfigKind::kChoice: return choice_list(s.words);
    case ConfigKind::kWebhook:
      return "an https:// URL (http:// for a receiver on this machine), without a user name or a fragment";
  }
  return "";
}

/// quoted_url - a webhook URL as a problem may quote it: the scheme and
/// the host only, since the path and query of a chat service's URL are its
/// password (and a problem goes to the log and the terminal).
std::string quoted_url(std::string_view v) {
  const size_t sep = v.find("://");
  if (sep == std::string_view::npos) return std::string(v.substr(0, kQuoted));
  const size_t end = v.find_first_of("/?#", sep + 3);
  if (end == std::string_view::npos) return std::string(v.substr(0, kQuoted));
  return std::string(v.substr(0, std::min(end, kQuoted))) + "/...";
}

std::string problem(const char *keyword, std::string_view value, const std::string &what) {
  return std::string("Setting ") + keyword + " (" + std::string(value.substr(0, kQuoted)) + ") is not valid: " + what;
}

/// interpret - v (trimmed, not empty) into the row's member; false when it
/// does not fit, with a detail for the problem in *why (or nothing).
bool interpret(const Row &r, std::string_view v, Config *c, std::string *why) {
  const ConfigSetting &s = r.s;
  switch (s.kind) {
    case ConfigKind::kText:
    case ConfigKind::kWork: c->*r.text = std::string(v); return true;
    case ConfigKind::kUrl:
      if (!config_url(v)) return false;
      c->*r.text = std::string(v);
      return true;
    case ConfigKind::kNames: c->*r.list = config_names(v); return true;
    case ConfigKind::kAddresses: {
      std::vector<std::string> list;
      if (!config_addresses(v, &list, why)) return false;
      c->*r.list = std::move(list);
      return true;
    }
    case ConfigKind::kOrigins: {
      std::vector<std::string> list;
      if (!config_origins(v, &list, why)) return false;
      c->*r.list = std::move(list);
      return true;
    }
    case ConfigKind::kYesNo: return config_yes_no(v, &(c->*r.flag));
    case ConfigKind::kNumber: return config_number(v, s.min, s.max, &(c->*r.number));
    case ConfigKind::kDuration: return config_duration(v, s.min, s.max, &(c->*r.number));
    case ConfigKind::kSize: return config_size(v, s.min, s.max, &(c->*r.number));
    case ConfigKind::kRate: return config_rate(v, &(c->*r.rate));
    case ConfigKind::kChoice: {
      const int i = choice_index(s.words, v);
      if (i < 0) return false;
      c->*r.choice = i;
      return true;
    }
    case ConfigKind::kWebhook:
      if (!config_webhook_url(v, why)) return false;
      c->*r.list = {std::string(v)};
      return true;
  }
  return false;
}

/// fits - whether v (trimmed, not empty) fits the kind's rule, stored
/// nowhere; a detail for the problem in *why (or nothing).
bool fits(const ConfigSetting &s, std::string_view v, std::string *why) {
  std::vector<std::string> list;
  long long n = 0;
  bool b = false;
  ConfigRate rt;
  switch (s.kind) {
    case ConfigKind::kText:
    case ConfigKind::kWork:
    case ConfigKind::kNames: return true;
    case ConfigKind::kUrl: return config_url(v);
    case ConfigKind::kAddresses: return config_addresses(v, &list, why);
    case ConfigKind::kOrigins: return config_origins(v, &list, why);
    case ConfigKind::kYesNo: return config_yes_no(v, &b);
    case ConfigKind::kNumber: return config_number(v, s.min, s.max, &n);
    case ConfigKind::kDuration: return config_duration(v, s.min, s.max, &n);
    case ConfigKind::kSize: return config_size(v, s.min, s.max, &n);
    case ConfigKind::kRate: return config_rate(v, &rt);
    case ConfigKind::kChoice: return choice_index(s.words, v) >= 0;
    case ConfigKind::kWebhook: return config_webhook_url(v, why);
  }
  return false;
}

/// interpret_line - one line of a repeat row: its value (trimmed, not
/// empty), when it fits the kind's rule, added to the row's list as
/// written. False with a detail as interpret.
bool interpret_line(const Row &r, std::string_view v, Config *c, std::string *why) {
  if (!fits(r.s, v, why)) return false;
  (c->*r.list).emplace_back(v);
  return true;
}

/// cross_checks - the rules that join settings; false with each problem
/// appended.
bool cross_checks(const Config &c, std::vector<std::string> *problems) {
  bool ok = true;
  if (c.webhooks.size() > kConfigWebhookMax) {
    problems->push_back("Setting webhook is given on " + std::to_string(c.webhooks.size()) + " lines: at most " +
                        std::to_string(kConfigWebhookMax));
    ok = false;
  }
  if (!c.webhooks.empty() && c.webhook_secret_file.empty()) {
    problems->push_back("Setting webhook needs webhook_secret_file (a file holding the whsec_ secret)");
    ok = false;
  }
  if (!c.webhook_allow_private.empty()) {
    // The list is read by lib/webhook; judged here with a URL of no
    // consequence, so that a mistake shows when the settings are read.
    const Webhook w{"https://example.invalid/", nullptr, nullptr, c.webhook_allow_private.c_str(), 0, 0};
    char reason[kTextSize] = "";
    if (!webhook_check(&w, reason)) {
      problems->push_back(problem("webhook_allow_private", c.webhook_allow_private, reason));
      ok = false;
    }
  }
  return ok;
}

void clear_paths(Config *c) {
  for (std::string *p : {&c->log_file, &c->err_file, &c->rec_file, &c->spam_file, &c->queue_dir, &c->key_file,
                         &c->used_file, &c->rate_file}) {
    p->clear();
  }
}

/// host_ok - the host of an origin entry: a name or IPv4 address of
/// letters, digits, '-', '.' and '_', or an IPv6 address in brackets;
/// then an optional ":port" of 1 to 5 digits.
bool authority_ok(std::string_view a) {
  std::string_view host = a, port;
  if (!a.empty() && a[0] == '[') {
    const size_t close = a.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char ch : a.substr(1, close - 1)) {
      if (!(is_digit(ch) || (lower(ch) >= 'a' && lower(ch) <= 'f') || ch == ':' || ch == '.')) return false;
    }
    host = {};
    a.remove_prefix(close + 1);
    if (!a.empty() && a[0] != ':') return false;
    port = a;
  } else {
    const size_t colon = a.find(':');
    host = a.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : a.substr(colon);
    if (host.empty()) return false;
    for (char ch : host) {
      const char l = lower(ch);
      if (!(is_digit(ch) || (l >= 'a' && l <= 'z') || ch == '-' || ch == '.' || ch == '_')) return false;
    }
  }
  if (port.empty()) return true;
  port.remove_prefix(1);  // the ':'
  return !port.empty() && port.size() <= 5 && digits(port) >= 0;
}

/// origin_entry_ok - "*", "null" or scheme://host[:port] with at most one
/// '/' after it.
bool origin_entry_ok(std::string_view e) {
  if (e == "*" || ieq(e, "null")) return true;
  const size_t sep = e.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const std::string_view scheme = e.substr(0, sep);
  if (!(lower(scheme[0]) >= 'a' && lower(scheme[0]) <= 'z')) return false;
  for (char ch : scheme) {
    const char l = lower(ch);
    if (!((l >= 'a' && l <= 'z') || is_digit(ch) || ch == '+' || ch == '-' || ch == '.')) return false;
  }
  std::string_view rest = e.substr(sep + 3);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return authority_ok(rest);
}

}  // namespace

const char *const *const ini_identifiers = kKeywords.data();

std::span<const ConfigSetting> config_settings() { return kSettings; }

int config_load(const char *root, Config *cfg, std::vector<std::string> *problems) {
  static bool ready = false;
  if (!ready) {
    sini_init(ini_identifiers);
    ready = true;
  }
  const std::string ini = std::string(root) + ".ini";
  char reason[kTextSize] = "";
  const bool read = sini_load(ini.c_str(), reason) == 1;
  if (!read) problems->push_back(reason);
  const int fits = config_from(
      root, [](int i) { return std::string_view(sini_get(i)); }, cfg, problems,
      [](int i) {
        std::vector<std::string_view> lines;
        for (int n = 0; const char *v = sini_get_nth(i, n); ++n) lines.emplace_back(v);
        return lines;
      });
  // A file that could not be read whole names no directory to open
  // anything in.
  if (!read) clear_paths(cfg);
  return read && fits ? 1 : 0;
}

int config_from(const char *root, const std::function<std::string_view(int)> &value, Config *cfg,
                std::vector<std::string> *problems, const std::function<std::vector<std::string_view>(int)> &values) {
  *cfg = Config{};
  cfg->root = root;
  cfg->ini_file = cfg->root + ".ini";
  int ok = 1;
  for (size_t i = 0; i < kCount; ++i) {
    const Row &r = kRows[i];
    if (r.s.repeat) {
      // Each line on its own; a line that does not fit is left out.
      std::vector<std::string_view> lines;
      if (values) {
        lines = values(static_cast<int>(i));
      } else if (!config_trim(value(static_cast<int>(i))).empty()) {
        lines.push_back(value(static_cast<int>(i)));
      }
      for (std::string_view line : lines) {
        const std::string_view raw = config_trim(line);
        if (raw.empty()) continue;
        std::string why;
        if (interpret_line(r, raw, cfg, &why)) continue;
        ok = 0;
        std::string what = allowed(r.s);
        if (!why.empty()) what += "; " + why;
        problems->push_back(problem(r.s.keyword, r.s.kind == ConfigKind::kWebhook ? quoted_url(raw) : raw, what));
      }
      continue;
    }
    const std::string_view raw = config_trim(value(static_cast<int>(i)));
    std::string why;
    if (!raw.empty() && interpret(r, raw, cfg, &why)) continue;
    if (!raw.empty()) {
      ok = 0;
      std::string what = allowed(r.s);
      if (!why.empty()) what += "; " + why;
      problems->push_back(problem(r.s.keyword, raw, what));
    }
    // The defaults are valid by their rule (the unit test holds to it).
    std::string ignored;
    if (*r.s.dflt) interpret(r, r.s.dflt, cfg, &ignored);
  }
  if (!cross_checks(*cfg, problems)) ok = 0;
  std::string why;
  if (!config_paths(cfg, &why)) {
    ok = 0;
    problems->push_back(why);
  }
  return ok;
}

Config config_default(const char *root, const char *work) {
  Config c;
  std::vector<std::string> ignored;
  config_from(
      root, [work](int i) { return i == kIniWork ? std::string_view(work) : std::string_view(); }, &c, &ignored);
  return c;
}

int config_paths(Config *cfg, std::string *why) {
  clear_paths(cfg);
  const std::string &w = cfg->work;
  if (w.size() > static_cast<size_t>(kTplDirMax)) {
    *why = problem("work", w, allowed(kSettings[kIniWork]));
    return 0;
  }
  // ".queue" is the longest ending of a name the program keeps there.
  const std::string base = w + "/" + cfg->root;
  if (base.size() + std::strlen(".queue") > kNameMax) {
    *why = problem("work", w,
                   "the names under it for " + cfg->root.substr(0, kQuoted) + " would be longer than " +
                       std::to_string(kNameMax) + " characters");
    return 0;
  }
  cfg->log_file = base + ".log";
  cfg->err_file = base + ".err";
  cfg->rec_file = base + ".rec";
  cfg->spam_file = base + ".spam";
  cfg->queue_dir = base + ".queue";
  cfg->key_file = base + ".key";
  cfg->used_file = base + ".used";
  cfg->rate_file = base + ".rate";
  return 1;
}

void config_use(const Config *cfg) { current = cfg; }

const Config &config() {
  if (current) return *current;
  // Made once, never freed (like the rest of the process's state).
  static const Config *fallback = [] {
    auto *c = new Config(config_default("", ""));
    clear_paths(c);
    return c;
  }();
  return *fallback;
}

std::string_view config_trim(std::string_view v) {
  const size_t b = v.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const size_t e = v.find_last_not_of(" \t");
  return v.substr(b, e - b + 1);
}

std::vector<std::string> config_names(std::string_view v) {
  std::vector<std::string> out;
  while (!v.empty()) {
    const size_t b = v.find_first_not_of(" ,\t");
    if (b == std::string_view::npos) break;
    v.remove_prefix(b);
    const size_t e = v.find_first_of(" ,\t");
    out.emplace_back(v.substr(0, e));
    v.remove_prefix(e == std::string_view::npos ? v.size() : e);
  }
  return out;
}

bool config_yes_no(std::string_view v, bool *out) {
  for (std::string_view w : {"yes", "true", "on", "1"}) {
    if (ieq(v, w)) {
      *out = true;
      return true;
    }
  }
  for (std::string_view w : {"no", "false", "off", "0"}) {
    if (ieq(v, w)) {
      *out = false;
      return true;
    }
  }
  return false;
}

bool config_number(std::string_view v, long long min, long long max, long long *out) {
  const long long n = digits(v);
  if (n < min || n > max || n < 0) return false;
  *out = n;
  return true;
}

bool config_duration(std::string_view v, long long min, long long max, long long *out) {
  static constexpr long long kScale[] = {1, kMinute, kHour, kDay};
  const long long n = scaled(v, "smhd", kScale, max);
  if (n < 0 || n < min) return false;
  *out = n;
  return true;
}

bool config_size(std::string_view v, long long min, long long max, long long *out) {
  static constexpr long long kScale[] = {1LL << 10, 1LL << 20, 1LL << 30};
  const long long n = scaled(v, "kmg", kScale, max);
  if (n < 0 || n < min) return false;
  *out = n;
  return true;
}

bool config_rate(std::string_view v, ConfigRate *out) {
  const size_t slash = v.find('/');
  if (slash == std::string_view::npos) return false;
  ConfigRate r;
  if (!config_number(config_trim(v.substr(0, slash)), 1, kConfigRateMax, &r.n) ||
      !config_duration(config_trim(v.substr(slash + 1)), 1, kRateWindowMax, &r.seconds)) {
    return false;
  }
  *out = r;
  return true;
}

bool config_addresses(std::string_view v, std::vector<std::string> *out, std::string *why) {
  std::vector<std::string> list;
  while (true) {
    const size_t comma = v.find(',');
    const std::string a(config_trim(v.substr(0, comma)));
    if (a.find_first_of("\r\n") != std::string::npos) {
      *why = "an address holds a line break";
      return false;
    }
    if (!a.empty()) {
      if (!mime_address_ok(a.c_str())) {
        *why = a.substr(0, kQuoted) + " is not an address";
        return false;
      }
      list.push_back(a);
    }
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  *out = std::move(list);
  return true;
}

bool config_url(std::string_view u) {
  for (unsigned char c : u) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    if (u.size() >= scheme.size() && ieq(u.substr(0, scheme.size()), scheme)) {
      const std::string_view rest = u.substr(scheme.size());
      return !rest.empty() && rest[0] != '/' && rest[0] != '\\' && rest[0] != '?' && rest[0] != '#';
    }
  }
  return !u.empty() && u[0] == '/' && (u.size() == 1 || (u[1] != '/' && u[1] != '\\'));
}

std::string config_origin_of(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return lowered(url);
  const std::string scheme = lowered(url.substr(0, sep));
  std::string_view auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  const size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string host = lowered(auth);
  if (scheme == "http" && host.ends_with(":80")) host.resize(host.size() - 3);
  if (scheme == "https" && host.ends_with(":443")) host.resize(host.size() - 4);
  return scheme + "://" + host;
}

bool config_origins(std::string_view v, std::vector<std::string> *out, std::string *why) {
  std::vector<std::string> list;
  for (const std::string &e : config_names(v)) {
    if (!origin_entry_ok(e)) {
      *why = e.substr(0, kQuoted) + " is not an origin";
      return false;
    }
    list.push_back(e == "*" ? e : config_origin_of(e));
  }
  *out = std::move(list);
  return true;
}

bool config_origin_listed(const std::vector<std::string> &origins, std::string_view given) {
  if (given.empty()) return false;
  const std::string o = config_origin_of(given);
  for (const std::string &e : origins) {
    if (e == "*" || e == o) return true;
  }
  return false;
}

bool config_webhook_url(std::string_view v, std::string *why) {
  const std::string url(v);
  const Webhook w{url.c_str(), nullptr, nullptr, nullptr, 0, 0};
  char reason[kTextSize] = "";
  if (webhook_check(&w, reason)) return true;
  *why = reason;
  return false;
}

std::string config_duration_text(long long s) {
  if (s == 0) return "0s";
  if (s % kDay == 0) return std::to_string(s / kDay) + "d";
  if (s % kHour == 0) return std::to_string(s / kHour) + "h";
  if (s % kMinute == 0) return std::to_string(s / kMinute) + "m";
  return std::to_string(s) + "s";
}
