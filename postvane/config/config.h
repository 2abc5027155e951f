// config - the settings of one run: <root>.ini read once, each value
// interpreted by the one rule of its kind, into one typed value.
//
// SUMMARY
//   Every command reads its settings here: the CGI run, -flush, -export and
//   the ones to come. config_load reads <root>.ini from the current
//   directory through lib/sini (the only caller of sini_get), trims each
//   value of blanks and tabs at both ends, interprets it by its keyword's
//   kind and fills a Config. The stages and modules take what they need
//   from that value: as an argument where that makes them simpler to test,
//   else through config() once the driver has installed it (config_use).
//
//   The keywords live in one table in config.cc, one row each: keyword,
//   kind, default (in the file's own spelling, read by the same rule),
//   range, and the Config member it fills. config_settings() hands the
//   table out (for the tests and the README's check; ini_identifiers is
//   built from the table inside the module). A
//   new keyword is one row at the end of that table and one member here.
//
// KINDS (each a public function below, used by the table and nothing else
// interprets a setting)
//   text       the trimmed value as it is
//   names      field names separated by any run of blanks, commas and tabs
//   yes/no     yes, true, on, 1 / no, false, off, 0, in any letter case
//   number     a whole decimal number within the row's range
//   duration   seconds: 90, or a number with s, m, h or d (30s, 15m, 12h,
//              5d), within the row's range
//   size       bytes: 1048576, or a number with K, M or G (1024-based;
//              k, m, g the same), within the row's range
//   rate       N/TIME: at most N (1..1000) in any TIME, a duration (5/3600,
//              5/1h)
//   addresses  e-mail addresses separated by commas, each a plausible
//              addr-spec (mime_address_ok): no blanks, brackets, quotes or
//              line breaks
//   url        a redirect target: http:// or https:// and a host, or a path
//              on this site ('/' not followed by '/' or '\'); printable
//              ASCII without blanks
//   origins    page origins separated by blanks, commas or tabs, each
//              scheme://host[:port] (a trailing '/' allowed), "*" (every
//              site) or "null" (the opaque origin), kept normalised
//              (config_origin_of)
//   choice     one of the row's words, in any letter case
//   template   a file name in the work directory (mail.txt, forms/a.txt):
//              printable, not starting with '/', no ".." part
//   route      FIELD VALUE ADDRESS[,ADDRESS] (config_route)
//   uploads    COUNT PER_FILE TOTAL, blanks or tabs between them: at most
//              COUNT (1..100) files a post, each at most PER_FILE and all
//              together at most TOTAL, sizes by the size rule (1 to
//              2147483647 bytes, PER_FILE at most TOTAL): "3 10M 25M"
//   file types extensions separated by blanks, commas or tabs, each one
//              the program judges by its first bytes (filetype.h; any
//              letter case, kept in lower case); a page, SVG, script or
//              program (filetype_never) is never one
//   webhook    a webhook receiver's URL as lib/webhook takes it
//              (webhook_check): https://host[:port][/path][?query], or
//              http:// (which goes only to loopback unless
//              webhook_insecure yes); the address rule is applied when it
//              is delivered
//   An empty value (or a keyword the file does not set) takes the row's
//   default.
//   A row marked repeat is a list of lines: the keyword may stand on any
//   number of lines, each value trimmed and judged by the kind's rule on
//   its own, and the member holds one entry per line in file order (a
//   problem names the line's value). Every other keyword given twice takes
//   its last line, as the settings file always did.
//
// PROBLEMS
//   A value that does not fit its kind is one problem, one line:
//     "Setting <keyword> (<value, at most 100 characters>) is not valid:
//      <what is allowed>"
//   e.g. "Setting smtp_timeout (45x) is not valid: a duration from 1s to 1d
//   (90, 30s, 15m, 12h)"; the member then keeps the row's default.
//   Settings that only work together are judged after the rows, with the
//   same shape: confirm_template needs from_field, and sender or bounce
//   ("Setting confirm_template (confirm.txt) is not valid: it needs
//   from_field, the field that holds the visitor's address"); a name of
//   store_fields may not be one of the record's own lines ("Setting
//   store_fields (x-route) is not valid: x-route is a line the record
//   writes itself"; x-file likewise). The settings file's own failure
//   (missing, unreadable, a keyword not in the table: lib/sini's reason)
//   comes first. `database` set in a program built without the database
//   store is a problem too ("Setting database is not usable: this program
//   was built without the database store ..."); the connection string is
//   never quoted, since it may hold a password. Rules across settings are
//   problems too: "Setting webhook needs webhook_secret_file", "Setting
//   webhook is given on N lines: at most 10", an allow list lib/webhook
//   can't read ("Setting webhook_allow_private (...) is not valid: ...").
//   config_load collects every problem; the CGI run fails with the first.
//   Between settings: with uploads set and max_body not set, the body
//   limit is the uploads TOTAL and 1 MiB for the text beside it (at most
//   2147483647), and a max_body that is set below TOTAL is a problem (it
//   would refuse the posts the uploads setting takes).
//
// PATHS
//   Built once, by config_paths: <work>/<root>.log, .err, .rec, .spam,
//   .queue, .key, .used, .rate, .confirm, and the directories of uploaded
//   files, <work>/<root>.files and <work>/<root>.spam.files. work holds at
//   most kTplDirMax (200) characters and every name at most 998, else a
//   problem: a name cut to
//   fit a buffer would name some other file. The error log's name is also
//   derived by lib/emsg from the log's (cut at its first ".log"); the two
//   agree unless work itself contains ".log".
//
// STATE OWNED
//   The run's configuration pointer (config_use); the Config itself is its
//   caller's. sini's tables (values are read once per process).
//
// LIMITS
//   Values are at most 998 characters (lib/sini reads lines so). Reasons
//   quote at most 100 characters of a value.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct Stores;

