// Program-level tests of the whole request with the mail stage: a real
// SMTP server (aiosmtpd, through tests/support/smtp_capture.py) receives
// the notification, and a scripted peer refuses or hangs up on demand.
// Both listen on 127.0.0.1 on a port the system picks, and are stopped by
// their process id or joined.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cgi_support.h"
#include "loopback.h"
#include "postvane.h"
#include "testutil.h"

namespace {

using cgitest::CgiDir;
using cgitest::failed_page;
using cgitest::kHeader;
using cgitest::kRecordEnd;
using cgitest::log_texts;
using cgitest::sent_page;

// ---------------------------------------------------------------------------
// The mail as a receiver reads it

using pvtest::masked;

/// The fields after the notification's four, for a 7bit text.
const std::string kMime7bit =
    "Date: <date>\r\nMessage-ID: <id>\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 7bit\r\n";

using cgitest::parse_mail;
using cgitest::Parsed;

// ---------------------------------------------------------------------------
// The real server

class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // No skip when the server is missing: a skipped mail test would let a
    // machine without Debian's python3-aiosmtpd pass for a tested one.
    server_ = std::make_unique<pvtest::CaptureServer>(mail_.path());
    ASSERT_TRUE(server_->ok()) << "the capture server did not start (it needs python3-aiosmtpd)";
  }
  std::string message(int n = 1) const { return masked(pvtest::read_file(file(n))); }
  std::string file(int n = 1) const { return mail_.file("msg" + std::to_string(n) + ".eml"); }

  pvtest::TempDir mail_;
  std::unique_ptr<pvtest::CaptureServer> server_;
  CgiDir d_;
};

TEST_F(RealServer, ValidSubmissionIsRecordedMailedAndAnswered) {
  d_.default_ini(server_->host(), "cc copy@example.org\n");
  const std::string body = "email=visitor%40example.net&name=J+Smith&message=Hello%0D%0A.%0D%0A..two%0D%0A--dash%0D%0A";
  pvtest::RunResult r = d_.post(body);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ(kHeader + sent_page(), r.out);

  EXPECT_EQ(
      "MAIL FROM:<bounce@example.org>\n"
      "RCPT TO:<owner@example.org>\n"
      "RCPT TO:<copy@example.org>\n"
      "\n"
      "From: \"J Smith\" <visitor@example.net>\r\n"
      "Cc: copy@example.org\r\n"
      "Subject: Postvane\r\n"
      "To: owner@example.org\r\n" +
          kMime7bit +
          "\r\n"
          "email: visitor@example.net\r\n"
          "message: --MULTI-LINE-FIELD--\r\n"
          "Hello\r\n"
          ".\r\n"
          "..two\r\n"
          "+--dash\r\n"
          "--EOR--\r\n"
          "name: J Smith\r\n",
      message());

  const std::string rec = pvtest::read_file(d_.rec());
  EXPECT_NE(std::string::npos, rec.find("\nemail: visitor@example.net\n"
                                        "message: --MULTI-LINE-FIELD--\r\nHello\r\n.\r\n..two\r\n+--dash\r\n--EOR--\n"
                                        "name: J Smith\n" +
                                        kRecordEnd))
      << rec;

  // The driver's lines in order, the mail session's own lines between.
  std::vector<std::string> log = log_texts(d_.log());
  ASSERT_GE(log.size(), 7u);
  EXPECT_EQ("Call cgi_decode", log[0]);
  EXPECT_EQ("Get required fields", log[1]);
  EXPECT_EQ("Record results", log[2]);
  EXPECT_EQ("Send the email", log[3]);
  EXPECT_EQ("Finished ok", log.back());
  bool saw_send = false;
  for (const std::string& l : log) saw_send |= l == "Call smail_send";
  EXPECT_TRUE(saw_send);
}

