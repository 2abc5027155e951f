// Program-level tests of the mail the installer's settings make: the
// notification from the mail template with a subject naming the form and
// the visitor, routes, and the visitor's confirmation, received by a real
// SMTP server (aiosmtpd, tests/support/smtp_capture.py) on 127.0.0.1 and
// read by Python's email package and SpamAssassin (mail_check.py); what a
// visitor types can add no header, line or recipient; the daily limit of
// confirmations holds under 32 posts at once.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgi_support.h"
#include "loopback.h"
#include "testutil.h"

namespace {

using cgitest::CgiDir;
using cgitest::kHeader;
using cgitest::log_texts;
using cgitest::parse_mail;
using cgitest::Parsed;
using cgitest::sent_page;

/// The templates as the installer writes them.
const std::string kMailTemplate =
    "New submission to ||form|| on ||time||\n\n||begin_fields||\n||field||\n||end_fields||\n\n"
    "||ifdef||referer||\nSent from: ||referer||\n||endif||\nReference: ||reference||\n";
const std::string kConfirmTemplate =
    "Hello,\n\nthank you for your message. We received it on ||time|| and will\nanswer as soon as we can.\n\n"
    "Your reference: ||reference||\n\nThis is an automatic reply to a form sent from our web site; there\n"
    "is no need to answer it.\n";

/// A form value URL-encoded as a browser posts it.
std::string url_encode(const std::string& v) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

/// The decoded values of the header fields called `name`.
std::vector<std::string> fields(const Parsed& p, const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& h : p.headers) {
    if (h.rfind(name + ": ", 0) == 0) out.push_back(h.substr(name.size() + 2));
  }
  return out;
}

/// The names of the header fields, in order.
std::vector<std::string> names(const Parsed& p) {
  std::vector<std::string> out;
  for (const std::string& h : p.headers) out.push_back(h.substr(0, h.find(": ")));
  return out;
}

class MailText : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<pvtest::CaptureServer>(mail_.path());
    ASSERT_TRUE(server_->ok()) << "the capture server did not start (it needs python3-aiosmtpd)";
    pvtest::write_file(d_.work() + "/mail.txt", kMailTemplate);
    pvtest::write_file(d_.work() + "/confirm.txt", kConfirmTemplate);
  }
  /// The installer's settings with confirmations on, a route, and
  /// `extra`, whose keywords replace the same ones' lines (but for route,
  /// a list): a keyword given twice keeps its first value allocated, which
  /// the leak checker would report.
  void settings(const std::string& extra = "", const std::string& host = "") {
    const std::string base =
        "host " + (host.empty() ? server_->host() : host) + "\nwork " + d_.work() +
        "\nto owner@example.org\ncc \nstore_fields email,name,topic,message\nrequired email,message\n"
        "bounce bounce@example.org\nfrom_field email\n"
        "subject New submission to ||form|| ||ifdef||name|| from ||name|| ||endif||\n"
        "sender owner@example.org\nhelo mail.example.org\nmail_template mail.txt\nconfirm_template confirm.txt\n"
        "route topic Sales sales@example.org\n";
    std::string text;
    for (size_t at = 0; at < base.size();) {
      const size_t end = base.find('\n', at) + 1;
      const std::string line = base.substr(at, end - at);
      const std::string key = line.substr(0, line.find(' ') + 1);
      if (key == "route " || ("\n" + extra).find("\n" + key) == std::string::npos) text += line;
      at = end;
    }
    d_.ini(text + extra);
  }
  std::string file(int n) const { return mail_.file("msg" + std::to_string(n) + ".eml"); }
  bool exists(int n) const { return pvtest::file_exists(file(n)); }
  /// The envelope lines of message n.
  std::string envelope(int n) const {
    const std::string m = pvtest::read_file(file(n));
    return m.substr(0, m.find("\n\n") + 2);
  }

  pvtest::TempDir mail_;
  std::unique_ptr<pvtest::CaptureServer> server_;
  CgiDir d_;
};

