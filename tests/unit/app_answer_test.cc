// Tests of the answer's pieces that decide its form and escape its texts:
// the Accept preference, the redirect URL's error parameter and the hooks
// of other checks. The written answers are tested through the program in
// tests/integration/answer_test.cc.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "answer.h"
#include "config.h"
#include "testutil.h"

namespace {

TEST(Accept, PrefersJson) {
  struct Row {
    const char* name;
    const char* accept;
    bool json;
  };
  const Row rows[] = {
      {"no header", "", false},
      {"json alone", "application/json", true},
      {"json with charset", "application/json; charset=utf-8", true},
      {"letter case", "Application/JSON", true},
      {"any alone", "*/*", false},
      {"browser navigation", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8",
       false},
      {"a library's default", "application/json, text/plain, */*", true},
      {"json then any lower", "application/json, */*;q=0.1", true},
      {"any higher than json", "application/json;q=0.5, */*", false},
      {"tie with html", "text/html, application/json", false},
      {"tie with html, json first", "application/json, text/html", false},
      {"html lower", "text/html;q=0.9, application/json", true},
      {"xhtml higher", "application/xhtml+xml, application/json;q=0.8", false},
      {"text/* higher", "text/*, application/json;q=0.5", false},
      {"application/* counts", "application/*", true},
      {"exact range wins over application/*", "application/*, application/json;q=0", false},
      {"json refused", "application/json;q=0", false},
      {"q with blanks and three decimals", "text/html;q=0.5 , application/json ; q=0.501", true},
      {"broken q ignored", "application/json;q=2", false},
      {"broken q ignored, others kept", "application/json;q=x, application/json;q=0.3", true},
      {"q after another parameter", "application/json;v=1;q=0.2, text/html;q=0.1", true},
      {"quoted comma in a parameter", "text/html;x=\"a,application/json\";q=0.1, application/json;q=0.2", true},
      {"no subtype", "application/, json", false},
      {"json+suffix is not json", "application/problem+json", false},
      {"empty ranges", ",,application/json,,", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.json, answer_prefers_json(row.accept)) << row.accept;
  }
}

TEST(Redirect, ErrorParameter) {
  EXPECT_EQ("Sp%20%2Bx%26y%3Dz%2F%C3%A9~._-", answer_url_encode("Sp +x&y=z/\xC3\xA9~._-"));
  struct Row {
    const char* url;
    const char* want;
  };
  const Row rows[] = {
      {"/oops.html", "/oops.html?error=a%20b"},
      {"/oops.html?form=1", "/oops.html?form=1&error=a%20b"},
      {"/oops.html?", "/oops.html?error=a%20b"},
      {"/oops.html?form=1&", "/oops.html?form=1&error=a%20b"},
      {"https://example.org/oops#top", "https://example.org/oops?error=a%20b#top"},
      {"/oops?x=1#top?y", "/oops?x=1&error=a%20b#top?y"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(row.want, answer_url_with_error(row.url, "a b"));
  }
}

TEST(Answer, StatusOfEachKind) {
  struct Row {
    AnswerKind kind;
    int status;
    const char* text;
  };
  const Row rows[] = {
      {kAnswerSent, 200, "OK"},
      {kAnswerField, 422, "Unprocessable Content"},
      {kAnswerTooLarge, 413, "Content Too Large"},
      {kAnswerServer, 500, "Internal Server Error"},
      {kAnswerMail, 502, "Bad Gateway"},
      {kAnswerForbidden, 403, "Forbidden"},
      {kAnswerTooMany, 429, "Too Many Requests"},
      {kAnswerBadRequest, 400, "Bad Request"},
      {kAnswerUnsupported, 415, "Unsupported Media Type"},
      {kAnswerUnavailable, 503, "Service Unavailable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    EXPECT_EQ(row.status, answer_status(row.kind));
    EXPECT_STREQ(row.text, answer_status_text(row.status));
  }
}

// What fn writes to standard output.
std::string captured(const std::function<void()>& fn) {
  pvtest::TempDir dir;
  const std::string path = dir.file("out");
  std::fflush(stdout);
  const int saved = dup(1);
  FILE* f = std::fopen(path.c_str(), "w");
  dup2(fileno(f), 1);
  fn();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::fclose(f);
  return pvtest::read_file(path);
}

// The hooks other checks use: a header of their own, a detail for the
// visitor, a challenge's JSON; all with the CORS headers.
TEST(Answer, HeadersAndDetailsOfOtherChecks) {
  setenv("HTTP_ACCEPT", "application/json", 1);
  setenv("HTTP_ORIGIN", "https://shop.example", 1);
  setenv("REQUEST_METHOD", "POST", 1);
  answer_init();
  Config cfg = config_default("form", "");
  cfg.origins = {"https://shop.example"};
  answer_setup(cfg);
  EXPECT_EQ(1, answer_origin_listed());
  EXPECT_EQ(1, answer_is_method("POST"));
  EXPECT_EQ(1, answer_header("Retry-After", "60"));
  for (const char* bad_name : {"", "Two words", "X:Y", "X\n"}) EXPECT_EQ(0, answer_header(bad_name, "v"));
  EXPECT_EQ(0, answer_header("X-Injected", "a\r\nSet-Cookie: x=1"));
  EXPECT_EQ(1, answer_detail("ref", "R-12\"3"));
  for (const char* taken : {"ok", "error", "field", ""}) EXPECT_EQ(0, answer_detail(taken, "v"));
  EXPECT_EQ(
      "Status: 429 Too Many Requests\n"
      "Access-Control-Allow-Origin: https://shop.example\n"
      "Vary: Origin\n"
      "Retry-After: 60\n"
      "Content-Type: application/json\n\n"
      "{\"ok\":false,\"error\":\"Too many posts\",\"ref\":\"R-12\\\"3\"}",
      captured([] { answer_failed(kAnswerTooMany, "Too many posts", "ignored"); }));

  answer_init();
  cfg.origins = {"https://other.example"};
  answer_setup(cfg);
  EXPECT_EQ(0, answer_origin_listed());
  EXPECT_EQ("Vary: Origin\nCache-Control: no-store\nContent-Type: application/json\n\n{\"c\":1}\n",
            captured([] { answer_challenge("{\"c\":1}"); }));
  for (const char* v : {"HTTP_ACCEPT", "HTTP_ORIGIN", "REQUEST_METHOD"}) unsetenv(v);
}

}  // namespace