// `to` and `cc` are lists: every address is an envelope recipient, in
// order, and the header fields list them; blanks at the end of a line
// change nothing (the timeout was once read as the default then).
TEST_F(RealServer, AddressListsAndTrailingBlanks) {
  d_.default_ini(server_->host(),
                 "to owner@example.org, sales@example.org \ncc copy@example.org,audit@example.org\t\n"
                 "smtp_timeout 45 \nsubject Contact form  \n");
  pvtest::RunResult r = d_.post("email=visitor%40example.net&name=J+Smith&message=Hi");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(kHeader + sent_page(), r.out);
  const std::string m = message();
  EXPECT_EQ(0u, m.find("MAIL FROM:<bounce@example.org>\n"
                       "RCPT TO:<owner@example.org>\n"
                       "RCPT TO:<sales@example.org>\n"
                       "RCPT TO:<copy@example.org>\n"
                       "RCPT TO:<audit@example.org>\n"
                       "\n"
                       "From: \"J Smith\" <visitor@example.net>\r\n"
                       "Cc: copy@example.org, audit@example.org\r\n"
                       "Subject: Contact form\r\n"
                       "To: owner@example.org, sales@example.org\r\n"))
      << m;

  // A recipient that is not an address is a settings failure before
  // anything is recorded or sent, named in the log.
  d_.default_ini(server_->host(), "to Owner <owner@example.org>\n");
  r = d_.post("email=visitor%40example.net&name=J+Smith&message=Again");
  EXPECT_EQ(0u, r.out.find("Status: 500 Internal Server Error\n")) << r.out;
  EXPECT_EQ(
      "Failed for some reason (Setting to (Owner <owner@example.org>) is not valid: e-mail addresses "
      "separated by commas (owner@example.org, sales@example.org); Owner <owner@example.org> is not an "
      "address) reference REF",
      cgitest::no_ref(log_texts(d_.log()).back()));
  EXPECT_EQ(std::string::npos, pvtest::read_file(d_.rec()).find("Again"));
  EXPECT_FALSE(pvtest::file_exists(file(2)));
}

TEST_F(RealServer, FromTextEdgeCases) {
  struct Row {
    const char* name;
    std::string body;
    std::string from;
    std::string from_field = "email";
  };
  const Row rows[] = {
      // No name: the address alone (an empty display name is a spammer's
      // mark for receivers).
      {"no name field", "email=a%40b.example&message=m", "From: a@b.example\r\n"},
      {"a name of blanks", "name=+%09+&email=a%40b.example&message=m", "From: a@b.example\r\n"},
      // An address that is none is left out of the headers: From then
      // carries the bounce address.
      {"empty address field", "name=Ann&message=m", "From: \"Ann\" <b@example.org>\r\n"},
      {"quote and backslash in the name", "name=x%22+%3Cboss%40example.org%3E%2C+%22%5C&email=a%40b.example&message=m",
       "From: \"x\\\" <boss@example.org>, \\\"\\\\\" <a@b.example>\r\n"},
      // Neither closing the brackets nor a separator inside them may add a
      // second mailbox (a lenient reader splits "<a@b, boss@...>" in two).
      {"angle brackets in the address", "name=A&email=a%40b%3E%2C+%3Cboss%40example.org&message=m",
       "From: \"A\" <b@example.org>\r\n"},
      {"list separators in the address", "name=A&email=a%40b%2C+boss%40example.org%3B+c%40d&message=m",
       "From: \"A\" <b@example.org>\r\n"},
      {"blank in the address", "name=A&email=a+b%40example.org&message=m", "From: \"A\" <b@example.org>\r\n"},
      {"from_field unset: no address, even with an empty-named field",
       "=forged%40example.org&email=a%40b.example&name=N&message=m", "From: \"N\" <b@example.org>\r\n", ""},
      {"well-formed address kept as typed", "name=A&email=first.o%27n%2Btag%40sub.example.org&message=m",
       "From: \"A\" <first.o'n+tag@sub.example.org>\r\n"},
      {"line break in the name", "name=A%0D%0ABcc%3A+x%40y&email=a%40b.example&message=m",
       "From: \"A  Bcc: x@y\" <a@b.example>\r\n"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    d_.ini("host " + server_->host() + "\nwork " + d_.work() +
           "\nto owner@example.org\nstore_fields message\nrequired message\nbounce b@example.org\n"
           "from_field " +
           row.from_field + "\nsubject S\n");
    pvtest::RunResult r = d_.post(row.body);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(kHeader + sent_page(), r.out);
    std::string msg = message(++n);
    EXPECT_NE(std::string::npos, msg.find("\n\n" + row.from + "Subject: S\r\n")) << msg;
  }
}

TEST_F(RealServer, LongMessageArrivesWhole) {
  // About 80 KB in lines of 70, and one line of 2500: the text goes
  // quoted-printable, every raw line within 76, and decodes to exactly what
  // was typed, the long line whole. It is more than the channel holds for
  // one write (64 KiB), so it goes out in several.
  std::string value, enc;
  for (int i = 0; i < 1200; ++i) {
    std::string l = "line " + std::to_string(i) + " " + std::string(60, static_cast<char>('a' + i % 26));
    value += l + "\r\n";
    enc += l + "%0D%0A";
  }
  std::string longline;
  for (int i = 0; i < 2500; ++i) longline += static_cast<char>('A' + i % 26);
  value += longline;
  enc += longline;
  d_.default_ini(server_->host());
  pvtest::RunResult r = d_.post("email=a%40b.example&name=N&message=" + enc);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(kHeader + sent_page(), r.out);
  Parsed p = parse_mail(file());
  EXPECT_EQ("none", p.key["defects"]);
  EXPECT_EQ("quoted-printable", p.key["cte"]);
  EXPECT_EQ("76", p.key["raw-longest-body"]);
  EXPECT_EQ("email: a@b.example\r\nmessage: --MULTI-LINE-FIELD--\r\n" + value + "\r\n--EOR--\r\nname: N\r\n", p.body);
  // The record keeps the long line whole.
  EXPECT_NE(std::string::npos, pvtest::read_file(d_.rec()).find("\r\n" + longline + "\r\n--EOR--\n"));
}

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

/// The header lines of a parsed message that start with name and ": ".
std::vector<std::string> fields(const Parsed& p, const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& h : p.headers) {
    if (h.rfind(name + ": ", 0) == 0) out.push_back(h.substr(name.size() + 2));
  }
  return out;
}

