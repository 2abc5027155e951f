// The composition of the run's mail (compose): the rules it is made of
// (labels, a value as a header's line and as a text's lines, the time's
// text, routes), and the notification and confirmation a form makes, from
// templates in the test's own work directory.
#include "compose.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "config.h"
#include "failure.h"
#include "testutil.h"
#include "tpl.h"

namespace {

TEST(ComposeLabel, FieldNamesAsTheTextShowsThem) {
  struct Row {
    const char *name, *label;
  };
  const Row rows[] = {
      {"email", "Email"},
      {"first_name", "First name"},
      {"firstName", "First name"},
      {"userID", "User ID"},
      {"e-mail", "E mail"},
      {"__x__", "X"},
      {"topic 2", "Topic 2"},
      {"URL", "URL"},
      {"a_-b", "A b"},
      {"_", "_"},
      {"", ""},
      {"n\xC3\xA4me", "N\xC3\xA4me"},
      {"\xC3\xA4rger", "\xC3\xA4rger"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.label, compose_label(r.name));
  }
}

// A value in a header is one line; in a text it keeps its lines, each
// after the first indented, so that no value starts a line of its own.
TEST(ComposeValue, OneLineForHeadersIndentedLinesForTexts) {
  struct Row {
    const char *name;
    std::string in, one_line, indented;
  };
  const Row rows[] = {
      {"plain", "Hello", "Hello", "Hello"},
      {"CR LF, lone LF, lone CR", "a\r\nb\nc\rd", "a b c d", "a\n    b\n    c\n    d"},
      {"header-like line", "x\r\nBcc: evil@example.org", "x Bcc: evil@example.org", "x\n    Bcc: evil@example.org"},
      {"end of data", "\r\n.\r\n", " . ", "\n    ."},
      {"empty line kept empty", "a\n\nb", "a  b", "a\n\n    b"},
      {"line ends at the end dropped", "a\r\n\r\n", "a  ", "a"},
      {"tab", "a\tb", "a b", "a\tb"},
      {"controls left out", std::string("a\x1b[31mb\x07\x7f", 10) + "c", "a[31mbc", "a[31mbc"},
      {"C1 control left out",
       "a\xC2\x85"
       "b",
       "ab", "ab"},
      {"line separator is a line end",
       "a\xE2\x80\xA8"
       "b",
       "a b", "a\n    b"},
      {"encoded word kept as text", "=?utf-8?q?=0D=0ABcc:x?=", "=?utf-8?q?=0D=0ABcc:x?=", "=?utf-8?q?=0D=0ABcc:x?="},
      {"windows-1252 converted", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"UTF-8 kept", "\xE6\x9D\x8E \xF0\x9F\x99\x82", "\xE6\x9D\x8E \xF0\x9F\x99\x82", "\xE6\x9D\x8E \xF0\x9F\x99\x82"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.one_line, compose_one_line(r.in));
    EXPECT_EQ(r.indented, compose_indented(r.in));
  }
}

/// TZ for the length of a test.
class Zone {
 public:
  explicit Zone(const char *tz) {
    const char *was = std::getenv("TZ");
    had_ = was != nullptr;
    if (had_) was_ = was;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (had_) {
      setenv("TZ", was_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string was_;
};

TEST(ComposeTime, LocalTimeWithItsOffset) {
  struct Row {
    const char *tz;
    time_t t;
    const char *text;
  };
  const Row rows[] = {
      {"CET-1", 1798656600, "30 Dec 2026 at 19:50 (UTC+01:00)"},
      {"UTC0", 1798656600, "30 Dec 2026 at 18:50 (UTC+00:00)"},
      {"<-0330>3:30", 1799136300, "5 Jan 2027 at 04:35 (UTC-03:30)"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.tz);
    Zone z(r.tz);
    EXPECT_EQ(r.text, compose_time_text(r.t));
  }
}

TEST(ComposeRoute, MatchIgnoresLetterCaseAndBlanksAtTheEnds) {
  ConfigRoute r;
  r.field = "topic";
  r.value = "Sales team";
  r.to = {"sales@example.org"};
  struct Row {
    const char *submitted;
    bool fires;
  };
  const Row rows[] = {
      {"Sales team", true},
      {"sales TEAM", true},
      {"  Sales team\t", true},
      {"Sales  team", false},
      {"Sales", false},
      {"Sales team x", false},
      {"", false},
      {"Sales team\r\n", false},
      {"S\xC3\xA4les team", false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.submitted);
    EXPECT_EQ(row.fires, compose_route_matches(r, row.submitted));
  }
}

class Compose : public pvtest::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    tpl_set_templates(dir_.path().c_str());
    cfg_.to = {"owner@example.org"};
    cfg_.bounce = "bounce@example.org";
    cfg_.from_field = "email";
    cfg_.store_fields = {"email", "name", "topic", "message"};
    unsetenv("HTTP_REFERER");
  }
  void TearDown() override {
    unsetenv("HTTP_REFERER");
    AppTest::TearDown();
  }
  void write(const std::string &name, const std::string &text) { pvtest::write_file(dir_.file(name), text); }
  Zone zone_{"UTC0"};
};

TEST_F(Compose, RoutesChooseTheRecipientsAndTheVisitorNever) {
  cfg_.routes = {"topic Sales sales@example.org", "topic sales second@example.org, sales@example.org",
                 "region EU eu@example.org", "topic Support support@example.org"};
  struct Row {
    const char *name;
    std::string body;
    std::vector<std::string> to;
    std::string fired;
  };
  const Row rows[] = {
      {"two routes, one address each once",
       "topic=sales&email=a%40b.example",
       {"sales@example.org", "second@example.org"},
       "topic=Sales, topic=sales"},
      {"two fields, in the order of the routes",
       "topic=Support&region=eu",
       {"eu@example.org", "support@example.org"},
       "region=EU, topic=Support"},
      {"none fires: to", "topic=Other", {"owner@example.org"}, ""},
      // The visitor's own text is compared, never mailed to.
      {"an address as the value", "topic=evil%40example.net", {"owner@example.org"}, ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    form(r.body);
    ComposedMail cm;
    compose_notification(cfg_, &cm);
    EXPECT_EQ(r.to, cm.to);
    EXPECT_EQ(r.fired, cm.route);
    EXPECT_EQ(r.fired, submission_of(cfg_, 0).route);
  }
}

TEST_F(Compose, TheTemplateMakesTheNotificationsText) {
  write("mail.txt",
        "New submission to ||form|| on ||time||\n\n||begin_fields||\n||field||\n||end_fields||\n\n"
        "||ifdef||referer||\nSent from: ||referer||\n||endif||\nReference: ||reference||\n"
        "Name again: ||name|| (||field_label||)\n");
  cfg_.mail_template = "mail.txt";
  setenv("HTTP_REFERER", "https://example.org/contact.html", 1);
  // A value holding template syntax is text, and a multi-line one is
  // indented wherever it stands.
  form("email=jo%40example.org&name=Jo+%7C%7Creference%7C%7C&message=Hello%2C%0D%0A.%0D%0A--EOR--%0D%0A&topic=");
  tpl_var_add("name", "kept");
  ComposedMail cm;
  ASSERT_EQ(1, compose_notification(cfg_, &cm));
  EXPECT_FALSE(cm.with_record);
  const std::string when = compose_time_text(std::time(nullptr));
  EXPECT_EQ("New submission to form on " + when +
                "\n\nEmail: jo@example.org\nName: Jo ||reference||\nMessage:\n    Hello,\n    .\n    --EOR--\n\n"
                "Sent from: https://example.org/contact.html\nReference: " +
                failure_reference() + "\nName again: Jo ||reference|| ()\n",
            cm.text);
  // The variables are as they were: a page sees none of the mail's values.
  EXPECT_STREQ("kept", tpl_var_find("name"));
  EXPECT_STREQ("", tpl_var_find("email"));
  EXPECT_STREQ("", tpl_var_find("field"));
  EXPECT_STREQ("", tpl_var_find("time"));
}

TEST_F(Compose, WithoutItsTemplateTheNotificationKeepsTheRecordsText) {
  form("email=jo%40example.org&message=Hi");
  ComposedMail cm;
  compose_notification(cfg_, &cm);
  EXPECT_TRUE(cm.with_record);
  EXPECT_EQ("", cm.text);
  // A template that is missing: the owner is told in the mail, and the
  // record's text follows.
  cfg_.mail_template = "missing.txt";
  compose_notification(cfg_, &cm);
  EXPECT_TRUE(cm.with_record);
  EXPECT_EQ("(The mail template (" + dir_.file("missing.txt") +
                ") cannot be opened: No such file or directory; the submission as recorded follows.)\n\n",
            cm.text);
}

// The HTML part: every value escaped, so no visitor adds markup, and a
// template that can't be used leaves the plain part alone.
TEST_F(Compose, TheHtmlPartEscapesEveryValue) {
  write("mail.html",
        "<p>New submission to ||form||</p>\n<dl>||begin_fields||\n<dt>||field_label||</dt>"
        "<dd style=\"white-space:pre-wrap\">||field_value||</dd>||end_fields||\n</dl>\n"
        "||ifdef||referer||<p>From ||referer||</p>||endif||\n");
  cfg_.mail_html = "mail.html";
  setenv("HTTP_REFERER", "https://example.org/a?x=1&y=\"2\"", 1);
  form("email=jo%40example.org&name=%3Cscript%3Ealert(1)%3C%2Fscript%3E&message=a%26b%0D%0A%27quoted%27");
  ComposedMail cm;
  ASSERT_EQ(1, compose_notification(cfg_, &cm));
  EXPECT_TRUE(cm.with_record);  // the plain part is the record's text, as without mail_html
  EXPECT_EQ(
      "<p>New submission to form</p>\n<dl><dt>Email</dt><dd style=\"white-space:pre-wrap\">jo@example.org</dd>"
      "<dt>Name</dt><dd style=\"white-space:pre-wrap\">&lt;script&gt;alert(1)&lt;/script&gt;</dd>"
      "<dt>Message</dt><dd style=\"white-space:pre-wrap\">a&amp;b\r\n&#39;quoted&#39;</dd></dl>\n"
      "<p>From https://example.org/a?x=1&amp;y=&quot;2&quot;</p>",
      cm.html);
  cfg_.mail_html = "missing.html";
  compose_notification(cfg_, &cm);
  EXPECT_EQ("", cm.html);
  EXPECT_TRUE(cm.with_record);
}

TEST_F(Compose, SubjectsNameFieldsOnOneLine) {
  struct Row {
    const char *name;
    std::string subject, body, want;
  };
  const std::string installed = "New submission to ||form|| ||ifdef||name|| from ||name|| ||endif||";
  const Row rows[] = {
      {"the installer's, with a name", installed, "name=Jo+Tester", "New submission to form from Jo Tester"},
      {"the installer's, without", installed, "email=x", "New submission to form"},
      {"line breaks in a value", "Contact from ||name||", "name=Jo%0D%0ABcc%3A+evil%40example.org%0D%0A%0D%0Ax",
       "Contact from Jo Bcc: evil@example.org x"},
      {"controls and tabs", "||name||", "name=a%1B%5B2Jb%09c%00d", "a[2Jb c"},
      {"template syntax in a value", "Re: ||name||", "name=%7C%7Cform%7C%7C", "Re: ||form||"},
      {"empty: the form's name", "", "name=Jo", "form"},
      {"nothing left: the form's name", "||topic||", "name=Jo", "form"},
      {"plain text as it was", "Contact form", "name=Jo", "Contact form"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    cfg_.subject = r.subject;
    form(r.body);
    ComposedMail cm;
    compose_notification(cfg_, &cm);
    EXPECT_EQ(r.want, cm.subject);
  }
}

TEST_F(Compose, TheConfirmationSaysNothingTheVisitorTypedUnlessTold) {
  write("confirm.txt", "Thank you. Reference ||reference||.\n");
  cfg_.confirm_template = "confirm.txt";
  cfg_.sender = "owner@example.org";
  cfg_.confirm_subject = "We received your message";
  form("email=jo%40example.org&name=Buy+pills&message=http%3A%2F%2Fspam.example%2F");
  const std::string visitor = compose_visitor(cfg_);
  ASSERT_EQ("jo@example.org", visitor);
  ComposedMail cm;
  char reason[1000] = "";
  ASSERT_EQ(1, compose_confirmation(cfg_, visitor, &cm, reason)) << reason;
  EXPECT_EQ("bounce@example.org", cm.envfrom);
  EXPECT_EQ(std::vector<std::string>{"jo@example.org"}, cm.to);
  EXPECT_TRUE(cm.cc.empty());
  EXPECT_EQ("owner@example.org", cm.from);
  EXPECT_EQ("", cm.replyto);
  EXPECT_EQ("We received your message", cm.subject);
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"Auto-Submitted", "auto-replied"}}), cm.extra);
  EXPECT_EQ("Thank you. Reference " + std::string(failure_reference()) + ".\n", cm.text);
  EXPECT_FALSE(cm.with_record);
  // Without sender, From is the bounce address.
  cfg_.sender.clear();
  ASSERT_EQ(1, compose_confirmation(cfg_, visitor, &cm, reason));
  EXPECT_EQ("bounce@example.org", cm.from);
  // A template that can't be opened fails the confirmation.
  cfg_.confirm_template = "gone.txt";
  EXPECT_EQ(0, compose_confirmation(cfg_, visitor, &cm, reason));
  EXPECT_EQ("Confirmation template (" + dir_.file("gone.txt") + ") cannot be opened: No such file or directory",
            std::string(reason));
}

TEST_F(Compose, OnlyAnAddressThatPassesTheCheckIsTheVisitors) {
  struct Row {
    const char *body;
    const char *visitor;
  };
  const Row rows[] = {
      {"email=jo%40example.org", "jo@example.org"},          {"email=jo%40example.org%0D%0ABcc%3A+x%40y", ""},
      {"email=%22Jo%22+%3Cjo%40example.org%3E", ""},         {"email=a%40b%2Cc%40d", ""},
      {"email=%3D%3Futf-8%3Fq%3Fx%3F%3D%40example.org", ""}, {"name=jo", ""},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.body);
    form(r.body);
    EXPECT_EQ(r.visitor, compose_visitor(cfg_));
  }
  cfg_.from_field.clear();
  form("email=jo%40example.org&=jo%40example.org");
  EXPECT_EQ("", compose_visitor(cfg_));
}

}  // namespace