// Ten typical submissions: each gives a notification the owner reads (the
// form and the visitor in the subject, the fields by label, multi-line
// values indented) and a confirmation that repeats nothing the visitor
// typed; SpamAssassin scores both at most 1.0.
TEST_F(MailText, TypicalSubmissionsArriveReadableAndScoreLow) {
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back("Line " + std::to_string(i + 1) + " of the question.");
  struct Row {
    const char* name;
    std::string visitor, email;
    std::vector<std::string> message;
    std::string topic = "";
    double notification_max = 1.0;
  };
  const Row rows[] = {
      {"ASCII", "Jo Tester", "jo@example.net", {"Hello,", "could you call me back?", "Thanks"}},
      {"Latin letters",
       "Zo\u00eb Bront\u00eb",
       "zoe@example.net",
       {"Gr\u00fc\u00dfe aus K\u00f6ln", "\u00e0 bient\u00f4t"}},
      {"a CJK name", "\u674e\u5c0f\u9f99", "li@example.net", {"\u4f60\u597d\uff0c\u4e16\u754c", "\u7b2c\u4e8c\u884c"}},
      {"an emoji", "Sam \U0001F642", "sam@example.net", {"Thanks for the quick answer \U0001F44D"}},
      {"a 40-line message", "Jo Tester", "jo.forty@example.net", forty},
      // Reply-To on a freemail domain under a From of the site's own:
      // SpamAssassin's FREEMAIL_FORGED_REPLYTO (1.2), the one rule a
      // notification that keeps Reply-To can't avoid.
      {"a freemail visitor", "Ann Lee", "ann.lee@gmail.com", {"Hello, is the offer still open?"}, "", 1.3},
      // No name: From is the site's address alone (a display name "" scores
      // as FROM_BLANK_NAME, 2.1).
      {"no name", "", "anon@example.net", {"Just a question about opening hours."}},
      {"a link in the text",
       "Jo Tester",
       "jo.link@example.net",
       {"Is this the right page?", "https://example.org/shop"}},
      {"a route", "Jo Tester", "jo.route@example.net", {"Please send a quote."}, "sales"},
      {"Cyrillic and Arabic",
       "\u0418\u0432\u0430\u043d",
       "ivan@example.net",
       {"\u0417\u0434\u0440\u0430\u0432\u0441\u0442\u0432\u0443\u0439\u0442\u0435", "\u0645\u0631\u062d\u0628\u0627"}},
  };
  settings();
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string message;
    for (size_t i = 0; i < row.message.size(); ++i) message += (i ? "\r\n" : "") + row.message[i];
    std::string body = "email=" + url_encode(row.email) + "&message=" + url_encode(message);
    if (!row.visitor.empty()) body += "&name=" + url_encode(row.visitor);
    if (!row.topic.empty()) body += "&topic=" + row.topic;
    pvtest::RunResult r = d_.post(body, {"HTTP_REFERER=https://example.org/contact.html", "TZ=UTC"});
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(kHeader + sent_page(), r.out);

    // The notification.
    ++n;
    EXPECT_EQ("MAIL FROM:<bounce@example.org>\nRCPT TO:<" +
                  std::string(row.topic.empty() ? "owner@example.org" : "sales@example.org") + ">\n\n",
              envelope(n));
    Parsed p = parse_mail(file(n), true);
    EXPECT_EQ("none", p.key["defects"]);
    EXPECT_EQ(row.visitor, p.key["from-name"]);
    EXPECT_EQ("owner@example.org", p.key["from-addr"]);
    EXPECT_EQ(row.email, p.key["reply-addr"]);
    EXPECT_EQ(std::vector<std::string>{row.visitor.empty() ? "New submission to postvane"
                                                           : "New submission to postvane from " + row.visitor},
              fields(p, "Subject"));
    std::string lines;
    for (const std::string& l : row.message) lines += "    " + l + "\r\n";
    const std::string shown = row.message.size() > 1 ? "Message:\r\n" + lines : "Message: " + row.message[0] + "\r\n";
    const std::string text = p.body;
    EXPECT_EQ(0u, text.find("New submission to postvane on ")) << text;
    EXPECT_NE(std::string::npos, text.find("\r\n\r\nEmail: " + row.email + "\r\n" +
                                           (row.visitor.empty() ? "" : "Name: " + row.visitor + "\r\n") +
                                           (row.topic.empty() ? "" : "Topic: " + row.topic + "\r\n") + shown +
                                           "\r\nSent from: https://example.org/contact.html\r\nReference: "))
        << text;
    EXPECT_EQ("0", p.key["raw-8bit"]);
    EXPECT_LE(std::stoi(p.key["raw-longest-header"]), 78);
    EXPECT_LE(std::strtod(p.key["score"].c_str(), nullptr), row.notification_max) << p.key["spam-tests"];
    EXPECT_NE("none", p.key["score"]);
    const std::string notification_score = p.key["score"] + " (" + p.key["spam-tests"] + ")";

    // The confirmation.
    ++n;
    EXPECT_EQ("MAIL FROM:<bounce@example.org>\nRCPT TO:<" + row.email + ">\n\n", envelope(n));
    Parsed c = parse_mail(file(n), true);
    EXPECT_EQ("none", c.key["defects"]);
    EXPECT_EQ((std::vector<std::string>{"From", "Subject", "To", "Date", "Message-ID", "Auto-Submitted", "MIME-Version",
                                        "Content-Type", "Content-Transfer-Encoding"}),
              names(c));
    EXPECT_EQ(std::vector<std::string>{"owner@example.org"}, fields(c, "From"));
    EXPECT_EQ(std::vector<std::string>{row.email}, fields(c, "To"));
    EXPECT_EQ(std::vector<std::string>{"auto-replied"}, fields(c, "Auto-Submitted"));
    EXPECT_EQ(std::vector<std::string>{"We received your message"}, fields(c, "Subject"));
    EXPECT_EQ(0u, c.body.find("Hello,\r\n\r\nthank you for your message. We received it on ")) << c.body;
    for (const std::string& l : row.message) {
      if (kConfirmTemplate.find(l) == std::string::npos) {
        EXPECT_EQ(std::string::npos, c.body.find(l)) << l;
      }
    }
    if (!row.visitor.empty()) {
      EXPECT_EQ(std::string::npos, c.body.find(row.visitor));
    }
    EXPECT_LE(std::strtod(c.key["score"].c_str(), nullptr), 1.0) << c.key["spam-tests"];
    EXPECT_NE("none", c.key["score"]);
    // The figures, for the README.
    std::cout << "score " << row.name << ": notification " << notification_score << ", confirmation " << c.key["score"]
              << " (" << c.key["spam-tests"] << ")\n";
  }
  EXPECT_FALSE(exists(n + 1));
}

