// config - the settings of one run; see config.h.
#include "config.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "filetype.h"
#include "mime.h"
#include "record.h"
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
/// The largest body, and so the largest uploads total.
constexpr long long kBodyMax = 2147483647;
/// The most files a mail may carry: their base64 (4/3) and the text stay
/// well within the 64 MiB of a queued message (mqueue), and far beyond
/// what mail servers take (Postfix 10 MB, most providers 20 to 35 MB).
constexpr long long kMailFilesMax = 32LL << 20;
/// The room left for the text fields beside the files when uploads set
/// the body limit.
constexpr long long kTextRoom = 1LL << 20;
/// The record's own word for a line of an uploaded file, which no stored
/// field may be called.
/// The longest name of an uploaded file the program makes ("<reference>-
/// <n>[-<k>].<ext>") under its directory's name.
constexpr size_t kStoredNameMax = 64;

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
  ConfigUploads Config::*uploads = nullptr;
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
constexpr Row text(const char *kw, std::string Config::*m, const char *dflt = "") {
  Row r = row(kw, ConfigKind::kText, dflt);
  r.text = m;
  return r;
}
constexpr Row template_name(const char *kw, std::string Config::*m) {
  Row r = row(kw, ConfigKind::kTemplate, "");
  r.text = m;
  return r;
}
constexpr Row route(const char *kw, std::vector<std::string> Config::*m) {
  Row r = row(kw, ConfigKind::kRoute, "");
  r.list = m;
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

constexpr Row uploads(const char *kw, ConfigUploads Config::*m) {
  Row r = row(kw, ConfigKind::kUploads, "");
  r.uploads = m;
  return r;
}
constexpr Row file_types(const char *kw, std::vector<std::string> Config::*m, const char *dflt) {
  Row r = row(kw, ConfigKind::kFileTypes, dflt);
  r.list = m;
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
    text("database", &Config::database),
    text("database_password_file", &Config::database_password_file),
    duration("database_timeout", &Config::database_timeout, "5s", 1, kHour),
    template_name("mail_template", &Config::mail_template),
    repeated(route("route", &Config::routes)),
    template_name("confirm_template", &Config::confirm_template),
    text("confirm_subject", &Config::confirm_subject, "We received your message"),
    number("confirm_limit", &Config::confirm_limit, "3", 1, 100),
    uploads("uploads", &Config::uploads),
    file_types("upload_types", &Config::upload_types, "pdf,jpg,jpeg,png,gif,webp,txt,docx,xlsx,odt"),
    size("upload_mail_max", &Config::upload_mail_max, "10M", 0, kMailFilesMax),
    template_name("mail_html", &Config::mail_html),
    duration("retain", &Config::retain, "", 1, 36500 * kDay),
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

/// Whether this program has the database store (the build defines
/// PV_DATABASE when it links it).
#ifdef PV_DATABASE
constexpr bool kDatabaseBuilt = true;
#else
constexpr bool kDatabaseBuilt = false;
#endif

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
    case ConfigKind::kTemplate: return "a file name in the work directory (mail.txt)";
    case ConfigKind::kRoute: return "FIELD VALUE ADDRESS[,ADDRESS] (topic Sales sales@example.org)";
    case ConfigKind::kUploads:
      return "COUNT PER_FILE TOTAL: at most COUNT files (1 to " + std::to_string(kConfigUploadsMax) +
             ") a post, each at most PER_FILE and together at most TOTAL (sizes such as 10M; PER_FILE at most "
             "TOTAL): 3 10M 25M";
    case ConfigKind::kFileTypes:
      return std::string("file extensions separated by blanks or commas, each one of ") + filetype_names();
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
    case ConfigKind::kTemplate:
      if (!config_template(v)) return false;
      c->*r.text = std::string(v);
      return true;
    case ConfigKind::kRoute: {
      // A route is a list of lines (repeat row): one line alone is a list
      // of one.
      ConfigRoute route;
      if (!config_route(v, &route, why)) return false;
      c->*r.list = {std::string(v)};
      return true;
    }
    case ConfigKind::kUploads: return config_uploads(v, &(c->*r.uploads), why);
    case ConfigKind::kFileTypes: {
      std::vector<std::string> list;
      if (!config_file_types(v, &list, why)) return false;
      c->*r.list = std::move(list);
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
  ConfigUploads up;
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
    case ConfigKind::kTemplate: return config_template(v);
    case ConfigKind::kRoute: {
      ConfigRoute route;
      return config_route(v, &route, why);
    }
    case ConfigKind::kUploads: return config_uploads(v, &up, why);
    case ConfigKind::kFileTypes: return config_file_types(v, &list, why);
    case ConfigKind::kWebhook: return config_webhook_url(v, why);
  }
  return false;
}

/// together - the problems of settings that only work together, after
/// every row was read.
bool together(const Config &c, std::vector<std::string> *problems) {
  bool ok = true;
  if (!c.confirm_template.empty()) {
    if (c.from_field.empty()) {
      problems->push_back(problem("confirm_template", c.confirm_template,
                                  "it needs from_field, the field that holds the visitor's address"));
      ok = false;
    }
    if (c.sender.empty() && c.bounce.empty()) {
      problems->push_back(
          problem("confirm_template", c.confirm_template, "it needs sender (or bounce), the confirmation's From"));
      ok = false;
    }
  }
  for (const std::string &n : c.store_fields) {
    if (record_own_name(n)) {
      problems->push_back(problem("store_fields", n, n + " is a line the record writes itself"));
      ok = false;
    }
  }
  return ok;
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
                         &c->used_file, &c->rate_file, &c->confirm_file, &c->files_dir, &c->spam_files_dir}) {
    p->clear();
  }
}