/// Position of each keyword in ini_identifiers (sini_get's argument). The
/// positions of these keywords are fixed; a new keyword is appended.
constexpr int kIniWork = 0;
constexpr int kIniStoreFields = 1;
constexpr int kIniTo = 2;
constexpr int kIniCc = 3;
constexpr int kIniBounce = 4;
constexpr int kIniFromField = 5;
constexpr int kIniSubject = 6;
constexpr int kIniRequired = 7;
constexpr int kIniHost = 8;
constexpr int kIniMaxBody = 9;
constexpr int kIniOrigins = 10;
constexpr int kIniRedirectSent = 11;
constexpr int kIniRedirectFailed = 12;
constexpr int kIniHoneypot = 13;
constexpr int kIniOriginsRequired = 14;
constexpr int kIniRateLimit = 15;
constexpr int kIniRateLimitTotal = 16;
constexpr int kIniChallenge = 17;
constexpr int kIniChallengeMax = 18;
constexpr int kIniChallengeExpire = 19;
constexpr int kIniSmtpTimeout = 20;
constexpr int kIniShowDetails = 21;
constexpr int kIniSender = 22;
constexpr int kIniHelo = 23;
constexpr int kIniSmtpTls = 24;
constexpr int kIniSmtpCaFile = 25;
constexpr int kIniSmtpUser = 26;
constexpr int kIniSmtpPasswordFile = 27;
constexpr int kIniQueue = 28;
constexpr int kIniQueueMaxAge = 29;
constexpr int kIniDatabase = 30;
constexpr int kIniDatabasePasswordFile = 31;
constexpr int kIniDatabaseTimeout = 32;
constexpr int kIniUploads = 38;
constexpr int kIniUploadTypes = 39;
constexpr int kIniUploadMailMax = 40;
constexpr int kIniRetain = 42;
constexpr int kIniDeliver = 43;
constexpr int kIniWebhook = 44;
constexpr int kIniWebhookSecretFile = 45;
constexpr int kIniWebhookAllowPrivate = 46;
constexpr int kIniWebhookInsecure = 47;
constexpr int kIniWebhookFormat = 48;
constexpr int kIniWebhookCaFile = 49;
constexpr int kIniWebhookTimeout = 50;

/// The keywords in table order, ended by a null entry (made from the
/// settings table, so the two cannot drift apart).
extern const char *const *const ini_identifiers;

/// The largest N of a rate setting.
constexpr long long kConfigRateMax = 1000;

/// Config::deliver: when the mail goes out.
constexpr int kDeliverNow = 0;    ///< in the run, before the answer (the visitor waits)
constexpr int kDeliverAfter = 1;  ///< queued before the answer, sent after it