// What a receiver's software decodes is exactly what the visitor typed and
// the owner set, in any language; the raw message is 7-bit, no header line
// is longer than 78 characters, and SpamAssassin finds nothing to score
// on a typical message.
TEST_F(RealServer, ReceiversDecodeWhatWasTyped) {
  std::string line3000;
  for (int i = 0; i < 3000; ++i) line3000 += static_cast<char>('a' + i % 26);
  std::vector<std::string> forty;
  for (int i = 0; i < 40; ++i) forty.push_back("Line " + std::to_string(i + 1) + " of the question.");
  struct Row {
    const char* name;
    std::string visitor;               // the name typed
    std::vector<std::string> message;  // its lines
    std::string subject = "Postvane";
    bool typical = true;  // scored by SpamAssassin
  };
  const Row rows[] = {
      {"ASCII", "J Smith", {"Hello,", "could you call me back?", "Thanks"}},
      {"Latin letters", "Zo\u00eb Bront\u00eb", {"Gr\u00fc\u00dfe aus K\u00f6ln", "\u00e0 bient\u00f4t"}},
      {"CJK and an emoji",
       "\u674e\u5c0f\u9f99 \U0001F642",
       {"\u4f60\u597d\uff0c\u4e16\u754c \U0001F642", "\u7b2c\u4e8c\u884c"}},
      {"non-ASCII subject",
       "J Smith",
       {"Hello"},
       "Anfrage \u00fcber das Formular \u2014 \u554f\u3044\u5408\u308f\u305b \u00e0 propos d'un "
       "sujet assez long pour \u00eatre pli\u00e9"},
      {"a line of 3000 characters", "J Smith", {"before", line3000, "after"}, "Postvane", false},
      {"40 lines", "J Smith", forty, "Postvane", false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    d_.ini("host " + server_->host() + "\nwork " + d_.work() +
           "\nto owner@example.org\ncc \nstore_fields email,message,name\nrequired email,message\n"
           "bounce bounce@example.org\nfrom_field email\nsubject " +
           row.subject + "\n");
    std::string message, framed;
    for (size_t i = 0; i < row.message.size(); ++i) {
      message += (i ? "\r\n" : "") + row.message[i];
      framed += row.message[i] + "\r\n";
    }
    if (row.message.size() > 1)
      framed = "--MULTI-LINE-FIELD--\r\n" + framed + "--EOR--";
    else
      framed = row.message[0];
    pvtest::RunResult r =
        d_.post("email=visitor%40example.net&name=" + url_encode(row.visitor) + "&message=" + url_encode(message));
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(kHeader + sent_page(), r.out);
    Parsed p = parse_mail(file(++n), row.typical);
    EXPECT_EQ("none", p.key["defects"]);
    EXPECT_EQ(row.visitor, p.key["from-name"]);
    EXPECT_EQ("visitor@example.net", p.key["from-addr"]);
    EXPECT_EQ(std::vector<std::string>{row.subject}, fields(p, "Subject"));
    EXPECT_EQ("email: visitor@example.net\r\nmessage: " + framed + "\r\nname: " + row.visitor + "\r\n", p.body);
    EXPECT_EQ("0", p.key["raw-8bit"]);
    EXPECT_LE(std::stoi(p.key["raw-longest-header"]), 78);
    EXPECT_LE(std::stoi(p.key["raw-longest-body"]), 998);
    EXPECT_EQ(1u, fields(p, "Date").size());
    EXPECT_EQ(1u, fields(p, "Message-ID").size());
    EXPECT_EQ(std::vector<std::string>{"1.0"}, fields(p, "MIME-Version"));
    if (row.typical) {
      EXPECT_LE(std::strtod(p.key["score"].c_str(), nullptr), 1.0) << p.key["spam-tests"];
      EXPECT_NE("none", p.key["score"]);
    }
  }
  // The record keeps the form values as posted: UTF-8 here.
  EXPECT_NE(std::string::npos, pvtest::read_file(d_.rec()).find("\nname: Zo\u00eb Bront\u00eb\n"));
}

// A page without a character set makes browsers post windows-1252: such
// values are converted for the mail, and the record keeps them as posted.
TEST_F(RealServer, Windows1252ValuesAreConvertedForTheMail) {
  d_.default_ini(server_->host());
  pvtest::RunResult r = d_.post("email=a%40b.example&name=Zo%EB&message=caf%E9+%80+%93quoted%94");
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(kHeader + sent_page(), r.out);
  Parsed p = parse_mail(file());
  EXPECT_EQ("none", p.key["defects"]);
  EXPECT_EQ("Zo\u00eb", p.key["from-name"]);
  EXPECT_EQ("email: a@b.example\r\nmessage: caf\u00e9 \u20ac \u201cquoted\u201d\r\nname: Zo\u00eb\r\n", p.body);
  const std::string rec = pvtest::read_file(d_.rec());
  EXPECT_NE(std::string::npos, rec.find("\nmessage: caf\xe9 \x80 \x93quoted\x94\nname: Zo\xeb\n")) << rec;
}

// The same fields posted URL-encoded, as multipart/form-data (as a
// browser's FormData sends them) and as JSON give the same record and the
// same mail, byte for byte.
TEST_F(RealServer, SameSubmissionWhateverTheEncoding) {
  d_.default_ini(server_->host());
  const std::string b = "----formdata-0aZ";
  const auto part = [&b](const std::string& name, const std::string& value) {
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  const std::string text = "Gr\xC3\xBC\xC3\x9F Gott,\r\n.\r\n--dash\r\n\r\n\xE2\x82\xAC 5";
  const struct {
    std::string type;
    std::string body;
  } posts[] = {
      {"application/x-www-form-urlencoded",
       "name=Zo%C3%AB+%C3%9Cnal&email=zoe%40example.net&message=Gr%C3%BC%C3%9F+Gott%2C%0D%0A.%0D%0A--dash%0D%0A%0D%0A"
       "%E2%82%AC+5&unused=&name=Zo%C3%AB+%C3%9Cnal"},
      {"multipart/form-data; boundary=" + b, "preamble\r\n" + part("name", "x") + part("email", "zoe@example.net") +
                                                 part("message", text) + part("unused", "") +
                                                 part("name", "Zo\xC3\xAB \xC3\x9Cnal") + "--" + b + "--\r\n"},
      {"application/json; charset=utf-8",
       "{\"name\": \"x\", \"email\": \"zoe@example.net\", \"message\": \"Gr\\u00fc\xC3\x9F Gott,\\r\\n.\\r\\n--dash"
       "\\r\\n\\r\\n\xE2\x82\xAC 5\", \"unused\": null, \"name\": \"Zo\xC3\xAB \xC3\x9Cnal\"}"},
  };
  std::vector<std::string> records;
  for (const auto& post : posts) {
    SCOPED_TRACE(post.type);
    pvtest::RunResult r = d_.post(post.body, {"CONTENT_TYPE=" + post.type});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(kHeader + sent_page(), r.out);
  }
  // Each record without its time line.
  const std::string rec = pvtest::read_file(d_.rec());
  for (size_t at = 0; at < rec.size();) {
    const size_t end = rec.find(kRecordEnd, at);
    ASSERT_NE(end, std::string::npos);
    const size_t first = rec.find('\n', at) + 1;
    records.push_back(rec.substr(first, end - first));
    at = end + kRecordEnd.size();
  }
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0],
            "email: zoe@example.net\nmessage: --MULTI-LINE-FIELD--\r\nGr\xC3\xBC\xC3\x9F Gott,\r\n.\r\n+--dash\r\n"
            "\r\n\xE2\x82\xAC 5\r\n--EOR--\nname: Zo\xC3\xAB \xC3\x9Cnal\n");
  EXPECT_EQ(records[1], records[0]);
  EXPECT_EQ(records[2], records[0]);
  EXPECT_EQ(message(2), message(1));
  EXPECT_EQ(message(3), message(1));
}