// What a visitor types reaches the mail only as text: no header field, no
// recipient, no line that starts where the visitor wants, through the
// subject, the route's field, the template or the confirmation.
TEST_F(MailText, VisitorsCannotInjectHeadersLinesOrRecipients) {
  const std::string long_value(998, 'v');
  struct Row {
    const char* name;
    std::string value;
  };
  const Row rows[] = {
      {"CR LF and a header", "x\r\nBcc: evil@example.net"},
      {"LF alone and an empty line", "x\n\nBcc: evil@example.net\nSubject: hi"},
      {"CR alone", "x\rTo: evil@example.net"},
      {"an encoded word with CR LF", "=?utf-8?q?x=0D=0ABcc:_evil@example.net?="},
      {"the end of data", "\r\n.\r\n"},
      {"998 octets", long_value},
      {"998 octets and a header", long_value + "\r\nBcc: evil@example.net"},
      {"template syntax", "||email|| ||ifdef||name|| ||begin_fields||"},
  };
  settings("confirm_subject Thanks, ||name||\nconfirm_limit 100\n");
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string v = url_encode(row.value);
    // The same text as the name (From, Reply-To, subjects), the route's
    // field and the message.
    pvtest::RunResult r =
        d_.post("email=jo%40example.net&name=" + v + "&topic=Sales" + v + "&message=" + v, {"TZ=UTC"});
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(kHeader + sent_page(), r.out);
    for (int k = 0; k < 2; ++k) {
      ++n;
      SCOPED_TRACE(k == 0 ? "the notification" : "the confirmation");
      // Only the settings' addresses: the route did not fire (its field
      // is not "Sales"), nothing the visitor typed is a recipient.
      EXPECT_EQ(k == 0 ? "MAIL FROM:<bounce@example.org>\nRCPT TO:<owner@example.org>\n\n"
                       : "MAIL FROM:<bounce@example.org>\nRCPT TO:<jo@example.net>\n\n",
                envelope(n));
      Parsed p = parse_mail(file(n));
      EXPECT_EQ("none", p.key["defects"]);
      std::vector<std::string> want = {"From", "Subject", "To"};
      if (k == 0) want.push_back("Reply-To");
      want.insert(want.end(), {"Date", "Message-ID"});
      if (k == 1) want.push_back("Auto-Submitted");
      want.insert(want.end(), {"MIME-Version", "Content-Type", "Content-Transfer-Encoding"});
      EXPECT_EQ(want, names(p));
      const std::vector<std::string> subject = fields(p, "Subject");
      ASSERT_EQ(1u, subject.size());
      EXPECT_EQ(std::string::npos, subject[0].find_first_of("\r\n")) << subject[0];
      EXPECT_LE(std::stoi(p.key["raw-longest-header"]), 998);
      EXPECT_LE(std::stoi(p.key["raw-longest-body"]), 998);
      if (k == 0) {
        // Every line of the message's value after its first is indented,
        // in the text the owner reads.
        const std::string& t = p.body;
        const size_t from = t.find("\r\nMessage:");
        const size_t to = t.find("\r\n\r\nReference: ");
        ASSERT_NE(std::string::npos, from) << t;
        ASSERT_NE(std::string::npos, to) << t;
        for (size_t at = t.find("\r\n", from + 2); at != std::string::npos && at < to; at = t.find("\r\n", at + 2)) {
          const std::string line = t.substr(at + 2, t.find("\r\n", at + 2) - at - 2);
          if (at + 2 >= to || line.empty()) continue;
          EXPECT_EQ(0u, line.find("    ")) << line;
        }
        EXPECT_EQ(std::string::npos, t.find("\r\nBcc:")) << t;
        EXPECT_EQ(std::string::npos, t.find("\r\nTo:")) << t;
      } else {
        EXPECT_EQ(0u, p.body.find("Hello,\r\n\r\nthank you")) << p.body;
        EXPECT_EQ(std::string::npos, p.body.find("evil")) << p.body;
      }
    }
  }
  EXPECT_FALSE(exists(n + 1));
  // The record keeps the values as posted and says no route fired.
  EXPECT_EQ(std::string::npos, pvtest::read_file(d_.rec()).find("x-route"));
}