/// The most webhook lines a configuration may have (each is one more
/// delivery after every submission).
constexpr size_t kConfigWebhookMax = 10;

/// A rate setting: at most n in any `seconds`; n 0 is off.
struct ConfigRate {
  long long n = 0;
  long long seconds = 0;
};

/// The most files one post may carry (the uploads setting's COUNT).
constexpr long long kConfigUploadsMax = 100;

/// The uploads setting: count 0 is off (a post with a file is refused).
struct ConfigUploads {
  long long count = 0;     ///< files a post may carry
  long long per_file = 0;  ///< bytes one file may have
  long long total = 0;     ///< bytes all of a post's files may have together
};

/// The run's settings. Start from config_default (every keyword's default,
/// the paths built), never from a bare Config: the defaults are the
/// table's, not written here a second time.
struct Config {
  // Where the run's files are (config_paths builds them from work and root).
  std::string root;            ///< the script's root name: "postvane" for /scripts/postvane.cgi
  std::string ini_file;        ///< "<root>.ini", relative to the current directory
  std::string work;            ///< `work`: the work directory and template directory
  std::string log_file;        ///< <work>/<root>.log
  std::string err_file;        ///< <work>/<root>.err
  std::string rec_file;        ///< <work>/<root>.rec, the record file
  std::string spam_file;       ///< <work>/<root>.spam, posts the honeypot caught
  std::string queue_dir;       ///< <work>/<root>.queue, mail kept for -flush
  std::string key_file;        ///< <work>/<root>.key, the challenge key
  std::string used_file;       ///< <work>/<root>.used, challenges posted already
  std::string rate_file;       ///< <work>/<root>.rate, recent posts per client
  std::string confirm_file;    ///< <work>/<root>.confirm, confirmations per address and day
  std::string files_dir;       ///< <work>/<root>.files, the records' uploaded files
  std::string spam_files_dir;  ///< <work>/<root>.spam.files, the files of posts set aside as spam

  // The form.
  std::vector<std::string> store_fields;  ///< recorded and mailed, in order
  std::vector<std::string> required;      ///< must be present and not blank
  std::string from_field;                 ///< the field with the visitor's address

  // The mail session.
  std::string host;             ///< SMTP server, "name" or "name:port"
  std::vector<std::string> to;  ///< recipients: RCPT TO each, the To field
  std::vector<std::string> cc;  ///< copy recipients: RCPT TO each, the Cc field
  std::string bounce;           ///< envelope sender (MAIL FROM)
  std::string subject;
  std::string sender;  ///< the site's address for From (visitor in Reply-To)
  std::string helo;    ///< the name in HELO/EHLO and the Message-ID
  int smtp_tls = 0;    ///< kSmailTlsNone, kSmailStartTls or kSmailTlsImplicit
  std::string smtp_ca_file;
  std::string smtp_user;
  std::string smtp_password_file;
  long long smtp_timeout = 0;   ///< seconds for a whole session
  bool queue = false;           ///< keep mail that may go later for -flush
  long long queue_max_age = 0;  ///< seconds -flush keeps trying
  int deliver = kDeliverNow;    ///< kDeliverNow or kDeliverAfter

  // The webhooks (lib/webhook), each delivered through the queue.
  std::vector<std::string> webhooks;  ///< receivers' URLs, one per line
  std::string webhook_secret_file;    ///< holds the whsec_ secret; read at each attempt
  std::string webhook_allow_private;  ///< hosts, addresses, networks a webhook may reach though private
  bool webhook_insecure = false;      ///< http:// past loopback
  int webhook_format = 0;             ///< a Webhook_format (json, slack, discord, matrix)
  std::string webhook_ca_file;        ///< CAs for the receivers' certificates; empty: the system's
  long long webhook_timeout = 0;      ///< seconds for one delivery

  // Retention.
  long long retain = 0;  ///< seconds a record is kept: -flush takes out older ones (0: kept for ever)

  // The spam defence.
  std::string honeypot;
  std::vector<std::string> origins;  ///< normalised (config_origin_of); "*" any
  bool origins_required = false;
  ConfigRate rate_limit;
  ConfigRate rate_limit_total;
  bool challenge = false;
  long long challenge_max = 0;
  long long challenge_expire = 0;  ///< seconds

  // The answers.
  std::string redirect_sent;
  std::string redirect_failed;
  bool show_details = false;

