// Program-level tests of the answer: the status of every outcome, the page,
// the redirect and the JSON forms, the CORS headers, the answers to OPTIONS
// and to a GET without fields, and the body limit. postvane.cgi runs as a
// child process with the CGI environment; a real SMTP server (aiosmtpd)
// takes the mail where a test needs it to succeed.
#include <sys/stat.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cgi_support.h"
#include "testutil.h"

namespace {

using cgitest::CgiDir;
using cgitest::failed_page;
using cgitest::kHeader;
using cgitest::log_texts;
using cgitest::sent_page;

/// A CGI answer split into its header lines and its body.
struct Answer {
  std::vector<std::string> lines;  // header lines, in order, without "\n"
  std::string body;
  bool ok = false;  // the header block ended with an empty line

  explicit Answer(const std::string& out) {
    size_t at = 0;
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      if (nl == std::string::npos) break;
      std::string line = out.substr(at, nl - at);
      at = nl + 1;
      if (line.empty()) {
        ok = true;
        body = out.substr(at);
        return;
      }
      lines.push_back(line);
    }
  }
  /// The value of header `name` (exact name), or "<none>".
  std::string get(const std::string& name) const {
    for (const std::string& l : lines) {
      if (l.compare(0, name.size() + 2, name + ": ") == 0) return l.substr(name.size() + 2);
    }
    return "<none>";
  }
  int status() const {
    std::string s = get("Status");
    return s == "<none>" ? 200 : std::atoi(s.c_str());
  }
};

const std::string kGood = "email=visitor%40example.net&name=Jo&message=Hello";
const std::string kMissing = "email=visitor%40example.net&name=Jo&message=";

class AnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<pvtest::CaptureServer>(mail_.path());
    ASSERT_TRUE(server_->ok()) << "the capture server did not start (it needs python3-aiosmtpd)";
  }
  int mails() const {
    int n = 0;
    while (pvtest::file_exists(mail_.file("msg" + std::to_string(n + 1) + ".eml"))) ++n;
    return n;
  }
  pvtest::TempDir mail_;
  std::unique_ptr<pvtest::CaptureServer> server_;
};

// Each outcome: its status with the same page as always, and the JSON form
// when the client asks for it.
TEST_F(AnswerTest, StatusAndJsonOfEachOutcome) {
  cgitest::RefusedPort refused;
  struct Row {
    const char* name;
    std::string body;
    std::string extra_ini;
    bool bad_host;     // mail to a port that refuses
    bool rec_is_dir;   // the record file can't be opened
    bool no_settings;  // no postvane.ini at all
    int status;
    std::string json;  // the JSON body, "" to check only that ok is false
  };
  const Row rows[] = {
      {"sent", kGood, "", false, false, false, 200, "{\"ok\":true}"},
      {"required field missing", kMissing, "", false, false, false, 422,
       "{\"ok\":false,\"error\":\"Required field (message) missing or blank\",\"field\":\"message\"}"},
      {"body too large", kGood, "max_body 20\n", false, false, false, 413,
       "{\"ok\":false,\"error\":\"The form is too large (" + std::to_string(kGood.size()) + " bytes, at most 20)\"}"},
      {"record file cannot be opened", kGood, "", false, true, false, 500, ""},
      {"settings file missing", kGood, "", false, false, true, 500, ""},
      {"max_body not a number", kGood, "max_body 1MB\n", false, false, false, 500,
       "{\"ok\":false,\"error\":\"" + cgitest::kVisitorText + "\",\"ref\":\"REF\"}"},
      {"mail refused", kGood, "", true, false, false, 502, ""},
  };
  for (const Row& row : rows) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (json ? " / JSON" : " / page"));
      CgiDir d;
      if (!row.no_settings) d.default_ini(row.bad_host ? refused.host() : server_->host(), row.extra_ini);
      if (row.rec_is_dir) {
        ASSERT_EQ(0, mkdir(d.rec().c_str(), 0700));
      }
      std::vector<std::string> env;
      if (json) env.push_back("HTTP_ACCEPT=application/json");
      pvtest::RunResult r = d.post(row.body, env);
      ASSERT_TRUE(r.exited);
      EXPECT_EQ(1, r.exit_code);
      Answer a(r.out);
      ASSERT_TRUE(a.ok) << r.out;
      EXPECT_EQ(row.status, a.status()) << r.out;
      if (json) {
        EXPECT_EQ("application/json", a.get("Content-Type"));
        if (row.json.empty()) {
          EXPECT_EQ(0u, a.body.find("{\"ok\":false,\"error\":\"")) << a.body;
          EXPECT_EQ('}', a.body.back());
        } else {
          EXPECT_EQ(row.json,
                    cgitest::no_ref(std::regex_replace(a.body, std::regex("\"ref\":\"[0-9-]+\""), "\"ref\":\"REF\"")));
        }
      } else if (row.status == 200) {
        EXPECT_EQ(kHeader + sent_page(), r.out);  // byte for byte as it always was
      } else if (row.no_settings) {
        EXPECT_EQ(cgitest::header(500) + cgitest::own_failed_page(cgitest::kVisitorText), cgitest::no_ref(r.out));
      } else {
        EXPECT_EQ("text/html", a.get("Content-type"));
        EXPECT_EQ(0u, a.body.find(failed_page("@").substr(0, 40))) << a.body;
      }
    }
  }
  EXPECT_EQ(2, mails());  // the two successful runs, and no other
}

