// Unit tests of the configuration: the rule of each kind of value (good and
// bad values, blanks around them, units), the problems a settings file
// gets, the paths, the origin rule that the defence and CORS share, and the
// README's settings table against the keyword table.
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "answer.h"
#include "config.h"
#include "testutil.h"

namespace {

/// Interprets `values` (keyword -> raw text) as a settings file would give
/// them; the problems go to *problems.
Config from(const std::map<std::string, std::string>& values, std::vector<std::string>* problems,
            const char* root = "form") {
  Config c;
  config_from(
      root,
      [&values](int i) {
        auto it = values.find(ini_identifiers[i]);
        return it == values.end() ? std::string_view() : std::string_view(it->second);
      },
      &c, problems);
  return c;
}

TEST(ConfigKinds, YesNo) {
  struct Row {
    const char* in;
    bool ok;
    bool want;
  };
  const Row rows[] = {
      {"yes", true, true}, {"YES", true, true},    {"True", true, true},   {"on", true, true},
      {"1", true, true},   {"no", true, false},    {"False", true, false}, {"OFF", true, false},
      {"0", true, false},  {"y", false, false},    {"yes!", false, false}, {"enabled", false, false},
      {"2", false, false}, {"nope", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    bool got = !row.want;
    EXPECT_EQ(row.ok, config_yes_no(row.in, &got));
    if (row.ok) {
      EXPECT_EQ(row.want, got);
    }
  }
}

TEST(ConfigKinds, NumbersDurationsAndSizes) {
  enum Kind { kNumber, kDuration, kSize };
  struct Row {
    Kind kind;
    const char* in;
    long long min, max;
    long long want;  // -1: refused
  };
  const long long kDay = 86400;
  const Row rows[] = {
      {kNumber, "100000", 1, 1000000000, 100000},
      {kNumber, "007", 1, 10, 7},
      {kNumber, "0", 1, 10, -1},
      {kNumber, "11", 1, 10, -1},
      {kNumber, "lots", 1, 10, -1},
      {kNumber, "+5", 1, 10, -1},
      {kNumber, "-5", 1, 10, -1},
      {kNumber, "5 5", 1, 100, -1},
      {kNumber, "99999999999999999999", 1, 10, -1},
      {kDuration, "90", 1, kDay, 90},
      {kDuration, "30s", 1, kDay, 30},
      {kDuration, "15m", 1, kDay, 900},
      {kDuration, "12h", 1, kDay, 43200},
      {kDuration, "1d", 1, kDay, kDay},
      {kDuration, "1D", 1, kDay, kDay},
      {kDuration, "86400", 1, kDay, kDay},
      {kDuration, "86401", 1, kDay, -1},
      {kDuration, "2d", 1, kDay, -1},
      {kDuration, "0s", 0, kDay, 0},
      {kDuration, "0", 1, kDay, -1},
      {kDuration, "5d", 0, 365 * kDay, 432000},
      {kDuration, "d", 1, kDay, -1},
      {kDuration, "-1d", 0, kDay, -1},
      {kDuration, "1w", 1, kDay, -1},
      {kDuration, "1.5h", 1, kDay, -1},
      {kDuration, "15 m", 1, kDay, -1},
      {kDuration, "45x", 1, kDay, -1},
      {kDuration, "99999999999999999d", 0, 365 * kDay, -1},
      {kSize, "1048576", 1, 2147483647, 1048576},
      {kSize, "512K", 1, 2147483647, 512 * 1024},
      {kSize, "10M", 1, 2147483647, 10 * 1048576},
      {kSize, "10m", 1, 2147483647, 10 * 1048576},
      {kSize, "1G", 1, 2147483647, 1073741824},
      {kSize, "2G", 1, 2147483647, -1},
      {kSize, "2147483647", 1, 2147483647, 2147483647},
      {kSize, "2147483648", 1, 2147483647, -1},
      {kSize, "0", 1, 2147483647, -1},
      {kSize, "1.5M", 1, 2147483647, -1},
      {kSize, "10MB", 1, 2147483647, -1},
      {kSize, "K", 1, 2147483647, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    long long got = -7;
    const bool ok = row.kind == kNumber     ? config_number(row.in, row.min, row.max, &got)
                    : row.kind == kDuration ? config_duration(row.in, row.min, row.max, &got)
                                            : config_size(row.in, row.min, row.max, &got);
    EXPECT_EQ(row.want >= 0, ok);
    EXPECT_EQ(row.want >= 0 ? row.want : -7, got);
  }
}

TEST(ConfigKinds, Rates) {
  struct Row {
    const char* in;
    long long n, seconds;  // n 0: refused
  };
  const Row rows[] = {
      {"5/3600", 5, 3600},    {"5/1h", 5, 3600}, {"5 / 1h", 5, 3600}, {"1000/365d", 1000, 31536000},
      {"0/60", 0, 0},         {"1001/60", 0, 0}, {"5/0", 0, 0},       {"5/366d", 0, 0},
      {"5 per minute", 0, 0}, {"5/", 0, 0},      {"/60", 0, 0},       {"5/60/2", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    ConfigRate r{-1, -1};
    EXPECT_EQ(row.n > 0, config_rate(row.in, &r));
    if (row.n > 0) {
      EXPECT_EQ(row.n, r.n);
      EXPECT_EQ(row.seconds, r.seconds);
    }
  }
}

TEST(ConfigKinds, AddressLists) {
  struct Row {
    const char* name;
    std::string in;
    std::vector<std::string> want;
    std::string why;  // empty: accepted
  };
  const Row rows[] = {
      {"one address, as always", "owner@example.org", {"owner@example.org"}, ""},
      {"two with blanks", "owner@example.org , sales@example.org", {"owner@example.org", "sales@example.org"}, ""},
      {"a trailing comma", "owner@example.org,", {"owner@example.org"}, ""},
      {"a display name", "Owner <owner@example.org>", {}, "Owner <owner@example.org> is not an address"},
      {"a blank inside", "own er@example.org", {}, "own er@example.org is not an address"},
      {"the second is bad", "owner@example.org, nobody", {}, "nobody is not an address"},
      {"a line break", "owner@example.org\r\nBcc: x@example.net", {}, "an address holds a line break"},
      {"a semicolon list", "a@example.org; b@example.org", {}, "a@example.org; b@example.org is not an address"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> got{"untouched"};
    std::string why;
    EXPECT_EQ(row.why.empty(), config_addresses(row.in, &got, &why));
    EXPECT_EQ(row.why, why);
    EXPECT_EQ(row.why.empty() ? row.want : std::vector<std::string>{"untouched"}, got);
  }
}

TEST(ConfigKinds, RedirectTargets) {
  struct Row {
    const char* url;
    bool ok;
  };
  const Row rows[] = {
      {"https://example.org/thanks.html", true},
      {"HTTP://example.org", true},
      {"http://example.org:8080/a?b=c#d", true},
      {"/thanks.html", true},
      {"/", true},
      {"/thanks?from=form", true},
      {"//evil.example/", false},   // another host, without a scheme
      {"/\\evil.example/", false},  // browsers read '\' as '/'
      {"https:///path", false},
      {"https://", false},
      {"thanks.html", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org/", false},
      {"/a b", false},
      {"/a\rLocation: x", false},
      {"/a\tb", false},
      {"/caf\xC3\xA9", false},
      {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(row.ok, config_url(row.url));
  }
}

TEST(ConfigKinds, NamesAndTrim) {
  EXPECT_EQ((std::vector<std::string>{"email", "message", "name"}), config_names(",\t email ,,\tmessage name,"));
  EXPECT_TRUE(config_names(" ,\t").empty());
  EXPECT_EQ("45", config_trim(" \t45 \t"));
  EXPECT_EQ("a b", config_trim("a b"));
  EXPECT_EQ("", config_trim(" \t "));
  EXPECT_EQ("1d", config_duration_text(86400));
  EXPECT_EQ("365d", config_duration_text(31536000));
  EXPECT_EQ("15m", config_duration_text(900));
  EXPECT_EQ("90s", config_duration_text(90));
  EXPECT_EQ("0s", config_duration_text(0));
}

// One origin rule for the defence and for CORS: the setting's entries and
// the request's Origin or Referer are compared in the form a browser sends.
TEST(ConfigKinds, TemplateNames) {
  struct Row {
    std::string in;
    bool ok;
  };
  const Row rows[] = {
      {"mail.txt", true},
      {"forms/contact.txt", true},
      {"..mail.txt", true},
      {"a..b", true},
      {"/etc/passwd", false},
      {"../mail.txt", false},
      {"forms/../../x", false},
      {"..", false},
      {"a/..", false},
      {"mail\t.txt", false},
      {"m\x7f", false},
      {"", false},
      {std::string(200, 'm'), true},
      {std::string(201, 'm'), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(row.ok, config_template(row.in));
  }
}

TEST(ConfigKinds, Routes) {
  struct Row {
    const char* in;
    bool ok;
    std::string field, value;
    std::vector<std::string> to;
    std::string why = "";
  };
  const Row rows[] = {
      {"topic Sales sales@example.org", true, "topic", "Sales", {"sales@example.org"}},
      {"topic Sales team a@example.org,b@example.org", true, "topic", "Sales team", {"a@example.org", "b@example.org"}},
      {"topic  Sales\tteam  a@example.org, b@example.org ,c@example.org",
       true,
       "topic",
       "Sales\tteam",
       {"a@example.org", "b@example.org", "c@example.org"}},
      {"topic \"Sales, \" a@example.org", true, "topic", "Sales, ", {"a@example.org"}},
      {"topic \"\" a@example.org", false, "", "", {}, "no value"},
      {"topic a@example.org", false, "", "", {}, "a value and an address are needed"},
      {"topic", false, "", "", {}, "no value and no address"},
      {"topic Sales Owner <o@example.org>", false, "", "", {}, "<o@example.org> is not an address"},
      // The value keeps at least one word, whatever comma it ends with.
      {"topic Sales, sales@example.org", true, "topic", "Sales,", {"sales@example.org"}},
      {"topic Sales, a@example.org, b@example.org", true, "topic", "Sales,", {"a@example.org", "b@example.org"}},
      {"topic Sales sales@example.org,", true, "topic", "Sales", {"sales@example.org"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    ConfigRoute r;
    std::string why;
    EXPECT_EQ(row.ok, config_route(row.in, &r, &why));
    if (row.ok) {
      EXPECT_EQ(row.field, r.field);
      EXPECT_EQ(row.value, r.value);
      EXPECT_EQ(row.to, r.to);
    } else {
      EXPECT_EQ(row.why, why);
    }
  }
}

// Settings that only work together, and the record's own line names.
TEST(ConfigFrom, SettingsThatNeedEachOther) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> values;
    std::vector<std::string> problems;
  };
  const Row rows[] = {
      {"a confirmation with what it needs",
       {{"confirm_template", "c.txt"}, {"from_field", "email"}, {"bounce", "b@x"}},
       {}},
      {"a confirmation without the visitor's field",
       {{"confirm_template", "c.txt"}, {"sender", "s@x"}},
       {"Setting confirm_template (c.txt) is not valid: it needs from_field, the field that holds the visitor's "
        "address"}},
      {"a confirmation without a From",
       {{"confirm_template", "c.txt"}, {"from_field", "email"}},
       {"Setting confirm_template (c.txt) is not valid: it needs sender (or bounce), the confirmation's From"}},
      {"a field named as the record's route line",
       {{"store_fields", "email x-route"}},
       {"Setting store_fields (x-route) is not valid: x-route is a line the record writes itself"}},
      {"a route line that is none",
       {{"route", "topic Sales"}},
       {"Setting route (topic Sales) is not valid: FIELD VALUE ADDRESS[,ADDRESS] (topic Sales sales@example.org); a "
        "value and an address are needed"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> problems;
    from(row.values, &problems);
    EXPECT_EQ(row.problems, problems);
  }
  // Routes are lines: each is judged on its own, in file order.
  Config c;
  std::vector<std::string> problems;
  const std::vector<std::string_view> lines = {"topic Sales s@example.org", "bad", "topic Support t@example.org"};
  config_from(
      "form", [](int) { return std::string_view(); }, &c, &problems,
      [&lines](int i) {
        return std::string_view(ini_identifiers[i]) == "route" ? lines : std::vector<std::string_view>{};
      });
  EXPECT_EQ((std::vector<std::string>{"topic Sales s@example.org", "topic Support t@example.org"}), c.routes);
  ASSERT_EQ(1u, problems.size());
  EXPECT_EQ(0u, problems[0].find("Setting route (bad) is not valid: "));
}

TEST(ConfigOrigins, NormalisedAndListed) {
  struct Row {
    const char* name;
    std::string setting;
    std::string given;
    bool listed;
  };
  const Row rows[] = {
      // The CORS case that once differed from the defence: a listed default
      // port against the Origin a browser sends without it.
      {"listed with the default port", "https://example.org:443", "https://example.org", true},
      {"sent with the default port", "https://example.org", "https://example.org:443", true},
      {"http's default port", "http://example.org:80", "http://example.org", true},
      {"the other scheme's default port is kept", "https://example.org", "http://example.org:443", false},
      {"https on port 80 is kept", "https://example.org", "https://example.org:80", false},
      {"another port", "http://127.0.0.1:8080", "http://127.0.0.1:8081", false},
      {"letter case", "HTTPS://Shop.Example", "https://shop.EXAMPLE", true},
      {"one trailing slash", "https://shop.example/", "https://shop.example", true},
      {"a Referer's path, query and fragment", "https://shop.example", "https://shop.example/a/b?x=1#top", true},
      {"a Referer's user name", "http://127.0.0.1:8080", "HTTP://Someone@127.0.0.1:8080#top", true},
      {"a prefix is not the origin", "https://shop.example", "https://shop.example.evil", false},
      {"a lookalike host", "https://shop.example", "https://shop.example.evil.example/form.html", false},
      {"any site", "*", "https://any.example", true},
      {"any site, the opaque origin", "*", "null", true},
      {"the opaque origin listed", "null", "null", true},
      {"the opaque origin not listed", "https://shop.example", "null", false},
      {"nothing given", "*", "", false},
      {"second entry", "https://a.example, http://b.example:8080", "http://b.example:8080", true},
      {"an IPv6 host", "http://[::1]:8080", "http://[::1]:8080/form", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> list;
    std::string why;
    ASSERT_TRUE(config_origins(row.setting, &list, &why)) << why;
    EXPECT_EQ(row.listed, config_origin_listed(list, row.given));
  }
  EXPECT_EQ("https://example.org", config_origin_of("HTTPS://user:pw@Example.ORG:443/path?q#f"));
  EXPECT_EQ("null", config_origin_of("NULL"));
}

TEST(ConfigOrigins, EntriesThatAreNoOrigin) {
  for (const char* bad :
       {"example.org", "https://", "https://shop.example/shop", "https://shop.example?x", "https://user@shop.example",
        "://shop.example", "https://shop.example:80a", "https://shop.example:123456", "1https://x", "https://[zz]"}) {
    SCOPED_TRACE(bad);
    std::vector<std::string> list;
    std::string why;
    EXPECT_FALSE(config_origins(std::string("https://ok.example ") + bad, &list, &why));
    EXPECT_EQ(std::string(bad) + " is not an origin", why);
  }
}

// The answer's CORS header follows the same rule: with the default port
// listed, a browser's Origin without it is echoed.
TEST(ConfigOrigins, CorsUsesTheSameRule) {
  setenv("HTTP_ORIGIN", "https://example.org", 1);
  setenv("REQUEST_METHOD", "POST", 1);
  answer_init();
  std::vector<std::string> problems;
  const Config c = from({{"origins", "https://example.org:443"}}, &problems);
  ASSERT_TRUE(problems.empty());
  answer_setup(c);
  EXPECT_EQ(1, answer_origin_listed());
  unsetenv("HTTP_ORIGIN");
  unsetenv("REQUEST_METHOD");
}

TEST(ConfigFrom, ValuesAreTrimmedAndTyped) {
  std::vector<std::string> problems;
  const Config c = from({{"smtp_timeout", "45 "},
                         {"show_details", " Yes\t"},
                         {"subject", "  Contact form  "},
                         {"to", "owner@example.org, sales@example.org "},
                         {"store_fields", "email,message"},
                         {"rate_limit", "5/1h"},
                         {"max_body", "10K"},
                         {"smtp_tls", "STARTTLS"},
                         {"origins", "https://Shop.Example:443/"},
                         {"work", "/srv/forms "}},
                        &problems);
  EXPECT_TRUE(problems.empty()) << problems[0];
  EXPECT_EQ(45, c.smtp_timeout);
  EXPECT_TRUE(c.show_details);
  EXPECT_EQ("Contact form", c.subject);
  EXPECT_EQ((std::vector<std::string>{"owner@example.org", "sales@example.org"}), c.to);
  EXPECT_EQ((std::vector<std::string>{"email", "message"}), c.store_fields);
  EXPECT_EQ(5, c.rate_limit.n);
  EXPECT_EQ(3600, c.rate_limit.seconds);
  EXPECT_EQ(10240, c.max_body);
  EXPECT_EQ(1, c.smtp_tls);
  EXPECT_EQ((std::vector<std::string>{"https://shop.example"}), c.origins);
  EXPECT_EQ("/srv/forms/form.rec", c.rec_file);
}

TEST(ConfigFrom, DefaultsAreValidAndWhatTheTableSays) {
  std::vector<std::string> problems;
  const Config c = from({}, &problems);
  EXPECT_TRUE(problems.empty()) << problems[0];
  EXPECT_EQ(30, c.smtp_timeout);
  EXPECT_EQ(1048576, c.max_body);
  EXPECT_EQ(100000, c.challenge_max);
  EXPECT_EQ(600, c.challenge_expire);
  EXPECT_EQ(432000, c.queue_max_age);
  EXPECT_FALSE(c.show_details || c.queue || c.challenge || c.origins_required);
  EXPECT_EQ(0, c.smtp_tls);
  EXPECT_EQ(0, c.rate_limit.n);
  // Without work the names fall under "/", as they always did.
  EXPECT_EQ("/form.log", c.log_file);
  EXPECT_EQ("/form.err", c.err_file);
  EXPECT_EQ("/form.queue", c.queue_dir);
  // Every default is read by its row's own rule.
  for (const ConfigSetting& s : config_settings()) {
    SCOPED_TRACE(s.keyword);
    std::vector<std::string> p;
    from({{s.keyword, s.dflt}}, &p);
    EXPECT_TRUE(p.empty()) << p[0];
  }
}

TEST(ConfigFrom, EveryProblemIsNamedAndTheDefaultKept) {
  std::vector<std::string> problems;
  const std::string long_value = std::string(150, 'x');
  const Config c = from({{"smtp_timeout", "45x"},
                         {"show_details", "maybe"},
                         {"rate_limit", "5 per minute"},
                         {"rate_limit_total", "0/60"},
                         {"challenge_max", "lots"},
                         {"challenge_expire", "0"},
                         {"smtp_tls", "maybe"},
                         {"queue", "perhaps"},
                         {"queue_max_age", "soon"},
                         {"max_body", "1MB"},
                         {"to", "Owner <owner@example.org>"},
                         {"origins", "example.org"},
                         {"redirect_failed", "//evil.example/"},
                         {"redirect_sent", long_value}},
                        &problems);
  const std::vector<std::string> want = {
      "Setting to (Owner <owner@example.org>) is not valid: e-mail addresses separated by commas "
      "(owner@example.org, sales@example.org); Owner <owner@example.org> is not an address",
      "Setting max_body (1MB) is not valid: a size from 1 to 2147483647 bytes (1048576, 512K, 10M, 1G)",
      "Setting origins (example.org) is not valid: origins separated by blanks or commas (https://shop.example, "
      "http://localhost:8080), * or null; example.org is not an origin",
      "Setting redirect_sent (" + std::string(100, 'x') +
          ") is not valid: an absolute http(s) URL or a path on this site (/thanks.html)",
      "Setting redirect_failed (//evil.example/) is not valid: an absolute http(s) URL or a path on this site "
      "(/thanks.html)",
      "Setting rate_limit (5 per minute) is not valid: N/TIME with N from 1 to 1000 and TIME a duration from 1s "
      "to 365d (5/3600, 5/1h)",
      "Setting rate_limit_total (0/60) is not valid: N/TIME with N from 1 to 1000 and TIME a duration from 1s "
      "to 365d (5/3600, 5/1h)",
      "Setting challenge_max (lots) is not valid: a whole number from 1 to 1000000000",
      "Setting challenge_expire (0) is not valid: a duration from 1s to 1d (90, 30s, 15m, 12h)",
      "Setting smtp_timeout (45x) is not valid: a duration from 1s to 1d (90, 30s, 15m, 12h)",
      "Setting show_details (maybe) is not valid: yes or no (also true/false, on/off, 1/0)",
      "Setting smtp_tls (maybe) is not valid: none, starttls or tls",
      "Setting queue (perhaps) is not valid: yes or no (also true/false, on/off, 1/0)",
      "Setting queue_max_age (soon) is not valid: a duration from 0s to 36500d (90, 30s, 15m, 12h)",
  };
  EXPECT_EQ(want, problems);
  // Each value that did not fit has its default.
  EXPECT_EQ(30, c.smtp_timeout);
  EXPECT_FALSE(c.show_details);
  EXPECT_EQ(1048576, c.max_body);
  EXPECT_TRUE(c.to.empty());
  EXPECT_TRUE(c.origins.empty());
  EXPECT_EQ("", c.redirect_failed);
  // A problem with a value is no reason to lose the paths.
  EXPECT_EQ("/form.log", c.log_file);
}

// The deliveries: when the mail goes, and the webhooks, whose URL lines
// are each judged by lib/webhook's rule and quoted in a problem by their
// host only (a chat service's path is its password).
TEST(ConfigFrom, DeliveryAndWebhookSettings) {
  const auto lines = [](const std::map<std::string, std::string>& values, const std::vector<std::string>& hooks,
                        std::vector<std::string>* problems) {
    Config c;
    config_from(
        "form",
        [&values](int i) {
          auto it = values.find(ini_identifiers[i]);
          return it == values.end() ? std::string_view() : std::string_view(it->second);
        },
        &c, problems,
        [&hooks](int i) {
          std::vector<std::string_view> v;
          if (i == kIniWebhook)
            for (const std::string& h : hooks) v.emplace_back(h);
          return v;
        });
    return c;
  };
  std::vector<std::string> problems;
  Config c = lines({}, {}, &problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(kDeliverNow, c.deliver);
  EXPECT_TRUE(c.webhooks.empty());
  EXPECT_EQ(15, c.webhook_timeout);
  EXPECT_EQ(0, c.webhook_format);

  c = lines({{"deliver", "After"},
             {"webhook_secret_file", "/etc/postvane/hook.secret"},
             {"webhook_format", "slack"},
             {"webhook_allow_private", "localhost, 10.1.0.0/16 fd00::/8"},
             {"webhook_timeout", "1m"}},
            {" https://hooks.slack.com/services/T0/B0/XXXX ", "http://127.0.0.1:8080/in", "https://[2001:db8::1]/h"},
            &problems);
  EXPECT_TRUE(problems.empty()) << problems[0];
  EXPECT_EQ(kDeliverAfter, c.deliver);
  EXPECT_EQ((std::vector<std::string>{"https://hooks.slack.com/services/T0/B0/XXXX", "http://127.0.0.1:8080/in",
                                      "https://[2001:db8::1]/h"}),
            c.webhooks);
  EXPECT_EQ(1, c.webhook_format);
  EXPECT_EQ(60, c.webhook_timeout);

  problems.clear();
  c = lines({{"deliver", "later"}, {"webhook_allow_private", "10.0.0.0/33"}, {"webhook_format", "teams"}},
            {"https://hooks.example.org/in/s3cret?token=abc", "ftp://hooks.example.org/s3cret",
             "https://user:pw@hooks.example.org/x", "https://hooks.example.org/fine"},
            &problems);
  const std::vector<std::string> want = {
      "Setting deliver (later) is not valid: now or after",
      "Setting webhook (ftp://hooks.example.org/...) is not valid: an https:// URL (http:// for a receiver on this "
      "machine), without a user name or a fragment; webhook URL refused: its scheme is not https://",
      "Setting webhook (https://user:pw@hooks.example.org/...) is not valid: an https:// URL (http:// for a "
      "receiver on this machine), without a user name or a fragment; webhook URL refused: it has a user name or "
      "password (user@host)",
      "Setting webhook_format (teams) is not valid: json, slack, discord or matrix",
      "Setting webhook needs webhook_secret_file (a file holding the whsec_ secret)",
      "Setting webhook_allow_private (10.0.0.0/33) is not valid: webhook_allow_private: \"10.0.0.0/33\" is not a "
      "host name, an address or a network (address/bits)",
  };
  EXPECT_EQ(want, problems);
  for (const std::string& p : problems) EXPECT_EQ(p.find("s3cret"), std::string::npos) << p;
  EXPECT_EQ(
      (std::vector<std::string>{"https://hooks.example.org/in/s3cret?token=abc", "https://hooks.example.org/fine"}),
      c.webhooks)
      << "the lines that fit are kept";

  problems.clear();
  std::vector<std::string> many;
  for (size_t i = 0; i <= kConfigWebhookMax; ++i) many.push_back("https://h" + std::to_string(i) + ".example/");
  lines({{"webhook_secret_file", "/s"}}, many, &problems);
  EXPECT_EQ((std::vector<std::string>{"Setting webhook is given on 11 lines: at most 10"}), problems);
}

TEST(ConfigPaths, EveryNameFitsOrTheWorkDirectoryIsRefused) {
  std::vector<std::string> problems;
  // At most 200 characters of work: the template directory's limit.
  Config c = from({{"work", "/" + std::string(199, 'w')}}, &problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ("/" + std::string(199, 'w') + "/form.rec", c.rec_file);
  c = from({{"work", "/" + std::string(200, 'w')}}, &problems);
  ASSERT_EQ(1u, problems.size());
  EXPECT_EQ("Setting work (/" + std::string(99, 'w') + ") is not valid: a directory of at most 200 characters",
            problems[0]);
  EXPECT_EQ("", c.log_file);
  EXPECT_EQ("", c.rec_file);
  // The longest name (<work>/<root>.confirm) fits in 998 characters, or
  // nothing is named: cut, it would be some other file.
  for (size_t root_len : {size_t(998 - 11 - 8), size_t(998 - 11 - 8 + 1)}) {
    SCOPED_TRACE(root_len);
    problems.clear();
    const std::string root(root_len, 'r');
    c = from({{"work", "/srv/forms"}}, &problems, root.c_str());
    const bool fits = 11 + root_len + 8 <= 998;
    EXPECT_EQ(fits, problems.empty());
    EXPECT_EQ(fits ? "/srv/forms/" + root + ".confirm" : "", c.confirm_file);
    EXPECT_EQ(fits ? "/srv/forms/" + root + ".queue" : "", c.queue_dir);
    if (!fits) {
      EXPECT_EQ(0u, problems[0].find("Setting work (/srv/forms) is not valid: the names under it for rrr"));
    }
  }
}

TEST(ConfigKinds, Uploads) {
  struct Row {
    const char* in;
    bool ok;
    ConfigUploads want;
    const char* why;
  };
  const Row rows[] = {
      {"3 10M 25M", true, {3, 10485760, 26214400}, ""},
      {"1\t512K  512k", true, {1, 524288, 524288}, ""},
      {"100 1 2147483647", true, {100, 1, 2147483647}, ""},
      {"3 10M", false, {}, "three values are needed"},
      {"3 10M 25M 1", false, {}, "three values are needed"},
      {"0 10M 25M", false, {}, "the count (0) is not from 1 to 100"},
      {"101 10M 25M", false, {}, "the count (101) is not from 1 to 100"},
      {"three 10M 25M", false, {}, "the count (three) is not from 1 to 100"},
      {"3 10MB 25M", false, {}, "a size is not from 1 to 2147483647 bytes"},
      {"3 0 25M", false, {}, "a size is not from 1 to 2147483647 bytes"},
      {"3 10M 2G", false, {}, "a size is not from 1 to 2147483647 bytes"},
      {"3 25M 10M", false, {}, "PER_FILE is larger than TOTAL"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    ConfigUploads got{7, 7, 7};
    std::string why;
    EXPECT_EQ(row.ok, config_uploads(row.in, &got, &why));
    EXPECT_EQ(row.why, why);
    if (row.ok) {
      EXPECT_EQ(row.want.count, got.count);
      EXPECT_EQ(row.want.per_file, got.per_file);
      EXPECT_EQ(row.want.total, got.total);
    } else {
      EXPECT_EQ(7, got.count);  // left alone
    }
  }
}

TEST(ConfigKinds, FileTypes) {
  struct Row {
    const char* in;
    bool ok;
    std::vector<std::string> want;
    const char* why;
  };
  const Row rows[] = {
      {"pdf,jpg, PNG .txt", true, {"pdf", "jpg", "png", "txt"}, ""},
      {"pdf pdf PDF", true, {"pdf"}, ""},
      {"docx odt xlsx pptx ods odp gif webp jpeg",
       true,
       {"docx", "odt", "xlsx", "pptx", "ods", "odp", "gif", "webp", "jpeg"},
       ""},
      {"pdf html", false, {}, "html is never taken: pages, SVG, XML, scripts and programs are not"},
      {"SVG", false, {}, "SVG is never taken: pages, SVG, XML, scripts and programs are not"},
      {"exe", false, {}, "exe is never taken: pages, SVG, XML, scripts and programs are not"},
      {"pdf zip", false, {}, "zip is not a kind of file the program can check"},
      {"mp4", false, {}, "mp4 is not a kind of file the program can check"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    std::vector<std::string> got = {"untouched"};
    std::string why;
    EXPECT_EQ(row.ok, config_file_types(row.in, &got, &why));
    EXPECT_EQ(row.why, why);
    EXPECT_EQ(row.ok ? row.want : std::vector<std::string>{"untouched"}, got);
  }
}

// The settings of uploads, each in its row, and the rules between them and
// the others: the body limit makes room for the files, and no stored field
// takes the record's word for them.
TEST(ConfigFrom, UploadSettings) {
  std::vector<std::string> problems;
  Config c = from({}, &problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(0, c.uploads.count);
  EXPECT_EQ(1048576, c.max_body);
  EXPECT_EQ(10485760, c.upload_mail_max);
  EXPECT_EQ((std::vector<std::string>{"pdf", "jpg", "jpeg", "png", "gif", "webp", "txt", "docx", "xlsx", "odt"}),
            c.upload_types);
  EXPECT_EQ("/form.files", c.files_dir);
  EXPECT_EQ("/form.spam.files", c.spam_files_dir);

  c = from({{"uploads", "3 10M 25M"}, {"upload_types", "pdf"}, {"upload_mail_max", "0"}}, &problems);
  EXPECT_TRUE(problems.empty()) << problems[0];
  EXPECT_EQ(26214400 + 1048576, c.max_body);
  EXPECT_EQ((std::vector<std::string>{"pdf"}), c.upload_types);
  EXPECT_EQ(0, c.upload_mail_max);
  c = from({{"upload_mail_max", "33M"}}, &problems);
  ASSERT_EQ(1u, problems.size());
  EXPECT_EQ("Setting upload_mail_max (33M) is not valid: a size from 0 to 33554432 bytes (1048576, 512K, 10M, 1G)",
            problems[0]);
  problems.clear();
  c = from({{"uploads", "1 2000M 2047M"}}, &problems);
  EXPECT_EQ(2147483647, c.max_body);  // at most the largest body
  c = from({{"uploads", "3 10M 25M"}, {"max_body", "30M"}}, &problems);
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(31457280, c.max_body);  // set: kept

  c = from({{"uploads", "3 10M 25M"}, {"max_body", "1M"}, {"store_fields", "email x-file x-files"}}, &problems);
  EXPECT_EQ((std::vector<std::string>{
                "Setting store_fields (x-file) is not valid: x-file is a line the record writes itself",
                "Setting max_body (1M) is not valid: at least the uploads total (26214400 bytes), or not set: it "
                "then takes the files and 1M of text"}),
            problems);
  problems.clear();
  c = from({{"uploads", "3 10M"}, {"upload_types", "pdf,svg"}}, &problems);
  EXPECT_EQ((std::vector<std::string>{
                "Setting uploads (3 10M) is not valid: COUNT PER_FILE TOTAL: at most COUNT files (1 to 100) a post, "
                "each at most PER_FILE and together at most TOTAL (sizes such as 10M; PER_FILE at most TOTAL): 3 "
                "10M 25M; three values are needed",
                "Setting upload_types (pdf,svg) is not valid: file extensions separated by blanks or commas, each "
                "one of pdf, png, jpg, jpeg, gif, webp, txt, docx, xlsx, pptx, odt, ods, odp; svg is never taken: "
                "pages, SVG, XML, scripts and programs are not"}),
            problems);
  EXPECT_EQ(0, c.uploads.count);
  EXPECT_EQ(10u, c.upload_types.size());

  // With uploads on, a stored file's name under <work>/<root>.spam.files/
  // must fit in 998 characters too.
  for (size_t root_len : {size_t(998 - 11 - 12 - 64), size_t(998 - 11 - 12 - 64 + 1)}) {
    SCOPED_TRACE(root_len);
    problems.clear();
    const std::string root(root_len, 'r');
    c = from({{"work", "/srv/forms"}, {"uploads", "1 1M 1M"}}, &problems, root.c_str());
    const bool fits = root_len == 998 - 11 - 12 - 64;
    EXPECT_EQ(fits, problems.empty());
    EXPECT_EQ(fits ? "/srv/forms/" + root + ".files" : "", c.files_dir);
  }
}

// The file itself, once (lib/sini keeps what it read for the process):
// blanks at the end of a line count for nothing, and the file's own
// problem comes before the values'.
TEST(ConfigLoad, ReadsTheFileOnceWithItsProblemFirst) {
  pvtest::TempDir d;
  pvtest::InDir in(d.path());
  pvtest::write_file(d.file("site.ini"),
                     "work " + d.path() + "\nsmtp_timeout 45 \nWork /elsewhere\nchallenge_max lots\n");
  Config c;
  std::vector<std::string> problems;
  EXPECT_EQ(0, config_load("site", &c, &problems));
  EXPECT_EQ(
      (std::vector<std::string>{"invalid setting Work",
                                "Setting challenge_max (lots) is not valid: a whole number from 1 to 1000000000"}),
      problems);
  EXPECT_EQ(45, c.smtp_timeout);
  EXPECT_EQ("site.ini", c.ini_file);
  // A file that was not read whole names no directory to open anything in.
  EXPECT_EQ("", c.log_file);
}

// The README's settings table names every keyword of the table, and no
// other, so the two cannot drift apart.
TEST(ConfigReadme, SettingsTableListsEveryKeyword) {
  const std::string readme = pvtest::read_file(std::string(PV_SOURCE_DIR) + "/README.md");
  const size_t start = readme.find("\n## Settings\n");
  ASSERT_NE(std::string::npos, start);
  const size_t end = readme.find("\n## ", start + 1);
  const std::string section = readme.substr(start, end - start);
  std::set<std::string> listed;
  static const std::regex row(R"(\n\| `([a-z_]+)` \|)");
  for (auto it = std::sregex_iterator(section.begin(), section.end(), row); it != std::sregex_iterator(); ++it)
    listed.insert((*it)[1].str());
  std::set<std::string> keywords;
  for (const ConfigSetting& s : config_settings()) keywords.insert(s.keyword);
  EXPECT_EQ(keywords, listed);
}

}  // namespace