  // Limits.
  long long max_body = 0;  ///< bytes

  // The shared state in PostgreSQL (store_db.h); empty: the files above.
  std::string database;                ///< a libpq connection string or URI; may hold a password
  std::string database_password_file;  ///< its first line is the password (owner-only, like smtp's)
  long long database_timeout = 0;      ///< seconds each step waits for the database, at most

  // What the mail says and where it goes (compose.h).
  std::string mail_template;        ///< the notification's text, a template in work; empty: the record text
  std::vector<std::string> routes;  ///< `route` lines as written, each read by config_route
  std::string mail_html;            ///< the notification's HTML alternative, a template in work; empty: none
  std::string confirm_template;     ///< the visitor's confirmation, a template in work; empty: none
  std::string confirm_subject;
  long long confirm_limit = 0;  ///< confirmations per address and day

  // Uploaded files.
  ConfigUploads uploads;                  ///< off unless set
  std::vector<std::string> upload_types;  ///< extensions taken, lower case
  long long upload_mail_max = 0;          ///< bytes of files a mail carries as attachments

  /// The store set the run uses (store.h). Null: stores_for picks it from
  /// the settings (the database when `database` is set, else the files
  /// above). Tests may point it at a set of their own.
  const Stores *stores = nullptr;
};

/// The kind of a setting's value (see KINDS).
enum class ConfigKind {
  kText,
  kWork,
  kNames,
  kYesNo,
  kNumber,
  kDuration,
  kSize,
  kRate,
  kAddresses,
  kUrl,
  kOrigins,
  kChoice,
  kTemplate,
  kRoute,
  kUploads,
  kFileTypes,
  kWebhook
};

/// One row of the settings table, as config_settings hands it out.
struct ConfigSetting {
  const char *keyword;
  ConfigKind kind;
  const char *dflt;    ///< the default in the file's spelling ("" none)
  long long min, max;  ///< number, duration, size: the range taken
  const char *words;   ///< choice: the words, separated by blanks
  bool repeat;         ///< a list of lines: the keyword may be given on
                       ///< several lines, each value by the kind's rule
};

/// config_settings - the settings table, in keyword-index order.
/// Test-only so far (the table's own tests and the README's check); a
/// command that lists or checks the settings would read it.
std::span<const ConfigSetting> config_settings();

/// config_load - read `<root>.ini` from the current directory into *cfg
/// (its root and ini_file set first). Call once per process: lib/sini
/// keeps what it read. Returns 1 when the file was read and every value
/// fits; 0 otherwise, with every problem, one line each, appended to
/// *problems (the file's own first). *cfg then holds each value that fit
/// and the default of each that did not; its paths are empty when the file
/// could not be read or work does not fit (so nothing is opened there).
int config_load(const char *root, Config *cfg, std::vector<std::string> *problems);

/// config_from - config_load's interpretation without the file: value(i)
/// gives the raw text of keyword i (empty: not set); for a repeat row,
/// values(i), when given, gives every line's raw text in order (without
/// it, a repeat row takes value(i) as its one line). Returns and fills as
/// config_load does.
int config_from(const char *root, const std::function<std::string_view(int)> &value, Config *cfg,
                std::vector<std::string> *problems,
                const std::function<std::vector<std::string_view>(int)> &values = {});

/// config_default - every keyword at its default, for the root name `root`
/// and the work directory `work`, with the paths built. For tests and tools
/// that build a configuration in code.
Config config_default(const char *root, const char *work);

/// config_paths - build cfg's paths from cfg->work and cfg->root. Returns 1;
/// 0 with the problem in *why when work is longer than 200 characters or a
/// name would be longer than 998 (the paths are then empty).
int config_paths(Config *cfg, std::string *why);

/// config_use - make *cfg the run's configuration (the caller keeps it
/// alive while it is in use). config_use(nullptr) forgets it.
void config_use(const Config *cfg);

/// config - the run's configuration, or one with every keyword at its
/// default (and no paths) when none was installed.
const Config &config();

// The rules of the kinds. Each takes a value already trimmed (config_trim)
// and returns false for a value that does not fit, leaving *out alone.

/// config_trim - v without blanks and tabs at either end.
std::string_view config_trim(std::string_view v);