TEST_F(AnswerTest, JsonEscapesTheReason) {
  CgiDir d;
  d.ini("work " + d.work() + "\nrequired a\"b\\c\n");
  pvtest::RunResult r = d.post("x=1", {"HTTP_ACCEPT=text/html;q=0.5, application/json"});
  Answer a(r.out);
  EXPECT_EQ(422, a.status());
  EXPECT_EQ("{\"ok\":false,\"error\":\"Required field (a\\\"b\\\\c) missing or blank\",\"field\":\"a\\\"b\\\\c\"}",
            a.body);
  // A browser's Accept gets the page.
  r = d.post("x=1", {"HTTP_ACCEPT=text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"});
  EXPECT_EQ(cgitest::header(422) + failed_page("Required field (a&quot;b\\c) missing or blank"), r.out);
}

TEST_F(AnswerTest, RedirectAfterPost) {
  CgiDir d;
  d.default_ini(server_->host(),
                "redirect_sent https://example.org/thanks.html\nredirect_failed  /oops.html?form=contact \n");
  {
    SCOPED_TRACE("success");
    Answer a(d.post(kGood).out);
    EXPECT_EQ(303, a.status());
    EXPECT_EQ("See Other", a.get("Status").substr(4));
    EXPECT_EQ("https://example.org/thanks.html", a.get("Location"));
    EXPECT_EQ("text/html", a.get("Content-type"));
    EXPECT_NE(std::string::npos,
              a.body.find("<a href=\"https://example.org/thanks.html\">https://example.org/thanks.html</a>"))
        << a.body;
  }
  {
    SCOPED_TRACE("failure: the reason in the error parameter");
    Answer a(d.post(kMissing).out);
    EXPECT_EQ(303, a.status());
    const std::string url = "/oops.html?form=contact&error=Required%20field%20%28message%29%20missing%20or%20blank";
    EXPECT_EQ(url, a.get("Location"));
    EXPECT_NE(std::string::npos, a.body.find("<a href=\"/oops.html?form=contact&amp;error=Required")) << a.body;
  }
  {
    SCOPED_TRACE("JSON asked for: no redirect");
    Answer a(d.post(kMissing, {"HTTP_ACCEPT=application/json"}).out);
    EXPECT_EQ(422, a.status());
    EXPECT_EQ("<none>", a.get("Location"));
  }
  EXPECT_EQ(1, mails());
}