// With `sender` set, From carries the site's own address (so that the
// receiver's DMARC check of the From domain passes) and Reply-To the
// visitor's; the visitor's address is used only when it is one.
TEST_F(RealServer, SenderModeAndTheVisitorsAddress) {
  struct Row {
    const char* name;
    std::string ini;  // added to the settings
    std::string body;
    std::string from_name, from_addr, reply_name, reply_addr;
  };
  const Row rows[] = {
      {"sender, ASCII name", "sender form@example.org\n", "email=ann%40example.net&name=Ann+Lee&message=m", "Ann Lee",
       "form@example.org", "Ann Lee", "ann@example.net"},
      {"sender, UTF-8 name", "sender form@example.org\n", "email=zoe%40example.net&name=Zo%C3%AB+Bront%C3%AB&message=m",
       "Zo\u00eb Bront\u00eb", "form@example.org", "Zo\u00eb Bront\u00eb", "zoe@example.net"},
      {"sender, no address: no Reply-To", "sender form@example.org\n", "email=not+one&name=Ann&message=m", "Ann",
       "form@example.org", "", ""},
      {"no sender, no address: the bounce address", "", "email=%3Cx%3E&name=Ann&message=m", "Ann", "bounce@example.org",
       "", ""},
      {"no sender: the visitor's address, no Reply-To", "", "email=ann%40example.net&name=Ann&message=m", "Ann",
       "ann@example.net", "", ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    d_.ini("host " + server_->host() + "\nwork " + d_.work() +
           "\nto owner@example.org\nstore_fields email,message\nrequired message\n"
           "bounce bounce@example.org\nfrom_field email\nsubject S\nhelo mail.example.org\n" +
           row.ini);
    pvtest::RunResult r = d_.post(row.body);
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(kHeader + sent_page(), r.out);
    Parsed p = parse_mail(file(++n));
    EXPECT_EQ("none", p.key["defects"]);
    EXPECT_EQ(row.from_name, p.key["from-name"]);
    EXPECT_EQ(row.from_addr, p.key["from-addr"]);
    EXPECT_EQ(row.reply_name, p.key["reply-name"]);
    EXPECT_EQ(row.reply_addr, p.key["reply-addr"]);
    EXPECT_EQ(row.reply_addr.empty() ? 0u : 1u, fields(p, "Reply-To").size());
    // The body keeps whatever was typed.
    EXPECT_EQ(0u, p.body.find("email: "));
    // The helo name is the right-hand side of the Message-ID.
    std::vector<std::string> id = fields(p, "Message-ID");
    ASSERT_EQ(1u, id.size());
    EXPECT_TRUE(std::regex_match(id[0], std::regex(R"(<\d{14}\.\d+\.[0-9a-f]{16}@mail\.example\.org>)"))) << id[0];
  }
  // The header order for sender mode, raw.
  const std::string raw = message(1);
  EXPECT_NE(std::string::npos,
            raw.find("\n\nFrom: \"Ann Lee\" <form@example.org>\r\nSubject: S\r\nTo: owner@example.org\r\n"
                     "Reply-To: \"Ann Lee\" <ann@example.net>\r\n" +
                     kMime7bit + "\r\n"))
      << raw;
}

// An address a mail reader could decode into another one (an encoded word,
// which some readers decode inside an address) never goes into From or
// Reply-To: the mail names the site's or the bounce address, and the body
// keeps the value as it was typed.
TEST_F(RealServer, EncodedWordAddressStaysInTheBodyOnly) {
  // "=?utf-8?b?Ym9zc0BleGFtcGxlLm9yZw==?=" is boss@example.org, encoded.
  const std::string local = "=?utf-8?b?Ym9zc0BleGFtcGxlLm9yZw==?=@evil.example";
  const std::string domain = "ann@=?utf-8?q?example=2Eorg?=";
  struct Row {
    const char* name;
    std::string sender;  // the setting, "" none
    std::string address;
    std::string from_addr;
  } rows[] = {
      {"in the local part, sender mode", "form@example.org", local, "form@example.org"},
      {"in the local part, visitor's From", "", local, "bounce@example.org"},
      {"in the domain, sender mode", "form@example.org", domain, "form@example.org"},
      {"in the domain, visitor's From", "", domain, "bounce@example.org"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    d_.ini("host " + server_->host() + "\nwork " + d_.work() +
           "\nto owner@example.org\nstore_fields email,message\nrequired message\n"
           "bounce bounce@example.org\nfrom_field email\nsubject S\n" +
           (row.sender.empty() ? "" : "sender " + row.sender + "\n"));
    pvtest::RunResult r = d_.post("email=" + url_encode(row.address) + "&name=Ann&message=m");
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(kHeader + sent_page(), r.out);
    Parsed p = parse_mail(file(++n));
    EXPECT_EQ("none", p.key["defects"]);
    EXPECT_EQ(row.from_addr, p.key["from-addr"]);
    EXPECT_EQ("", p.key["reply-addr"]);
    EXPECT_EQ(0u, fields(p, "Reply-To").size());
    const std::string raw = pvtest::read_file(file(n));
    const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    EXPECT_EQ(std::string::npos, head.find("=?utf-8?")) << head;
    EXPECT_EQ("email: " + row.address, p.body.substr(0, p.body.find_first_of("\r\n")));
  }
  // Required as the visitor's address, it is refused as none.
  d_.default_ini(server_->host());
  pvtest::RunResult r = d_.post("email=" + url_encode(local) + "&name=N&message=hi");
  EXPECT_EQ(cgitest::header(422) + failed_page("Field (email) does not hold an e-mail address"), r.out);
  EXPECT_FALSE(pvtest::file_exists(file(n + 1)));
}

// A name of any length is cut, on a character boundary, so that From keeps
// the whole address and stays a well-formed field.
TEST_F(RealServer, LongNamesNeverCostTheAddress) {
  std::string ascii(990, 'n');
  std::string latin, cjk;
  for (int i = 0; i < 990; ++i) latin += "\u00eb";
  for (int i = 0; i < 990; ++i) cjk += "\u674e";
  const std::string addr(60, 'a');
  int n = 0;
  for (const std::string* name : {&ascii, &latin, &cjk}) {
    SCOPED_TRACE(name->substr(0, 6));
    d_.default_ini(server_->host(), "sender form@example.org\n");
    pvtest::RunResult r = d_.post("email=" + addr + "%40example.net&name=" + url_encode(*name) + "&message=m");
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(kHeader + sent_page(), r.out);
    Parsed p = parse_mail(file(++n));
    EXPECT_EQ("none", p.key["defects"]);
    EXPECT_EQ("form@example.org", p.key["from-addr"]);
    EXPECT_EQ(addr + "@example.net", p.key["reply-addr"]);
    // Python's address parser keeps the blank between two encoded-words of
    // a display name, which RFC 2047 section 6.2 says to drop (as mail
    // readers do); the names here have no blanks of their own.
    std::string shown = p.key["from-name"];
    std::erase(shown, ' ');
    EXPECT_GT(shown.size(), 300u);
    EXPECT_EQ(0u, name->find(shown));  // a prefix, cut between characters
    std::string reply = p.key["reply-name"];
    std::erase(reply, ' ');
    EXPECT_EQ(0u, name->find(reply));
    EXPECT_LE(std::stoi(p.key["raw-longest-header"]), 998);
    EXPECT_EQ("0", p.key["raw-8bit"]);
  }
}

// The visitor's address, when the field is required, must be an address:
// the required-field stage says so, and nothing is recorded or mailed.
TEST_F(RealServer, RequiredAddressThatIsNone) {
  d_.default_ini(server_->host());
  pvtest::RunResult r = d_.post("email=boss%40example.org%3E%0D%0ABcc%3A+x%40y&name=N&message=hi");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(cgitest::header(422) + failed_page("Field (email) does not hold an e-mail address"), r.out);
  EXPECT_FALSE(pvtest::file_exists(d_.rec()));
  EXPECT_FALSE(pvtest::file_exists(file()));
}

// ---------------------------------------------------------------------------
// The scripted peer

/// The scripted SMTP peer of tests/support/loopback.h.
using ScriptedPeer = pvtest::SmtpPeer;

TEST(ScriptedServer, RefusedRecipientIsEscapedOnThePage) {
  CgiDir d;
  ScriptedPeer peer({"220 ready\r\n", "250 ok\r\n", "250 ok\r\n",
                     "550 5.1.1 <owner@example.org>: Recipient \"address\" & 'rejected'\r\n"});
  // show_details puts the full reason on the page, escaped there only.
  d.default_ini(peer.host(), "show_details yes\n");
  pvtest::RunResult r = d.post("email=a%40b.example&name=N&message=hi");
  ASSERT_TRUE(r.exited);
  EXPECT_NE(std::string::npos, r.out.find("failed (550 5.1.1 &lt;owner@example.org&gt;: Recipient &quot;address&quot; "
                                          "&amp; &#39;rejected&#39;)\n"))
      << r.out;
  EXPECT_EQ("Failed for some reason (Sending email message to (owner@example.org) host (" + peer.host() +
                ") failed (550 5.1.1 <owner@example.org>: Recipient \"address\" & 'rejected')) reference REF",
            cgitest::no_ref(log_texts(d.log()).back()));
}

TEST(ScriptedServer, RefusalsAndHangUps) {
  const std::string g = "220 peer ready\r\n", ok = "250 ok\r\n", go = "354 go ahead\r\n";
  struct Row {
    const char* name;
    std::vector<std::string> replies;
    std::string last;                   // the last part of the reason; empty: the mail was sent
    std::vector<std::string> commands;  // the commands the peer received
    bool in_header = false;             // failed in the envelope and header exchange
  };
  const std::vector<std::string> full = {"EHLO", "MAIL FROM:<bounce@example.org>", "RCPT TO:<owner@example.org>",
                                         "DATA", "QUIT"};
  const Row rows[] = {
      {"greeting refused", {"554 no service here\r\n"}, "554 no service here", {}},
      {"greeting 421", {"421 busy, try later\r\n"}, "421 busy, try later", {}},
      {"HELO refused", {g, "501 bad HELO\r\n"}, "501 bad HELO", {"EHLO"}, true},
      {"MAIL refused",
       {g, ok, "451 local error\r\n"},
       "451 local error",
       {"EHLO", "MAIL FROM:<bounce@example.org>"},
       true},
      {"RCPT refused",
       {g, ok, ok, "550 5.1.1 <owner@example.org>: Recipient address rejected\r\n"},
       "550 5.1.1 <owner@example.org>: Recipient address rejected",
       {"EHLO", "MAIL FROM:<bounce@example.org>", "RCPT TO:<owner@example.org>"},
       true},
      {"DATA refused",
       {g, ok, ok, ok, "554 no data\r\n"},
       "554 no data",
       {"EHLO", "MAIL FROM:<bounce@example.org>", "RCPT TO:<owner@example.org>", "DATA"},
       true},
      {"end of data 451",
       {g, ok, ok, ok, go, "451 try again later\r\n"},
       "451 try again later",
       {"EHLO", "MAIL FROM:<bounce@example.org>", "RCPT TO:<owner@example.org>", "DATA"}},
      {"multi-line greeting and replies",
       {"220-first\r\n220-second\r\n220 ready\r\n", "250-peer\r\n250 hello\r\n", ok, ok, go, ok, "221 bye\r\n"},
       "",
       full},
      {"closed before QUIT is answered", {g, ok, ok, ok, go, ok, "<close>"}, "", full},
      {"closed in the middle",
       {g, ok, "<close>"},
       "Connection was closed.",
       {"EHLO", "MAIL FROM:<bounce@example.org>"},
       true},
      {"reply without a number", {g, "hello there\r\n"}, "hello there", {"EHLO"}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CgiDir d;
    ScriptedPeer peer(row.replies);
    d.default_ini(peer.host());
    pvtest::RunResult r = d.post("email=a%40b.example&name=N&message=hi", {}, {}, 15000);
    ASSERT_TRUE(r.exited);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(1, r.exit_code);
    // The record is on file whatever the mail did.
    EXPECT_NE(std::string::npos, pvtest::read_file(d.rec()).find("\nmessage: hi\n"));
    std::vector<std::string> log = log_texts(d.log());
    if (row.last.empty()) {
      EXPECT_EQ(kHeader + sent_page(), r.out);
      ASSERT_FALSE(log.empty());
      EXPECT_EQ("Finished ok", log.back());
    } else {
      const std::string reason =
          "Sending email message to (owner@example.org) host (" + peer.host() + ") failed (" + row.last + ")";
      // The visitor sees a reference, never the host or the recipient.
      EXPECT_EQ(cgitest::header(502) + failed_page(cgitest::kVisitorText), cgitest::no_ref(r.out));
      ASSERT_GE(log.size(), 2u);
      EXPECT_EQ("postvane: Send email failed (" + reason + ")", log[log.size() - 2]);
      EXPECT_EQ("Failed for some reason (" + reason + ") reference REF", cgitest::no_ref(log.back()));
      bool header_line = false;
      for (const std::string& l : log) header_line |= l == "smail_header";
      EXPECT_EQ(row.in_header, header_line);
    }
    std::vector<std::string> cmds = peer.commands();
    // EHLO and HELO carry the local host name: compare the command word only.
    for (std::string& c : cmds) {
      if (c.rfind("EHLO ", 0) == 0 || c.rfind("HELO ", 0) == 0) c.resize(4);
    }
    EXPECT_EQ(row.commands, cmds);
  }
}

// The program keeps its log lines per step, but writes them before any
// wait: while it waits for a slow reply, every line up to the wait is on
// file (a run the web server kills there loses none of them).
TEST(ScriptedServer, LinesBeforeAWaitAreOnFileWhileItWaits) {
  CgiDir d;
  ScriptedPeer peer({"220 ready\r\n", "250 hello\r\n", "<after 2000>250 ok\r\n", "250 ok\r\n", "354 go\r\n",
                     "250 ok\r\n", "221 bye\r\n"});
  d.default_ini(peer.host());
  std::atomic<bool> done{false};
  pvtest::RunResult r;
  std::thread run([&] {
    r = d.post("email=a%40b.example&name=N&message=hi");
    done = true;
  });
  const std::vector<std::string> before_wait = {"Call cgi_decode",
                                                "Get required fields",
                                                "Record results",
                                                "Send the email",
                                                "smail: open worked " + peer.host(),
                                                "smail: got (220 ready)",
                                                "smail: open response 220 ready",
                                                "smail: send ehlo",
                                                "smail: got (250 hello)"};
  std::vector<std::string> seen;
  for (int i = 0; i < 150 && seen != before_wait; i++) {
    usleep(10000);
    seen = pvtest::file_exists(d.log()) ? log_texts(d.log()) : std::vector<std::string>{};
  }
  const bool still_waiting = !done;
  run.join();
  EXPECT_TRUE(still_waiting);
  EXPECT_EQ(before_wait, seen);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(kHeader + sent_page(), r.out);
  const std::vector<std::string> all = log_texts(d.log());
  ASSERT_GT(all.size(), before_wait.size());
  EXPECT_TRUE(std::equal(before_wait.begin(), before_wait.end(), all.begin()));
  EXPECT_EQ("Finished ok", all.back());
}

TEST(ScriptedServer, HeloSetting) {
  for (const std::string& helo : {std::string("mail.example.org"), std::string()}) {
    SCOPED_TRACE(helo);
    CgiDir d;
    ScriptedPeer peer(
        {"220 ready\r\n", "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n", "221 bye\r\n"});
    d.default_ini(peer.host(), helo.empty() ? "" : "helo " + helo + "\n");
    pvtest::RunResult r = d.post("email=a%40b.example&name=N&message=hi");
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(kHeader + sent_page(), r.out);
    ASSERT_FALSE(peer.commands().empty());
    char host[256] = "";
    gethostname(host, sizeof host);
    EXPECT_EQ("EHLO " + (helo.empty() ? std::string(host) : helo), peer.commands()[0]);
  }
}

}  // namespace