/// between - a body limit that lets the uploads in (config.h, PROBLEMS).
/// `max_body_raw` is max_body's text as set.
void between(Config *c, std::string_view max_body_raw, std::vector<std::string> *problems, int *ok) {
  if (c->uploads.count == 0) return;
  if (config_trim(max_body_raw).empty()) {
    c->max_body = std::min(kBodyMax, std::max(c->max_body, c->uploads.total + kTextRoom));
  } else if (c->max_body < c->uploads.total) {
    *ok = 0;
    problems->push_back(problem("max_body", config_trim(max_body_raw),
                                "at least the uploads total (" + std::to_string(c->uploads.total) +
                                    " bytes), or not set: it then takes the files and 1M of text"));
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
  // The connection string may carry a password: no problem quotes it.
  if (!cfg->database.empty() && !kDatabaseBuilt) {
    ok = 0;
    problems->push_back(
        "Setting database is not usable: this program was built without the database store "
        "(build it with POSTVANE_DATABASE, as the release-db preset does)");
  }
  if (!together(*cfg, problems)) ok = 0;
  between(cfg, value(kIniMaxBody), problems, &ok);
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
  // ".confirm" is the longest ending of a name the program keeps there; with
  // uploads on, a stored file's name under ".spam.files/".
  const std::string base = w + "/" + cfg->root;
  const size_t longest =
      cfg->uploads.count > 0 ? std::strlen(".spam.files/") + kStoredNameMax : std::strlen(".confirm");
  if (base.size() + longest > kNameMax) {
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
  cfg->confirm_file = base + ".confirm";
  cfg->files_dir = base + ".files";
  cfg->spam_files_dir = base + ".spam.files";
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

bool config_template(std::string_view v) {
  if (v.empty() || v.size() > static_cast<size_t>(kTplDirMax) || v[0] == '/') return false;
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // No part may climb out of the work directory.
  for (std::string_view rest = v; !rest.empty();) {
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return true;
}

bool config_route(std::string_view v, ConfigRoute *out, std::string *why) {
  v = config_trim(v);
  const size_t fe = v.find_first_of(" \t");
  if (fe == std::string_view::npos) {
    *why = "no value and no address";
    return false;
  }
  ConfigRoute r;
  r.field = std::string(v.substr(0, fe));
  const std::string_view rest = config_trim(v.substr(fe));
  // The words of the rest, by their place in it.
  std::vector<std::pair<size_t, size_t>> words;  // start, length
  for (size_t at = 0; at < rest.size();) {
    const size_t b = rest.find_first_not_of(" \t", at);
    if (b == std::string_view::npos) break;
    size_t e = rest.find_first_of(" \t", b);
    if (e == std::string_view::npos) e = rest.size();
    words.emplace_back(b, e - b);
    at = e;
  }
  if (words.size() < 2) {
    *why = words.empty() ? "no value and no address" : "a value and an address are needed";
    return false;
  }
  // The address list: the last word, and the words before it that a comma
  // joins to it ("a@x, b@y"), leaving at least one word for the value.
  size_t first = words.size() - 1;
  while (first > 1) {
    const std::string_view before = rest.substr(words[first - 1].first, words[first - 1].second);
    if (before.back() != ',' && rest[words[first].first] != ',') break;
    --first;
  }
  std::string_view value = config_trim(rest.substr(0, words[first].first));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (value.empty()) {
    *why = "no value";
    return false;
  }
  r.value = std::string(value);
  if (!config_addresses(rest.substr(words[first].first), &r.to, why)) return false;
  if (r.to.empty()) {
    *why = "no address";
    return false;
  }
  *out = std::move(r);
  return true;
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

bool config_uploads(std::string_view v, ConfigUploads *out, std::string *why) {
  std::vector<std::string_view> words;
  while (!v.empty()) {
    const size_t b = v.find_first_not_of(" \t");
    if (b == std::string_view::npos) break;
    v.remove_prefix(b);
    const size_t e = v.find_first_of(" \t");
    words.push_back(v.substr(0, e));
    v.remove_prefix(e == std::string_view::npos ? v.size() : e);
  }
  if (words.size() != 3) {
    *why = "three values are needed";
    return false;
  }
  ConfigUploads u;
  if (!config_number(words[0], 1, kConfigUploadsMax, &u.count)) {
    *why = "the count (" + std::string(words[0].substr(0, kQuoted)) + ") is not from 1 to " +
           std::to_string(kConfigUploadsMax);
    return false;
  }
  if (!config_size(words[1], 1, kBodyMax, &u.per_file) || !config_size(words[2], 1, kBodyMax, &u.total)) {
    *why = "a size is not from 1 to " + std::to_string(kBodyMax) + " bytes";
    return false;
  }
  if (u.per_file > u.total) {
    *why = "PER_FILE is larger than TOTAL";
    return false;
  }
  *out = u;
  return true;
}

bool config_file_types(std::string_view v, std::vector<std::string> *out, std::string *why) {
  std::vector<std::string> list;
  for (std::string &e : config_names(v)) {
    if (!e.empty() && e[0] == '.') e.erase(0, 1);
    if (filetype_never(e)) {
      *why = e.substr(0, kQuoted) + " is never taken: pages, SVG, XML, scripts and programs are not";
      return false;
    }
    const Filetype *t = filetype_find(e);
    if (t == nullptr) {
      *why = e.substr(0, kQuoted) + " is not a kind of file the program can check";
      return false;
    }
    if (std::find(list.begin(), list.end(), t->ext) == list.end()) list.emplace_back(t->ext);
  }
  *out = std::move(list);
  return true;
}