// The route that fires is in the log and the record, and the mail goes
// only to its addresses.
TEST_F(MailText, ARouteSendsTheMailAndIsNoted) {
  settings("route topic \"Sales\" second@example.org, sales@example.org\nroute region EU eu@example.org\n");
  pvtest::RunResult r = d_.post("email=jo%40example.net&message=Hi&topic=+SALES+&region=EU");
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(kHeader + sent_page(), r.out);
  EXPECT_EQ(
      "MAIL FROM:<bounce@example.org>\nRCPT TO:<sales@example.org>\nRCPT TO:<second@example.org>\n"
      "RCPT TO:<eu@example.org>\n\n",
      envelope(1));
  Parsed p = parse_mail(file(1));
  EXPECT_EQ(std::vector<std::string>{"sales@example.org, second@example.org, eu@example.org"}, fields(p, "To"));
  const std::vector<std::string> log = log_texts(d_.log());
  EXPECT_NE(log.end(), std::find(log.begin(), log.end(),
                                 "Route topic=Sales, topic=Sales, region=EU: mail to sales@example.org, "
                                 "second@example.org, eu@example.org"));
  const std::string rec = pvtest::read_file(d_.rec());
  EXPECT_NE(std::string::npos, rec.find("\nx-route: topic=Sales, topic=Sales, region=EU\nemail: jo@example.net\n"))
      << rec;
}

// With mail_html the notification is multipart/alternative: the plain
// part as without it, and an HTML part in which no value is markup.
TEST_F(MailText, TheHtmlPartCarriesTheValuesEscaped) {
  pvtest::write_file(d_.work() + "/mail.html",
                     "<p>New submission to ||form||</p>\n<dl>||begin_fields||\n<dt>||field_label||</dt>"
                     "<dd>||field_value||</dd>||end_fields||\n</dl>\n");
  settings("mail_html mail.html\nconfirm_template \n");
  pvtest::RunResult r = d_.post("email=jo%40example.net&name=%3Cb%3EJo%3C%2Fb%3E&message=Hi+%26+bye");
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(kHeader + sent_page(), r.out);
  Parsed p = parse_mail(file(1), true);
  EXPECT_EQ("none", p.key["defects"]);
  EXPECT_EQ("multipart/alternative(text/plain,text/html)", p.key["structure"]);
  EXPECT_NE(std::string::npos, p.body.find("Message: Hi & bye")) << p.body;
  EXPECT_EQ(
      "\"<p>New submission to postvane</p>\\r\\n<dl><dt>Email</dt><dd>jo@example.net</dd><dt>Name</dt>"
      "<dd>&lt;b&gt;Jo&lt;/b&gt;</dd><dt>Message</dt><dd>Hi &amp; bye</dd></dl>\\r\\n\"",
      p.key["html"]);
  EXPECT_LE(std::stod(p.key["score"]), 1.0) << p.key["spam-tests"];
}