TEST_F(AnswerTest, RedirectSettingThatCouldBreakTheHeader) {
  for (const char* url : {"//evil.example/", "thanks.html", "/a\tb", "javascript:alert(1)"}) {
    SCOPED_TRACE(url);
    CgiDir d;
    d.default_ini(server_->host(), std::string("redirect_failed ") + url + "\n");
    pvtest::RunResult r = d.post(kGood);
    const std::string reason = std::string("Setting redirect_failed (") + url +
                               ") is not valid: an absolute http(s) URL or a path on this site (/thanks.html)";
    Answer a(r.out);
    EXPECT_EQ(500, a.status());
    EXPECT_EQ("<none>", a.get("Location"));
    std::vector<std::string> log = log_texts(d.log());
    ASSERT_FALSE(log.empty());
    // The log writes the TAB as a visible escape.
    std::string logged = reason;
    if (const size_t tab = logged.find('\t'); tab != std::string::npos) logged.replace(tab, 1, "\\t");
    EXPECT_EQ("Failed for some reason (" + logged + ") reference REF", cgitest::no_ref(log.back()));
    EXPECT_FALSE(pvtest::file_exists(d.rec()));
  }
  EXPECT_EQ(0, mails());
}

TEST_F(AnswerTest, CorsHeaders) {
  struct Row {
    const char* name;
    std::string origins;  // "" leaves the setting out
    std::string origin;   // "" sends no Origin
    std::string acao;     // wanted Access-Control-Allow-Origin
    bool vary;
  };
  const Row rows[] = {
      {"listed", "https://shop.example https://www.example.org:8443", "https://www.example.org:8443",
       "https://www.example.org:8443", true},
      {"listed with a slash and capitals", "HTTPS://Shop.Example/", "https://shop.example", "https://shop.example",
       true},
      // The defence lets this post in; its answer must be readable too.
      {"listed with its default port", "https://shop.example:443", "https://shop.example", "https://shop.example",
       true},
      {"sent with the default port", "https://shop.example", "https://shop.example:443", "https://shop.example:443",
       true},
      {"not listed", "https://shop.example", "https://evil.example", "<none>", true},
      {"a prefix is not the origin", "https://shop.example", "https://shop.example.evil", "<none>", true},
      {"no Origin", "https://shop.example", "", "<none>", true},
      {"every site", "*", "https://any.example", "https://any.example", true},
      {"every site, no Origin", "*", "", "<none>", true},
      {"every site, a control character", "*", "https://any.example\x01", "<none>", true},
      {"no origins setting", "", "https://shop.example", "<none>", false},
  };
  for (const Row& row : rows) {
    for (const std::string& body : {kGood, kMissing, std::string(300, 'x')}) {
      SCOPED_TRACE(std::string(row.name) + " / " + body.substr(0, 12));
      CgiDir d;
      d.default_ini(server_->host(), (row.origins.empty() ? "" : "origins " + row.origins + "\n") + "max_body 200\n");
      std::vector<std::string> env = {"HTTP_ACCEPT=application/json"};
      if (!row.origin.empty()) env.push_back("HTTP_ORIGIN=" + row.origin);
      Answer a(d.post(body, env).out);
      // A post from an origin that is not listed is refused (before the
      // field check, after the body limit), and still carries Vary. With
      // "*" every origin is let in, but one that is not fit for a header
      // line is not echoed.
      const bool foreign = row.acao == "<none>" && !row.origin.empty() && !row.origins.empty() && row.origins != "*";
      EXPECT_EQ(body.size() > 200 ? 413 : foreign ? 403 : body == kGood ? 200 : 422, a.status());
      EXPECT_EQ(row.acao, a.get("Access-Control-Allow-Origin"));
      EXPECT_EQ(row.vary ? "Origin" : "<none>", a.get("Vary"));
    }
  }
  // Without the setting, the success page is byte for byte as before.
  CgiDir d;
  d.default_ini(server_->host());
  EXPECT_EQ(kHeader + sent_page(), d.post(kGood, {"HTTP_ORIGIN=https://shop.example"}).out);
}

TEST_F(AnswerTest, Preflight) {
  CgiDir d;
  d.default_ini(server_->host(), "origins https://shop.example\n");
  pvtest::RunResult r = d.post(
      "", {"REQUEST_METHOD=OPTIONS", "HTTP_ORIGIN=https://shop.example", "HTTP_ACCESS_CONTROL_REQUEST_METHOD=POST"});
  EXPECT_EQ(
      "Status: 204 No Content\n"
      "Access-Control-Allow-Origin: https://shop.example\n"
      "Vary: Origin\n"
      "Allow: OPTIONS, POST\n"
      "Access-Control-Allow-Methods: POST\n"
      "Access-Control-Allow-Headers: Content-Type, Accept\n"
      "Access-Control-Max-Age: 600\n\n",
      r.out);
  // An origin that is not listed learns nothing it could use.
  r = d.post("", {"REQUEST_METHOD=OPTIONS", "HTTP_ORIGIN=https://evil.example"});
  EXPECT_EQ("Status: 204 No Content\nVary: Origin\nAllow: OPTIONS, POST\n\n", r.out);
  EXPECT_FALSE(pvtest::file_exists(d.rec()));
  EXPECT_EQ(0, mails());
}