/// config_names - the names of a list separated by runs of blanks, commas
/// and tabs; empty names do not count.
std::vector<std::string> config_names(std::string_view v);

/// config_yes_no - yes, true, on, 1 (true) or no, false, off, 0 (false),
/// in any letter case.
bool config_yes_no(std::string_view v, bool *out);

/// config_number - a whole decimal number (digits only) from min to max.
bool config_number(std::string_view v, long long min, long long max, long long *out);

/// config_duration - seconds (digits only) or digits followed by one of s,
/// m, h, d (any case); from min to max seconds.
bool config_duration(std::string_view v, long long min, long long max, long long *out);

/// config_size - bytes (digits only) or digits followed by one of K, M, G
/// (any case; 1024, 1024^2, 1024^3); from min to max bytes.
bool config_size(std::string_view v, long long min, long long max, long long *out);

/// config_rate - "N/TIME" with N 1..kConfigRateMax and TIME a duration of
/// 1s..365d; blanks around either part are allowed.
bool config_rate(std::string_view v, ConfigRate *out);

/// config_addresses - a comma-separated list of addresses (blanks around
/// each dropped, empty entries skipped), each accepted by mime_address_ok.
/// On false, *why says which entry failed ("x is not an address", "an
/// address holds a line break").
bool config_addresses(std::string_view v, std::vector<std::string> *out, std::string *why);

/// config_url - whether v may be a redirect target (see KINDS).
bool config_url(std::string_view v);

/// config_origin_of - an origin, a Referer or a settings entry in the form
/// a browser sends in Origin: scheme and host in lower case, a user name,
/// path, query and fragment dropped, the default port of the scheme
/// removed (80 for http, 443 for https; another scheme's default kept),
/// one trailing '/' removed. Text without "://" is only lowered ("null").
std::string config_origin_of(std::string_view url);

/// config_origins - the entries of an origins list, normalised, into *out.
/// On false, *why names the first entry that is not "*", "null" or
/// scheme://host[:port] with nothing after it but one '/'.
bool config_origins(std::string_view v, std::vector<std::string> *out, std::string *why);

/// config_origin_listed - whether `given` (an Origin or a Referer, as the
/// request sent it) is listed: "*" lists every one, else its
/// config_origin_of must equal an entry. An empty `given` is never listed
/// (not even by "*").
bool config_origin_listed(const std::vector<std::string> &origins, std::string_view given);

/// config_template - whether v may name a template in the work directory:
/// not empty, printable (no control characters), not starting with '/', no
/// part ".." between slashes, at most 200 characters.
bool config_template(std::string_view v);

/// One route: mail for a submission whose `field` matches `value` goes to
/// `to` instead of the `to` setting (compose.h matches it).
struct ConfigRoute {
  std::string field;
  std::string value;            ///< as written, without the quotes around it
  std::vector<std::string> to;  ///< at least one address
};

/// config_route - a route line "FIELD VALUE ADDRESS[,ADDRESS]": FIELD is
/// the first word; the addresses are the last words (separated by commas,
/// blanks after a comma allowed), each as config_addresses takes them;
/// VALUE is what lies between (at least one word), blanks at its ends
/// dropped, and may be put in double quotes (to keep blanks at its ends). On false, *why
/// says what is missing or wrong ("no value", "no address", "x is not an
/// address").
bool config_route(std::string_view v, ConfigRoute *out, std::string *why);

/// config_uploads - "COUNT PER_FILE TOTAL" (see KINDS). On false, *why
/// says which part does not fit.
bool config_uploads(std::string_view v, ConfigUploads *out, std::string *why);

/// config_file_types - the extensions of a list (see KINDS), in lower case,
/// into *out. On false, *why names the first that is not taken ("html is a
/// page, an image of markup, a script or a program: never taken", "abc is
/// not a kind of file the program can check (pdf, png, ...)").
bool config_file_types(std::string_view v, std::vector<std::string> *out, std::string *why);

/// config_webhook_url - whether v may be a webhook receiver's URL (see
/// KINDS); on false, *why holds lib/webhook's reason ("webhook URL
/// refused: ...", naming no path or query).
bool config_webhook_url(std::string_view v, std::string *why);

/// config_duration_text - seconds as the largest unit that divides them:
/// "1d", "15m", "90s" ("0s" for 0).
std::string config_duration_text(long long seconds);