// 32 posts from one address at once: every one recorded and notified,
// exactly confirm_limit confirmed.
TEST_F(MailText, TheDailyLimitHoldsUnderConcurrentPosts) {
  settings("confirm_limit 3\n");
  std::vector<cgitest::Run> runs;
  for (int i = 0; i < 32; ++i) {
    runs.push_back({"email=Jo%40Example.NET&message=Post+" + std::to_string(i),
                    {"CONTENT_TYPE=application/x-www-form-urlencoded"}});
  }
  const cgitest::Together t = cgitest::run_together(d_, runs, {}, 120000);
  EXPECT_FALSE(t.late);
  EXPECT_EQ(32, t.done);
  int notifications = 0, confirmations = 0;
  for (int i = 1; exists(i); ++i) {
    const std::string m = pvtest::read_file(file(i));
    if (m.find("\r\nAuto-Submitted: auto-replied\r\n") != std::string::npos) {
      ++confirmations;
    } else {
      ++notifications;
    }
  }
  EXPECT_EQ(32, notifications);
  EXPECT_EQ(3, confirmations);
  int sent = 0, held = 0;
  for (const std::string& l : log_texts(d_.log())) {
    if (l.rfind("Confirmation to Jo@Example.NET (", 0) == 0) ++sent;
    if (l == "Confirmation not sent to Jo@Example.NET: 3 already today") ++held;
  }
  EXPECT_EQ(3, sent);
  EXPECT_EQ(29, held);
  // The same address in another letter case of its domain counts with it.
  pvtest::RunResult r = d_.post("email=Jo%40example.net&message=Again");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ("Confirmation not sent to Jo@example.net: 3 already today", log_texts(d_.log()).rbegin()[1]);
}

// Never a confirmation for spam, a refused post, a missing field or a
// notification that failed; one that fails itself is logged and the
// submission still succeeds.
TEST_F(MailText, ConfirmationsOnlyAfterANotificationAndNeverAFailure) {
  const auto confirmations = [this] {
    int c = 0;
    for (int i = 1; exists(i); ++i) c += pvtest::read_file(file(i)).find("Auto-Submitted") != std::string::npos;
    return c;
  };
  settings("honeypot website\norigins https://example.org\n");
  struct Row {
    const char* name;
    std::string body;
    std::vector<std::string> env;
    std::string status;
  };
  const Row rows[] = {
      {"spam", "email=jo%40example.net&message=Hi&website=x", {}, ""},
      {"refused", "email=jo%40example.net&message=Hi&website=", {"HTTP_ORIGIN=https://evil.example"}, "403"},
      {"a required field missing", "email=jo%40example.net&website=", {}, "422"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    pvtest::RunResult r = d_.post(row.body, row.env);
    ASSERT_TRUE(r.exited);
    if (row.status.empty()) {
      EXPECT_EQ("Vary: Origin\n" + kHeader + sent_page(), r.out);  // spam is answered as success
    } else {
      EXPECT_EQ(0u, r.out.find("Status: " + row.status)) << r.out;
    }
  }
  EXPECT_EQ(0, confirmations());
  EXPECT_FALSE(exists(1));

  // A confirmation template that is gone: the submission goes through.
  settings("confirm_template gone.txt\n");
  pvtest::RunResult r = d_.post("email=jo%40example.net&message=Hi");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(kHeader + sent_page(), r.out);
  EXPECT_TRUE(exists(1));
  EXPECT_FALSE(exists(2));
  const std::vector<std::string> log = log_texts(d_.log());
  EXPECT_EQ("Confirmation failed (Confirmation template (" + d_.work() +
                "/gone.txt) cannot be opened: No such file or directory)",
            log.rbegin()[1]);

  // A notification that fails: no confirmation is tried.
  pvtest::SmtpPeer peer({"220 ready\r\n", "250 ok\r\n", "250 ok\r\n", "550 5.1.1 no such user\r\n"});
  settings("", peer.host());
  r = d_.post("email=jo%40example.net&message=Hi");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(0u, r.out.find("Status: 502")) << r.out;
  for (const std::string& l : log_texts(d_.log())) EXPECT_EQ(std::string::npos, l.find("Confirmation to"));
}

}  // namespace