TEST_F(AnswerTest, GetWithoutFields) {
  CgiDir d;
  d.default_ini(server_->host());
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    pvtest::RunResult r = d.post("", {std::string("REQUEST_METHOD=") + method, "CONTENT_LENGTH"});
    Answer a(r.out);
    EXPECT_EQ(405, a.status());
    EXPECT_EQ("POST", a.get("Allow"));
    EXPECT_EQ("text/html", a.get("Content-type"));
    EXPECT_NE(std::string::npos, a.body.find("This address takes form posts only")) << a.body;
  }
  Answer j(d.post("", {"REQUEST_METHOD=GET", "HTTP_ACCEPT=application/json"}).out);
  EXPECT_EQ(405, j.status());
  EXPECT_EQ("{\"ok\":false,\"error\":\"This address takes form posts only\"}", j.body);
  EXPECT_FALSE(pvtest::file_exists(d.rec()));

  // A GET with fields in the query string is a submission, as it always was.
  pvtest::RunResult r = d.post("", {"REQUEST_METHOD=GET", "QUERY_STRING=" + kMissing});
  EXPECT_EQ(cgitest::header(422) + failed_page("Required field (message) missing or blank"), r.out);
  r = d.post("", {"REQUEST_METHOD=GET", "QUERY_STRING=" + kGood});
  EXPECT_EQ(kHeader + sent_page(), r.out);
  EXPECT_EQ(1, mails());
}

// The body limit through the program: nothing recorded or mailed for a
// refused body, the log naming the reason.
TEST_F(AnswerTest, BodyLimit) {
  const std::string at_limit = kGood + "&pad=" + std::string(100 - kGood.size() - 5, 'p');
  ASSERT_EQ(100u, at_limit.size());
  struct Row {
    const char* name;
    std::string body;
    std::string length;  // CONTENT_LENGTH
    std::string reason;  // "" for a body that is taken
  };
  const Row rows[] = {
      {"at the limit", at_limit, "100", ""},
      {"one over", at_limit + "q", "101", "The form is too large (101 bytes, at most 100)"},
      {"huge announced length, short body", kGood, "99999999999",
       "The form is too large (99999999999 bytes, at most 100)"},
      {"short announced length, long body", at_limit + std::string(5000, 'z'), "100",
       "The form is too large (more than 100 bytes, at most 100)"},
  };
  int sent = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CgiDir d;
    d.default_ini(server_->host(), "max_body 100\n");
    pvtest::RunResult r = d.post(row.body, {"CONTENT_LENGTH=" + row.length});
    ASSERT_TRUE(r.exited);
    if (row.reason.empty()) {
      ++sent;
      EXPECT_EQ(kHeader + sent_page(), r.out);
      EXPECT_TRUE(pvtest::file_exists(d.rec()));
    } else {
      EXPECT_EQ(cgitest::header(413) + failed_page(row.reason), r.out);
      EXPECT_FALSE(pvtest::file_exists(d.rec()));
      EXPECT_EQ((std::vector<std::string>{"Call cgi_decode", "Failed for some reason (" + row.reason + ")"}),
                log_texts(d.log()));
    }
    EXPECT_EQ(sent, mails());
  }
}

TEST_F(AnswerTest, DefaultBodyLimit) {
  CgiDir d;
  d.default_ini(server_->host());
  const std::string big = kGood + "&pad=" + std::string(1048576 - kGood.size() - 5, 'p');
  ASSERT_EQ(1048576u, big.size());
  EXPECT_EQ(kHeader + sent_page(), d.post(big).out);
  EXPECT_EQ(cgitest::header(413) + failed_page("The form is too large (1048577 bytes, at most 1048576)"),
            d.post(big + "x").out);
  EXPECT_EQ(1, mails());
}

}  // namespace
